"""Waits that end, through the independent Python peer: a write user makes
a FIFO (ioctl 10022), opens it for reading and for writing (open2) and
reads one byte (command 12). The read ends with a time-out status within
the handle's read time-out, a write nobody takes ends within its write
time-out, a client that leaves while its request waits frees its session
slot, and SIGTERM with such a request waiting stops the daemon with 0.

KP_TEST_SRV names the test server, KPMO_BIN the daemon, KP_TEST_TMP a
scratch folder."""

import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "kpmo"))

from kpp_client import Client, Closed, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from test_kpmo_bin import listening  # noqa: E402
from waiting import WAIT, wait_until  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
CMD_LOGIN, CMD_READ, CMD_WRITE, CMD_IOCTL, CMD_OPEN2 = 1, 12, 13, 20, 25
MKFIFO, RD_TIMEOUT, WR_TIMEOUT = 10022, 10100, 10105
O_RDONLY, O_WRONLY = 0, 1
TIMEOUT = -40
KPMO_BIN = os.environ.get("KPMO_BIN", "")


def login(c, user=ALICE, passwd=ALICE_PW):
    return c.request(CMD_LOGIN, [("user", STRING, user), ("passwd", STRING, passwd)])


def logs_in(port, user, passwd):
    """True when a new connection is served: its login answers 0."""
    try:
        with Client(port, timeout=5.0) as c:
            return login(c, user, passwd)["errno"] == 0
    except (Closed, OSError):
        return False


def served(port, tls=None):
    """A client of alice whose login was answered, or None."""
    try:
        c = Client(port, tls=tls, timeout=WAIT)
    except OSError:
        return None
    try:
        if login(c)["errno"] == 0:
            return c
    except (Closed, OSError):
        pass
    c.close()
    return None


def ioctl(c, cmd, text, fd=0):
    return c.request(CMD_IOCTL, [("fd", INT64, fd), ("cmd", INT32, cmd), ("len", INT32, 0),
                                 ("data", BINARY, text.encode() + b"\0")])


def read_frame(fd, n):
    return frame(CMD_READ, encode_payload([("fd", INT64, fd), ("len", INT32, n)]))


def write(c, fd, data):
    return c.request(CMD_WRITE, [("fd", INT64, fd), ("flags", INT32, 0), ("len", INT32, len(data)),
                                 ("data", BINARY, data)])


def fifo_pair(test, c, path):
    """The FIFO made by the session, and its handles for reading and for
    writing, opened in that order (a writer needs a reader)."""
    r = ioctl(c, MKFIFO, "%s\t420" % path)
    test.assertEqual(r["errno"], 0, r)
    fds = []
    for flag in (O_RDONLY, O_WRONLY):
        r = c.request(CMD_OPEN2, [("path", STRING, path), ("flag", INT32, flag),
                                  ("mode", INT32, 0o644)])
        test.assertEqual(r["errno"], 0, r)
        fds.append(r["fd"])
    return fds


def write_users(folder):
    users = os.path.join(folder, "users.ini")
    with open(users, "w") as f:
        f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
    return users


class FifoWaits(unittest.TestCase):
    """kp_test_srv on a configuration with a write user."""

    def start(self, *args, tls=False):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="waits.", dir=base)
        self.addCleanup(shutil.rmtree, self.tmp)
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n"
                    % (ADMIN, ADMIN_PW, write_users(self.tmp)))
        if tls:
            key, crt = os.path.join(self.tmp, "kpmo.key"), os.path.join(self.tmp, "kpmo.crt")
            subprocess.run([frames.SRV, "--make-cert", key, crt], check=True)
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self.tls.check_hostname = False
            self.tls.load_verify_locations(crt)  # the certificate verifies itself
            args += ("--kpps", "0", "--cert", crt, "--key", key)
        self.srv = frames.Server("--conf", conf, *args)
        self.addCleanup(self.stop)
        self.fifo = os.path.join(self.tmp, "fifo")

    def stop(self):
        try:
            rc = self.srv.stop()
        except subprocess.TimeoutExpired:
            self.srv.proc.kill()  # a wait that never ends holds the stop
            self.srv.proc.wait(timeout=WAIT)
            raise
        self.assertEqual(rc, 0, "the server stops cleanly")

    def session(self):
        c = Client(self.srv.kpp, timeout=WAIT)
        self.addCleanup(c.close)
        self.assertEqual(login(c)["errno"], 0)
        return c

    def timed(self, fn):
        start = time.monotonic()
        r = fn()
        return r, time.monotonic() - start

    def test_a_read_with_nothing_to_read_ends_with_a_time_out(self):
        self.start("--read-timeout", "1500")
        c = self.session()
        rd, wr = fifo_pair(self, c, self.fifo)
        # The server's read time-out is the handle's until the client sets one.
        r, took = self.timed(lambda: c.request(CMD_READ, [("fd", INT64, rd), ("len", INT32, 1)]))
        self.assertEqual(r["errno"], TIMEOUT, r)
        self.assertIn("read time-out (read_timeout", r["errno_str"])
        self.assertGreaterEqual(took, 1.4)
        self.assertEqual(ioctl(c, RD_TIMEOUT, "3000", fd=rd)["errno"], 0)
        r, took = self.timed(lambda: c.request(CMD_READ, [("fd", INT64, rd), ("len", INT32, 1)]))
        self.assertEqual(r["errno"], TIMEOUT, r)
        self.assertGreaterEqual(took, 2.9)
        # The session goes on, and bytes that come are read.
        self.assertEqual(write(c, wr, b"x")["len"], 1)
        r = c.request(CMD_READ, [("fd", INT64, rd), ("len", INT32, 4)])
        self.assertEqual((r["errno"], r["len"], r["data"]), (0, 1, b"x"), r)

    def test_a_write_nobody_takes_ends_with_a_time_out(self):
        self.start("--read-timeout", "1500")
        c = self.session()
        rd, wr = fifo_pair(self, c, self.fifo)
        self.assertEqual(ioctl(c, WR_TIMEOUT, "1000", fd=wr)["errno"], 0)
        # A FIFO holds 64 KiB by default: the write takes what fits.
        r = write(c, wr, bytes(128 * 1024))
        self.assertEqual(r["errno"], 0, r)
        self.assertGreater(r["len"], 0)
        self.assertLess(r["len"], 128 * 1024)
        r, took = self.timed(lambda: write(c, wr, b"y"))
        self.assertEqual(r["errno"], TIMEOUT, r)
        self.assertIn("write time-out", r["errno_str"])
        self.assertGreaterEqual(took, 0.9)

    def test_a_client_that_leaves_mid_wait_frees_its_slot(self):
        # One session slot, a read that would wait ten minutes, and a
        # session whose client left kept for 0.2 s.
        self.start("--read-timeout", "600000", "--max-clients", "1", "--ctx-keep", "200",
                   "--check-interval", "100", tls=True)
        for scheme, port, tls in (("kpp", self.srv.kpp, None), ("kpps", self.srv.kpps, self.tls)):
            with self.subTest(scheme):
                # The slot of the session before is free once it is let go.
                c = wait_until(lambda: served(port, tls), "a free slot")
                rd, _ = fifo_pair(self, c, self.fifo + "." + scheme)
                c.send_raw(read_frame(rd, 1))
                c.close()
                wait_until(lambda: logs_in(self.srv.kpp, ADMIN, ADMIN_PW), "the admin's login")


@unittest.skipUnless(KPMO_BIN, "KPMO_BIN names no daemon")
class StopWhileWaiting(unittest.TestCase):
    """The daemon itself, whose stop has a watchdog that ends with 1."""

    def test_sigterm_with_a_read_waiting_stops_with_0(self):
        base = os.environ.get("KP_TEST_TMP") or None
        tmp = tempfile.mkdtemp(prefix="waits.", dir=base)
        self.addCleanup(shutil.rmtree, tmp)
        ini = os.path.join(tmp, "kpmo.ini")
        with open(ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\nkpps_server_port=0\n"
                    "user=%s\npasswd=%s\nuser_conf=%s\nread_timeout=600\n"
                    "[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    % (ADMIN, ADMIN_PW, write_users(tmp)))
        log = open(os.path.join(tmp, "out.log"), "w+")
        self.addCleanup(log.close)
        proc = subprocess.Popen([KPMO_BIN, "-c", ini], stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL)

        def reap():
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=WAIT)
        self.addCleanup(reap)

        def output():
            log.flush()
            log.seek(0)
            return log.read()

        wait_until(lambda: listening(output()) or proc.poll() is not None, "the listening line")
        self.assertIsNone(proc.poll(), output())
        port = listening(output())["kpp"]
        c = Client(port, timeout=WAIT)
        self.addCleanup(c.close)
        self.assertEqual(login(c)["errno"], 0)
        rd, _ = fifo_pair(self, c, os.path.join(tmp, "fifo"))
        c.send_raw(read_frame(rd, 1))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, output())
        self.assertNotIn("the stop took too long", output())


if __name__ == "__main__":
    unittest.main()
