#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64 (warnings as errors): its
# unit tests under wine, the zip and what it holds, then qtrak.exe against
# the Linux build end to end (tools/win-e2e.sh). Needs the Linux build in
# $QTRAK_BUILD_DIR (default build), as tools/test.sh leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${QTRAK_BUILD_DIR:-build}
win=${QTRAK_WIN_BUILD_DIR:-build-win}
jobs=${QTRAK_JOBS:-$(nproc)}
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQTRAK_WERROR=ON >/dev/null
cmake --build "$win" -j "$jobs"
# Under load wine now and then fails to start a test process (no output at
# all, in hundredths of a second); a test that fails for its own reasons
# fails the second time too.
ctest --test-dir "$win" --output-on-failure -j "$jobs" --timeout 120 --repeat until-pass:2

rm -f "$win"/qtrak-*-win64.zip
(cd "$win" && cpack -G ZIP >/dev/null)
zip=$(ls "$win"/qtrak-*-win64.zip)
held=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
top=$(basename "$zip" .zip)
want="$top/README.md $top/copyright $top/qtrak.exe $top/qtrak.html "
if [ "$held" != "$want" ]; then
  echo "win-test: $zip holds: $held"
  echo "win-test: expected:  $want"
  exit 1
fi
echo "win-test: $(basename "$zip") holds $held"

exec tools/win-e2e.sh "$linux" "$win"
