"""Paths are opened, not re-named, through the independent Python peer
against kp_test_srv: a block-device name is parsed once and judged on what
is finally opened (no path smuggled in behind '?', no key= value in the
error text or the log), a name swapped for a link while a client opens it
in a loop never yields the denied file, deny rules written through a link
deny, listings hide what the rules deny, and a FIFO does not hold an open.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from shared_file import read_whole  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
CMD_OPEN, CMD_CLOSE, CMD_READ, CMD_STAT, CMD_OPEN2 = 10, 11, 12, 6, 25
CMD_OPENDIR, CMD_READDIR, CMD_CLOSEDIR = 41, 42, 43
PF_RO, PF_RW, PF_CREAT, PF_BDEV = 0x1, 0x4, 0x8, 0x8000
DENIED = (-10, "Permission denied (blocked by rule)")
SECRET = b"DENIED-BYTES"


class Paths(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="paths.", dir=base)
        os.chmod(self.tmp, 0o755)
        self.root = os.path.realpath(os.path.join(self.tmp, "tree"))
        for d in ("ok", "ok/sub", "no"):
            os.makedirs(os.path.join(self.root, d))
        self.put("ok/a", b"allowed")
        self.put("ok/sub/f", b"sub")
        self.put("ok/k.key", b"key")
        self.put("no/secret", SECRET)
        os.symlink(self.at("no/secret"), self.at("ok/to_secret"))
        os.symlink(self.at("ok"), self.at("okl"))
        os.mkfifo(self.at("ok/fifo"))
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[u]\npasswd=pw-u.x1\nwrite_enable=1\n"
                    "path_allow_rule=%s/\npath_deny_rule=%s/,%s\n"
                    % (self.at("ok"), self.at("okl/sub"), self.at("okl/*.key")))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        self.srv = frames.Server("--conf", conf)
        self.c = Client(self.srv.kpp)
        r = self.c.request(1, [("user", STRING, "u"), ("passwd", STRING, "pw-u.x1")])
        self.assertEqual(r["errno"], 0, r)

    def tearDown(self):
        self.c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def at(self, rel):
        return os.path.join(self.root, rel)

    def put(self, rel, data):
        with open(self.at(rel), "wb") as f:
            f.write(data)

    def open(self, name, mode):
        return self.c.request(CMD_OPEN, [("path", STRING, name), ("mode", INT64, mode)])

    def read_all(self, fd):
        r = self.c.request(CMD_READ, [("fd", INT64, fd), ("len", INT32, 4096)])
        self.assertEqual(r["errno"], 0, r)
        return bytes(r["data"][:r["len"]])

    def close_fd(self, fd):
        self.assertEqual(self.c.request(CMD_CLOSE, [("fd", INT64, fd)])["errno"], 0)

    def test_block_name_is_judged_on_what_opens(self):
        secret = self.at("no/secret")
        for name in (self.at("ok/a") + "?x=y://h" + secret + "?",
                     "file://" + self.at("ok/a") + "?x=y://h" + secret + "?",
                     self.at("ok/a") + "?x=y:\\\\h" + secret.replace("/", "\\")):
            with self.subTest(name):
                r = self.open(name, PF_RO | PF_BDEV)
                self.assertEqual(r["errno"], 0, r)
                self.assertEqual(self.read_all(r["fd"]), b"allowed")
                self.close_fd(r["fd"])
        r = self.open(secret + "?x=y://h" + self.at("ok/a"), PF_RO | PF_BDEV)
        self.assertEqual((r["errno"], r["errno_str"], r["fd"]), DENIED + (0,))
        # Created where the name plainly says, and nowhere else.
        r = self.open(self.at("ok/new.img") + "?x=y://h" + self.at("no/made") + "?",
                      PF_RW | PF_CREAT | PF_BDEV)
        self.assertEqual(r["errno"], 0, r)
        self.close_fd(r["fd"])
        self.assertTrue(os.path.isfile(self.at("ok/new.img")))
        self.assertFalse(os.path.exists(self.at("no/made")))

    def test_failed_open_shows_no_key(self):
        for name in (self.at("ok/missing") + "?key=SECRETKEY1&x=y://h/b",
                     self.at("ok/missing") + "?a=b:\\\\h/c&key=SECRETKEY1",
                     self.at("no/x") + "?key=SECRETKEY1"):
            with self.subTest(name):
                r = self.open(name, PF_RO | PF_BDEV)
                self.assertNotEqual(r["errno"], 0)
                self.assertNotIn("SECRETKEY1", r["errno_str"])
        # A request answered after the failures: their log lines are written.
        self.assertEqual(self.c.request(CMD_STAT, [("path", STRING, self.at("ok/a"))])["errno"], 0)
        self.assertNotIn(b"SECRETKEY1", read_whole(self.srv.log))

    def test_swapped_link_never_reaches_the_denied_file(self):
        target = self.at("ok/race")
        self.put("ok/race", b"allowed")
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                tmp_link, tmp_file = self.at("ok/.l"), self.at("ok/.f")
                if os.path.lexists(tmp_link):
                    os.unlink(tmp_link)
                os.symlink(self.at("no/secret"), tmp_link)
                os.rename(tmp_link, target)
                self.put("ok/.f", b"allowed")
                os.rename(tmp_file, target)

        t = threading.Thread(target=swap)
        t.start()
        try:
            seen = set()
            for _ in range(400):
                for mode in (PF_RO, PF_RO | PF_BDEV):
                    r = self.open(target, mode)
                    if r["errno"] != 0:
                        continue
                    seen.add(self.read_all(r["fd"]))
                    self.close_fd(r["fd"])
        finally:
            stop.set()
            t.join()
        self.assertNotIn(SECRET, seen)
        self.assertIn(b"allowed", seen)

    def test_deny_rule_through_a_link_denies(self):
        for rel in ("ok/sub/f", "okl/sub/f", "ok/k.key"):
            with self.subTest(rel):
                r = self.open(self.at(rel), PF_RO)
                self.assertEqual((r["errno"], r["errno_str"]), DENIED)
        r = self.open(self.at("okl/a"), PF_RO)
        self.assertEqual(r["errno"], 0, r)
        self.close_fd(r["fd"])

    def test_listing_hides_denied_entries(self):
        r = self.c.request(CMD_OPENDIR, [("path", STRING, self.at("ok")), ("pattern", STRING, "")])
        self.assertEqual(r["errno"], 0, r)
        names = set()
        while True:
            d = self.c.request(CMD_READDIR, [("fd", INT64, r["fd"]), ("len", INT32, 65536)])
            self.assertEqual(d["errno"], 0, d)
            text = bytes(d["data"][:d["len"]]).rstrip(b"\0").decode()
            lines = text.split("\n")
            done = "" in lines[:-1] or text == "\n"
            names |= {ln.split("\t")[8] for ln in lines if ln}
            if done:
                break
        self.assertEqual(self.c.request(CMD_CLOSEDIR, [("fd", INT64, r["fd"])])["errno"], 0)
        self.assertEqual(names, {".", "..", "a", "fifo"})

    def test_fifo_does_not_hold_an_open(self):
        r = self.open(self.at("ok/fifo"), PF_RO)
        self.assertEqual(r["errno"], 0, r)
        self.close_fd(r["fd"])
        r = self.c.request(CMD_OPEN2, [("path", STRING, self.at("ok/fifo")),
                                       ("flag", INT32, 0), ("mode", INT32, 0)])
        self.assertEqual(r["errno"], 0, r)
        self.close_fd(r["fd"])


if __name__ == "__main__":
    unittest.main()
