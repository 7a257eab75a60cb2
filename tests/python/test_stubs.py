# The stubs and help() show what the extension takes.
import inspect
import os
import re
import subprocess
import sys

import pytest

import vantrel
from vantrel import _vantrel

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOWLIST = os.path.join(HERE, "..", "..", "python", "stubtest-allowlist.txt")


def test_stubs_match_the_extension():
    pytest.importorskip("mypy.stubtest")
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vantrel", "--allowlist", ALLOWLIST,
                        "--ignore-unused-allowlist"], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr


def callables():
    """Every public function and method of the extension, by name."""
    out = [(f"vantrel.{n}", f) for n, f in vars(_vantrel).items()
           if callable(f) and not n.startswith("_") and not inspect.isclass(f)]
    for cls in (vantrel.Board, vantrel.Stream):
        for n, f in vars(cls).items():
            if not n.startswith("_") and callable(f):
                out.append((f"{cls.__name__}.{n}", f))
    return out


@pytest.mark.parametrize("name,fn", callables(), ids=[n for n, _ in callables()])
def test_help_names_every_argument_and_says_what_the_call_does(name, fn):
    doc = fn.__doc__ or ""
    signature, _, text = doc.partition("\n")
    assert re.search(r"\b(arg\d|handle|object)\b", signature) is None, signature
    assert text.strip(), f"{name} has no docstring"
