"""Memory that runs out, through the independent Python peer against
kp_test_srv loading a configuration: allocations made to fail on purpose
(the test build's fault points, armed by KP_FAULT) for the reply of a read
and for the buffer of a large request. Every request gets an answer, an
error that says "no memory", and the session and the server go on.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_files_rw as rw  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

NO_MEMORY, NO_MEMORY_TEXT = -8, "Memory allocation failed."
MiB = 1 << 20
BIG = 8 * MiB


class NoMemory(unittest.TestCase):
    def start(self, fault):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="nomem.", dir=base)
        self.addCleanup(shutil.rmtree, self.tmp)
        users = os.path.join(frames.conf_folder(self.tmp), "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (rw.ALICE, rw.ALICE_PW))
        conf = os.path.join(frames.conf_folder(self.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n"
                    % (rw.ADMIN, rw.ADMIN_PW, users))
        self.srv = frames.Server("--conf", conf, env=dict(os.environ, KP_FAULT=fault))
        self.addCleanup(self.stop)
        self.file = os.path.join(self.tmp, "f.bin")
        self.data = os.urandom(BIG)
        with open(self.file, "wb") as f:
            f.write(self.data)

    def stop(self):
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)

    def conn(self, packed=False):
        c = rw.Conn(self.srv.kpp, rw.ALICE, rw.ALICE_PW, packed)
        self.addCleanup(c.close)
        return c

    def assert_no_memory(self, r):
        self.assertEqual((r["errno"], r["errno_str"]), (NO_MEMORY, NO_MEMORY_TEXT), r)

    def test_a_read_without_room_for_its_reply_gets_an_error_and_the_session_goes_on(self):
        # (packed, what fails): the reply of a plain read, the staging buffer
        # of a packed one.
        for packed in (False, True):
            with self.subTest(packed=packed):
                self.start("alloc:2:%d:kpp_cli" % BIG)
                c = self.conn(packed)
                fd = c.open_fd(self.file, rw.RDONLY)
                for offset in (0, None):
                    r, _ = c.read(fd, BIG, offset)
                    self.assert_no_memory(r)
                    self.assertEqual((r["len"], r["data"]), (0, b""), "no byte sent")
                r, data = c.read(fd, MiB, 0)
                self.assertEqual((r["errno"], data), (0, self.data[:MiB]), "the next is served")
                r, data = c.read(fd, BIG, 0)
                self.assertEqual((r["errno"], data), (0, self.data), "the faults are spent")
                self.doCleanups()

    def test_a_request_without_room_for_its_buffer_gets_an_error_and_the_session_goes_on(self):
        self.start("alloc:1:%d:kpp_cli" % BIG)
        c = self.conn()
        fd = c.open_fd(self.file, rw.RDWR)
        r = c.write(fd, bytes(BIG), 0)
        self.assert_no_memory(r)
        with open(self.file, "rb") as f:
            self.assertEqual(f.read(), self.data, "nothing written")
        r, data = c.read(fd, 16, 0)
        self.assertEqual((r["errno"], data), (0, self.data[:16]), "the next is served")
        self.assertEqual(c.write(fd, bytes(BIG), 0)["len"], BIG, "the faults are spent")


if __name__ == "__main__":
    unittest.main()
