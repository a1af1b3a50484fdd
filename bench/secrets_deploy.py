"""A deploy in a loop against a running server, for secrets_deploy_bench.sh:
the users file is A/cur/users.ini, and A/cur is switched to a new release
folder as fast as this program can (ln -s relK cur.new; mv -T cur.new cur,
the release three back removed), while READERS sessions of a user without
the shell right read A/cur/users.ini, and one more reads each release's
users.ini by its own name as long as the release is there. Prints the
counts after SECONDS: reads, switches, and the reads that returned a users
file (through the link, and of an old release by its own name).

Usage: secrets_deploy.py PORT USER PASSWORD FOLDER SECONDS READERS"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peer"))

from kpp_client import Client  # noqa: E402
from kpp_payload import STRING  # noqa: E402
import kpp_requests as req  # noqa: E402

OF_RDONLY = 0


def session(port, user, pw):
    c = Client(port, timeout=60.0)
    r = c.request(1, [("user", STRING, user), ("passwd", STRING, pw)])
    if r["errno"] != 0:
        sys.exit("login: %r" % r)
    return c


def served(c, path):
    """Whether an open of path and a read gave bytes."""
    r = req.open2(c, path, OF_RDONLY)
    if r["errno"] != 0:
        return False
    got = req.read(c, r["fd"], 1 << 16)
    req.close(c, r["fd"])
    return got["errno"] == 0 and bool(got.get("data"))


def main():
    port, user, pw, a = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    seconds, readers = float(sys.argv[5]), int(sys.argv[6])
    stop = threading.Event()
    counts = {"reads": 0, "switches": 0, "served": 0, "old reads": 0, "old served": 0}
    current = [0]
    lock = threading.Lock()

    def add(key, n=1):
        with lock:
            counts[key] += n

    def deploy():
        k = int(os.readlink(os.path.join(a, "cur"))[3:])
        while not stop.is_set():
            k += 1
            rel = os.path.join(a, "rel%d" % k)
            os.mkdir(rel)
            with open(os.path.join(a, "rel%d" % (k - 1), "users.ini"), "rb") as f:
                body = f.read()
            with open(os.path.join(rel, "users.ini"), "wb") as f:
                f.write(body)
            os.symlink("rel%d" % k, os.path.join(a, "cur.new"))
            os.rename(os.path.join(a, "cur.new"), os.path.join(a, "cur"))
            current[0] = k
            old = os.path.join(a, "rel%d" % (k - 3))
            if os.path.isdir(old):
                os.remove(os.path.join(old, "users.ini"))
                os.rmdir(old)
            add("switches")

    def read_link(c):
        while not stop.is_set():
            add("reads")
            if served(c, os.path.join(a, "cur", "users.ini")):
                add("served")

    def read_old(c):
        # The release before the one the link leads to: it held the name.
        while not stop.is_set():
            k = current[0] - 1
            if k < 1:
                continue
            add("old reads")
            if served(c, os.path.join(a, "rel%d" % k, "users.ini")):
                add("old served")

    sessions = [session(port, user, pw) for _ in range(readers + 1)]
    threads = [threading.Thread(target=deploy)]
    threads += [threading.Thread(target=read_link, args=(c,)) for c in sessions[:-1]]
    threads.append(threading.Thread(target=read_old, args=(sessions[-1],)))
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    for c in sessions:
        c.close()
    print("reads %(reads)d, switches %(switches)d, served through the link %(served)d; "
          "old releases: reads %(old reads)d, served %(old served)d" % counts)


if __name__ == "__main__":
    main()
