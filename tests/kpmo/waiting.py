"""Waiting on a condition, and the file a waited-on program writes to,
for the tests of the kpmo program."""

import os
import signal
import subprocess
import threading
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


def read_bytes(path):
    """The file's bytes; none while the program has not made it yet."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def output_file(path):
    """An empty file for a child's stdout and stderr that the test may read
    while the child writes: the child shares this open file, so without
    O_APPEND a seek(0) to read would move where the child's next line lands
    and it would overwrite what is there."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    return open(fd, "a+")



def spread(fn, count, threads=10):
    """fn(i) for each i below count, from `threads` threads at once (thread t
    takes t, t + threads, ...): the results in the order of i, and the
    seconds all took."""
    results = [None] * count

    def worker(t):
        for i in range(t, count, threads):
            results[i] = fn(i)

    start = time.monotonic()
    ts = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return results, time.monotonic() - start


def end_program(proc):
    """Ends a program the test started: SIGTERM, then SIGKILL when it has
    not ended within WAIT seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
