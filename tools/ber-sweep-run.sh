#!/bin/bash
# One real-process transfer over qtrak-line; prints one result line.
# usage: ber-sweep-run.sh RATE BER LAT LINE(stdio|path) QS QR SEED SRCDIR OUTDIR
# QS/QR: 1 = /Q on the sender/receiver. Files: every *.DAT in SRCDIR, sent as one batch.
# Env: QTRAK_BIN_DIR (default: build/ next to this script's tools/).
set -u
rate=$1 ber=$2 lat=$3 line=$4 qs=$5 qr=$6 seed=$7 src=$8 out=$9
bin=${QTRAK_BIN_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
q() { [ "$1" = 1 ] && echo /Q; }
cell="r$rate-e$ber-l$lat-$line-p$qs$qr-s$seed"
d=$out/$cell; rm -rf "$d"; mkdir -p "$d/up"; cd "$d" || exit 1
io=""; [ "$line" = stdio ] && io="--stdio-a --stdio-b"
tmo=$(( ${TIMEOUT:-400} ))
cmd="$bin/qtrak-line --rate $rate --ber $ber --seed $seed --latency $lat --timeout $tmo $io \
 -a \"QTRAK_LOG= DSZLOG=$d/dsz-s.log $bin/qtrak /B$rate /P1 $(q $qs) /S $src/*.DAT\" \
 -b \"QTRAK_LOG= DSZLOG=$d/dsz-r.log $bin/qtrak /B$rate /P1 $(q $qr) /U$d/up /R\""
echo "$cmd" > cmd.sh
t0=$(date +%s.%N)
eval "$cmd" > line.out 2>&1
t1=$(date +%s.%N)
ea=$(grep -o 'exit_a=[0-9-]*' line.out | head -1); eb=$(grep -o 'exit_b=[0-9-]*' line.out | head -1)
files=""; nid=0; nf=0; wrong=0; zbad=0
for f in "$src"/*.DAT; do
  n=$(basename "$f"); nf=$((nf+1)); g=up/$n
  if [ ! -e "$g" ]; then st=missing
  elif cmp -s "$f" "$g"; then st=identical; nid=$((nid+1))
  else
    c=$(cmp "$f" "$g" 2>&1)
    case "$c" in *EOF*) st=prefix;; *) st=WRONG; wrong=$((wrong+1));; esac
  fi
  z=$(grep -i " $n\b\| [^ ]*/$n\b" dsz-r.log 2>/dev/null | awk '{print $1}' | tr '\n' ',')
  zs=$(grep -i " $n\b\| [^ ]*/$n\b" dsz-s.log 2>/dev/null | awk '{print $1}' | tr '\n' ',')
  # a Z at either end for a file that is not identical is a wrong file reported complete
  if [ "$st" != identical ] && { echo "$z$zs" | grep -qi 'z'; }; then zbad=$((zbad+1)); st="$st!Z"; fi
  files="$files $n=$st:r$z:s$zs"
done
ok=0; [ "$nid" = "$nf" ] && [ "$ea" = exit_a=0 ] && [ "$eb" = exit_b=0 ] && ok=1
printf '%s rate=%s ber=%s lat=%s line=%s pair=%s%s seed=%s %s %s ok=%d ident=%d/%d wrong=%d zbad=%d wall=%.1f tooMany=%d%s\n' \
  "$cell" "$rate" "$ber" "$lat" "$line" "$qs" "$qr" "$seed" "$ea" "$eb" $ok $nid $nf $wrong $zbad \
  "$(echo "$t1 - $t0" | bc)" "$(grep -c 'To Many' line.out)" "$files"
