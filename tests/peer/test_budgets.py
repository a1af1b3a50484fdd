"""The server's budgets through the independent Python peer against
kp_test_srv loading a configuration: connections not yet logged in (a cap
with random early drop and a cap per host), handles per session and per
user, the descriptors kept for logins, the request-buffer memory of all
sessions, the memory of hashing requests, and bounded lock waits.

Descriptors and memory are read from the daemon's /proc entries.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import resource
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, Closed, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
from kpp_requests import close, open2  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
O_READ, O_RDWR, O_CREAT = 0, 2, 4
LOCK_EX, LOCK_UN, LOCK_NB = 2, 3, 0x10
TIMEOUT = -40
TOO_MANY_OPEN = -106
NO_MEMORY = -8
BUDGET_TEXT = "server busy: request memory budget reached, try again later"


class From(Client):
    """A client whose connection leaves from the given loopback address."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        self.sock = sock


def login(c, user=ALICE, passwd=ALICE_PW):
    return c.request(1, [("user", STRING, user), ("passwd", STRING, passwd)])


def logs_in(c):
    """True when the connection is served: its login answers."""
    try:
        return login(c)["errno"] == 0
    except (Closed, OSError):
        return False


def ioctl2(c, code, data, olen=8192, fd=0):
    if isinstance(data, str):
        data = data.encode() + b"\0"
    return c.request(8, [("fd", INT64, fd), ("cmd", INT32, code), ("data", BINARY, data),
                         ("olen", INT32, olen)])


def flock(c, fd, op, offset, n):
    return c.request(23, [("fd", INT64, fd), ("type", INT32, op), ("offset", INT64, offset),
                          ("len", INT64, n)])


class Budget(unittest.TestCase):
    def start(self, **settings):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="budget.", dir=base)
        self.addCleanup(shutil.rmtree, self.tmp)
        users = os.path.join(frames.conf_folder(self.tmp), "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
        conf = os.path.join(frames.conf_folder(self.tmp), "kpmo.ini")
        kpmo = dict({"user": ADMIN, "passwd": ADMIN_PW, "user_conf": users}, **settings)
        with open(conf, "w") as f:
            f.write("[kpmo]\n" + "".join("%s=%s\n" % kv for kv in kpmo.items()))
        self.srv = frames.Server("--conf", conf)
        self.addCleanup(self.stop)
        self.clients = []

    def stop(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)

    def connect(self, source="127.0.0.1"):
        c = From(self.srv.kpp, source)
        self.clients.append(c)
        return c

    def session(self, source="127.0.0.1", user=ALICE, passwd=ALICE_PW):
        c = self.connect(source)
        self.assertEqual(login(c, user, passwd)["errno"], 0)
        return c

    def proc(self, name):
        return "/proc/%d/%s" % (self.srv.proc.pid, name)

    def open_fds(self):
        return len(os.listdir(self.proc("fd")))

    def status_kib(self, key):
        with open(self.proc("status")) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def path(self, name):
        return os.path.join(self.tmp, name)


class Startups(Budget):
    def test_silent_connections_hit_the_caps_and_a_login_still_gets_in(self):
        # (max_startups, per host, connections from 127.0.0.1, held at least, at most);
        # with the host's cap below the others another of its addresses is
        # refused too: 127.0.0.0/8 is one host. (Another host getting in
        # beside them is kpmo_ipv6's, whose namespace has hosts to spare.)
        rows = [
            ("20:50:40", 5, 12, 5, 5),  # the host cap alone
            ("4:50:8", 100, 20, 4, 8),  # early drop from 4, all refused from 8
        ]
        for startups, per_addr, n, least, most in rows:
            with self.subTest(startups=startups, per_addr=per_addr):
                self.start(max_startups=startups, max_startups_per_addr=per_addr)
                silent = [self.connect() for _ in range(n)]
                if per_addr < least + n:
                    # The last is refused: the server has judged every earlier one.
                    self.assertTrue(silent[-1].wait_closed())
                    self.assertFalse(logs_in(self.connect("127.0.0.2")),
                                     "another address of the host beside the held ones")
                # The last first: its answer (or its close) means the server
                # has taken every earlier one, so no login below frees a
                # place before all were judged.
                served = [logs_in(c) for c in reversed(silent)][::-1]
                self.assertTrue(all(served[:least]), served)
                self.assertGreaterEqual(served.count(True), least, served)
                self.assertLessEqual(served.count(True), most, served)
                # Those that logged in no longer count: a new one gets in.
                self.assertTrue(logs_in(self.connect("127.0.0.3")))
                self.doCleanups()


    def test_a_refusal_before_login_names_its_setting_in_the_log(self):
        # (settings, connections held, what the refusal's line names)
        rows = [
            ({"max_startups_per_addr": 2}, 2, "(max_startups_per_addr=2)"),
            ({"max_startups": 2}, 2, "(max_startups=2:100:2)"),
        ]
        for settings, held, named in rows:
            with self.subTest(named):
                self.start(**settings)
                for _ in range(held):
                    self.connect()
                self.assertTrue(self.connect().wait_closed(), "refused past the cap")

                # Judged on the read that found it.
                lines = []

                def refused_lines():
                    self.srv.log.seek(0)
                    text = self.srv.log.read().decode(errors="replace")
                    lines[:] = [ln for ln in text.split("\n") if "connection refused" in ln]
                    return lines

                frames.wait_until(refused_lines, "the refusal's line")
                self.assertIn(named, lines[0])
                self.doCleanups()


class LoginSettings(Budget):
    def test_failed_logins_and_the_deadline_come_from_the_file(self):
        self.start(login_fails_max=2, login_fail_delay_ms=0, login_timeout=1)
        c = self.connect()
        for _ in range(2):
            self.assertNotEqual(login(c, ALICE, "wrong")["errno"], 0)
        self.assertTrue(c.wait_closed(), "the second failure ends the connection")
        silent = From(self.srv.kpp, timeout=frames.WAIT)
        self.clients.append(silent)
        self.assertTrue(silent.wait_closed(), "the deadline ends a silent connection")
        self.assertTrue(logs_in(self.connect()))


class Handles(Budget):
    def test_a_session_past_its_handle_cap_gets_an_error_and_others_are_served(self):
        self.start(max_handles=8)
        p = self.path("f")
        with open(p, "wb") as f:
            f.write(b"x")
        c, other = self.session(), self.session()
        fds = []
        for _ in range(8):
            r = open2(c, p, O_READ)
            self.assertEqual(r["errno"], 0, r)
            fds.append(r["fd"])
        for name in ("f", "new"):
            r = open2(c, self.path(name), O_RDWR | O_CREAT)
            self.assertEqual((r["errno"], r["fd"]), (TOO_MANY_OPEN, 0), r)
            self.assertIn("too many open handles in this session (max_handles=8)",
                          r["errno_str"])
        self.assertFalse(os.path.exists(self.path("new")), "refused before the open")
        self.assertEqual(open2(other, p, O_READ)["errno"], 0, "another session is served")
        self.assertEqual(close(c, fds.pop())["errno"], 0)
        self.assertEqual(open2(c, p, O_READ)["errno"], 0, "a closed handle frees a place")


class Descriptors(Budget):
    """Many sessions of one user open files until refused; another user's
    login from another address still gets in, and the daemon keeps its
    reserve of descriptors free."""

    def flood(self, sessions, path):
        """Opens path from every session in turn until each is refused; the
        handles opened and the last refusal."""
        opened, last, live = 0, None, list(sessions)
        while live:
            for c in list(live):
                r = open2(c, path, O_READ)
                if r["errno"] == 0:
                    opened += 1
                else:
                    last = r
                    live.remove(c)
        return opened, last

    def test_one_user_cannot_take_the_descriptors_of_other_logins(self):
        # (settings, the daemon's descriptor limit, the reserve, alice's
        # handles at most, the refusal alice meets, admin may still open)
        rows = [
            # The defaults: a quarter of the table kept, a quarter of the
            # rest for the admin, and a third of what is left for one user.
            ({}, 1024, 256, 192, "too many open handles of user alice (max_user_handles=192;",
             True),
            # One user allowed more than the table: what the admin keeps
            # holds.
            ({"max_user_handles": 100000, "fd_reserve": 128}, 512, 128, 288,
             "the next 96 for admins (fd_admin_reserve)", True),
            # And with next to nothing kept for the admin, the reserve for
            # logins alone.
            ({"max_user_handles": 100000, "fd_reserve": 128, "fd_admin_reserve": 1}, 512, 128,
             384, "the last 128 of 512 are kept for logins", False),
        ]
        for settings, limit, reserve, most, refusal, admin_opens in rows:
            with self.subTest(settings=settings, limit=limit):
                self.start(**settings)
                _, hard = resource.prlimit(self.srv.proc.pid, resource.RLIMIT_NOFILE)
                resource.prlimit(self.srv.proc.pid, resource.RLIMIT_NOFILE, (limit, hard))
                p = self.path("f")
                with open(p, "wb") as f:
                    f.write(b"x")
                alice = [self.session() for _ in range(4)]
                opened, last = self.flood(alice, p)
                self.assertLessEqual(opened, most)
                self.assertGreater(opened, most - 64, "refused near the cap, not early")
                self.assertEqual(last["errno"], TOO_MANY_OPEN, last)
                self.assertIn(refusal, last["errno_str"])
                self.assertLessEqual(self.open_fds(), limit - reserve,
                                     "the reserve stays free")
                admin = self.session("127.0.0.2", ADMIN, ADMIN_PW)
                r = open2(admin, p, O_READ)
                self.assertEqual(r["errno"] == 0, admin_opens, r)
                if not admin_opens:
                    self.assertEqual(r["errno"], TOO_MANY_OPEN, r)
                    # A listing session opens its folders within the same
                    # bounds.
                    text = self.tmp.encode() + b"\t200\t3000\t\t\t\t\t\t\t-1"
                    r = ioctl2(alice[0], 10120, text)
                    self.assertEqual(r["errno"], TOO_MANY_OPEN, r)
                    self.assertIn(refusal, r["errno_str"])
                    # Handles closed give their descriptors back.
                    alice[1].close()
                    frames.wait_until(lambda: open2(admin, p, O_READ)["errno"] == 0,
                                      "a descriptor given back")
                self.doCleanups()


class HashMemory(Budget):
    """Per-block digests are counted before anything is allocated: a range
    of one-byte blocks is refused with the reason and the daemon's memory
    does not move."""

    def test_a_range_of_tiny_blocks_is_refused_before_it_allocates(self):
        self.start()
        p = self.path("h")
        with open(p, "wb") as f:
            f.write(os.urandom(2 << 20))
        c = self.session()
        fd = open2(c, p, O_READ)["fd"]
        # (flags, block size, use pool, range, refused): three and then all six
        # per-block forms over one-byte blocks, then a request as clients
        # make them.
        rows = [(644, 1, 1, 1 << 20, True), (0xAAC, 1, 1, 2 << 20, True),
                (644, 1, 0, 1 << 20, True), (0xAAC, 4096, 1, 2 << 20, False)]
        for flags, block, pool, length, refused in rows:
            with self.subTest(flags=flags, block=block, pool=pool):
                r = ioctl2(c, 10103, "%x\t%d\t%d\t%d" % (fd, flags, block, pool), 0)
                self.assertEqual(r["errno"], 0, r)
                rss = self.status_kib("VmRSS")
                with open(self.proc("clear_refs"), "w") as f:
                    f.write("5")  # the peak starts again from here
                r = ioctl2(c, 10104, "0\t%d" % length)
                grown = self.status_kib("VmHWM") - rss
                if refused:
                    self.assertEqual(r["errno"], -2, r)
                    self.assertIn("above", r["errno_str"])
                    self.assertIn("(dsvc.max_mem)", r["errno_str"])
                    self.assertLess(grown, 16 << 10, "KiB the daemon grew by")
                else:
                    self.assertEqual(r["errno"], 0, r)
                    self.assertTrue(r["data"].startswith(b"pmd5 "), r)


class RequestMemory(Budget):
    def test_a_request_past_the_memory_budget_gets_an_error_and_the_session_goes_on(self):
        self.start(req_mem_max=3 << 20)
        c = self.session()
        p = self.path("w")
        fd = open2(c, p, O_RDWR | O_CREAT)["fd"]
        for size, code in ((4 << 20, NO_MEMORY), (1 << 20, 0), (4 << 20, NO_MEMORY)):
            with self.subTest(size=size):
                fields = [("fd", INT64, fd), ("flags", INT32, 0), ("len", INT32, size),
                          ("offset", INT64, 0), ("data", BINARY, bytes(size))]
                c.send_raw(frame(30, encode_payload(fields)))
                r = c.reply()
                self.assertEqual(r["errno"], code, r)
                if code:
                    self.assertEqual(r["errno_str"], BUDGET_TEXT)
        self.assertEqual(os.path.getsize(p), 1 << 20)


class Locks(Budget):
    def test_a_waiting_lock_ends_with_a_time_out_and_is_granted_once_free(self):
        self.start(lock_wait_timeout=1)
        p = self.path("l")
        with open(p, "wb") as f:
            f.write(bytes(100))
        a, b = self.session(), self.session()
        fa = open2(a, p, O_RDWR)["fd"]
        fb = open2(b, p, O_RDWR)["fd"]
        self.assertEqual(flock(a, fa, LOCK_EX | LOCK_NB, 0, 10)["errno"], 0)
        r = flock(b, fb, LOCK_EX, 0, 10)
        self.assertEqual(r["errno"], TIMEOUT, r)
        self.assertIn("lock wait timed out", r["errno_str"])
        self.assertEqual(flock(b, fb, LOCK_EX, 20, 10)["errno"], 0, "another range is free")
        self.assertEqual(flock(a, fa, LOCK_UN, 0, 10)["errno"], 0)
        self.assertEqual(flock(b, fb, LOCK_EX, 0, 10)["errno"], 0)


if __name__ == "__main__":
    unittest.main()
