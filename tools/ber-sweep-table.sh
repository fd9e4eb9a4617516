#!/bin/bash
# Tables a ber-sweep.sh result file: per cell, completed seeds per pairing (sender/receiver /Q),
# every seed a quick pairing failed where the plain pair completed, and every wrong file.
f=${1:-/dev/stdin}
awk '
{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  cell = sprintf("%6s %s %3s %-5s", v["rate"], v["ber"], v["lat"], v["line"])
  cells[cell] = 1; p = v["pair"]; n[cell, p]++; ok[cell, p] += v["ok"]
  res[cell, p, v["seed"]] = v["ok"]; seeds[cell, v["seed"]] = 1; line[cell, p, v["seed"]] = $1
  if (v["wrong"] > 0 || v["zbad"] > 0) bad = bad $0 "\n"
}
END {
  printf "%-6s %-4s %-3s %-5s | %-5s %-5s %-5s %-5s   (completed/runs: plain-plain, quick-quick, quick->plain, plain->quick)\n", "rate", "ber", "lat", "line", "00", "11", "10", "01"
  for (c in cells)
    printf "%s | %2d/%-2d %2d/%-2d %2d/%-2d %2d/%-2d\n", c, ok[c,"00"], n[c,"00"], ok[c,"11"], n[c,"11"], ok[c,"10"], n[c,"10"], ok[c,"01"], n[c,"01"] | "sort -n"
  close("sort -n")
  print "\nquick pairing failed where the plain pair completed:"
  for (cs2 in seeds) { split(cs2, a, SUBSEP); c = a[1]; s = a[2]
    if (((c, "00", s) in res) && res[c, "00", s] == 1) { split("11 10 01", ps, " "); for (q = 1; q <= 3; q++) if (((c, ps[q], s) in res) && res[c, ps[q], s] == 0) print "  " line[c, ps[q], s] }
  }
  print "\nplain pair failed:"
  for (cs2 in seeds) { split(cs2, a, SUBSEP); c = a[1]; s = a[2]; if (((c, "00", s) in res) && res[c, "00", s] == 0) print "  " line[c, "00", s] }
  print "\nwrong files (content differs, or not identical but logged complete):"; printf "%s", bad
}' "$f"
