"""Listing sessions (ioctl2 10120-10123) and multi-file sessions
(10130-10141) through the independent Python peer and through the project's
client (kp_cli_run) against kp_test_srv. Every listing record is compared
field by field with python's own view of the same tree (os.lstat,
os.listxattr, os.readlink), on names holding tabs, newlines and bytes that
are not UTF-8.

KP_TEST_SRV names the server program, KP_CLI_RUN the client driver (by
default the one beside the server program); KP_TEST_TMP a scratch folder."""

import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rdir_peer import Conn, bfs, comparable, esc, expected, parse_tree, unesc  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CLI_RUN = os.environ.get("KP_CLI_RUN") or os.path.join(
    os.path.dirname(os.environ.get("KP_TEST_SRV", "")), "kp_cli_run")
WAIT = 60.0

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
DAVE, DAVE_PW = "dave", "dave-pw.3"  # denied data/tree/secret/
ROGER, ROGER_PW = "roger", "roger-pw.1"  # may not write

RDIR_OPEN, RDIR_CLOSE, RDIR_ENUM, RDIR_READ = 10120, 10121, 10122, 10123
MFILE_OPEN, MFILE_CLOSE, MFILE_RET = 10130, 10131, 10132
MFILE_READ, MFILE_MKDIRS, MFILE_WRITE, MFILE_REMOVE = 10133, 10134, 10135, 10136
MFILE_CLEAN, MFILE_SYNC, MFILE_LINK = 10138, 10140, 10141
TREE, XATTR = 0x200, 0x2
EINVAL, EBADF, EACCES, EROFS, ENOENT = -2, -4, -10, -113, -102
NOT_A_FOLDER = -38  # a folder asked for where another entry stands
T_DIR, T_FILE, T_DEV, T_LINK, T_SPARSE = 1, 2, 3, 0x100, 0x400


class Driver:
    """kp_cli_run on one connection, fed one line at a time."""

    def __init__(self, url):
        self.log = tempfile.TemporaryFile(dir=os.environ.get("KP_TEST_TMP") or None)
        self.proc = subprocess.Popen([CLI_RUN, url], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)

    def run(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            self.log.seek(0)
            raise AssertionError("kp_cli_run ended at [%s]: %s"
                                 % (line, self.log.read().decode(errors="replace")[-4000:]))
        return json.loads(out)

    def finish(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()
        self.log.close()
        return rc


class RdirCase(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="rdir.", dir=base)
        os.chmod(self.tmp, 0o755)
        self.data = os.path.join(self.tmp, "data")
        self.tree_root = os.path.join(self.data, "tree")
        os.makedirs(self.tree_root)
        self.secret = os.path.join(self.tree_root, "secret")
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=1\npath_deny_rule=%s/\n"
                    % (DAVE, DAVE_PW, self.secret))
            f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (ROGER, ROGER_PW))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        self.srv = frames.Server("--conf", conf, "--ver", "1.8.12.0")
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

    def driver(self, user=ALICE, pw=ALICE_PW):
        return Driver("kpp://%s:%s@127.0.0.1:%d/" % (user, pw, self.srv.kpp))

    def make_tree(self):
        """Files, folders, links, a fifo and names with tabs, newlines,
        backslashes and bytes that are not UTF-8."""
        r = os.fsencode(self.tree_root)
        for d in (b"sub", b"sub/deeper", b"empty", b"dir\nwith newline", b"secret"):
            os.makedirs(os.path.join(r, d))
        files = {b"plain.txt": b"hello", b"a\tb": b"tab", b"n\nl": b"", b"bad\xff\xfe": b"x" * 10,
                 b"back\\slash": b"\\", b"sub/in.c": b"int x;", b"sub/deeper/d.tmp": b"",
                 b"dir\nwith newline/f": b"1", b"secret/key": b"k"}
        for name, body in files.items():
            with open(os.path.join(r, name), "wb") as f:
                f.write(body)
        os.symlink(b"plain.txt", os.path.join(r, b"lfile"))
        os.symlink(b"sub", os.path.join(r, b"ldir"))
        os.symlink(b"/nonexistent/x", os.path.join(r, b"dangling"))
        os.mkfifo(os.path.join(r, b"fifo"))
        try:
            os.setxattr(os.path.join(r, b"plain.txt"), "user.kp", b"abc")
            self.has_xattr = True
        except OSError:
            self.has_xattr = False  # the scratch file system keeps none
        return r

    def check_tree(self, data, root, hidden=(), with_xattr=False):
        """The listing against python's walk, record by record."""
        events = parse_tree(data)
        want = []
        for rel, dirs, others in bfs(root, hidden):
            want.append(("O", esc(rel or b"/")))
            want += [("D", n) for n in dirs] + [("F", n) for n in others]
            want.append(("E", 0))
        want += [("X", 0), ("END", None)]
        got = []
        folder = None
        for k, v in events:
            if k == "O":
                folder = root + (b"" if v == b"/" else unesc(v))
            if k in ("D", "F"):
                self.assertEqual(len(v), 17, v)
                name = next(n for n in os.listdir(folder) if esc(n) == v[0])
                self.assertEqual(comparable(v), comparable(expected(folder, name, with_xattr)),
                                 (folder, name))
                got.append((k, name))
            else:
                got.append((k, v))
        self.assertEqual(got, want)
        # Every entry os.walk finds, and no other.
        walked = set()
        for top, dirs, files in os.walk(root):
            if any(top == h or top.startswith(h + b"/") for h in hidden):
                continue
            rel = top[len(root):]
            walked |= {(rel, n) for n in dirs + files if os.path.join(top, n) not in hidden}
        listed = set()
        rel = None
        for k, v in events:
            if k == "O":
                rel = b"" if v == b"/" else unesc(v)
            elif k in ("D", "F"):
                listed.add((rel, next(n for n in os.listdir(root + rel) if esc(n) == v[0])))
        self.assertEqual(listed, walked)


class Listings(RdirCase):
    def test_tree_records_match_python_for_both_clients(self):
        root = self.make_tree()
        c = self.conn()
        r = c.rdir_open(root, TREE | XATTR)
        self.assertEqual((r["errno"], r["errno_str"]), (0, ""), r)
        self.check_tree(c.tree(), root, with_xattr=True)
        # Small pieces: whole lines only, and the same listing.
        r = c.rdir_open(root, TREE)
        self.assertEqual(r["errno"], 0, r)
        self.check_tree(c.tree(olen=300), root)

        d = self.driver()
        a = d.run("rdir_open hex:%s 200" % root.hex())
        self.assertEqual(a["ret"], 0, a)
        a = d.run("rdir_all 65536")
        self.assertGreater(a["ret"], 0, a)
        self.check_tree(bytes.fromhex(a["data"]), root)
        self.assertEqual(d.run("rdir_close")["ret"], 0)
        self.assertEqual(d.finish(), 0)

    def test_content_hashes(self):
        root = self.make_tree()
        c = self.conn()
        self.assertEqual(c.rdir_open(root, TREE | 0x10, algo=b"md5")["errno"], 0)
        hashes = {}
        folder = None
        for k, v in parse_tree(c.tree()):
            if k == "O":
                folder = v
            elif k == "F" and folder == b"/":
                hashes[v[0]] = v[16]
        self.assertEqual(hashes[b"plain.txt"].lower(), hashlib.md5(b"hello").hexdigest().encode())
        self.assertEqual(hashes[esc(b"bad\xff\xfe")].lower(),
                         hashlib.md5(b"x" * 10).hexdigest().encode())
        self.assertEqual(hashes[b"fifo"], b"", "only plain files are read")

    def test_denied_subtrees_are_neither_shown_nor_entered(self):
        root = self.make_tree()
        c = self.conn(DAVE, DAVE_PW)
        self.assertEqual(c.rdir_open(root, TREE)["errno"], 0)
        data = c.tree()
        self.assertNotIn(b"key", data)
        self.check_tree(data, root, hidden=(os.fsencode(self.secret),))
        r = c.rdir_open(os.fsencode(self.secret), TREE)
        self.assertEqual((r["errno"], r["errno_str"]),
                         (EACCES, "Permission denied (blocked by rule)"))

    def test_one_folder_at_a_time_and_refusals(self):
        root = self.make_tree()
        c = self.conn(DAVE, DAVE_PW)
        self.assertEqual(c.rdir_open(root, 0, wait=200)["errno"], 0)

        def folder():
            parts = {b"F": b"", b"D": b""}
            while not all(p.endswith(b"\r0") for p in parts.values()):
                r = c.ioctl2(RDIR_READ, olen=1 << 16)
                self.assertEqual(r["errno"], 0, r)
                self.assertTrue(r["data"], parts)
                parts[r["data"][:1]] += r["data"][1:]
            return {k: [ln.split(b"\t")[0] for ln in v[:-2].split(b"\n") if ln]
                    for k, v in parts.items()}

        got = folder()
        self.assertEqual(sorted(got[b"D"]), sorted(esc(n) for n in (
            b"sub", b"empty", b"dir\nwith newline")))
        self.assertIn(esc(b"bad\xff\xfe"), got[b"F"])
        self.assertEqual(c.ioctl2(RDIR_READ, olen=4096)["data"], b"", "nothing within the wait")
        cases = [(root + b"/sub", 0), (os.fsencode(self.secret), EINVAL),
                 (os.fsencode(self.data), EINVAL), (root + b"/../tree2", EINVAL),
                 (root + b"x", EINVAL)]
        for path, code in cases:
            self.assertEqual(c.ioctl2(RDIR_ENUM, path)["errno"], code, path)
        self.assertEqual(folder()[b"F"], [b"in.c"])
        r = c.ioctl2(RDIR_READ, olen=1)
        self.assertEqual(r["errno"], -41, "a line never fits one byte")

    def test_filters_and_requests_without_a_session(self):
        root = self.make_tree()
        c = self.conn()
        for code in (RDIR_ENUM, RDIR_READ):
            self.assertEqual(c.ioctl2(code, olen=100)["errno"], EBADF)
        r = c.rdir_open(root, TREE, lists=("*.C|*.txt", "", "/sub/", "/sub/deeper/"))
        self.assertEqual(r["errno"], 0, r)
        names = [(k, v[0] if isinstance(v, list) else v) for k, v in parse_tree(c.tree())]
        self.assertEqual(names, [("O", b"/"), ("D", b"sub"), ("F", b"plain.txt"), ("E", 0),
                                 ("O", b"/sub"), ("F", b"in.c"), ("E", 0), ("X", 0),
                                 ("END", None)])
        self.assertEqual(c.ioctl2(RDIR_OPEN, b"/a\t1")["errno"], EINVAL)
        self.assertEqual(c.ioctl2(RDIR_CLOSE)["errno"], 0)
        self.assertEqual(c.ioctl2(RDIR_READ, olen=100)["errno"], EBADF)

    def test_closing_while_the_workers_run(self):
        root = os.fsencode(self.tree_root)
        for i in range(20):
            d = os.path.join(root, b"d%02d" % i)
            os.mkdir(d)
            for j in range(200):
                os.close(os.open(os.path.join(d, b"f%03d" % j), os.O_CREAT | os.O_WRONLY))
        reads = b"\n".join(b"d%02d/f%03d\t100" % (i, j) for i in range(20) for j in range(200))
        c = self.conn()
        for round_ in range(20):
            self.assertEqual(c.rdir_open(root, TREE if round_ % 2 else 0)["errno"], 0)
            if round_ % 3 == 0:
                self.assertTrue(c.ioctl2(RDIR_READ, olen=4096)["data"])
            self.assertEqual(c.ioctl2(MFILE_OPEN, b"4096\t1000")["errno"], 0)
            self.assertEqual(c.mfile_list(MFILE_READ, root, reads)["errno"], 0)
            self.assertEqual(c.ioctl2(RDIR_CLOSE)["errno"], 0)
            self.assertEqual(c.ioctl2(MFILE_CLOSE)["errno"], 0)
        # Sessions left open end with the connection.
        self.assertEqual(c.rdir_open(root, TREE)["errno"], 0)
        self.assertEqual(c.ioctl2(MFILE_OPEN, b"4096\t1000")["errno"], 0)
        self.assertEqual(c.mfile_list(MFILE_READ, root, reads)["errno"], 0)
        c.close()
        self.conns.remove(c)
        self.assertEqual(self.conn().rdir_open(root, 0)["errno"], 0, "the server still serves")


class MultiFile(RdirCase):
    def test_read_write_clean_and_link_lists(self):
        c = self.conn()
        base = os.fsencode(self.data)
        with open(os.path.join(self.data, "short"), "wb") as f:
            f.write(b"abc")
        self.assertEqual(c.ioctl2(MFILE_OPEN, b"65536\t3000")["errno"], 0)
        self.assertEqual(c.mfile_list(MFILE_READ, base, b"none\t10\nshort\t10")["errno"], 0)
        want = struct.pack(">Ii", 0x80000004, ENOENT) + struct.pack(">I", 3) + b"abc"
        self.assertEqual(c.results(len(want)), want)

        body = os.urandom(5000)
        items = b"out/b\\tin\t%s\t2\t1a4\t80\t0\t5f5e1000\t5f5e1000\t0\t0\t" % (
            base64.b64encode(body))
        self.assertEqual(c.mfile_list(MFILE_WRITE, base + b"/w", items)["errno"], 0)
        self.assertEqual(c.results(7), b"0\t5000\n")
        with open(os.path.join(self.data, "w", "out", "b\tin"), "rb") as f:
            self.assertEqual(f.read(), body)

        # A list text that begins with a tab works under the previous base.
        self.assertEqual(c.mfile_list(MFILE_LINK, None, b"twin\tout/b\\tin")["errno"], 0)
        self.assertEqual(c.results(), b"0\t")
        self.assertEqual(os.stat(os.path.join(self.data, "w", "twin")).st_nlink, 2)

        os.mkdir(os.path.join(self.data, "w", "keepdir"))
        self.assertEqual(c.mfile_list(MFILE_CLEAN, base + b"/w", b"")["errno"], 0)
        self.assertEqual(c.results(5), b"F\t0\t$")
        self.assertEqual(sorted(os.listdir(os.path.join(self.data, "w"))), ["keepdir", "out"])
        self.assertEqual(c.mfile_list(MFILE_SYNC, base, b"D w\nX what\nC never")["errno"], 0)
        self.assertEqual(c.results(), b"0\t")
        self.assertFalse(os.path.exists(os.path.join(self.data, "w")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "never")))
        self.assertEqual(c.ioctl2(MFILE_CLOSE)["errno"], 0)
        self.assertEqual(c.mfile_list(MFILE_READ, base, b"short\t1")["errno"], EBADF)

    def test_a_link_of_a_name_to_itself_changes_nothing(self):
        top = os.path.join(self.data, "stand")
        os.mkdir(top)
        with open(os.path.join(top, "X"), "wb") as f:
            f.write(b"keep")
        c = self.conn()
        self.assertEqual(c.ioctl2(MFILE_OPEN, b"4096\t30000")["errno"], 0)
        self.assertEqual(c.mfile_list(MFILE_LINK, os.fsencode(top), b"X\tX")["errno"], 0)
        self.assertEqual(c.results(), b"0\t")
        with open(os.path.join(top, "X"), "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertEqual(os.stat(os.path.join(top, "X")).st_nlink, 1)
        self.assertEqual(os.listdir(top), ["X"])

    def test_a_link_folder_whose_name_begins_with_a_digit(self):
        """The hard-link list's base text is the base, a NUL and the folder
        of the new names, escaped: before a folder such as 34dir the NUL is
        written \\000, or the reader would take the digits into it."""
        top = os.path.join(self.data, "stand")
        os.makedirs(os.path.join(top, "34dir"))
        with open(os.path.join(top, "f"), "wb") as f:
            f.write(b"one file")
        c = self.conn()
        self.assertEqual(c.ioctl2(MFILE_OPEN, b"4096\t30000")["errno"], 0)
        base = os.fsencode(top) + b"\\000" + b"34dir"
        self.assertEqual(c.mfile_list(MFILE_LINK, base, b"peer\tf")["errno"], 0)
        self.assertEqual(c.results(), b"0\t")
        # The project's client writes the base text itself.
        d = self.driver()
        self.assertEqual(d.run("mfile_open 4096 30000")["ret"], 0)
        a = d.run("mfile_links hex:%s 34dir %s" % (os.fsencode(top).hex(), b"client\tf".hex()))
        self.assertEqual(a["ret"], 0, a)
        self.assertEqual(bytes.fromhex(d.run("mfile_ret 4096")["data"]), b"0\t")
        self.assertEqual(d.run("mfile_close")["ret"], 0)
        self.assertEqual(d.finish(), 0)
        self.assertEqual(sorted(os.listdir(os.path.join(top, "34dir"))), ["client", "peer"])
        self.assertEqual(os.stat(os.path.join(top, "f")).st_nlink, 3)

    def test_sync_folders_at_names_links_hold(self):
        """A folder item at a name a link holds makes nothing where the link
        leads: refused for a dangling link (os.mkdir refuses both names);
        for a link to a folder, that folder is taken as it is, as mkdir -p
        takes it."""
        top = os.path.join(self.data, "stand")
        os.mkdir(top)
        os.mkdir(os.path.join(top, "real"))
        os.symlink("made_here", os.path.join(top, "dangling"))
        os.symlink("real", os.path.join(top, "to_real"))
        for name in ("dangling", "to_real"):
            with self.assertRaises(FileExistsError):
                os.mkdir(os.path.join(top, name))
        c = self.conn()
        self.assertEqual(c.ioctl2(MFILE_OPEN, b"4096\t30000")["errno"], 0)
        items = b"C dangling\nC to_real\nC real\nC new"
        self.assertEqual(c.mfile_list(MFILE_SYNC, os.fsencode(top), items)["errno"], 0)
        want = b"%d\t0\t0\t0\t" % NOT_A_FOLDER
        self.assertEqual(c.results(len(want)), want)
        self.assertEqual(os.readlink(os.path.join(top, "dangling")), "made_here")
        self.assertEqual(os.readlink(os.path.join(top, "to_real")), "real")
        self.assertEqual(os.listdir(os.path.join(top, "real")), [])
        self.assertTrue(os.path.isdir(os.path.join(top, "new")))
        self.assertEqual(sorted(os.listdir(top)), ["dangling", "new", "real", "to_real"])

    def test_refusals(self):
        base = os.fsencode(self.data)
        c = self.conn(ROGER, ROGER_PW)
        self.assertEqual(c.ioctl2(MFILE_OPEN, b"4096")["errno"], EINVAL, "two fields at least")
        for size in (b"0", b"4", b"2147483647", b"-5"):
            self.assertEqual(c.ioctl2(MFILE_OPEN, size + b"\t100")["errno"], EINVAL, size)
        self.assertEqual(c.ioctl2(MFILE_OPEN, b"4096\t100")["errno"], 0)
        self.assertEqual(c.mfile_list(MFILE_SYNC, base, b"C x")["errno"], EROFS)
        self.assertEqual(c.ioctl2(MFILE_SYNC, b"no tab")["errno"], -1)
        self.assertEqual(c.ioctl2(MFILE_RET, olen=100)["data"], b"", "nothing posted")

    def test_project_client_agrees(self):
        base = os.fsencode(self.data)
        with open(os.path.join(self.data, "f"), "wb") as f:
            f.write(b"0123456789")
        d = self.driver()
        self.assertEqual(d.run("mfile_open 4096 2000")["ret"], 0)
        a = d.run("mfile_list %d hex:%s %s" % (MFILE_READ, base.hex(), b"f\t4".hex()))
        self.assertEqual(a["ret"], 0, a)
        a = d.run("mfile_ret 4096")
        self.assertEqual(bytes.fromhex(a["data"]), struct.pack(">I", 4) + b"0123", a)
        a = d.run("mfile_list %d - %s" % (MFILE_REMOVE, b"f".hex()))
        self.assertEqual(a["ret"], 0, a)
        self.assertEqual(bytes.fromhex(d.run("mfile_ret 4096")["data"]), b"0\t")
        self.assertFalse(os.path.exists(os.path.join(self.data, "f")))
        self.assertEqual(d.run("mfile_close")["ret"], 0)
        self.assertEqual(d.finish(), 0)


if __name__ == "__main__":
    unittest.main()
