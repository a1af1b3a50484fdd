"""Removes one tree over kpp with the Python peer of the tests: login, a
multi-file session, a sync list of the one item "D NAME" based in FOLDER,
and its answer, which must be 0.

Usage: kpp_sync_remove.py PORT USER PASSWORD FOLDER NAME"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peer"))

from rdir_peer import Conn, esc  # noqa: E402

MFILE_OPEN, MFILE_SYNC = 10130, 10140
DEADLINE = 600.0


def main():
    port, user, pw, folder, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], \
        sys.argv[5]
    conn = Conn(port, user, pw)
    try:
        r = conn.ioctl2(MFILE_OPEN, b"65536\t20000")
        if r["errno"] != 0:
            sys.exit("open: %r" % r)
        r = conn.mfile_list(MFILE_SYNC, os.fsencode(folder), b"D " + esc(os.fsencode(name)))
        if r["errno"] != 0:
            sys.exit("sync list: %r" % r)
        # A read waits up to the session's wait for the answer.
        end = time.monotonic() + DEADLINE
        got = b""
        while b"\t" not in got:
            if time.monotonic() > end:
                sys.exit("no answer")
            got += conn.results()
        if got != b"0\t":
            sys.exit("answer: %r" % got)
    finally:
        conn.close()


if __name__ == "__main__":
    main()
