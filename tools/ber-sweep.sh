#!/bin/bash
# Runs the noise matrix of real transfers over qtrak-line in parallel; one result line a run.
# usage: ber-sweep.sh OUTDIR SRCROOT "RATES" "BERS" "LATS" "LINES" "PAIRS" "SEEDS" [JOBS]
# SRCROOT/<rate>/*.DAT is each rate's batch: tools/ber-sweep-files.sh SRCROOT writes the usual one.
out=$1 src=$2 rates=$3 bers=$4 lats=$5 lines=$6 pairs=$7 seeds=$8 jobs=${9:-24}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
for r in $rates; do for e in $bers; do for l in $lats; do for n in $lines; do
  for p in $pairs; do for s in $seeds; do
    echo "$r $e $l $n ${p:0:1} ${p:1:1} $s $src/$r $out"
  done; done
done; done; done; done |
  nice -n 5 xargs -P "$jobs" -L 1 "$here/ber-sweep-run.sh"
