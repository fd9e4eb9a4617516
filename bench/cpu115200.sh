#!/usr/bin/env bash
# The CPU figures of run.sh's clean115200 case alone: qtrak and ZMODEM (sz/rz)
# side by side, each pair on its own qtrak-line at 115200 bit/s, the same
# commands as run.sh uses, and the medians of each side's user+system seconds.
#
#   bench/cpu115200.sh            3 rounds of a 1 MiB file
#   bench/cpu115200.sh --quick    1 round of 256 KiB
#
# Environment: QTRAK, QTRAK_LINE (default build/qtrak, build/qtrak-line),
# CPU_REPS (rounds), CPU_SIZE (bytes), CPU_QUICK=1 (/Q on both qtrak sides),
# CPU_STDIO=1 (qtrak on stdin/stdout, as sz is, its screen on stderr),
# BENCH_WORK (scratch directory, kept).
set -uo pipefail

reps=${CPU_REPS:-3}
size=${CPU_SIZE:-$((1 << 20))}
while [ $# -gt 0 ]; do
  case $1 in
    --quick) reps=1; size=$((256 << 10)) ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "cpu115200.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

cd "$(dirname "$0")/.."
root=$(pwd)
lib=$root/bench/lib
QTRAK=$(realpath "${QTRAK:-build/qtrak}")
QTRAK_LINE=$(realpath "${QTRAK_LINE:-build/qtrak-line}")
for tool in "$QTRAK" "$QTRAK_LINE" sz rz python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "cpu115200.sh: missing $tool" >&2; exit 2; }
done
work=${BENCH_WORK:-$(mktemp -d /tmp/qtrak-cpu.XXXXXX)}
mkdir -p "$work/in"
python3 "$lib/makefiles.py" one "$work/in/FAST.BIN" "$size" 3
CPU="python3 $(printf '%q' "$lib/cpu.py")"
q() { printf '%q' "$1"; }
extra=""
[ "${CPU_QUICK:-0}" = 1 ] && extra=" /Q"
cap=$(( 3 * (size * 10 / 115200 + 1) + 30 ))

# pair PEER REP: one transfer; leaves cpu.a, cpu.b and rc files in its directory.
pair() {
  local peer=$1 rep=$2
  local dir=$work/$peer/$rep
  rm -rf "$dir"; mkdir -p "$dir/recv" "$dir/bbs"
  local d s a b opts=(--rate 115200 --seed "$rep" --timeout "$cap")
  d=$(q "$dir"); s=$(q "$work/in")
  if [ "$peer" = qtrak ] && [ "${CPU_STDIO:-0}" = 1 ]; then
    opts+=(--stdio-a --stdio-b)
    a="cd $s && { BRAXEN=$d/bbs $CPU $d/cpu.a $(q "$QTRAK") /B115200 /P1 /N1$extra /S '*'; echo \$? > $d/a.rc; } 2> $d/a.screen"
    b="cd $d && { BRAXEN=$d/bbs $CPU cpu.b $(q "$QTRAK") /B115200 /P1 /N2$extra /Urecv /R; echo \$? > b.rc; } 2> b.screen"
  elif [ "$peer" = qtrak ]; then
    a="cd $s && { BRAXEN=$d/bbs $CPU $d/cpu.a $(q "$QTRAK") /B115200 /P1 /N1$extra /S '*'; echo \$? > $d/a.rc; } 2>&1 | python3 $(q "$lib/stamp.py") $d/a.screen"
    b="cd $d && { BRAXEN=$d/bbs $CPU cpu.b $(q "$QTRAK") /B115200 /P1 /N2$extra /Urecv /R; echo \$? > b.rc; } 2>&1 | python3 $(q "$lib/stamp.py") b.screen"
  else
    opts+=(--stdio-a --stdio-b)
    a="cd $s && $CPU $d/cpu.a sz -8 -b * 2> $d/a.err; echo \$? > $d/a.rc; printf OO"
    b="cd $d/recv && $CPU $d/cpu.b rz -b -vv 2> $d/b.err; echo \$? > $d/b.rc"
  fi
  "$QTRAK_LINE" "${opts[@]}" -a "$a" -b "$b" > "$dir/line.out" 2> "$dir/line.err"
  if ! cmp -s "$work/in/FAST.BIN" "$dir/recv/FAST.BIN" || [ "$(cat "$dir/a.rc")" != 0 ] ||
     [ "$(cat "$dir/b.rc")" != 0 ]; then
    echo "  $peer #$rep did not complete cleanly (see $dir)" >&2
  fi
}

cpu_of() { awk '{ printf "%.3f", $2 + $3 }' "$1"; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }

where="by path"
[ "${CPU_STDIO:-0}" = 1 ] && where="on stdin/stdout"
echo "CPU seconds (user+system), $size bytes at 115200 bit/s, $reps round(s), qtrak$extra $where:"
for r in $(seq 1 "$reps"); do
  pair qtrak "$r" & pair zmodem "$r" & wait
  printf '  #%s  qtrak sender %s  receiver %s   sz %s  rz %s\n' "$r" \
    "$(cpu_of "$work/qtrak/$r/cpu.a")" "$(cpu_of "$work/qtrak/$r/cpu.b")" \
    "$(cpu_of "$work/zmodem/$r/cpu.a")" "$(cpu_of "$work/zmodem/$r/cpu.b")"
done
med() { for r in $(seq 1 "$reps"); do cpu_of "$work/$1/$r/cpu.$2"; echo; done | median; }
printf 'median  qtrak sender %s  receiver %s   sz %s  rz %s\n' \
  "$(med qtrak a)" "$(med qtrak b)" "$(med zmodem a)" "$(med zmodem b)"
if [ -z "${BENCH_WORK:-}" ]; then rm -rf "$work"; else echo "Runs kept in $work"; fi
