"""Start, drive and stop the board simulator (vantrel-sim) from Python.

    sim = vantrel.sim.start("tavix:2", "pimsa")     # returns once the boards are present
    sim.signal(0, 2, "sine", amplitude=1.5, frequency=50)
    ...
    sim.stop()

Start the simulator before the first board call of the process: a driver
library enumerates the boards when it is loaded.

The simulator lives in the user's runtime folder; VANTREL_NAMESPACE (or the
`namespace` argument of start(), which sets it for this process) gives a
separate set of boards. Board ids in these calls are the simulator's own, as
`boards()` lists them; the drivers number each profile's boards from 0 in
the same order.
"""
from __future__ import annotations

import os
import shutil
import subprocess
from typing import Any, Dict, List, Optional

from . import _vantrel

__all__ = ["Simulator", "start", "connect", "executable"]


def executable() -> str:
    """The vantrel-sim program: $VANTREL_SIM, else beside the drivers, else on the PATH."""
    env = os.environ.get("VANTREL_SIM")
    if env:
        return env
    # Build tree: <build>/python/vantrel -> <build>/bin; installed:
    # <prefix>/lib/python3.X/dist-packages/vantrel -> <prefix>/bin.
    folder = os.path.dirname(os.path.abspath(_vantrel.__file__))
    # A wheel carries it in the package.
    cand = os.path.join(folder, "bin", "vantrel-sim")
    if os.access(cand, os.X_OK):
        return cand
    for _ in range(5):
        folder = os.path.dirname(folder)
        cand = os.path.join(folder, "bin", "vantrel-sim")
        if os.access(cand, os.X_OK):
            return cand
    found = shutil.which("vantrel-sim")
    if found:
        return found
    raise FileNotFoundError("vantrel-sim not found: set VANTREL_SIM or put it on the PATH")


def _run(*args: str) -> str:
    r = subprocess.run([executable(), *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"vantrel-sim {' '.join(args)}: {(r.stderr or r.stdout).strip()}")
    return r.stdout


class Simulator:
    """A running simulator daemon and its control interface."""

    def __init__(self, owned: bool = False) -> None:
        self._ctl = _vantrel._SimControl()
        self._owned = owned

    # -- boards
    def boards(self) -> List[Dict[str, Any]]:
        """Every simulated board: id, profile, path, present, firmware, full_speed."""
        return self._ctl.list()

    def add_board(self, profile: str, full_speed: bool = False, revision: int = 20) -> int:
        """Adds a board; returns its simulator id."""
        return self._ctl.add_board(profile, full_speed, revision)

    def unplug(self, board: int) -> None:
        self._ctl.unplug(board)

    def replug(self, board: int) -> None:
        self._ctl.replug(board)

    # -- signals and inputs
    def signal(self, board: int, channel: int, kind: str, amplitude: float = 0.0,
               offset: float = 0.0, frequency: float = 1.0, output: int = 0) -> None:
        """Feeds an analog input: kind is constant (offset volts), sine, square, ramp, noise,
        or loopback (of analog output `output`)."""
        self._ctl.signal(board, channel, kind, amplitude, offset, frequency, output)

    def constant(self, board: int, channel: int, volts: float) -> None:
        self._ctl.signal(board, channel, "constant", 0.0, volts, 1.0, 0)

    def digital_inputs(self, board: int, port: int, value: int) -> None:
        self._ctl.digital_inputs(board, port, value)

    def trigger_line(self, board: int, high: bool) -> None:
        self._ctl.trigger_line(board, high)

    def unpaced(self, board: int, on: bool = True) -> None:
        """Streams scans as fast as the host reads them instead of at the scan rate."""
        self._ctl.unpaced(board, on)

    # -- faults
    def fault(self, board: int, kind: str, status: int = 10, delay_ms: int = 0,
              count: int = 1) -> None:
        """Injects a fault: no_reply, short_reply, long_reply, stall_in, stall_out,
        error_status (replaces the next status word by `status`), slow_reply, port_drop.
        count=-1 keeps it until clear_faults()."""
        self._ctl.fault(board, kind, status, delay_ms, count)

    def clear_faults(self, board: int) -> None:
        self._ctl.clear_faults(board)

    # -- what reached the board
    def log(self, board: int) -> List[Dict[str, Any]]:
        """Control requests and bulk OUT blocks received: kind ('control' or 'bulk_out'),
        request, command (of a command block), data (bytes), time_us."""
        return self._ctl.log(board)

    def commands(self, board: int) -> List[int]:
        """The command numbers of the command blocks received, in order."""
        return [e["command"] for e in self.log(board) if e["command"] is not None]

    def clear_log(self, board: int) -> None:
        self._ctl.clear_log(board)

    def analog_output(self, board: int, channel: int) -> Optional[int]:
        """The last code written to analog output 0 or 1, as received."""
        return self._ctl.analog_output(board, channel)

    def digital_output(self, board: int, port: int) -> Optional[int]:
        return self._ctl.digital_output(board, port)

    # -- life
    def stop(self) -> None:
        """Ends the daemon and removes its boards."""
        _run("stop")
        self._owned = False

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._owned:
            self.stop()


def start(*boards: str, full_speed: bool = False, revision: Optional[int] = None,
          namespace: Optional[str] = None) -> Simulator:
    """Starts the simulator daemon with boards given as "tavix" or "tavix:2" and waits until
    they are present. As a context manager it stops the daemon on exit."""
    if namespace is not None:
        os.environ["VANTREL_NAMESPACE"] = namespace
    args = ["start"]
    for b in boards:
        if not isinstance(b, str):
            raise TypeError(f"a board is a str such as 'tavix:2', not {type(b).__name__}")
        args += ["--board", b]
    if full_speed:
        args.append("--full-speed")
    if revision is not None:
        args += ["--revision", str(int(revision))]
    _run(*args)
    return Simulator(owned=True)


def connect() -> Simulator:
    """The control interface of a simulator that is already running."""
    return Simulator(owned=False)
