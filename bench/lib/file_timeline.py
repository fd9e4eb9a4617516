#!/usr/bin/env python3
"""Where the time of a batch of small files goes, from the sender's system calls.

  file_timeline.py TRACE RATE [--files] [--receiver RTRACE]

TRACE is `strace -f -tt -e trace=read,write,openat` of a qtrak sender (see
bench/small-files.sh --strace), RATE the line's bit/s. For each file after the
second (the first two learn the receiver; they are shown apart) it splits the
time into the header's round trip (header written to its answer read), the
sender's own step before the stream, the stream beyond its line time (the
blocks and FRAME_EOF written to FRAME_EOF_ACK read, less the line time of what
was written), and the sender's own step to the next header (logs, the next
file's look-up). --files prints every file; else the means. --receiver adds
the receiver's own steps from its trace (medians): header read to its answer written
(the look-up, create, lock and stamp of the file) and the read that brought
FRAME_EOF to FRAME_EOF_ACK written.
"""
import re
import statistics
import sys

CALL = re.compile(r'^(?:\d+\s+)?(\d+):(\d+):([\d.]+) (read|write|openat)\((\w+), "(.*?)"(?:\.\.\.)?, .*\) = (-?\d+)')
# strace's escapes of a head's first bytes: SOH, then the type's low byte.
HEADER, RESTART, DATA, EOF_ACK = r'\1\1\0', r'\1\2\0', r'\1\3\0', r'\1\7\0'


def calls(path):
    for line in open(path, errors='replace'):
        m = CALL.match(line)
        if not m:
            continue
        t = (int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3])) * 1000.0
        yield t, m[4], m[5], m[6], int(m[7])


def files(path):
    out, cur = [], None
    first = None
    for t, call, fd, text, n in calls(path):
        if first is None:
            first = t
        if call == 'openat' and re.search(r'(^|/)[^/]+$', text) and fd == 'AT_FDCWD' \
                and not text.startswith('/'):
            cur = {'open': t, 'name': text, 'written': 0}
            out.append(cur)
            continue
        if cur is None or n <= 0 or fd == '2':
            continue
        if call == 'write' and text.startswith(HEADER):
            cur['header'] = t
            cur['header_bytes'] = n
        elif call == 'read' and RESTART in text and 'header' in cur and 'answer' not in cur:
            cur['answer'] = t
        elif call == 'write' and 'answer' in cur and 'ack' not in cur and \
                (text.startswith(DATA) or 'data' in cur):
            cur.setdefault('data', t)
            cur['written'] += n
        elif call == 'read' and EOF_ACK in text and 'data' in cur and 'ack' not in cur:
            cur['ack'] = t
    return first, [f for f in out if {'header', 'answer', 'data', 'ack'} <= f.keys()]


def receiver_steps(path):
    """The receiver's header-to-answer and end-to-FRAME_EOF_ACK steps."""
    to_answer, to_ack = [], []
    header = last_read = None
    for t, call, fd, text, n in calls(path):
        if n <= 0 or fd == '2':
            continue
        if call == 'read':
            last_read = t
            if text.startswith(HEADER):
                header = t
        elif call == 'write' and text.startswith(RESTART) and header is not None:
            to_answer.append(t - header)
            header = None
        elif call == 'write' and text.startswith(EOF_ACK) and last_read is not None:
            to_ack.append(t - last_read)
    return to_answer, to_ack


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    rate = int(sys.argv[2])
    first, fs = files(sys.argv[1])
    if len(fs) < 4:
        print('file_timeline.py: fewer than four whole files in the trace', file=sys.stderr)
        return 1
    byte_ms = 10_000.0 / rate
    rows = []
    for i, f in enumerate(fs[:-1]):
        rows.append((f['name'], f['answer'] - f['header'], f['data'] - f['answer'],
                     f['ack'] - f['data'] - f['written'] * byte_ms, fs[i + 1]['header'] - f['ack']))
    cols = ('header to answer', 'answer to stream', 'stream beyond line time', 'to the next header')
    if '--files' in sys.argv:
        for r in rows:
            print('%-14s' % r[0] + ''.join('  %s %6.1f' % (c, v) for c, v in zip(cols, r[1:])))
    print('start to the first header: %.1f ms; first two files: %.1f ms in all'
          % (fs[0]['header'] - first, fs[2]['header'] - fs[0]['header']))
    steady = rows[2:]
    print('%d files after the second, mean ms a file:' % len(steady))
    for k, c in enumerate(cols, 1):
        vals = [r[k] for r in steady]
        print('  %-24s %6.1f  (min %.1f, max %.1f)' % (c, statistics.mean(vals), min(vals), max(vals)))
    # The header and its answer (a bare frame) cross the line in their round trip.
    own = statistics.mean((f['header_bytes'] + 13) * byte_ms for f in fs[2:-1])
    print('  %-24s %6.1f  (less %.1f of the header and its answer on the line)'
          % ('beyond line time', statistics.mean(sum(r[1:]) for r in steady) - own, own))
    if '--receiver' in sys.argv:
        to_answer, to_ack = receiver_steps(sys.argv[sys.argv.index('--receiver') + 1])
        if to_answer and to_ack:
            # Median: a header that came in two pieces waited for the line.
            print('receiver, median ms: header read to its answer written %.2f (max %.2f),'
                  ' FRAME_EOF read to FRAME_EOF_ACK written %.2f (max %.2f)'
                  % (statistics.median(to_answer), max(to_answer), statistics.median(to_ack), max(to_ack)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
