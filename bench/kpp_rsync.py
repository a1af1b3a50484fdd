"""Brings a server file up to date with a local file over kpp, the way rsync
pushes one: the server's signature of its copy (ioctl2 10152/10154), the
delta of the local file against it made here by rdiff, the server's patch
by that delta (10159/10161/10160). Uses the Python peer of the tests; counts
the bytes it sent and received on the connection.

Usage: kpp_rsync.py PORT USER PASSWORD LOCAL REMOTE [BLOCK [STRONG]]
Writes "sent N received M" to the file KPP_RSYNC_STATS names, when set."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peer"))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402

CMD_INIT, CMD_IOCTL2 = 1, 8
INIT, SIG_OPEN, SIG_CLOSE, SIG_READ = 10150, 10152, 10153, 10154
PATCH_OPEN, PATCH_CLOSE, PATCH_WRITE = 10159, 10160, 10161
RETRY = -52
PIECE = 1 << 20


class Counting(Client):
    sent = 0
    received = 0

    def send_raw(self, data):
        self.sent += len(data)
        super().send_raw(data)

    def _read(self, n):
        self.received += n
        return super()._read(n)


def main():
    port, user, pw, local, remote = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                     sys.argv[5])
    block = int(sys.argv[6]) if len(sys.argv) > 6 else 32768
    strong = int(sys.argv[7]) if len(sys.argv) > 7 else 16
    c = Counting(port, timeout=600.0)

    def i2(cmd, data=b"", olen=0):
        r = c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd), ("data", BINARY, data),
                                   ("olen", INT32, olen)])
        return r["errno"], r.get("data", b""), r.get("errno_str", "")

    def ok(cmd, data=b""):
        errno, _, text = i2(cmd, data)
        if errno != 0:
            sys.exit("sub-code %d: %d %s" % (cmd, errno, text))

    r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
    if r["errno"] != 0:
        sys.exit("login: %r" % r)
    ok(INIT, b"%d\t%d\0" % (strong, max(block, 65536)))
    with tempfile.TemporaryDirectory() as tmp:
        sig = os.path.join(tmp, "sig")
        ok(SIG_OPEN, b"%s\t%d\0" % (remote.encode(), block))
        with open(sig, "wb") as f:
            while True:
                errno, data, text = i2(SIG_READ, olen=PIECE)
                if errno == RETRY:
                    # The signature job has nothing new yet: a short pause
                    # rather than a stream of requests.
                    time.sleep(0.001)
                    continue
                if errno != 0:
                    sys.exit("signature: %d %s" % (errno, text))
                if not data:
                    break
                f.write(data)
        ok(SIG_CLOSE)
        delta = os.path.join(tmp, "delta")
        subprocess.run(["rdiff", "-f", "delta", sig, local, delta], check=True)
        ok(PATCH_OPEN, remote.encode() + b"\0")
        with open(delta, "rb") as f:
            while True:
                data = f.read(PIECE)
                ok(PATCH_WRITE, data)
                if not data:
                    break
        ok(PATCH_CLOSE)
    c.close()
    stats = os.environ.get("KPP_RSYNC_STATS")
    if stats:
        with open(stats, "w") as f:
            f.write("sent %d received %d\n" % (c.sent, c.received))


if __name__ == "__main__":
    main()
