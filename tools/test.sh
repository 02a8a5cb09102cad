#!/usr/bin/env bash
# Builds vestrune and runs every test twice: a normal build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer and with assertions live.
# The threading tests also run under ThreadSanitizer. Every build treats
# compiler warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# `ip` lives in /usr/sbin, which an ordinary user's PATH may leave out.
export PATH="$PATH:/usr/sbin:/sbin"
# The test builds carry a loopback service address: the end-to-end tests run
# the built program against the local HTTPS test service listening there.
common=(-DVESTRUNE_SERVICE_URL=https://127.0.0.1:18443 -DVESTRUNE_WERROR=ON)

# Runs a command in a network namespace of its own, loopback only, where this
# user may make one: the tests bind fixed ports (UDP 12060, the service's TCP
# port), so two runs at once, or a relay running on this machine, would
# otherwise disturb each other. An ordinary user gets one through a user
# namespace, in which they are root; a second user namespace inside it maps
# them back to their own user and group, so tests see who really runs them.
in_own_network() {
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' own-network "$@"
  elif [ "$(id -u)" -ne 0 ] && unshare -rn true 2>/dev/null; then
    OWN_UID=$(id -u) OWN_GID=$(id -g) unshare -rn bash -c \
      'ip link set lo up && exec unshare --map-user="$OWN_UID" --map-group="$OWN_GID" "$@"' own-network "$@"
  else
    echo "note: no network namespace of its own for this user; the tests use the machine's network" >&2
    "$@"
  fi
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && in_own_network ctest --output-on-failure -j"$jobs" ${CTEST_ARGS:-})
}

echo "=== normal build"
run_suite build "${common[@]}"
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build, assertions live"
run_suite build-asan "${common[@]}" -DVESTRUNE_SANITIZE=address,undefined -DVESTRUNE_ASSERTIONS=ON
echo "=== ThreadSanitizer build (threading tests)"
CTEST_ARGS="-L threads" run_suite build-tsan "${common[@]}" -DVESTRUNE_SANITIZE=thread
