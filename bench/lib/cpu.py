#!/usr/bin/env python3
"""cpu.py OUT CMD [ARG...]: runs CMD on the same descriptors and writes
"wall user system voluntary involuntary" (seconds, to the microsecond, and the
context switches) of it and its children to OUT, then exits with its status.
/usr/bin/time rounds to hundredths, which is as much as a paced transfer costs
in all; the switches tell how often it slept and woke.
"""
import resource
import subprocess
import sys
import time


def main() -> int:
    out, argv = sys.argv[1], sys.argv[2:]
    # Python's own start-up may already have counted a child here.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    status = subprocess.Popen(argv, close_fds=False).wait()
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    user = after.ru_utime - before.ru_utime
    system = after.ru_stime - before.ru_stime
    woke = after.ru_nvcsw - before.ru_nvcsw
    preempted = after.ru_nivcsw - before.ru_nivcsw
    with open(out, "w") as f:
        f.write(f"{wall:.6f} {user:.6f} {system:.6f} {woke} {preempted}\n")
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
