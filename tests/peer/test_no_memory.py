"""Memory that runs out, through the independent Python peer against
kp_test_srv loading a configuration: allocations made to fail on purpose
(the test build's fault points, armed by KP_FAULT) for the reply of a read,
for the buffer of a large request, and on the threads a request uses (the
rsync jobs and the signature's workers, the hashing pool, the list
workers). Every request gets an answer, an error that says "no memory" and
why, and the session and the server go on. rdiff (librsync's own tool)
checks the signatures made afterwards.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_files_rw as rw  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

NO_MEMORY, NO_MEMORY_TEXT = -8, "Memory allocation failed."
RETRY = -52
RSYNC_INIT, SIG_OPEN, SIG_CLOSE, SIG_READ = 10150, 10152, 10153, 10154
DELTA_OPEN, DELTA_CLOSE, DELTA_WRITE, DELTA_READ = 10155, 10156, 10157, 10158
HASH_INIT, HASH_CAL, HASH_BLOCKS = 10103, 10104, 10113
RDIR_OPEN, RDIR_READ = 10120, 10123
MFILE_OPEN, MFILE_RET, MFILE_READ = 10130, 10132, 10133
NO_THREAD = "Resource temporarily unavailable"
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



    def i2(self, c, cmd, data=b"", olen=0):
        """(errno, errno_str, data) of an ioctl2 request."""
        r = c.ioctl2(cmd, data, olen)
        return r["errno"], r["errno_str"], r.get("data", b"")

    def stream(self, c, cmd):
        """A job's output read to its end: (errno, errno_str, bytes)."""
        out = b""
        end = time.monotonic() + 60
        while True:
            e, text, data = self.i2(c, cmd, olen=1 << 20)
            if e == RETRY:
                self.assertLess(time.monotonic(), end, "the job stalled")
                continue
            if e != 0 or not data:
                return e, text, out
            out += data

    def signature(self, c, path, block):
        """(errno, errno_str, the signature) of path."""
        e, text, _ = self.i2(c, SIG_OPEN, b"%s\t%d\0" % (path.encode(), block))
        if e != 0:
            return e, text, b""
        got = self.stream(c, SIG_READ)
        self.assertEqual(self.i2(c, SIG_CLOSE)[0], 0)
        return got

    def rdiff_signature(self, path, block):
        sig = os.path.join(self.tmp, "ref.sig")
        subprocess.run(["rdiff", "-f", "-R", "rabinkarp", "-H", "blake2", "-b", str(block),
                        "-S", "32", "signature", path, sig], check=True)
        with open(sig, "rb") as f:
            return f.read()

    def assert_answer(self, got, cause):
        self.assertEqual(got[:2], (NO_MEMORY, cause), got[:2])

    def test_rsync_jobs_that_run_out_of_memory_answer_why_and_the_session_goes_on(self):
        # (fault, the step it fails, its cause, the file's size): the jobs'
        # threads refused; a worker of a signature of a file in parts
        # without memory; librsync's own allocation on the job of a small
        # file; the delta's job without memory.
        cases = [
            ("t_sig_cmder:1", "init", "the rsync jobs cannot start: " + NO_THREAD, BIG),
            ("worker:1:0:sig_part", "signature", "a worker of the signature ran out of memory",
             BIG),
            ("alloc:1:0:sig_cmder", "signature", "the signature's job ran out of memory", MiB),
            ("worker:1:0:delta_cmder", "delta", "the delta's job ran out of memory", MiB),
        ]
        for fault, step, cause, size in cases:
            with self.subTest(fault):
                self.start(fault)
                path = os.path.join(self.tmp, "s.bin")
                with open(path, "wb") as f:
                    f.write(self.data[:size])
                c = self.conn()
                init = self.i2(c, RSYNC_INIT, b"32\t2048\0")
                if step == "init":
                    self.assert_answer(init, cause)
                    init = self.i2(c, RSYNC_INIT, b"32\t2048\0")
                self.assertEqual(init[0], 0, init)
                if step == "signature":
                    # Blocks across the job's reads: librsync gathers them.
                    self.assert_answer(self.signature(c, path, 3000), cause)
                elif step == "delta":
                    self.assertEqual(self.i2(c, DELTA_OPEN, path.encode() + b"\0")[0], 0)
                    self.i2(c, DELTA_WRITE, self.rdiff_signature(path, 2048))
                    self.i2(c, DELTA_WRITE)
                    self.assert_answer(self.stream(c, DELTA_READ), cause)
                    self.assertEqual(self.i2(c, DELTA_CLOSE)[0], 0)
                e, text, sig = self.signature(c, path, 2048)
                self.assertEqual((e, text), (0, ""), "the next signature is made")
                self.assertEqual(sig, self.rdiff_signature(path, 2048))
                self.doCleanups()

    def test_a_hashing_pool_that_runs_out_of_memory_answers_why(self):
        data = os.urandom(16 * 4096)
        blocks = "pmd5 " + "|".join(hashlib.md5(data[i:i + 4096]).hexdigest()
                                    for i in range(0, len(data), 4096))
        # (fault, the step it fails, its cause): the pool's threads refused;
        # a worker of the pool without memory for its block.
        cases = [("thread:1:0:kpp_cli", HASH_INIT, "the hashing pool cannot start: " + NO_THREAD),
                 ("worker:1:0:hash_thread", HASH_CAL, "a worker of the pool ran out of memory")]
        for fault, step, cause in cases:
            with self.subTest(fault):
                self.start(fault)
                path = os.path.join(self.tmp, "h.bin")
                with open(path, "wb") as f:
                    f.write(data)
                c = self.conn()
                fd = c.open_fd(path, rw.RDONLY)
                init = b"%x\t4\t4096\t1\t\0" % fd
                got = self.i2(c, HASH_INIT, init, 8192)
                if step == HASH_INIT:
                    self.assert_answer(got, cause)
                    got = self.i2(c, HASH_INIT, init, 8192)
                self.assertEqual(got[0], 0, got)
                cal = b"0\t%d\0" % len(data)
                got = self.i2(c, HASH_CAL, cal, 8192)
                if step == HASH_CAL:
                    self.assert_answer(got, cause)
                    self.assertEqual(self.i2(c, HASH_INIT, init, 8192)[0], 0)
                    got = self.i2(c, HASH_CAL, cal, 8192)
                self.assertEqual(got[0], 0, got)
                e, _, lists = self.i2(c, HASH_BLOCKS, b"", 4096)
                self.assertEqual((e, lists.split(b"\0")[0].decode()), (0, blocks))
                self.doCleanups()

    def test_list_workers_that_run_out_of_memory_answer_why(self):
        self.start("worker:1:0:mfile_cmder,worker:1:0:rdir_cmder")
        c = self.conn()
        with open(os.path.join(self.tmp, "short"), "wb") as f:
            f.write(b"abc")
        reads = self.tmp.encode() + b"\tshort\t10\0"
        self.assertEqual(self.i2(c, MFILE_OPEN, b"65536\t3000\0")[0], 0)
        self.assertEqual(self.i2(c, MFILE_READ, reads)[0], 0)
        self.assert_answer(self.i2(c, MFILE_RET, olen=65536),
                           "the list's worker ran out of memory; the list's later items were "
                           "not carried out")
        # The next list is carried out and answered.
        self.assertEqual(self.i2(c, MFILE_READ, reads)[0], 0)
        e, _, data = self.i2(c, MFILE_RET, olen=65536)
        self.assertEqual((e, data), (0, struct.pack(">I", 3) + b"abc"))
        # A listing whose worker runs out ends with that status in place of
        # its count.
        root = self.tmp.encode()
        self.assertEqual(self.i2(c, RDIR_OPEN, root + b"\t200\t20000\t\t\t\t\t\t\t-1\0")[0], 0)
        listed = b""
        while not listed.endswith(b"\r\r"):
            e, text, data = self.i2(c, RDIR_READ, olen=65536)
            self.assertEqual(e, 0, text)
            self.assertTrue(data, listed)
            listed += data
        self.assertTrue(listed.endswith(b"X %d\r\r" % NO_MEMORY), listed[-40:])

    def test_an_open_text_without_memory_to_read_it_answers_no_memory(self):
        # Fields enough to make the reading of the text allocate more than
        # any other step of the request (its buffer included).
        many = b"\t0" * 150000
        cases = [(MFILE_OPEN, b"65536\t3000"),
                 (RDIR_OPEN, b"%s\t0\t20000\t\t\t\t\t\t\t-1")]
        for code, text in cases:
            with self.subTest(code=code):
                self.start("alloc:1:%d:kpp_cli" % (1 << 20))
                text = (text % self.tmp.encode() if b"%s" in text else text) + many
                c = self.conn()
                self.assert_answer(self.i2(c, code, text + b"\0"),
                                   "no memory to read the open text")
                self.assertEqual(self.i2(c, code, text + b"\0")[0], 0, "the next is taken")
                self.doCleanups()

if __name__ == "__main__":
    unittest.main()
