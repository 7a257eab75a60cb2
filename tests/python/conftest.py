# One simulator for the session, in a namespace of its own: a driver library
# stays loaded in this process with the boards it enumerated at load.
import os
import shutil
import subprocess

import pytest

os.environ["VANTREL_NAMESPACE"] = f"py{os.getpid()}"

import vantrel  # noqa: E402

BOARDS = ("tavix:2", "lundra", "pimsa")


@pytest.fixture(scope="session")
def sim():
    s = vantrel.sim.start(*BOARDS)
    status = subprocess.run([vantrel.sim.executable(), "status"], capture_output=True, text=True)
    yield s
    s.stop()
    # The namespace's runtime folder keeps board memory for a next start;
    # this one is the session's own.
    folder = status.stdout.split("\n")[0].rpartition(" in ")[2].strip()
    if folder.endswith(os.environ["VANTREL_NAMESPACE"]):
        shutil.rmtree(folder, ignore_errors=True)


def sim_id(sim, profile, number=0):
    """The simulator's id of the driver's board `number` of `profile`."""
    return [b["id"] for b in sim.boards() if b["profile"] == profile][number]


@pytest.fixture
def tavix(sim):
    """Board tavix 0 with a clean command log and no faults; yields (board, sim id)."""
    sid = sim_id(sim, "tavix")
    sim.clear_faults(sid)
    with vantrel.Board("tavix", 0) as b:
        sim.clear_log(sid)
        yield b, sid
    sim.clear_faults(sid)
    sim.unpaced(sid, False)

