# multiprocessing workers, forked or spawned, are processes of their own for
# the drivers: each gets its own replies, and a worker's reset leaves the
# parent working.
import multiprocessing

import pytest

import fork_workers
import vantrel
from conftest import sim_id

CODE_V = 20.0 / 65536
VOLTS = {0: 1.25, 1: -3.5, 2: 6.0, 3: -0.75}


@pytest.fixture
def constants(sim):
    sid = sim_id(sim, "tavix", fork_workers.BOARD)
    sim.clear_faults(sid)
    for ch, v in VOLTS.items():
        sim.constant(sid, ch, v)
    return sid


def check(results):
    read = 0
    for channel, values in results:
        got = [v for v in values if not isinstance(v, tuple)]
        refused = [v for v in values if isinstance(v, tuple)]
        # While another worker's call is on the board a read finds it taken.
        assert all(r == ("status", 202) for r in refused), (channel, refused[:3])
        assert all(abs(v - VOLTS[channel]) <= CODE_V for v in got), (channel, got[:5])
        read += len(got)
    assert read > 0


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_pool_workers_read_their_own_channels(constants, start):
    # The parent has used the board before its workers start.
    with vantrel.Board("tavix", fork_workers.BOARD) as b:
        assert b.read(0) == pytest.approx(VOLTS[0], abs=CODE_V)
        ctx = multiprocessing.get_context(start)
        with ctx.Pool(4) as pool:
            jobs = [(ch, 40) for ch in VOLTS] * 2
            check(pool.map_async(fork_workers.read, jobs).get(timeout=120))
            # A worker's reset (with a new enumeration) leaves everyone working.
            assert pool.apply_async(fork_workers.reset_then_read, (2,)).get(timeout=60) == \
                pytest.approx(VOLTS[2], abs=CODE_V)
            check(pool.map_async(fork_workers.read, jobs).get(timeout=120))
        assert b.read(3) == pytest.approx(VOLTS[3], abs=CODE_V)
