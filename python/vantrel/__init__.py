"""Vantrel data-acquisition boards from Python.

    import vantrel
    with vantrel.Board("tavix", 0) as board:
        volts = board.read(0)
        data = board.scan(range(4), rate=1000, scans=1000)   # float32, (1000, 4)

`vantrel.boards()` lists the present boards; `vantrel.sim` starts and drives
the board simulator. Driver statuses raise `vantrel.BoardError`.
"""
from typing import Any, Tuple

from ._version import __version__, pybind11_version


def _import_numpy() -> Any:
    try:
        import numpy
    except ImportError as e:
        raise ImportError("vantrel needs NumPy: install python3-numpy (Debian) or "
                          "`pip install numpy`") from e
    return numpy


_numpy = _import_numpy()


def _numpy_fits(numpy_version: str, pybind11: str) -> bool:
    """NumPy 2 changed the C interface: an extension needs pybind11 2.12 or later for it."""
    def major_minor(v: str) -> Tuple[int, ...]:
        return tuple(int(p) for p in (v.split(".") + ["0"])[:2] if p.isdigit())
    return major_minor(numpy_version)[0] < 2 or major_minor(pybind11) >= (2, 12)


if not _numpy_fits(_numpy.__version__, pybind11_version):
    raise ImportError(f"vantrel was built with pybind11 {pybind11_version}, which cannot use "
                      f"NumPy {_numpy.__version__}: rebuild it with pybind11 2.12 or later, "
                      "or use NumPy 1 (python/README.md)")

from ._vantrel import (Board, BoardError, Stream, boards, hold_boards, status_summary,
                       status_text)
from . import sim

__all__ = ["Board", "BoardError", "Stream", "boards", "hold_boards", "sim", "status_summary",
           "status_text", "__version__"]
