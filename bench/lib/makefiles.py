#!/usr/bin/env python3
"""Writes the benchmark's input files: the same bytes for the same seed.

  makefiles.py one PATH SIZE SEED
  makefiles.py many DIR COUNT MIN MAX SEED     (F0001.DAT ..., sizes MIN..MAX)
"""
import os
import random
import sys


def write(path: str, size: int, rng: random.Random) -> None:
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def main() -> int:
    kind = sys.argv[1]
    if kind == "one":
        path, size, seed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        write(path, size, random.Random(seed))
    elif kind == "many":
        d, count, lo, hi, seed = sys.argv[2], *map(int, sys.argv[3:7])
        os.makedirs(d, exist_ok=True)
        rng = random.Random(seed)
        for i in range(1, count + 1):
            write(os.path.join(d, f"F{i:04d}.DAT"), rng.randint(lo, hi), rng)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
