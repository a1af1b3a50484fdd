"""Logs in to a kpmo server and lists a folder there, one name a line: a
first login, or a colleague's.

    KPMO_PASSWD=... python3 tests/peer/kpp_ls.py kpps://USER@HOST:PORT/FOLDER CERT

kpps checks the server's certificate against CERT (the kpmo.crt of its run
folder), the host or address connected to included. Without KPMO_PASSWD the
password is asked for. kpp://USER@HOST:PORT/FOLDER, without CERT, logs in
over plain TCP, where the password crosses the wire in the clear. Ends with
0, or 1 and one line that says why."""

import getpass
import os
import ssl
import sys
from urllib.parse import unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, Closed  # noqa: E402
from kpp_payload import INT32, INT64, STRING  # noqa: E402

LOGIN, OPENDIR, READDIR, CLOSEDIR = 1, 41, 42, 43


def names(c, folder):
    """The names in folder, from its listing's lines (tab-separated, the
    name second to last)."""
    d = c.request(OPENDIR, [("path", STRING, folder), ("pattern", STRING, "*")])
    if d["errno"] != 0:
        sys.exit("%s: %s" % (folder, d["errno_str"]))
    out = []
    while True:
        r = c.request(READDIR, [("fd", INT64, d["fd"]), ("len", INT32, 65536)])
        if r["errno"] != 0:
            sys.exit("%s: %s" % (folder, r["errno_str"]))
        # The listing's end is a reply without lines.
        lines = [line for line in r["data"].rstrip(b"\0").decode("utf-8", "surrogateescape")
                 .splitlines() if line]
        if not lines:
            break
        out += [n for n in (line.split("\t")[-2] for line in lines) if n not in (".", "..")]
    c.request(CLOSEDIR, [("fd", INT64, d["fd"])])
    return out


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__.split("\n\n")[1].strip())
    url = urlsplit(argv[1])
    try:
        port = url.port
    except ValueError:
        port = None
    if url.scheme not in ("kpp", "kpps") or not url.username or not url.hostname or not port:
        sys.exit("%s: not kpps://USER@HOST:PORT/FOLDER" % argv[1])
    if (url.scheme == "kpps") != (len(argv) == 3):
        sys.exit("kpps:// takes the server's certificate (its kpmo.crt); kpp:// takes none")
    user = unquote(url.username)
    passwd = os.environ.get("KPMO_PASSWD") or getpass.getpass("password of %s: " % user)
    try:
        tls = ssl.create_default_context(cafile=argv[2]) if url.scheme == "kpps" else None
        with Client(port, host=url.hostname, tls=tls) as c:
            r = c.request(LOGIN, [("user", STRING, user), ("passwd", STRING, passwd)])
            if r["errno"] != 0:
                sys.exit("login of %s: %s" % (user, r["errno_str"]))
            for name in names(c, unquote(url.path) or "/"):
                print(name)
    except (OSError, ssl.SSLError, Closed) as e:
        sys.exit("%s:%d: %s" % (url.hostname, port, e))


if __name__ == "__main__":
    main(sys.argv)
