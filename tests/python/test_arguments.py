# Bad arguments raise TypeError or ValueError before any driver call: the
# board's command log stays empty.
import numpy as np
import pytest

import vantrel

BAD = [
    # (call, exception, message)
    (lambda b: b.read(16), ValueError, "channel 16 out of range 0-15"),
    (lambda b: b.read(8, differential=True), ValueError, "channel 8 out of range 0-7"),
    (lambda b: b.read(-1), ValueError, "channel -1 out of range"),
    (lambda b: b.read(1.0), TypeError, "channel must be an int, not float"),
    (lambda b: b.read("0"), TypeError, "channel must be an int, not str"),
    (lambda b: b.read(True), TypeError, "channel must be an int, not bool"),
    (lambda b: b.read(0, gain=4), ValueError, "gain 4 out of range 0-3"),
    (lambda b: b.read_raw(2**70), ValueError, "out of range"),
    (lambda b: b.write(2, 0.0), ValueError, "channel 2 out of range 0-1"),
    (lambda b: b.write(0, float("nan")), ValueError, "volts must be finite"),
    (lambda b: b.write(0, "1"), TypeError, "volts must be a number"),
    (lambda b: b.write_raw(0, 65536), ValueError, "code 65536 out of range"),
    (lambda b: b.dio_read(1), ValueError, "port 1 out of range 0-0"),
    (lambda b: b.dio_write(0x10000), ValueError, "value 65536 out of range"),
    (lambda b: b.line_read(8), ValueError, "line 8 out of range 0-7"),
    (lambda b: b.line_write(3, True, port=2), ValueError, "port 2 out of range"),
    (lambda b: b.counter_read(1), ValueError, "counter 1 out of range 0-0"),
    (lambda b: b.generator(0), ValueError, "frequency 0 out of range"),
    (lambda b: b.synth_start(2, 1000), ValueError, "channel 2 out of range 0-1"),
    (lambda b: b.user_read(64), ValueError, "address 64 out of range 0-63"),
    (lambda b: b.sensor_write(128, 0, 1), ValueError, "sensor 128 out of range"),
    (lambda b: b.sensor_read(0, 8), ValueError, "index 8 out of range 0-7"),
    (lambda b: setattr(b, "board_id", -1), ValueError, "board_id -1 out of range"),
    (lambda b: b.scan([0, 2], 1000, 10), ValueError, "consecutive and ascending"),
    (lambda b: b.scan([], 1000, 10), ValueError, "channels is empty"),
    (lambda b: b.scan(range(14, 17), 1000, 10), ValueError, "channel 16 out of range"),
    (lambda b: b.scan("0-3", 1000, 10), TypeError, "channels must be an int, a range"),
    (lambda b: b.scan(0, 0, 10), ValueError, "rate 0 out of range"),
    (lambda b: b.scan(0, 1000.0, 10), TypeError, "rate must be an int, not float"),
    (lambda b: b.scan(0, 1000, 0), ValueError, "scans 0 out of range"),
    (lambda b: b.scan(range(2), 1000, 10, gains=[0]), ValueError, "gains has 1 entries for 2 channels"),
    (lambda b: b.scan(range(2), 1000, 10, gains=[0, 4]), ValueError, "gain 4 out of range"),
    (lambda b: b.scan(range(2), 1000, 10, gains="00"), TypeError, "gains must be an int or a sequence"),
    (lambda b: b.scan(range(2), 1000, 10, out=np.zeros((10, 3), np.float32)), ValueError, r"out must have shape \(10, 2\)"),
    (lambda b: b.scan(range(2), 1000, 10, out=np.zeros((10, 2))), TypeError, "out must be a float32"),
    (lambda b: b.scan(range(2), 1000, 10, out=np.zeros((2, 10), np.float32).T), ValueError, "C-contiguous"),
    (lambda b: b.stream(0, 1000, scans=0), ValueError, "scans 0 out of range"),
    (lambda b: b.stream(0, 1000, scans=2**33), ValueError, "out of range"),
    (lambda b: b.stream(range(3), -5), ValueError, "rate -5 out of range"),
]


@pytest.mark.parametrize("call,exc,message", BAD, ids=[m for _, _, m in BAD])
def test_bad_arguments_never_reach_the_board(sim, tavix, call, exc, message):
    b, sid = tavix
    with pytest.raises(exc, match=message):
        call(b)
    assert sim.log(sid) == []


def test_bad_board_arguments():
    with pytest.raises(ValueError, match="unknown profile 'nosuch'"):
        vantrel.Board("nosuch", 0)
    with pytest.raises(TypeError, match="profile must be a str"):
        vantrel.Board(300, 0)
    with pytest.raises(ValueError, match="number 128 out of range 0-127"):
        vantrel.Board("tavix", 128)


def test_stream_read_arguments(sim, tavix):
    b, sid = tavix
    with b.stream(0, 1000, scans=2000) as s:
        with pytest.raises(ValueError, match="timeout must not be negative"):
            s.read(10, timeout=-1)
        with pytest.raises(TypeError, match="n must be an int"):
            s.read(1.5)
    assert s.ended
