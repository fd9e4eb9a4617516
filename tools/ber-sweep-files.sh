#!/bin/bash
# Writes the sweep's batches, the same bytes every time: DIR/<rate>/{A1,B2,C3}.DAT, ~30 s of
# line time a batch at each rate (the noise of a seed hits data bytes, so replays need the same files).
out=${1:?usage: ber-sweep-files.sh DIR}
python3 - "$out" <<'PY'
import os, random, sys
sizes = {9600: (12288, 9000, 3100), 38400: (49152, 36000, 12500), 115200: (147456, 100000, 30001)}
for rate, ss in sizes.items():
    d = os.path.join(sys.argv[1], str(rate)); os.makedirs(d, exist_ok=True)
    for name, n in zip(("A1", "B2", "C3"), ss):
        r = random.Random(f"{rate}-{name}")
        with open(os.path.join(d, name + ".DAT"), "wb") as f:
            f.write(r.randbytes(n))
PY
