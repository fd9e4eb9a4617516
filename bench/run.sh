#!/usr/bin/env bash
# Measures qtrak against ZMODEM (lrzsz sz/rz) and Kermit (C-Kermit) over
# qtrak-line, and writes bench/results/results.md and its two plots.
#
#   bench/run.sh            the full run (about 12 minutes on a 15-core machine)
#   bench/run.sh --quick    a smoke run of a minute or two (bench/results/quick/)
#
# Environment: QTRAK, QTRAK_LINE (default build/qtrak, build/qtrak-line),
# BENCH_JOBS (paced runs at once, default 12), BENCH_OUT (results directory),
# BENCH_WORK (scratch directory, default a new one under /tmp), BENCH_KEEP=1
# (keep the scratch directory with every run's screens and logs).
#
# Every received file is compared with cmp; a run that times out, fails or
# delivers a damaged file is counted and reported, never dropped.
set -uo pipefail

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }

quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

cd "$(dirname "$0")/.."
root=$(pwd)
lib=$root/bench/lib
QTRAK=${QTRAK:-build/qtrak}
QTRAK_LINE=${QTRAK_LINE:-build/qtrak-line}
if [ ! -x "$QTRAK" ] || [ ! -x "$QTRAK_LINE" ]; then
  echo "run.sh: building qtrak and qtrak-line in build/" >&2
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 2
  fi
  cmake --build build -j 8 --target qtrak qtrak-line >/dev/null || exit 2
fi
QTRAK=$(realpath "$QTRAK")
QTRAK_LINE=$(realpath "$QTRAK_LINE")

missing=()
for tool in sz rz kermit gnuplot python3 timeout cmp; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run.sh: missing ${missing[*]}; on Debian: apt-get install lrzsz ckermit gnuplot-nox" >&2
  exit 2
fi

jobs_max=${BENCH_JOBS:-12}
if [ $quick = 1 ]; then
  mode=quick
  reps=1
  unpaced_size=$((4 << 20)); unpaced_cap=60
  slow_size=$((32 << 10)); fast_size=$((128 << 10)); ber_size=$((32 << 10)); ber_seeds="1"
  small_count=50; small_cap=60
  conc_lines=4; conc_size=$((32 << 10))
  bers="1e-5"
  out=${BENCH_OUT:-$root/bench/results/quick}
else
  mode=full
  reps=3
  unpaced_size=$((32 << 20)); unpaced_cap=120
  slow_size=$((256 << 10)); fast_size=$((1 << 20)); ber_size=$((256 << 10)); ber_seeds="1 2 3"
  small_count=500; small_cap=300
  conc_lines=128; conc_size=$((128 << 10))
  bers="3e-5 1e-5 1e-6"
  out=${BENCH_OUT:-$root/bench/results}
fi
work=${BENCH_WORK:-$(mktemp -d /tmp/qtrak-bench.XXXXXX)}
mkdir -p "$work/runs" "$work/in" "$out"
CPU="python3 $(printf '%q' "$lib/cpu.py")"

# Line time of SIZE bytes at RATE bit/s (10 bits a byte), in whole seconds.
line_secs() { echo $(( ($1 * 10 + $2 - 1) / $2 )); }
# A run that takes three times its line time (plus the peers' fixed start and
# end) is stopped and counted as not finished.
paced_cap() { echo $(( 3 * $(line_secs "$1" "$2") + 30 )); }

q() { printf '%q' "$1"; }

# Kermit command files. The line is a clean 8-bit null-modem without modem
# signals or flow control; streaming stays off because the line may corrupt.
kermit_common() {  # WINDOW PACKET-LENGTH
  cat <<EOF
set line \\\$(QTRAK_COM1)
set modem type none
set carrier-watch off
set flow none
set parity none
set file type binary
set transfer mode manual
set file names literal
set transfer display none
set block-check 3
set window $1
set receive packet-length $2
set send packet-length $2
set streaming off
set reliable off
set prefixing minimal
EOF
}

# run_one CASE PEER REP RATE SRC_DIR CAP BER SEED
# Sends every file of SRC_DIR over one qtrak-line and checks what arrived.
run_one() {
  local case=$1 peer=$2 rep=$3 rate=$4 src=$5 cap=$6 ber=$7 seed=$8
  local dir=$work/runs/$case/$peer/$rep
  rm -rf "$dir"
  mkdir -p "$dir/recv" "$dir/bbs"
  local d; d=$(q "$dir")
  local s; s=$(q "$src")
  local opts=(--rate "$rate" --seed "$seed" --timeout "$cap")
  [ "$ber" != 0 ] && opts+=(--ber "$ber")
  local a b
  case $peer in
    qtrak|qtrak-q|qtrak-q-stdio)
      # /Q asks for quick mode; a qtrak without it ignores the letter.
      local extra="" brate=$rate
      [ "$peer" != qtrak ] && extra=" /Q"
      [ "$rate" = 0 ] && brate=115200
      # Both screens are time-stamped: the sender's data phase runs from its
      # first "Offset" (the stream's first block) to "End Of Transfer"
      # (FRAME_EOF_ACK arrived). The small files and the many lines at once
      # have no data phase, and there the screens go to files, as ZMODEM's
      # messages do: the stamping process wakes for every line and costs
      # the small files about a fifth.
      local stamp="python3 $(q "$lib/stamp.py")"
      local sa="2>&1 | $stamp $d/a.screen" sb="2>&1 | $stamp b.screen"
      case $case in small*|concurrent*) sa="> $d/a.screen 2>&1" sb="> b.screen 2>&1" ;; esac
      local qa="BRAXEN=$d/bbs $CPU $d/cpu.a $(q "$QTRAK") /B$brate /P1 /N1$extra /S '*'"
      local qb="BRAXEN=$d/bbs $CPU cpu.b $(q "$QTRAK") /B$brate /P1 /N2$extra /Urecv /R"
      if [ "$peer" = qtrak-q-stdio ]; then
        # The line on standard input and output, as a board hands it over
        # (QTRAK_COM1=-): the screen is on standard error.
        opts+=(--stdio-a --stdio-b)
        sa="2> $d/a.screen" sb="2> b.screen"
        case $case in small*|concurrent*) ;; *)
          sa="2>&1 1>&3 3>&- | $stamp $d/a.screen; } 3>&1" sb="2>&1 1>&3 3>&- | $stamp b.screen; } 3>&1"
          a="cd $s && { { $qa; echo \$? > $d/a.rc; } $sa"
          b="cd $d && { { $qb; echo \$? > b.rc; } $sb"
          ;;
        esac
      fi
      [ -n "${a:-}" ] || a="cd $s && { $qa; echo \$? > $d/a.rc; } $sa"
      [ -n "${b:-}" ] || b="cd $d && { $qb; echo \$? > b.rc; } $sb"
      ;;
    zmodem)
      opts+=(--stdio-a --stdio-b)
      # sz ends with tcdrain and tcflush: a pty's drain does not wait for the
      # far end, so the flush can throw away the closing "OO" that a UART would
      # have sent, and rz then waits 3 x 10 s for it. The shell sends it again.
      a="cd $s && $CPU $d/cpu.a sz -8 -b * 2> $d/a.err; echo \$? > $d/a.rc; printf OO"
      b="cd $d/recv && $CPU $d/cpu.b rz -b -vv 2> $d/b.err; echo \$? > $d/b.rc"
      ;;
    kermit|kermit-w1)
      # Long packets for each window size as measured best (bench/README.md).
      local win=32 pkt=2048
      [ "$peer" = kermit-w1 ] && win=1 pkt=4096
      { kermit_common $win $pkt; echo 'send *'; echo 'if fail exit 1'; echo 'exit 0'; } > "$dir/send.ksc"
      { kermit_common $win $pkt; echo 'receive'; echo 'if fail exit 1'
        echo 'echo RECVSTATS \v(tftime) \v(cps)'; echo 'exit 0'; } > "$dir/recv.ksc"
      a="cd $s && $CPU $d/cpu.a kermit $d/send.ksc -Y -B > $d/a.out 2>&1; echo \$? > $d/a.rc"
      b="cd $d/recv && $CPU $d/cpu.b kermit $d/recv.ksc -Y -B > $d/b.out 2>&1; echo \$? > $d/b.rc"
      ;;
    copy)
      # The reference: the bytes alone, with nothing on top.
      opts+=(--stdio-a --stdio-b)
      local name; name=$(ls "$src")
      local size; size=$(stat -c %s "$src/$name")
      a="cd $s && cat $(q "$name"); echo \$? > $d/a.rc"
      b="head -c $size > $d/recv/$(q "$name"); echo \$? > $d/b.rc"
      ;;
    *) echo "run.sh: unknown peer $peer" >&2; return 1 ;;
  esac

  local started; started=$(date +%s.%N)
  timeout -k 10 $((cap + 60)) "$QTRAK_LINE" "${opts[@]}" -a "$a" -b "$b" \
    > "$dir/line.out" 2> "$dir/line.err"

  local files=0 bytes=0 intact=0 corrupt=0 got=0 f name size rsize
  for f in "$src"/*; do
    name=${f##*/}
    size=$(stat -c %s "$f")
    files=$((files + 1)); bytes=$((bytes + size))
    [ -f "$dir/recv/$name" ] || continue
    rsize=$(stat -c %s "$dir/recv/$name")
    got=$((got + (rsize < size ? rsize : size)))
    if cmp -s "$f" "$dir/recv/$name"; then intact=$((intact + 1))
    elif [ "$rsize" = "$size" ]; then corrupt=$((corrupt + 1))
    fi
  done
  local a_rc b_rc timed_out=0 status
  a_rc=$(cat "$dir/a.rc" 2>/dev/null || echo -1)
  b_rc=$(cat "$dir/b.rc" 2>/dev/null || echo -1)
  grep -q 'stopped by --timeout' "$dir/line.err" 2>/dev/null && timed_out=1
  if [ $corrupt -gt 0 ]; then status=corrupt
  elif [ $timed_out = 1 ]; then status=dnf
  elif [ $intact = $files ] && [ "$a_rc" = 0 ] && [ "$b_rc" = 0 ]; then status=ok
  else status=failed
  fi
  cat > "$dir/meta" <<EOF
case=$case
peer=$peer
rep=$rep
rate=$rate
ber=$ber
seed=$seed
cap=$cap
files=$files
bytes=$bytes
intact=$intact
corrupt=$corrupt
got=$got
a_rc=$a_rc
b_rc=$b_rc
timed_out=$timed_out
status=$status
started=$started
EOF
  [ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$dir/recv"
  printf '  %-12s %-13s #%-2s %-7s %s/%s files intact, %s\n' "$case" "$peer" "$rep" "$status" \
    "$intact" "$files" "$(grep -o 'ran [0-9.]* s' "$dir/line.err" 2>/dev/null || echo 'no summary')"
}

# Runs a command in the background once fewer than BENCH_JOBS are running.
pool() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n; done
  "$@" &
}

inputs() {
  local n
  mkdir -p "$work/in/unpaced" "$work/in/slow" "$work/in/fast" "$work/in/ber"
  python3 "$lib/makefiles.py" one "$work/in/unpaced/BIG.BIN" $unpaced_size 1
  python3 "$lib/makefiles.py" one "$work/in/slow/SLOW.BIN" $slow_size 2
  python3 "$lib/makefiles.py" one "$work/in/fast/FAST.BIN" $fast_size 3
  python3 "$lib/makefiles.py" one "$work/in/ber/NOISY.BIN" $ber_size 4
  python3 "$lib/makefiles.py" many "$work/in/small" $small_count 1200 1800 5
  for n in $(seq 1 $conc_lines); do
    mkdir -p "$work/in/conc$n"
    python3 "$lib/makefiles.py" one "$work/in/conc$n/NODE$n.BIN" $conc_size $((100 + n))
  done
}

begin=$(date +%s)
echo "qtrak benchmark ($mode): qtrak $QTRAK, line $QTRAK_LINE, scratch $work"
inputs

# Every unpaced run is bound by the processor, so they go one at a time,
# the peers of one repetition back to back, before anything else runs.
echo "Unpaced line, one run at a time:"
for r in $(seq 1 $reps); do
  for peer in copy qtrak qtrak-q qtrak-q-stdio zmodem kermit; do
    run_one unpaced $peer $r 0 "$work/in/unpaced" $unpaced_cap 0 $r
  done
  for peer in qtrak-q qtrak-q-stdio zmodem; do
    run_one small $peer $r 0 "$work/in/small" $small_cap 0 $r
  done
done

echo "Paced lines, up to $jobs_max at once:"
slow_cap=$(paced_cap $slow_size 38400)
fast_cap=$(paced_cap $fast_size 115200)
ber_cap=$(paced_cap $ber_size 38400)
small_paced_cap=$(paced_cap $((small_count * 1500)) 115200)
# The longest runs first, so that the pool ends together.
for r in $(seq 1 $reps); do
  pool run_one small115200 qtrak-q-stdio $r 115200 "$work/in/small" $small_paced_cap 0 $r
done
for peer in qtrak-q zmodem kermit; do
  pool run_one small115200 $peer 1 115200 "$work/in/small" $small_paced_cap 0 1
done
for ber in $bers; do
  for seed in $ber_seeds; do
    for peer in qtrak qtrak-q qtrak-q-stdio zmodem kermit kermit-w1; do
      # Without /Q the noisiest line only shows what /Q is for.
      [ "$ber" = 3e-5 ] && [ "$peer" = qtrak ] && continue
      pool run_one ber$ber $peer $seed 38400 "$work/in/ber" $ber_cap $ber $seed
    done
  done
done
for r in $(seq 1 $reps); do
  for peer in qtrak qtrak-q qtrak-q-stdio zmodem kermit kermit-w1; do
    pool run_one clean38400 $peer $r 38400 "$work/in/slow" $slow_cap 0 $r
  done
  for peer in qtrak qtrak-q qtrak-q-stdio zmodem kermit; do
    pool run_one clean115200 $peer $r 115200 "$work/in/fast" $fast_cap 0 $r
  done
done
wait

echo "$conc_lines lines at once, a qtrak /Q sender and receiver on each (and one alone first):"
conc_cap=$(paced_cap $conc_size 115200)
run_one alone qtrak-q-stdio 1 115200 "$work/in/conc1" $conc_cap 0 1
for n in $(seq 1 $conc_lines); do
  run_one concurrent qtrak-q-stdio $n 115200 "$work/in/conc$n" $conc_cap 0 $n > /dev/null &
done
wait

elapsed=$(( $(date +%s) - begin ))
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
python3 "$lib/report.py" --runs "$work/runs" --out "$out" --mode "$mode" --reps "$reps" \
  --elapsed "$elapsed" --rev "$rev" --conc-lines "$conc_lines"
status=$?
if [ "${BENCH_KEEP:-0}" = 1 ] || [ -n "${BENCH_WORK:-}" ]; then
  echo "Runs kept in $work"
else
  rm -rf "$work"
fi
exit $status
