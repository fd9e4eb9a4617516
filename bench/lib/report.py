#!/usr/bin/env python3
"""Reads the runs that bench/run.sh left and writes results.md, results.tsv and
the two plots (with gnuplot); prints every figure beside its target.

A run directory holds meta (what run.sh knew: case, peer, status, bytes, ...),
line.err (qtrak-line's summary: "ran X s"), cpu.a and cpu.b (/usr/bin/time:
wall, user and system seconds of each side) and each peer's own output, from
which the data phase is taken where the peer tells it.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

PEERS = {
    "copy": "plain copy (cat)",
    "qtrak": "qtrak",
    "qtrak-q": "qtrak /Q, line by path",
    "qtrak-q-stdio": "qtrak /Q, line on stdin/stdout",
    "zmodem": "ZMODEM (sz -8 / rz)",
    "kermit": "Kermit, window 32",
    "kermit-w1": "Kermit, window 1",
}
MB = 1e6
QTRAK_PEERS = ("qtrak", "qtrak-q", "qtrak-q-stdio")
BERS = ("1e-6", "1e-5", "3e-5")
# The wire's model: payload L, 13 bytes of framing, a frame arrives whole
# with s = (1-BER)^(8(L+13)), and a failed one costs W = 13 + D more (the
# restart request and what is in flight when the error happens).
MODEL_FRAMING = 13
MODEL_IN_FLIGHT = 270


def model_efficiency(ber, length, in_flight=MODEL_IN_FLIGHT):
    s = (1 - ber) ** (8 * (length + MODEL_FRAMING))
    w = MODEL_FRAMING + in_flight
    return length * s / (length + MODEL_FRAMING + (1 - s) * w)


def model_optimum(ber):
    """The model's best efficiency and the block length that gives it (near sqrt(13/(8 BER)))."""
    return max((model_efficiency(ber, n), n) for n in range(16, 8193))


# ---------------------------------------------------------------- reading runs

def read_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    for key in ("rate", "files", "bytes", "intact", "corrupt", "got", "rep", "seed", "cap"):
        meta[key] = int(meta[key])
    return meta


def read_text(path, binary=False):
    try:
        with open(path, "rb" if binary else "r", errors=None if binary else "replace") as f:
            return f.read()
    except OSError:
        return b"" if binary else ""


def session_seconds(run_dir):
    m = re.search(r"ran ([0-9.]+) s", read_text(os.path.join(run_dir, "line.err")))
    return float(m.group(1)) if m else None


def line_bytes_ab(run_dir):
    """What crossed the line from the sender's end (qtrak-line's summary)."""
    m = re.search(r"ab_bytes=(\d+)", read_text(os.path.join(run_dir, "line.err")))
    return int(m.group(1)) if m else None


def restarts_heard(run_dir):
    """Restart requests the qtrak sender acted on: its "Data Stream Error At" lines."""
    return read_text(os.path.join(run_dir, "a.screen"), binary=True).count(b"Data Stream Error At")


def cpu_seconds(path):
    """User plus system seconds from cpu.py's "wall user system [switches]" line."""
    for line in reversed(read_text(path).splitlines()):
        parts = line.split()
        if len(parts) >= 3:
            try:
                return float(parts[1]) + float(parts[2])
            except ValueError:
                pass
    return None


def read_stamped(path):
    """A screen that went through stamp.py: its bytes and (end offset, time) pairs."""
    raw = read_text(path, binary=True)
    idx = []
    for line in read_text(path + ".idx").splitlines():
        offset, when = line.split()
        idx.append((int(offset), float(when)))
    return raw, idx


def stamp_of(raw, idx, marker, after=0):
    """Time at which the first MARKER at or after AFTER had fully arrived, and where it ends."""
    at = raw.find(marker, after)
    if at < 0:
        return None, -1
    end = at + len(marker)
    for offset, when in idx:
        if offset >= end:
            return when, end
    return None, -1


def qtrak_data_seconds(run_dir):
    """The sender's stream: from the first block it queued (its first "Offset",
    right after FRAME_RESTART arrived) to "End Of Transfer" (FRAME_EOF_ACK arrived)."""
    raw, idx = read_stamped(os.path.join(run_dir, "a.screen"))
    _, announced = stamp_of(raw, idx, b"Sending ")
    if announced < 0:
        return None
    start, _ = stamp_of(raw, idx, b"Offset ", announced)
    end, _ = stamp_of(raw, idx, b"End Of Transfer", announced)
    if start is None or end is None or end <= start:
        return None
    return end - start


def data_rate(run, run_dir):
    """Bytes per second of the data phase, where it can be told; else None."""
    peer = run["peer"]
    if peer in QTRAK_PEERS:
        secs = qtrak_data_seconds(run_dir)
        return run["bytes"] / secs if secs else None
    if peer == "zmodem":
        found = re.findall(r"BPS:\s*(\d+)", read_text(os.path.join(run_dir, "b.err")))
        return float(found[-1]) if found else None
    if peer.startswith("kermit"):
        m = re.search(r"RECVSTATS\s+\S+\s+(\d+)", read_text(os.path.join(run_dir, "b.out")))
        return float(m.group(1)) if m else None
    if peer == "copy" and run["session"]:
        return run["bytes"] / run["session"]
    return None


def load_runs(root):
    runs = []
    for dirpath, _dirs, names in os.walk(root):
        if "meta" not in names:
            continue
        run = read_meta(os.path.join(dirpath, "meta"))
        run["session"] = session_seconds(dirpath)
        run["cpu_a"] = cpu_seconds(os.path.join(dirpath, "cpu.a"))
        run["cpu_b"] = cpu_seconds(os.path.join(dirpath, "cpu.b"))
        run["data_Bps"] = data_rate(run, dirpath) if run["status"] == "ok" else None
        run["line_ab"] = line_bytes_ab(dirpath)
        run["restarts"] = restarts_heard(dirpath) if run["peer"] in QTRAK_PEERS else None
        runs.append(run)
    runs.sort(key=lambda r: (r["case"], r["peer"], r["rep"]))
    return runs


# ------------------------------------------------------------------- figures

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def pick(runs, case, peer):
    return [r for r in runs if r["case"] == case and r["peer"] == peer]


def ok(runs):
    return [r for r in runs if r["status"] == "ok"]


def capacity(rate):
    return rate / 10.0


def count_text(rs):
    """'3/3 ok', or the failures by kind."""
    good = len(ok(rs))
    bad = {}
    for r in rs:
        if r["status"] != "ok":
            bad[r["status"]] = bad.get(r["status"], 0) + 1
    text = f"{good}/{len(rs)} ok"
    if bad:
        text += " (" + ", ".join(f"{n} {k}" for k, n in sorted(bad.items())) + ")"
    return text


def size_text(n):
    if n >= 1 << 20 and n % (1 << 20) == 0:
        return f"{n >> 20} MiB"
    if n % 1024 == 0:
        return f"{n >> 10} KiB"
    return f"{n} bytes"


def case_size(fig, case):
    rs = [r for r in fig.runs if r["case"] == case]
    return size_text(rs[0]["bytes"]) if rs else "?"


def fmt(value, spec=".2f", none="–"):
    return none if value is None else format(value, spec)


def pct(value):
    return "–" if value is None else f"{100 * value:.2f} %"


class Figures:
    """Every figure the report shows, computed once."""

    def __init__(self, runs):
        self.runs = runs

    def unpaced(self, peer):
        rs = pick(self.runs, "unpaced", peer)
        good = ok(rs)
        res = {"runs": rs, "count": count_text(rs) if rs else "not run"}
        res["session_MBps"] = median([r["bytes"] / r["session"] / MB for r in good if r["session"]])
        res["data_MBps"] = median([r["data_Bps"] / MB for r in good if r["data_Bps"]])
        # A run stopped at its cap still moved bytes: their rate says how far off it is.
        res["progress_MBps"] = median([r["got"] / r["session"] / MB for r in rs if r["session"]])
        res["all_ok"] = bool(rs) and len(good) == len(rs)
        return res

    def paced(self, case, peer):
        rs = pick(self.runs, case, peer)
        good = ok(rs)
        res = {"runs": rs, "count": count_text(rs) if rs else "not run"}
        if not rs:
            return res
        cap = capacity(rs[0]["rate"])
        res["session_s"] = median([r["session"] for r in good])
        res["session_eff"] = median([r["bytes"] / r["session"] / cap for r in good if r["session"]])
        res["data_eff"] = median([r["data_Bps"] / cap for r in good if r["data_Bps"]])
        res["bytes"] = rs[0]["bytes"]
        res["rate"] = rs[0]["rate"]
        res["all_ok"] = len(good) == len(rs)
        return res

    def noisy(self, ber, peer):
        """Whole-session efficiency over the seeds; a run that did not complete counts 0."""
        rs = pick(self.runs, "ber" + ber, peer)
        res = {"runs": rs, "count": count_text(rs) if rs else "not run"}
        if not rs:
            return res
        cap = capacity(rs[0]["rate"])
        effs = [(r["bytes"] / r["session"] / cap) if r["status"] == "ok" and r["session"] else 0.0
                for r in rs]
        res["eff"] = median(effs)
        res["per_seed"] = ", ".join(f"{r['seed']}: " + (f"{100 * e:.1f}" if r["status"] == "ok" else r["status"])
                                    for r, e in zip(rs, effs))
        res["completed"] = len(ok(rs))
        res["n"] = len(rs)
        # Line bytes beyond the file for each restart: the damaged block
        # sent again, what was in flight when the error came and what was
        # sent before the request arrived (and the framing, 13 bytes a block).
        waste = [(r["line_ab"] - r["bytes"]) / r["restarts"] for r in ok(rs)
                 if r.get("restarts") and r.get("line_ab")]
        res["waste"] = median(waste)
        res["restarts"] = median([r["restarts"] for r in ok(rs) if r.get("restarts") is not None])
        return res

    def small(self, peer, case="small"):
        rs = pick(self.runs, case, peer)
        good = ok(rs)
        res = {"runs": rs, "count": count_text(rs) if rs else "not run"}
        res["session_s"] = median([r["session"] for r in good])
        res["files_per_s"] = median([r["intact"] / r["session"] for r in rs if r["session"]])
        res["files"] = rs[0]["files"] if rs else 0
        res["intact"] = median([r["intact"] for r in rs])
        res["all_ok"] = bool(rs) and len(good) == len(rs)
        return res

    def cpu(self, peer):
        rs = ok(pick(self.runs, "clean115200", peer))
        mib = rs[0]["bytes"] / (1 << 20) if rs else 1
        a = median([r["cpu_a"] for r in rs])
        b = median([r["cpu_b"] for r in rs])
        return {"a": a, "b": b, "n": len(rs),
                "a_mib": None if a is None else a / mib, "b_mib": None if b is None else b / mib}

    def concurrent(self):
        rs = pick(self.runs, "concurrent", "qtrak-q-stdio")
        alone = ok(pick(self.runs, "alone", "qtrak-q-stdio"))
        return {"runs": rs, "lines": len(rs), "ok": len(ok(rs)),
                "intact": sum(r["intact"] for r in rs), "files": sum(r["files"] for r in rs),
                "longest": max((r["session"] or 0 for r in rs), default=None),
                "median": median([r["session"] for r in ok(rs)]),
                "alone": alone[0]["session"] if alone else None,
                "count": count_text(rs) if rs else "not run"}


# -------------------------------------------------------------------- targets

def verdict(cond):
    if cond is None:
        return "n/a"
    return "met" if cond else "NOT MET"


def ge(a, b):
    return None if a is None or b is None else a >= b


def targets(fig, conc_lines):
    rows = []  # (target, figure, verdict)
    copy = fig.unpaced("copy")
    zm = fig.unpaced("zmodem")
    big = case_size(fig, "unpaced")
    for peer in QTRAK_PEERS:
        u = fig.unpaced(peer)
        if not u["runs"]:
            continue
        if u["all_ok"]:
            shown, rate = f"data phase {fmt(u['data_MBps'])} MB/s (session {fmt(u['session_MBps'])} MB/s)", u["data_MBps"]
        else:
            shown = f"did not finish: {fmt(u['progress_MBps'], '.3f')} MB/s moved before the cap ({u['count']})"
            rate = None
        ratio = None if rate is None or not copy["session_MBps"] else rate / copy["session_MBps"]
        rows.append((f"unpaced {big}: {PEERS[peer]} >= 60 % of plain copy",
                     f"{shown}; copy {fmt(copy['session_MBps'])} MB/s" +
                     (f"; {100 * ratio:.1f} %" if ratio is not None else "; 0 % (not finished)"),
                     verdict(False if rate is None else ratio >= 0.60)))
        rows.append((f"unpaced {big}: {PEERS[peer]} >= ZMODEM data phase",
                     f"{fmt(rate) if rate is not None else 'not finished'} vs ZMODEM {fmt(zm['data_MBps'])} MB/s",
                     verdict(False if rate is None else ge(rate, zm["data_MBps"]))))
    for case, label in (("clean38400", "38400, " + case_size(fig, "clean38400")),
                        ("clean115200", "115200, " + case_size(fig, "clean115200"))):
        z = fig.paced(case, "zmodem")
        for peer in ("qtrak-q-stdio", "qtrak-q"):
            qq = fig.paced(case, peer)
            if not qq.get("runs"):
                continue
            cond = None
            if z.get("runs"):
                cond = qq["all_ok"] and z["session_s"] is not None and qq["session_s"] is not None \
                    and qq["session_s"] < z["session_s"]
                if qq["all_ok"] and not z["all_ok"]:
                    cond = True
            rows.append((f"clean {label}: {PEERS[peer]}, whole session ahead of ZMODEM",
                         f"{fmt(qq.get('session_s'))} s ({pct(qq.get('session_eff'))} of line), "
                         f"ZMODEM {fmt(z.get('session_s'))} s ({pct(z.get('session_eff'))})",
                         verdict(cond)))
    for case, label in (("clean38400", "38400"), ("clean115200", "115200")):
        p = fig.paced(case, "qtrak")
        eff = p.get("data_eff")
        rows.append((f"clean {label}, {case_size(fig, case)}: qtrak data phase >= 99.7 % of line",
                     f"{pct(eff)} (session {pct(p.get('session_eff'))}; {p['count']})",
                     verdict(None if not p.get("runs") else (p["all_ok"] and ge(eff, 0.997)))))

    def better(a, b):
        return None if a is None or b is None else a > b

    q = "qtrak-q-stdio"
    for ber, least, against in (("1e-6", 0.96, ("kermit-w1",)), ("1e-5", 0.88, ("kermit-w1", "zmodem")),
                                ("3e-5", 0.70, ("kermit", "kermit-w1"))):
        n = fig.noisy(ber, q)
        if not n["runs"]:
            continue
        best, _ = model_optimum(float(ber))
        rows.append((f"BER {ber} at 38400: {PEERS[q]} completes every seed",
                     f"{n.get('completed', 0)}/{n.get('n', 0)} completed",
                     verdict(n["completed"] == n["n"])))
        rows.append((f"BER {ber} at 38400: {PEERS[q]} >= {100 * least:.0f} % (model {100 * best:.1f} %)",
                     f"{pct(n.get('eff'))} ({n['per_seed']}); by path {pct(fig.noisy(ber, 'qtrak-q').get('eff'))}",
                     verdict(ge(n.get("eff"), least))))
        for other in against:
            o = fig.noisy(ber, other)
            rows.append((f"BER {ber} at 38400: {PEERS[q]} ahead of {PEERS[other]}",
                         f"{pct(n.get('eff'))} vs {pct(o.get('eff'))} ({o['count']})",
                         verdict(better(n.get("eff"), o.get("eff")))))
    sz = fig.small("zmodem")
    for peer in ("qtrak-q-stdio", "qtrak-q"):
        sq = fig.small(peer)
        if not sq["runs"]:
            continue
        if sq["all_ok"]:
            shown = f"{fmt(sq['session_s'])} s"
        else:
            shown = f"did not finish: {fmt(sq['intact'], '.0f')}/{sq['files']} files in the cap ({sq['count']})"
        rows.append((f"{sz['files'] or sq['files']} small files unpaced: {PEERS[peer]} no slower than ZMODEM",
                     f"{shown}; ZMODEM {fmt(sz['session_s'])} s ({sz['count']})",
                     verdict(sq["all_ok"] and sz["session_s"] is not None and sq["session_s"] <= sz["session_s"])))
    sp = fig.small(q, "small115200")
    if sp["runs"]:
        zp = fig.small("zmodem", "small115200")
        rows.append((f"{sp['files']} small files at 115200: {PEERS[q]} in 80 s or less",
                     f"{fmt(sp['session_s'])} s ({sp['count']}); ZMODEM {fmt(zp['session_s'])} s",
                     verdict(sp["all_ok"] and sp["session_s"] is not None and sp["session_s"] <= 80)))
    cz = fig.cpu("zmodem")
    for peer in ("qtrak", q):
        cq = fig.cpu(peer)
        if not cq["n"]:
            continue
        for side, who in (("a", "sender"), ("b", "receiver")):
            rows.append((f"CPU at 115200, {who}: {PEERS[peer]} no more than ZMODEM",
                         f"{fmt(cq[side + '_mib'], '.3f')} s/MiB, {'sz' if side == 'a' else 'rz'} "
                         f"{fmt(cz[side + '_mib'], '.3f')} s/MiB",
                         verdict(None if cq[side] is None or cz[side] is None else cq[side] <= cz[side])))
    c = fig.concurrent()
    rows.append((f"{2 * conc_lines} qtrak processes at once ({conc_lines} lines): all intact",
                 f"{c['intact']}/{c['files']} files intact, {c['count']}",
                 verdict(None if not c["runs"] else c["intact"] == c["files"] and c["ok"] == c["lines"])))
    return rows


# --------------------------------------------------------------------- output

def md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def write_plots(fig, out):
    """Two PNGs through gnuplot; their data files stay beside them."""
    peers = ["qtrak", "qtrak-q", "qtrak-q-stdio", "zmodem", "kermit", "kermit-w1"]
    ber_dat = os.path.join(out, "efficiency_vs_ber.dat")
    with open(ber_dat, "w") as f:
        f.write("# ber " + " ".join(peers) + " model   (whole-session efficiency, %; clean plotted at 1e-7;"
                " model: the wire's optimum)\n")
        rowset = [("1e-7", lambda p: fig.paced("clean38400", p).get("session_eff"), 1e-7)]
        for ber in BERS:
            rowset.append((ber, lambda p, b=ber: fig.noisy(b, p).get("eff"), float(ber)))
        for x, get, ber in rowset:
            vals = [get(p) for p in peers] + [model_optimum(ber)[0]]
            f.write(x + " " + " ".join("NaN" if v is None else f"{100 * v:.3f}" for v in vals) + "\n")
    rate_dat = os.path.join(out, "throughput_vs_rate.dat")
    bars = ["qtrak", "qtrak-q", "qtrak-q-stdio", "zmodem", "kermit"]
    with open(rate_dat, "w") as f:
        f.write("# line reference " + " ".join(bars) + "   (whole-session bytes/s)\n")
        for case, label in (("clean38400", "38400"), ("clean115200", "115200")):
            vals = [fig.paced(case, p).get("session_eff") for p in bars]
            rate = int(label)
            f.write(f'"{label} bit/s" {capacity(rate):.0f} ' +
                    " ".join("NaN" if v is None else f"{v * capacity(rate):.1f}" for v in vals) + "\n")
        copy = fig.unpaced("copy")["session_MBps"]
        vals = []
        for p in bars:
            u = fig.unpaced(p)
            v = u["session_MBps"] if u["all_ok"] else u["progress_MBps"]
            vals.append(None if v is None else v * MB)
        f.write('"unpaced" ' + ("NaN" if copy is None else f"{copy * MB:.0f}") + " " +
                " ".join("NaN" if v is None else f"{v:.1f}" for v in vals) + "\n")
    script = f"""
set terminal pngcairo size 900,560 font "sans,10"
set output "{os.path.join(out, 'efficiency_vs_ber.png')}"
set title "Whole-session efficiency at 38400 bit/s, {case_size(fig, 'ber1e-6')} (median over seeds, failed = 0)"
set logscale x
set xrange [5e-8:5e-5]
set xtics ("clean" 1e-7, "1e-6" 1e-6, "1e-5" 1e-5, "3e-5" 3e-5)
set xlabel "bit error rate (each direction)"
set ylabel "% of line capacity (rate/10 bytes/s)"
set yrange [0:105]
set key bottom left
set grid
plot "{ber_dat}" using 1:2 with linespoints lw 2 title "qtrak", \\
     "" using 1:3 with linespoints lw 2 title "qtrak /Q, by path", \\
     "" using 1:4 with linespoints lw 3 title "qtrak /Q, stdin/stdout", \\
     "" using 1:5 with linespoints lw 2 title "ZMODEM (sz -8)", \\
     "" using 1:6 with linespoints lw 2 title "Kermit w32", \\
     "" using 1:7 with linespoints lw 2 title "Kermit w1", \\
     "" using 1:8 with lines dashtype 2 lw 2 title "the wire's optimum (model)"
reset
set terminal pngcairo size 900,560 font "sans,10"
set output "{os.path.join(out, 'throughput_vs_rate.png')}"
set title "Whole-session throughput (unpaced qtrak: bytes moved before the cap)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [100:*]
set ylabel "bytes/s (log)"
set key top left
set grid ytics
plot "{rate_dat}" using 2:xtic(1) title "line capacity / plain copy", \\
     "" using 3 title "qtrak", "" using 4 title "qtrak /Q, by path", "" using 5 title "qtrak /Q, stdin/stdout", \\
     "" using 6 title "ZMODEM (sz -8)", "" using 7 title "Kermit w32"
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"report: gnuplot failed: {e}", file=sys.stderr)


def write_tsv(runs, path):
    cols = ["case", "peer", "rep", "rate", "ber", "seed", "status", "files", "intact", "corrupt",
            "bytes", "got", "session", "data_Bps", "cpu_a", "cpu_b", "a_rc", "b_rc", "cap", "line_ab", "restarts"]
    with open(path, "w") as f:
        f.write("\t".join(cols) + "\n")
        for r in runs:
            f.write("\t".join("" if r.get(c) is None else
                              (f"{r[c]:.3f}" if isinstance(r[c], float) else str(r[c])) for c in cols) + "\n")


def report(args):
    runs = load_runs(args.runs)
    fig = Figures(runs)
    rows = targets(fig, args.conc_lines)
    os.makedirs(args.out, exist_ok=True)
    write_tsv(runs, os.path.join(args.out, "results.tsv"))
    write_plots(fig, args.out)

    md = []
    md.append("# qtrak benchmark results\n")
    md.append(f"Mode **{args.mode}** ({args.reps} run(s) per case, medians), tree at `{args.rev}`, "
              f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} CPUs, "
              f"{args.elapsed // 60} min {args.elapsed % 60} s in all. "
              "Made by `bench/run.sh`" + (" --quick" if args.mode == "quick" else "") +
              "; settings and definitions in `bench/README.md`.\n")
    md.append("## Targets\n")
    md.append(md_table(["target", "figure", "verdict"], rows) + "\n")

    md.append("## Unpaced line (`--rate 0`)\n")
    t = []
    for peer in ("copy", "qtrak", "qtrak-q", "qtrak-q-stdio", "zmodem", "kermit"):
        u = fig.unpaced(peer)
        if not u["runs"]:
            continue
        size = u["runs"][0]["bytes"]
        extra = "" if u["all_ok"] else f"moved {fmt(u['progress_MBps'], '.3f')} MB/s before the cap"
        t.append([PEERS[peer], size_text(size), u["count"], fmt(u["session_MBps"]),
                  fmt(u["data_MBps"]) if peer != "copy" else "(same)", extra])
    md.append(md_table(["peer", "file", "runs", "session MB/s", "data phase MB/s", "note"], t) + "\n")
    md.append("MB = 10^6 bytes. Data phase: qtrak from the sender's first block to FRAME_EOF_ACK "
              "(its screen, time-stamped); ZMODEM rz's own BPS figure; Kermit the receiver's "
              "`\\v(cps)`.\n")

    md.append("## Clean paced lines\n")
    t = []
    for case in ("clean38400", "clean115200"):
        for peer in ("qtrak", "qtrak-q", "qtrak-q-stdio", "zmodem", "kermit", "kermit-w1"):
            p = fig.paced(case, peer)
            if not p["runs"]:
                continue
            t.append([p["rate"], size_text(p["bytes"]), PEERS[peer], p["count"], fmt(p["session_s"]),
                      pct(p["session_eff"]), pct(p["data_eff"])])
    md.append(md_table(["bit/s", "file", "peer", "runs", "session s", "session % of line",
                        "data phase % of line"], t) + "\n")
    md.append("Line capacity is rate/10 bytes/s (start bit, 8 data bits, stop bit). The session runs from "
              "qtrak-line's start to the end of both programs.\n")

    md.append("## Bit errors at 38400 bit/s (both directions)\n")
    t = []
    for ber in BERS:
        rows_here = []
        for peer in ("qtrak", "qtrak-q", "qtrak-q-stdio", "zmodem", "kermit", "kermit-w1"):
            n = fig.noisy(ber, peer)
            if not n["runs"]:
                continue
            waste = "" if n.get("waste") is None else f"{n['waste']:.0f} ({fmt(n['restarts'], '.0f')} restarts)"
            rows_here.append([ber, PEERS[peer], f"{n['completed']}/{n['n']}", pct(n["eff"]), waste, n["per_seed"]])
        if rows_here:
            best, length = model_optimum(float(ber))
            rows_here.append([ber, f"the wire's optimum (model, L = {length})", "", pct(best),
                              f"{MODEL_FRAMING + MODEL_IN_FLIGHT + length + MODEL_FRAMING} (model)", ""])
        t += rows_here
    md.append(md_table(["BER", "peer", "completed", "session efficiency (median, failed = 0)",
                        "line bytes beyond the file per restart (median)", "per seed (seed: %)"], t) + "\n")
    md.append(f"Model: efficiency = L·s / (L + {MODEL_FRAMING} + (1 − s)·W), s = (1 − BER)^(8(L + "
              f"{MODEL_FRAMING})), W = {MODEL_FRAMING} + D, D = {MODEL_IN_FLIGHT} (a 256-byte modem buffer "
              "and the request), at its best L (about √(13 / (8·BER))). Bytes per restart: what the "
              "sender's end put on the line beyond the file, over the restart requests the sender acted on; "
              "it holds the damaged block sent again, what was in flight when the error came, what went out "
              "before the request arrived, and the blocks' framing (13 bytes each). The model's figure is "
              "the failed frame, the request and D.\n")

    for case, title in (("small", "Many small files, unpaced"), ("small115200", "Many small files at 115200 bit/s")):
        md.append(f"## {title}\n")
        t = []
        for peer in ("qtrak-q", "qtrak-q-stdio", "zmodem", "kermit"):
            s = fig.small(peer, case)
            if not s["runs"]:
                continue
            t.append([PEERS[peer], s["files"], s["count"], fmt(s["session_s"]),
                      fmt(s["files_per_s"], ".1f"), fmt(s["intact"], ".0f")])
        md.append(md_table(["peer", "files", "runs", "session s", "files/s", "files intact (median)"], t) + "\n")
        if case == "small115200" and t:
            line = sum(r["bytes"] for r in pick(fig.runs, case, "zmodem")[:1]) / capacity(115200)
            md.append(f"The files' own line time: {line:.1f} s.\n")

    md.append(f"## CPU per side at 115200 bit/s (clean, {case_size(fig, 'clean115200')}; "
              "user + system seconds, median)\n")
    t = []
    for peer in ("qtrak", "qtrak-q", "qtrak-q-stdio", "zmodem", "kermit"):
        c = fig.cpu(peer)
        t.append([PEERS[peer], c["n"], fmt(c["a"], ".3f"), fmt(c["b"], ".3f"),
                  fmt(c["a_mib"], ".3f"), fmt(c["b_mib"], ".3f")])
    md.append(md_table(["peer", "runs", "sender s", "receiver s", "sender s/MiB", "receiver s/MiB"], t) + "\n")

    c = fig.concurrent()
    md.append("## Many transfers at once\n")
    slower = None if not c["alone"] or not c["median"] else 100 * (c["median"] / c["alone"] - 1)
    md.append(f"{c['lines']} qtrak-line instances at 115200 bit/s started together, a qtrak /Q sender and "
              f"receiver on each, the line on standard input and output ({2 * c['lines']} qtrak processes): "
              f"{c['intact']}/{c['files']} files intact, {c['count']}; session median {fmt(c['median'])} s, "
              f"the longest {fmt(c['longest'])} s; the same transfer alone just before: {fmt(c['alone'])} s"
              + ("" if slower is None else f" (median {slower:+.1f} %)") + ".\n")

    bad = [r for r in runs if r["status"] != "ok"]
    md.append("## Runs that did not succeed\n")
    if bad:
        md.append(md_table(["case", "peer", "run/seed", "status", "intact", "bytes arrived", "exit codes",
                            "session s"],
                           [[r["case"], PEERS[r["peer"]], r["rep"], r["status"], f"{r['intact']}/{r['files']}",
                             f"{r['got']}/{r['bytes']}", f"{r['a_rc']}/{r['b_rc']}", fmt(r["session"])]
                            for r in bad]) + "\n")
    else:
        md.append("None.\n")
    md.append("Plots: `efficiency_vs_ber.png`, `throughput_vs_rate.png`; every run: `results.tsv`.\n")

    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write("\n".join(md))

    width = max(len(r[0]) for r in rows)
    print()
    print("Figures beside their targets:")
    for target, figure, v in rows:
        print(f"  {target:<{width}}  [{v}]  {figure}")
    print(f"\nWritten: {os.path.join(args.out, 'results.md')} and its plots")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runs", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mode", default="full")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--elapsed", type=int, default=0)
    ap.add_argument("--rev", default="unknown")
    ap.add_argument("--conc-lines", type=int, default=32)
    return report(ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())
