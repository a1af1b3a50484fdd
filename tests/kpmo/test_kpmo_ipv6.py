"""Logins from IPv6 peers are counted for their host, on every route: the
protocol's password and challenge logins, the debug shell's secret and the
web console's Basic login. A host is an IPv6 /64, all of 127.0.0.0/8 and ::1
as one, or an IPv4 address, also when an IPv4 peer comes through an IPv6
listener (::ffff:a.b.c.d).

The test runs in a network namespace of its own (unshare), whose loopback
carries fd00:1::1 and fd00:1::2 (one /64), fd00:2::1 (another) and
10.203.0.1: no other test's addresses are touched, and nothing is left
behind. A foreground kpmo listens on :: and 0.0.0.0 (kpp), :: (debug shell,
web console) with ports the system picks; the clients are the Python kpp
peer, plain sockets and curl, each bound to the address it sends from.
Where no namespace or no IPv6 can be had, every case is skipped with the
reason (exit code 77).

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. Every wait is on
a condition, never a fixed time."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

from kpp_client import EMPTY_ROOT, Client, Closed, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
from shared_file import read_whole  # noqa: E402
from test_kpmo_dbgsh import answer_to  # noqa: E402
from waiting import end_program, output_file, wait_until  # noqa: E402

BIN = os.environ.get("KPMO_BIN", "")
WAIT = 30.0
INSIDE = "KP_IPV6_NETNS"  # set once the program runs in its own namespace
NET1_A, NET1_B, NET2 = "fd00:1::1", "fd00:1::2", "fd00:2::1"
V4 = "10.203.0.1"
LO_ADDRS = [("-6", NET1_A + "/128"), ("-6", NET1_B + "/128"), ("-6", NET2 + "/128"),
            ("-4", V4 + "/32")]
SECRET = "dbg-Secret.42-long"
ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
BLOCKED = r"^Login failed 3 times, Please try again in "
BUSY = "login_guess_queue"  # named by every login refused unjudged


def setup_namespace():
    """Loopback up with the test's addresses: None, or why it cannot be."""
    steps = [["ip", "link", "set", "lo", "up"]]
    steps += [["ip", fam, "addr", "add", addr, "dev", "lo"] for fam, addr in LO_ADDRS]
    for cmd in steps:
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            return "%s: %s" % (" ".join(cmd), r.stderr.strip())
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind((NET1_A, 0))
    except OSError as e:
        return "IPv6 is unavailable here: %s" % e
    return None


SKIP_WHY = "the program runs outside its network namespace"
if os.environ.get(INSIDE) == "1":
    SKIP_WHY = setup_namespace()
elif os.environ.get(INSIDE):
    SKIP_WHY = os.environ[INSIDE]


def connect(port, source, dest=None):
    """A TCP connection from the address source to port (on ::1 for an IPv6
    source, 127.0.0.1 for an IPv4 one, unless dest says)."""
    if dest is None:
        dest = "::1" if ":" in source else "127.0.0.1"
    family = socket.AF_INET6 if ":" in dest else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    try:
        s.bind((source, 0))
        s.connect((dest, port))
    except OSError:
        s.close()
        raise
    return s


def kpp_client(port, source):
    c = Client.__new__(Client)
    c.sock = connect(port, source)
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def login_key(user, passwd, challenge):
    return hashlib.sha1(("kpmo-" + user + passwd + challenge).encode()).hexdigest()


class Daemon(unittest.TestCase):
    """A foreground kpmo: kpp on :: and 0.0.0.0, the debug shell and the web
    console on ::, all on ports the system picks; three failures block a
    user at a host, a host past them gets a turn a minute, so its second
    login in a row is refused unjudged."""

    KPMO = ""  # more lines of [kpmo]

    def setUp(self):
        if SKIP_WHY:
            self.skipTest(SKIP_WHY)
        self.dir = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None, prefix="ipv6_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\n" % (ALICE, ALICE_PW))
        self.audit = os.path.join(self.dir, "login.log")
        ini = os.path.join(self.dir, "kpmo.ini")
        with open(ini, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nkpp_server_addr=::,0.0.0.0\n"
                    "kpp_server_port=1\nkpps_server_port=0\nlogin_fail_delay_ms=0\n%s"
                    "[debug]\nshell_server_addr=::\nshell_server_port=1\n"
                    "shell_server_secret=%s\nhttp_server_addr=::\nhttp_server_port=1\n"
                    "http_remote_basic=1\n"
                    "[login]\nlogin_fail_count=3\nlogin_guess_interval_ms=60000\n"
                    "login_file=%s\n" % (ADMIN, ADMIN_PW, users, self.KPMO, SECRET, self.audit))
        os.chmod(ini, 0o600)
        self.log = output_file(os.path.join(self.dir, "out.log"))
        self.proc = subprocess.Popen([BIN, "-c", ini], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log,
                                     env=dict(os.environ, TMPDIR=self.dir))
        self.addCleanup(self.reap)
        wait_until(lambda: "listening on" in self.output() or self.proc.poll() is not None,
                   "the listening line")
        self.assertIsNone(self.proc.poll(), self.output())
        out = self.output()
        self.kpp = int(re.search(r"kpp://\[::\]:(\d+)", out).group(1))
        self.assertIn("kpp://0.0.0.0:%d" % self.kpp, out)
        self.shell = int(re.search(r"debug shell on tcp://\[::\]:(\d+)", out).group(1))
        self.web = int(re.search(r"web debug console on http://\[::\]:(\d+)/", out).group(1))

    def reap(self):
        end_program(self.proc)
        self.log.close()

    def output(self):
        return read_whole(self.log)

    def read_audit(self):
        try:
            with open(self.audit) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def held(self, source):
        """A connection not logged in that the server has taken (it
        answered the challenge login's first step)."""
        c = kpp_client(self.kpp, source)
        self.addCleanup(c.close)
        self.assertEqual(c.request(90, [("user", STRING, ALICE), ("ver", INT32, 1)])["errno"], 0)
        return c

    def closed(self, source):
        """Whether the server closes a new connection from source without
        answering its first request (one it took would answer)."""
        with kpp_client(self.kpp, source) as c:
            try:
                c.request(90, [("user", STRING, ALICE), ("ver", INT32, 1)])
            except (Closed, BrokenPipeError, ConnectionResetError):
                return True
            return False

    def init(self, source, user, passwd):
        """The password login's (errno, text), or (None, "") when the
        connection closed unanswered."""
        with kpp_client(self.kpp, source) as c:
            try:
                r = c.request(1, [("user", STRING, user), ("passwd", STRING, passwd)])
            except Closed:
                return None, ""
            return r["errno"], r["errno_str"]

    def challenge(self, source, user, passwd):
        """The challenge login's (errno, text): init2's when it refused,
        else init3's."""
        with kpp_client(self.kpp, source) as c:
            r = c.request(90, [("user", STRING, user), ("ver", INT32, 1)])
            if r["errno"] != 0:
                return r["errno"], r["errno_str"]
            r = c.request(91, [("lkey", STRING, login_key(user, passwd, r["cert"]))])
            return r["errno"], r["errno_str"]

    def secret(self, source, secret):
        """The debug shell's answer (before its NUL) to a first line."""
        with connect(self.shell, source) as c:
            return answer_to(c, secret)

    def basic(self, source, user, passwd, dest=None):
        """The web console's status for /config asked by curl from source
        with user and password."""
        host = dest or ("::1" if ":" in source else "127.0.0.1")
        url = "http://%s:%d/config" % ("[%s]" % host if ":" in host else host, self.web)
        r = subprocess.run(["curl", "-sS", "-g", "-o", "/dev/null", "-w", "%{http_code}",
                            "--max-time", "20", "--interface", source, "-u",
                            "%s:%s" % (user, passwd), url],
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(r.stdout)


class KppLogins(Daemon):
    def test_failures_of_one_64_block_and_pace_its_other_addresses(self):
        for _ in range(3):
            self.assertEqual(self.init(NET1_A, ALICE, "guess")[0], 1)
        # (from, login, expected errno): the /64's other address is blocked,
        # the password and the challenge alike; another /64 is not.
        rows = [
            (NET1_B, self.init, 2),
            (NET1_B, self.challenge, 2),
            (NET2, self.init, 0),
            (NET2, self.challenge, 0),
        ]
        for source, how, code in rows:
            with self.subTest(source=source, how=how.__name__):
                errno, text = how(source, ALICE, ALICE_PW)
                self.assertEqual(errno, code, text)
                if code == 2:
                    self.assertRegex(text, BLOCKED)
        # A fourth failure of the /64: it gets one login a turn, so the one
        # after the next is refused unjudged.
        self.assertEqual(self.init(NET1_A, "ghost", "x")[0], 1)
        self.assertEqual(self.init(NET1_B, ADMIN, ADMIN_PW), (0, ""))
        errno, text = self.init(NET1_B, ADMIN, ADMIN_PW)
        self.assertEqual(errno, 3, text)
        self.assertIn(BUSY, text)
        for _ in range(2):
            self.assertEqual(self.init(NET2, ADMIN, ADMIN_PW), (0, ""), "another /64")

    def test_failures_from_127_0_0_1_block_and_pace_ipv6_loopback(self):
        for _ in range(3):
            self.assertEqual(self.init("127.0.0.1", ALICE, "guess")[0], 1)
        errno, text = self.init("::1", ALICE, ALICE_PW)
        self.assertEqual(errno, 2, text)
        self.assertRegex(text, BLOCKED)
        self.assertEqual(self.challenge("::1", ALICE, ALICE_PW)[0], 2)
        self.assertEqual(self.init("127.0.0.1", "ghost", "x")[0], 1)
        self.assertEqual(self.init("::1", ADMIN, ADMIN_PW), (0, ""))
        errno, text = self.init("::1", ADMIN, ADMIN_PW)
        self.assertEqual(errno, 3, text)
        self.assertIn(BUSY, text)

    def test_log_lines_and_the_audit_show_an_ipv6_address_once_bracketed(self):
        self.assertEqual(self.init(NET1_A, ALICE, "guess")[0], 1)
        self.assertEqual(self.init(NET2, ALICE, ALICE_PW)[0], 0)
        # A command before the login: the line that names the peer alone.
        with kpp_client(self.kpp, NET1_A) as c:
            c.send_raw(frame(4, EMPTY_ROOT))
            self.assertTrue(c.wait_closed())
        wait_until(lambda: "need to be certified first" in self.output(), "the refusal line")
        full = "fd00:0001:0000:0000:0000:0000:0000:0001"
        out = self.output()
        self.assertIn("ip=[%s] user=[%s] err: wrong pwd" % (full, ALICE), out)
        self.assertIn("ip=[%s] cmd=" % full, out)
        self.assertNotIn("[[", out)
        wait_until(lambda: "login from" in self.read_audit(), "the audit lines")
        audit = self.read_audit()
        self.assertIn("\tlogin\tlogin failed form [%s]\n" % full, audit)
        self.assertIn("\tlogin\tlogin from [fd00:0002:0000:0000:0000:0000:0000:0001]\n", audit)
        self.assertNotIn("[[", audit)

    def test_a_configuration_change_from_ipv6_loopback_is_local(self):
        # Over plain kpp only a loopback peer may send it; ::1 is one.
        with kpp_client(self.kpp, "::1") as c:
            r = c.request(1, [("user", STRING, ADMIN), ("passwd", STRING, ADMIN_PW)])
            self.assertEqual(r["errno"], 0)
            r = c.request(8, [("fd", INT64, 0), ("cmd", INT32, 11),
                              ("data", BINARY, b"readonly=1\0"), ("olen", INT32, 256)])
            self.assertEqual(r["errno"], 0, r)
        with kpp_client(self.kpp, NET1_A) as c:
            r = c.request(1, [("user", STRING, ADMIN), ("passwd", STRING, ADMIN_PW)])
            self.assertEqual(r["errno"], 0)
            r = c.request(8, [("fd", INT64, 0), ("cmd", INT32, 11),
                              ("data", BINARY, b"readonly=1\0"), ("olen", INT32, 256)])
            self.assertNotEqual(r["errno"], 0, "fd00:1::1 is not loopback")
        self.assertIn("ip=[fd00:0001:0000:0000:0000:0000:0000:0001] configuration change over "
                      "plain kpp refused", self.output())


class Refusals(Daemon):
    """Two connections at most, one not logged in per host."""

    KPMO = "max_clients=2\nmax_startups_per_addr=1\n"

    def test_refused_connections_show_an_ipv6_address_once_bracketed(self):
        self.held(NET1_A)
        with kpp_client(self.kpp, NET1_A) as c:
            self.assertTrue(c.wait_closed(), "a second one of the address")
        self.held(NET2)
        with kpp_client(self.kpp, NET2) as c:
            self.assertTrue(c.wait_closed(), "past max_clients")
        # The address alone, or with its port after the brackets.
        wait_until(lambda: "too many connected" in self.output(), "the max_clients line")
        out = self.output()
        self.assertIn("cli_ip=[fd00:0001:0000:0000:0000:0000:0000:0001] connection refused: ",
                      out)
        self.assertRegex(out, r"cli_ip=\[fd00:0002:0000:0000:0000:0000:0000:0001\]:\d+ error: "
                         r"too many connected, please try later \[max_clients=2\]")
        self.assertNotIn("[[", out)


class StartupsPerHost(Daemon):
    """Two connections not logged in per host, the host as the login pace
    counts it: an IPv6 /64 is one, and so are 127.0.0.0/8 and ::1."""

    KPMO = "max_startups_per_addr=2\n"

    def test_the_addresses_of_one_64_share_its_cap(self):
        first = self.held(NET1_A)
        self.held(NET1_B)
        for source in (NET1_A, NET1_B):
            with self.subTest(source=source):
                self.assertTrue(self.closed(source), "a third of the /64")
        self.held(NET2)
        # A login gives its place back to the host it was counted for.
        r = first.request(1, [("user", STRING, ADMIN), ("passwd", STRING, ADMIN_PW)])
        self.assertEqual(r["errno"], 0, r)
        self.held(NET1_B)
        self.assertTrue(self.closed(NET1_A), "the /64 is full again")
        # The refusal says what it said (its lines are at most one a second).
        wait_until(lambda: "connection refused: too many connections not logged in from this "
                   "address" in self.output(), "the refusal line")

    def test_ipv4_and_ipv6_loopback_are_one_host(self):
        self.held("127.0.0.1")
        self.held("::1")
        for source in ("127.0.0.2", "::1"):
            with self.subTest(source=source):
                self.assertTrue(self.closed(source))
        self.held(NET2)


class DebugShell(Daemon):
    def test_wrong_secrets_of_one_64_block_its_other_addresses(self):
        for i in range(3):
            self.assertEqual(self.secret(NET1_A, "guess-%d" % i), "error: bad secret")
        self.assertRegex(self.secret(NET1_B, SECRET), r"^error: Login failed 3 times")
        self.assertEqual(self.secret(NET2, SECRET), "ok")

    def test_failed_logins_of_a_64_pace_its_debug_shell(self):
        for i in range(4):
            self.assertEqual(self.init(NET1_A, "ghost%d" % i, "x")[0], 1)
        self.assertEqual(self.secret(NET1_B, SECRET), "ok")
        self.assertRegex(self.secret(NET1_B, SECRET),
                         r"^error: Too many logins from your address wait their turn")
        self.assertEqual(self.secret(NET2, SECRET), "ok")

    def test_failed_logins_from_127_0_0_1_pace_ipv6_loopback(self):
        for i in range(4):
            self.assertEqual(self.init("127.0.0.1", "ghost%d" % i, "x")[0], 1)
        self.assertEqual(self.secret("::1", SECRET), "ok")
        self.assertRegex(self.secret("::1", SECRET),
                         r"^error: Too many logins from your address wait their turn")


class WebConsole(Daemon):
    def test_basic_failures_of_one_64_block_its_other_addresses(self):
        for _ in range(3):
            self.assertEqual(self.basic(NET1_A, ADMIN, "guess"), 401)
        self.assertEqual(self.basic(NET1_B, ADMIN, ADMIN_PW), 401)
        self.assertEqual(self.basic(NET2, ADMIN, ADMIN_PW), 200)

    def test_basic_failures_of_a_64_pace_its_protocol_logins(self):
        for i in range(4):
            self.assertEqual(self.basic(NET1_A, "ghost%d" % i, "x"), 401)
        self.assertEqual(self.init(NET1_B, ADMIN, ADMIN_PW), (0, ""))
        errno, text = self.init(NET1_B, ADMIN, ADMIN_PW)
        self.assertEqual(errno, 3, text)
        self.assertEqual(self.init(NET2, ADMIN, ADMIN_PW), (0, ""))

    def test_an_ipv4_peer_of_the_ipv6_listener_is_its_ipv4_host(self):
        # The console listens on :: alone: where that listener takes IPv4
        # peers too, they reach it as ::ffff:a.b.c.d.
        try:
            connect(self.web, V4).close()
        except ConnectionRefusedError:
            self.skipTest("the :: listener takes IPv6 peers only: no IPv4-mapped peer")
        for _ in range(3):
            self.assertEqual(self.basic("127.0.0.1", ADMIN, "guess"), 401)
        self.assertEqual(self.basic("::1", ADMIN, ADMIN_PW), 401)
        for i in range(4):
            self.assertEqual(self.basic(V4, "ghost%d" % i, "x"), 401)
        # Its turns are those of the IPv4 host on the protocol's IPv4
        # listener.
        self.assertEqual(self.init(V4, ADMIN, ADMIN_PW), (0, ""))
        self.assertEqual(self.init(V4, ADMIN, ADMIN_PW)[0], 3)


def main():
    if not BIN:
        print("KPMO_BIN is not set")
        sys.exit(1)
    if INSIDE not in os.environ:
        # Again in a network namespace of its own: as root, or else as the
        # root of a user namespace.
        why = "no network namespace can be made here"
        for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
            if not shutil.which(prefix[0]):
                break
            probe = subprocess.run(prefix + ["true"], capture_output=True)
            if probe.returncode == 0:
                sys.stdout.flush()
                os.execvpe(prefix[0], prefix + [sys.executable, os.path.abspath(__file__)] +
                           sys.argv[1:], dict(os.environ, **{INSIDE: "1"}))
        os.environ[INSIDE] = why
        global SKIP_WHY
        SKIP_WHY = why
    prog = unittest.main(exit=False)
    result = prog.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and result.testsRun == len(result.skipped) else 0)


if __name__ == "__main__":
    main()
