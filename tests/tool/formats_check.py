"""Reads a scan written as CSV, as raw codes with their JSON sidecar and as
HDF5, and checks that the three hold the same volts.

Usage: formats_check.py SCAN.csv SCAN.raw SCAN.h5 SCANS CHANNELS
"""
import json
import sys

import h5py
import numpy as np

csv_path, raw_path, h5_path = sys.argv[1:4]
scans, channels = int(sys.argv[4]), int(sys.argv[5])

csv = np.loadtxt(csv_path, delimiter=",", skiprows=1, ndmin=2)
assert csv.shape == (scans, channels), f"CSV holds {csv.shape}"

meta = json.load(open(raw_path + ".json"))
assert meta["complete"] and meta["scans"] == scans, meta
assert meta["channels"] == channels, meta
codes = np.fromfile(raw_path, dtype="<u2").reshape(-1, channels)
assert codes.shape == (scans, channels), f"raw holds {codes.shape}"
volts = np.empty(codes.shape)
for j, s in enumerate(meta["scales"]):
    c = codes[:, j].astype(np.int16 if s["code_signed"] else np.uint16).astype(np.float64)
    volts[:, j] = c * s["scale"] + s["offset"]
    if "codes_from_read_as_offset" in s:
        volts[codes[:, j] >= s["codes_from_read_as_offset"], j] = s["offset"]
np.testing.assert_allclose(volts, csv, atol=2e-6)

with h5py.File(h5_path, "r") as f:
    d = f["volts"]
    assert d.shape == (scans, channels), f"HDF5 holds {d.shape}"
    assert d.dtype == np.float32
    assert d.attrs["profile"] == meta["profile"].encode() or d.attrs["profile"] == meta["profile"]
    assert float(d.attrs["rate_hz"][0]) == meta["rate_hz"]
    assert list(d.attrs["channels"]) == [s["channel"] for s in meta["scales"]]
    assert int(d.attrs["scans"][0]) == scans
    np.testing.assert_allclose(d[...], csv, atol=1e-6)
print("formats agree:", scans, "scans of", channels, "channels")
