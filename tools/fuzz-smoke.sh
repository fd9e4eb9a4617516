#!/usr/bin/env bash
# A short run of every fuzz target on its seed corpus, when clang with
# libFuzzer is at hand (else a note and success). Fails on any crash,
# sanitizer report, broken invariant or hang. The build lives apart from the
# ordinary one: everything in it carries the sanitizers.
#   QTRAK_FUZZ_BUILD_DIR  the build directory (build-fuzz)
#   QTRAK_FUZZ_SECONDS    seconds per target (20); 0 skips the step
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QTRAK_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QTRAK_FUZZ_SECONDS:-20}
targets=(receiver sender header command_line)
if [ "$seconds" = 0 ]; then
  echo "fuzz: skipped: QTRAK_FUZZ_SECONDS=0"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# libFuzzer comes with clang's run-time package; the compiler alone is not
# enough, so try a link.
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  > "$work/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" >/dev/null 2>&1; then
  echo "fuzz: skipped: no clang++ that links -fsanitize=fuzzer"
  exit 0
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if ! { cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_CXX_COMPILER=clang++ -DQTRAK_FUZZ=ON -DQTRAK_TESTS=OFF -DQTRAK_BENCH=OFF \
         -DQTRAK_WERROR=ON &&
       cmake --build "$build" -j "${QTRAK_JOBS:-$(nproc)}" --target qtrak_fuzz; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "fuzz: the fuzz targets did not build"
  exit 1
fi

failed=0
for t in "${targets[@]}"; do
  # New inputs go to a scratch directory; the seeds in the tree stay as they are.
  mkdir -p "$work/$t"
  # A fixed seed and a fixed number of inputs, so that CI runs the same
  # inputs every time and a finding there is one a developer can replay.
  if "$build/fuzz/fuzz_$t" -seed=1 -runs="${QTRAK_FUZZ_RUNS:-3000}" -max_total_time="$seconds" \
       -timeout=30 -max_len=8192 \
       -artifact_prefix="$work/$t-" "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$work/$t.log")
    echo "fuzz: $t: ${runs:-finished}, nothing found"
  else
    tail -n 60 "$work/$t.log"
    echo "fuzz: $t: FOUND A FAULT (the input is above, as Base64)"
    failed=1
  fi
done
exit "$failed"
