"""Sessions and their recovery through the independent Python peer against
kp_test_srv: a client makes its session recoverable, its connection breaks,
and a new connection of the same user stops, inspects and re-attaches the old
session, then resends its request or fetches the reply it missed.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder.
KP_RECOVERY_RUNS overrides the number of fault-injection runs."""

import hashlib
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, Closed, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, decode_payload, encode_payload, to_dict  # noqa: E402,E501
from test_kpp_frames import SRV, Server, wait_until, WAIT, UNSUPPORTED  # noqa: E402

SET_FREE_ON_END, GET_ID, LAST_IDX, ATTACH, ATTACH_REPLY, RUN_STATUS, REQ_STOP = range(101, 108)
EINVAL, ENOTSUP, EAGAIN = -2, -37, -52
CMD_IOCTL2, CMD_WRITE, CMD_PREAD, CMD_INIT, CMD_EXIT = 8, 13, 29, 1, 2


def ioctl2_frame(sub, data=b"", olen=4096):
    if isinstance(data, str):
        data = data.encode() + b"\0"
    return frame(CMD_IOCTL2, encode_payload([("fd", INT64, 0), ("cmd", INT32, sub),
                                             ("data", BINARY, data), ("olen", INT32, olen)]))


def write_frame(s, data):
    """A write at the position of the session's file."""
    return frame(CMD_WRITE, encode_payload([("fd", INT64, s.fd), ("flags", INT32, 0),
                                            ("len", INT32, len(data)), ("data", BINARY, data)]))


def pread_frame(s, length):
    return frame(CMD_PREAD, encode_payload([("fd", INT64, s.fd), ("len", INT32, length),
                                            ("offset", INT64, 0)]))


def on_disk(s):
    with open(s.path, "rb") as f:
        return f.read()


def text(reply):
    return reply["data"].rstrip(b"\0").decode()


class Session:
    """A logged-in connection. `sent` counts the requests sent on the session
    that the connection serves, as the server counts its replies."""

    def __init__(self, port, user="alice", tls=None):
        self.port = port
        self.user = user
        self.tls = tls
        self.c = Client(port, tls=tls)
        self.sent = 0
        try:
            r = self.request(frame(CMD_INIT, encode_payload([("user", STRING, user),
                                                              ("passwd", STRING, "x")])))
        except BaseException:
            self.c.close()
            raise
        assert r["errno"] == 0, r
        # The file the login opened for this session (--test-dir).
        self.fd, self.path = r["fd"], r["path"]

    def request(self, raw):
        self.sent += 1
        self.c.send_raw(raw)
        return self.c.reply()

    def ioctl2(self, sub, data=b"", olen=4096):
        return self.request(ioctl2_frame(sub, data, olen))

    def recoverable(self):
        """Makes the session recoverable; its id."""
        assert self.ioctl2(SET_FREE_ON_END, "0")["errno"] == 0
        r = self.ioctl2(GET_ID)
        assert r["errno"] == 0, r
        return int(text(r))

    def close(self):
        self.c.close()


class RecoveryCase(unittest.TestCase):
    args = ("--test-user", "alice,bob", "--read-timeout", "50")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recovery.", dir=os.environ.get("KP_TEST_TMP") or None)
        self.srv = Server(*(self.args + ("--test-dir", self.dir)))
        self.open = []

    def tearDown(self):
        for s in self.open:
            s.close()
        self.assertEqual(self.srv.stop(), 0)
        shutil.rmtree(self.dir)

    def session(self, user="alice", tls=None):
        s = Session(self.srv.kpps if tls else self.srv.kpp, user, tls)
        self.open.append(s)
        return s

    def wait_idle(self, s, sid):
        """Waits until the session sid has no thread (its connection broke)."""
        def idle():
            r = s.ioctl2(RUN_STATUS, str(sid))
            self.assertEqual(r["errno"], 0, r)
            return text(r) == "0"
        wait_until(idle, "session %d to detach" % sid)

    def recover(self, old, sid, last):
        """The client's recovery: a new connection stops the old session,
        waits for its thread to end, compares its reply count with the
        requests sent and re-attaches. Returns the reply of `last`, the frame
        whose reply was missed, as (decoded reply, raw frame bytes)."""
        new = self.session(old.user, old.tls)
        self.assertEqual(new.ioctl2(REQ_STOP, str(sid))["errno"], 0)
        self.wait_idle(new, sid)
        r = new.ioctl2(LAST_IDX, str(sid))
        self.assertEqual(r["errno"], 0, r)
        idx = int(text(r))
        if idx == old.sent:
            # The request ran and its reply was lost: fetch that reply again.
            new.c.send_raw(ioctl2_frame(ATTACH_REPLY, str(sid)))
        else:
            self.assertEqual(idx + 1, old.sent, "the server saw neither none nor all")
            r = new.request(ioctl2_frame(ATTACH, str(sid)))
            self.assertEqual((r["errno"], r["data"]), (0, b""), r)
            new.c.send_raw(last)
        raw = new.c.recv_frame()
        reply = to_dict(decode_payload(raw[2]))
        # The connection now serves the old session: carry its count and file over.
        new.sent = int(text(new.ioctl2(LAST_IDX, "0"))) + 1
        new.fd, new.path = old.fd, old.path
        return new, reply, raw


class Recovery(RecoveryCase):
    def test_own_id_and_reply_count(self):
        a, b = self.session(), self.session()
        ida, idb = a.recoverable(), b.recoverable()
        self.assertNotEqual(ida, idb)
        self.assertNotEqual(ida, 0)
        for s in (a, b):
            r = s.ioctl2(LAST_IDX, "0")
            # login, 101, 102 answered before this one
            self.assertEqual((r["errno"], text(r)), (0, "3"))
        # A text that does not fit the room becomes the empty text.
        r = a.ioctl2(GET_ID, olen=2)
        self.assertEqual((r["errno"], r["data"]), (0, b"\0"))
        self.assertEqual(a.ioctl2(GET_ID, olen=0)["data"], b"")

    def test_attach_is_refused_for_foreign_freed_and_live_sessions(self):
        live = self.session()
        live_id = live.recoverable()
        bob = self.session("bob")
        bob_id = bob.recoverable()
        bob.close()
        gone = self.session()
        gone_id = gone.recoverable()
        gone.ioctl2(SET_FREE_ON_END, "1")
        self.assertEqual(gone.request(frame(CMD_EXIT, encode_payload([])))["errno"], 0)
        a = self.session()
        wait_until(lambda: a.ioctl2(RUN_STATUS, str(gone_id))["errno"] == EINVAL, "exit to free")
        cases = [("another user's", bob_id, EINVAL), ("freed", gone_id, EINVAL),
                 ("never existed", 12345, EINVAL), ("not a number", "x1", EINVAL),
                 ("live", live_id, EAGAIN)]
        for what, sid, want in cases:
            for sub in (ATTACH, RUN_STATUS, REQ_STOP, LAST_IDX):
                # A live session may be asked about; a text that is not a
                # number names the requesting session for 103.
                if (sub != ATTACH and want == EAGAIN) or (sub == LAST_IDX and sid == "x1"):
                    continue
                with self.subTest(what=what, sub=sub):
                    r = a.ioctl2(sub, str(sid))
                    self.assertEqual(r["errno"], want, r)
                    self.assertNotEqual(r["errno_str"], "")
        # A refused resend answers nothing (the client would take any frame
        # for the missed reply); the next frame is the next request's reply.
        a.c.send_raw(ioctl2_frame(ATTACH_REPLY, str(bob_id)))
        a.sent += 1
        r = a.ioctl2(GET_ID)
        self.assertEqual(r["errno"], 0)
        self.assertNotEqual(int(text(r)), bob_id)
        # Refused, the requesting session goes on serving.
        self.assertEqual(a.ioctl2(LAST_IDX, "0")["errno"], 0)
        # 106 and 107 name another session; "0" is none.
        for sub in (RUN_STATUS, REQ_STOP):
            self.assertEqual(a.ioctl2(sub, "0")["errno"], EINVAL)
        self.assertEqual(live.ioctl2(GET_ID)["errno"], 0, "the live session is untouched")

    def test_session_not_made_recoverable_is_freed_when_it_breaks(self):
        a, b = self.session(), self.session()
        sid = int(text(a.ioctl2(GET_ID)))
        a.close()
        wait_until(lambda: b.ioctl2(RUN_STATUS, str(sid))["errno"] == EINVAL, "its end")

    def test_run_status_and_stop(self):
        a, b = self.session(), self.session()
        ida = a.recoverable()
        self.assertEqual(text(b.ioctl2(RUN_STATUS, str(ida))), "1")
        self.assertEqual(b.ioctl2(REQ_STOP, str(ida))["errno"], 0)
        self.assertTrue(a.c.wait_closed())
        self.wait_idle(b, ida)
        # Stopped, it is kept for a re-attach.
        r = b.ioctl2(ATTACH, str(ida))
        self.assertEqual(r["errno"], 0)
        self.assertEqual(text(b.ioctl2(GET_ID)), str(ida))

    def test_resend_is_byte_identical(self):
        a = self.session()
        sid = a.recoverable()
        self.assertEqual(a.request(write_frame(a, b"hello"))["len"], 5)
        last = write_frame(a, b" world")
        a.sent += 1
        a.c.send_raw(last)
        first = a.c.recv_frame()
        a.close()
        new, reply, raw = self.recover(a, sid, last)
        self.assertEqual(raw, first)
        self.assertEqual(reply["len"], 6)
        self.assertEqual(on_disk(new), b"hello world", "the write ran once")
        self.assertEqual(new.request(pread_frame(new, 64))["data"], b"hello world")

    def test_attach_and_send_again(self):
        a = self.session()
        sid = a.recoverable()
        last = write_frame(a, b"abc")
        a.sent += 1
        a.c.send_raw(last[:5])  # cut inside the request
        a.close()
        new, reply, _ = self.recover(a, sid, last)
        self.assertEqual(reply["len"], 3)
        self.assertEqual(new.request(write_frame(new, b"d"))["len"], 1)
        self.assertEqual(on_disk(new), b"abcd")

    def test_unsupported_subcode_and_oversized_answer(self):
        a = self.session()
        r = a.ioctl2(9999, "x")
        self.assertEqual((r["errno"], r["errno_str"], r["data"]), (ENOTSUP, UNSUPPORTED, b""))
        r = a.ioctl2(GET_ID, olen=0x7FFFFFFF)
        self.assertEqual((r["errno"], r["data"]), (EINVAL, b""))
        self.assertEqual(a.ioctl2(GET_ID)["errno"], 0)

    def test_server_stop_with_live_and_detached_sessions(self):
        a, b = self.session(), self.session()
        a.recoverable()
        sid = b.recoverable()
        b.close()
        self.wait_idle(a, sid)
        # tearDown stops the server: exit code 0 with both kinds in the pool.


class TlsRecovery(RecoveryCase):
    """A kpps connection handed to the old session keeps its TLS state."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kpps.", dir=os.environ.get("KP_TEST_TMP") or None)
        cls.key = os.path.join(cls.tmp, "kpmo.key")
        cls.crt = os.path.join(cls.tmp, "kpmo.crt")
        subprocess.run([SRV, "--make-cert", cls.key, cls.crt], check=True)
        cls.args = RecoveryCase.args + ("--kpps", "0", "--cert", cls.crt, "--key", cls.key)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.crt)
        return ctx

    def test_resend_and_go_on_over_tls(self):
        for cut in ("after-request", "inside-request"):
            with self.subTest(cut=cut):
                a = self.session(tls=self.context())
                sid = a.recoverable()
                last = write_frame(a, b"tls")
                a.sent += 1
                if cut == "after-request":
                    a.c.send_raw(last)
                    a.c.recv_frame()
                else:
                    a.c.send_raw(last[:7])
                a.close()
                new, reply, _ = self.recover(a, sid, last)
                self.assertEqual(reply["len"], 3)
                # The old session serves on over the handed TLS connection.
                for _ in range(4):
                    self.assertEqual(new.request(write_frame(new, b"x"))["len"], 1)
                self.assertEqual(on_disk(new), b"tlsxxxx")
                new.ioctl2(SET_FREE_ON_END, "1")


class Expiry(RecoveryCase):
    # Status requests touch the session they name, so the test watches the
    # client limit instead: the detached session holds a place until freed.
    args = ("--test-user", "alice", "--read-timeout", "50", "--ctx-keep", "300",
            "--check-interval", "20", "--max-clients", "2")

    def admitted(self):
        try:
            self.session().close()
            return True
        except (Closed, OSError, AssertionError):
            return False

    def test_detached_session_is_freed_after_the_keep_time(self):
        a = self.session()
        a.recoverable()
        a.close()
        b = self.session()
        b.close()
        wait_until(self.admitted, "the check timer to free the detached session")

class FaultInjection(RecoveryCase):
    """Cuts the connection at random points of a stream of writes, recovers
    and checks that the file holds exactly what was written: no write lost,
    none applied twice."""

    RUNS = int(os.environ.get("KP_RECOVERY_RUNS", "200"))
    LIMIT = 240.0  # seconds for all runs

    def cut(self, s, raw, rng):
        """Sends raw and breaks the connection at a random point."""
        mode = rng.choice(("request", "before-reply", "reply"))
        if mode == "request":
            s.c.send_raw(raw[:rng.randrange(len(raw))])
        else:
            s.c.send_raw(raw)
            if mode == "reply":
                s.c._read(rng.randrange(8 + 8))  # part of the reply's header or body
        # No lingering: the break may come as a reset.
        s.c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        s.close()
        return mode

    def test_writes_survive_random_cuts(self):
        seed = int(os.environ.get("KP_RECOVERY_SEED", str(int(time.time()))))
        rng = random.Random(seed)
        end = time.monotonic() + self.LIMIT
        modes = {}
        for run in range(self.RUNS):
            self.assertLess(time.monotonic(), end, "runs took too long (seed %d)" % seed)
            s = self.session()
            sid = s.recoverable()
            want = b""
            n = rng.randrange(3, 9)
            cuts = set(rng.sample(range(n), rng.randrange(1, 3)))
            for i in range(n):
                data = rng.randbytes(rng.choice((1, rng.randrange(1, 4000),
                                                 rng.randrange(1, 200000))))
                raw = write_frame(s, data)
                want += data
                if i in cuts:
                    s.sent += 1
                    mode = self.cut(s, raw, rng)
                    modes[mode] = modes.get(mode, 0) + 1
                    s, reply, _ = self.recover(s, sid, raw)
                else:
                    reply = s.request(raw)
                self.assertEqual((reply["errno"], reply["len"]), (0, len(data)),
                                 "run %d write %d (seed %d)" % (run, i, seed))
            got = s.request(pread_frame(s, len(want) + 1))["data"]
            for what, data in (("read back", got), ("on disk", on_disk(s))):
                self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(want).hexdigest(),
                                 "run %d %s (seed %d)" % (run, what, seed))
            s.ioctl2(SET_FREE_ON_END, "1")
            s.request(frame(CMD_EXIT, encode_payload([])))
            s.close()
            self.open = [x for x in self.open if x is not s]
        self.assertEqual(set(modes), {"request", "before-reply", "reply"}, modes)


if __name__ == "__main__":
    unittest.main()
