"""opendir, opendir2, readdir, readdir2 and closedir through the independent
Python peer against kp_test_srv loading a real configuration. Listings are
checked line by line against python's os.scandir / os.lstat of the same
folders.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import fnmatch
import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from rdir_peer import T_DIR, T_FILE, T_LINK, T_SPARSE, esc, kind  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
CAROL, CAROL_PW = "carol", "carol-pw.5"  # only data/pub/

CMD_IOCTL2, CMD_SEEK, CMD_OPEN2, CMD_IOCTL = 8, 15, 25, 20
CMD_OPENDIR, CMD_READDIR, CMD_CLOSEDIR, CMD_READDIR2, CMD_OPENDIR2 = 41, 42, 43, 44, 45
PACK = 10001
EINVAL, EBADF, EOVERFLOW = -2, -4, -41
INVALID = "Invalid handle."
BLOCKED = "Permission denied (blocked by rule)"
BIG = 1 << 20
SLACK = 640

T_SUBDIR = 0x1000


def escape(name):
    """A name's field: the tab form when the name holds a separator or a
    backslash, else the name as it is."""
    if not any(c in name for c in "\t\n\r\\"):
        return name
    return os.fsdecode(esc(os.fsencode(name)))


def expected(folder, name, flags=0):
    """The fields of name's line as python sees it: a list of strings."""
    full = os.path.join(folder, name)
    st = os.lstat(full)
    t = kind(st.st_mode)
    target = ""
    if stat.S_ISLNK(st.st_mode):
        target = os.readlink(full)
        if flags & 2 and not target.startswith("/"):
            target = os.path.join(folder, target)
        try:
            t = kind(os.stat(full).st_mode)
        except OSError:
            pass
        t |= T_LINK
    if stat.S_ISDIR(st.st_mode):
        if flags & 0x20:
            with os.scandir(full) as it:
                if any(e.is_dir(follow_symlinks=False) for e in it):
                    t |= T_SUBDIR
    elif st.st_size > st.st_blocks * 512:
        t |= T_SPARSE
    short = [t, st.st_mode, st.st_uid, st.st_gid, int(st.st_atime_ns // 10**9),
             int(st.st_mtime_ns // 10**9), int(st.st_ctime_ns // 10**9), st.st_size]
    long_ = short + [st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9,
                     st.st_nlink, st.st_dev, st.st_rdev, st.st_ino, st.st_blksize, st.st_blocks]
    return ([str(v) for v in short] + [escape(name), escape(target)],
            [str(v) for v in long_] + [escape(name), escape(target)])


def comparable(fields):
    """fields with the access time blanked where the listing itself moves it:
    reading a folder or a link's target touches them."""
    out = list(fields)
    t = int(out[0])
    if t & T_LINK or t & 0xff == T_DIR:
        out[4] = "*"
        if len(out) == 19:
            out[8] = "*"
    return out


def names_of(folder, pattern="", flags=0):
    """Names os.scandir lists that pass the pattern and the kind filters."""
    pats = [p for p in pattern.split("|")] if pattern else None
    out = set()
    for n in [".", ".."] + [e.name for e in os.scandir(folder)]:
        if pats is not None and not any(fnmatch.fnmatchcase(n, p) for p in pats):
            continue
        try:
            is_dir = stat.S_ISDIR(os.stat(os.path.join(folder, n)).st_mode)
        except OSError:
            is_dir = False
        sel = flags & 0x300
        if (sel == 0x100 and is_dir) or (sel == 0x200 and not is_dir):
            continue
        out.add(n)
    return out


class Conn:
    def __init__(self, port, user, pw):
        self.c = Client(port, timeout=60.0)
        r = self.c.request(1, [("user", STRING, user), ("passwd", STRING, pw)])
        assert r["errno"] == 0, r
        self.packed = False

    def close(self):
        self.c.close()

    def use_lz4(self):
        """True when the server packs with lz4 from now on."""
        r = self.c.request(CMD_IOCTL, [("fd", INT64, 0), ("cmd", INT32, PACK),
                                       ("len", INT32, 4), ("data", BINARY, b"lz4\0")])
        self.packed = r["errno"] == 0
        return self.packed

    def opendir(self, path, pattern="", flag=None):
        if flag is None:
            return self.c.request(CMD_OPENDIR, [("path", STRING, path),
                                                ("pattern", STRING, pattern)])
        return self.c.request(CMD_OPENDIR2, [("path", STRING, path), ("pattern", STRING, pattern),
                                             ("flag", INT32, flag)])

    def readdir(self, fd, n, long_lines=False):
        """(reply, text without its NUL)."""
        r = self.c.request(CMD_READDIR2 if long_lines else CMD_READDIR,
                           [("fd", INT64, fd), ("len", INT32, n)])
        data = r["data"]
        if self.packed:
            import lz4.block
            data = lz4.block.decompress(data, uncompressed_size=r["len"]) if r["len"] else b""
        assert len(data) == r["len"], (len(data), r)
        if r["len"]:
            assert data.endswith(b"\0"), data[-10:]
            data = data[:-1]
        return r, data.decode("utf-8", "surrogateescape")

    def closedir(self, fd):
        return self.c.request(CMD_CLOSEDIR, [("fd", INT64, fd)])

    def opened(self, path, pattern="", flag=None):
        r = self.opendir(path, pattern, flag)
        assert r["errno"] == 0 and r["errno_str"] == "" and r["fd"] != 0, r
        assert r["fd"] >> 32 == 0, r
        return r["fd"]

    def listing(self, fd, n=BIG, long_lines=False):
        """Every line up to the end line, and the replies' texts."""
        lines, texts = [], []
        for _ in range(1000000):
            r, text = self.readdir(fd, n, long_lines)
            assert (r["errno"], r["errno_str"]) == (0, ""), r
            assert text.endswith("\n") and len(text) + 1 <= n, (n, text[-80:])
            texts.append(text)
            part = text.split("\n")[:-1]
            if "" in part:
                assert part.index("") == len(part) - 1, "the end line is the last one"
                return lines + part[:-1], texts
            lines += part
        raise AssertionError("no end line")


class DirCase(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="dir.", dir=base)
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(self.data, "pub"))
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=1\npath_allow_rule=%s/pub/\n"
                    % (CAROL, CAROL_PW, self.data))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        self.srv = frames.Server("--conf", conf)
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def conn(self, user=ALICE, pw=ALICE_PW):
        c = Conn(self.srv.kpp, user, pw)
        self.conns.append(c)
        return c

    def folder(self, name):
        p = os.path.join(self.data, name)
        os.makedirs(p)
        return p

    def mixed(self, name):
        """A folder of every kind of entry the lines describe (ten of them)."""
        p = self.folder(name)
        with open(os.path.join(p, "a.txt"), "wb") as f:
            f.write(b"x" * 1000)
        open(os.path.join(p, "b.log"), "wb").close()
        os.mkdir(os.path.join(p, "sub"))
        os.mkdir(os.path.join(p, "sub", "inner"))
        os.mkdir(os.path.join(p, "empty"))
        os.symlink("a.txt", os.path.join(p, "lfile"))
        os.symlink("sub", os.path.join(p, "ldir"))
        os.symlink("/nonexistent/x", os.path.join(p, "dangling"))
        os.mkfifo(os.path.join(p, "fifo"))
        with open(os.path.join(p, "sparse"), "wb") as f:
            f.truncate(1 << 40)  # a hole: hashing it would never end
        os.utime(os.path.join(p, "a.txt"), ns=(1234567890123456789, 1500000000987654321))
        with open(os.path.join(p, "A.TXT"), "wb") as f:
            f.write(b"y")
        return p

    def check_lines(self, folder, lines, long_lines, flags=0):
        """Every line against os.lstat: 10 or 19 fields, each name once.
        ".." (the shared scratch folder) is compared by name and type only."""
        real = {escape(n): n for n in os.listdir(folder) + [".", ".."]}
        seen = {}
        for line in lines:
            fields = line.split("\t")
            self.assertEqual(len(fields), 19 if long_lines else 10, line)
            name = fields[-2]
            self.assertNotIn(name, seen, "listed twice")
            seen[name] = fields
        for name, fields in seen.items():
            want = expected(folder, real[name], flags)[1 if long_lines else 0]
            if name == "..":
                self.assertEqual(int(fields[0]) & 0xff, T_DIR)
                continue
            self.assertEqual(comparable(fields), comparable(want), name)
        return set(seen)


class Listings(DirCase):
    def test_folders_of_0_10_and_100000_entries_match_scandir(self):
        c = self.conn()
        empty = self.folder("none")
        mixed = self.mixed("mixed")
        many = self.folder("many")
        for i in range(100000):
            os.close(os.open(os.path.join(many, "f%06d" % i), os.O_CREAT | os.O_WRONLY))
        for folder in (empty, mixed, many):
            for long_lines in (False, True):
                fd = c.opened(folder)
                lines, texts = c.listing(fd, BIG, long_lines)
                names = self.check_lines(folder, lines, long_lines)
                self.assertEqual(names, names_of(folder), folder)
                if folder != many:
                    self.assertEqual(len(texts), 1, "a small folder fits one reply")
                # After the end every read answers the end line alone.
                r, text = c.readdir(fd, BIG, long_lines)
                self.assertEqual((r["errno"], r["len"], text), (0, 2, "\n"))
                self.assertEqual(c.closedir(fd), {"errno": 0, "errno_str": "Success."})
        self.assertEqual(len(names_of(many)), 100002)

    def test_packed_listing_equals_plain(self):
        mixed = self.mixed("mixed")
        plain = self.conn()
        packed = self.conn()
        if not packed.use_lz4():
            self.skipTest("this server has no compressor switch")
        for long_lines in (False, True):
            a = plain.listing(plain.opened(mixed), BIG, long_lines)[0]
            b = packed.listing(packed.opened(mixed), BIG, long_lines)[0]
            # The first listing may move the access times the second shows.
            def norm(lines):
                return sorted(tuple(comparable(l.split("\t"))) if l else () for l in lines)
            self.assertEqual(norm(a), norm(b))

    def test_patterns_and_flags(self):
        c = self.conn()
        mixed = self.mixed("mixed")
        cases = [
            ("", None), ("", 0), ("*.txt|*.log", None), ("*.txt|*.log", 0x200),
            ("?.txt", 0), ("nothing*", 0), ("*", 0x100), ("*", 0x200), ("*", 0x300),
            ("", 2), ("", 0x20), ("", 0x22 | 0x100),
        ]
        for pattern, flag in cases:
            with self.subTest(pattern=pattern, flag=flag):
                fd = c.opened(mixed, pattern, flag)
                lines = c.listing(fd, BIG, True)[0]
                names = self.check_lines(mixed, lines, True, flag or 0)
                self.assertEqual(names, names_of(mixed, pattern, flag or 0))
                c.closedir(fd)
        # Case matters: a.TXT-style names stay out of *.txt.
        fd = c.opened(mixed, "*.txt")
        names = {ln.split("\t")[-2] for ln in c.listing(fd)[0]}
        self.assertEqual(names, {"a.txt"})

    def test_attribute_and_hash_flags_change_nothing_and_cost_nothing(self):
        # The lines carry no attributes or hashes: asking for them lists the
        # same lines at once (a 1 TiB hole would take minutes to hash).
        c = self.conn()
        mixed = self.mixed("mixed")
        def lines(flag):
            got = c.listing(c.opened(mixed, "", flag), BIG, True)[0]
            return sorted(comparable(ln.split("\t")) for ln in got)
        base = lines(0)
        for flag in (0x4, 0x40, 0x44):
            self.assertEqual(lines(flag), base, hex(flag))

    def test_separators_in_names_cannot_forge_lines(self):
        c = self.conn()
        p = self.folder("odd")
        for n in ("tab\there", "new\nline", "cr\rx", "back\\slash", "2\t0\t0\t0\n\n"):
            open(os.path.join(p, n), "wb").close()
        lines = c.listing(c.opened(p))[0]
        self.assertEqual(self.check_lines(p, lines, False),
                         {".", "..", "tab\\there", "new\\nline", "cr\\rx", "back\\\\slash",
                          "2\\t0\\t0\\t0\\n\\n"})


class Lengths(DirCase):
    def test_a_length_for_one_line_lists_everything_once(self):
        c = self.conn()
        p = self.folder("lens")
        for i in range(40):
            open(os.path.join(p, "n" * (1 + i * 5)), "wb").close()
        whole = c.listing(c.opened(p), BIG, True)[0]
        longest = max(len(ln) + 1 for ln in whole)
        fd = c.opened(p)
        lines, texts = c.listing(fd, longest + 1, True)
        self.assertEqual(lines, whole, "same order, nothing lost or doubled")
        for t in texts[:-1]:
            self.assertEqual(t.count("\n"), 1, "one whole line per reply")

    def test_spare_room_rule_and_held_back_lines(self):
        c = self.conn()
        p = self.folder("spare")
        for i in range(300):
            open(os.path.join(p, "entry-%04d" % i), "wb").close()
        whole = c.listing(c.opened(p), BIG, False)[0]
        fd = c.opened(p)
        lines, texts = c.listing(fd, 1000, False)
        self.assertEqual(lines, whole)
        for t in texts[:-1]:
            self.assertGreaterEqual(len(t) + SLACK, 1000, "a reply stops at 360 bytes")
        # A length below the next line: refused, and the line still waits.
        fd = c.opened(p)
        r, _ = c.readdir(fd, 20)
        self.assertEqual((r["errno"], r["len"]), (EOVERFLOW, 0), r)
        r, text = c.readdir(fd, 20)
        self.assertEqual(r["errno"], EOVERFLOW)
        lines = c.listing(fd, BIG)[0]
        self.assertEqual(lines, whole)

    def test_out_of_range_lengths_are_refused_before_allocation(self):
        c = self.conn()
        fd = c.opened(self.data)
        for n in (-1, -(1 << 31), 0x7FFFFFFF, 0x1000000):
            r, text = c.readdir(fd, n)
            self.assertEqual((r["errno"], r["len"], text), (EINVAL, 0, ""), n)
        for n in (0, 1):
            r, _ = c.readdir(fd, n)
            self.assertEqual((r["errno"], r["len"]), (EOVERFLOW, 0), n)
        # None of that moved the listing on.
        self.assertEqual(c.listing(fd)[0].__len__(), len(names_of(self.data)))


class Handles(DirCase):
    def test_invalid_stale_foreign_and_file_handles(self):
        c = self.conn()
        other = self.conn()
        fd = c.opened(self.data)
        c.closedir(fd)
        theirs = other.opened(self.data)
        with open(os.path.join(self.data, "f"), "wb") as f:
            f.write(b"abc")
        r = c.c.request(CMD_OPEN2, [("path", STRING, os.path.join(self.data, "f")),
                                    ("flag", INT32, 0), ("mode", INT32, 0o644)])
        self.assertEqual(r["errno"], 0)
        file_fd = r["fd"]
        for bad in (0, 0x7FFFFFFF, fd, theirs, file_fd, (1 << 32) | theirs, -1):
            with self.subTest(fd=bad):
                for long_lines in (False, True):
                    r, text = c.readdir(bad, BIG, long_lines)
                    self.assertEqual((r["errno"], r["errno_str"], r["len"], text),
                                     (EBADF, INVALID, 0, ""))
                self.assertEqual(c.closedir(bad), {"errno": EBADF, "errno_str": INVALID})
        # The file stays open and the other session's listing still works.
        r = c.c.request(CMD_SEEK, [("fd", INT64, file_fd), ("offset", INT64, 0),
                                   ("mode", INT64, 2)])
        self.assertEqual((r["errno"], r["offset"]), (0, 3), r)
        self.assertEqual(len(other.listing(theirs)[0]), len(names_of(self.data)))

    def test_open_failures(self):
        c = self.conn()
        with open(os.path.join(self.data, "plain"), "wb"):
            pass
        for path in (os.path.join(self.data, "missing"), os.path.join(self.data, "plain")):
            r = c.opendir(path)
            self.assertNotEqual(r["errno"], 0, path)
            self.assertNotEqual(r["errno_str"], "")
            self.assertEqual(r["fd"], 0)


class Rules(DirCase):
    def test_paths_outside_the_rules_are_refused(self):
        pub = os.path.join(self.data, "pub")
        os.mkdir(os.path.join(pub, "in"))
        os.mkdir(os.path.join(self.data, "secret"))
        os.symlink(os.path.join(self.data, "secret"), os.path.join(pub, "escape"))
        os.symlink("..", os.path.join(pub, "up"))
        c = self.conn(CAROL, CAROL_PW)
        for path in (self.data, os.path.join(self.data, "secret"), pub + "/../secret",
                     pub + "/escape", pub + "/up", pub + "/up/secret", "/", "/etc",
                     os.path.join(self.data, "pubx")):
            with self.subTest(path=path):
                r = c.opendir(path, "", 0)
                self.assertEqual((r["fd"], r["errno_str"]), (0, BLOCKED), r)
                self.assertNotEqual(r["errno"], 0)
        for path in (pub, pub + "/in", pub + "/in/.."):
            fd = c.opened(path)
            self.assertTrue(c.listing(fd)[0])


if __name__ == "__main__":
    unittest.main()
