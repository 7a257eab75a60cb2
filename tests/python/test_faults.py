# Faults found by trying the package as a scientist would: each case shows
# what the user saw, and what the user must see instead.
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vantrel
from conftest import sim_id

CODE_V = 20.0 / 65536


def test_one_gain_above_18000_samples_per_second_reads_the_input(sim, tavix):
    # Channels 2-3 at gain 8 and 20000 samples/s: the board amplifies with
    # gain entry 0, which must carry the scan's gain (it read 4.0 V).
    b, sid = tavix
    for ch in range(4):
        sim.constant(sid, ch, 0.5)
    for rate, chans, gains in [(10_000, range(2, 4), 3), (2000, range(4), [0, 1, 2, 3]),
                               (4500, range(4), [3, 2, 1, 0]), (20_000, range(4), [1] * 4)]:
        data = b.scan(chans, rate, 512, gains=gains)
        assert abs(data - 0.5).max() <= 2 * CODE_V, (rate, gains, data.mean(axis=0))
        with b.stream(chans, rate, scans=1024, gains=gains) as s:
            data = s.read(1024)
        assert abs(data - 0.5).max() <= 2 * CODE_V, (rate, gains, data.mean(axis=0))


# A child that holds tavix 1, then lets it go; it prints a line after each step.
LET_GO = {
    "no Board open": """
        import sys, vantrel
        vantrel.hold_boards(True)
        with vantrel.Board("tavix", 1) as b:
            b.read(0)
        print("held", flush=True)
        sys.stdin.readline()
        vantrel.hold_boards(False)
        print("let go", flush=True)
        sys.stdin.readline()
    """,
    "a Board open until later": """
        import sys, warnings, vantrel
        vantrel.hold_boards(True)
        b = vantrel.Board("tavix", 1)
        b.read(0)
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            vantrel.hold_boards(False)
        print(str(w[0].message), flush=True)    # tavix is let go once its Boards close
        sys.stdin.readline()
        b.close()
        del b
        print("let go", flush=True)
        sys.stdin.readline()
    """,
}


def other_process_reads(board=1):
    """The status another process gets for a read of tavix `board` (0: it read)."""
    code = ("import vantrel\ntry:\n    vantrel.Board('tavix', %d).read(0); print(0)\n"
            "except vantrel.BoardError as e:\n    print(e.status)\n" % board)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    return int(r.stdout.strip() or -999)


@pytest.mark.parametrize("case", LET_GO)
def test_hold_boards_false_lets_the_boards_go(sim, case):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LET_GO[case])],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        for want, status in [("held", 202), ("let go", 0)]:
            line = child.stdout.readline().strip()
            assert line == want or "tavix are let go once their Board objects are closed" in line
            assert other_process_reads() == status, line
            child.stdin.write("\n")
            child.stdin.flush()
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()


@pytest.mark.parametrize("asked,made,sent", [
    (700_000, 1_000_000.0, (2, 2)),      # 4 MHz / 4
    (1000, 1000.0, (2, 2000)),
    (1, 4_000_000 / (62 * 64516), (62, 64516)),
    (3000, 4_000_000 / 1332, (2, 666)),
])
def test_generator_returns_the_frequency_it_makes(sim, tavix, asked, made, sent):
    b, sid = tavix
    assert b.generator(asked) == pytest.approx(made)
    block = [e["data"] for e in sim.log(sid) if e["command"] == 38][-1]
    assert (int.from_bytes(block[50:52], "big"), int.from_bytes(block[48:50], "big")) == sent


def test_read_of_more_than_the_stream_holds_allocates_only_what_it_holds(sim, tavix):
    b, sid = tavix
    with b.stream(range(4), 5000, scans=3000) as s:
        assert s.read(2**34).shape == (3000, 4)     # 256 GiB asked for


def test_calls_during_this_programs_own_stream_say_so_at_once(sim, tavix):
    b, sid = tavix
    calls = [lambda: b.read(0), lambda: b.write(0, 1.0), lambda: b.line_write(0, True),
             lambda: b.dio_read(), lambda: b.scan(0, 1000, 10), lambda: b.stream(0, 1000)]
    with b.stream(0, 1000, scans=20_000) as s:
        for call in calls:
            t0 = time.monotonic()
            with pytest.raises(vantrel.BoardError, match="busy with this program's own stream") as e:
                call()
            assert time.monotonic() - t0 < 2.0 and e.value.status == 206   # it took 4 s
        assert s.read(100).shape == (100, 1)
    assert isinstance(b.read(0), float)          # free again once the stream stopped


def test_digital_and_analog_start_triggers(sim, tavix):
    b, sid = tavix
    sim.trigger_line(sid, False)
    sim.constant(sid, 5, 0.0)
    for trigger, fire, rest in [
            ("rising", lambda: sim.trigger_line(sid, True), lambda: sim.trigger_line(sid, False)),
            (("rising", 5, 1.0), lambda: sim.constant(sid, 5, 2.0), lambda: sim.constant(sid, 5, 0.0))]:
        sim.clear_log(sid)
        got = []
        worker = threading.Thread(target=lambda: got.append(b.scan(5, 1000, 50, trigger=trigger)))
        worker.start()
        time.sleep(0.4)
        assert worker.is_alive() and 12 not in sim.commands(sid), trigger   # still waiting
        fire()
        worker.join(10)
        rest()
        assert not worker.is_alive() and got[0].shape == (50, 1)
        assert 12 in sim.commands(sid)
    assert abs(got[0] - 2.0).max() <= CODE_V       # sampled after the level was reached


def test_a_stream_starts_on_its_trigger(sim, tavix):
    b, sid = tavix
    sim.trigger_line(sid, False)
    sim.clear_log(sid)
    got = []
    worker = threading.Thread(target=lambda: got.append(b.stream(0, 2000, scans=2048,
                                                                 trigger="falling")))
    sim.trigger_line(sid, True)
    worker.start()
    time.sleep(0.4)
    assert worker.is_alive() and 12 not in sim.commands(sid)
    sim.trigger_line(sid, False)
    worker.join(10)
    with got[0] as s:
        assert s.read(2048).shape == (2048, 1)
    with pytest.raises(ValueError, match="a stream with a trigger is one board scan: give scans"):
        b.stream(0, 1000, trigger="rising")


@pytest.mark.parametrize("start", [lambda b: b.scan(0, 1000, 10, trigger="rising"),
                                   lambda b: b.stream(0, 1000, scans=2048, trigger="rising")])
def test_ctrl_c_ends_a_trigger_wait(sim, tavix, start):
    b, sid = tavix
    sim.trigger_line(sid, False)
    sim.clear_log(sid)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        start(b)
    assert time.monotonic() - t0 < 2.0
    assert 12 not in sim.commands(sid)
    assert b.scan(0, 1000, 10).shape == (10, 1)    # the board is usable


def test_write_scan_plays_the_waveform(sim, tavix):
    b, sid = tavix
    b.write_scan(np.array([0.0, 5.0, -5.0, 2.5]), rate=900)
    b.write_scan([[0.0, 1.25], [-1.25, 0.0]], rate=100.0)
    blocks = [e for e in sim.log(sid) if e["kind"] == "bulk_out"]
    assert [e["data"].hex() for e in blocks] == ["8000ffff0001bfff", "80009fff60018000"]
    scans = [e["data"] for e in sim.log(sid) if e["command"] == 15]
    assert [(s[8:12].hex(), int.from_bytes(s[44:48], "big"), int.from_bytes(s[48:52], "big"))
            for s in scans] == [("00000001", 4, 900), ("00000002", 2, 100)]


EXIT_DURING = textwrap.dedent("""
    import threading, time, vantrel
    b = vantrel.Board("tavix", 1)
    def scan():
        b.scan(0, 1000, 100_000)
    def stream():
        for chunk in b.stream(range(2), 2000):
            pass
    threading.Thread(target={target}, daemon=True).start()
    time.sleep(0.8)
    print("leaving", flush=True)
""")


@pytest.mark.parametrize("target", ["scan", "stream"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_acquires(sim, target):
    sid = sim_id(sim, "tavix", 1)
    sim.clear_log(sid)
    r = subprocess.run([sys.executable, "-c", EXIT_DURING.format(target=target)],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout.strip()) == (0, "leaving"), r.stderr
    assert "terminate" not in r.stderr
    assert any(e["request"] == 0xB1 for e in sim.log(sid)), "the board was not stopped"
    assert other_process_reads() == 0


def test_boards_refresh_finds_boards_added_after_the_first_call(sim):
    vantrel.boards()                   # every library is loaded: korvel has no board
    with pytest.raises(vantrel.BoardError, match=r"board 0 of korvel is absent \(0 boards found\); "
                       r"for boards plugged in since the driver was loaded, call "
                       r"vantrel.boards\(refresh=True\) first"):
        vantrel.Board("korvel", 0)
    sid = sim.add_board("korvel")
    try:
        assert [b for b in vantrel.boards() if b["profile"] == "korvel"] == []
        found = [b for b in vantrel.boards(refresh=True) if b["profile"] == "korvel"]
        assert [b["number"] for b in found] == [0]
        with vantrel.Board("korvel", 0) as b:
            assert isinstance(b.read(0), float)
    finally:
        sim.unplug(sid)
        vantrel.boards(refresh=True)
    assert [b for b in vantrel.boards() if b["profile"] == "korvel"] == []


def test_scans_read_counts_what_was_handed_out_also_after_stop(sim, tavix):
    b, sid = tavix
    timer = threading.Timer(0.6, os.kill, (os.getpid(), signal.SIGINT))
    s = b.stream(range(3), 2000, scans=20_000)
    assert s.read(1000).shape == (1000, 3)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        s.read(10_000)                          # what it took goes back to the stream
    assert s.scans_read == 1000
    s.stop()                                    # and is dropped, never handed out
    assert s.scans_read == 1000 and s.read(10).shape == (0, 3)


@pytest.mark.parametrize("channels,rate,scans,kept", [
    (0, 10, 200, 0),                  # its only block of data is not complete at 1 s
    (range(2), 1000, 100_000, 512),   # at least one block of 1024 samples came
])
def test_ctrl_c_stops_a_scan_at_once_and_keeps_what_came(sim, tavix, channels, rate, scans, kept):
    b, sid = tavix
    for ch in range(2):
        sim.constant(sid, ch, 1.25)
    threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt) as e:
        b.scan(channels, rate, scans)
    assert time.monotonic() - t0 < 1.6            # it took 19 s: a loaded machine's margin
    data = e.value.data
    assert data.shape[0] >= kept and data.shape[0] < scans
    assert np.all(abs(data - 1.25) <= CODE_V)
    assert any(e["request"] == 0xB1 for e in sim.log(sid))
    assert b.scan(channels, 1000, 10).shape[0] == 10


def test_after_an_unplug_and_replug_the_error_says_how_and_reset_brings_the_board_back(sim, tavix):
    b, sid = tavix
    sim.constant(sid, 0, 1.5)
    assert abs(b.read(0) - 1.5) <= CODE_V
    sim.unplug(sid)
    sim.replug(sid)
    try:
        with pytest.raises(vantrel.BoardError) as e:
            b.read(0)                          # this process still has the old device
        assert e.value.status in (1, 43)
        assert "enumeration (vantrel reset, Board.reset() in Python, Reset_carte)" in str(e.value)
    finally:
        b.reset()
    assert abs(b.read(0) - 1.5) <= CODE_V
