"""Random trees listed in all three forms through the independent Python
peer against kp_test_srv: the tree walk (10120 with the tree flag, then
10123), the listing one folder at a time (10120, 10122, 10123) and
opendir/readdir. Each is compared with what os.walk and os.lstat see: the
names of every folder (exact bytes, read back from the tab form), types,
link targets, sizes and the other fields, the order the walk promises
(folders first, then the rest, by name bytes), every folder entered exactly
once and no link followed.

A tree holds names of 1 to 255 bytes with blanks, tabs, newlines,
backslashes and bytes that are not UTF-8, links inside, outside and
dangling, FIFOs, a folder of 200 to 300 entries, a chain 60 folders deep
and chains of long names (12 of 120 bytes, and 255-byte names as deep as
paths allow). It comes from a seed: the fixed seeds run every time,
KP_RDIR_SEED runs that one alone, and every failure names its seed.

KP_TEST_SRV names the server program, KP_CLI_RUN the client driver (by
default the one beside the server program); KP_TEST_TMP a scratch folder."""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rdir_peer import RDIR_READ, Conn, bfs, comparable, expected, parse_tree, unesc  # noqa: E402
import test_dir as readdir_peer  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from test_rdir import Driver  # noqa: E402

SEEDS = (1, 2, 3)
ALICE, ALICE_PW = "alice", "alice-pw.7"
RDIR_ENUM = 10122
TREE = 0x200
EINVAL = -2
WAIT_MS = 30000  # a read's wait for output; met at once unless the listing stalls
# The longest path of an entry: below PATH_MAX, so that os.walk, the
# listings and opendir all reach every entry.
PATH_ROOM = 4000

PLAIN = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+=,~%#@"
ODD = b" \t\n\r\\\x01\x08\x0c\x1b\x7f" + bytes(range(0x80, 0x100))


def seeds():
    s = os.environ.get("KP_RDIR_SEED")
    return (int(s, 0),) if s else SEEDS


def field_bytes(field):
    """The name a readdir field stands for: a field holding a backslash is
    in the tab form, any other is the name itself."""
    return unesc(field) if b"\\" in field else field


def walk_view(root):
    """os.walk's folders and entries relative to root (links not followed)."""
    def fail(e):
        raise e
    folders, entries = set(), set()
    for top, dirs, files in os.walk(root, onerror=fail):
        rel = top[len(root):]
        folders.add(rel)
        entries |= {(rel, n) for n in dirs + files}
    return folders, entries


def serve(tmp, *args, wrapper=()):
    """kp_test_srv whose user alice may read everything in tmp."""
    users = os.path.join(tmp, "users.ini")
    with open(users, "w") as f:
        f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
    conf = os.path.join(tmp, "kpmo.ini")
    with open(conf, "w") as f:
        f.write("[kpmo]\nuser=admin\npasswd=Adm1n-pw.x\nuser_conf=%s\n" % users)
    return frames.Server("--conf", conf, *args, wrapper=wrapper)


# Mounts a FUSE file system at each folder named before "--" and closes the
# server's end at once, then runs the rest.
DEAD_FUSE = ('for m in "$@"; do [ "$m" = -- ] && break; '
             'mount -i -t fuse -o fd=3,rootmode=40000,user_id=0,group_id=0 dead "$m" 3<>/dev/fuse'
             ' || exit 97; shift; done; shift; exec "$@"')


def dead_mounts(folders):
    """A wrapper that runs a program in a mount namespace of its own where
    each of folders is a FUSE mount whose server is gone: every look at it
    fails with ENOTCONN, as at a dead sshfs mount. Nothing of it outlives
    the program. None where this machine cannot make one."""
    if not shutil.which("unshare") or not os.path.exists("/dev/fuse"):
        return None
    wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c", DEAD_FUSE, "sh", *folders,
            "--"]
    probe = subprocess.run(wrap + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wrap if probe.returncode == 0 else None


def client_can_name(path):
    """Whether a client's text names path: the server cleans a client's
    path (blanks around it trimmed, a backslash taken for a separator)."""
    return b"\\" not in path and path == path.strip(b" \t\n\v\f\r")


class Maker:
    """A random tree at root, drawn from rng."""

    def __init__(self, rng, root):
        self.rng = rng
        self.root = root
        self.budget = rng.randint(300, 600)  # entries of the random part
        self.made = 0
        self.outside = []  # links to folders outside the tree
        self.alone = []  # folders that hold a chain of long names alone

    def name(self, folder, taken, lo=1, hi=255, seps=0.0):
        """A new name for folder; seps: the share of its bytes that are
        tabs, newlines and backslashes."""
        room = PATH_ROOM - len(folder) - 1
        hi = min(hi, room)
        if hi < lo:
            return None
        rng = self.rng
        for _ in range(50):
            r = rng.random()
            if r < 0.6:
                n = rng.randint(lo, max(lo, min(hi, 12)))
            elif r < 0.9:
                n = rng.randint(lo, max(lo, min(hi, 100)))
            else:
                n = rng.randint(max(lo, min(hi, 200)), hi)
            odd = rng.choice((0.0, 0.1, 0.5))
            name = bytes(rng.choice(b"\t\n\\") if rng.random() < seps else
                         rng.choice(ODD) if rng.random() < odd else rng.choice(PLAIN)
                         for _ in range(n))
            if name not in taken and name not in (b".", b".."):
                taken.add(name)
                return name
        return None

    def file(self, path):
        rng = self.rng
        with open(path, "wb") as f:
            if rng.random() < 0.05:
                f.truncate(1 << 20)  # a hole
            else:
                f.write(rng.randbytes(rng.choice((0, 1, rng.randint(2, 5000)))))

    def link(self, folder, path, taken):
        rng = self.rng
        depth = folder[len(self.root):].count(b"/")
        r = rng.random()
        if r < 0.3:
            target = rng.choice(sorted(taken))  # a neighbour, or the link itself
        elif r < 0.4:
            target = self.root  # the tree again, were it followed
        elif r < 0.55:
            target = b"/".join([b".."] * (depth + rng.randint(1, 3)))
        elif r < 0.65:
            target = rng.choice((b"/", b"/etc", b"/usr/bin", os.path.dirname(self.root)))
        else:
            target = rng.choice((b"", b"nowhere/")) + self.name(b"", set(), 1, 200)
        os.symlink(target, path)
        real = os.path.realpath(path)
        if os.path.isdir(path) and real != self.root and not real.startswith(self.root + b"/"):
            self.outside.append(path)

    def entry(self, folder, taken, depth_left):
        """One random entry: a file, a folder (filled in turn), a link or a FIFO."""
        name = self.name(folder, taken)
        if name is None:
            return
        path = folder + b"/" + name
        self.made += 1
        r = self.rng.random()
        if r < 0.55:
            self.file(path)
        elif r < 0.72 and depth_left > 0:
            os.mkdir(path)
            self.fill(path, depth_left - 1)
        elif r < 0.92:
            self.link(folder, path, taken)
        else:
            os.mkfifo(path)

    def fill(self, folder, depth_left, count=None):
        rng = self.rng
        taken = set()
        if count is None:
            count = rng.choice((0, 1, 2, rng.randint(3, 12), rng.randint(3, 25)))
            count = min(count, max(0, self.budget - self.made))
        for _ in range(count):
            self.entry(folder, taken, depth_left)
        return taken

    def chain(self, folder, taken, depth, lo, hi, seps=0.0):
        """depth folders one in the other, names of lo to hi bytes, now and
        then an entry beside, and a file at the bottom."""
        for _ in range(depth):
            name = self.name(folder, taken, lo, hi, seps)
            if name is None:
                break
            folder += b"/" + name
            os.mkdir(folder)
            taken = set()
            if self.rng.random() < 0.3:
                self.entry(folder, taken, 0)
        name = self.name(folder, taken)
        if name is not None:
            self.file(folder + b"/" + name)

    def build(self):
        root = self.root
        os.mkdir(root)
        taken = {b"a\tb", b"a\\tb", b"la", b"lb"}
        for n in (b"a\tb", b"a\\tb"):
            self.file(root + b"/" + n)
        os.symlink(b"x\ty", root + b"/la")
        os.symlink(b"x\\ty", root + b"/lb")
        for _ in range(self.rng.randint(20, 60)):
            self.entry(root, taken, 5)
        wide = self.name(root, taken, 1, 40)
        os.mkdir(root + b"/" + wide)
        self.fill(root + b"/" + wide, 0, self.rng.randint(200, 300))
        self.chain(root, taken, 60, 1, 4)
        # The chains of long names also stand alone in a folder each, where
        # a walk of that folder holds nothing else: every path outgrows the
        # one before it. The 255-byte names hold separators, so the deepest
        # paths are longer than 4 KiB in the tab form.
        for depth, size, seps in ((12, 120, 0.0), (20, 255, 0.1)):
            holder = root + b"/" + min({b"chain-%d" % i for i in range(3)} - taken)
            taken.add(holder[len(root) + 1:])
            os.mkdir(holder)
            self.chain(holder, set(), depth, size, size, seps)
            self.alone.append(holder)


class Checks:
    """What the test cases of this file check alike."""

    def same_list(self, got, want, what):
        if got == want:
            return
        i = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                 min(len(got), len(want)))
        self.fail("%s: item %d of %d (%d expected) differs: got %r, expected %r"
                  % (what, i, len(got), len(want), got[max(0, i - 2):i + 3],
                     want[max(0, i - 2):i + 3]))

    def read_folder(self, c, olen, folder):
        """The records of one folder's listing: (files, folders)."""
        parts, codes = {b"F": b"", b"D": b""}, {}
        while len(codes) < 2:
            r = c.ioctl2(RDIR_READ, olen=olen)
            self.assertEqual(r["errno"], 0, r)
            data = r["data"]
            self.assertTrue(data, "no output within %d ms for %r" % (WAIT_MS, folder))
            tag = data[:1]
            self.assertIn(tag, parts, data[:100])
            self.assertNotIn(tag, codes, "output after the end line of %r" % folder)
            body, cr, code = data[1:].partition(b"\r")
            parts[tag] += body
            if cr:
                codes[tag] = int(code)
        self.assertEqual(codes, {b"F": 0, b"D": 0}, folder)
        return tuple([ln for ln in parts[t].split(b"\n") if ln] for t in (b"F", b"D"))


class Walks(Checks, unittest.TestCase):
    def same_record(self, folder, name, fields):
        try:
            want = expected(folder, name, False)
        except OSError as e:
            self.fail("%r listed in %r is not there: %s" % (name, folder, e))
        self.assertEqual(comparable(fields), comparable(want), (folder, name))

    def check_tree(self, c, root, olen):
        r = c.rdir_open(root, TREE, wait=WAIT_MS)
        self.assertEqual((r["errno"], r["errno_str"]), (0, ""), r)
        want = []
        for rel, dirs, others in bfs(root):
            want.append(("O", rel or b"/"))
            want += [("D", n) for n in dirs] + [("F", n) for n in others]
            want.append(("E", 0))
        want += [("X", 0), ("END", None)]
        got, listed = [], set()
        folder = rel = None
        for k, v in parse_tree(c.tree(olen)):
            if k == "O":
                rel = unesc(v)
                got.append((k, rel))
                if rel == b"/":
                    rel = b""
                folder = root + rel
            elif k in ("D", "F"):
                self.assertEqual(len(v), 17, v)
                name = unesc(v[0])
                self.same_record(folder, name, v)
                got.append((k, name))
                listed.add((rel, name))
            else:
                got.append((k, v))
        self.same_list(got, want, "tree walk, olen %d" % olen)
        entered = [v for k, v in got if k == "O"]
        self.assertEqual(len(entered), len(set(entered)), "a folder entered twice")
        folders, entries = walk_view(root)
        self.assertEqual({b"" if p == b"/" else p for p in entered}, folders)
        self.assertEqual(listed, entries)

    def check_folders(self, c, root, olen, outside):
        r = c.rdir_open(root, 0, wait=WAIT_MS)
        self.assertEqual((r["errno"], r["errno_str"]), (0, ""), r)
        order = bfs(root)
        for i, (rel, dirs, others) in enumerate(order):
            folder = root + rel
            if not client_can_name(folder):
                continue
            if i:
                r = c.ioctl2(RDIR_ENUM, folder)
                self.assertEqual(r["errno"], 0, (folder, r))
            files, subdirs = self.read_folder(c, olen, folder)
            for lines, want, what in ((subdirs, dirs, "folders"), (files, others, "others")):
                names = []
                for line in lines:
                    f = line.split(b"\t")
                    self.assertEqual(len(f), 17, line)
                    names.append(unesc(f[0]))
                    self.same_record(folder, names[-1], f)
                self.same_list(sorted(names), want, "%s of %r, olen %d" % (what, folder, olen))
        # A link to a folder outside the tree is not listed; the next
        # listing is the folder asked for.
        outside = [p for p in outside if client_can_name(p)]
        for link in outside[:3]:
            r = c.ioctl2(RDIR_ENUM, link)
            self.assertEqual(r["errno"], EINVAL, (link, r))
        if outside:
            self.assertEqual(c.ioctl2(RDIR_ENUM, root)["errno"], 0)
            files, subdirs = self.read_folder(c, olen, root)
            self.assertEqual(sorted(unesc(ln.split(b"\t")[0]) for ln in subdirs), order[0][1])

    def check_readdir(self, d, root, rng):
        for rel, dirs, others in bfs(root):
            folder = root + rel
            if not client_can_name(folder):
                continue
            long_lines = rng.random() < 0.5
            size = rng.choice((2048, 8192, 1 << 16))
            fd = d.opened(folder)
            lines = d.listing(fd, size, long_lines)[0]
            self.assertEqual(d.closedir(fd)["errno"], 0)
            names = []
            sfolder = os.fsdecode(folder)
            for line in lines:
                f = line.split("\t")
                self.assertEqual(len(f), 19 if long_lines else 10, line)
                name = field_bytes(os.fsencode(f[-2]))
                names.append(name)
                want = readdir_peer.expected(sfolder, os.fsdecode(name))[int(long_lines)]
                if name == b"..":
                    self.assertEqual(int(f[0]) & 0xff, readdir_peer.T_DIR)
                    continue
                self.assertEqual(readdir_peer.comparable(f), readdir_peer.comparable(want),
                                 (folder, name))
            self.same_list(sorted(names), sorted(dirs + others + [b".", b".."]),
                           "readdir of %r, len %d" % (folder, size))

    def one_tree(self, seed):
        rng = random.Random(seed)
        base = os.environ.get("KP_TEST_TMP") or None
        tmp = tempfile.mkdtemp(prefix="walk.%d." % seed, dir=base)
        try:
            os.chmod(tmp, 0o755)
            root = os.fsencode(tmp) + b"/root"
            maker = Maker(rng, root)
            maker.build()
            # Every other tree is listed through queues of the smallest
            # blocks, which its longest lines outgrow.
            srv = serve(tmp, *(("--set", "rdir.queue_bytes=4096") if seed % 2 else ()))
            conns = []
            try:
                c = Conn(srv.kpp, ALICE, ALICE_PW)
                conns.append(c)
                d = readdir_peer.Conn(srv.kpp, ALICE, ALICE_PW)
                conns.append(d)
                for top in [root] + maker.alone:
                    self.check_tree(c, top, rng.choice((9000, 1 << 16)))
                self.check_folders(c, root, rng.choice((2048, 1 << 16)), maker.outside)
                self.check_readdir(d, root, rng)
            except Exception as e:
                for x in conns:
                    x.close()
                srv.stop()
                raise AssertionError("%s: %s\nserver log: %s"
                                     % (type(e).__name__, e, srv.tail[-3000:])) from e
            for x in conns:
                x.close()
            self.assertEqual(srv.stop(), 0, "the server stops cleanly: " + srv.tail)
        finally:
            shutil.rmtree(tmp)

    def test_random_trees_in_all_three_forms(self):
        for seed in seeds():
            with self.subTest(seed=seed):
                try:
                    self.one_tree(seed)
                except Exception as e:
                    raise AssertionError("seed %d (KP_RDIR_SEED=%d runs it alone): %s"
                                         % (seed, seed, e)) from e


class ServerCase(Checks, unittest.TestCase):
    """A scratch folder with the test's files and a server on it."""

    SERVE = ()  # the server's further arguments
    WRAP = ()  # a program and its options that run the server

    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="listing.", dir=base)
        os.chmod(self.tmp, 0o755)
        self.folder = os.fsencode(self.tmp) + b"/top"
        os.mkdir(self.folder)
        self.make(self.folder)
        self.srv = serve(self.tmp, *self.SERVE, wrapper=self.WRAP)
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def conn(self, kind=Conn):
        c = kind(self.srv.kpp, ALICE, ALICE_PW)
        self.conns.append(c)
        return c


class FoldersByTheirOwnNames(ServerCase):
    """The tree walk enters a folder by the names it read, whatever they
    hold: no cleaning meant for a client's text applies to them."""

    NAMES = [b"back\\slash", b"\\", b"..\\..", b"ends in blank ", b"ends in tab\t", b" starts",
             b"'quoted'", b'"', b"file:"]

    def make(self, top):
        for n in self.NAMES:
            os.mkdir(top + b"/" + n)
            os.mkdir(top + b"/" + n + b"/" + n)
            with open(top + b"/" + n + b"/" + n + b"/inside", "wb") as f:
                f.write(n)
        os.mkdir(top + b"/back")  # where a backslash taken for a separator leads
        os.mkdir(top + b"/back/slash")

    def test_walk_enters_every_folder(self):
        c = self.conn()
        self.assertEqual(c.rdir_open(self.folder, TREE)["errno"], 0)
        got = [(k, v if k != "O" else unesc(v)) for k, v in parse_tree(c.tree())
               if k in ("O", "R", "E")]
        want = []
        for rel, _, _ in bfs(self.folder):
            want += [("O", rel or b"/"), ("E", 0)]
        self.same_list(got, want, "folders entered")


class RemovedWhileListed(ServerCase):
    """A folder removed (rm -rf) while its listing is open: the names the
    listing read before are gone, and none comes back as an entry of zeros;
    the listing ends as usual."""

    # The worker's queue fills after a few lines, so that it waits there
    # with the folder read and most names not yet examined.
    SERVE = ("--set", "rdir.queue_bytes=4096")

    def make(self, top):
        for i in range(300):
            with open(top + b"/file%03d" % i, "wb") as f:
                f.write(b"x")

    def test_readdir(self):
        d = self.conn(readdir_peer.Conn)
        fd = d.opened(self.folder)
        r, first = d.readdir(fd, 2048)
        self.assertEqual(r["errno"], 0, r)
        shutil.rmtree(self.folder)
        lines = first.split("\n")[:-1] + d.listing(fd, 1 << 16)[0]
        self.assertEqual(d.closedir(fd)["errno"], 0)
        self.assertGreater(len(lines), 2)
        for line in lines:
            f = line.split("\t")
            self.assertNotEqual((f[0], f[1]), ("0", "0"), line)

    def test_folder_listing_session(self):
        c = self.conn()
        self.assertEqual(c.rdir_open(self.folder, 0, wait=WAIT_MS)["errno"], 0)
        files, codes, removed = b"", {}, False
        while len(codes) < 2:
            r = c.ioctl2(RDIR_READ, olen=2048)
            self.assertEqual(r["errno"], 0, r)
            data = r["data"]
            self.assertTrue(data, "no output within %d ms" % WAIT_MS)
            body, cr, code = data[1:].partition(b"\r")
            if data[:1] == b"F":
                files += body
            if cr:
                codes[data[:1]] = int(code)
            if not removed:
                shutil.rmtree(self.folder)
                removed = True
        self.assertEqual(codes, {b"F": 0, b"D": 0})
        lines = [ln for ln in files.split(b"\n") if ln]
        self.assertTrue(lines)
        for line in lines:
            f = line.split(b"\t")
            self.assertEqual(len(f), 17, line)
            self.assertNotEqual((int(f[2], 16), int(f[3], 16)), (0, 0), line)


class DeadMount(ServerCase):
    """Two dead FUSE mounts among a folder's entries, in the server's own
    mount namespace: every listing form gives each by its name alone, type
    and numbers 0, lists every entry read after them, and ends as usual."""

    def make(self, top):
        os.mkdir(top + b"/sub")
        for i in range(10, 70):
            with open(top + b"/f%d" % i, "wb") as f:
                f.write(b"x")
        for i in range(10):
            os.mkdir(top + b"/m%d" % i)
        # The two folders read first die, so that the other eight are read
        # after them whatever order the file system gives.
        self.dead = [n for n in os.listdir(top) if re.fullmatch(rb"m\d", n)][:2]
        self.WRAP = dead_mounts([top + b"/" + n for n in self.dead])
        if self.WRAP is None:
            shutil.rmtree(self.tmp)
            self.skipTest("no FUSE mount in a mount namespace of its own here")

    def test_readdir(self):
        d = self.conn(readdir_peer.Conn)
        sfolder = os.fsdecode(self.folder)
        dead = {os.fsdecode(n) for n in self.dead}
        for long_lines in (False, True):
            with self.subTest(long_lines=long_lines):
                fd = d.opened(self.folder)
                lines = d.listing(fd, 1 << 16, long_lines)[0]
                self.assertEqual(d.closedir(fd)["errno"], 0)
                names = []
                for line in lines:
                    f = line.split("\t")
                    self.assertEqual(len(f), 19 if long_lines else 10, line)
                    names.append(f[-2])
                    if f[-2] in dead:
                        self.assertEqual(f[:-2] + f[-1:], ["0"] * (len(f) - 2) + [""], line)
                    elif f[-2] != "..":
                        want = readdir_peer.expected(sfolder, f[-2])[int(long_lines)]
                        self.assertEqual(readdir_peer.comparable(f),
                                         readdir_peer.comparable(want), line)
                self.same_list(sorted(names), sorted(os.listdir(sfolder) + [".", ".."]),
                               "readdir, long lines %s" % long_lines)

    def test_project_client_lists_every_entry(self):
        d = Driver("kpp://%s:%s@127.0.0.1:%d/" % (ALICE, ALICE_PW, self.srv.kpp))
        self.assertEqual(d.run("opendir hex:%s" % self.folder.hex())["ret"], 0)
        a = d.run("readdir")
        names = sorted(os.fsencode(e["name"]) for e in a["entries"])
        self.same_list(names, sorted(os.listdir(self.folder) + [b".", b".."]), "entries")
        self.assertEqual(a["ret"], len(names), a)
        for e in a["entries"]:
            if os.fsencode(e["name"]) in self.dead:
                self.assertEqual((e["stat"]["type"], e["stat"]["mode"], e["stat"]["ino"]),
                                 (0, 0, 0), e)
            else:
                self.assertNotEqual(e["stat"]["type"], 0, e)
        self.assertEqual(d.run("closedir")["ret"], 0)
        self.assertEqual(d.finish(), 0)

    def dead_record(self, name):
        return [name, b"", b"0", b"0", b"80"] + [b"0"] * 10 + [b"", b""]

    def check_records(self, lines):
        """The names of lines (records, or their fields), each checked."""
        names = []
        for line in lines:
            f = line.split(b"\t") if isinstance(line, bytes) else line
            self.assertEqual(len(f), 17, f)
            name = unesc(f[0])
            names.append(name)
            if name in self.dead:
                self.assertEqual(f, self.dead_record(f[0]))
            else:
                self.assertEqual(comparable(f), comparable(expected(self.folder, name, False)))
        return names

    def test_folder_listing_session(self):
        c = self.conn()
        self.assertEqual(c.rdir_open(self.folder, 0, wait=WAIT_MS)["errno"], 0)
        files, subdirs = self.read_folder(c, 2048, self.folder)
        live = [n for n in os.listdir(self.folder) if n not in self.dead]
        isdir = lambda n: os.path.isdir(self.folder + b"/" + n)  # noqa: E731
        self.same_list(sorted(self.check_records(subdirs)), sorted(n for n in live if isdir(n)),
                       "folders")
        self.same_list(sorted(self.check_records(files)),
                       sorted([n for n in live if not isdir(n)] + self.dead), "other entries")

    def test_tree_walk(self):
        c = self.conn()
        self.assertEqual(c.rdir_open(self.folder, TREE, wait=WAIT_MS)["errno"], 0)
        events = parse_tree(c.tree())
        live = [n for n in os.listdir(self.folder) if n not in self.dead]
        dirs = sorted(n for n in live if os.path.isdir(self.folder + b"/" + n))
        others = sorted([n for n in live if n not in dirs] + self.dead)
        want = [("O", b"/")] + [("D", n) for n in dirs] + [("F", n) for n in others] + [("E", 0)]
        for n in dirs:
            want += [("O", b"/" + n), ("E", 0)]
        want += [("X", 0), ("END", None)]
        # The folders below are empty: every record is one of the top's.
        got = [(k, self.check_records([v])[0] if k in ("D", "F") else unesc(v) if k == "O" else v)
               for k, v in events]
        self.same_list(got, want, "tree walk")


class TabOrBackslash(ServerCase):
    """The file a<TAB>b and the file a\\tb, and links whose targets differ
    the same way, are told apart in every listing form and by both clients."""

    PAIR = {b"a\tb": None, b"a\\tb": None, b"la": b"x\ty", b"lb": b"x\\ty", b"l\\": b"\\"}

    def make(self, top):
        for name, target in self.PAIR.items():
            if target is None:
                with open(top + b"/" + name, "wb") as f:
                    f.write(name)
            else:
                os.symlink(target, top + b"/" + name)

    def want(self):
        return {n: t or b"" for n, t in self.PAIR.items()}

    def test_readdir_fields_name_one_entry_each(self):
        d = self.conn(readdir_peer.Conn)
        for long_lines in (False, True):
            fd = d.opened(self.folder)
            lines = d.listing(fd, 1 << 16, long_lines)[0]
            d.closedir(fd)
            fields = [[os.fsencode(x) for x in ln.split("\t")[-2:]] for ln in lines]
            self.assertEqual(sorted(f[0] for f in fields),
                             sorted([b".", b"..", b"a\\tb", b"a\\\\tb", b"la", b"lb", b"l\\\\"]),
                             "a field in the tab form whenever the name holds a backslash")
            got = {field_bytes(n): field_bytes(t) for n, t in fields}
            self.assertEqual(got, {**self.want(), b".": b"", b"..": b""})

    def test_tree_and_folder_listings_tell_them_apart(self):
        c = self.conn()
        self.assertEqual(c.rdir_open(self.folder, TREE)["errno"], 0)
        got = {unesc(v[0]): unesc(v[1]) for k, v in parse_tree(c.tree()) if k == "F"}
        self.assertEqual(got, self.want())
        self.assertEqual(c.rdir_open(self.folder, 0, wait=WAIT_MS)["errno"], 0)
        files = self.read_folder(c, 1 << 16, self.folder)[0]
        got = {unesc(f[0]): unesc(f[1]) for f in (ln.split(b"\t") for ln in files)}
        self.assertEqual(got, self.want())

    def test_project_client_reads_the_exact_names(self):
        d = Driver("kpp://%s:%s@127.0.0.1:%d/" % (ALICE, ALICE_PW, self.srv.kpp))
        self.assertEqual(d.run("opendir hex:%s" % self.folder.hex())["ret"], 0)
        a = d.run("readdir")
        self.assertEqual(a["ret"], 7, a)
        got = {os.fsencode(e["name"]): os.fsencode(e["target"]) for e in a["entries"]}
        self.assertEqual(got, {**self.want(), b".": b"", b"..": b""})
        self.assertEqual(d.run("closedir")["ret"], 0)
        # One path's record, for the names that hold no backslash.
        for name, target in self.want().items():
            if b"\\" in name:
                continue
            a = d.run("ldirent hex:%s 0" % (self.folder + b"/" + name).hex())
            self.assertEqual(a["ret"], 0, a)
            self.assertEqual((os.fsencode(a["entry"]["name"]), os.fsencode(a["entry"]["target"])),
                             (name, target))
        self.assertEqual(d.finish(), 0)


if __name__ == "__main__":
    unittest.main()
