"""Waits that end, through the independent Python peer: a write user makes
a FIFO (ioctl 10022), opens it for reading and for writing (open2) and
reads one byte (command 12). The read ends with a time-out status within
the handle's read time-out, a write nobody takes ends within its write
time-out, a client that leaves while its request waits frees its session
slot, and SIGTERM with such a request waiting stops the daemon with 0.
The workers that open a path the user names (the rsync signature and
delta jobs, the multi-file read and write lists) end their waits on the
FIFO the same way, and a stop while one waits also ends with 0.

KP_TEST_SRV names the test server, KPMO_BIN the daemon, KP_TEST_TMP a
scratch folder."""

import base64
import itertools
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
from kpp_requests import ioctl, write  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from shared_file import read_whole  # noqa: E402
from test_kpmo_bin import listening  # noqa: E402
from waiting import WAIT, output_file, wait_until  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
CMD_LOGIN, CMD_IOCTL2, CMD_READ, CMD_WRITE, CMD_IOCTL, CMD_OPEN2 = 1, 8, 12, 13, 20, 25
MKFIFO, RD_TIMEOUT, WR_TIMEOUT = 10022, 10100, 10105
RSYNC_INIT, SIG_OPEN, SIG_CLOSE, SIG_READ = 10150, 10152, 10153, 10154
DELTA_OPEN, DELTA_WRITE, DELTA_READ = 10155, 10157, 10158
MFILE_OPEN, MFILE_RET, MFILE_READ, MFILE_WRITE = 10130, 10132, 10133, 10135
READ_FAILED = 0x40000000
O_RDONLY, O_WRONLY = 0, 1
TIMEOUT, RETRY = -40, -52
# More than a FIFO holds (64 KiB by default): a write of it waits for a reader.
BIG = 128 * 1024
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


def read_frame(fd, n):
    return frame(CMD_READ, encode_payload([("fd", INT64, fd), ("len", INT32, n)]))


def ioctl2(c, cmd, data=b"", olen=0):
    r = c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd), ("data", BINARY, data),
                               ("olen", INT32, olen)])
    r.setdefault("data", b"")
    return r


def ok2(test, c, cmd, data=b""):
    r = ioctl2(c, cmd, data)
    test.assertEqual(r["errno"], 0, "sub-code %d: %r" % (cmd, r))


def job_output(c, cmd):
    """The reply that ends a job's output: its failure or its end."""
    end = time.monotonic() + WAIT
    while True:
        r = ioctl2(c, cmd, olen=1 << 16)
        if r["errno"] != RETRY and (r["errno"] != 0 or not r["data"]):
            return r
        if time.monotonic() > end:
            raise AssertionError("the job's output never ended")


def rsync_sig(test, c, fifo):
    """A signature job of the FIFO, which waits in its first read."""
    ok2(test, c, RSYNC_INIT, b"32\t2048\0")
    ok2(test, c, SIG_OPEN, b"%s\t2048\0" % fifo.encode())
    return lambda: job_output(c, SIG_READ)


def rsync_delta(test, c, fifo):
    """A delta job of the FIFO against the signature of a small file: the
    job reads the FIFO once the signature is in."""
    ok2(test, c, RSYNC_INIT, b"32\t2048\0")
    base = fifo + ".base"
    with open(base, "wb") as f:
        f.write(bytes(range(256)) * 40)
    ok2(test, c, SIG_OPEN, b"%s\t2048\0" % base.encode())
    sig = b""
    end = time.monotonic() + WAIT
    while True:
        r = ioctl2(c, SIG_READ, olen=1 << 16)
        test.assertLess(time.monotonic(), end, "the signature never ended")
        if r["errno"] == RETRY:
            continue
        test.assertEqual(r["errno"], 0, r)
        if not r["data"]:
            break
        sig += r["data"]
    ok2(test, c, SIG_CLOSE)
    ok2(test, c, DELTA_OPEN, fifo.encode() + b"\0")
    ok2(test, c, DELTA_WRITE, sig)
    ok2(test, c, DELTA_WRITE, b"")
    return lambda: job_output(c, DELTA_READ)


def mfile_results(c, done):
    """The results of the list posted last, until done(them)."""
    data = b""
    end = time.monotonic() + WAIT
    while not done(data):
        r = ioctl2(c, MFILE_RET, olen=1 << 20)
        assert r["errno"] == 0, r
        data += r["data"]
        if time.monotonic() > end:
            raise AssertionError("the list never ended: %r" % data)
    return data


def mfile_post(test, c, code, fifo, item):
    ok2(test, c, MFILE_OPEN, b"%d\t1000\0" % (2 * BIG))
    folder, name = os.path.split(fifo)
    # The list is escaped once, its tabs included.
    items = (name.encode() + item).replace(b"\\", b"\\\\").replace(b"\t", b"\\t")
    ok2(test, c, code, folder.encode() + b"\t" + items + b"\0")


def mfile_write(test, c, fifo):
    """A write list of more than the FIFO holds, which nobody reads."""
    mfile_post(test, c, MFILE_WRITE, fifo, b"\t%s\t2\t1a4\t80\t0\t5f5e1000\t5f5e1000\t0\t0\t"
               % base64.b64encode(bytes(BIG)))
    return lambda: mfile_results(c, lambda d: d.endswith(b"\n"))


def mfile_read(test, c, fifo):
    """A read list of ten bytes of the FIFO."""
    mfile_post(test, c, MFILE_READ, fifo, b"\t10")
    # A record of its header and status.
    return lambda: mfile_results(c, lambda d: len(d) >= 8)


def rsync_failed(test, r):
    test.assertEqual(r["errno"], TIMEOUT, r)
    test.assertIn("read time-out (read_timeout)", r["errno_str"])


def write_timed_out(test, data):
    test.assertEqual(data, b"2\t%d\n" % TIMEOUT)


def read_failed(test, data):
    # A FIFO has no offsets: the read fails at once, it never waits.
    test.assertEqual(len(data), 8, data)
    test.assertTrue(int.from_bytes(data[:4], "big") & READ_FAILED, data)


# The workers that open a path the user names: how a request starts one on
# the FIFO (returning how to collect its outcome), what the outcome must be,
# and whether it waits for the time-out first.
WORKERS = (
    ("rsync signature", rsync_sig, rsync_failed, True),
    ("rsync delta", rsync_delta, rsync_failed, True),
    ("multi-file write", mfile_write, write_timed_out, True),
    ("multi-file read", mfile_read, read_failed, False),
)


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
        conf = os.path.join(frames.conf_folder(self.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n"
                    % (ADMIN, ADMIN_PW, write_users(frames.conf_folder(self.tmp))))
        if tls:
            key, crt = (os.path.join(frames.conf_folder(self.tmp), n)
                        for n in ("kpmo.key", "kpmo.crt"))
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

    def test_a_worker_on_a_fifo_ends_within_the_time_out(self):
        self.start("--read-timeout", "1500")
        for name, begin, check, waits in WORKERS:
            with self.subTest(name):
                # The session keeps a reader and a writer: the FIFO never
                # ends, nor does it take more than it holds.
                c = self.session()
                fifo = "%s.%s" % (self.fifo, name.replace(" ", "_"))
                fifo_pair(self, c, fifo)
                r, took = self.timed(lambda: begin(self, c, fifo)())
                check(self, r)
                if waits:
                    self.assertGreaterEqual(took, 1.4)
                # The session goes on.
                self.assertEqual(ioctl(c, MKFIFO, "%s.after\t420" % fifo)["errno"], 0)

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

    def daemon(self):
        """The daemon on a fresh configuration, a logged-in client of alice
        and the daemon's output so far."""
        base = os.environ.get("KP_TEST_TMP") or None
        tmp = tempfile.mkdtemp(prefix="waits.", dir=base)
        self.addCleanup(shutil.rmtree, tmp)
        ini = os.path.join(frames.conf_folder(tmp), "kpmo.ini")
        with open(ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\nkpps_server_port=0\n"
                    "user=%s\npasswd=%s\nuser_conf=%s\nread_timeout=600\n"
                    "[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    % (ADMIN, ADMIN_PW, write_users(frames.conf_folder(tmp))))
        log = output_file(os.path.join(tmp, "out.log"))
        self.addCleanup(log.close)
        proc = subprocess.Popen([KPMO_BIN, "-c", ini], stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL)

        def reap():
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=WAIT)
        self.addCleanup(reap)

        def output():
            return read_whole(log)

        wait_until(lambda: listening(output()) or proc.poll() is not None, "the listening line")
        self.assertIsNone(proc.poll(), output())
        port = listening(output())["kpp"]
        c = Client(port, timeout=WAIT)
        self.addCleanup(c.close)
        self.assertEqual(login(c)["errno"], 0)
        return proc, c, os.path.join(tmp, "fifo"), output

    def test_sigterm_with_a_read_waiting_stops_with_0(self):
        proc, c, fifo, output = self.daemon()
        rd, _ = fifo_pair(self, c, fifo)
        c.send_raw(read_frame(rd, 1))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, output())
        self.assertNotIn("the stop took too long", output())

    def test_sigterm_with_a_worker_waiting_stops_with_0(self):
        for (name, begin, _, waits), leaves in itertools.product(WORKERS, (False, True)):
            if not waits:
                continue
            with self.subTest(name, client_left=leaves):
                proc, c, fifo, output = self.daemon()
                fifo_pair(self, c, fifo)
                begin(self, c, fifo)
                if leaves:
                    # Its session is kept for a return, the worker still waiting.
                    c.close()
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=WAIT), 0, output())
                self.assertNotIn("the stop took too long", output())


if __name__ == "__main__":
    unittest.main()
