"""Memory the daemon holds for listings and data services, through the
independent Python peer against kp_test_srv: a tree listing's peak resident
memory against its bounds, and the shares of one user, of all users and the
reserve kept for users with the shell right, for listings (rdir.*) and for
hashing contexts (dsvc.*). The bounds are set low (--set) so that small
trees reach them.

Peaks are read from the daemon's /proc entries: "5" written to clear_refs
starts VmHWM again from the resident size.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
USERS = {"alice": "alice-pw.7", "bob": "bob-pw.33", "carol": "carol-pw.5"}
CMD_INIT, CMD_IOCTL2, CMD_OPEN2 = 1, 8, 25
RDIR_OPEN, RDIR_CLOSE, RDIR_READ = 10120, 10121, 10123
HASH_INIT, HASH_CAL = 10103, 10104
TREE = 0x200
NO_MEMORY, TOO_MUCH_DATA = -8, -42
MIB = 1 << 20
NAME = 250  # bytes of each folder name: long names fill memory with few folders


def grown_mib(kib):
    return kib / 1024.0


class Shares(unittest.TestCase):
    def start(self, **variables):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="mem.", dir=base)
        self.addCleanup(shutil.rmtree, self.tmp)
        os.chmod(self.tmp, 0o755)
        users = os.path.join(frames.conf_folder(self.tmp), "users.ini")
        with open(users, "w") as f:
            for user, pw in USERS.items():
                f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (user, pw))
        conf = os.path.join(frames.conf_folder(self.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        args = ["--conf", conf]
        # Reserves first: a total below the reserve that stands is refused.
        for name, value in sorted(variables.items(), key=lambda kv: "admin_reserve" not in kv[0]):
            args += ["--set", "%s=%d" % (name.replace("_", ".", 1), value)]
        # The sanitizer's quarantine keeps freed blocks resident: that is not
        # memory the daemon holds.
        asan = os.environ.get("ASAN_OPTIONS", "")
        os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=0"
        try:
            self.srv = frames.Server(*args)
        finally:
            if asan:
                os.environ["ASAN_OPTIONS"] = asan
            else:
                del os.environ["ASAN_OPTIONS"]
        self.clients = []
        self.addCleanup(self.stop)

    def stop(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)

    def login(self, user):
        c = Client(self.srv.kpp, timeout=frames.WAIT)
        self.clients.append(c)
        pw = ADMIN_PW if user == ADMIN else USERS[user]
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
        self.assertEqual(r["errno"], 0, r)
        return c

    def ioctl2(self, c, code, data=b"", olen=0):
        if isinstance(data, str):
            data = data.encode()
        return c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, code),
                                      ("data", BINARY, data + b"\0"), ("olen", INT32, olen)])

    def open_tree(self, c, root):
        return self.ioctl2(c, RDIR_OPEN, os.fsencode(root) + b"\t%x\t20000\t\t\t\t\t\t\t-1" % TREE)

    def kib(self, key):
        with open("/proc/%d/status" % self.srv.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def peak_from_here(self):
        """Starts the peak again; the resident size it starts from (KiB)."""
        with open("/proc/%d/maps" % self.srv.proc.pid) as f:
            if "libtsan" in f.read():
                self.skipTest("ThreadSanitizer's allocator holds memory of its own: no peak to "
                              "measure")
        rss = self.kib("VmRSS")
        with open("/proc/%d/clear_refs" % self.srv.proc.pid, "w") as f:
            f.write("5")
        return rss

    def most(self, bound, sessions):
        """MiB the daemon may grow by while it holds bound bytes for the
        given sessions: their threads and buffers besides, and under the
        sanitizer its shadow (an eighth), its size classes and the
        allocator caches of every thread."""
        with open("/proc/%d/maps" % self.srv.proc.pid) as f:
            asan = "libasan" in f.read()
        if asan:
            return 1.3 * bound / MIB + 3 * sessions + 2
        return 1.1 * bound / MIB + 0.5 * sessions + 1

    def folder(self, *parts):
        p = os.path.join(self.tmp, *parts)
        os.makedirs(p, exist_ok=True)
        return p

    def long(self, tag, i):
        return ("%s%05d" % (tag, i)).ljust(NAME, tag[0])


class Listings(Shares):
    def nested(self, folders=500):
        """20 folders of `folders` each, four levels down: folders of long
        paths that wait in numbers, more than a walk's bound."""
        top = self.folder("tree", self.long("l", 0), self.long("m", 0))
        for i in range(20):
            a = self.folder(top, self.long("a", i))
            for j in range(folders):
                os.mkdir(os.path.join(a, self.long("b", j)))
        return self.folder("tree")

    def walk_down(self, c):
        """Reads a tree listing until the walk enters the last level (every
        folder above it sorted, those of the last level waiting) or ends."""
        data = b""
        last = b"/".join(self.long(t, 0).encode() for t in "lm") + b"/" + \
            self.long("a", 0).encode() + b"/"
        while not data.endswith(b"\r\r"):
            if data.count(b"\rO /") and data.rsplit(b"\rO /", 1)[1].startswith(last):
                break
            r = self.ioctl2(c, RDIR_READ, olen=1 << 16)
            self.assertEqual(r["errno"], 0, r)
            self.assertTrue(r["data"], data[-300:])
            data += r["data"]
        return data

    def test_a_tree_listing_holds_no_more_than_its_bounds(self):
        walk, queue = 8 * MIB, 256 << 10
        self.start(rdir_max_walk_bytes=walk, rdir_queue_bytes=queue)
        root = self.nested()
        c = self.login("alice")
        rss = self.peak_from_here()
        r = self.open_tree(c, root)
        self.assertEqual(r["errno"], 0, r)
        self.assertFalse(self.walk_down(c).endswith(b"\r\r"), "the walk reached the last level")
        grown = grown_mib(self.kib("VmHWM") - rss)
        self.assertEqual(self.ioctl2(c, RDIR_CLOSE)["errno"], 0)
        # What the walk and its two queues may hold.
        self.assertLess(grown, self.most(walk + 2 * queue, 1), "MiB the daemon grew by")

    def test_listings_of_several_users_hold_no_more_than_the_total(self):
        # Each walk alone may hold 16 MiB; four of three users share 8 MiB.
        total = 8 * MIB
        self.start(rdir_max_walk_bytes=16 * MIB, rdir_queue_bytes=256 << 10,
                   rdir_total_bytes=total, rdir_user_bytes=4 * MIB, rdir_admin_reserve=2 * MIB)
        root = self.nested(300)
        conns = [self.login(u) for u in ("alice", "alice", "bob", "carol")]
        rss = self.peak_from_here()
        for c in conns:
            self.assertEqual(self.open_tree(c, root)["errno"], 0)
        for c in conns:
            self.walk_down(c)
        grown = grown_mib(self.kib("VmHWM") - rss)
        self.assertLess(grown, self.most(total, len(conns)), "MiB the daemon grew by")

    def test_a_second_walk_of_a_user_whose_share_is_held_reports_the_folder(self):
        self.start(rdir_max_walk_bytes=4 * MIB, rdir_queue_bytes=64 << 10,
                   rdir_user_bytes=2 * MIB, rdir_total_bytes=10 * MIB,
                   rdir_admin_reserve=3 * MIB)
        # One folder of 2000 long names: about 1.3 MiB of names and records
        # while it is sorted and handed out, so one user's share holds one.
        big = self.folder("big")
        for i in range(2000):
            os.mkdir(os.path.join(big, self.long("d", i)))

        def held(user):
            """A session of user whose walk holds the folder: it has handed
            out its first entries, and its client reads no more."""
            c = self.login(user)
            self.assertEqual(self.open_tree(c, big)["errno"], 0)
            data = b""
            while b"\nD " not in data:
                r = self.ioctl2(c, RDIR_READ, olen=4096)
                self.assertEqual(r["errno"], 0, r)
                data += r["data"]
            return c

        def listing(c):
            self.assertEqual(self.open_tree(c, big)["errno"], 0)
            data = b""
            while not data.endswith(b"\r\r"):
                r = self.ioctl2(c, RDIR_READ, olen=1 << 16)
                self.assertEqual(r["errno"], 0, r)
                self.assertTrue(r["data"], data[-300:])
                data += r["data"]
            return data

        holder = held("alice")
        c = self.login("alice")
        self.assertEqual(listing(c), b"O /\nR %d\rX 0\r\r" % TOO_MUCH_DATA)
        held("bob")  # a share of his own
        # A closed listing gives its memory back: the folder is held again.
        self.assertEqual(self.ioctl2(holder, RDIR_CLOSE)["errno"], 0)
        data = listing(c)
        self.assertEqual(data.count(b"\nD "), 2000)
        self.assertTrue(data.endswith(b"E 0\rX 0\r\r"), data[-100:])

    def test_opens_the_shares_cannot_take_are_refused_naming_the_setting(self):
        # (settings, user, refusal text or None when served)
        small = dict(rdir_queue_bytes=64 << 10)
        rows = [
            (dict(small, rdir_user_bytes=64 << 10), "alice",
             "the listings of user alice hold their share of memory (rdir.user_bytes=65536)"),
            (dict(small, rdir_total_bytes=1 * MIB, rdir_admin_reserve=1 * MIB - (64 << 10)),
             "carol", "the listings hold all memory outside the part kept for users with the "
             "shell right (rdir.total_bytes=1048576, rdir.admin_reserve=983040)"),
            (dict(small, rdir_total_bytes=1 * MIB, rdir_admin_reserve=1 * MIB - (64 << 10)),
             ADMIN, None),
        ]
        for settings, user, text in rows:
            with self.subTest(user=user, settings=settings):
                self.start(**settings)
                r = self.open_tree(self.login(user), self.folder("t"))
                if text is None:
                    self.assertEqual(r["errno"], 0, r)
                else:
                    self.assertEqual((r["errno"], r["errno_str"]), (NO_MEMORY, text))
                self.doCleanups()


class HashShares(Shares):
    def test_hashing_contexts_take_one_users_share_and_others_are_served(self):
        # Two shares fill what lies outside the reserve.
        share, total, reserve = 16 * MIB, 48 * MIB, 16 * MIB
        self.start(dsvc_max_range=2 * MIB, dsvc_user_total=share, dsvc_queue_total=total,
                   dsvc_admin_reserve=reserve)
        p = os.path.join(self.tmp, "h")
        with open(p, "wb") as f:
            f.write(os.urandom(2 * MIB))

        def hashing(user):
            """A session of user hashing 2 MiB in one range: its errno, text."""
            c = self.login(user)
            fd = c.request(CMD_OPEN2, [("path", STRING, p), ("flag", INT32, 0),
                                       ("mode", INT32, 0o644)])["fd"]
            r = self.ioctl2(c, HASH_INIT, "%x\t1\t65536\t0" % fd)
            self.assertEqual(r["errno"], 0, r)
            r = self.ioctl2(c, HASH_CAL, "0\t%d" % (2 * MIB), olen=8192)
            return r["errno"], r["errno_str"]

        def until_refused(user):
            """New hashing sessions of user until one is refused: how many
            were served, and the refusal."""
            n = 0
            while True:
                e, text = hashing(user)
                if e != 0:
                    return n, e, text
                n += 1
                self.assertLess(n, 40)

        n, e, text = until_refused("bob")
        self.assertGreaterEqual(n, 2)
        self.assertEqual(e, NO_MEMORY, text)
        self.assertIn("user bob holds its share of the server's data-service memory "
                      "(dsvc.user_total=%d)" % share, text)
        n, e, text = until_refused("alice")
        self.assertGreaterEqual(n, 2, "another user is served")
        self.assertIn("(dsvc.user_total=%d)" % share, text)
        # What lies outside the reserve is taken: the others are refused,
        # the admin is served from the reserve.
        n, e, text = until_refused("carol")
        self.assertEqual(e, NO_MEMORY, text)
        self.assertIn("(dsvc.queue_total=%d, dsvc.admin_reserve=%d)" % (total, reserve), text)
        self.assertEqual(hashing(ADMIN)[0], 0, "the admin is served from the reserve")

    def test_a_total_below_the_reserve_is_refused_and_a_reserve_of_0_keeps_nothing(self):
        # The default reserve is 256 MiB: a total of 96 MiB is refused.
        r = subprocess.run([frames.SRV, "--kpp", "0", "--set", "dsvc.queue_total=100663296"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=frames.WAIT)
        self.assertEqual(r.returncode, 2, r)
        self.assertIn("dsvc.queue_total=100663296 is smaller than dsvc.admin_reserve=268435456; "
                      "lower dsvc.admin_reserve first, or set it to 0 to turn the reserve off",
                      r.stderr)
        # Without a reserve, users without the shell right are served, two
        # of them take the total, and then the refusal names the total only.
        total = 24 * MIB
        self.start(dsvc_max_range=2 * MIB, dsvc_user_total=total, dsvc_admin_reserve=0,
                   dsvc_queue_total=total)
        p = os.path.join(self.tmp, "h")
        with open(p, "wb") as f:
            f.write(os.urandom(2 * MIB))

        def hashing(user):
            """A session of user hashing 2 MiB: the errno and text of the
            start, or of the range when the start was served."""
            c = self.login(user)
            fd = c.request(CMD_OPEN2, [("path", STRING, p), ("flag", INT32, 0),
                                       ("mode", INT32, 0o644)])["fd"]
            r = self.ioctl2(c, HASH_INIT, "%x\t1\t65536\t0" % fd)
            if r["errno"] == 0:
                r = self.ioctl2(c, HASH_CAL, "0\t%d" % (2 * MIB), olen=8192)
            return r["errno"], r["errno_str"]

        served = {}
        for user in ("bob", "alice", "carol"):
            served[user] = 0
            while True:
                e, text = hashing(user)
                if e != 0:
                    break
                served[user] += 1
                self.assertLess(served[user], 40)
        self.assertGreaterEqual(served["bob"], 2, text)
        self.assertGreaterEqual(served["alice"], 2, text)
        held = "the server's data-service memory is in use (dsvc.queue_total=%d)" % total
        self.assertEqual(e, NO_MEMORY, text)
        self.assertIn(held, text)
        e, text = hashing(ADMIN)
        self.assertEqual(e, NO_MEMORY, "nothing is kept for the admin: " + text)
        self.assertIn(held, text)


if __name__ == "__main__":
    unittest.main()
