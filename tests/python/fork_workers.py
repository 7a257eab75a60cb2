# Work for the worker processes of test_processes.py. Kept apart from the
# tests: a spawned worker imports this module, and must not run conftest
# (which names the session's namespace after its own pid).
import time

import vantrel

BOARD = 1  # tavix board 1: its channels hold constants of the test's own


def read(args):
    """n reads of `channel`: volts, or the status of a refused read. A pause
    between reads lets the other workers in."""
    channel, n = args
    out = []
    with vantrel.Board("tavix", BOARD) as b:
        for _ in range(n):
            time.sleep(0.0005)
            try:
                out.append(b.read(channel))
            except vantrel.BoardError as e:
                out.append(("status", e.status))
    return channel, out


def reset_then_read(channel):
    with vantrel.Board("tavix", BOARD) as b:
        b.reset()
        return b.read(channel)
