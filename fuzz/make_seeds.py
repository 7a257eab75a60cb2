#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (corpus/<fuzzer>/*): a few valid inputs
each, so that the fuzzers start from the board protocol instead of noise."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def block(cmd, words=(), dwords=()):
    b = bytearray(60)
    struct.pack_into(">H", b, 0, cmd)
    for off, v in words:
        struct.pack_into(">H", b, off, v)
    for off, v in dwords:
        struct.pack_into(">I", b, off, v)
    return bytes(b)


def fw_cmd(b):
    return bytes([0]) + b


def fw_run(demand, ticks):
    return bytes([4]) + struct.pack("<HH", demand, ticks)


def write(name, files):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for i, data in enumerate(files):
        with open(os.path.join(d, "seed%d" % i), "wb") as f:
            f.write(data)


scan = block(12, words=[(8, 0), (10, 4)], dwords=[(44, 200), (48, 1000)])
write("firmware_fuzz", [
    bytes([0, 20, 0]) + fw_cmd(block(30)) + fw_cmd(block(3, words=[(8, 2)])) + bytes([5]),
    bytes([1, 20, 1]) + fw_cmd(scan) + fw_run(512, 20) + bytes([5, 2]) + fw_run(512, 5),
    bytes([2, 20, 0]) + fw_cmd(block(15, words=[(8, 0), (10, 1)], dwords=[(44, 64), (48, 500)]))
    + bytes([3]) + struct.pack("<H", 128) + bytes(128) + fw_run(0, 50),
    bytes([3, 20, 0]) + fw_cmd(block(11, words=[(8, 0), (10, 0x55)])) + fw_cmd(block(10))
    + fw_cmd(block(39, words=[(2, 7), (4, 1)])) + bytes([6]),
])


def frame(op, endpoint=0, setup=bytes(8), length=0, payload=b"", tag=1):
    return struct.pack("<IIBB8sHI", len(payload), tag, op, endpoint, setup, 0, length) + payload


def chunk(data):
    return bytes([8]) + struct.pack("<H", len(data)) + data


command = struct.pack("<BBHHH", 0x40, 0xB0, 0, 0, 60)
write("wire_fuzz", [
    bytes([0, 0]) + chunk(frame(1)),
    bytes([0, 0]) + chunk(frame(2, 0, command, 60, block(30)) + frame(3, 0x86, length=64, tag=2)),
    bytes([1, 1, 1, 0, 0, 0]) + chunk(frame(2, 0, command, 60, block(3))) + chunk(frame(3, 0x86, length=2048, tag=3))
    + chunk(frame(6, 0x86)) + chunk(frame(7, 0x86)),
    bytes([2, 0]) + chunk(frame(2, 0, command, 60, scan) + frame(3, 0x86, length=2048, tag=4))
    + chunk(frame(5, tag=4)) + chunk(frame(8)),
])

US = "\x1f"
write("control_text_fuzz", [s.encode() for s in [
    "list\n",
    US.join(["add", "korvel:2", "--revision", "21"]) + "\n",
    US.join(["signal", "0", "1", "sine", "2.5", "50", "0.1"]) + "\n",
    US.join(["fault", "0", "slow-reply", "--count", "-1", "--delay", "3"]) + "\n",
    US.join(["log", "0"]) + "\n",
    "0 tavix /tmp/x/dev0000 present rev=20 high-speed board-id=0 serial=tavix-0\n",
]])

write("wave_csv_fuzz", [s.encode() for s in [
    "ch0,ch1\n0.5,1\n-1,2\n",
    "# comment\n1.25\n\n-3e-1\n",
    "1,2\n3\n",
]])

# first byte: bit 0 set for $VANTREL_BOARDS (';' separates lines), else a file
write("board_table_fuzz", [
    b"\x00# VID:PID[:interface]  profile\n04b4:1004    tavix\n04b4:1005:0  pimsa\n",
    b"\x00\tF055:012C korvel  # a comment\r\n\n1:2:255 lundra\n04b4:1004 tavix extra\n",
    b"\x01f055:0201 korvel;04b4:zz tavix;04b4:1004:256 pimsa;04b4 tavix",
])


def block_input(which, nipar, ipar, volts):
    b = bytes([which, nipar + 1])
    for p in ipar:
        b += struct.pack("<HH", p & 0xFFFF, p >> 16)
    # valid ids, ipar present, the input, both ports present, one of each, flag 1
    return b + bytes([1, 1]) + struct.pack("<d", volts) + bytes([1, 1, 2, 2, 1, 1, 2, 1])


write("scicos_block_fuzz", [
    block_input(0, 3, [0, 2, 1, 0], 0.0),   # AInf board 0 channel 2 gain 1
    block_input(1, 2, [0, 3, 0, 0], 0.0),   # BIn board 0 line 3
    block_input(2, 2, [0, 1, 0, 0], 1.5),   # AOutf 1.5 V on output 1
    block_input(3, 2, [0, 4, 0, 0], 1.0),   # BOut line 4 high
])


# host_wire_fuzz: the number of connections answered, each connection's
# whole reply stream (u16 length first), then the script of host calls.
def completion(tag, payload=b"", error=0, usbd=0, actual=None):
    return struct.pack("<IIIII", len(payload), tag, error, usbd,
                       len(payload) if actual is None else actual) + payload


def endpoint(address, packet=512):
    return struct.pack("<BBBBHB", 7, 5, address, 2, packet, 0)


info = completion(1, bytes([1]) + bytes([18, 1, 0, 2, 0, 0, 0, 64]) + bytes(10)
                  + endpoint(0x86) + endpoint(0x02))


def host(replies, script=b""):
    out = bytes([len(replies)])
    for r in replies:
        out += struct.pack("<H", len(r)) + r
    return out + script


probes = [b"", b""]  # the listing's two looks at the socket
acked = completion(1, actual=60)
write("host_wire_fuzz", [
    host(probes + [info]),
    # a control IN transfer of 2 bytes, a bulk IN transfer of 64
    host(probes + [info, completion(1, b"\x01\x00"), completion(1, bytes(range(64)))],
         bytes([0, 1, 0, 5]) + struct.pack("<HH", 0, 2) + bytes([1, 5]) + struct.pack("<H", 64)),
    # the driver's context: a command acknowledged, its 4-byte reply read
    host(probes + [info, b"", b"", completion(1, b"\x34\x12\x00\x00"), b"", acked],
         bytes([8, 0])),
    # two queued reads, one answered short, then both finished
    host(probes + [info, b"", completion(1, bytes(100)) + completion(2, bytes(16), actual=16)],
         bytes([3]) + struct.pack("<H", 2048) + bytes([3]) + struct.pack("<H", 512)
         + bytes([4, 0, 5, 5, 0, 0, 5, 0])),
])
