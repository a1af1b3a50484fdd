"""The daemon when memory runs out, made to run out on purpose by the test
build's fault points (KP_FAULT names where and how often an allocation
fails). The daemon logs each failure into its log file, where every line
names its thread, and goes on serving: every login is answered.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. The helpers are
those of test_kpmo_bin."""

import os
import re
import subprocess
import unittest

from test_kpmo_bin import ANY, BIN, WAIT, Case
from test_kpmo_makerun import gone, kill_if_ours
from test_kpmo_start import Receiver
from waiting import output_file, read_bytes, wait_until

from kpp_client import Client, Closed  # noqa: E402 (the peer's folder is on the path now)
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402

PASSWD = "Mem-pw.42"  # root's, where clients log in
NO_MEMORY = -8


class OutOfMemory(Case):
    def serving(self, fault):
        """A foreground daemon with a log file at level dbg and the fault
        armed: (process, its terminal output, its log file, its kpp port)."""
        log = os.path.join(self.dir, "live.log")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\nuser=root\n"
                    "passwd=%s\n[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    "[log]\nlevel=dbg\nfile=%s\n" % (ANY, PASSWD, log))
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

if __name__ == "__main__":
    unittest.main()
