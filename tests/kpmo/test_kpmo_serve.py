"""The kpmo program serving as a user runs it: the listening line, stop
signals, daemon mode, the instance lock, and the run script behind `make
run`. The shared helpers are those of test_kpmo_bin."""

import ctypes
import fcntl
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import unittest

from test_kpmo_bin import (ANY, BIN, LISTENING, PR_SET_CHILD_SUBREAPER, REPO, RUN, WAIT, Case,
                           answers, ini_passwd, listening, login)
from kpp_client import Client, frame
from readme_text import example
from kpp_payload import INT32, INT64, STRING, encode_payload
from waiting import output_file, wait_until


class Serving(Case):
    def test_a_fixture_with_only_a_kpp_port_serves_kpp_alone(self):
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n"
                    "[debug]\nshell_server_port=0\n" % ANY)
        proc, log = self.start()
        ports = self.ports(proc, log)
        self.assertEqual(list(ports), ["kpp"])
        self.assertTrue(answers(ports["kpp"]))
        dump = self.run_bin("-q", "-c", self.ini, "-p").stdout
        for line in ("kpp_server_port=%d" % ANY, "kpps_server_port=0", "read_timeout=10",
                     "idle_session_timeout=600"):
            self.assertIn(line + "\n", dump)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_the_listening_line_names_each_bound_url(self):
        self.write_ini(kpp=ANY, kpps=ANY)
        self.make_key()
        proc, log = self.start()
        ports = self.ports(proc, log)
        out = self.output(log)
        self.assertEqual(LISTENING.search(out).group(0),
                         "listening on kpp://127.0.0.1:%d kpps://127.0.0.1:%d"
                         % (ports["kpp"], ports["kpps"]))
        self.assertEqual(out.count("listening on"), 1)
        self.assertNotEqual(ports["kpp"], ports["kpps"])
        for port in ports.values():
            self.assertTrue(answers(port))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        # Written to a file: no terminal colour codes.
        self.assertNotIn("\033[", self.output(log))
        # A server that connects nowhere has no client-side TLS warning.
        self.assertNotIn("TLS servers cannot be verified", self.output(log))

    def test_a_file_without_ports_stops_the_start(self):
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nuser=root\n")
        r = self.run_bin("-c", self.ini)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("%s: no listener: kpp_server_port and kpps_server_port of [kpmo] are 0 or "
                      "missing; set kpp_server_port (for example 6688) or kpps_server_port"
                      % self.ini, out)
        self.assertNotIn("listening", out)

    def test_a_second_start_of_one_configuration_says_where_the_first_listens(self):
        self.write_ini(kpp=ANY, kpps=ANY)
        self.make_key()
        proc, log = self.start()
        ports = self.ports(proc, log)
        r = self.run_bin("-c", self.ini)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("already running (pid %d, kpp://127.0.0.1:%d kpps://127.0.0.1:%d)\n"
                      % (proc.pid, ports["kpp"], ports["kpps"]), out)
        self.assertIn("v1.8.12.0", r.stderr, "the banner comes first")
        self.assertNotIn("bind", out)
        self.assertNotIn("listening", out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        # The lock goes with the process: the next start serves.
        proc, log = self.start(name="again.log")
        self.assertIn("kpp", self.ports(proc, log))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def test_another_configuration_on_a_port_in_use_stops_the_start(self):
        self.write_ini(kpp=ANY)
        proc, log = self.start()
        kpp = self.ports(proc, log)["kpp"]
        other = os.path.join(self.dir, "other.ini")
        with open(other, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n" % kpp)
        busy = "port %d of 127.0.0.1 is in use by another program; stop it, or choose another " \
               "port\n" % kpp
        # (arguments, where the fault is said to be)
        for args, at in (([], other + ":3: kpp_server_port"),
                         (["-s", "kpp_server_port=%d" % kpp], "-s kpp_server_port")):
            with self.subTest(args=args):
                r = self.run_bin("-q", "-c", other, *args)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, 1, out)
                self.assertIn("%s: %s" % (at, busy), out)
                self.assertNotIn("listening", out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def test_stop_signals_end_the_foreground_daemon_once(self):
        # (signals sent back to back)
        for sigs in ([signal.SIGTERM], [signal.SIGINT], [signal.SIGQUIT],
                     [signal.SIGTERM, signal.SIGTERM]):
            with self.subTest(sigs=sigs):
                self.write_ini(kpp=ANY)
                proc, log = self.start("-l", "dbg")
                port = self.ports(proc, log)["kpp"]
                for s in sigs:
                    proc.send_signal(s)
                self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
                out = self.output(log)
                self.assertEqual(out.count("stopping the server"), 1, out)
                self.assertFalse(answers(port))
                log.close()

    def test_an_unusable_configured_password_stops_the_start(self):
        # Dropped quietly, it would leave the server without its owner's
        # login; the one-shot action that writes a new one still runs.
        # (user, password, the one line after "<file>:<line>: ")
        mend = "write a new one with: %s -c %s -s create_user_pwd=1" % (BIN, self.ini)
        kinds = "(; / \\ \" ' ? : @ # or a blank)"
        cases = [("root", "pw@host", "9: passwd: holds '@', which a password cannot hold %s; %s"
                  % (kinds, mend)),
                 ("root", "two words", "9: passwd: holds a blank, which a password cannot hold "
                  "%s; %s" % (kinds, mend)),
                 ("root", "pw#1", "9: passwd: holds '#', which starts a comment in this file; "
                  + mend),
                 ("ro:ot", "Pw-ok.1", "8: user: holds ':', which a user name cannot hold %s; choose "
                  "another name, or write user root with a new password: %s -c %s -s "
                  "create_user_pwd=1" % (kinds, BIN, self.ini))]
        for user, pw, fault in cases:
            with self.subTest(pw=pw):
                self.write_ini(kpp=ANY, extra="user=%s\npasswd=%s\n" % (user, pw))
                r = self.run_bin("-q", "-c", self.ini)
                self.assertEqual(r.returncode, 1)
                out = r.stdout + r.stderr
                self.assertEqual(out.count("\n"), 1, out)
                self.assertTrue(out.endswith("%s:%s\n" % (self.ini, fault)), out)
                self.assertNotIn(pw, out)
                r = self.run_bin("-c", self.ini, "-s", "create_user_pwd=1")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(ini_passwd(self.ini), r"^[0-9A-Za-z]{16}$")
                r = self.run_bin("-c", self.ini, "-s", "create_user_pwd=1")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(ini_passwd(self.ini), r"^[0-9A-Za-z]{16}$")

    def test_a_stop_ends_the_process_while_a_session_waits_for_a_lock(self):
        # The lock would wait ten minutes; the stop may take two seconds.
        self.write_ini(kpp=ANY, extra="user=root\npasswd=Stop-pw.1\nlock_wait_timeout=600\n"
                                      "stop_timeout=2\n")
        path = os.path.join(self.dir, "locked")
        with open(path, "wb") as f:
            f.write(bytes(64))
        proc, log = self.start()
        port = self.ports(proc, log)["kpp"]
        holder, waiter = Client(port), Client(port)
        self.addCleanup(holder.close)
        self.addCleanup(waiter.close)
        fds = []
        for c in (holder, waiter):
            self.assertEqual(c.request(1, [("user", STRING, "root"),
                                           ("passwd", STRING, "Stop-pw.1")])["errno"], 0)
            r = c.request(25, [("path", STRING, path), ("flag", INT32, 2), ("mode", INT32, 0o644)])
            self.assertEqual(r["errno"], 0, r)
            fds.append(r["fd"])
        lock = [("type", INT32, 2), ("offset", INT64, 0), ("len", INT64, 8)]
        self.assertEqual(holder.request(23, [("fd", INT64, fds[0])] + lock)["errno"], 0)
        waiter.send_raw(frame(23, encode_payload([("fd", INT64, fds[1])] + lock)))
        proc.send_signal(signal.SIGTERM)
        self.assertIn(proc.wait(timeout=WAIT), (0, 1), self.output(log))
        self.assertFalse(answers(port))

    def test_sigterm_stops_the_daemon_mode(self):
        # As the subreaper the test gets the daemon itself as a child and
        # sees its exit code.
        self.adopt_orphans()
        self.write_ini(kpp=ANY)
        out_log = os.path.join(self.dir, "out.log")
        r = subprocess.run([BIN, "-c", self.ini, "-d", "-o", out_log], capture_output=True,
                           text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)

        def logged_ports():
            with open(out_log, errors="replace") as f:
                return listening(f.read())

        port = wait_until(logged_ports, "the daemon's listening line")["kpp"]
        self.assertTrue(answers(port))
        m = wait_until(lambda: re.match(r"pid (\d+), ", self.read_lock()), "the daemon's lock")
        pid = int(m.group(1))
        self.addCleanup(lambda: self.kill_quietly(pid))

        # The daemon becomes the test's child only once the middle process
        # has exited, which may come after the daemon serves.
        def parent_is_the_test():
            with open("/proc/%d/status" % pid) as f:
                return re.search(r"^PPid:\s+%d$" % os.getpid(), f.read(), re.M) is not None

        wait_until(parent_is_the_test, "the daemon handed to the test")
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(os.WEXITSTATUS(status), 0)
        self.assertFalse(answers(port))

    def read_lock(self):
        try:
            with open(os.path.join(self.dir, "kpmo.lock")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def adopt_orphans(self):
        """The processes the test's children leave become the test's, and
        are reaped at its end."""
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        self.addCleanup(self.reap_orphans)

    @staticmethod
    def reap_orphans():
        def none_left():
            try:
                while os.waitpid(-1, os.WNOHANG)[0] != 0:
                    pass
                return False
            except ChildProcessError:
                return True

        wait_until(none_left, "the end of the processes left behind")

    @staticmethod
    def gone(pid):
        try:
            with open("/proc/%d/status" % pid) as f:
                return re.search(r"^State:\s+Z", f.read(), re.M) is not None
        except FileNotFoundError:
            return True

    def test_a_daemon_started_from_its_terminal_outlives_the_hang_up(self):
        # Started as the controlling process of a terminal: its exit hangs
        # the terminal up. The second way holds the child back before it
        # leaves the session, so that the hang-up surely finds it there.
        self.adopt_orphans()
        self.write_ini(kpp=ANY)
        daemon = [BIN, "-q", "-d", "-c", self.ini]
        ways = [("at once", daemon)]
        if shutil.which("strace"):
            ways.append(("held back", ["strace", "-D", "-f", "-o", "/dev/null", "-e",
                                       "trace=setsid", "-e", "inject=setsid:delay_enter=500000"]
                         + daemon))
        for way, cmd in ways:
            with self.subTest(way=way):
                r = subprocess.run(["script", "-qec", shlex.join(cmd), "/dev/null"],
                                   capture_output=True, text=True, timeout=WAIT,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                m = wait_until(lambda: re.match(r"pid (\d+), kpp://127\.0\.0\.1:(\d+)\n",
                                                self.read_lock()), "the daemon's lock")
                pid, port = int(m.group(1)), int(m.group(2))
                self.addCleanup(self.kill_quietly, pid)
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    self.assertIn(b"-d", f.read().split(b"\0"))
                self.assertTrue(answers(port))
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: self.gone(pid), "the daemon's end")
                self.assertFalse(answers(port))
                self.assertEqual(self.read_lock(), "")

    def test_a_daemon_that_dies_before_serving_leaves_the_lock_empty(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.adopt_orphans()
        self.write_ini(kpp=ANY)
        # The child is killed where it would leave the session; the process
        # that waited for the daemon's start says that it never came.
        r = subprocess.run(["strace", "-D", "-f", "-o", "/dev/null", "-e", "trace=setsid", "-e",
                            "inject=setsid:signal=SIGKILL", BIN, "-q", "-d", "-c", self.ini],
                           capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "daemon mode: the daemon ended before its start was complete\n")
        self.assertEqual(r.stdout, "")
        lock = os.path.join(self.dir, "kpmo.lock")

        def released():
            fd = os.open(lock, os.O_RDONLY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False
            finally:
                os.close(fd)

        wait_until(released, "the lock's release")
        self.assertEqual(self.read_lock(), "")

    @staticmethod
    def kill_quietly(pid):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


    def test_a_failed_tls_handshake_is_one_line_with_the_peer_and_why(self):
        self.write_ini(kpps=ANY)
        self.make_key()
        proc, log = self.start()
        port = self.ports(proc, log)["kpps"]

        def plain_http():
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                s.recv(100)

        def unknown_ca():
            # Driven by hand, so that the client's alert surely leaves before
            # its close: a socket closed at once may reset the connection.
            inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = ssl.create_default_context().wrap_bio(inc, out, server_hostname="127.0.0.1")
            with socket.create_connection(("127.0.0.1", port)) as s:
                while True:
                    try:
                        tls.do_handshake()
                        self.fail("a certificate of no known authority passed")
                    except ssl.SSLWantReadError:
                        s.sendall(out.read())
                        data = s.recv(65536)
                        self.assertTrue(data, "the server closed first")
                        inc.write(data)
                    except ssl.SSLCertVerificationError:
                        break
                s.sendall(out.read())
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass

        def goes_away():
            socket.create_connection(("127.0.0.1", port)).close()

        # (client, the reason the line gives)
        cases = [(plain_http, "the client sent plain HTTP, not TLS"),
                 (unknown_ca, "the client does not trust the server's certificate (unknown "
                  "authority)"),
                 (goes_away, "the client closed the connection during the handshake")]
        for client, why in cases:
            with self.subTest(why=why):
                client()
                line = "ip=[127.0.0.1] kpps handshake failed: " + why + "\n"
                wait_until(lambda: line in self.output(log), line)
        out = self.output(log)
        self.assertEqual(out.count("handshake failed"), 3, out)
        for old in ("SSL_accept", "ssl_srv_new"):
            self.assertNotIn(old, out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

class RunScript(Case):
    """What `make run` runs after the build."""

    def start_run(self, run_dir, name="run.log"):
        log = output_file(os.path.join(self.dir, name))
        env = dict(os.environ, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        proc = subprocess.Popen([RUN, BIN, run_dir], stdout=log, stderr=log, env=env)
        self.addCleanup(self.reap, proc, log)
        return proc, log

    def test_the_readme_client_example_runs_as_written(self):
        code, _ = example("# Log in over kpps, list the run folder and read a file of it")
        # A folder as `make run` provisions it, with ports the system picks.
        run_dir = os.path.join(self.dir, "run")
        proc, log = self.start_run(run_dir)
        self.ports(proc, log)
        # Run next, in the shell that chose those ports.
        env = dict(os.environ, RUN_DIR=run_dir, KPMO_KPPS_PORT=str(ANY))
        r = subprocess.run([sys.executable, "-c", code], cwd=REPO, env=env,
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        for name in ("kpmo.ini", "kpmo.crt", "kpmo.key", "kpmo.lock"):
            self.assertIn(name, lines)
        self.assertIn("-----BEGIN CERTIFICATE-----", lines)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def test_a_port_variable_counts_for_a_configuration_made_before(self):
        run_dir = os.path.join(self.dir, "run")
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = busy.getsockname()[1]
            env = dict(os.environ, KPMO_KPP_PORT=str(taken), KPMO_KPPS_PORT=str(ANY))
            r = subprocess.run([RUN, BIN, run_dir], env=env, capture_output=True, text=True,
                               timeout=WAIT, stdin=subprocess.DEVNULL)
            ini = os.path.realpath(os.path.join(run_dir, "kpmo.ini"))
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("%s:3: kpp_server_port: port %d of 127.0.0.1 is in use" % (ini, taken),
                          r.stderr)
            # Set again after the refusal: it counts, and the file is kept.
            proc, log = self.start_run(run_dir)
            ports = self.ports(proc, log)
        self.assertNotEqual(ports["kpp"], taken)
        self.assertTrue(answers(ports["kpp"]))
        self.assertIn("KPMO_KPP_PORT=%d: kpp_server_port=%d for this run; %s keeps "
                      "kpp_server_port=%d (change it there to keep the new port)\n"
                      % (ANY, ANY, ini, taken), self.output(log))
        self.assertNotIn("KPMO_KPPS_PORT", self.output(log))
        with open(ini, encoding="utf-8-sig") as f:
            self.assertIn("\nkpp_server_port=%d\n" % taken, f.read())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def test_first_run_provisions_and_a_second_reuses(self):
        run_dir = os.path.join(self.dir, "run")
        ini = os.path.join(run_dir, "kpmo.ini")
        proc, log = self.start_run(run_dir)
        ports = self.ports(proc, log)
        pwd = ini_passwd(ini)
        out = self.output(log)
        self.assertEqual(LISTENING.findall(out),
                         ["kpp://127.0.0.1:%d kpps://127.0.0.1:%d" % (ports["kpp"], ports["kpps"])])
        self.assertIn(os.path.realpath(ini), out, "says where the password is")
        self.assertNotIn(pwd, out)
        self.assertNotIn("\033[", out)
        for name in ("kpmo.ini", "kpmo.key", "kpmo.crt", "kpmo.lock"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(run_dir, name)).st_mode),
                             0o600, name)
        self.assertEqual(login(ports["kpp"], "root", pwd)["errno"], 0)
        # kpps presents the provisioned certificate.
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.load_verify_locations(os.path.join(run_dir, "kpmo.crt"))
        self.assertEqual(login(ports["kpps"], "root", pwd, tls)["errno"], 0)

        # The configuration it writes logs at info: the listening line and
        # real events, not every connection.
        self.assertEqual(login(ports["kpp"], "root", "wrong")["errno"], 1)
        self.assertNotRegex(out + self.output(log), r"DEBUG|app_lib_exit|ctx=0x|srv_recv")

        # A second run says why it cannot start, and nothing before that.
        second, second_log = self.start_run(run_dir, "second.log")
        self.assertEqual(second.wait(timeout=WAIT), 1)
        lines = self.output(second_log).splitlines()
        self.assertIn("already running (pid %d, kpp://127.0.0.1:%d kpps://127.0.0.1:%d)"
                      % (proc.pid, ports["kpp"], ports["kpps"]), lines[-1])
        for line in lines:
            self.assertNotIn("listening", line)
            self.assertNotIn("v1.8.12.0", line)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        self.assertNotRegex(self.output(log), r"DEBUG|app_lib_exit|ctx=0x|srv_recv")

        with open(os.path.join(run_dir, "kpmo.key"), "rb") as f:
            key = f.read()
        proc, log = self.start_run(run_dir, "third.log")
        ports = self.ports(proc, log)
        self.assertEqual(ini_passwd(ini), pwd)
        with open(os.path.join(run_dir, "kpmo.key"), "rb") as f:
            self.assertEqual(f.read(), key)
        self.assertEqual(login(ports["kpp"], "root", pwd)["errno"], 0)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    unittest.main()
