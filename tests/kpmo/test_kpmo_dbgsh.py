"""The program's shells as a person meets them: the debug shell over TCP
(socat) and over the private pipe pair, `kpmo -e` against a running
instance, the console of a foreground `kpmo` and of `kpmo -x sh` in a tmux
pane (send-keys types, capture-pane reads the screen), and the protocol's
shell line, which must frame its reply like the other channels.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. Every wait is on
a condition (a line in the log, text on the screen), never a fixed time."""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import netns
from waiting import end_program, output_file, read_bytes, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
from shared_file import read_whole  # noqa: E402

BIN = os.environ.get("KPMO_BIN", "")
WAIT = 30.0
SECRET = "dbg-Secret.42-long"  # the least length is 16
ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"  # the server's own user: shell right
ALICE, ALICE_PW = "alice", "alice-pw.7"  # no shell right
CMD_LOGIN, CMD_IOCTL2, SHELL_LINE = 1, 8, 10101
DEBUG_ON = re.compile(r"debug shell on tcp://127\.0\.0\.1:(\d+)")


def free_port():
    """A port nothing listens on (bound, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def socat(port, data, host="127.0.0.1", wrap=()):
    """What the debug shell answers to data, sent by socat over TCP (wrap: a
    prefix that runs socat elsewhere, in a network namespace); socat ends
    when the server closes."""
    r = subprocess.run([*wrap, "socat", "-t", "5", "-", "TCP:%s:%d" % (host, port)], input=data,
                       capture_output=True, timeout=WAIT)
    return r.stdout


def answer_to(c, secret):
    """The debug shell's answer (before its NUL) to a first line sent on the
    connected socket c."""
    c.sendall(secret.encode() + b"\0")
    got = b""
    while not got.endswith(b"\0"):
        chunk = c.recv(256)
        if not chunk:
            break
        got += chunk
    return got.rstrip(b"\0").decode()


def first_answer(port, secret, host="127.0.0.1"):
    """The server's answer to a first line sent from host."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT,
                                  source_address=(host, 0)) as c:
        return answer_to(c, secret)


class Daemon(unittest.TestCase):
    """A foreground kpmo with a debug shell on a port the system picks and,
    when asked, a pipe pair in the scratch folder's private pipe folder."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, TMPDIR=self.dir)
        self.wrap = []  # a prefix that runs the daemon elsewhere

    def ini(self, name="kpmo.ini", secret=SECRET, port=1, pipe="", addr="", extra="", level=""):
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\n" % (ALICE, ALICE_PW))
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nkpp_server_addr=127.0.0.1\n"
                    "kpp_server_port=1\nkpps_server_port=0\n[debug]\nshell_server_port=%d\n"
                    "shell_server_addr=%s\nhttp_server_port=0\ndebug_pipe_name=%s\n%s%s%s"
                    % (ADMIN, ADMIN_PW, users, port, addr, pipe,
                       "shell_server_secret=%s\n" % secret if secret else "", extra,
                       "[log]\nlevel=%s\n" % level if level else ""))
        os.chmod(path, 0o600)
        return path

    def start(self, ini, log_name="out.log"):
        log = output_file(os.path.join(self.dir, log_name))
        proc = subprocess.Popen([*self.wrap, BIN, "-c", ini], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, env=self.env)
        self.addCleanup(self.reap, proc, log)
        wait_until(lambda: "listening on" in self.output(log) or proc.poll() is not None,
                   "the listening line")
        self.assertIsNone(proc.poll(), self.output(log))
        return proc, log

    def reap(self, proc, log):
        end_program(proc)
        log.close()

    def output(self, log):
        return read_whole(log)

    def debug_port(self, log):
        m = DEBUG_ON.search(self.output(log))
        self.assertIsNotNone(m, self.output(log))
        return int(m.group(1))

    def client(self, ini, cmd, *extra):
        return subprocess.run([BIN, "-q", "-c", ini, *extra, "-e", cmd], capture_output=True,
                              text=True, timeout=WAIT, env=self.env, stdin=subprocess.DEVNULL)


class Framing(Daemon):
    def test_each_line_gets_one_reply_ended_by_one_nul(self):
        _, log = self.start(self.ini())
        port = self.debug_port(log)
        # (line sent, reply bytes before its NUL): blanks at the end are
        # dropped, line ends are CR LF, an assignment, a comment and a syntax
        # error still answer, a blank line repeats the previous one.
        golden = [
            (b"echo a  b   ", b"a b\r\n"),
            (b"echo 'a  b   '", b"a  b   \r\n"),
            (b"x=1", b""),
            (b"# a comment", b""),
            (b"echo 'a;b'; echo c", b"a;b\r\nc\r\n"),
            (b"", b"a;b\r\nc\r\n"),
            (b"'unclosed", b""),
            (b"quit", b""),
        ]
        got = socat(port, SECRET.encode() + b"\n" + b"".join(l + b"\n" for l, _ in golden))
        self.assertEqual(got, b"ok\0" + b"".join(r + b"\0" for _, r in golden))

    def test_nul_and_line_feed_both_end_a_line(self):
        _, log = self.start(self.ini())
        port = self.debug_port(log)
        got = socat(port, SECRET.encode() + b"\0echo one\0echo two\r\nquit\0")
        self.assertEqual(got, b"ok\0one\r\n\0two\r\n\0\0")

    def test_protocol_shell_line_answers_like_the_debug_shell(self):
        _, log = self.start(self.ini())
        port = self.debug_port(log)
        kpp = int(re.search(r"kpp://127\.0\.0\.1:(\d+)", self.output(log)).group(1))
        line = b"echo 'a;b'; echo c"
        shell = socat(port, SECRET.encode() + b"\n" + line + b"\nquit\n")
        over_shell = shell.split(b"\0")[1].replace(b"\r\n", b"\n")
        # (user, status, data): the shell right decides.
        cases = [(ADMIN, ADMIN_PW, 0, over_shell + b"\0"),
                 (ALICE, ALICE_PW, None, None)]
        for user, pw, code, data in cases:
            with self.subTest(user=user), Client(kpp) as c:
                r = c.request(CMD_LOGIN, [("user", STRING, user), ("passwd", STRING, pw)])
                self.assertEqual(r["errno"], 0)
                r = c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, SHELL_LINE),
                                           ("data", BINARY, line + b"\0"),
                                           ("olen", INT32, 4096)])
                if code is None:
                    self.assertLess(r["errno"], 0)
                    self.assertNotIn(b"a;b", r["data"])
                else:
                    self.assertEqual((r["errno"], r["data"]), (code, data))


class Quotes(Daemon):
    def test_a_line_whose_quotes_do_not_pair_is_told_once_on_every_channel(self):
        _, log = self.start(self.ini())
        port = self.debug_port(log)
        # A wire's reply stays empty.
        self.assertEqual(socat(port, SECRET.encode() + b"\n'unclosed\nquit\n"), b"ok\0\0\0")
        # The -e client says why, for a line of its own as for one it read.
        r = self.client(self.ini(), 'echo "abc')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", QUOTE_HINT.decode()))
        r = subprocess.run([BIN, "-q", "-c", self.ini(), "-e", "sh"], capture_output=True,
                           text=True, timeout=WAIT, env=self.env,
                           input='echo "abc\necho after\nquit\n')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "after\n", QUOTE_HINT.decode()))
        # The service's log keeps why the wire's line did not run, in its
        # own words; the clients' lines never reached it.
        wait_until(lambda: "line refused: a quote is not closed" in self.output(log),
                   "the refusal's log line")
        out = self.output(log)
        self.assertEqual(out.count("line refused: a quote is not closed"), 1, out)
        self.assertNotIn("syntax error", out)


class Stop(Daemon):
    def test_exit_from_a_session_stops_the_service_once(self):
        def by_debug_shell(log):
            return socat(self.debug_port(log), SECRET.encode() + b"\nexit\n")

        def by_protocol(log):
            kpp = int(re.search(r"kpp://127\.0\.0\.1:(\d+)", self.output(log)).group(1))
            with Client(kpp) as c:
                c.request(CMD_LOGIN, [("user", STRING, ADMIN), ("passwd", STRING, ADMIN_PW)])
                return c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, SHELL_LINE),
                                              ("data", BINARY, b"exit\0"),
                                              ("olen", INT32, 4096)])

        # The session that asks is one the stop must end: it must not wait
        # for itself.
        for how in (by_debug_shell, by_protocol):
            with self.subTest(how=how.__name__):
                proc, log = self.start(self.ini())
                how(log)
                self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
                out = self.output(log)
                self.assertEqual(out.count("stopping the server"), 1, out)
                self.assertNotIn("took too long", out)


class Secret(Daemon):
    def test_a_wrong_or_missing_secret_closes_the_session_unanswered(self):
        _, log = self.start(self.ini())
        port = self.debug_port(log)
        # (first line, what comes back)
        for first in (b"wrong", b"", SECRET.encode() + b"x", SECRET.encode()[:-1]):
            with self.subTest(first=first):
                got = socat(port, first + b"\necho leaked\n")
                self.assertEqual(got, b"error: bad secret\0")
        self.assertIn("debug shell secret refused", self.output(log))

    def test_a_connection_that_sends_no_secret_is_closed_after_the_setting(self):
        _, log = self.start(self.ini(extra="shell_auth_timeout=300\n"))
        port = self.debug_port(log)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
            c.sendall(SECRET.encode()[:3])
            self.assertEqual(c.recv(64), b"")
        wait_until(lambda: "no secret came" in self.output(log), "the log line")

    def test_the_client_gives_up_a_reply_after_the_setting_and_goes_on(self):
        # A stand-in server: takes the secret, then reads lines and never
        # answers them.
        with socket.socket() as srv:
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)
            port = srv.getsockname()[1]
            ini = self.ini(extra="shell_reply_timeout=200\n")
            r = subprocess.Popen([BIN, "-q", "-c", ini, "-s", "debug_server_port=%d" % port,
                                  "-e", "echo one;echo two"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=self.env)
            conn, _ = srv.accept()
            with conn:
                got = b""
                conn.sendall(b"ok\0")
                while got.count(b"\0") < 3:
                    chunk = conn.recv(256)
                    if not chunk:
                        break
                    got += chunk
                out, err = r.communicate(timeout=WAIT)
        # Each command asks for its status; a reply that never came is no
        # success.
        self.assertEqual(got, SECRET.encode() + b"\0\x01echo one\0\x01echo two\0")
        self.assertEqual((r.returncode, out), (1, b""), err)

    def test_without_a_secret_the_debug_shell_is_off(self):
        ini = self.ini(secret="", pipe="nosecret")
        _, log = self.start(ini)
        out = self.output(log)
        self.assertIsNone(DEBUG_ON.search(out))
        self.assertIn("no secret configured", out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kpmo-%d" % os.geteuid(),
                                                     "nosecret_0")))
        r = self.client(ini, "echo hi")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("no debug shell secret", r.stderr)

    def test_a_secret_shorter_than_16_keeps_the_debug_shell_off(self):
        # (secret, whether the shell serves)
        for secret, on in (("fifteen-chars.x", False), ("sixteen-chars.xy", True)):
            with self.subTest(secret=secret):
                pipe = "len%d" % len(secret)
                _, log = self.start(self.ini("s%d.ini" % len(secret), secret=secret, pipe=pipe),
                                    "s%d.log" % len(secret))
                out = self.output(log)
                self.assertEqual(DEBUG_ON.search(out) is not None, on, out)
                fifo = os.path.join(self.dir, "kpmo-%d" % os.geteuid(), pipe + "_0")
                if on:
                    wait_until(lambda: os.path.exists(fifo), "the pipe pair")
                    self.assertEqual(socat(self.debug_port(log), secret.encode() + b"\nquit\n"),
                                     b"ok\0\0")
                else:
                    self.assertEqual(out.count("debug:shell_server_secret is shorter than 16"), 1,
                                     out)
                    self.assertFalse(os.path.exists(fifo))

    def test_wrong_secrets_block_their_host_like_failed_logins(self):
        _, log = self.start(self.ini(extra="[login]\nlogin_fail_count=3\n"))
        port = self.debug_port(log)
        for i in range(3):
            self.assertEqual(first_answer(port, "guess-%d" % i), "error: bad secret")
        # The right secret too, until the lock time passed, from every
        # address of the machine: they are one host.
        for host in ("127.0.0.1", "127.0.0.2", "127.1.2.3"):
            self.assertRegex(first_answer(port, SECRET, host=host),
                             r"^error: Login failed 3 times, Please try again in "
                             r"(60\.00|59\.\d\d) minutes$")
        self.assertIn("debug shell refused: Login failed 3 times", self.output(log))

    def test_wrong_secrets_from_a_hundred_addresses_count_for_one_host(self):
        _, log = self.start(self.ini(extra="[login]\nlogin_fail_count=3\n"))
        port = self.debug_port(log)
        answers = [first_answer(port, "guess-%d" % i, host="127.0.0.%d" % (2 + i))
                   for i in range(100)]
        self.assertEqual(answers[:3], ["error: bad secret"] * 3)
        self.assertTrue(all(a.startswith("error: Login failed 3 times") for a in answers[3:]),
                        set(answers[3:]))
        self.assertTrue(first_answer(port, SECRET).startswith("error: Login failed 3 times"))

    def test_the_pace_of_a_host_holds_across_logins_and_the_debug_shell(self):
        # Failed logins of the protocol put the machine past the count; the
        # debug shell then gives it one try a turn (a minute here): the next
        # one, the right secret included, is refused unjudged and closed.
        _, log = self.start(self.ini(extra="[login]\nlogin_fail_count=3\n"
                                           "login_guess_interval_ms=60000\n"))
        port = self.debug_port(log)
        kpp = int(re.search(r"kpp://127\.0\.0\.1:(\d+)", self.output(log)).group(1))
        for i in range(4):
            with Client(kpp) as c:
                r = c.request(CMD_LOGIN, [("user", STRING, "ghost%d" % i), ("passwd", STRING, "x")])
                self.assertEqual(r["errno"], 1)
        self.assertEqual(first_answer(port, SECRET, host="127.0.0.9"), "ok")
        self.assertRegex(first_answer(port, SECRET, host="127.0.0.10"),
                         r"^error: Too many logins from your address wait their turn \(one each "
                         r"60000 ms, login_guess_interval_ms; at most 4 waiting, "
                         r"login_guess_queue\)")

    def test_sixteen_connections_guessing_at_once_stop_at_the_limit(self):
        _, log = self.start(self.ini())
        port = self.debug_port(log)
        conns, tries, limit = 16, 20, 5
        answers = []

        def guess(c):
            for i in range(tries):
                answers.append(first_answer(port, "guess-%d-%d" % (c, i)))

        ts = [threading.Thread(target=guess, args=(c,)) for c in range(conns)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        judged = answers.count("error: bad secret")
        # Refused unjudged: blocked, or past the count and not let wait.
        blocked = sum(a.startswith("error: Login failed") or
                      a.startswith("error: Too many logins from your address") for a in answers)
        self.assertEqual(judged + blocked, conns * tries, set(answers))
        # At most one guess per connection was under way at the limit.
        self.assertLessEqual(judged, limit + conns - 1)
        self.assertTrue(first_answer(port, SECRET).startswith("error: Login failed"))

    def test_the_listener_is_on_loopback_unless_configured(self):
        # The listener's own line is a step of the start: dbg.
        _, log = self.start(self.ini(level="dbg"))
        self.debug_port(log)
        self.assertRegex(self.output(log), r"name=\[netsh\] bind=tcp://127\.0\.0\.1:\d+")


CRC_REPORT = ("Testing CRC32C Consistency:\n  Input: \"test\"\n  Expected CRC32C: 0x86A072C0\n"
              "  Software CRC32C: 0x86A072C0\n  [PASS] Software CRC matches expected.\n"
              "  Hardware CRC32C: Not Available (Running Software Fallback)\n"
              "  [PASS] Fallback CRC matches expected.\n  Overall Result: PASS\n\n")
LEVEL_REFUSED = "error: invalid level [bogus]: one of verb|dbg|info|noti|warn|err|crit\n"


def replies(data):
    """The replies of a socat session after its "ok", CR LF made plain."""
    parts = data.split(b"\0")
    assert parts[0] == b"ok", data
    return [p.replace(b"\r\n", b"\n").decode() for p in parts[1:-1]]


class ServiceEntries(Daemon):
    def test_show_set_and_call_entries_of_the_service(self):
        # No smartctl on the search path, whatever the machine has.
        self.env["PATH"] = ":".join(
            d for d in self.env.get("PATH", "").split(":")
            if d and not os.path.exists(os.path.join(d, "smartctl")))
        # The tool's command line is a dbg line.
        _, log = self.start(self.ini(level="dbg"))
        port = self.debug_port(log)
        kpp = int(re.search(r"kpp://127\.0\.0\.1:(\d+)", self.output(log)).group(1))
        with Client(kpp) as c:
            self.assertEqual(c.request(CMD_LOGIN, [("user", STRING, ADMIN),
                                                   ("passwd", STRING, ADMIN_PW)])["errno"], 0)
            # (line, check of its reply)
            rows = [
                # The logged-in peer's session (no open file).
                ("st", lambda r: self.assertEqual(r, "ctx[0].ip=[127.0.0.1]\n")),
                ("set log.ftrace 1", lambda r: self.assertEqual(r, "")),
                ("show config", lambda r: self.assertIn("\ntrace_file_access_enable=1\n", r)),
                ("set log.ftrace 2", lambda r: self.assertIn("0|1", r)),
                ("set log.ftrace 0", lambda r: self.assertEqual(r, "")),
                ("show config", lambda r: self.assertIn("\ntrace_file_access_enable=0\n", r)),
                ("call tcrc32c", lambda r: self.assertEqual(r, CRC_REPORT)),
                ("call smctl", lambda r: self.assertEqual(r, "")),
                ("alias", lambda r: [self.assertIn(a, r.splitlines())
                                     for a in ("sb='show block'", "st='show ctx'")]),
                ("show", lambda r: [self.assertIn("show %s -- %s" % row, r) for row in (
                    ("config", "View configuration parameters"),
                    ("ctx", "View open file ip etc."),
                    ("block", "View system block devices"))]),
                ("call", lambda r: [self.assertIn("call %s -- %s" % row, r) for row in (
                    ("smctl", "test smctl"), ("update", "test update"),
                    ("tcrc32c", "test crc32c"))]),
            ]
            got = replies(socat(port, SECRET.encode() + b"\n" +
                                b"".join(l.encode() + b"\n" for l, _ in rows) + b"quit\n"))
        self.assertEqual(len(got), len(rows) + 1)
        for (line, check), reply in zip(rows, got):
            with self.subTest(line=line):
                check(reply)
        # Without a smartctl beside the program or on the search path the
        # call logs the runner's complaint and its status.
        out = self.output(log)
        self.assertIn("os_system [smartctl -V]", out)
        self.assertIn("e:[smartctl not found]", out)
        self.assertRegex(out, r"ret=-1\b")

    def test_a_peer_off_loopback_runs_nothing_that_starts_a_program_or_stops(self):
        ns = netns.NetNs.make()
        if ns is None:
            self.skipTest("no network namespace with a veth pair can be made here")
        self.addCleanup(ns.close)
        self.wrap = ns.prefix()
        # A smartctl on the search path: it says how it was called.
        tools = os.path.join(self.dir, "tools")
        os.mkdir(tools)
        with open(os.path.join(tools, "smartctl"), "w") as f:
            f.write("#!/bin/sh\necho \"stub smartctl: $*\"\n")
        os.chmod(os.path.join(tools, "smartctl"), 0o755)
        self.env["PATH"] = tools + ":" + self.env.get("PATH", "")
        _, log = self.start(self.ini(addr="127.0.0.1," + netns.ADDR, level="dbg"))
        m = re.search(r"name=\[netsh\] bind=tcp://%s:(\d+)" % re.escape(netns.ADDR),
                      self.output(log))
        self.assertIsNotNone(m, self.output(log))
        port = int(m.group(1))

        def refused(what):
            return "error: %s is not allowed here\n" % what

        # (line, reply off loopback)
        rows = [
            ("call update", refused("update")),
            ("call smctl", refused("smctl")),
            ("exit", refused("exit")),
            ("e", refused("exit")),
            ("system2 'printf ran'", refused("system2")),
            ("source /etc/hostname", refused("source")),
            ("call kill", refused("kill")),
            ("echo plain", "plain\n"),
            ("call tcrc32c", CRC_REPORT),
            ("set log.ftrace 0", ""),
        ]
        got = replies(socat(port, SECRET.encode() + b"\n" +
                            b"".join(l.encode() + b"\n" for l, _ in rows) + b"quit\n",
                            host=netns.ADDR, wrap=self.wrap))
        self.assertEqual(got, [r for _, r in rows] + [""])
        out = self.output(log)
        self.assertNotIn("Upgrade", out)
        self.assertNotIn("os_system [", out)
        self.assertNotIn("stub smartctl", out)
        # The same lines from loopback run: the tool is asked (by its path,
        # no shell), the program runs (exit is left out: it would stop the
        # service).
        got = replies(socat(port, SECRET.encode() + b"\ncall smctl\nsystem2 'printf ran'\nquit\n",
                            wrap=self.wrap))
        self.assertEqual(got, ["", "ran", ""])
        wait_until(lambda: "o:[stub smartctl: -V" in self.output(log), "the tool's answer")
        self.assertIn("os_system [%s -V]" % os.path.join(tools, "smartctl"), self.output(log))


class Client_(Daemon):
    def test_e_sends_each_command_and_prints_each_reply(self):
        # (how the client reaches the daemon, ini of the daemon, extra args)
        ini_tcp = self.ini("tcp.ini")
        _, log = self.start(ini_tcp)
        port = self.debug_port(log)
        ini_pipe = self.ini("pipe.ini", port=0, pipe="dbgsh_t")
        self.start_second = True
        proc2 = subprocess.Popen([BIN, "-c", ini_pipe], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=self.env)
        self.addCleanup(self.reap2, proc2)
        fifo = os.path.join(self.dir, "kpmo-%d" % os.geteuid(), "dbgsh_t_0")
        wait_until(lambda: os.path.exists(fifo), "the pipe pair")
        self.assertEqual(os.stat(os.path.dirname(fifo)).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(fifo).st_mode & 0o777, 0o600)
        for how, ini, extra in (("tcp", ini_tcp, ["-s", "debug_server_port=%d" % port]),
                                ("pipe", ini_pipe, [])):
            with self.subTest(how=how):
                r = self.client(ini, "echo one; x=1 ;; echo two;show config", *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.split("\n")
                self.assertEqual(lines[:2], ["one", "two"])
                # The setting, and beside it the port the system picked.
                self.assertTrue(any(re.fullmatch(r"kpp_server_port=1  # bound to \d+", l)
                                    for l in lines), lines)
                self.assertNotIn("\r", r.stdout)
                # Twice in a row: the pipe serves the next client.
                r = self.client(ini, "echo again", *extra)
                self.assertEqual((r.returncode, r.stdout), (0, "again\n"), r.stderr)
                # A client that ended leaves no lock of its own behind.
                self.assertFalse(os.path.exists(fifo[:-2] + ".lock"))

    def reap2(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=WAIT)

    def test_a_commands_output_goes_to_the_session_that_ran_it(self):
        _, log = self.start(self.ini())
        extra = ["-s", "debug_server_port=%d" % self.debug_port(log)]
        # (commands, standard output of -e, exit code, what the daemon's
        # terminal must not show)
        cases = [("set log.level bogus", LEVEL_REFUSED, 1, "error: invalid level"),
                 ("call tcrc32c", CRC_REPORT, 0, "Testing CRC32C")]
        for cmd, out, code, unseen in cases:
            with self.subTest(cmd=cmd):
                r = self.client(self.ini("cli.ini"), cmd, *extra)
                self.assertEqual((r.returncode, r.stdout), (code, out), r.stderr)
        # The daemon answers the next line only after the ones before it.
        r = self.client(self.ini("cli.ini"), "echo after", *extra)
        self.assertEqual(r.stdout, "after\n")
        out = self.output(log)
        for _, _, _, unseen in cases:
            self.assertNotIn(unseen, out)
        # The console of -x is the session there: the lines are its own.
        r = subprocess.run([BIN, "-q", "-c", self.ini("x.ini"), "-x", "set log.level bogus"],
                           capture_output=True, text=True, timeout=WAIT, env=self.env,
                           stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout), (1, LEVEL_REFUSED), r.stderr)
        self.assertNotIn("invalid level", r.stderr)

    def test_e_exits_1_when_a_command_failed_and_runs_the_others(self):
        _, log = self.start(self.ini())
        extra = ["-s", "debug_server_port=%d" % self.debug_port(log)]
        # (commands, standard output, exit code)
        cases = [("echo a; echo b", b"a\nb\n", 0),
                 ("echo a; nosuch; echo b", b"a\n" + NOT_FOUND + b"b\n", 1),
                 ("show nosuch", b"error: The show variable 'nosuch' does not exist\n", 1),
                 ("x=1; echo c", b"c\n", 0),
                 ("echo 'open; echo d", b"", 1)]
        for cmd, out, code in cases:
            with self.subTest(cmd=cmd):
                r = subprocess.run([BIN, "-q", "-c", self.ini("cli.ini"), *extra, "-e", cmd],
                                   capture_output=True, timeout=WAIT, env=self.env,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stdout, out)
                # Errors reach a pipe without colour codes.
                self.assertNotIn(b"\x1b", r.stdout + r.stderr)
                if cmd.startswith("echo 'open"):
                    self.assertEqual(r.stderr, QUOTE_HINT)

    def test_e_finds_a_debug_shell_whose_port_the_system_picked(self):
        ini = self.ini()  # shell_server_port=1
        proc, log = self.start(ini)
        port = self.debug_port(log)
        r = self.client(ini, "echo found; show config")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "found")
        self.assertIn("shell_server_port=1  # bound to %d" % port, lines)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        # Stopped: the lock names no shell any more, and the client says so.
        r = self.client(ini, "echo hi")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn("error: no debug shell found: shell_server_port=1 lets the system pick",
                      r.stderr)

    def test_e_errors_carry_no_colour_into_a_pipe(self):
        ini = self.ini(port=0)
        r = self.client(ini, "echo hi")
        self.assertEqual(r.returncode, 1)
        # The keys that turn a debug shell on.
        self.assertEqual(r.stderr, "error: No debugging interface defined: the debug shell "
                         "listens on [debug] shell_server_port or on the pipe [debug] "
                         "debug_pipe_name, with [debug] shell_server_secret of 16 characters "
                         "or more\n")

    def test_e_turns_to_the_tcp_shell_when_the_pipe_folder_is_gone(self):
        # (TCP debug shell on, what -e does once a cleaner removed the
        # pipe's private folder under the running daemon)
        folder = os.path.join(self.dir, "kpmo-%d" % os.geteuid())
        for tcp in (True, False):
            with self.subTest(tcp=tcp):
                ini = self.ini("gone%d.ini" % tcp, port=1 if tcp else 0, pipe="dbgp")
                proc, log = self.start(ini, "gone%d.log" % tcp)
                self.assertEqual(self.client(ini, "echo piped").stdout, "piped\n")
                shutil.rmtree(folder)
                r = self.client(ini, "echo here")
                if tcp:
                    self.assertEqual((r.returncode, r.stdout), (0, "here\n"), r.stderr)
                    self.assertEqual(r.stderr, "no debug shell on the pipe [dbgp]: No such file "
                                     "or directory; using the debug shell on "
                                     "tcp://127.0.0.1:%d\n" % self.debug_port(log))
                else:
                    self.assertEqual((r.returncode, r.stdout), (1, ""))
                    self.assertIn("error: no debug shell on the pipe [dbgp]: No such file or "
                                  "directory\nThe daemon makes it in %s when it starts; is it "
                                  "running? A cleaner of temporary files may have removed it"
                                  % folder, r.stderr)
                    self.assertIn("restart the daemon, or give it a debug shell over TCP "
                                  "([debug] shell_server_port)", r.stderr)
                end_program(proc)
                self.assertEqual(proc.returncode, 0, self.output(log))

    def test_e_with_a_secret_the_server_does_not_know_fails(self):
        _, log = self.start(self.ini())
        port = self.debug_port(log)
        other = self.ini("other.ini", secret="not-the-one")
        r = self.client(other, "echo hi", "-s", "debug_server_port=%d" % port)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("error: bad secret", r.stderr)

    def test_e_without_a_running_instance_fails_and_says_so(self):
        port = free_port()
        # (pipe name or "", the complaint): over TCP it names what keeps the
        # shell off and the key of its port.
        for pipe, text in (("nobody_here", "no debug shell on the pipe [nobody_here]"),
                           ("", "error: no debug shell at 127.0.0.1:%d: connection refused; is "
                                "the daemon running with the debug shell on? It listens only "
                                "with [debug] shell_server_secret of 16 characters or more, on "
                                "[debug] shell_server_port\n" % port)):
            with self.subTest(pipe=pipe):
                ini = self.ini(pipe=pipe)
                r = self.client(ini, "echo hi", "-s", "debug_server_port=%d" % port)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn(text, r.stderr)


class Pane:
    """One tmux server with one pane running a command in a shell that
    prints its exit code when it ends."""

    def __init__(self, tmp, cmd, env):
        envs = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items())
        self.start(tmp, "-x", "120", "-y", "40",
                   # The shell stays after the report: tmux writes its notice
                   # of a dead pane over output it may not have drawn yet.
                   "sh -c " + shlex.quote("env %s %s; echo \"rc=$?\"; exec tail -f /dev/null"
                                          % (envs, cmd)))

    def start(self, tmp, *session, env=None):
        """A tmux server of the pane's own with its one session "t", made
        with the new-session arguments given."""
        self.dir = tmp
        # A socket of its own: the server of a pane closed just before may
        # still be going away on an old one, and a new session there fails.
        own = tempfile.mkdtemp(dir=tmp, prefix="tmux-")
        self.sock = os.path.join(own, "s")
        conf = os.path.join(own, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g remain-on-exit on\nset -g status off\nset -g escape-time 0\n")
        subprocess.run(["tmux", "-S", self.sock, "-f", conf, "new-session", "-d", "-s", "t",
                        *session], env=env, check=True, capture_output=True)
        self.server = int(self.tmux("display-message", "-p", "#{pid}"))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def close(self):
        r = subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)
        # Its socket gone with the test's folder, the server would stay for
        # good.
        if r.returncode != 0 and not os.path.exists(self.sock):
            try:
                os.kill(self.server, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def keys(self, *names):
        self.tmux("send-keys", "-t", "t", *names)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", "t")

    def wait(self, pattern):
        end = time.monotonic() + WAIT
        while True:
            s = self.screen()
            m = re.search(pattern, s, re.M)
            if m:
                return m
            if time.monotonic() > end:
                raise AssertionError("screen never showed %r:\n%s" % (pattern, s))
            time.sleep(0.02)

    def count(self, pattern):
        return len(re.findall(pattern, self.screen(), re.M))


NOT_FOUND = b"command not found: [nosuch]\nType `help` to learn how to use prompt\n"
QUOTE_HINT = (b"error: a quote is not closed (' and \" come in pairs, also inside a word); "
              b"the line did not run\n")


class ShellLine(Daemon):
    def test_x_runs_the_line_here_with_plain_line_feeds(self):
        # (line, bytes on standard output, exit code): every command runs,
        # one that fails sets the exit code.
        cases = [("echo 'a;b'; echo c", b"a;b\nc\n", 0),
                 ("x=1", b"", 0),
                 ("echo 'open", QUOTE_HINT, 1),
                 ("echo a; nosuch; echo b", b"a\n" + NOT_FOUND + b"b\n", 1),
                 ("echo a; show nosuch",
                  b"a\nerror: The show variable 'nosuch' does not exist\n", 1),
                 ("show config", None, 0)]
        ini = self.ini()
        for line, out, code in cases:
            with self.subTest(line=line):
                r = subprocess.run([BIN, "-q", "-c", ini, "-x", line], capture_output=True,
                                   timeout=WAIT, stdin=subprocess.DEVNULL, env=self.env)
                self.assertEqual(r.returncode, code, r.stderr)
                if out is None:
                    self.assertIn(b"\nshell_server_port=1\n", r.stdout)
                    self.assertNotIn(b"\r", r.stdout)
                else:
                    self.assertEqual(r.stdout, out)
                # Nothing of the service started.
                self.assertNotIn(b"listening on", r.stdout + r.stderr)

    def test_x_says_only_the_one_line_of_quotes_that_do_not_pair(self):
        # (line, standard output): -x runs the commands one by one; a quote
        # the line doubles inside quotes reaches a pipeline alone, which says
        # so itself.
        cases = [('echo "abc', QUOTE_HINT),
                 ("echo a; echo 'b", b"a\n" + QUOTE_HINT),
                 ('system3 "echo ""a"',
                  b"error: system3: a quote is not closed in the pipeline [echo \"a] (' and \" "
                  b"come in pairs, also inside a word); it did not run\n")]
        for line, out in cases:
            with self.subTest(line=line):
                r = subprocess.run([BIN, "-q", "-c", self.ini(), "-x", line],
                                   capture_output=True, timeout=WAIT,
                                   stdin=subprocess.DEVNULL, env=self.env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, out, b""))

    def test_help_of_show_and_call_lists_their_items(self):
        # (line, a row its help must hold)
        for line, row in (("help show", b"show config -- View configuration parameters\n"),
                          ("help call", b"call smctl -- test smctl\n")):
            with self.subTest(line=line):
                r = subprocess.run([BIN, "-q", "-c", self.ini(), "-x", line],
                                   capture_output=True, timeout=WAIT,
                                   stdin=subprocess.DEVNULL, env=self.env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(row, r.stdout)
                self.assertNotIn(b"does not exist", r.stdout)

    def test_x_sh_with_piped_input_prints_the_output_alone(self):
        r = subprocess.run([BIN, "-q", "-c", self.ini(), "-x", "sh"],
                           input=b"echo a  b  \nnosuch\necho 'x\necho -n end\nquit\necho never\n",
                           capture_output=True, timeout=WAIT, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        # No start hint, no NUL, no CR, no escape codes: what the commands
        # printed, byte for byte.
        self.assertEqual(r.stdout, b"a b\n" + NOT_FOUND + QUOTE_HINT + b"end")


@unittest.skipUnless(shutil.which("tmux"), "tmux missing")
class Console(Daemon):
    def pane(self, args):
        p = Pane(self.dir, " ".join(shlex.quote(a) for a in [BIN, *args]),
                 {"TMPDIR": self.dir, "TERM": "xterm"})
        self.addCleanup(p.close)
        return p

    def test_foreground_console_runs_lines_and_exit_stops_the_service(self):
        p = self.pane(["-q", "-c", self.ini()])
        p.wait(r"^kpmo>")
        p.type("echo hello-console")
        p.keys("Enter")
        p.wait(r"^hello-console$")
        # History: the arrow brings the line back; completion ends a word.
        p.keys("Up")
        p.wait(r"^kpmo>\s*echo hello-console$")
        p.keys("C-u")
        p.type("sho")
        p.keys("Tab")
        p.wait(r"^kpmo>\s*show\s*$")
        p.type("conf")
        p.keys("Tab")
        p.wait(r"^kpmo>\s*show config\s*$")
        p.keys("Enter")
        p.wait(r"^shell_server_port=1  # bound to \d+$")
        p.type("exit")
        p.keys("Enter")
        p.wait(r"^rc=0$")

    def test_log_lines_at_the_prompt_leave_the_typed_line_below_them(self):
        p = self.pane(["-q", "-c", self.ini()])
        port = int(p.wait(r"debug shell on tcp://127\.0\.0\.1:(\d+)").group(1))
        p.wait(r"^kpmo>")
        p.type("echo typed-before")
        p.wait(r"^kpmo>\s*echo typed-before\s*\Z")
        # Another session makes the service log while the console waits.
        socat(port, SECRET.encode() + b"\ncall tlog\nquit\n")
        p.wait(r"log_crit2[\s\S]*\nkpmo>\s*echo typed-before\s*\Z")
        p.type("_and_after")
        p.keys("Enter")
        p.wait(r"^typed-before_and_after$")
        p.type("exit")
        p.keys("Enter")
        p.wait(r"^rc=0$")

    def test_ctrl_c_at_the_console_stops_the_service_cleanly(self):
        log = os.path.join(self.dir, "kpmo.log")
        p = self.pane(["-q", "-c", self.ini(), "-o", log])
        kpp = int(p.wait(r"kpp://127\.0\.0\.1:(\d+)").group(1))
        p.wait(r"^kpmo>")
        p.type("echo never-run")
        p.keys("C-c")
        # As SIGINT would: the service stops, the logs reach their file, and
        # the program ends with 0; the half-typed line never runs.
        p.wait(r"^rc=0$")
        self.assertEqual(p.count(r"^never-run$"), 0)
        with open(log) as f:
            self.assertEqual(f.read().count("stopping the server"), 1)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", kpp), timeout=WAIT).close()

    def test_quit_leaves_the_console_and_the_service_runs_on(self):
        ini = self.ini()
        p = self.pane(["-q", "-c", ini])
        kpp = int(p.wait(r"kpp://127\.0\.0\.1:(\d+)").group(1))
        p.wait(r"^kpmo>")
        p.type("quit")
        p.keys("Enter")
        p.wait(r"^the console is closed; the service runs on until Ctrl-C or SIGTERM$")
        socket.create_connection(("127.0.0.1", kpp), timeout=WAIT).close()
        pid = int(subprocess.run(["pgrep", "-f", "-n", "^%s -q -c %s$" % (re.escape(BIN),
                                                                        re.escape(ini))],
                                 capture_output=True, text=True).stdout.split()[0])
        os.kill(pid, signal.SIGINT)
        p.wait(r"^rc=0$")

    def test_a_stop_signal_ends_the_console_and_the_service(self):
        ini = self.ini()
        p = self.pane(["-q", "-c", ini])
        p.wait(r"^kpmo>")
        pid = int(subprocess.run(["pgrep", "-f", "-n", "^%s -q -c %s$" % (re.escape(BIN),
                                                                        re.escape(ini))],
                                 capture_output=True, text=True).stdout.split()[0])
        os.kill(pid, signal.SIGTERM)
        p.wait(r"^rc=0$")

    def test_x_sh_is_a_console_without_the_service(self):
        # (how the console is left): each ends it with 0.
        for keys in (["quit", "Enter"], ["C-c"]):
            with self.subTest(keys=keys):
                p = self.pane(["-q", "-c", self.ini(pipe="xsh"), "-x", "sh"])
                p.wait(r"^kpmo>")
                self.assertNotIn("listening on", p.screen())
                p.type("echo from-x")
                p.keys("Enter")
                p.wait(r"^from-x$")
                if keys[0] == "quit":
                    p.type("quit")
                    keys = keys[1:]
                p.keys(*keys)
                p.wait(r"^rc=0$")
                p.close()

    def test_a_console_whose_output_goes_to_a_file_writes_no_escape_codes(self):
        # (the console's arguments, after the configuration): typed at the
        # terminal, the output in a file holds what the command printed.
        _, log = self.start(self.ini("srv.ini"), "srv.log")
        extra = ["-s", "debug_server_port=%d" % self.debug_port(log)]
        for i, args in enumerate((["-x", "sh"], [*extra, "-e", "sh"])):
            with self.subTest(args=args):
                # A file of its own: the pane's shell makes it after the
                # pane starts.
                out = os.path.join(self.dir, "out%d.txt" % i)
                cmd = " ".join(shlex.quote(a) for a in [BIN, "-q", "-c", self.ini(), *args])
                p = Pane(self.dir, "%s > %s" % (cmd, shlex.quote(out)),
                         {"TMPDIR": self.dir, "TERM": "xterm"})
                self.addCleanup(p.close)
                # The console reads once its prompt is out, wherever it went.
                wait_until(lambda: re.search(r"^kpmo>", p.screen(), re.M)
                           or read_bytes(out), "the prompt")
                p.type("echo to-the-file")
                p.keys("Enter")
                wait_until(lambda: b"to-the-file\n" in read_bytes(out), "the output")
                self.assertEqual(read_bytes(out), b"to-the-file\n")
                p.type("quit")
                p.keys("Enter")
                p.wait(r"^rc=0$")
                self.assertEqual(read_bytes(out), b"to-the-file\n")
                # The prompt and the typed line stayed on the terminal.
                self.assertRegex(p.screen(), r"(?m)^kpmo>\s*echo to-the-file\nkpmo>")
                p.close()

    def test_interactive_client_and_q_ends_it_without_sending(self):
        for how in ("tcp", "pipe"):
            with self.subTest(how=how):
                if how == "tcp":
                    _, log = self.start(self.ini("tcp.ini"), "tcp.log")
                    cli = self.ini("cli.ini")
                    extra = ["-s", "debug_server_port=%d" % self.debug_port(log)]
                else:
                    cli = self.ini("pipe.ini", port=0, pipe="dbgsh_i")
                    self.start(cli, "pipe.log")
                    extra = []
                p = self.pane(["-q", "-c", cli, *extra, "-e", "sh"])
                p.wait(r"^kpmo>")
                p.type("echo over-" + how)
                p.keys("Enter")
                p.wait(r"^over-%s$" % how)
                p.type("q")
                p.keys("Enter")
                p.wait(r"^rc=0$")
                p.close()
                # The daemon still serves: q never reached it as exit.
                r = self.client(cli, "echo alive", *extra)
                self.assertEqual((r.returncode, r.stdout), (0, "alive\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
