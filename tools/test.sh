#!/usr/bin/env bash
# Builds everything (warnings as errors) and runs every test; then builds and
# runs them again under AddressSanitizer and UndefinedBehaviorSanitizer in a
# second build directory. QTRAK_SANITIZE=0 skips that second pass. The tree is
# also built with clang (QTRAK_CLANG=0 skips that).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QTRAK_BUILD_DIR:-build}
san_build=${QTRAK_SAN_BUILD_DIR:-$build-san}
jobs=${QTRAK_JOBS:-$(nproc)}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQTRAK_WERROR=ON \
  -DQTRAK_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$jobs"
tools/fuzz-smoke.sh  # libFuzzer targets, a short run each; needs clang
# clang warns where g++ does not: the same tree, warnings as errors, built only.
if [ "${QTRAK_CLANG:-1}" != 0 ]; then
  CXX=clang++ CC=clang cmake -S . -B "$build-clang" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQTRAK_WERROR=ON -DQTRAK_SANITIZE=OFF >/dev/null
  cmake --build "$build-clang" -j "$jobs" >/dev/null
fi
if [ "${QTRAK_SANITIZE:-1}" = 0 ]; then
  exec ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 120
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 120

# Benchmarks measure nothing useful when instrumented, so that pass skips them;
# -O1 builds much faster than -O2 and keeps the reports' stacks exact.
# Every AddressSanitizer or leak report also lands in $reports, so that one
# from a process whose exit status no test looks at still fails the run.
mkdir -p "$san_build"
reports=$(cd "$san_build" && pwd)/sanitizer-reports
cmake -S . -B "$san_build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DQTRAK_WERROR=ON -DQTRAK_SANITIZE=ON \
  -DQTRAK_SANITIZE_REPORT_DIR="$reports" -DQTRAK_BENCH=OFF >/dev/null
cmake --build "$san_build" -j "$jobs"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1\
:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
status=0
# Instrumented processes run slower, and the end-to-end tests start several.
ctest --test-dir "$san_build" --output-on-failure -j "$jobs" --timeout 300 || status=$?
# A file holding only ASan's note that the simulation switches stacks with
# swapcontext is no report.
found=0
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  grep -v "doesn't fully support makecontext/swapcontext" "$f" | grep -q '[^[:space:]]' || continue
  echo "== $f" >&2
  cat "$f" >&2
  found=1
done
if [ "$found" = 1 ]; then
  echo "sanitizer reports above (kept in $reports)" >&2
  exit 1
fi
exit "$status"
