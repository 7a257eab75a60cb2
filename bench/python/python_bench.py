#!/usr/bin/python3
"""Python against C++ on one simulated, unpaced tavix board, in one session:
Board.scan of 4 Mi samples and a stream of 16 Mi samples through the vantrel
package, each next to client_bench doing the same through the C++ client
layer. Rounds alternate; the median ratio of each is printed with the goal
(0.95). Run from the build's bin folder: /usr/bin/python3 bin/python_bench.py
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
os.environ["VANTREL_NAMESPACE"] = f"pybench{os.getpid()}"

import vantrel  # noqa: E402

SCAN = 4 << 20
STREAM = 16 << 20
CHANNELS = 4
ROUNDS = int(os.environ.get("ROUNDS", "5"))


def python_figures():
    rate = 250000 // CHANNELS
    with vantrel.Board("tavix", 0) as b:
        t0 = time.perf_counter()
        data = b.scan(range(CHANNELS), rate, SCAN // CHANNELS)
        scan = data.size / (time.perf_counter() - t0)
        got = 0
        t0 = time.perf_counter()
        with b.stream(range(CHANNELS), rate, scans=STREAM // CHANNELS) as s:
            for chunk in s:
                got += chunk.size
        stream = got / (time.perf_counter() - t0)
    assert data.shape == (SCAN // CHANNELS, CHANNELS) and got == STREAM
    return scan, stream


def cpp_figures():
    out = subprocess.run([os.path.join(HERE, "client_bench"), str(SCAN), str(STREAM), str(CHANNELS)],
                         check=True, capture_output=True, text=True).stdout
    figures = dict(line.split() for line in out.splitlines())
    return float(figures["scan"]), float(figures["stream"])


def main():
    sim = vantrel.sim.start("tavix")
    try:
        sim.unpaced(sim.boards()[0]["id"], True)
        ratios = {"scan": [], "stream": []}
        print(f"{'round':>5} {'C++ scan':>12} {'Py scan':>12} {'C++ stream':>12} {'Py stream':>12}  (samples/s)")
        for r in range(ROUNDS):
            cs, cst = cpp_figures()
            ps, pst = python_figures()
            ratios["scan"].append(ps / cs)
            ratios["stream"].append(pst / cst)
            print(f"{r:>5} {cs:>12.0f} {ps:>12.0f} {cst:>12.0f} {pst:>12.0f}")
        for k, v in ratios.items():
            m = statistics.median(v)
            print(f"{k}: Python / C++ median {m:.3f} (goal >= 0.95): {'met' if m >= 0.95 else 'NOT met'}")
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
