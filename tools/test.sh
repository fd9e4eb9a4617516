#!/usr/bin/env bash
# Builds everything (warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QTRAK_BUILD_DIR:-build}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQTRAK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
tools/fuzz-smoke.sh  # libFuzzer targets, a short run each; needs clang
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 120
