# Background streams and the interrupt of a blocking scan.
import datetime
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


def ramp_breaks(values, amplitude, freq, rate):
    """Indexes where a sampled ramp does not advance by one step (a lost,
    repeated or misplaced sample), and the number of wraps seen."""
    step = 2 * amplitude * freq / rate
    d = np.diff(values.astype(np.float64))
    wrapped = d < -amplitude
    d[wrapped] += 2 * amplitude
    return np.flatnonzero(np.abs(d - step) > 1.5 * CODE_V), int(wrapped.sum())


def test_a_million_samples_stream_checked_sample_by_sample(sim, tavix):
    b, sid = tavix
    rate, amplitude, freq = 100_000, 8.0, 7.0
    sim.signal(sid, 0, "ramp", amplitude=amplitude, frequency=freq)
    sim.constant(sid, 1, -3.0)
    sim.unpaced(sid, True)
    scans = 500_000
    chunks = []
    with b.stream(range(2), rate, scans=scans) as s:
        assert s.scans == scans
        for chunk in s:
            assert chunk.dtype == np.float32 and chunk.ndim == 2 and chunk.shape[1] == 2
            chunks.append(chunk)
        assert s.ended and s.scans_read == scans
    data = np.concatenate(chunks)
    assert data.shape == (scans, 2)
    assert np.all(np.abs(data[:, 1] + 3.0) <= CODE_V)
    # Scan i samples the ramp at t0 + i / rate: every step is one increment,
    # or one increment less the ramp's height where it wraps.
    breaks, wraps = ramp_breaks(data[:, 0], amplitude, freq, rate)
    assert breaks.size == 0, breaks[:10]
    assert wraps == pytest.approx(scans * freq / rate, abs=1)


@pytest.mark.parametrize("channels,scans", [
    (range(3), 1001),      # 6006 bytes: the board is asked for 3 whole transfers
    (range(16), 65),       # 2080 bytes: one transfer and 32 bytes
    (range(2, 3), 1024),   # exactly one transfer
])
def test_a_stream_ends_after_exactly_its_scans(sim, tavix, channels, scans):
    b, sid = tavix
    sim.unpaced(sid, True)
    for ch in channels:
        sim.constant(sid, ch, ch / 4)
    with b.stream(channels, 1000, scans=scans) as s:
        data = np.concatenate(list(s))
        assert s.ended and s.scans_read == scans
    assert data.shape == (scans, len(channels))
    assert np.all(np.abs(data - np.array([ch / 4 for ch in channels])) <= CODE_V)


def test_read_waits_for_its_count_or_its_timeout(sim, tavix):
    b, sid = tavix
    sim.constant(sid, 3, 4.5)
    with b.stream(3, 2000, scans=4000) as s:
        first = s.read(1000)                    # ~0.5 s of scans
        assert first.shape == (1000, 1) and np.all(np.abs(first - 4.5) <= CODE_V)
        t0 = time.monotonic()
        part = s.read(100_000, timeout=0.3)     # more than can come in 0.3 s
        took = time.monotonic() - t0
        assert 0.25 <= took < 1.0 and 0 < part.shape[0] < 2000
        time.sleep(0.7)                          # the board sends 1024-sample transfers
        assert s.available > 0
        rest = s.read()                          # what has come
        assert rest.shape[0] >= 1
        rest2 = s.read(4000)                     # bounded by the scans left
        assert first.shape[0] + part.shape[0] + rest.shape[0] + rest2.shape[0] == 4000
        assert s.ended and s.read(10).shape == (0, 1)
    # The stop went to the board as an abort request.
    assert any(e["request"] == 0xB1 for e in sim.log(sid))


def test_ctrl_c_during_a_stream_read_keeps_the_scans_it_had_taken(sim, tavix):
    b, sid = tavix
    rate, amplitude, freq = 2000, 8.0, 0.25
    sim.signal(sid, 0, "ramp", amplitude=amplitude, frequency=freq)
    timer = threading.Timer(0.8, os.kill, (os.getpid(), signal.SIGINT))
    with b.stream(0, rate, scans=3000) as s:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            s.read(3000)                          # 1.5 s of scans, interrupted after 0.8 s
        assert s.scans_read == 0 and s.available >= 1024
        data = s.read(3000)
    assert data.shape == (3000, 1)
    breaks, _ = ramp_breaks(data[:, 0], amplitude, freq, rate)
    assert breaks.size == 0, breaks[:10]


def test_an_open_stream_runs_until_stopped(sim, tavix):
    b, sid = tavix
    with b.stream(range(4), 5000) as s:
        got = s.read(5000)
        assert got.shape == (5000, 4) and not s.ended
        s.stop()
        assert s.ended
        assert s.read().shape == (0, 4)
        assert list(s) == []


def test_a_stream_that_fails_raises_instead_of_ending_quietly(sim, tavix):
    b, sid = tavix
    s = b.stream(range(2), 1000, scans=100_000)
    assert s.read(500).shape == (500, 2)
    sim.fault(sid, "port_drop", count=-1)
    with pytest.raises(vantrel.BoardError) as e:
        for _ in range(100):
            s.read(1000, timeout=1.0)
    assert e.value.status != 0 and e.value.text == vantrel.status_text(e.value.status)
    assert s.ended
    sim.clear_faults(sid)
    s.stop()
    b.reset()


CHILD = textwrap.dedent("""
    import sys, time, vantrel
    b = vantrel.Board("tavix", 1)
    print("ready", flush=True)
    t0 = time.monotonic()
    try:
        b.scan(range(2), 10_000, 1_000_000)    # 100 s
        print("finished")
    except KeyboardInterrupt:
        print("interrupted %.2f" % (time.monotonic() - t0), flush=True)
    print("read %.2f" % b.read(0), flush=True)
""")


def test_ctrl_c_aborts_a_blocking_scan(sim):
    sid = sim_id(sim, "tavix", 1)
    sim.constant(sid, 0, 1.75)
    sim.clear_log(sid)
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), out + err
    assert float(lines[0].split()[1]) < 3.0
    assert lines[1] == "read 1.75"
    assert any(e["request"] == 0xB1 for e in sim.log(sid)), "no abort request reached the board"


@pytest.mark.parametrize("how", ["close", "stop"])
def test_close_or_stop_from_another_thread_ends_a_read_with_what_it_had(sim, tavix, how):
    b, sid = tavix
    s = b.stream(range(2), 1000)
    got, errors = [], []

    def reader():
        try:
            got.append(s.read(100_000))      # 100 s of scans, cut short
        except Exception as e:               # noqa: BLE001 - the test reports any
            errors.append(e)

    t = threading.Thread(target=reader)
    t.start()
    time.sleep(0.5)
    t0 = time.monotonic()
    b.close() if how == "close" else s.stop()
    t.join(5)
    assert not t.is_alive() and time.monotonic() - t0 < 3
    assert errors == [] and got[0].shape[1] == 2 and got[0].shape[0] <= 1000
    assert s.ended
    assert any(e["request"] == 0xB1 for e in sim.log(sid))


def test_read_keeps_the_scans_it_took_when_the_acquisition_fails(sim, tavix):
    b, sid = tavix
    rate, amplitude, freq = 2000, 8.0, 0.25
    sim.signal(sid, 0, "ramp", amplitude=amplitude, frequency=freq)
    s = b.stream(0, rate, scans=100_000)
    timer = threading.Timer(1.2, sim.fault, (sid, "port_drop"), {"count": -1})
    timer.start()
    data = s.read(20_000)                    # 10 s asked; the port drops after 1.2 s
    timer.join()
    assert 1024 <= data.shape[0] < 20_000
    breaks, _ = ramp_breaks(data[:, 0], amplitude, freq, rate)
    assert breaks.size == 0, breaks[:10]
    with pytest.raises(vantrel.BoardError) as e:
        s.read(10)
    assert e.value.status != 0
    with pytest.raises(vantrel.BoardError):
        s.read(10)                           # and again: the failure stays
    sim.clear_faults(sid)
    s.stop()
    b.reset()


@pytest.mark.parametrize("scans", [10_000, None])
def test_a_chained_stream_reports_each_boundary(sim, tavix, monkeypatch, scans):
    b, sid = tavix
    rate, amplitude, freq = 50_000, 8.0, 7.0
    sim.signal(sid, 0, "ramp", amplitude=amplitude, frequency=freq)
    sim.constant(sid, 1, -3.0)
    sim.unpaced(sid, True)
    monkeypatch.setenv("VANTREL_CHAIN_SCANS", "3000")
    before = datetime.datetime.now(datetime.timezone.utc)
    chunks, firsts = [], []
    with b.stream(range(2), rate, scans=scans) as s:
        assert s.rate == rate and s.scans == scans
        assert s.latency == pytest.approx(1024 / (rate * 2))
        assert abs((s.start_time - before).total_seconds()) < 2
        for chunk in s:
            assert s.first_scan == sum(len(c) for c in chunks)
            assert s.first_scan // 3000 == (s.first_scan + len(chunk) - 1) // 3000, \
                "a chunk spans a boundary"
            firsts.append(s.first_scan)
            chunks.append(chunk)
            if sum(len(c) for c in chunks) >= 10_000:
                break
        gaps = s.gaps
        assert not s.ended or scans is not None
    data = np.concatenate(chunks)[:10_000]
    assert [g["scan"] for g in gaps][:3] == [3000, 6000, 9000]
    assert all(g["missed_s"] >= 0 and g["time"].tzinfo is not None for g in gaps)
    assert all(s2["t_s"] > s1["t_s"] for s1, s2 in zip(gaps, gaps[1:]))
    assert set(firsts) >= {3000, 6000, 9000}
    assert np.all(np.abs(data[:, 1] + 3.0) <= CODE_V)
    breaks, _ = ramp_breaks(data[:, 0], amplitude, freq, rate)
    # The ramp jumps only where a board scan begins.
    assert set((breaks + 1).tolist()) <= {3000, 6000, 9000}, breaks[:10]


def test_a_reader_far_behind_raises_after_its_last_good_chunk(sim, tavix):
    b, sid = tavix
    rate, amplitude, freq = 10_000, 8.0, 2.0
    sim.signal(sid, 0, "ramp", amplitude=amplitude, frequency=freq)
    with b.stream(0, rate, max_backlog=5000) as s:
        assert s.max_backlog == 5000
        good = s.read(2000)
        time.sleep(1.0)                      # 10000 scans wait: twice the backlog allowed
        with pytest.raises(vantrel.BoardError) as e:
            for _ in range(100):
                s.read(1000, timeout=0.5)
        assert e.value.status == 24 and "behind the board" in str(e.value)
        assert s.ended
    breaks, _ = ramp_breaks(good[:, 0], amplitude, freq, rate)
    assert good.shape == (2000, 1) and breaks.size == 0
    assert any(e["request"] == 0xB1 for e in sim.log(sid))
