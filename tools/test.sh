#!/usr/bin/env bash
# Builds vestrune and runs every test twice: a normal build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. The threading tests also run
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# The test builds carry a loopback service address: the end-to-end tests run
# the built program against the local HTTPS test service listening there.
service=(-DVESTRUNE_SERVICE_URL=https://127.0.0.1:18443)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" ${CTEST_ARGS:-})
}

echo "=== normal build"
run_suite build "${service[@]}"
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build"
run_suite build-asan "${service[@]}" -DVESTRUNE_SANITIZE=address,undefined
echo "=== ThreadSanitizer build (threading tests)"
CTEST_ARGS="-L threads" run_suite build-tsan "${service[@]}" -DVESTRUNE_SANITIZE=thread
