"""Load of the daemon: N concurrent sessions log in through the Python peer,
each makes a few requests, then all stay connected while the daemon's
resident memory is read. Prints the login rate and the memory per idle
logged-in session, with its ratio to the goal (at most 1.5 MiB each).

    session_load.py <kpmo binary> [sessions]

Bounded in time: every step has a deadline; a miss fails the run."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peer"))

from kpp_client import Client  # noqa: E402
from kpp_payload import STRING  # noqa: E402

GOAL_MIB = 1.5
DEADLINE = 120.0
REQUESTS = 3


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    binary = os.path.realpath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    run_dir = tempfile.mkdtemp()
    kpp = free_port()
    env = dict(os.environ, KPMO_KPP_PORT=str(kpp), KPMO_KPPS_PORT=str(free_port()))
    log = open(os.path.join(run_dir, "run.log"), "w+")
    script = os.path.join(HERE, "..", "src", "opt", "kpmo", "kpmo-run.sh")
    proc = subprocess.Popen([script, binary, os.path.join(run_dir, "run"), "-q", "-l", "warn"],
                            stdout=log, stderr=log, env=env)
    try:
        ini = os.path.join(run_dir, "run", "kpmo.ini")
        end = time.monotonic() + DEADLINE
        pwd = None
        while pwd is None:
            if time.monotonic() > end or proc.poll() is not None:
                raise SystemExit("daemon did not start")
            try:
                Client(kpp).close()
                with open(ini, encoding="utf-8-sig") as f:
                    pwd = re.search(r"^passwd=(\S+)", f.read(), re.M).group(1)
            except OSError:
                time.sleep(0.05)
        base = rss_kib(proc.pid)

        clients = [None] * n
        errors = []
        logged_in = threading.Barrier(n + 1, timeout=DEADLINE)
        release = threading.Event()

        def session(i):
            try:
                c = Client(kpp, timeout=DEADLINE)
                clients[i] = c
                r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, pwd)])
                if r["errno"] != 0:
                    raise RuntimeError("login: %r" % r)
                for _ in range(REQUESTS):
                    c.request(200)  # answered without ending the session
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
            try:
                logged_in.wait()
            except threading.BrokenBarrierError:
                pass
            release.wait(DEADLINE)

        threads = [threading.Thread(target=session, args=(i,)) for i in range(n)]
        start = time.monotonic()
        for t in threads:
            t.start()
        logged_in.wait()
        elapsed = time.monotonic() - start
        if errors:
            raise SystemExit("%d sessions failed, first: %r" % (len(errors), errors[0]))
        loaded = rss_kib(proc.pid)
        release.set()
        for c in clients:
            if c:
                c.close()
        for t in threads:
            t.join(DEADLINE)
        per_mib = (loaded - base) / n / 1024.0
        print("sessions: %d logged in with %d requests each in %.2f s: %.0f logins/s"
              % (n, REQUESTS, elapsed, n / elapsed))
        print("daemon RSS: %.1f MiB idle, %.1f MiB with the sessions: %.3f MiB per session, "
              "ratio to the %.1f MiB goal %.2f (at most 1 meets it)"
              % (base / 1024.0, loaded / 1024.0, per_mib, GOAL_MIB, per_mib / GOAL_MIB))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
