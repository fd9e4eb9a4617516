#!/usr/bin/env bash
# The benchmark's small-files case alone: COUNT files of 1200-1800 bytes (the
# same seeded files as bench/run.sh), qtrak /Q on both ends, the line on
# standard input and output, over qtrak-line at RATE.
#
#   bench/small-files.sh [--count N] [--rate BPS] [--strace] [--keep DIR]
#
# Prints the run's time, the line time of the files and the files intact.
# --strace traces both ends (slower: a traced file costs a few ms more) and
# prints where a file's time goes (lib/file_timeline.py). --keep DIR keeps
# the screens, logs and traces there. QTRAK and QTRAK_LINE as for run.sh.
set -uo pipefail

count=500 rate=115200 trace=0 keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --count) count=$2; shift ;;
    --rate) rate=$2; shift ;;
    --strace) trace=1 ;;
    --keep) keep=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "small-files.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

cd "$(dirname "$0")/.." || exit 2
lib=$(pwd)/bench/lib
QTRAK=$(realpath "${QTRAK:-build/qtrak}")
QTRAK_LINE=$(realpath "${QTRAK_LINE:-build/qtrak-line}")
for tool in "$QTRAK" "$QTRAK_LINE"; do
  [ -x "$tool" ] || { echo "small-files.sh: $tool is not built" >&2; exit 2; }
done
if [ $trace = 1 ] && ! command -v strace >/dev/null; then
  echo "small-files.sh: --strace needs strace (apt-get install strace)" >&2; exit 2
fi

work=${keep:-$(mktemp -d /tmp/qtrak-small.XXXXXX)}
rm -rf "$work/recv" "$work/in"
mkdir -p "$work/recv" "$work/bbs" "$work/in"
python3 "$lib/makefiles.py" many "$work/in" "$count" 1200 1800 5
q() { printf '%q' "$1"; }
w=$(q "$work")
sa="" sb=""
if [ $trace = 1 ]; then
  calls="trace=read,write,openat,ppoll,ioctl,close,utimensat,flock"
  sa="strace -f -tt -e $calls -o $w/a.strace"
  sb="strace -f -tt -e $calls -o $w/b.strace"
fi
a="cd $w/in && { BRAXEN=$w/bbs $sa $(q "$QTRAK") /B$rate /P1 /N1 /Q /S '*'; echo \$? > $w/a.rc; } 2> $w/a.screen"
b="cd $w && { BRAXEN=$w/bbs $sb $(q "$QTRAK") /B$rate /P1 /N2 /Q /Urecv /R; echo \$? > $w/b.rc; } 2> $w/b.screen"
"$QTRAK_LINE" --rate "$rate" --seed 1 --timeout $((count * 2 + 60)) --stdio-a --stdio-b \
  -a "$a" -b "$b" > "$work/line.out" 2> "$work/line.err"

intact=0 bytes=0
for f in "$work"/in/*; do
  bytes=$((bytes + $(stat -c %s "$f")))
  cmp -s "$f" "$work/recv/${f##*/}" && intact=$((intact + 1))
done
ran=$(grep -o 'ran [0-9.]* s' "$work/line.err" || echo 'no summary')
echo "$count files, $bytes bytes (line time $(python3 -c "print(round($bytes * 10 / $rate, 1))") s"\
     "without framing): $ran, $intact intact, exit codes $(cat "$work/a.rc" 2>/dev/null) $(cat "$work/b.rc" 2>/dev/null)"
[ $trace = 1 ] && python3 "$lib/file_timeline.py" "$work/a.strace" "$rate" --receiver "$work/b.strace"
[ -n "$keep" ] || rm -rf "$work"
[ "$intact" = "$count" ]
