#!/usr/bin/env bash
# The relay under a burst of datagrams: builds the program and the benchmark,
# then runs it in a private network namespace (its own UDP port 12060, its own
# service port and its own kernel drop counters), so two runs on one machine
# cannot collide. Arguments go to the benchmark (--runs R, --quick).
#
#   bash bench/burst.sh [--runs R] [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VESTRUNE_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DVESTRUNE_BUILD_BENCH=ON \
  -DVESTRUNE_SERVICE_URL=https://127.0.0.1:18443 >/dev/null
cmake --build "$build" -j"$(nproc)" --target vestrune bench_burst >/dev/null

# Root may make a network namespace at once; another user needs a user
# namespace around it (unprivileged user namespaces must be allowed).
ns=(unshare -n)
[ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
exec "${ns[@]}" bash -c 'ip link set lo up && exec "$0" "$@"' "$build/bench/bench_burst" "$@"
