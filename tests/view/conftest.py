# vantrel view against a simulated board, in a real browser: Debian's
# chromium, headless, driven by selenium through chromedriver.
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

BIN = os.environ["VANTREL_BIN_DIR"]
TOOL = os.path.join(BIN, "vantrel")
SIM = os.path.join(BIN, "vantrel-sim")


def run(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise AssertionError(f"{args}: {r.returncode} {r.stdout} {r.stderr}")
    return r


def ctl(*args):
    return run(SIM, "ctl", *map(str, args)).stdout


def wait_for(what, timeout=15.0, period=0.05):
    """The first true value of what() within `timeout` seconds, else an error."""
    end = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {getattr(what, '__name__', what)}")
        time.sleep(period)


class View:
    """One `vantrel view` process and its address."""

    def __init__(self, folder, *args):
        self.proc = subprocess.Popen([TOOL, "view", "--record-dir", folder, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.proc.stderr.read()
        self.base, _, self.token = self.url.partition("/?token=")

    def api(self, path, body=None, token=None, host=None):
        """(HTTP status, parsed JSON or text) of a request to the view."""
        sep = "&" if "?" in path else "?"
        url = f"{self.base}{path}{sep}token={self.token if token is None else token}"
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data,
                                     headers={"Content-Type": "application/json"} if data else {})
        if host:
            req.add_unredirected_header("Host", host)
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                text = res.read().decode()
                status = res.status
        except urllib.error.HTTPError as e:
            text, status = e.read().decode(), e.code
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=15)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()


@pytest.fixture(scope="session")
def folder():
    d = tempfile.mkdtemp(prefix="vantrel-view-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def sim(folder):
    os.environ["VANTREL_NAMESPACE"] = f"view{os.getpid()}"
    # The namespace's runtime folder goes with the session.
    runtime = os.path.join(folder, "run")
    os.mkdir(runtime, 0o700)
    os.environ["XDG_RUNTIME_DIR"] = runtime
    run(SIM, "start", "--board", "tavix:2")
    yield
    run(SIM, "stop", check=False)


@pytest.fixture
def signals(sim):
    """Board 0: a 2 V 5 Hz sine on channel 0, 1.25 V on channel 1, analog
    output 0 looped back to channel 3; a clean command log."""
    ctl("clear-faults", 0)
    ctl("signal", 0, 0, "sine", 2, 5)
    ctl("signal", 0, 1, "constant", 1.25)
    ctl("signal", 0, 3, "loopback", 0)
    ctl("clear-log", 0)


@pytest.fixture
def view(signals, folder):
    v = View(folder, "--channels", "0-1", "--rate", "1000")
    yield v
    assert v.stop() in (0, 143)


def chromium_path():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        p = shutil.which(name)
        if p:
            return p
    return None


@pytest.fixture(scope="session")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    chromium, driver = chromium_path(), shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("no chromium and chromedriver (Debian's chromium, chromium-driver)")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    profile = tempfile.mkdtemp(prefix="vantrel-view-chromium-")
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1400,900", f"--user-data-dir={profile}"):
        opts.add_argument(a)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # chromium refuses to start as root otherwise
    b = webdriver.Chrome(service=Service(driver), options=opts)
    b.set_page_load_timeout(30)
    yield b
    b.quit()
    shutil.rmtree(profile, ignore_errors=True)
