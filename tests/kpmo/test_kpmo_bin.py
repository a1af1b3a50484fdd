"""The kpmo program as a user runs it: options, one-shot actions, a
configuration it cannot honour, the single-instance lock, stopping by
signal, the key and password it provisions, and the run script and make
target behind `make run`.

KPMO_BIN names the program, KPMO_RUN the run script, KP_TEST_TMP a scratch
folder. The daemon's login is checked with the independent Python peer.
Servers take any free port (a port setting of 1) and the tests read the
ports from the line the daemon prints once it listens."""

import ctypes
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

from waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

from kpp_client import Client, frame  # noqa: E402
from kpp_payload import INT32, INT64, STRING, encode_payload  # noqa: E402

BIN = os.environ.get("KPMO_BIN", "")
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
RUN = os.environ.get("KPMO_RUN", os.path.join(REPO, "src", "opt", "kpmo", "kpmo-run.sh"))
FIXTURES = os.path.join(HERE, "fixtures")
WAIT = 30.0  # upper bound of every wait; met conditions return at once
VERSION = "1.8.12.0"
USAGE_HEAD = "Usage: kpmo [opt] [arguments] ..."
PR_SET_CHILD_SUBREAPER = 36
ANY = 1  # a port setting that lets the system pick (0 turns a listener off)
LISTENING = re.compile(r"listening on (.*)$", re.M)


def listening(text):
    """{"kpp": port, "kpps": port} of the daemon's listening line, or None
    before it is printed."""
    m = LISTENING.search(text)
    if not m:
        return None
    return {scheme: int(port) for scheme, port in
            re.findall(r"(kpps?)://\S+:(\d+)", m.group(1))}


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def login(port, user, passwd, tls=None):
    with Client(port, tls=tls) as c:
        return c.request(1, [("user", STRING, user), ("passwd", STRING, passwd)])


def pipe_dir():
    """The private folder of the daemon's named pipe pairs."""
    base = os.environ.get("TMPDIR") or os.environ.get("TEMP") or "/tmp"
    return os.path.join(base.rstrip("/") or "/", "kpmo-%d" % os.geteuid())


def ini_passwd(path):
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    section = re.search(r"^\[kpmo\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)
    return re.search(r"^passwd\s*=\s*(\S+)", section, re.M).group(1)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None)
        self.ini = os.path.join(self.dir, "kpmo.ini")
        self.key = os.path.join(self.dir, "kpmo.key")
        self.crt = os.path.join(self.dir, "kpmo.crt")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_ini(self, kpp=0, kpps=0, extra=""):
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpps_server_addr=127.0.0.1\n"
                    "kpp_server_port=%d\nkpps_server_port=%d\n"
                    "kpps_crt_file=%s\nkpps_key_file=%s\n%s"
                    "[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    % (kpp, kpps, self.crt, self.key, extra))

    def run_bin(self, *args):
        return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=WAIT)

    def start(self, *args, exe=None, ini=None, name="out.log"):
        """kpmo -c <ini> in the foreground; its output goes to a file (an
        unread pipe would stall it). With exe and no ini: that copy of the
        program alone, which finds no configuration beside it."""
        log = open(os.path.join(self.dir, name), "w+")
        conf = [] if exe else ["-c", ini or self.ini]
        proc = subprocess.Popen([exe or BIN, *conf, *args], stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(self.reap, proc, log)
        return proc, log

    def reap(self, proc, log):
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT)
        log.close()

    def output(self, log):
        log.flush()
        log.seek(0)
        return log.read()

    def ports(self, proc, log):
        """The bound ports, once the daemon says it listens."""
        got = wait_until(lambda: listening(self.output(log)) is not None or proc.poll() is not None,
                         "the listening line")
        self.assertTrue(got)
        self.assertIsNone(proc.poll(), self.output(log))
        return listening(self.output(log))

    def make_key(self):
        r = self.run_bin("-c", self.ini, "-q", "-s", "new_key_x509_file=1")
        self.assertEqual(r.returncode, 0, r.stderr)


class Options(Case):
    def test_version(self):
        for arg in ("-v", "--version"):
            with self.subTest(arg=arg):
                r = self.run_bin(arg)
                self.assertEqual((r.returncode, r.stdout), (0, VERSION + "\n"))

    def test_long_help(self):
        r = self.run_bin("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(USAGE_HEAD, r.stdout.splitlines())

    def test_help_and_bad_letters(self):
        # (arguments, exit code, stream that holds the usage)
        cases = [(["-h"], 0, "stdout"), (["-w"], 1, "stderr"), (["-i"], 1, "stderr"),
                 (["-u"], 1, "stderr"), (["-Z"], 1, "stderr"), (["-c"], 1, "stderr")]
        for args, code, stream in cases:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, code)
                lines = getattr(r, stream).splitlines()
                self.assertIn(USAGE_HEAD, lines)
                first = lines.index(USAGE_HEAD)
                self.assertEqual(lines[first + 1], "\t-c [config_file]  set config file")
                self.assertEqual(lines[first + 10], "\t-h display this help")
                self.assertEqual(lines[first + 11], "")
                self.assertIn("kpmo-linux-x64 v1.8.12.0 (2026-7-1) - KPMO File RPC Service",
                              r.stderr)

    def test_a_shell_line_runs_here_and_a_debug_command_needs_an_interface(self):
        # (arguments, exit code, text expected on stdout, on stderr)
        cases = [(["-x", "echo one; echo two"], 0, "one\ntwo\n", ""),
                 (["-x", "echo 'a;b'"], 0, "a;b\n", ""),
                 (["-e", "help"], 1, "", "error: No debugging interface defined")]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.write_ini(kpp=ANY)
                r = self.run_bin("-q", "-c", self.ini, *args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stdout, out)
                self.assertIn(err, r.stderr)

    def test_unknown_setting_is_refused(self):
        r = self.run_bin("-s", "no_such_key=1")
        self.assertEqual(r.returncode, 1)

    def test_a_mistyped_secret_setting_is_never_shown(self):
        # (setting, whether its value may be shown)
        for name, shown in (("passwd", False), ("kpmo_pwd", False), ("tls_key", False),
                            ("no_such_name", True)):
            with self.subTest(name=name):
                r = self.run_bin("-l", "verb", "-s", name + "=S3cr3t-value")
                self.assertEqual(r.returncode, 1)
                out = r.stdout + r.stderr
                self.assertIn(name, out)
                self.assertEqual("S3cr3t-value" in out, shown, out)

    def test_dump_of_a_fixture_matches_the_golden_text(self):
        conf = os.path.join(FIXTURES, "dump.ini")
        r = self.run_bin("-q", "-c", conf, "-p")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(FIXTURES, "dump.golden")) as f:
            golden = f.read().replace("@CONF@", conf)
        self.assertEqual(r.stdout, golden)
        self.assertNotIn("fixture-secret", r.stdout + r.stderr)

    def test_settings_override_the_file(self):
        conf = os.path.join(FIXTURES, "dump.ini")
        r = self.run_bin("-q", "-c", conf, "-s", "kpp_server_port=7123", "-p")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("kpp_server_port=7123\n", r.stdout)


class UpdateTool(Case):
    """The actions the update script calls: one per run, told by the exit
    code."""

    def serve(self, files):
        import http.server
        import threading
        root = os.path.join(self.dir, "www")
        os.makedirs(root)
        for name, text in files.items():
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        class Handler(http.server.SimpleHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # the update client speaks 1.1 only

            def __init__(self, *a):
                super().__init__(*a, directory=root)

            def log_message(self, *a):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return "http://127.0.0.1:%d/" % srv.server_address[1]

    def test_version_checks_and_compares(self):
        base = self.serve({"new": "[update]\nver=1.8.13.0\n", "same": "[update]\nver=%s\n" % VERSION})
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = "http://127.0.0.1:%d/new" % s.getsockname()[1]
        cases = [(["update_check_url=" + base + "new"], 2),
                 (["update_check_url=" + base + "same"], 0),
                 (["update_check_url=" + closed], 1),
                 (["ver_cmp1=1.10.0", "ver_cmp2=1.9.9"], 1),
                 (["ver_cmp1=1.9.9", "ver_cmp2=1.10.0"], 0)]
        for settings, code in cases:
            with self.subTest(settings=settings):
                args = []
                for kv in settings:
                    args += ["-s", kv]
                self.assertEqual(self.run_bin("-q", *args).returncode, code)

    def test_download_needs_its_checksum_when_given(self):
        import hashlib
        body = "#!/bin/sh\necho new\n" * 1000
        base = self.serve({"pkg": body})
        out = os.path.join(self.dir, "pkg.out")
        good = hashlib.sha256(body.encode()).hexdigest()
        for sha, code, text in [("0" * 64, 1, None), (good, 0, body)]:
            with self.subTest(sha=sha):
                r = self.run_bin("-q", "-s", "if=" + base + "pkg", "-s", "of=" + out,
                                 "-s", "if_sha256=" + sha)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(os.path.exists(out), text is not None)
                if text is not None:
                    with open(out) as f:
                        self.assertEqual(f.read(), text)

    def test_app_info_names_this_machine(self):
        r = self.run_bin("-q", "-s", "show_app_info=1")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "plat=linux\narch=%s\n" % os.uname().machine)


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
        for pw in ("pw@host", "two words", "pw#1"):
            with self.subTest(pw=pw):
                self.write_ini(kpp=ANY, extra="user=root\npasswd=%s\n" % pw)
                r = self.run_bin("-c", self.ini)
                self.assertEqual(r.returncode, 1)
                out = r.stdout + r.stderr
                self.assertIn("cannot be used; not serving", out)
                self.assertNotIn("listening", out)
                self.assertNotIn(pw, out)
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
        # The daemon's parent exits at once; as the subreaper the test gets
        # the daemon itself as a child and sees its exit code.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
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

        def daemon_pid():
            for p in os.listdir("/proc"):
                if p.isdigit() and int(p) != os.getpid():
                    try:
                        with open("/proc/%s/cmdline" % p, "rb") as f:
                            args = f.read().split(b"\0")
                    except OSError:
                        continue
                    if self.ini.encode() in args and b"-d" in args:
                        return int(p)
            return None

        pid = wait_until(daemon_pid, "the daemon's process")
        self.addCleanup(lambda: self.kill_quietly(pid))
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(os.WEXITSTATUS(status), 0)
        self.assertFalse(answers(port))

    @staticmethod
    def kill_quietly(pid):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


class Provisioning(Case):
    def test_new_key_and_certificate_pass_openssl(self):
        self.write_ini()
        r = self.run_bin("-c", self.ini, "-s", "new_key_x509_file=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Certificate creation completed", r.stdout + r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        x = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", self.crt],
                           capture_output=True, text=True)
        self.assertEqual(x.returncode, 0, x.stderr)
        self.assertIn("Public-Key: (2048 bit)", x.stdout)
        k = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", self.key, "-noout"],
                           capture_output=True, text=True)
        self.assertEqual(k.returncode, 0, k.stderr)
        # The certificate carries the key's public half.
        pub_crt = subprocess.run(["openssl", "x509", "-noout", "-pubkey", "-in", self.crt],
                                 capture_output=True, text=True).stdout
        pub_key = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", self.key,
                                  "-pubout"], capture_output=True, text=True).stdout
        self.assertTrue(pub_crt.startswith("-----BEGIN PUBLIC KEY-----"))
        self.assertEqual(pub_crt, pub_key)

    def test_a_key_that_cannot_be_written_exits_1(self):
        bad = os.path.join(self.dir, "a-file", "kpmo.key")
        with open(os.path.join(self.dir, "a-file"), "w"):
            pass
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpps_key_file=%s\nkpps_crt_file=%s\n" % (bad, self.crt))
        r = self.run_bin("-c", self.ini, "-s", "new_key_x509_file=1")
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(self.crt))

    def test_created_password_logs_in_through_the_peer(self):
        self.write_ini(kpp=ANY)
        os.chmod(self.ini, 0o644)
        passwords = []
        for _ in range(2):
            r = self.run_bin("-c", self.ini, "-s", "create_user_pwd=1")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(stat.S_IMODE(os.stat(self.ini).st_mode), 0o600)
            pwd = ini_passwd(self.ini)
            self.assertRegex(pwd, r"^[0-9A-Za-z]{16}$")
            self.assertNotIn(pwd, r.stdout + r.stderr)
            self.assertIn(self.ini, r.stdout + r.stderr, "says where the password is")
            passwords.append(pwd)
        self.assertNotEqual(passwords[0], passwords[1])
        proc, log = self.start()
        port = self.ports(proc, log)["kpp"]
        cases = [("root", passwords[1], 0), ("root", passwords[0], 1), ("root", "", 1),
                 ("", "", 1)]
        for user, pwd, code in cases:
            with self.subTest(user=user, pwd=pwd):
                self.assertEqual(login(port, user, pwd)["errno"], code)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        self.assertNotIn(passwords[1], self.output(log))



class RunScript(Case):
    """What `make run` runs after the build."""

    def start_run(self, run_dir, name="run.log"):
        log = open(os.path.join(self.dir, name), "w+")
        env = dict(os.environ, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        proc = subprocess.Popen([RUN, BIN, run_dir], stdout=log, stderr=log, env=env)
        self.addCleanup(self.reap, proc, log)
        return proc, log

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
        for name in ("kpmo.ini", "kpmo.key"):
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
