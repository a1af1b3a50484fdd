"""The daemon when memory runs out, made to run out on purpose by the test
build's fault points (KP_FAULT names where and how often an allocation
fails). The daemon logs each failure into its log file, where every line
names its thread, and goes on serving: every login is answered, a TLS
session whose write fails is closed without another record, and a start
that cannot make what it needs stops before it listens.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. The helpers are
those of test_kpmo_bin."""

import os
import re
import socket
import ssl
import subprocess
import threading
import unittest

from test_kpmo_bin import ANY, BIN, WAIT, Case
from test_kpmo_makerun import gone, kill_if_ours
from test_kpmo_start import Receiver
from waiting import output_file, read_bytes, wait_until

from kpp_client import Client, Closed  # noqa: E402 (the peer's folder is on the path now)
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_files_rw as rw  # noqa: E402

PASSWD = "Mem-pw.42"  # root's, where clients log in
NO_MEMORY = -8
NO_THREAD = ("no session can start now: the server cannot make a thread for it (Resource "
             "temporarily unavailable); try again later")
NO_RECORD = ("no session can start now: the server has no memory for it (Cannot allocate "
             "memory); try again later")


class OutOfMemory(Case):
    def serving(self, fault, kpmo="", debug="shell_server_port=0\nhttp_server_port=0\n"):
        """A foreground daemon with a log file at level dbg and the fault
        armed: (process, its terminal output, its log file, its kpp port)."""
        log = os.path.join(self.dir, "live.log")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\nuser=root\n"
                    "passwd=%s\n%s[debug]\n%s[log]\nlevel=dbg\nfile=%s\n"
                    % (ANY, PASSWD, kpmo, debug, log))
        os.chmod(self.ini, 0o600)
        out = output_file(os.path.join(self.dir, "out.log"))
        proc = subprocess.Popen([BIN, "-c", self.ini], stdout=out, stderr=out,
                                stdin=subprocess.DEVNULL, text=True,
                                env=dict(os.environ, KP_FAULT=fault))
        self.addCleanup(self.reap, proc, out)
        port = self.ports(proc, out)["kpp"]
        return proc, out, log, port

    def test_sessions_whose_allocations_fail_leave_every_login_answered(self):
        # Every allocation of the first session threads fails (those that end
        # the process by design aside), the first while the thread is named.
        # Each failure is logged with the thread's name; each login still
        # gets an answer, and once the faults are spent one gets in.
        proc, out, log, port = self.serving("alloc:32:0:kpp_cli")
        logged_in = False
        for _ in range(32):
            with Client(port, timeout=WAIT) as c:
                try:
                    r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
                except Closed:
                    continue
            if r["errno"] == 0:
                logged_in = True
                break
            self.assertEqual(r["errno"], NO_MEMORY, r)
        self.assertTrue(logged_in, "a login got in once the faults were spent")
        failed = re.compile(rb"--- \[kpp_cli_[0-9a-f]{4}_\d+\] .*malloc failed")
        wait_until(lambda: failed.search(read_bytes(log)) is not None,
                   "a failed allocation's line naming its thread")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def test_the_allocator_that_must_not_fail_says_why_on_every_output(self):
        # A daemon (-d) whose session thread meets a failed allocation of the
        # kind that ends the process (by design): its line is in the log file and at the
        # syslog receiver before the process is gone.
        syslog = Receiver()
        self.addCleanup(syslog.close)
        log = os.path.join(self.dir, "live.log")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\nuser=root\n"
                    "passwd=%s\n[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    "[log]\nlevel=info\nfile=%s\nsyslog=udp://127.0.0.1:%d\n"
                    % (ANY, PASSWD, log, syslog.port))
        os.chmod(self.ini, 0o600)
        r = subprocess.run([BIN, "-q", "-c", self.ini, "-d"], capture_output=True, text=True,
                           timeout=WAIT, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, KP_FAULT="safe_alloc:1:0:kpp_cli"))
        self.assertEqual(r.returncode, 0, r.stderr)
        lock = os.path.join(self.dir, "kpmo.lock")
        held = wait_until(lambda: re.match(rb"pid (\d+), kpp://127\.0\.0\.1:(\d+)",
                                           read_bytes(lock)), "the daemon's lock")
        pid, port = int(held.group(1)), int(held.group(2))
        self.addCleanup(kill_if_ours, pid, self.ini)
        with Client(port, timeout=WAIT) as c:
            r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
            self.assertEqual(r["errno"], 0, r)
            # A setting saved opens the configuration through the allocator
            # that must not fail.
            with self.assertRaises(Closed):
                c.request(8, [("fd", INT64, 0), ("cmd", INT32, 11),
                              ("data", BINARY, b"readonly=1\0"), ("olen", INT32, 0)])
        wait_until(lambda: gone(pid), "the daemon's end")
        bail = re.compile(rb"safe_malloc\(\): Failed to malloc \d+ bytes .*Bailing out")
        self.assertRegex(read_bytes(log), bail)
        syslog.packet(lambda d: bail.search(d) is not None, "the line at the syslog receiver")

    def test_failed_logins_whose_records_cannot_be_had_leave_the_daemon_serving(self):
        # Every allocation a failed login's records could use fails, the
        # ones that must not fail included: those failures go uncounted,
        # every login is answered, and the right password gets in once the
        # faults are spent.
        proc, out, log, port = self.serving("safe_alloc:64:0:kpp_cli,nothrow:64:0:kpp_cli")
        for _ in range(3):
            with Client(port, timeout=WAIT) as c:
                r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, "wrong")])
            self.assertIn(r["errno"], (1, NO_MEMORY), r)
        logged_in = False
        for _ in range(64):
            with Client(port, timeout=WAIT) as c:
                r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
            if r["errno"] == 0:
                logged_in = True
                break
            self.assertEqual(r["errno"], NO_MEMORY, r)
        self.assertTrue(logged_in, "a login got in once the faults were spent")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def login(self, port):
        """The answer to a login, or None when the connection was closed."""
        with Client(port, timeout=WAIT) as c:
            try:
                return c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
            except Closed:
                return None

    def closed_counted(self, log, why=NO_THREAD):
        """(connections the log counts as closed without a session, for why,
        the lines that count them)."""
        text = read_bytes(log).decode(errors="replace")
        counted, lines = 0, 0
        for m in re.finditer(r"%s: the connection is closed(?:, and (\d+) more)?" % re.escape(why),
                             text):
            counted, lines = counted + 1 + int(m.group(1) or 0), lines + 1
        for m in re.finditer(r"(\d+) more connections were closed without a session since", text):
            counted, lines = counted + int(m.group(1)), lines + 1
        return counted, lines

    def test_a_connection_whose_session_thread_cannot_start_is_told_why(self):
        # The listener is refused the next three threads, as the system
        # refuses one when memory or threads are short.
        proc, out, log, port = self.serving("thread:3:0:listen")
        for _ in range(3):
            r = self.login(port)
            self.assertIsNotNone(r, "closed without an answer")
            self.assertEqual((r["errno"], r["errno_str"]), (NO_MEMORY, NO_THREAD), r)
        self.assertEqual(self.login(port)["errno"], 0, "the next one gets in")
        # Each is counted once: the first of a burst at once, the others once
        # the burst is over.
        wait_until(lambda: self.closed_counted(log)[0] == 3, "the closed ones counted")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def test_clients_at_once_without_session_threads_each_get_an_answer_counted_once(self):
        proc, out, log, port = self.serving(
            "thread:20:0:listen", "max_startups=200\nmax_startups_per_addr=100\n")
        answers = []
        lock = threading.Lock()
        at_once = threading.Barrier(50)

        def client():
            at_once.wait(timeout=WAIT)
            r = self.login(port)
            with lock:
                answers.append(r)

        threads = [threading.Thread(target=client) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        refused = [r for r in answers if r is None or r["errno"] != 0]
        self.assertEqual(len(refused), 20, answers)
        for r in refused:
            self.assertIsNotNone(r, "closed without an answer")
            self.assertEqual((r["errno"], r["errno_str"]), (NO_MEMORY, NO_THREAD), r)
        wait_until(lambda: self.closed_counted(log)[0] == 20, "the closed ones counted")
        self.assertLessEqual(self.closed_counted(log)[1], 4, "a line per burst, not per connection")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def test_a_connection_whose_session_cannot_be_had_is_told_why(self):
        # The listener has no memory for the next three sessions' records.
        proc, out, log, port = self.serving("alloc:3:%d:listen" % (64 << 10))
        for _ in range(3):
            r = self.login(port)
            self.assertIsNotNone(r, "closed without an answer")
            self.assertEqual((r["errno"], r["errno_str"]), (NO_MEMORY, NO_RECORD), r)
        self.assertEqual(self.login(port)["errno"], 0, "the next one gets in")
        wait_until(lambda: self.closed_counted(log, NO_RECORD)[0] == 3, "the closed ones counted")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def test_rsync_jobs_without_threads_are_a_line_each(self):
        # Three inits whose jobs get no thread: each is answered -8 with its
        # cause in one line; the refused threads are one line a burst.
        proc, out, log, port = self.serving("t_sig_cmder:3")
        c = rw.Conn(port, "root", PASSWD)
        self.addCleanup(c.close)
        cause = "the rsync jobs cannot start: Resource temporarily unavailable"
        for _ in range(3):
            r = c.ioctl2(10150, b"32\t2048\0")
            self.assertEqual((r["errno"], r["errno_str"]), (NO_MEMORY, cause), r)
        self.assertEqual(c.ioctl2(10150, b"32\t2048\0")["errno"], 0, "the next is served")
        answer = re.compile(r" ERROR .*rsync_init: answered -8 \[%s\]$" % re.escape(cause), re.M)
        wait_until(lambda: len(answer.findall(read_bytes(log).decode(errors="replace"))) == 3,
                   "the answers' lines")
        text = read_bytes(log).decode(errors="replace")
        errors = re.findall(r"^\S+ \S+ ERROR .*$", text, re.M)
        refused = [e for e in errors if "pthread_create name:sig_cmder" in e]
        self.assertEqual(len(refused), 1, text)
        self.assertEqual(len(errors), 3 + 1, "an answer a line, the refusal once: " + text)
        c.close()
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def test_a_tls_session_whose_write_fails_is_closed_without_a_broken_record(self):
        # The first connection's TLS session cannot be had; then the first
        # large record of a reply is cut off halfway, as when memory runs
        # out in the middle of it.
        big = 8 << 20
        data = os.path.join(self.dir, "f.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(big))
        log = os.path.join(self.dir, "live.log")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_port=0\nkpps_server_addr=127.0.0.1\nkpps_server_port=%s\n"
                    "kpps_crt_file=%s\nkpps_key_file=%s\nuser=root\npasswd=%s\n[debug]\n"
                    "shell_server_port=0\nhttp_server_port=0\n[log]\nlevel=info\nfile=%s\n"
                    % (ANY, self.crt, self.key, PASSWD, log))
        os.chmod(self.ini, 0o600)
        self.make_key()
        out = output_file(os.path.join(self.dir, "out.log"))
        proc = subprocess.Popen([BIN, "-c", self.ini], stdout=out, stderr=out,
                                stdin=subprocess.DEVNULL, text=True,
                                env=dict(os.environ, KP_FAULT="alloc:1:0:kpps_cli,"
                                                               "tls_send:1:16000:kpps_cli"))
        self.addCleanup(self.reap, proc, out)
        port = self.ports(proc, out)["kpps"]
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        with self.assertRaises((ssl.SSLError, ConnectionResetError, Closed)):
            with Client(port, tls=tls, timeout=WAIT) as c:
                c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
        wait_until(lambda: re.search(rb"kpps handshake failed: no memory for a TLS session",
                                     read_bytes(log)), "the handshake's line")
        with Client(port, tls=tls, timeout=WAIT) as c:
            r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
            self.assertEqual(r["errno"], 0, r)
            r = c.request(25, [("path", STRING, data), ("flag", INT32, 0), ("mode", INT32, 0)])
            self.assertEqual(r["errno"], 0, r)
            # The stream ends early: never a record the client cannot read.
            with self.assertRaises((Closed, ssl.SSLEOFError, ConnectionResetError)):
                c.request(29, [("fd", INT64, r["fd"]), ("len", INT32, big), ("offset", INT64, 0)])
        wait_until(lambda: re.search(rb"WARN .*pread: the reply could not be sent \(.*\): the "
                                     rb"connection is closed", read_bytes(log)), "the line")
        with Client(port, tls=tls, timeout=WAIT) as c:
            r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
            self.assertEqual(r["errno"], 0, "the next session is served")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def test_a_start_without_its_signal_thread_stops_before_it_listens(self):
        self.write_ini(kpp=ANY)
        out = output_file(os.path.join(self.dir, "out.log"))
        proc = subprocess.Popen([BIN, "-c", self.ini], stdout=out, stderr=out,
                                stdin=subprocess.DEVNULL, text=True,
                                env=dict(os.environ, KP_FAULT="t_sig_disp:1"))
        self.addCleanup(self.reap, proc, out)
        self.assertEqual(proc.wait(timeout=WAIT), 1, self.output(out))
        text = self.output(out)
        self.assertIn("the signal thread cannot start (Resource temporarily unavailable): a stop "
                      "signal could not stop the service; not serving", text)
        self.assertNotIn("listening on", text)
        self.assertEqual(read_bytes(os.path.join(self.dir, "kpmo.lock")), b"", "the lock is left empty")

    def test_a_burst_of_no_memory_answers_is_a_line_each_and_one_stack(self):
        # Six reads whose replies cannot be had: each is answered -8 with
        # one line, and the stack of the failed allocation is logged once.
        big = 8 << 20
        data = os.path.join(self.dir, "f.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(big))
        proc, out, log, port = self.serving("alloc:6:%d:kpp_cli" % big)
        c = rw.Conn(port, "root", PASSWD)
        self.addCleanup(c.close)
        fd = c.open_fd(data, rw.RDONLY)
        for _ in range(6):
            r, _ = c.read(fd, big, 0)
            self.assertEqual(r["errno"], NO_MEMORY, r)
        self.assertEqual(c.read(fd, 16, 0)[0]["errno"], 0, "the session goes on")
        answered = re.compile(rb"^.* ERROR .*eno=-8 .*$", re.M)
        wait_until(lambda: len(answered.findall(read_bytes(log))) >= 6, "the answers' lines")
        text = read_bytes(log).decode(errors="replace")
        self.assertEqual(len(answered.findall(text.encode())), 6, text)
        self.assertEqual(len(re.findall(r" pl_dump_stack\(\): ", text)), 1, text)
        self.assertEqual(len(re.findall(r"(?:malloc|realloc) failed", text)), 1, text)
        errors = re.findall(r"^\S+ \S+ ERROR ", text, re.M)
        self.assertEqual(len(errors), 6 + 2, "the answers, the failure and its stack: " + text)
        c.close()
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))


class ConsolesOutOfMemory(OutOfMemory):
    """The web console and the debug shell, whose requests run on their
    connections' own threads (http_cli, netsh_srv), and the protocol's shell
    line on a session's thread."""

    SECRET = "Mem-shell.0123456789"
    WEB_ON = re.compile(r"web debug console on http://127\.0\.0\.1[^:]*:(\d+)/")
    SHELL_ON = re.compile(r"debug shell on tcp://127\.0\.0\.1:(\d+)")

    def consoles(self, fault):
        """A foreground daemon with both consoles and the fault armed:
        (process, its output, its log file, {"web", "shell", "kpp": port})."""
        proc, out, log, kpp = self.serving(
            fault, debug="shell_server_port=%s\nshell_server_secret=%s\nhttp_server_port=%s\n"
            % (ANY, self.SECRET, ANY))
        text = self.output(out)
        ports = {"kpp": kpp, "web": int(self.WEB_ON.search(text).group(1)),
                 "shell": int(self.SHELL_ON.search(text).group(1))}
        return proc, out, log, ports

    def web(self, ports):
        """curl's (status, body) of the console's page; (None, None) when the
        connection closed without an answer."""
        r = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", "-u", "root:" + PASSWD,
                            "http://127.0.0.1:%d/" % ports["web"]],
                           capture_output=True, timeout=WAIT)
        # An empty reply, or a reset for the request left unread.
        if r.returncode in (52, 56):
            return None, None
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), body

    def shell(self, ports, lines=(b"echo hi",)):
        """The debug shell's answers (each up to its NUL) to the secret and
        then to each line; they end where the connection closed."""
        got = []
        with socket.create_connection(("127.0.0.1", ports["shell"]), timeout=WAIT) as c:
            pending = b""
            for line in (self.SECRET.encode(),) + tuple(lines):
                c.sendall(line + (b"\0" if not got else b"\n"))
                while b"\0" not in pending:
                    chunk = c.recv(4096)
                    if not chunk:
                        return got
                    pending += chunk
                answer, _, pending = pending.partition(b"\0")
                got.append(answer)
        return got

    def shell_line(self, ports):
        """The protocol's answer to the shell line "echo hi": (errno, text)."""
        with Client(ports["kpp"], timeout=WAIT) as c:
            r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, PASSWD)])
            self.assertEqual(r["errno"], 0, r)
            r = c.request(8, [("fd", INT64, 0), ("cmd", INT32, 10101),
                              ("data", BINARY, b"echo hi\0"), ("olen", INT32, 4096)])
            return r["errno"], r["data"]

    def test_a_console_request_short_of_memory_answers_so_and_the_next_is_served(self):
        line = b"error: the line ran out of memory\r\n"
        # (what fails, how a client asks, what it gets under the fault, the
        # line that counts it in the log, what the next request gets)
        rows = [
            ("worker:1:0:http_cli", self.web,
             (503, b"the web console's request ran out of memory\n"),
             "web console cli_ip=[127.0.0.1] the web console's request ran out of memory: "
             "answered 503", None),
            ("nothrow:1:0:http_cli", self.web, (None, None),
             "name=[http_cli] a connection's handler ran short (Cannot allocate memory): the "
             "connection is closed", None),
            ("worker:1:0:netsh_srv", self.shell, [b"ok", line],
             "shell: the line ran out of memory: answered with an error", [b"ok", b"hi\r\n"]),
            ("nothrow:1:0:netsh_srv", self.shell, [],
             "name=[netsh_srv] a connection's handler ran short (Cannot allocate memory): the "
             "connection is closed", [b"ok", b"hi\r\n"]),
            ("worker:1:0:kpp_cli", self.shell_line,
             (NO_MEMORY, b"error: the line ran out of memory\n\0"),
             "shell: the line ran out of memory: answered with an error", (0, b"hi\n\0")),
        ]
        for fault, ask, short, said, then in rows:
            with self.subTest(fault=fault):
                proc, out, log, ports = self.consoles(fault)
                try:
                    self.assertEqual(ask(ports), short)
                    if then is None:
                        self.assertEqual(self.web(ports)[0], 200)
                    else:
                        self.assertEqual(ask(ports), then)
                    wait_until(lambda: said.encode() in read_bytes(log), "the line: " + said)
                    self.assertEqual(read_bytes(log).count(said.encode()), 1)
                finally:
                    proc.terminate()
                    self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))
                    os.unlink(log)


if __name__ == "__main__":
    unittest.main()
