"""Standard error that takes no lines, as a user meets it: a pipe whose
reader stopped (make run 2>&1 | less, paused), a terminal held with Ctrl-S.
The daemon holds no login and no stop for it: a line that cannot go at once
is dropped and counted, one line says how many were lost once lines go
again, and every stop ends the daemon with its lock emptied. Failed TLS
handshakes, each a warning at the default level, leave the listener
accepting.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. The helpers are
those of test_kpmo_bin and test_kpmo_log."""

import fcntl
import os
import pty
import re
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
import unittest

from test_kpmo_bin import ANY, BIN, WAIT, Case, login
from test_kpmo_log import PASSWD, ReceiverFaults
from waiting import read_bytes, wait_until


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


class HeldTerminal(Case):
    """Standard error that takes no lines (a pipe whose reader stopped, a
    terminal held with Ctrl-S) holds no request and no stop: a line that
    cannot go at once is dropped and counted, one line says how many once
    lines go again, and a stop ends the daemon with its lock emptied."""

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

    def start_on(self, fd, stdin=subprocess.DEVNULL):
        """The daemon with fd as its terminal: (process, kpp port)."""
        proc = subprocess.Popen([BIN, "-q", "-c", self.ini], stdout=fd, stderr=fd, stdin=stdin)
        self.addCleanup(self.kill, proc)
        lock = os.path.join(self.dir, "kpmo.lock")

        def port():
            self.assertIsNone(proc.poll(), "the daemon ended")
            m = re.match(r"pid %d, kpp://127\.0\.0\.1:(\d+)" % proc.pid,
                         read_bytes(lock).decode())
            return int(m.group(1)) if m else None

        return proc, wait_until(port, "the daemon's lock")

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
        times = ReceiverFaults.logins(port, seconds, clients=4)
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
        of a session follow it."""
        self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
        got = bytearray(held)
        lost = self.lost(kind)

        def come():
            got.extend(drain(fd))
            text = got.decode(errors="replace")
            return lost.search(text) and "sd_srv_thread" in text[lost.search(text).end():]

        try:
            wait_until(come, "the count of lost lines, then the session's lines")
        finally:
            text = got.decode(errors="replace")
        self.assertEqual(len(lost.findall(text)), 1, text)
        self.assertGreater(int(lost.search(text).group(1)), 0)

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
        # (the stop, how it is given: a signal, or a command on the console)
        for what in ("SIGINT", "SIGHUP", "exit"):
            with self.subTest(stop=what):
                cin, cout = os.pipe()
                proc, port, _ = self.start_on_pipe(stdin=cin)
                os.close(cin)
                ReceiverFaults.logins(port, 1, clients=4)
                self.fill(proc)
                if what == "exit":
                    stop = lambda: os.write(cout, b"exit\n")
                else:
                    stop = lambda: proc.send_signal(getattr(signal, what))
                self.stop_held(proc, stop)
                os.close(cout)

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
        ReceiverFaults.logins(port, 1, clients=4)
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


if __name__ == "__main__":
    unittest.main()
