#!/usr/bin/python3
"""Continuity and memory of long acquisitions on one paced, simulated tavix
board at 250 kS/s (2 channels at 125 kHz, a ramp on channel 0): the vantrel
tool to a slow pipe, then a Python stream. Every sample is checked (each scan
one ramp step after the last); peak resident memory is measured above an
idle process of the same kind. Run from the build's bin folder:
    /usr/bin/python3 bin/continuity_bench.py [SECONDS]   (600 by default)
Prints the figures, then MET or NOT MET for each goal (0 samples lost; peak
within 32 MiB above idle; memory given back after stop, close and del).
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
os.environ["VANTREL_NAMESPACE"] = f"contbench{os.getpid()}"

import numpy as np  # noqa: E402

import vantrel  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
RATE, AMPLITUDE, FREQ = 125_000, 8.0, 7.0
STEP = 2 * AMPLITUDE * FREQ / RATE
CODE = 20.0 / 65536
GOAL_MIB = 32


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class RampCheck:
    """Counts scans and the places where the ramp did not advance one step."""

    def __init__(self):
        self.last = None
        self.scans = 0
        self.breaks = 0

    def take(self, ramp):
        v = ramp.astype(np.float64)
        if self.last is not None:
            v = np.concatenate(([self.last], v))
        d = np.diff(v)
        d[d < -AMPLITUDE] += 2 * AMPLITUDE
        self.breaks += int(np.count_nonzero(np.abs(d - STEP) > 1.5 * CODE))
        self.scans += len(ramp)
        self.last = float(ramp[-1])


def tool_run(sim_id):
    """vantrel scan --continuous to a pipe read 64 KiB at a time with a pause."""
    tool = os.path.join(HERE, "vantrel")
    idle = subprocess.Popen([tool, "sim", "ctl", "list"], stdout=subprocess.DEVNULL)
    idle.wait()
    cmd = [tool, "scan", "--json", "--background", "--continuous", "--channels", "0-1",
           "--rate", str(RATE)]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    check = RampCheck()
    gaps = 0
    rest = b""
    t0 = time.monotonic()
    # An idle tool process: the same binary waiting on its first rows.
    base = kib(p.pid, "VmRSS")
    while time.monotonic() - t0 < SECONDS:
        block = p.stdout.read1(65536)
        if not block:
            break
        lines = (rest + block).split(b"\n")
        rest = lines.pop()
        values = []
        for line in lines:
            if line.startswith(b"#"):
                gaps += line.startswith(b"# gap")
                continue
            if line.startswith(b"ch"):
                continue
            values.append(float(line.split(b",", 1)[0]))
        if values:
            check.take(np.array(values))
        time.sleep(0.002)  # a slow reader
    peak = kib(p.pid, "VmHWM")
    p.send_signal(signal.SIGINT)
    lines = (rest + p.stdout.read()).split(b"\n")
    lines.pop()  # a row without its newline is not a row
    tail = [float(x.split(b",", 1)[0]) for x in lines if x and not x.startswith((b"#", b"ch"))]
    gaps += sum(x.startswith(b"# gap") for x in lines)
    if tail:
        check.take(np.array(tail))
    err = p.stderr.read().decode()
    p.wait()
    return check, gaps, base, peak, err


def python_run(b, sid):
    check = RampCheck()
    base = kib("self", "VmRSS")
    peak = base
    t0 = time.monotonic()
    s = b.stream(range(2), RATE)
    while time.monotonic() - t0 < SECONDS:
        chunk = s.read()
        check.take(chunk[:, 0])
        peak = max(peak, kib("self", "VmRSS"))
    gaps = len(s.gaps)
    s.stop()
    after_stop = kib("self", "VmRSS")
    del s, chunk
    after_del = kib("self", "VmRSS")
    return check, gaps, base, peak, after_stop, after_del


def verdict(ok):
    return "MET" if ok else "NOT MET"


def main():
    sim = vantrel.sim.start("tavix:1")
    try:
        sid = sim.boards()[0]["id"]
        sim.signal(sid, 0, "ramp", amplitude=AMPLITUDE, frequency=FREQ)
        sim.constant(sid, 1, -2.5)
        check, gaps, base, peak, err = tool_run(sid)
        grew = (peak - base) / 1024
        print(f"tool, {SECONDS:.0f} s at 250 kS/s to a slow pipe: {check.scans} scans, "
              f"{check.breaks} breaks in the ramp, {gaps} gaps; peak {peak / 1024:.1f} MiB, "
              f"{grew:.1f} MiB above its idle start")
        print("  summary:", err.strip().splitlines()[-1] if err.strip() else "(none)")
        print(f"  0 samples lost: {verdict(check.breaks == 0 and gaps == 0)}; "
              f"peak within {GOAL_MIB} MiB above idle: {verdict(grew <= GOAL_MIB)}")
        b = vantrel.Board("tavix", 0)
        check, gaps, base, peak, after_stop, after_del = python_run(b, sid)
        b.close()
        after_close = kib("self", "VmRSS")
        grew = (peak - base) / 1024
        print(f"python stream, {SECONDS:.0f} s at 250 kS/s: {check.scans} scans, "
              f"{check.breaks} breaks in the ramp, {gaps} gaps; peak {grew:.1f} MiB above idle, "
              f"after stop {(after_stop - base) / 1024:.1f}, del {(after_del - base) / 1024:.1f}, "
              f"close {(after_close - base) / 1024:.1f} MiB")
        print(f"  0 samples lost: {verdict(check.breaks == 0 and gaps == 0)}; "
              f"peak within {GOAL_MIB} MiB above idle: {verdict(grew <= GOAL_MIB)}; "
              f"given back: {verdict((after_close - base) / 1024 <= 8)}")
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
