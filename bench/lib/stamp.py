#!/usr/bin/env python3
"""Copies standard input to RAW and notes in RAW.idx when each piece arrived.

Each index line is "<offset> <unix time>": the byte offset in RAW just after the
piece and the time it was read. A program's screen goes through this pipe so
that the report can tell when a given message appeared (for qtrak: the
receiver's "Getting" and "End Of File" lines bracket the data phase).
"""
import os
import sys
import time


def main() -> int:
    raw_path = sys.argv[1]
    offset = 0
    with open(raw_path, "wb") as raw, open(raw_path + ".idx", "w") as idx:
        while True:
            try:
                chunk = os.read(0, 65536)
            except InterruptedError:
                continue
            if not chunk:
                break
            now = time.time()
            raw.write(chunk)
            raw.flush()
            offset += len(chunk)
            idx.write(f"{offset} {now:.6f}\n")
            idx.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
