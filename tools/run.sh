#!/usr/bin/env bash
# Builds vestrune and starts the relay.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVESTRUNE_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build build-run -j"$(nproc)" --target vestrune
exec build-run/vestrune
