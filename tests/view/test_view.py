import os
import threading
import time
import urllib.request

import pytest
from conftest import TOOL, View, ctl, run, wait_for


def columns(browser):
    """Per channel, the (min, max) pairs the page holds."""
    got = browser.execute_script("return window.vantrelView.columns();")
    cols = got["columns"]
    if not cols:
        return []
    nch = (len(cols[0]) - 1) // 2
    return [[(c[1 + 2 * k], c[2 + 2 * k]) for c in cols] for k in range(nch)]


def state_text(browser):
    return browser.find_element("id", "state").text


def open_page(browser, view):
    browser.get(view.url)
    wait_for(lambda: len(columns(browser)) == 2 and len(columns(browser)[0]) >= 400)


def command_log(board=0):
    return ctl("log", board)


@pytest.mark.parametrize("how, expected", [
    ({"token": ""}, 403),
    ({"token": "0" * 32}, 403),
    ({"token": None, "host": "evil.example:80"}, 403),
    ({"token": None}, 200),
])
def test_every_request_carries_the_token(view, how, expected):
    for path in ("/", "/api/state", "/dygraph.min.js"):
        status, _ = view.api(path, **how)
        assert status == expected, (path, how)


def test_only_loopback_is_served(view):
    port = view.base.rpartition(":")[2]
    listening = run("ss", "-Htln", f"sport = :{port}").stdout.split()
    # State, queues, then the local address: one socket, on loopback only.
    assert listening[3] == "127.0.0.1:" + port and len(listening) == 5


def test_scope_draws_the_signals(browser, view):
    open_page(browser, view)
    sine, constant = columns(browser)
    lows, highs = [lo for lo, _ in sine], [hi for _, hi in sine]
    # Min/max columns keep the peaks: +-2 V within a few codes.
    assert max(highs) == pytest.approx(2.0, abs=0.01)
    assert min(lows) == pytest.approx(-2.0, abs=0.01)
    assert all(lo == pytest.approx(1.25, abs=0.001) and hi == pytest.approx(1.25, abs=0.001)
               for lo, hi in constant)
    assert browser.execute_script("return window.vantrelView.drawnRows();") > 100
    assert state_text(browser) == "acquiring"
    shot = os.environ.get("VANTREL_VIEW_SCREENSHOT")
    if shot:
        browser.save_screenshot(shot)


def test_pause_keeps_acquiring(browser, view):
    open_page(browser, view)
    browser.find_element("id", "pause").click()
    draws = browser.execute_script("return window.vantrelView.draws();")
    scans = view.api("/api/state")[1]["scans"]
    wait_for(lambda: view.api("/api/state")[1]["scans"] > scans + 1000)
    assert browser.execute_script("return window.vantrelView.paused();")
    assert browser.execute_script("return window.vantrelView.draws();") == draws
    browser.find_element("id", "pause").click()
    wait_for(lambda: browser.execute_script("return window.vantrelView.draws();") > draws)


def test_start_and_stop_reach_the_board(browser, view):
    open_page(browser, view)
    ctl("clear-log", 0)
    browser.find_element("id", "stop").click()
    wait_for(lambda: state_text(browser) == "stopped")
    assert " 0xb1 " in command_log()  # the abort request
    ctl("clear-log", 0)
    browser.find_element("id", "start").click()
    wait_for(lambda: state_text(browser) == "acquiring")
    # A background scan command (0x000c) of channels 0-1.
    assert any(" 0xb0 " in line and line.rsplit(" ", 1)[1].startswith("000c")
               for line in command_log().splitlines())


def test_panel_sets_outputs_and_switches(browser, signals, folder):
    v = View(folder, "--channels", "0-1", "--rate", "1000", "--no-start")
    try:
        browser.get(v.url)
        wait_for(lambda: browser.find_elements("id", "set0"))
        field = browser.find_element("id", "out0")
        field.clear()
        field.send_keys("1.5")
        browser.find_element("id", "set0").click()
        wait_for(lambda: ctl("aout", 0, 0).strip() != "")
        browser.find_element("id", "read-inputs").click()
        wait_for(lambda: browser.find_element("id", "in3").text not in ("", "-"))
        assert float(browser.find_element("id", "in3").text) == pytest.approx(1.5, abs=0.002)
        browser.find_element("id", "line0-2").click()
        wait_for(lambda: browser.find_element("id", "port-value0").text == "0x0004")
        assert int(ctl("dout", 0, 0).split()[-1], 0) == 4
        assert "firmware" in browser.find_element("id", "identity").text
        # A refused call shows the tool's words.
        v.api("/api/acquisition", {"running": True})
        wait_for(lambda: v.api("/api/state")[1]["running"])
        status, j = v.api("/api/read?channel=0")
        assert status == 409 and "acquiring" in j["error"]
    finally:
        v.stop()


def csv_values(path):
    rows = []
    with open(path) as f:
        header = f.readline().strip()
        for line in f:
            if line.startswith("#"):
                continue
            rows.append(line.strip())
    return header, rows


def test_recording_equals_a_scan(browser, view, folder):
    ctl("signal", 0, 0, "constant", -0.75)
    open_page(browser, view)
    browser.find_element("id", "record").click()
    name = wait_for(lambda: view.api("/api/state")[1]["recording"])
    wait_for(lambda: (view.api("/api/state")[1].get("recorded_rows") or 0) >= 2048)
    browser.find_element("id", "record").click()
    wait_for(lambda: view.api("/api/state")[1]["recording"] is None)
    assert os.path.dirname(name) == folder
    header, rows = csv_values(name)
    scan = os.path.join(folder, "scan.csv")
    view.api("/api/acquisition", {"running": False})
    wait_for(lambda: not view.api("/api/state")[1]["running"])
    run(TOOL, "scan", "--channels", "0-1", "--rate", "1000", "--scans", "500", "-o", scan)
    scan_header, scan_rows = csv_values(scan)
    assert header == scan_header
    assert len(rows) >= 2048 and set(rows) == set(scan_rows) and len(set(rows)) == 1


def test_survives_tabs_reloads_and_a_replug(browser, view):
    open_page(browser, view)
    # Ten pages at once, each reading the stream for a while.
    got = []

    def reader():
        with urllib.request.urlopen(f"{view.base}/api/stream?token={view.token}", timeout=10) as r:
            got.append(len(r.read(20000)))

    threads = [threading.Thread(target=reader) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [20000] * 10
    # A reload and a closed tab.
    browser.refresh()
    open_page(browser, view)
    browser.switch_to.new_window("tab")
    open_page(browser, view)
    browser.close()
    browser.switch_to.window(browser.window_handles[0])
    # The board unplugged: the page says so; plugged back: it acquires again.
    ctl("unplug", 0)
    wait_for(lambda: state_text(browser) == "board absent", timeout=20)
    ctl("replug", 0)
    wait_for(lambda: state_text(browser) == "acquiring", timeout=30)
    wait_for(lambda: len(columns(browser)) == 2 and len(columns(browser)[0]) > 100)
    assert view.api("/api/state")[0] == 200


def test_two_boards_two_views(browser, view, folder):
    ctl("signal", 1, 0, "constant", 0.5)
    second = View(folder, "--board", "1", "--channels", "0", "--rate", "500")
    try:
        browser.get(second.url)
        wait_for(lambda: columns(browser) and len(columns(browser)[0]) >= 100)
        (only,) = columns(browser)
        assert all(lo == pytest.approx(0.5, abs=0.001) for lo, _ in only)
        assert view.api("/api/state")[1]["running"]
    finally:
        second.stop()
