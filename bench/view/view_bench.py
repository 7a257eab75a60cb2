#!/usr/bin/python3
"""vantrel view at 250 kS/s (tavix, 4 channels at 62.5 kHz), drawn by headless
chromium: the time from a sample's arrival in the tool to the drawing of its
column on the page (p50, p99), and the tool's CPU while the page draws.

  /usr/bin/python3 build/bin/view_bench.py [--seconds 20]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL, SIM = os.path.join(HERE, "vantrel"), os.path.join(HERE, "vantrel-sim")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    work = tempfile.mkdtemp(prefix="view-bench-")
    os.environ["VANTREL_NAMESPACE"] = f"viewbench{os.getpid()}"
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(work, "run")
    os.mkdir(os.environ["XDG_RUNTIME_DIR"], 0o700)
    subprocess.run([SIM, "start", "--board", "tavix"], check=True, capture_output=True)
    for ch in range(4):
        subprocess.run([SIM, "ctl", "signal", "0", str(ch), "sine", "2", str(10 + ch)], check=True)
    view = subprocess.Popen([TOOL, "view", "--channels", "0-3", "--rate", "62500",
                             "--record-dir", work], stdout=subprocess.PIPE, text=True)
    url = view.stdout.readline().strip()
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1400,900", f"--user-data-dir={work}/chromium"):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    try:
        browser.get(url)
        time.sleep(3)  # past the start and the first history
        cpu0, t0 = cpu_seconds(view.pid), time.monotonic()
        scans0 = browser.execute_script("return window.vantrelView.columns().columns.length;")
        time.sleep(args.seconds)
        cpu = (cpu_seconds(view.pid) - cpu0) / (time.monotonic() - t0)
        lat = browser.execute_script("return window.vantrelView.latency();")
        cols = browser.execute_script("return window.vantrelView.columns().columns.length;")
    finally:
        browser.quit()
        view.terminate()
        view.wait(timeout=15)
        subprocess.run([SIM, "stop"], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    print(f"view at 250 kS/s for {args.seconds:.0f} s: {lat['n']} drawings, "
          f"{cols - scans0} new columns on the page")
    print(f"arrival to drawing: p50 {lat['p50']} ms, p99 {lat['p99']} ms (goal p99 <= 100 ms): "
          f"{'MET' if lat['p99'] is not None and lat['p99'] <= 100 else 'NOT MET'}")
    print(f"tool CPU while the page draws: {cpu * 100:.1f} % of a core (goal <= 5 %): "
          f"{'MET' if cpu <= 0.05 else 'NOT MET'}")


if __name__ == "__main__":
    sys.exit(main())
