# The version the package reports, and its guard against a NumPy its
# extension cannot use (NumPy 2 needs pybind11 2.12 or later).
import re

import pytest

import vantrel


def test_version_is_the_projects():
    assert re.fullmatch(r"\d+\.\d+(\.\d+)?", vantrel.__version__)
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", vantrel.pybind11_version)


@pytest.mark.parametrize("numpy_version, pybind11, fits", [
    ("1.24.2", "2.10.3", True),
    ("1.26.4", "", True),
    ("2.0.0", "2.10.3", False),
    ("2.0.0rc1", "2.11.9", False),
    ("2.1.3", "2.12.0", True),
    ("2.2.0", "3.0.0", True),
])
def test_numpy_2_needs_pybind11_2_12(numpy_version, pybind11, fits):
    assert vantrel._numpy_fits(numpy_version, pybind11) is fits
