"""Lists one folder over kpp with the Python peer of the tests: login,
opendir, readdir until the end line, closedir. Writes "name size" per entry
to stdout, like find -printf '%f %s'.

Usage: kpp_ls.py PORT USER PASSWORD FOLDER [LEN]"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peer"))

from kpp_client import Client  # noqa: E402
from kpp_payload import INT32, INT64, STRING  # noqa: E402


def main():
    port, user, pw, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    n = int(sys.argv[5]) if len(sys.argv) > 5 else 1 << 20
    out = sys.stdout
    with Client(port, timeout=60.0) as c:
        r = c.request(1, [("user", STRING, user), ("passwd", STRING, pw)])
        if r["errno"] != 0:
            sys.exit("login: %r" % r)
        r = c.request(41, [("path", STRING, folder), ("pattern", STRING, "")])
        if r["errno"] != 0:
            sys.exit("opendir: %r" % r)
        fd = r["fd"]
        while True:
            r = c.request(42, [("fd", INT64, fd), ("len", INT32, n)])
            if r["errno"] != 0:
                sys.exit("readdir: %r" % r)
            text = r["data"][:-1].decode("utf-8", "surrogateescape")
            done = False
            rows = []
            for line in text.split("\n")[:-1]:
                if not line:
                    done = True
                    break
                f = line.split("\t")
                rows.append("%s %s\n" % (f[8], f[7]))
            out.write("".join(rows))
            if done:
                break
        c.request(43, [("fd", INT64, fd)])


if __name__ == "__main__":
    main()
