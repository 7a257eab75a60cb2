"""Reads the numbered files of a split scan of the simulator's ramp (channel
0) and a constant -2.5 V (channel 1) and checks that each is a complete file
of its format that says which part it is, that together they hold every scan
once, in order, the ramp one step further at each scan except at the
chained scan's boundaries, and that each part ends where --split says.

Usage: parts_check.py FORMAT BASE EXT SCANS RATE seconds|size LIMIT GAPS STEP
  BASE EXT: the -o name split at its extension ("d/run" ".csv");
  GAPS: the scans where a board scan began, "2000,4000" or "-".
"""
import json
import glob
import math
import os
import re
import sys

import numpy as np

fmt, base, ext = sys.argv[1:4]
scans, rate = int(sys.argv[4]), float(sys.argv[5])
kind, limit = sys.argv[6], float(sys.argv[7])
gaps = [] if sys.argv[8] == "-" else [int(g) for g in sys.argv[8].split(",")]
step = float(sys.argv[9])
code = 20.0 / 65536

names = sorted(glob.glob(glob.escape(base) + "-[0-9][0-9][0-9][0-9]" + ext))
assert names, "no parts"
assert names == [f"{base}-{k:04d}{ext}" for k in range(1, len(names) + 1)], names
assert not os.path.exists(base + ext), "the unsplit name was written too"


def read_csv(path, part, first):
    """Volts, the run's gap scans, the bytes of the first row (with the gap
    lines before it)."""
    text = open(path).read()
    assert text.endswith("\n"), path
    rows, found, first_bytes, pending, seen_columns = [], [], None, 0, False
    header = {}
    for line in text.splitlines(keepends=True):
        if line.startswith("# gap: after "):
            found.append(int(line.split()[3]))
            assert found[-1] == first + len(rows), (path, line)
            pending += len(line)
        elif line.startswith("#"):
            m = re.match(r"# part (\d+), first scan (\d+)", line)
            if m:
                header["part"], header["first"] = int(m[1]), int(m[2])
        elif not seen_columns:
            assert line.rstrip("\n") in ("ch0,ch1", "t_s,ch0,ch1"), (path, line)
            seen_columns = True
        else:
            if first_bytes is None:
                first_bytes = pending + len(line)
            rows.append([float(v) for v in line.split(",")])
    assert seen_columns, path
    if "# vantrel scan" in text:
        assert header == {"part": part, "first": first}, (path, header)
    return np.array(rows), found, first_bytes


def read_raw(path, part, first):
    meta = json.load(open(path + ".json"))
    assert meta["complete"] and meta["part"] == part and meta["first_scan"] == first, meta
    c = np.fromfile(path, dtype="<u2").reshape(-1, 2)
    assert meta["scans"] == len(c), meta
    volts = np.empty(c.shape)
    for j, s in enumerate(meta["scales"]):
        volts[:, j] = c[:, j].astype(np.int16) * s["scale"] + s["offset"]
    return volts, [g["scan"] for g in meta["gaps"]], 4


def read_hdf5(path, part, first):
    import h5py

    with h5py.File(path, "r") as f:
        d = f["volts"]
        assert int(d.attrs["part"][0]) == part and int(d.attrs["first_scan"][0]) == first
        assert int(d.attrs["scans"][0]) == d.shape[0]
        assert json.loads(d.attrs["metadata"])["first_scan"] == first
        return d[...].astype(np.float64), [int(g) for g in d.attrs["gap_scans"]], None


read = {"csv": read_csv, "raw": read_raw, "hdf5": read_hdf5}[fmt]
parts, found = [], []
first = 0
for k, name in enumerate(names, 1):
    volts, g, first_bytes = read(name, k, first)
    assert len(volts) >= 1, name
    assert all(first <= s < first + len(volts) for s in g), (name, g)
    parts.append((name, len(volts), first_bytes, volts))
    found += g
    first += len(volts)
assert first == scans, f"the parts hold {first} scans, not {scans}"
assert found == gaps, f"gaps {found}, not {gaps}"

volts = np.concatenate([p[3] for p in parts])
t = None
if volts.shape[1] == 3:
    t, volts = volts[:, 0], volts[:, 1:]
assert np.allclose(volts[:, 1], -2.5, atol=1e-3)
d = np.diff(volts[:, 0])
d[d < -8] += 16
jumps = [i + 1 for i in np.nonzero(np.abs(d - step) > 1.5 * code)[0] if i + 1 not in gaps]
assert not jumps, f"the ramp jumps at scans {jumps[:5]}"
if t is not None:
    dt = np.diff(t)
    bad = [i + 1 for i in np.nonzero(np.abs(dt - 1 / rate) > 2e-6)[0] if i + 1 not in gaps]
    assert not bad, f"t_s jumps at scans {bad[:5]}"

if kind == "seconds":
    # Part k holds the scans of board time [(k-1) * SECONDS, k * SECONDS).
    ends = [min(scans, math.ceil(k * limit * rate - 1e-6)) for k in range(1, len(parts) + 1)]
    counts = [b - a for a, b in zip([0] + ends[:-1], ends)]
    assert [p[1] for p in parts] == counts, ([p[1] for p in parts], counts)
else:
    for i, (name, n, _, _) in enumerate(parts):
        size = os.path.getsize(name)
        assert size <= limit or n == 1, f"{name}: {size} bytes for --split {limit:.0f}"
        # It ended where the next row would have passed the limit.
        if i + 1 < len(parts) and parts[i + 1][2] is not None:
            assert size + parts[i + 1][2] > limit, f"{name}: {size} bytes, room left"
print("parts agree:", [p[1] for p in parts])
