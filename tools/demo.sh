#!/usr/bin/env bash
# Builds qtrak and qtrak-line, then sends a batch of sample files from one
# qtrak process to another over a simulated 57600 bit/s line, shows the
# receiving side's screen, and checks what arrived.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QTRAK_BUILD_DIR:-build}
rate=${QTRAK_DEMO_RATE:-57600}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target qtrak qtrak-line >/dev/null
qtrak="$root/$build/qtrak"
line="$root/$build/qtrak-line"

work="$root/demo-out"
rm -rf "$work"
mkdir -p "$work/send" "$work/recv" "$work/bbs"
cd "$work"

# Sample files: a text, an empty file, one of exactly one block, and two
# binaries whose last block is short.
{
  echo "qtrak demo: files sent over a simulated $rate bit/s line."
  for i in $(seq 1 40); do echo "line $i of the read-me, padded to make it a few kilobytes long."; done
} > send/README.TXT
: > send/EMPTY.DAT
head -c 8192 /dev/urandom > send/BLOCK.BIN
head -c 30000 /dev/urandom > send/QTRAK.ZIP
head -c 21111 /dev/urandom > send/PICTURE.GIF
printf 'Demo Caller\r\n' > bbs/NODE2

echo "Sending $(ls send | wc -l) files over qtrak-line at $rate bit/s; the receiver's screen follows."
echo
"$line" --rate "$rate" --latency 10 --timeout 300 --console-b \
  -a "cd send && BRAXEN=../bbs exec '$qtrak' /B$rate /P1 /N1 /S '*' > ../sender.screen 2>&1" \
  -b "BRAXEN=bbs exec '$qtrak' /B$rate /P1 /N2 /Urecv /R" 2> line.summary || true

echo
echo "Line: $(grep -v '^summary:' line.summary | tr '\n' ' ')"
echo
echo "Checking the received files:"
status=0
for f in send/*; do
  name=$(basename "$f")
  if [ -f "recv/$name" ] && cmp -s "$f" "recv/$name"; then
    printf '  %-12s %8s bytes  sha256 %.16s  ok\n' "$name" "$(stat -c %s "$f")" "$(sha256sum < "$f")"
  else
    printf '  %-12s MISSING OR DIFFERENT\n' "$name"
    status=1
  fi
done
echo
echo "Transfer log of the receiving node (bbs/qTRAK2.LOG):"
sed 's/\r$//; s/^/  /' bbs/qTRAK2.LOG 2>/dev/null || echo "  (none)"
echo "Average CPS: sender $(cat bbs/CPS1.LOG 2>/dev/null || echo -), receiver $(cat bbs/CPS2.LOG 2>/dev/null || echo -)"
summary=$(grep '^summary:' line.summary || true)
exit_a=$(sed -n 's/.*exit_a=\([-0-9]*\).*/\1/p' <<<"$summary")
exit_b=$(sed -n 's/.*exit_b=\([-0-9]*\).*/\1/p' <<<"$summary")
echo "Exit codes: sender ${exit_a:-?}, receiver ${exit_b:-?} (0: at least one file went through)"
[ "${exit_a:-1}" = 0 ] && [ "${exit_b:-1}" = 0 ] || status=1
[ $status = 0 ] && echo "Demo OK: every file arrived byte for byte." || echo "Demo FAILED (see demo-out/)."
exit $status
