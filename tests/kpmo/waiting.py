"""Waiting on a condition, for the tests of the kpmo program."""

import time

WAIT = 30.0  # upper bound of every wait; met conditions return at once


def wait_until(pred, what, timeout=WAIT):
    """The predicate's first true value; fails after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)
