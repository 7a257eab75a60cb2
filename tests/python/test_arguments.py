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
    (lambda b: b.scan(0, 0, 10), ValueError, r"rate 0 Hz out of range 1-250000 Hz for 1 channel on tavix \(at most 250000 samples/s in all\)"),
    (lambda b: b.scan(range(16), 15626, 10), ValueError, "rate 15626 Hz out of range 1-15625 Hz for 16 channels on tavix"),
    (lambda b: b.scan(0, 1000.5, 10), ValueError, "rate 1000.5 Hz is not a whole number"),
    (lambda b: b.scan(0, float("nan"), 10), ValueError, "rate must be finite"),
    (lambda b: b.scan(0, "1000", 10), TypeError, "rate must be a number, not str"),
    (lambda b: b.scan(0, True, 10), TypeError, "rate must be a number, not bool"),
    (lambda b: b.scan(0, 1000, 0), ValueError, "scans 0 out of range"),
    (lambda b: b.scan(range(2), 1000, 10, gains=[0]), ValueError, "gains has 1 entries for 2 channels"),
    (lambda b: b.scan(range(2), 1000, 10, gains=[0, 4]), ValueError, "gain 4 out of range"),
    (lambda b: b.scan(range(2), 1000, 10, gains="00"), TypeError, "gains must be an int or a sequence"),
    (lambda b: b.scan(range(2), 1000, 10, out=np.zeros((10, 3), np.float32)), ValueError, r"out must have shape \(10, 2\)"),
    (lambda b: b.scan(range(2), 1000, 10, out=np.zeros((10, 2))), TypeError, "out must be a float32"),
    (lambda b: b.scan(range(2), 1000, 10, out=np.zeros((2, 10), np.float32).T), ValueError, "C-contiguous"),
    (lambda b: b.stream(0, 1000, scans=0), ValueError, "scans 0 out of range"),
    (lambda b: b.stream(0, 1000, scans=2**49), ValueError, "out of range"),
    (lambda b: b.stream(range(3), -5), ValueError, "rate -5 Hz out of range 1-83333 Hz for 3 channels"),
    (lambda b: b.scan(range(2), 1000, 10, gains=np.zeros((2, 1), int)), ValueError, "gains must be one-dimensional"),
    (lambda b: b.scan(np.arange(4).reshape(2, 2), 1000, 10), ValueError, "channels must be one-dimensional"),
    (lambda b: b.scan(np.array([0.0, 1.0]), 1000, 10), TypeError, "channel must be an int, not float64"),
    (lambda b: b.scan(range(2), 1000, 10, gains=np.array([True, False])), TypeError, "gain must be an int, not bool_"),
    # Above 18000 samples/s the board amplifies every channel with gain entry 0.
    (lambda b: b.scan(range(4), 10_000, 10, gains=[0, 1, 2, 3]), ValueError,
     r"gains 0,1,2,3 differ at 40000 samples/s: above 18000 samples/s \(rate x channels\) tavix uses gain entry 0 for every channel; give one gain, or a rate of at most 4500 Hz"),
    (lambda b: b.stream(range(2), 9001, gains=[0, 3]), ValueError, "gains 0,3 differ at 18002 samples/s"),
    (lambda b: b.line_write(0, None), TypeError, "level must be True, False, 0 or 1, not NoneType"),
    (lambda b: b.line_write(0, 2), ValueError, "level 2 out of range 0-1"),
    (lambda b: b.line_write(0, 1.0), TypeError, "level must be True, False, 0 or 1, not float"),
    (lambda b: b.line_write(0, "high"), TypeError, "level must be True, False, 0 or 1, not str"),
    (lambda b: b.scan(0, 1000, 10, trigger="up"), ValueError, r"unknown trigger edge 'up' \(rising or falling\)"),
    (lambda b: b.scan(0, 1000, 10, trigger=("rising", 16, 1.0)), ValueError, "trigger channel 16 out of range 0-15"),
    (lambda b: b.scan(0, 1000, 10, trigger=("rising", 0, float("nan"))), ValueError, "trigger level must be finite"),
    (lambda b: b.scan(0, 1000, 10, trigger=5), TypeError, "trigger must be None, 'rising', 'falling' or"),
    (lambda b: b.write_scan([0.0, 1.0], 901), ValueError, r"rate 901 Hz out of range 1-900 Hz \(whole hertz\) of tavix's output scans"),
    (lambda b: b.write_scan([0.0, 5.5], 100), ValueError, r"volts\[1\] 5.5 V out of range -5 to 5 V of tavix's outputs"),
    (lambda b: b.write_scan([0.0, float("nan")], 100), ValueError, "out of range"),
    (lambda b: b.write_scan(np.zeros((4, 2)), 100, channel=1), ValueError, "volts has 2 columns from output 1"),
    (lambda b: b.write_scan(np.zeros((4, 3)), 100), ValueError, "volts has 3 columns from output 0"),
    (lambda b: b.write_scan([], 100), ValueError, "volts has no points"),
    (lambda b: b.write_scan("1,2", 100), TypeError, "volts must be an array of numbers"),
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


def scan_command(sim, sid):
    """(first channel, count, gains of the 16 entries, rate) of the last scan command."""
    block = [e["data"] for e in sim.log(sid) if e["command"] == 12][-1]
    word = lambda i: int.from_bytes(block[2 * i:2 * i + 2], "big")
    return word(4), word(5), [word(6 + i) for i in range(16)], int.from_bytes(block[48:52], "big")


# What NumPy users write, and what reached the board: (first, count, gains, rate).
ACCEPTED = [
    (lambda b: b.scan(0, 1e3, 10), (0, 1, [0] * 16, 1000)),
    (lambda b: b.scan(0, np.float64(1000), 10), (0, 1, [0] * 16, 1000)),
    (lambda b: b.scan(0, np.int32(1000), 10), (0, 1, [0] * 16, 1000)),
    (lambda b: b.scan(np.int64(3), 1000, np.uint16(10)), (3, 1, [0] * 16, 1000)),
    (lambda b: b.scan(np.arange(2, 4), 1000, 10, gains=np.array([1, 2])), (2, 2, [0, 0, 1, 2] + [0] * 12, 1000)),
    (lambda b: b.scan(np.array([0, 1], np.uint8), 500.0, 10, gains=(np.int8(3), 1)), (0, 2, [3, 1] + [0] * 14, 500)),
    (lambda b: b.scan((4, 5, 6), 1000, 10, gains=np.int16(2)), (4, 3, [0] * 4 + [2] * 3 + [0] * 9, 1000)),
    # One gain above 18000 samples/s: entry 0, which the board then uses, carries it.
    (lambda b: b.scan(range(2, 4), 10_000, 10, gains=[3, 3]), (2, 2, [3, 0, 3, 3] + [0] * 12, 10_000)),
    (lambda b: b.scan(range(2), 9000, 10, gains=[0, 3]), (0, 2, [0, 3] + [0] * 14, 9000)),
]


@pytest.mark.parametrize("call,sent", ACCEPTED)
def test_arguments_as_numpy_users_write_them(sim, tavix, call, sent):
    b, sid = tavix
    data = call(b)
    assert data.shape == (10, sent[1]) and data.dtype == np.float32
    assert scan_command(sim, sid) == sent


@pytest.mark.parametrize("kwargs,message", [
    (dict(amplitude=float("nan")), "amplitude must be finite"),
    (dict(offset=float("inf")), "offset must be finite"),
    (dict(frequency=float("nan")), "frequency must be finite"),
    (dict(amplitude="1"), "amplitude must be a number, not str"),
])
def test_simulator_signals_refuse_what_is_not_a_number(sim, kwargs, message):
    with pytest.raises((ValueError, TypeError), match=message):
        sim.signal(0, 0, "sine", **kwargs)
