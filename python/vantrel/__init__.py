"""Vantrel data-acquisition boards from Python.

    import vantrel
    with vantrel.Board("tavix", 0) as board:
        volts = board.read(0)
        data = board.scan(range(4), rate=1000, scans=1000)   # float32, (1000, 4)

`vantrel.boards()` lists the present boards; `vantrel.sim` starts and drives
the board simulator. Driver statuses raise `vantrel.BoardError`.
"""
from ._vantrel import (Board, BoardError, Stream, boards, hold_boards, status_summary,
                       status_text)
from . import sim

__all__ = ["Board", "BoardError", "Stream", "boards", "hold_boards", "sim", "status_summary",
           "status_text"]
