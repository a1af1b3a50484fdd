"""Standard error that takes no lines, as a user meets it: a pipe whose
reader stopped (make run 2>&1 | less, paused), a terminal held with Ctrl-S.
The daemon holds no login and no stop for it: a line that cannot go at once
is dropped and counted, one line says how many were lost once lines go
again, and every stop ends the daemon with its lock emptied. Failed TLS
handshakes, each a warning at the default level, leave the listener
accepting. Outputs full before the start hold neither the banner nor the
listening line, and what standard error still held at the stop is counted
in the log file and at the syslog receiver. A daemon started with & from an
interactive shell serves on whatever is typed at the shell, and reads its
keys once brought to the foreground.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. The helpers are
those of test_kpmo_bin and test_kpmo_log; the terminals of a user are tmux
panes."""

import fcntl
import os
import pty
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
import unittest

import test_kpmo_dbgsh as dbgsh
from readme_text import quoted
from test_kpmo_bin import ANY, BIN, WAIT, Case, ini_passwd, login, make_run_cmd
import test_kpmo_log
from test_kpmo_log import PASSWD, SyslogReceiver
from waiting import read_bytes, wait_until

TMUX = shutil.which("tmux")


def state(pid):
    """The process's state letter ("T" stopped, "Z" ended), "" once gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def drain(fd):
    """Everything the descriptor holds now, without waiting."""
    os.set_blocking(fd, False)
    got = bytearray()
    while True:
        try:
            part = os.read(fd, 65536)
        except BlockingIOError:
            return bytes(got)
        except OSError:  # a terminal whose other side has gone
            return bytes(got)
        if not part:
            return bytes(got)
        got += part


class Held(Case):
    """A daemon whose outputs take nothing, and what the tests look at."""

    @staticmethod
    def lost(kind):
        return re.compile(r"(\d+) log lines? lost: standard error \(%s\) did not take them"
                          % kind)

    def conf(self, level="verb", kpps=False):
        self.write_ini(kpp=ANY, kpps=ANY if kpps else 0,
                       extra="user=root\npasswd=%s\n" % PASSWD)
        with open(self.ini, "a") as f:
            f.write("[log]\nlevel=%s\n" % level)
        os.chmod(self.ini, 0o600)
        if kpps:
            self.make_key()

    def start_on(self, fd, stdin=subprocess.DEVNULL, quiet=True):
        """The daemon with fd as its terminal: (process, kpp port)."""
        proc = subprocess.Popen([BIN, *(["-q"] if quiet else []), "-c", self.ini], stdout=fd,
                                stderr=fd, stdin=stdin)
        self.addCleanup(self.kill, proc)
        return proc, self.serving(lambda: proc.poll() is None, proc.pid)[1]

    def serving(self, alive=lambda: True, pid=None, run_dir=None):
        """(pid, kpp port) once the lock (in run_dir, else the test's
        folder) names the daemon's listener (pid: the daemon's, when the
        test knows it)."""
        lock = os.path.join(run_dir or self.dir, "kpmo.lock")

        def named():
            self.assertTrue(alive(), "the daemon ended")
            m = re.match(r"pid (%s), kpp://127\.0\.0\.1:(\d+)" % (pid or r"\d+"),
                         read_bytes(lock).decode())
            return (int(m.group(1)), int(m.group(2))) if m else None

        return wait_until(named, "the daemon's lock")

    def start_on_pipe(self, stdin=subprocess.DEVNULL):
        """The daemon with a pipe of the test's as its terminal: (process,
        kpp port, the pipe's read end)."""
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        proc, port = self.start_on(w, stdin=stdin)
        os.close(w)
        return proc, port, r

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    @staticmethod
    def held_bytes(fd):
        """What the pipe holds for its reader."""
        got = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", got)[0]

    @staticmethod
    def fill(proc):
        """The daemon's pipe full to the last byte, written through a write
        end of the test's own."""
        w = os.open("/proc/%d/fd/2" % proc.pid, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            for size in (4096, 1):
                try:
                    while True:
                        os.write(w, b"\0" * size)
                except BlockingIOError:
                    pass
        finally:
            os.close(w)

    def logins_in_time(self, port, seconds=3):
        times = test_kpmo_log.ReceiverFaults.logins(port, seconds, clients=4)
        self.assertGreater(len(times), 8)
        self.assertLess(max(times), 1.0, "the slowest of %d logins" % len(times))

    def stop_held(self, proc, stop=None):
        """A stop (SIGTERM, or what stop does) while the terminal takes
        nothing: the daemon ends within 5 s, with 0, and empties its lock."""
        if stop:
            stop()
        else:
            proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.kill(proc)
            self.fail("the stop did not end the daemon within 5 s")
        self.assertEqual(code, 0)
        self.assertEqual(read_bytes(os.path.join(self.dir, "kpmo.lock")), b"")

    def counted_once_lines_go(self, fd, port, kind, held=b""):
        """What comes once the terminal takes lines again (held: what was
        read since): one line says how many were lost, once, and the lines
        of a session follow it. A terminal takes Ctrl-Q when the kernel gets
        to it, so a session's lines may still be dropped: sessions come
        until one's lines are seen."""
        got = bytearray(held)
        lost = self.lost(kind)

        def come():
            self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
            got.extend(drain(fd))
            text = got.decode(errors="replace")
            return lost.search(text) and "sd_srv_thread" in text[lost.search(text).end():]

        try:
            wait_until(come, "the count of lost lines, then the session's lines")
        finally:
            text = got.decode(errors="replace")
        self.assertEqual(len(lost.findall(text)), 1, text)
        self.assertGreater(int(lost.search(text).group(1)), 0)


class HeldTerminal(Held):
    """Standard error that takes no lines (a pipe whose reader stopped, a
    terminal held with Ctrl-S) holds no request and no stop: a line that
    cannot go at once is dropped and counted, one line says how many once
    lines go again, and a stop ends the daemon with its lock emptied."""

    def test_a_pipe_nobody_reads_holds_no_login_and_no_stop(self):
        self.conf()
        proc, port, r = self.start_on_pipe()
        drain(r)
        # Nobody reads from here.
        self.fill(proc)
        self.logins_in_time(port)
        held = drain(r)
        self.counted_once_lines_go(r, port, "a pipe", held)
        # Nobody reads again: the stop's own lines are dropped.
        self.fill(proc)
        self.stop_held(proc)

    def test_every_stop_ends_a_daemon_whose_pipe_nobody_reads(self):
        self.conf()
        # (the stop, how it is given: a signal, or a command on the console;
        # a SIGTERM while the console's reply waits for the pipe, the
        # console's thread held in its write)
        for what in ("SIGINT", "SIGHUP", "exit", "SIGTERM during a reply"):
            with self.subTest(stop=what):
                cin, cout = os.pipe()
                proc, port, _ = self.start_on_pipe(stdin=cin)
                os.close(cin)
                test_kpmo_log.ReceiverFaults.logins(port, 1, clients=4)
                self.fill(proc)
                if what == "exit":
                    stop = lambda: os.write(cout, b"exit\n")
                elif what.startswith("SIGTERM"):
                    if self.under_tsan(proc.pid):
                        # ThreadSanitizer holds a signal back until the call
                        # its thread is in returns, and this write never does.
                        self.kill(proc)
                        os.close(cout)
                        self.skipTest("ThreadSanitizer holds the signal for the held write")
                    os.write(cout, b"help\n")
                    wait_until(lambda: self.in_write(proc.pid), "the console's reply held")
                    stop = lambda: proc.send_signal(signal.SIGTERM)
                else:
                    stop = lambda: proc.send_signal(getattr(signal, what))
                self.stop_held(proc, stop)
                os.close(cout)

    @staticmethod
    def under_tsan(pid):
        with open("/proc/%d/maps" % pid) as f:
            return "libtsan" in f.read()

    @staticmethod
    def in_write(tid):
        """Whether the thread waits in a write (write, writev) of its own."""
        try:
            with open("/proc/%d/syscall" % tid) as f:
                return f.read().split(" ", 1)[0] in ("1", "20")
        except OSError:
            return False

    def test_a_terminal_held_with_ctrl_s_holds_no_login_and_no_stop(self):
        self.conf()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc, port = self.start_on(slave)
        os.close(slave)
        drain(master)
        os.write(master, b"\x13")  # Ctrl-S: the terminal shows nothing more
        self.logins_in_time(port)
        os.write(master, b"\x11")  # Ctrl-Q
        self.counted_once_lines_go(master, port, "a terminal", drain(master))
        os.write(master, b"\x13")
        test_kpmo_log.ReceiverFaults.logins(port, 1, clients=4)
        self.stop_held(proc)

    def test_failed_tls_handshakes_at_info_leave_the_listener_accepting(self):
        # Each is a warning at the default level (about 100 bytes): twice
        # what a pipe holds.
        self.conf(level="info", kpps=True)
        proc, port, r = self.start_on_pipe()
        kpps = int(re.search(r"kpps://127\.0\.0\.1:(\d+)",
                             read_bytes(os.path.join(self.dir, "kpmo.lock")).decode()).group(1))
        drain(r)
        closed = []

        def bad_handshakes(n):
            for _ in range(n):
                with socket.create_connection(("127.0.0.1", kpps), timeout=WAIT) as c:
                    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    while c.recv(4096):
                        pass
                closed.append(1)

        threads = [threading.Thread(target=bad_handshakes, args=(300,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(closed), 1200)
        start = time.monotonic()
        self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
        self.assertLess(time.monotonic() - start, 1.0)
        self.assertGreater(self.held_bytes(r), 60000)  # the pipe is full
        self.stop_held(proc)



class Terminal(dbgsh.Pane):
    """A user's terminal: a tmux pane whose program is cmd, run by sh in
    the test's folder, without what an enclosing make passes on."""

    def __init__(self, tmp, cmd):
        env = {k: v for k, v in os.environ.items()
               if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        self.start(tmp, "-x", "150", "-y", "50", "-c", tmp, cmd, env=env)


class FullBeforeTheStart(Held):
    """Standard output and standard error full before the daemon starts, as
    2>&1 into a pipe whose reader stopped or on a terminal held with Ctrl-S:
    the banner and the listening line go as the log's lines go, at once or
    dropped and counted. The start serves, with -q and without, logins are
    answered, and a stop ends it with its lock emptied. The lines standard
    error still held at the stop are counted in the log file and at the
    syslog receiver."""

    def conf_outputs(self):
        """The configuration, with a log file and a syslog receiver: (the
        log file, the receiver)."""
        rx = SyslogReceiver("udp")
        self.addCleanup(rx.close)
        rx.listen()
        self.conf()
        log = os.path.join(self.dir, "live.log")
        if os.path.exists(log):
            os.unlink(log)
        with open(self.ini, "a") as f:
            f.write("file=%s\nfile_size=1G\nsyslog=%s\n" % (log, rx.url()))
        return log, rx

    def counted_at_stop(self, log, rx, kind):
        """The lines standard error (kind) never took, counted once in the
        log file after the stop began, and at the receiver."""
        count = self.lost(kind)
        text = read_bytes(log).decode()
        self.assertEqual(len(count.findall(text)), 1, text)
        self.assertGreater(int(count.search(text).group(1)), 0)
        self.assertLess(text.index("stopping the server"), count.search(text).start(), text)
        got = wait_until(lambda: count.search(rx.text()), "the count at the syslog receiver")
        self.assertEqual(got.group(1), count.search(text).group(1))

    def test_a_pipe_full_before_the_start_holds_neither_start_nor_stop(self):
        # The reproduction: 64 KiB nobody reads, then the daemon on the
        # same pipe (2>&1 | a reader that stopped).
        for quiet in (True, False):
            with self.subTest(quiet=quiet):
                log, rx = self.conf_outputs()
                r, w = os.pipe()
                self.addCleanup(os.close, r)
                os.set_blocking(w, False)
                try:
                    while True:
                        os.write(w, b"x" * 4096)
                except BlockingIOError:
                    pass
                try:
                    while True:
                        os.write(w, b"x")
                except BlockingIOError:
                    pass
                os.set_blocking(w, True)
                full = self.held_bytes(r)
                proc, port = self.start_on(w, quiet=quiet)
                os.close(w)
                self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
                self.stop_held(proc)
                # Not a byte went: every line was dropped and counted.
                self.assertEqual(self.held_bytes(r), full)
                self.counted_at_stop(log, rx, "a pipe")

    @unittest.skipUnless(TMUX, "tmux is not installed")
    def test_a_terminal_held_with_ctrl_s_before_the_start_holds_neither_start_nor_stop(self):
        # (-q, whether the console reads the terminal): its editor takes
        # Ctrl-S as a key of its own, which lets the terminal go on; without
        # the console the terminal is held through the stop.
        for quiet, console in ((True, False), (False, False), (True, True), (False, True)):
            with self.subTest(quiet=quiet, console=console):
                log, rx = self.conf_outputs()
                cmd = shlex.join([BIN, *(["-q"] if quiet else []), "-c", self.ini])
                if not console:
                    cmd += " </dev/null"
                p = Terminal(self.dir, "sh -c " + shlex.quote(
                    "read go; %s; echo rc=$?; exec tail -f /dev/null" % cmd))
                self.addCleanup(p.close)
                p.keys("C-s")
                p.keys("Enter")
                pid, port = self.serving()
                self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: state(pid) in ("", "Z"), "the daemon's end", timeout=5)
                self.assertEqual(read_bytes(os.path.join(self.dir, "kpmo.lock")), b"")
                if not console:
                    self.counted_at_stop(log, rx, "a terminal")
                p.keys("C-q")
                p.wait(r"^rc=0$")


@unittest.skipUnless(TMUX, "tmux is not installed")
class InTheBackground(Held):
    """A daemon started with & from an interactive shell (job control on)
    reads its terminal only once in the foreground: keys typed at the shell
    stop nothing, logins are answered, a SIGTERM ends it, and fg gives it
    its keys."""

    def test_keys_typed_at_the_shell_stop_nothing(self):
        # (the README's command, how the job ends): the daemon's output in
        # a file (its console reads lines) or on the terminal (the
        # console's editor, which would change the terminal's modes); the
        # same under make run; a SIGTERM, or fg and the console's q.
        own = quoted(r"kpmo -q -c kpmo\.ini > ")
        make = quoted(r"make run > ")
        cases = [(own, "SIGTERM"), (own, "fg"), (own.replace(" > run.log 2>&1", ""), "fg"),
                 (make, "SIGTERM")]
        for line, end in cases:
            with self.subTest(line=line, end=end):
                self.conf(level="info")
                run_dir, passwd = None, PASSWD
                if line.startswith("make run"):
                    cmd, run_dir = make_run_cmd(os.path.join(self.dir, "make"))
                    passwd = ini_passwd(os.path.join(run_dir, "kpmo.ini"))
                    typed = line.replace("make run", shlex.join(cmd))
                else:
                    typed = line.replace("kpmo ", shlex.quote(BIN) + " ", 1)
                p = Terminal(self.dir, "exec env PS1='$ ' HISTFILE= bash --norc --noprofile -i")
                self.addCleanup(p.close)
                p.wait(r"^\$ $")
                p.type(typed)
                p.keys("Enter")
                pid, port = self.serving(run_dir=run_dir)
                p.type("ls")
                p.keys("Enter")
                p.type("echo typed-$((6 * 7))")
                p.keys("Enter")
                p.wait(r"^typed-42$")
                self.assertNotEqual(state(pid), "T")
                self.assertEqual(login(port, "root", passwd)["errno"], 0)
                self.assertNotEqual(state(pid), "T")
                if end == "SIGTERM":
                    os.kill(pid, signal.SIGTERM)
                    wait_until(lambda: state(pid) in ("", "Z"), "the daemon's end", timeout=5)
                    p.type("wait $!; echo rc=$?")
                else:
                    p.type("fg")
                    p.keys("Enter")
                    if "run.log" not in line:
                        p.wait(r"kpmo> ?$")
                    p.type("q")
                    p.keys("Enter")
                    wait_until(lambda: state(pid) in ("", "Z"), "the daemon's end")
                    p.type("echo rc=$?")
                p.keys("Enter")
                p.wait(r"^rc=0$")
                self.assertEqual(read_bytes(os.path.join(run_dir or self.dir, "kpmo.lock")), b"")
                if "run.log" in line:
                    self.assertIn("stopping the server",
                                  read_bytes(os.path.join(self.dir, "run.log")).decode())
                p.close()

if __name__ == "__main__":
    unittest.main()
