# Single calls against the simulator: the values it was told to produce, and
# what reached the board.
import pytest

import vantrel
from conftest import sim_id

CODE_V = 20.0 / 65536  # one converter code of tavix, volts


@pytest.mark.parametrize("channel,volts,gain", [
    (0, 2.5, 0), (3, -7.25, 0), (15, 9.99, 0), (2, 1.2, 1), (7, -0.6, 3),
])
def test_read_gives_the_simulated_volts(sim, tavix, channel, volts, gain):
    b, sid = tavix
    sim.constant(sid, channel, volts)
    assert b.read(channel, gain=gain) == pytest.approx(volts, abs=CODE_V)
    # The raw code is two's complement over the span, scaled by the gain.
    code = b.read_raw(channel, gain=gain)
    assert (code - 65536 if code >= 0x8000 else code) * CODE_V / (1 << gain) == pytest.approx(volts, abs=CODE_V)
    assert sim.commands(sid) == [3, 3]


def test_scan_columns_follow_their_channels(sim, tavix):
    b, sid = tavix
    values = [1.0, -2.0, 3.5, -4.75]
    for ch, v in enumerate(values, start=4):
        sim.constant(sid, ch, v)
    data = b.scan(range(4, 8), rate=2000, scans=500)
    assert data.shape == (500, 4) and data.dtype.name == "float32"
    for j, v in enumerate(values):
        assert abs(data[:, j] - v).max() <= CODE_V
    block = [e for e in sim.log(sid) if e["command"] == 12][0]["data"]
    assert block[8:12] == bytes([0, 4, 0, 4])      # first channel 4, 4 channels


def test_scan_fills_the_given_array_in_place(sim, tavix):
    import numpy as np
    b, sid = tavix
    sim.constant(sid, 0, 1.5)
    out = np.full((300, 1), 99.0, dtype=np.float32)
    assert b.scan(0, rate=1000, scans=300, out=out) is out
    assert abs(out - 1.5).max() <= CODE_V


def test_outputs_reach_the_board(sim, tavix):
    b, sid = tavix
    b.write(0, 1.25)
    assert sim.analog_output(sid, 0) == 40959        # 1.25 / 10 x 65535 + 32768
    b.write_raw(1, 0x1234)
    assert sim.analog_output(sid, 1) == 0x1234
    sim.signal(sid, 5, "loopback", output=0)
    assert b.read(5) == pytest.approx(1.25, abs=0.01)


def test_digital_ports_and_lines(sim, tavix):
    b, sid = tavix
    sim.digital_inputs(sid, 0, 0x5A)
    assert b.dio_read() == 0x5A
    assert [b.line_read(i) for i in range(8)] == [bool(0x5A >> i & 1) for i in range(8)]
    b.dio_write(0x81)
    b.line_write(3, True)
    assert sim.digital_output(sid, 0) == 0x89
    b.line_write(0, False)
    assert sim.digital_output(sid, 0) == 0x88


def test_counter_generators_and_memory(sim, tavix):
    b, sid = tavix
    b.counter_config(0x0003)
    assert isinstance(b.counter_read(), int)
    b.counter_stop()
    b.generator(1000)
    b.synth_start(1, 1000, mode=0x41, clock=4, aux=90)
    b.synth_stop(1)
    blocks = {e["command"]: e["data"] for e in sim.log(sid) if e["command"] is not None}
    assert blocks[16][2:4] == bytes([0, 3])
    assert blocks[38][48:52] == bytes([0x07, 0xD0, 0x00, 0x02])   # count 2000, prescaler 2
    assert blocks[34][2:4] == bytes([0x03, 0xDE]) and blocks[34][48:52] == (10737).to_bytes(4, "big")
    b.user_write(5, 0x0A0B)
    assert b.user_read(5) == 0x0A0B
    b.sensor_write(80, 3, 0xBEEF)
    assert b.sensor_read(80, 3) == 0xBEEF
    old = b.board_id
    b.board_id = 0x1234
    assert b.board_id == 0x1234
    b.board_id = old


def test_listing_info_and_reset(sim):
    rows = vantrel.boards()
    assert [(r["profile"], r["number"]) for r in rows] == [
        ("tavix", 0), ("tavix", 1), ("lundra", 0), ("pimsa", 0)]
    assert all(r["status"] == 0 and r["speed"] == "high" and r["firmware"] == 20 for r in rows)
    assert rows[1]["path"] == [b for b in sim.boards() if b["profile"] == "tavix"][1]["path"]
    with vantrel.Board("pimsa", 0) as b:
        info = b.info()
        assert (info["board_type"], info["ad_channels"], info["ad_full_scale_v"]) == (91, 8, 20.0)
        assert info["port_directions"] == [1, 0]
        b.reset(keep_numbering=True)
        assert b.firmware_revision == 20


def test_board_statuses_raise_board_error_with_the_system_text(sim, tavix):
    b, sid = tavix
    sim.fault(sid, "error_status", status=10)
    with pytest.raises(vantrel.BoardError) as e:
        b.read(0)
    assert (e.value.status, e.value.text, e.value.call) == (10, "Erreur : du convertisseur AD", "Ainf")
    assert "Erreur : du convertisseur AD" in str(e.value)
    # A rate beyond the profile's limit is refused with them, before the driver.
    sim.clear_log(sid)
    with pytest.raises(ValueError, match="rate 15626 Hz out of range 1-15625 Hz for 16 channels"):
        b.scan(range(16), rate=15626, scans=10)
    assert sim.log(sid) == []
    assert vantrel.status_summary(12) == "frequency out of range"
    assert vantrel.status_text(201) == "Erreur : Probleme avec un Handle "
    assert vantrel.status_text(-35) == "Avertissement : timeout sur transfert I/O"


def test_pimsa_limits_and_port_directions(sim):
    sid = sim_id(sim, "pimsa")
    with vantrel.Board("pimsa", 0) as b:
        assert b.channels == 8
        sim.constant(sid, 1, 0.5)
        assert b.read(1, gain=7) == pytest.approx(0.5, abs=40.0 / 65536)
        with pytest.raises(ValueError, match="gain 8 out of range 0-7"):
            b.read(1, gain=8)
        # Port 0 is output only, port 1 input only: the driver says so.
        sim.clear_log(sid)
        with pytest.raises(vantrel.BoardError) as e:
            b.dio_read(0)
        assert (e.value.status, e.value.text) == (60, "Erreur : numero de port invalide")
        assert sim.log(sid) == []
        b.dio_write(0x21, port=0)
        assert sim.digital_output(sid, 0) == 0x21


def test_calls_release_the_interpreter_while_they_wait(sim, tavix):
    import threading
    import time
    b, sid = tavix
    done = threading.Event()
    worker = threading.Thread(target=lambda: (b.scan(0, 1000, 600), done.set()))
    t0 = time.monotonic()
    worker.start()
    spins = 0   # in the middle of the 0.6 s scan
    while not done.is_set() and time.monotonic() - t0 < 5:
        if 0.15 < time.monotonic() - t0 < 0.45:
            spins += 1
    worker.join()
    assert done.is_set() and spins > 1000


def test_absent_board_and_missing_functions(sim):
    with pytest.raises(vantrel.BoardError) as e:
        vantrel.Board("tavix", 2)
    assert e.value.status == 50 and "board 2 of tavix is absent (2 boards found)" in str(e.value)
    with vantrel.Board("lundra", 0) as b:
        with pytest.raises(NotImplementedError, match="Ginit"):
            b.generator(1000)
        with pytest.raises(NotImplementedError, match="Capt_ReadEep"):
            b.sensor_read(0, 0)


def test_a_closed_board_refuses_calls(sim):
    with vantrel.Board("tavix", 1) as b:
        s = b.stream(0, 1000, scans=5000)
    assert s.ended
    with pytest.raises(ValueError, match="closed"):
        b.read(0)
    assert "closed" in repr(b)
