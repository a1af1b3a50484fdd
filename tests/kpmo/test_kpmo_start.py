"""Starts and stops that hold, as a user meets them: daemon mode (-d) with
the log's network receivers and a capture file, and with each log output
alone (-n's receiver opens in the daemon; -p, -x and -e start no thread for
one), the daemon's start shown by
the process that waits for it (a stop to it stops the daemon's start), a
standard descriptor closed at the start, the certificate tool asking who
holds the lock, a stop signal at chosen points of a start (the program
held at a system call by strace, which stops it there with SIGSTOP), a
hang-up at a terminal (tmux), a log file that is a FIFO, more addresses
than a listener takes, and `make run` and its run script with a folder it
cannot make or write, with relative names among its options, with a stop
key while it writes the password and with Ctrl-C at its terminal.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder."""

import glob
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import threading
import unittest

from test_kpmo_bin import (ANY, BIN, LISTENING, RUN, WAIT, Case, answers, ini_passwd,
                           listening, login, make_run_cmd)
import test_kpmo_dbgsh as dbgsh
import test_kpmo_serve as serve
from kpp_client import Client, frame
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload
from readme_text import quoted
from shared_file import read_whole
from waiting import output_file, read_bytes, wait_until

STRACE = shutil.which("strace")
TMUX = shutil.which("tmux")
STARTED = "daemon startup is complete, press any key to continue\n"
SECRET = "start-Secret.16+chars"
# A capture file's first bytes (microsecond or nanosecond records).
PCAP_MAGICS = (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1")


def untraced_env(**extra):
    """The environment of a program that strace traces: the leak checker
    cannot work under ptrace, and says so with exit code 1."""
    env = dict(os.environ, **extra)
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    return env


def stopped_at(trace):
    """The thread strace stopped with SIGSTOP at the held system call, once
    it is stopped; None before."""
    # strace pads the pid of each line to a width.
    text = read_bytes(trace).decode()
    m = re.search(r"^(\d+) +--- SIGSTOP \{si_signo=SIGSTOP, si_code=SI_KERNEL\} ---$", text, re.M)
    if m and re.search(r"^%s +--- stopped by SIGSTOP ---$" % m.group(1), text, re.M):
        return int(m.group(1))
    return None


def hold(syscall, when):
    """strace arguments that stop the program with SIGSTOP when the
    when-th call of syscall returns, tracing listen and execve besides."""
    return ["-e", "trace=%s,listen,execve" % syscall, "-e", "signal=SIGSTOP",
            "-e", "inject=%s:signal=SIGSTOP:when=%d" % (syscall, when)]


def first_pid(trace):
    """The process strace started (its execve is the trace's first line)."""
    m = re.match(r"(\d+) +execve\(", read_bytes(trace).decode())
    return int(m.group(1)) if m else None


def pending(pid, signo):
    """Whether signo waits for the stopped process pid."""
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    masks = re.findall(r"^(?:SigPnd|ShdPnd):\s+(\w+)$", text, re.M)
    return any(int(m, 16) & (1 << (signo - 1)) for m in masks)


class Receiver:
    """A UDP socket on loopback that the daemon's log sends to."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recv(65536)
        except BlockingIOError:
            pass
        self.got = b""

    def text(self):
        """Every packet that came by now, joined."""
        self.sock.setblocking(False)
        got = getattr(self, "got", b"")
        try:
            while True:
                got += self.sock.recv(65536)
        except BlockingIOError:
            pass
        self.got = got
        return got

    def packet(self, pred, what):
        """The first packet that pred accepts."""
        def one():
            self.sock.settimeout(0.1)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            return data if pred(data) else None
        return wait_until(one, what)


class TcpReceiver:
    """A TCP syslog receiver on loopback that takes every connection and
    keeps what comes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.got = bytearray()
        self.lock = threading.Lock()
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conns = []
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
                c.setblocking(False)
                conns.append(c)
            except socket.timeout:
                pass
            for c in conns:
                try:
                    data = c.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                with self.lock:
                    self.got += data
        for c in conns:
            c.close()

    def text(self):
        with self.lock:
            return bytes(self.got)

    def clear(self):
        with self.lock:
            self.got.clear()

    def close(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


class Daemon(Case):
    reap_orphans = staticmethod(serve.Serving.reap_orphans)

    def setUp(self):
        super().setUp()
        # The daemons become the test's children: their exit codes are seen.
        serve.Serving.adopt_orphans(self)
        self.addCleanup(self.end_daemons_left)

    @staticmethod
    def end_daemons_left():
        """Daemons of the program that a failed test left to it."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                exe = os.readlink("/proc/%s/exe" % entry)
            except (OSError, IndexError, ValueError):
                continue
            if ppid == os.getpid() and exe == os.path.realpath(BIN):
                serve.Serving.kill_quietly(int(entry))

    def lock(self):
        return read_bytes(os.path.join(self.dir, "kpmo.lock")).decode()

    def daemon(self):
        """The pid of the daemon the lock names."""
        pid = int(re.match(r"pid (\d+), ", self.lock()).group(1))
        self.addCleanup(serve.Serving.kill_quietly, pid)
        return pid

    @staticmethod
    def status(pid):
        """The daemon's wait status once it has ended."""
        def ended():
            try:
                got, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                return None  # not yet handed to the test
            return (status,) if got == pid else None
        return wait_until(ended, "the daemon's end")[0]

    def run_daemon(self, *args, env=None):
        return subprocess.run([BIN, "-c", self.ini, "-d", *args], capture_output=True, text=True,
                              timeout=WAIT, stdin=subprocess.DEVNULL, env=env)

    def test_daemon_starts_with_network_receivers_and_a_capture_file_serve_and_stop(self):
        bsv, syslog = Receiver(), Receiver()
        self.addCleanup(bsv.close)
        self.addCleanup(syslog.close)
        pcap = os.path.join(self.dir, "kpmo.pcap")
        self.write_ini(kpp=ANY)
        with open(self.ini, "a") as f:
            # At dbg the start sends the command line as a binary record.
            f.write("[log]\nlevel=dbg\nbsvlog=udp://127.0.0.1:%d\nsyslog=udp://127.0.0.1:%d\n"
                    "file=%s\n" % (bsv.port, syslog.port, pcap))
        for start in range(10):
            with self.subTest(start=start):
                bsv.drain()
                syslog.drain()
                r = self.run_daemon()
                self.assertEqual(r.returncode, 0, r.stderr)
                # The waiting process shows the line once the daemon listens.
                port = listening(r.stdout)["kpp"]
                self.assertEqual(LISTENING.findall(r.stdout), ["kpp://127.0.0.1:%d" % port])
                self.assertEqual(r.stderr.count(STARTED), 1, r.stderr)
                pid = self.daemon()
                self.assertTrue(answers(port))
                bsv.packet(lambda d: d.startswith(b"bsv") and self.ini.encode() in d,
                           "the daemon's command line as a binary record")
                syslog.packet(lambda d: b"[%d]: " % pid in d, "a syslog line of the daemon")
                with open("/proc/%d/status" % pid) as f:
                    ignored = int(re.search(r"^SigIgn:\s+(\w+)", f.read(), re.M).group(1), 16)
                self.assertTrue(ignored & (1 << (signal.SIGHUP - 1)), "a daemon ignores SIGHUP")
                os.kill(pid, signal.SIGHUP)
                os.kill(pid, signal.SIGTERM)
                status = self.status(pid)
                self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
                self.assertFalse(answers(port))
                self.assertEqual(self.lock(), "")
                self.assertIn(read_bytes(pcap)[:4], PCAP_MAGICS)

    def test_every_log_output_works_with_a_daemon(self):
        """Each output alone, a daemon's: it serves (a login works), and its
        lines reach the output, the start's warning about the file and its
        listening line among them. -n's sender starts in the daemon, after
        the fork."""
        passwd = "Start-pw.42"
        udp, tcp = Receiver(), TcpReceiver()
        self.addCleanup(udp.close)
        self.addCleanup(tcp.close)
        log = os.path.join(self.dir, "kpmo.log")
        warning = b"[colour]: unknown section: not read"
        # (the output, the [log] lines, the command line, where the lines
        # arrive, whether the start's lines come there)
        rows = [("file", "file=%s\n" % log, [], lambda: read_bytes(log), True),
                ("-n udp", "", ["-n", "udp://127.0.0.1:%d" % udp.port], udp.text, True),
                ("-n tcp", "", ["-n", "tcp://127.0.0.1:%d" % tcp.port], tcp.text, True),
                ("[log] syslog", "syslog=udp://127.0.0.1:%d\n" % udp.port, [], udp.text, True),
                ("[log] bsvlog", "bsvlog=udp://127.0.0.1:%d\n" % udp.port, [], udp.text,
                 False)]
        for what, section, args, got, start_lines in rows:
            with self.subTest(output=what):
                udp.drain()
                tcp.clear()
                self.write_ini(kpp=ANY, extra="user=root\npasswd=%s\n" % passwd)
                with open(self.ini, "a") as f:
                    f.write("[colour]\nred=1\n[log]\nlevel=dbg\n" + section)
                os.chmod(self.ini, 0o600)
                r = self.run_daemon("-q", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                port = listening(r.stdout)["kpp"]
                pid = self.daemon()
                self.assertEqual(login(port, "root", passwd)["errno"], 0)
                if start_lines:
                    wait_until(lambda: b"listening on kpp://127.0.0.1:%d" % port in got() and
                               warning in got() and b"sd_srv_thread" in got(),
                               "the daemon's lines at the output")
                else:
                    # One record a start: the command line, at dbg.
                    wait_until(lambda: got().startswith(b"bsv") and self.ini.encode() in got(),
                               "the daemon's command line as a binary record")
                os.kill(pid, signal.SIGTERM)
                status = self.status(pid)
                self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
                self.assertEqual(self.lock(), "")

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_runs_that_do_not_serve_start_no_thread_for_a_receiver(self):
        """-p, -x and -e judge -n and the section's receivers, and send
        nothing: no thread starts, and nothing reaches the receiver."""
        rx = Receiver()
        self.addCleanup(rx.close)
        self.write_ini(kpp=ANY)
        with open(self.ini, "a") as f:
            f.write("[log]\nlevel=verb\nsyslog=udp://127.0.0.1:%d\nbsvlog=udp://127.0.0.1:%d\n"
                    % (rx.port, rx.port))
        trace = os.path.join(self.dir, "trace")
        for args in (["-p"], ["-x", "pwd"], ["-e", "show config"]):
            with self.subTest(args=args):
                r = subprocess.run(["strace", "-f", "-e", "trace=clone,clone3", "-o", trace, BIN,
                                    "-q", "-c", self.ini, "-n", "udp://127.0.0.1:%d" % rx.port,
                                    *args], capture_output=True, text=True, timeout=WAIT,
                                   stdin=subprocess.DEVNULL, env=untraced_env())
                # -e finds no running instance: it ends with 1, saying so.
                if args[0] != "-e":
                    self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(re.findall(r"clone3?\(.*", read_bytes(trace).decode()), [])
                rx.sock.settimeout(0.2)
                with self.assertRaises(socket.timeout):
                    rx.sock.recv(65536)

    def test_a_daemon_start_that_fails_ends_with_1_and_says_why(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            missing = os.path.join(self.dir, "no-such-folder", "kpmo.log")
            # (what stops the start, the configuration's kpp port and log
            # section, what the start says): the port is refused before the
            # fork, the log file in the daemon.
            cases = [("a port in use", port, "",
                      "port %d of 127.0.0.1 is in use by another program" % port),
                     ("a log file that cannot be opened", ANY, "[log]\nfile=%s\n" % missing,
                      "the log file [%s] cannot be opened" % missing)]
            for what, kpp, log, why in cases:
                with self.subTest(what=what):
                    self.write_ini(kpp=kpp)
                    with open(self.ini, "a") as f:
                        f.write(log)
                    r = self.run_daemon()
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(why, r.stderr)
                    self.assertNotIn(STARTED, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(self.lock(), "")

    def test_a_standard_descriptor_closed_at_the_start_leaves_the_lock_its_own(self):
        """The lock, opened first, would take the closed number, and the
        daemon's dup2 over it would lose it: a second daemon of the file
        would then start."""
        self.write_ini(kpp=ANY)
        for closed in (">&-", "<&-", "2>&-"):
            with self.subTest(closed=closed):
                r = subprocess.run(["sh", "-c", 'exec "$0" -c "$1" -q -d ' + closed, BIN,
                                    self.ini], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(self.lock(), r"^pid \d+, kpp://127\.0\.0\.1:\d+\n$")
                pid = self.daemon()
                again = self.run_daemon("-q", "-s", "kpp_server_port=1")
                self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
                self.assertIn("already running (pid %d, " % pid, again.stderr)
                os.kill(pid, signal.SIGTERM)
                status = self.status(pid)
                self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
                self.assertEqual(self.lock(), "")

    def test_a_log_file_that_is_a_fifo_stops_the_start_at_once(self):
        """Its open would wait for a reader, and the start with it, where
        no stop signal ends it."""
        fifo = os.path.join(self.dir, "kpmo.log")
        os.mkfifo(fifo)
        self.write_ini(kpp=ANY)
        with open(self.ini, "a") as f:
            f.write("[log]\nfile=%s\n" % fifo)
        for args in ([], ["-d"]):
            with self.subTest(args=args):
                proc, log = self.start("-q", *args, name="fifo%d.log" % len(args))
                wait_until(lambda: proc.poll() is not None, "the start's end")
                out = self.output(log)
                self.assertEqual(proc.returncode, 1, out)
                self.assertIn("the log file [%s] cannot be opened: a FIFO, not a file" % fifo, out)
                self.assertNotIn("listening", out)
                self.assertEqual(self.lock(), "")

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_the_certificate_tool_asks_who_holds_the_lock_without_taking_it(self):
        """A start while the tool looks finds the lock free."""
        self.write_ini(kpp=ANY, kpps=ANY)
        self.make_key()
        lock = os.path.join(self.dir, "kpmo.lock")
        open(lock, "w").close()  # as a stopped instance leaves it
        trace = os.path.join(self.dir, "trace")
        # Held where it is done with the lock, the file left open.
        tool = subprocess.Popen(["strace", "-f", "-o", trace, "-P", lock, "-e", "signal=SIGSTOP",
                                 "-e", "inject=close:retval=0:signal=SIGSTOP:when=1", BIN, "-q",
                                 "-c", self.ini, "-s", "new_key_x509_file=1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, env=untraced_env())
        self.addCleanup(serve.Serving.kill_quietly, tool.pid)
        held = wait_until(lambda: stopped_at(trace), "the tool held at the lock")
        self.addCleanup(serve.Serving.kill_quietly, held)
        r = self.run_daemon("-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = self.daemon()
        self.assertEqual(listening(r.stdout)["kpps"], int(re.search(r"kpps://\S+:(\d+)",
                                                                    self.lock()).group(1)))
        os.kill(held, signal.SIGCONT)
        self.assertEqual(tool.wait(timeout=WAIT), 0)
        os.kill(pid, signal.SIGTERM)
        status = self.status(pid)
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_closing_every_descriptor_keeps_the_lock_and_the_log_file(self):
        """-s daemon_close_all_fd=1 closes what the daemon inherited, not the
        instance lock (a second start is refused all through the first's
        start) nor the -o file (its lines go on there)."""
        self.write_ini(kpp=ANY)
        log = os.path.join(self.dir, "o.log")
        trace = os.path.join(self.dir, "trace")
        rd, wr = os.pipe()
        self.addCleanup(os.close, rd)
        out = output_file(os.path.join(self.dir, "out"))
        err = output_file(os.path.join(self.dir, "err"))
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        # The daemon is held at its first listen: it has closed what it
        # closes, and serves nothing yet.
        proc = subprocess.Popen(["strace", "-f", "-o", trace, *hold("listen", 1), BIN, "-c",
                                 self.ini, "-d", "-o", log, "-s", "daemon_close_all_fd=1"],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=untraced_env(), pass_fds=(wr,))
        os.close(wr)
        self.addCleanup(serve.Serving.kill_quietly, proc.pid)
        held = wait_until(lambda: stopped_at(trace), "the daemon held at its first listen")
        self.addCleanup(serve.Serving.kill_quietly, held)
        again = self.run_daemon()
        if again.returncode == 0:
            self.daemon()  # ended at the cleanup
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn("already running (", again.stderr)
        os.kill(held, signal.SIGCONT)
        # The lock names the daemon with its listeners a step before the
        # start is complete; a stop before that step ends the start.
        wait_until(lambda: STARTED in read_whole(err), "the daemon's start")
        serving = re.match(r"pid (\d+), kpp://\S+:(\d+)", self.lock())
        self.assertTrue(serving, self.lock())
        pid = int(serving.group(1))
        self.assertTrue(answers(int(serving.group(2))))
        pipe = "pipe:[%d]" % os.fstat(rd).st_ino
        fds = []
        for n in os.listdir("/proc/%d/fd" % pid):
            try:
                fds.append(os.readlink("/proc/%d/fd/%s" % (pid, n)))
            except FileNotFoundError:
                pass  # the session of the check above, closing meanwhile
        self.assertNotIn(pipe, fds)
        self.assertIn(self.ini[:-len(".ini")] + ".lock", fds)
        os.kill(pid, signal.SIGTERM)
        status = self.status(pid)
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
        # strace follows the daemon: it ends with it.
        proc.wait(timeout=WAIT)
        self.assertEqual(listening(read_whole(out))["kpp"], int(serving.group(2)))
        self.assertIn("stopping the server", read_bytes(log).decode())

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_a_port_taken_while_the_daemon_forks_ends_the_start_with_1(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.write_ini(kpp=port)
        trace = os.path.join(self.dir, "trace")
        # The process between is stopped where it leaves the session: after
        # the parent checked the port, before the daemon binds it.
        proc = subprocess.Popen(["strace", "-f", "-o", trace, *hold("setsid", 1), BIN, "-c",
                                 self.ini, "-d"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=untraced_env())
        self.addCleanup(serve.Serving.kill_quietly, proc.pid)
        between = wait_until(lambda: stopped_at(trace), "the fork held")
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", port))
            taken.listen()
            os.kill(between, signal.SIGCONT)
            out, err = proc.communicate(timeout=WAIT)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("kpp listener: socket_bind 127.0.0.1:%d Address already in use\n" % port, err)
        self.assertNotIn(STARTED, err)
        self.assertEqual(out, "")
        self.assertEqual(self.lock(), "")


@unittest.skipUnless(TMUX and STRACE, "tmux and strace are needed")
class StopDuringStart(Case):
    """A stop signal at a terminal while the program starts, at points
    strace holds it: the stop wins."""

    def pane(self, cmd, **env):
        p = dbgsh.Pane(self.dir, cmd, dict(env, TMPDIR=self.dir, TERM="xterm"))
        self.addCleanup(p.close)
        return p

    def lock(self):
        return read_bytes(os.path.join(self.dir, "kpmo.lock")).decode()

    def test_sigint_at_any_point_of_the_start_stops_it_and_nothing_serves(self):
        # Every listener on: the web console, the debug shell, then kpp.
        self.write_ini(kpp=ANY)
        with open(self.ini) as f:
            text = f.read()
        with open(self.ini, "w") as f:
            f.write(text.replace("[debug]\nshell_server_port=0\nhttp_server_port=0\n",
                                 "[debug]\nshell_server_port=1\nhttp_server_port=1\n"
                                 "shell_server_secret=%s\n" % SECRET))
        # (system call, which call, listeners opened before the stop, whether
        # the listening line is out by then)
        points = [("chdir", 1, 0, False),     # before the configuration is read
                  ("flock", 1, 0, False),     # the instance lock
                  ("listen", 1, 1, False),    # the web console's listener
                  ("listen", 2, 2, False),    # the debug shell's
                  ("listen", 3, 3, False),    # the kpp listener
                  ("pwrite64", 2, 3, True)]   # the lock names the URLs
        for syscall, when, opened, announced in points:
            with self.subTest(syscall=syscall, when=when):
                trace = os.path.join(self.dir, "trace-%s-%d" % (syscall, when))
                cmd = ["strace", "-f", "-o", trace, *hold(syscall, when), BIN, "-q", "-c",
                       self.ini]
                p = self.pane(" ".join(shlex.quote(a) for a in cmd),
                              ASAN_OPTIONS=untraced_env()["ASAN_OPTIONS"])
                pid = wait_until(lambda: stopped_at(trace), "the start held")
                os.kill(pid, signal.SIGINT)
                os.kill(pid, signal.SIGCONT)
                p.wait(r"^rc=\d+$")
                screen = p.screen()
                self.assertRegex(screen, r"(?m)^rc=0$")
                self.assertEqual(screen.count("listening on"), int(announced), screen)
                self.assertIn("stopping the server", screen)
                self.assertNotRegex(screen, r"(?m)^kpmo>")
                # Nothing opened after the stop, and the lock names nobody.
                listened = re.findall(r"^\d+ +listen\((\d+),", read_bytes(trace).decode(), re.M)
                self.assertEqual(len(set(listened)), opened, listened)
                self.assertEqual(self.lock(), "")
                p.close()

    def test_a_stop_to_the_waiting_command_stops_the_daemon_it_started(self):
        """Ctrl-C at its terminal, or SIGTERM, while the daemon starts: the
        daemon's start goes no step further and the command ends with 0."""
        self.write_ini(kpp=ANY)
        for how in ("C-c", "SIGTERM"):
            with self.subTest(how=how):
                trace = os.path.join(self.dir, "trace-" + how)
                cmd = ["strace", "-f", "-o", trace, *hold("listen", 1), BIN, "-q", "-c",
                       self.ini, "-d"]
                # A job of its own, as a shell at a terminal runs it: Ctrl-C
                # reaches it alone.
                job = "set -m; %s; rc=$?; exit $rc" % " ".join(shlex.quote(a) for a in cmd)
                p = self.pane("bash -c " + shlex.quote(job),
                              ASAN_OPTIONS=untraced_env()["ASAN_OPTIONS"])
                daemon = wait_until(lambda: stopped_at(trace), "the daemon held at its listen")
                self.addCleanup(serve.Serving.kill_quietly, daemon)
                if how == "C-c":
                    p.keys("C-c")
                else:
                    os.kill(first_pid(trace), signal.SIGTERM)
                stop = signal.SIGINT if how == "C-c" else signal.SIGTERM
                wait_until(lambda: pending(daemon, stop), "the stop passed on to the daemon")
                os.kill(daemon, signal.SIGCONT)
                p.wait(r"^rc=\d+$")
                screen = p.screen()
                self.assertRegex(screen, r"(?m)^rc=0$")
                self.assertNotIn("listening on", screen)
                self.assertIn("stopping the server", screen)
                wait_until(lambda: serve.Serving.gone(daemon), "the daemon's end")
                self.assertEqual(self.lock(), "")
                p.close()

    def test_a_stop_right_after_the_listening_line_opens_no_console(self):
        """Held where the console waits for the start's last lines: the
        stop's line is the last, with no hint to a console that never
        opens."""
        self.write_ini(kpp=ANY)
        trace = os.path.join(self.dir, "trace")
        cmd = ["strace", "-f", "-o", trace, *hold("clock_nanosleep", 1), BIN, "-q", "-c",
               self.ini]
        p = self.pane(" ".join(shlex.quote(a) for a in cmd),
                      ASAN_OPTIONS=untraced_env()["ASAN_OPTIONS"])
        pid = wait_until(lambda: stopped_at(trace), "the console held")
        # Written before the hold; the terminal shows it a moment later.
        p.wait(r"listening on")
        os.kill(pid, signal.SIGTERM)

        def ended():
            # The stop's watchdog thread sleeps too, and is held as well.
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            return re.search(r"(?m)^rc=\d+$", p.screen())

        wait_until(ended, "the end of the run")
        screen = p.screen()
        self.assertRegex(screen, r"(?m)^rc=0$")
        after = screen.split("stopping the server", 1)
        self.assertEqual(len(after), 2, screen)
        self.assertNotIn("Type `help`", after[1])
        self.assertNotRegex(screen, r"(?m)^kpmo>")

    def test_a_hang_up_in_the_foreground_stops_as_sigterm_does(self):
        self.write_ini(kpp=ANY)
        log = os.path.join(self.dir, "kpmo.log")
        before, after = os.path.join(self.dir, "before"), os.path.join(self.dir, "after")
        kpmo = " ".join(shlex.quote(a) for a in [BIN, "-q", "-c", self.ini, "-o", log])
        inner = "stty -g > %s; %s; rc=$?; stty -g > %s; exit $rc" % (
            shlex.quote(before), kpmo, shlex.quote(after))
        p = self.pane("sh -c " + shlex.quote(inner))
        p.wait(r"^kpmo>")
        pid = int(re.match(r"pid (\d+), ", self.lock()).group(1))
        os.kill(pid, signal.SIGHUP)
        p.wait(r"^rc=\d+$")
        self.assertRegex(p.screen(), r"(?m)^rc=0$")
        # The terminal as the program found it, the stop logged, the lock
        # naming nobody.
        self.assertEqual(read_bytes(after), read_bytes(before))
        self.assertEqual(read_bytes(log).decode().count("stopping the server"), 1)
        self.assertEqual(self.lock(), "")


class ListenAddresses(Case):
    """A listener binds at most 32 addresses: all of them, or none and the
    start stops naming the limit."""

    def test_32_addresses_listen_and_more_stop_the_start(self):
        for count, serves in ((32, True), (40, False)):
            with self.subTest(count=count):
                addrs = ["127.0.0.%d" % i for i in range(1, count + 1)]
                with open(self.ini, "w") as f:
                    f.write("[kpmo]\nkpp_server_addr=%s\nkpp_server_port=%d\n"
                            "kpps_server_port=0\n[debug]\nshell_server_port=0\n"
                            "http_server_port=0\n" % (",".join(addrs), ANY))
                proc, log = self.start("-q", name="start%d.log" % count)
                wait_until(lambda: proc.poll() is not None or listening(self.output(log)),
                           "the listening line or the start's end")
                out = self.output(log)
                if not serves:
                    self.assertEqual(proc.wait(timeout=WAIT), 1, out)
                    self.assertIn("%s:2: kpp_server_addr: 40 addresses, and the kpp listener "
                                  "listens on at most 32; name fewer\n" % self.ini, out)
                    self.assertNotIn("listening", out)
                    continue
                port = listening(out)["kpp"]
                self.assertEqual(len(LISTENING.search(out).group(1).split()), count)
                for addr in (addrs[0], addrs[-1]):
                    with socket.create_connection((addr, port), timeout=WAIT):
                        pass
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=WAIT), 0, out)


class RunScript(Case):
    """What `make run` runs after the build."""

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_a_stop_key_while_the_password_is_written_leaves_no_copy_of_it(self):
        exe, _ = self.apart()
        prog = os.path.dirname(exe)
        trace = os.path.join(self.dir, "trace")
        # Held where the copy with the password is written, before it
        # replaces the file.
        proc = subprocess.Popen(["strace", "-f", "-o", trace, *hold("fsync", 1), exe, "-q",
                                 "-s", "create_user_pwd=1"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=untraced_env(),
                                umask=0o022)
        self.addCleanup(serve.Serving.kill_quietly, proc.pid)
        pid = wait_until(lambda: stopped_at(trace), "the write held")
        copies = os.path.join(prog, "kpmo.ini_*")
        self.assertEqual(len(glob.glob(copies)), 1)
        # The copy holds the password: its owner's alone from the first byte.
        self.assertEqual(os.stat(glob.glob(copies)[0]).st_mode & 0o777, 0o600)
        os.kill(pid, signal.SIGINT)
        os.kill(pid, signal.SIGCONT)
        proc.wait(timeout=WAIT)
        self.assertEqual(glob.glob(copies), [])
        ini = os.path.join(prog, "kpmo.ini")
        self.assertRegex(ini_passwd(ini), r"^[0-9A-Za-z]{16}$")
        self.assertEqual(os.stat(ini).st_mode & 0o777, 0o600)

    def test_a_run_folder_that_cannot_be_written_is_named(self):
        # Copies the user may run, in folders the user may pass through.
        os.chmod(self.dir, 0o711)
        exe, _ = self.apart()
        os.chmod(os.path.dirname(exe), 0o755)
        script = os.path.join(self.dir, "kpmo-run.sh")
        shutil.copy(RUN, script)
        os.chmod(script, 0o755)
        run_dir = os.path.join(self.dir, "run")
        os.mkdir(run_dir, 0o755)
        if os.geteuid() == 0:
            # root writes in any folder: the script runs as nobody here.
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", script, exe,
                   run_dir]
        else:
            os.chmod(run_dir, 0o555)
            cmd = [script, exe, run_dir]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL, cwd="/")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "the run folder %s cannot take the program: Permission "
                                   "denied; make it writable, or choose another with RUN_DIR=\n"
                         % run_dir)
        self.assertEqual(os.listdir(run_dir), [])

    def test_a_run_folder_that_cannot_be_made_is_named(self):
        a_file = os.path.join(self.dir, "a-file")
        open(a_file, "w").close()
        # (RUN_DIR, the cause the line names)
        cases = [(a_file, "File exists"),
                 (os.path.join(a_file, "run"), "Not a directory"),
                 ("/proc/kpmo-run", "No such file or directory")]
        for run_dir, cause in cases:
            with self.subTest(run_dir=run_dir):
                r = subprocess.run([RUN, BIN, run_dir], capture_output=True, text=True,
                                   timeout=WAIT, stdin=subprocess.DEVNULL, cwd=self.dir)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stderr, "the run folder %s cannot take the program: %s; "
                                           "choose another with RUN_DIR=\n" % (run_dir, cause))

    def test_relative_names_among_the_options_are_taken_from_where_make_runs(self):
        here = os.path.join(self.dir, "here")
        os.mkdir(here)
        with open(os.path.join(here, "other.ini"), "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n"
                    "[debug]\nshell_server_port=0\nhttp_server_port=0\n" % ANY)
        run_dir = os.path.join(self.dir, "run")
        log = output_file(os.path.join(self.dir, "run.log"))
        env = dict(os.environ, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        proc = subprocess.Popen([RUN, BIN, run_dir, "-c", "other.ini", "-o", "kpmo.log"],
                                stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env,
                                cwd=here)
        self.addCleanup(self.reap, proc, log)
        # other.ini names kpp alone; the run folder's file would add kpps.
        ports = self.ports(proc, log)
        self.assertEqual(list(ports), ["kpp"])
        wait_until(lambda: b"listening on" in read_bytes(os.path.join(here, "kpmo.log")),
                   "the log file beside other.ini")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        self.assertEqual(read_bytes(os.path.join(here, "other.lock")), b"")


@unittest.skipUnless(os.geteuid() == 0, "needs root to start the program as another account")
class WithoutRoot(Case):
    """The program started by another account than root (nobody here): it
    says what it serves and what needs root, as the README quotes it, and
    serves what that account may reach and nothing more."""

    def start_as_nobody(self):
        """The program apart, its configuration and folder nobody's, started
        as nobody: (the process, its output, its kpp port)."""
        # Copies and files nobody may reach, wherever the clone lives.
        os.chmod(self.dir, 0o711)
        exe, _ = self.apart()
        prog = os.path.dirname(exe)
        os.chown(prog, 65534, 65534)
        ini = os.path.join(prog, "kpmo.ini")
        with open(ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nuser=admin\n"
                    "passwd=Adm1n-pw.x\n[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    % ANY)
        os.chmod(ini, 0o600)
        os.chown(ini, 65534, 65534)
        log = output_file(os.path.join(self.dir, "out.log"))
        proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 exe, "-q", "-c", ini], stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL, cwd="/")
        self.addCleanup(self.reap, proc, log)
        port = self.ports(proc, log)["kpp"]
        return proc, log, port

    def test_it_says_what_it_serves_and_serves_what_the_account_may_reach(self):
        files = os.path.join(self.dir, "files")
        os.mkdir(files, 0o755)
        for name, mode in (("shared", 0o644), ("roots", 0o600)):
            with open(os.path.join(files, name), "w") as f:
                f.write(name)
            os.chmod(os.path.join(files, name), mode)
        proc, log, port = self.start_as_nobody()
        said = quoted(r"root privileges are required").replace("as ann (uid 1000)",
                                                                 "as nobody (uid 65534)")
        self.assertRegex(self.output(log), r"(?m)^\d\d:\d\d:\d\d \[\d+\] \w+\(\): %s$"
                         % re.escape(said))
        refused = quoted(r"-38 Permission")
        with Client(port) as c:
            r = c.request(1, [("user", STRING, "admin"), ("passwd", STRING, "Adm1n-pw.x")])
            self.assertEqual(r["errno"], 0, r)
            # (the file, what its open answers: errno and text, what it reads)
            cases = [("shared", "0 ", b"shared"), ("roots", refused, None)]
            for name, answer, data in cases:
                with self.subTest(name=name):
                    f = c.request(25, [("path", STRING, os.path.join(files, name)),
                                       ("flag", INT32, 0), ("mode", INT32, 0)])
                    self.assertEqual("%d %s" % (f["errno"], f["errno_str"]), answer)
                    if data is not None:
                        got = c.request(12, [("fd", INT64, f["fd"]), ("len", INT32, 64)])
                        self.assertEqual(got["data"], data)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_the_remote_shell_runs_as_the_daemons_account_and_says_why_not_as_another(self):
        proc, log, port = self.start_as_nobody()
        # As the README says it, of another account.
        why = quoted(r"the shell as root needs").replace("ann (uid 1000)",
                                                         "nobody (uid 65534)") + "\n"
        self.assertEqual(why, "the shell as root needs a daemon that runs as root; this one "
                              "runs as nobody (uid 65534): leave the user empty for a shell as "
                              "nobody (uid 65534)\n")
        # (the local user, what the shell prints, its exit code)
        cases = [("", "65534\n", "0"), ("nobody", "65534\n", "0"), ("root", why, "7f")]
        for user, said, code in cases:
            with self.subTest(user=user):
                out, err, end = remote_shell(port, user, "id -u")
                self.assertEqual((out + err).decode(), said)
                self.assertEqual(end, code.encode() + b"\0")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))


def remote_shell(port, user, cmd):
    """ioctl 10201 on pipes as the local user: (output, error output, the
    exit frame's payload)."""
    with Client(port) as c:
        r = c.request(1, [("user", STRING, "admin"), ("passwd", STRING, "Adm1n-pw.x")])
        assert r["errno"] == 0, r
        data = ("%s\t\t\t\t0\t%s" % (user, cmd)).encode() + b"\0"
        c.send_raw(frame(20, encode_payload([("fd", INT64, 0), ("cmd", INT32, 10201),
                                             ("len", INT32, len(data)),
                                             ("data", BINARY, data)])))
        out, err = b"", b""
        while True:
            t, n = struct.unpack("<BI", c._read(5))
            payload = c._read(n)
            if t == 3:
                out += payload
            elif t == 4:
                err += payload
            elif t == 2:
                return out, err, payload


@unittest.skipUnless(TMUX, "tmux is not installed")
class MakeRunAtATerminal(Case):
    """Ctrl-C at `make run`'s terminal: the daemon stops cleanly, and make
    ends with the interrupt's code, as for any target."""

    def test_ctrl_c_stops_the_daemon_and_make_ends_with_130(self):
        cmd, run_dir = make_run_cmd(self.dir)
        # A job of its own, as a shell at a terminal runs it; without a
        # console (standard input not the terminal), Ctrl-C is the
        # terminal's SIGINT to its foreground: make and the daemon.
        cmd = ["env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", *cmd]
        job = "set -m; %s </dev/null; rc=$?; exit $rc" % " ".join(shlex.quote(a) for a in cmd)
        p = dbgsh.Pane(self.dir, "bash -c " + shlex.quote(job), {"TMPDIR": self.dir,
                                                                 "TERM": "xterm"})
        self.addCleanup(p.close)
        p.wait(r"listening on kpp://")
        with open(os.path.join(run_dir, "kpmo.lock")) as f:
            pid = int(re.match(r"pid (\d+)", f.read()).group(1))
        self.addCleanup(serve.Serving.kill_quietly, pid)
        p.keys("C-c")
        p.wait(r"^rc=\d+$")
        screen = p.screen()
        self.assertRegex(screen, r"(?m)^rc=130$")
        self.assertIn("stopping the server", screen)
        wait_until(lambda: serve.Serving.gone(pid), "the daemon's end")
        self.assertEqual(read_bytes(os.path.join(run_dir, "kpmo.lock")), b"")


if __name__ == "__main__":
    unittest.main()
