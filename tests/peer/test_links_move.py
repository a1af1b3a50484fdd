"""A link a user made stays inside the user's area whatever the user moves
afterwards, through the independent Python peer against kp_test_srv.

The user may write below tree/rw only. lr/X/a/b/l -> ../../../../secret
reaches tree/rw/secret from its own folder and is accepted; one level higher
the same text reaches tree/secret. Each move that would take it there (a
rename of the link, of its folder or of a folder above, a hard link of it,
a multi-file hard link) is refused and leaves the tree as it was; moves that
keep every link inside go through; the admin, who has no rules, moves as
before. A folder too large to judge within rename_walk_max is not moved.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CMD_INIT, CMD_IOCTL2, CMD_IOCTL = 1, 8, 20
RENAME, HARDLINK, SYMLINK = 10016, 10023, 10024
MF_OPEN, MF_RET, MF_LINK = 10130, 10132, 10141
USERS = {"w": "pw-w.x1", "admin": "Adm1n-pw.x"}
OK = (0, "")
MOVED_OUT = (-10, "Permission denied (a link would lead outside the rules from its new place)")
WALK_MAX = 40
TOO_MANY = (-80, "too many entries below the renamed folder to judge (rename_walk_max=%d)"
            % WALK_MAX)
LINK = "lr/X/a/b/l"
TARGET = "../../../../secret"


def esc(data):
    """The tab form of backslash escapes, on bytes."""
    out = bytearray()
    for ch in data:
        out += {0x5C: b"\\\\", 0: b"\\0", 9: b"\\t", 10: b"\\n"}.get(ch, bytes([ch]))
    return bytes(out)


class LinksMove(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="links.", dir=os.environ.get("KP_TEST_TMP") or None)
        os.chmod(self.tmp, 0o755)
        self.tree = os.path.join(os.path.realpath(self.tmp), "tree")
        self.area = os.path.join(self.tree, "rw")
        outside = os.path.join(self.tree, "secret")
        os.makedirs(self.area)
        for p, data in ((outside, b"SECRET"), (self.at("secret"), b"mine")):
            with open(p, "wb") as f:
                f.write(data)
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[w]\npasswd=%s\nwrite_enable=1\npath_allow_rule=%s/\n"
                    % (USERS["w"], self.area))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=admin\npasswd=%s\nuser_conf=%s\nrename_walk_max=%d\n"
                    % (USERS["admin"], users, WALK_MAX))
        self.srv = frames.Server("--conf", conf)
        self.clients = []
        self.c = self.login("w")
        self.make_link()

    def make_link(self):
        """The user's link, made afresh in an area that holds nothing else."""
        for n in os.listdir(self.area):
            if n != "secret":
                shutil.rmtree(self.at(n))
        os.makedirs(self.at("lr/X/a/b"))
        self.assertEqual(self.ioctl(SYMLINK, "%s\t%s" % (self.at(LINK), TARGET)), OK)
        self.assertEqual(os.path.realpath(self.at(LINK)), self.at("secret"))

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def login(self, user):
        c = Client(self.srv.kpp)
        self.clients.append(c)
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, USERS[user])])
        self.assertEqual(r["errno"], 0, r)
        return c

    def at(self, rel):
        return os.path.join(self.area, rel)

    def ioctl(self, cmd, text, c=None):
        r = (c or self.c).request(CMD_IOCTL, [("fd", INT64, 0), ("cmd", INT32, cmd),
                                              ("len", INT32, 0),
                                              ("data", BINARY, text.encode() + b"\0")])
        return r["errno"], r["errno_str"]

    def ioctl2(self, cmd, data=b"", olen=0):
        r = self.c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd),
                                        ("data", BINARY, data + b"\0"), ("olen", INT32, olen)])
        return r["errno"], r["errno_str"], bytes(r.get("data", b""))

    def mfile_link(self, new, existing):
        """A multi-file hard link list of one item: its result text."""
        self.assertEqual(self.ioctl2(MF_OPEN, b"65536\t3000")[:2], OK)
        items = esc(("%s\t%s" % (new, existing)).encode())
        self.assertEqual(self.ioctl2(MF_LINK, esc(self.area.encode()) + b"\t" + items)[:2], OK)
        data = b""
        while not data.endswith(b"\t"):
            e, msg, part = self.ioctl2(MF_RET, olen=1 << 16)
            self.assertEqual((e, msg), OK)
            self.assertTrue(part, "a result comes")
            data += part
        return data.decode()

    def snapshot(self):
        """Every name below tree: its kind, link text and link count."""
        seen = {}
        for top, dirs, files in os.walk(self.tree):
            for n in dirs + files:
                p = os.path.join(top, n)
                st = os.lstat(p)
                link = os.readlink(p) if os.path.islink(p) else None
                seen[os.path.relpath(p, self.tree)] = (st.st_mode >> 12, link, st.st_nlink)
        return seen

    def links_out(self):
        """Links below tree that lead outside rw, read as text and resolved."""
        out = []
        for top, dirs, files in os.walk(self.tree):
            for n in dirs + files:
                p = os.path.join(top, n)
                if not os.path.islink(p):
                    continue
                text = os.path.normpath(os.path.join(top, os.readlink(p)))
                for where in (text, os.path.realpath(p)):
                    if where != self.area and not where.startswith(self.area + "/"):
                        out.append((os.path.relpath(p, self.tree), where))
        return out

    def test_each_move_out_is_refused_and_changes_nothing(self):
        rows = (
            ("rename of the link", lambda: self.ioctl(
                RENAME, "%s\t%s\t0" % (self.at(LINK), self.at("lr/X/a/l")))),
            ("rename of its folder", lambda: self.ioctl(
                RENAME, "%s\t%s\t0" % (self.at("lr/X/a/b"), self.at("lr/X/b")))),
            ("rename of a folder above", lambda: self.ioctl(
                RENAME, "%s\t%s\t0" % (self.at("lr/X"), self.at("lr2")))),
            ("rename of a folder above, replacing", lambda: self.ioctl(
                RENAME, "%s\t%s\t1" % (self.at("lr/X/a"), self.at("lr/a")))),
            ("hard link of the link", lambda: self.ioctl(
                HARDLINK, "%s\t%s" % (self.at("lr/X/a/l2"), self.at(LINK)))),
        )
        for what, move in rows:
            with self.subTest(what):
                self.make_link()
                before = self.snapshot()
                self.assertEqual(move(), MOVED_OUT)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(self.links_out(), [])
        with self.subTest("multi-file hard link"):
            self.make_link()
            before = self.snapshot()
            self.assertEqual(self.mfile_link("lr/X/a/l3", LINK), "-10\t")
            self.assertEqual(self.snapshot(), before)
            self.assertEqual(self.links_out(), [])

    def test_moves_that_keep_links_inside_go(self):
        os.makedirs(self.at("lr/X/a/b/c"))
        rows = (
            (RENAME, "%s\t%s\t0" % (self.at(LINK), self.at("lr/X/a/b/m")), "lr/X/a/b/m"),
            (RENAME, "%s\t%s\t0" % (self.at("lr/X/a/b/m"), self.at("lr/X/a/b/c/m")),
             "lr/X/a/b/c/m"),
            (HARDLINK, "%s\t%s" % (self.at("lr/X/a/b/c/n"), self.at("lr/X/a/b/c/m")),
             "lr/X/a/b/c/n"),
            # A folder renamed in its own folder: every link reaches what it did.
            (RENAME, "%s\t%s\t0" % (self.at("lr/X"), self.at("lr/Y")), "lr/Y/a/b/c/n"),
            # Deeper, the links reach further down, still inside.
            (RENAME, "%s\t%s\t0" % (self.at("lr/Y"), self.at("lr/Z/Y")), "lr/Z/Y/a/b/c/n"),
        )
        os.makedirs(self.at("lr/Z"))
        for cmd, text, link in rows:
            with self.subTest(text):
                self.assertEqual(self.ioctl(cmd, text), OK)
                self.assertTrue(os.path.islink(self.at(link)))
                self.assertEqual(self.links_out(), [])
        self.assertEqual(self.mfile_link("lr/Z/Y/a/b/c/o", "lr/Z/Y/a/b/c/m"), "0\t")
        self.assertTrue(os.path.islink(self.at("lr/Z/Y/a/b/c/o")))
        self.assertEqual(self.links_out(), [])

    def test_a_link_that_climbs_within_the_moved_folder_moves(self):
        # Its target moves with it; an absolute target never changes.
        self.assertEqual(self.ioctl(SYMLINK, "%s\t../sib" % self.at("lr/X/a/b/in")), OK)
        self.assertEqual(self.ioctl(SYMLINK, "%s\t%s" % (self.at("lr/X/a/b/abs"),
                                                         self.at("lr/X"))), OK)
        os.remove(self.at(LINK))
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("lr/X/a"), self.at("a"))), OK)
        self.assertEqual(os.readlink(self.at("a/b/in")), "../sib")
        self.assertEqual(self.links_out(), [])

    def test_the_admin_has_no_rules_to_keep(self):
        admin = self.login("admin")
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at(LINK), self.at("lr/X/a/l")),
                                    c=admin), OK)
        self.assertEqual(os.path.realpath(self.at("lr/X/a/l")),
                         os.path.join(self.tree, "secret"))

    def test_a_folder_too_large_to_judge_stays(self):
        os.makedirs(self.at("big/in"))
        for n in range(WALK_MAX + 1):
            open(self.at("big/in/f%d" % n), "wb").close()
        before = self.snapshot()
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("big"), self.at("lr/big"))),
                         TOO_MANY)
        self.assertEqual(self.snapshot(), before)
        # In its own folder nothing below it reaches elsewhere: no walk.
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("big"), self.at("big2"))), OK)
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("big2"), self.at("big"))), OK)
        os.remove(self.at("big/in/f0"))
        os.remove(self.at("big/in/f1"))
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("big"), self.at("lr/big"))),
                         OK)


if __name__ == "__main__":
    unittest.main()
