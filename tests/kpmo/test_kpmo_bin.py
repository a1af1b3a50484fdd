"""The kpmo program as a user runs it: options, one-shot actions, and the
key and password it provisions; test_kpmo_serve and test_kpmo_conf share
the helpers here.

KPMO_BIN names the program, KPMO_RUN the run script, KP_TEST_TMP a scratch
folder. The daemon's login is checked with the independent Python peer.
Servers take any free port (a port setting of 1) and the tests read the
ports from the line the daemon prints once it listens."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

from waiting import end_program, output_file, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

from kpp_client import Client  # noqa: E402
from kpp_payload import STRING  # noqa: E402
from shared_file import read_whole  # noqa: E402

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


def provision_run_folder(top):
    """A run folder in top as the first `make run` provisions it (a
    password, a key and a certificate, which take long to make), for tests
    that start from copies of it as later runs start from what is there."""
    run_dir = os.path.join(top, "run")
    with output_file(os.path.join(top, "run.log")) as log:
        env = dict(os.environ, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        proc = subprocess.Popen([RUN, BIN, run_dir], stdout=log, stderr=log, env=env,
                                stdin=subprocess.DEVNULL)
        try:
            # Three starts of the program and a new key: on a busy machine
            # that takes longer than other waits.
            wait_until(lambda: listening(read_whole(log)) or proc.poll() is not None,
                       "the first run's listening line", 3 * WAIT)
        finally:
            end_program(proc)
        assert proc.returncode == 0, read_whole(log)
    return run_dir


def ini_passwd(path):
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    section = re.search(r"^\[kpmo\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)
    return re.search(r"^passwd\s*=\s*(\S+)", section, re.M).group(1)


def make_run_cmd(dir):
    """`make run` on a daemon built already (a build tree whose kpmo is up
    to date) and a run folder provisioned already, without kpps: no key to
    make. Returns the command and the run folder."""
    tree = os.path.join(dir, "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "build.ninja"), "w") as f:
        f.write("build kpmo: phony\n")
    run_dir = os.path.join(dir, "run")
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "kpmo.ini"), "w") as f:
        f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nuser=root\n"
                "passwd=Run-pw.42\n[log]\nlevel=info\n" % ANY)
    for name in ("kpmo.key", "kpmo.crt"):
        open(os.path.join(run_dir, name), "w").close()
    cmd = ["make", "-s", "-C", REPO, "run", "KPMO_BIN=" + BIN, "RUN_BUILD=" + tree,
           "RUN_DIR=" + run_dir]
    return cmd, run_dir


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None)
        self.ini = os.path.join(self.dir, "kpmo.ini")
        self.key = os.path.join(self.dir, "kpmo.key")
        self.crt = os.path.join(self.dir, "kpmo.crt")
        # Last of the clean-ups: those added later (a terminal's server, a
        # program) may still use the folder.
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write_ini(self, kpp=0, kpps=0, extra=""):
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpps_server_addr=127.0.0.1\n"
                    "kpp_server_port=%d\nkpps_server_port=%d\n"
                    "kpps_crt_file=%s\nkpps_key_file=%s\n%s"
                    "[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    % (kpp, kpps, self.crt, self.key, extra))

    def apart(self):
        """(a copy of the program in a folder of its own, another folder for
        the user to stand in)."""
        prog = os.path.join(self.dir, "prog")
        here = os.path.join(self.dir, "here")
        os.mkdir(prog)
        os.mkdir(here)
        exe = os.path.join(prog, "kpmo")
        shutil.copy(BIN, exe)
        return exe, here

    def run_bin(self, *args, exe=None, env=None, cwd=None):
        return subprocess.run([exe or BIN, *args], capture_output=True, text=True,
                              timeout=WAIT, env=env, cwd=cwd)

    def start(self, *args, exe=None, ini=None, name="out.log", cwd=None):
        """kpmo -c <ini> in the foreground; its output goes to a file (an
        unread pipe would stall it). With exe and no ini: that copy of the
        program alone, which finds no configuration beside it."""
        log = output_file(os.path.join(self.dir, name))
        conf = [] if exe and not ini else ["-c", ini or self.ini]
        proc = subprocess.Popen([exe or BIN, *conf, *args], stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL, text=True, cwd=cwd)
        self.addCleanup(self.reap, proc, log)
        return proc, log

    def reap(self, proc, log):
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT)
        log.close()

    def output(self, log):
        return read_whole(log)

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

    def test_help_tells_how_x_and_e_behave(self):
        r = self.run_bin("-q", "-h")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        # After the usage text and its empty line.
        more = lines[lines.index("") + 1:]
        self.assertTrue(any(l.startswith('\t-x "cmd;..."  ') for l in more), r.stdout)
        self.assertIn("\t-e and -x run every command, also after one that failed, and exit 1 "
                      "when any failed", more)

    def test_help_and_bad_letters(self):
        # (arguments, exit code, stream that holds the usage, the line that
        # names the fault)
        cases = [(["-h"], 0, "stdout", None),
                 (["-w"], 1, "stderr", "error: unknown option -w"),
                 (["-i"], 1, "stderr", "error: unknown option -i"),
                 (["-u"], 1, "stderr", "error: unknown option -u"),
                 (["-Z"], 1, "stderr", "error: unknown option -Z"),
                 (["-c"], 1, "stderr", "error: option -c needs a value"),
                 (["--nosuch"], 1, "stderr", "error: unknown option --nosuch")]
        for args, code, stream, fault in cases:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, code)
                if fault:
                    self.assertIn(fault, r.stderr.splitlines())
                lines = getattr(r, stream).splitlines()
                self.assertIn(USAGE_HEAD, lines)
                first = lines.index(USAGE_HEAD)
                self.assertEqual(lines[first + 1], "\t-c <config_file>  set config file")
                end = lines.index("", first)
                self.assertEqual(lines[end - 1], "\t-h, --help display this help")
                self.assertIn("kpmo-linux-x64 v1.8.12.0 (2026-7-1) - KPMO File RPC Service",
                              r.stderr)

    def test_a_word_no_option_takes_stops_the_run(self):
        # Meant for something ("start", a second file): nothing runs on a guess.
        self.write_ini(kpp=ANY)
        for args in (["-q", "-c", self.ini, "start"],
                     ["-q", "-c", self.ini, "-p", "extra", "junk"], ["-q", "-c", self.ini, "--", "-p"]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                word = args[-1] if args[-1] in ("start", "-p") else "extra"
                self.assertIn("error: %s: no option takes this word, and kpmo takes nothing but "
                              "options" % word, r.stderr.splitlines())
                self.assertEqual(r.stdout, "")

    def test_help_names_every_option_and_level(self):
        usage = self.run_bin("-q", "--help").stdout.splitlines()
        for letter in "cpsevqdonlhx":
            with self.subTest(option=letter):
                self.assertTrue(any(re.match(r"\t-%s[ ,]" % letter, l) for l in usage), usage)
        # A value that an option needs is not shown as optional; the long
        # names are listed.
        for letter, value in (("c", "<config_file>"), ("o", "<log_file>"), ("n", "<syslog_url>"),
                              ("l", "<log_level>"), ("s", "<list|key=val>"),
                              ("e", '"cmd;..."'), ("x", '"cmd;..."')):
            with self.subTest(option=letter):
                self.assertTrue(any(l.startswith("\t-%s %s " % (letter, value)) for l in usage),
                                usage)
        for short, long in (("-v", "--version"), ("-h", "--help")):
            with self.subTest(option=long):
                self.assertTrue(any(l.startswith("\t%s, %s " % (short, long)) for l in usage),
                                usage)
        # Where the receiver's URL leaves its port out, the usual one.
        n_line = next(l for l in usage if l.startswith("\t-n "))
        self.assertIn("udp://host[:port] (port 514) or tcp://host[:port] (port 601)", n_line)
        # The level names as the program itself gives them, refusing one.
        r = self.run_bin("-q", "-l", "nosuch", "-x", "echo")
        self.assertEqual(r.returncode, 1)
        names = re.search(r"one of ([a-z, ]+)$", r.stderr, re.M).group(1).split(", ")
        self.assertIn("crit", names)
        level_line = next(l for l in usage if l.startswith("\t-l "))
        self.assertEqual(level_line.split(": ", 1)[1].split(", "), names)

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

    def test_no_log_line_before_the_file_asks_for_one(self):
        # A file without [log], and no file at all: the built-in level is
        # info, so the program's own steps stay out of the terminal.
        self.write_ini(kpp=ANY)
        log_line = re.compile(r"^\d\d:\d\d:\d\d \[\d+\] ", re.M)
        for args in (["--help"], ["-v"], ["--version"], ["-z"], ["-c", self.ini, "-h"],
                     ["-c", self.ini, "-z"], ["-c", self.ini, "-p"]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertIsNone(log_line.search(r.stdout + r.stderr), r.stdout + r.stderr)
                self.assertNotIn("app_lib_exit", r.stdout + r.stderr)
        # A start says where it listens, not how it got there; -l (as the
        # file) still chooses any level.
        for args, steps in (([], False), (["-l", "dbg"], True)):
            with self.subTest(args=args):
                proc, log = self.start(*args, name="start%d.log" % len(args))
                self.ports(proc, log)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=WAIT), 0)
                out = self.output(log)
                self.assertEqual("bind_one()" in out, steps, out)
                self.assertEqual("==>" in out, steps, out)

    def test_setting_list_goes_to_stdout_with_the_file_key_beside_each(self):
        r = self.run_bin("-q", "-s", "list")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        rows = {l.split()[0]: l.split(None, 1)[1] for l in r.stdout.splitlines()[1:]}
        self.assertTrue(r.stdout.startswith("support the following key settings"), r.stdout)
        # (-s name, the configuration key it also sets)
        for name, key in (("kpp_server_port", "[kpmo] kpp_server_port"),
                          ("kpps_server_port", "[kpmo] kpps_server_port"),
                          ("http_server_port", "[debug] http_server_port"),
                          ("debug_server_port", "[debug] shell_server_port"),
                          ("trace_file_access", "[kpmo] trace_file_access_enable")):
            with self.subTest(name=name):
                self.assertEqual(rows[name], key)
        self.assertTrue(rows["new_key_x509_file"].startswith("no key: "), rows)
        self.assertEqual(len(rows), 22)

    def test_each_setting_the_list_sends_to_the_readme_is_named_there(self):
        r = self.run_bin("-q", "-s", "list")
        self.assertEqual(r.returncode, 0)
        with open(os.path.join(REPO, "README.md")) as f:
            readme = f.read()
        pointed = 0
        for row in r.stdout.splitlines()[1:]:
            name, where = row.split(None, 1)
            m = re.search(r"see README, ([^)]+)\)", where)
            if not m:
                continue
            pointed += 1
            with self.subTest(name=name):
                section = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(m.group(1)),
                                    readme, re.S | re.M)
                self.assertIsNotNone(section, m.group(1))
                self.assertRegex(section.group(1), r"(-s |`)%s[=`]" % name)
        self.assertGreater(pointed, 0)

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
        # The descriptor budgets the file leaves at 0 follow the limit.
        r = subprocess.run(["prlimit", "--nofile=1000", BIN, "-q", "-c", conf, "-p"],
                           capture_output=True, text=True, timeout=WAIT)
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


class Output(Case):
    """What a script saves from standard output must not end short in
    silence: an output that cannot be written ends the run with 1 and one
    line that names the option and the cause."""

    def test_output_that_cannot_be_written_exits_1_naming_it(self):
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n"
                    "kpps_server_port=0\n[debug]\nshell_server_port=%d\n"
                    "shell_server_secret=out-Secret.0123456\nhttp_server_port=0\n"
                    % (ANY, ANY))
        os.chmod(self.ini, 0o600)
        proc, log = self.start()
        self.ports(proc, log)
        # (arguments, the option the line names, text on a good output)
        cases = [(["-p"], "-p", "[kpmo]\n"),
                 (["-x", "show config"], "-x", "[kpmo]\n"),
                 (["-e", "show config"], "-e", "[kpmo]\n"),
                 (["-s", "conf_file=" + self.ini, "-s", "conf_get_key=kpmo:kpp_server_addr"],
                  "-s conf_get_key", "127.0.0.1\n"),
                 (["-s", "show_app_info=1"], "-s show_app_info", "plat=linux\n")]
        for args, name, text in cases:
            with self.subTest(args=args):
                cmd = [BIN, "-q", "-c", self.ini, *args]
                good = subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(good.returncode, 0, good.stderr)
                self.assertIn(text, good.stdout)
                with open("/dev/full", "w") as full:
                    r = subprocess.run(cmd, stdout=full, stderr=subprocess.PIPE, text=True,
                                       timeout=WAIT)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("%s: standard output: No space left on device\n" % name, r.stderr)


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

    def test_file_names_are_taken_from_where_the_user_stands(self):
        exe, here = self.apart()
        for name, text in (("get.ini", "[kpmo]\nuser=alice\n"), ("new.ini", "[kpmo]\nuser=bob\n")):
            with open(os.path.join(here, name), "w") as f:
                f.write(text)
        base = self.serve({"pkg": "payload\n"})

        def run(*args):
            return self.run_bin("-q", *args, exe=exe, cwd=here)

        r = run("-s", "conf_file=get.ini", "-s", "conf_get_key=kpmo:user")
        self.assertEqual((r.returncode, r.stdout), (0, "alice\n"), r.stderr)
        r = run("-s", "new_wconf=new.ini", "-s", "old_rconf=get.ini")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(here, "new.ini"), encoding="utf-8-sig") as f:
            self.assertIn("user=alice\n", f.read())
        r = run("-s", "if=" + base + "pkg", "-s", "of=pkg.out")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(here, "pkg.out")) as f:
            self.assertEqual(f.read(), "payload\n")
        r = run("-o", "run.log", "-p")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(here, "run.log")))
        self.assertEqual(os.listdir(os.path.dirname(exe)), ["kpmo"])

        # A failure names the file. (arguments, exit code, the line's end)
        cases = [(["-s", "conf_file=none.ini", "-s", "conf_get_key=kpmo:user"], 1,
                  "conf_file [%s/none.ini]: No such file or directory"),
                 (["-s", "new_wconf=new.ini", "-s", "old_rconf=none.ini"], 1,
                  "old_rconf [%s/none.ini]: No such file or directory"),
                 (["-s", "new_wconf=none.ini", "-s", "old_rconf=get.ini"], 1,
                  "new_wconf [%s/none.ini]: No such file or directory"),
                 (["-s", "if=" + base + "pkg", "-s", "of=get.ini/pkg.out"], 1,
                  "of [%s/get.ini/pkg.out]: cannot write [%s/get.ini/pkg.out.part]: "
                  "Not a directory"),
                 (["-s", "kill_all=./none"], 2,
                  "kill_all [%s/./none]: no such program (a path, or a name found on PATH)"),
                 (["-o", "get.ini/run.log", "-p"], 0,
                  "-o [%s/get.ini/run.log]: the log file cannot be opened: Not a directory; "
                  "the log is not written there")]
        for args, code, line in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(line.replace("%s", here) + "\n", r.stderr)
        self.assertEqual(os.listdir(os.path.dirname(exe)), ["kpmo"])

    def test_app_info_names_this_machine(self):
        r = self.run_bin("-q", "-s", "show_app_info=1")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "plat=linux\narch=%s\n" % os.uname().machine)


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

    def test_a_new_pair_names_its_files_and_the_instance_that_serves_the_old(self):
        self.write_ini(kpps=ANY)
        done = "Certificate creation completed: key [%s], certificate [%s]" % (self.key,
                                                                               self.crt)
        r = self.run_bin("-q", "-c", self.ini, "-s", "new_key_x509_file=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(done + "\n", r.stderr)
        with open(self.crt) as f:
            old = f.read()
        proc, log = self.start()
        port = self.ports(proc, log)["kpps"]

        r = self.run_bin("-q", "-c", self.ini, "-s", "new_key_x509_file=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(done + "; the old ones are replaced\n", r.stderr)
        self.assertIn("the instance that holds [%s] (pid %d) still serves the old certificate: "
                      "restart it, and give clients that trust the old certificate the new "
                      "one, [%s]\n" % (os.path.join(self.dir, "kpmo.lock"), proc.pid, self.crt),
                      r.stderr)
        # As said: openssl meets the old certificate until the restart.
        s = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=WAIT)
        served = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n",
                           s.stdout, re.S)
        self.assertTrue(served, s.stdout + s.stderr)
        self.assertEqual(served.group(0), old)
        with open(self.crt) as f:
            self.assertNotEqual(f.read(), old)

        # Once it stopped, nobody holds the lock, and nothing is said of one.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        r = self.run_bin("-q", "-c", self.ini, "-s", "new_key_x509_file=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(done + "; the old ones are replaced\n", r.stderr)
        self.assertNotIn("still serves", r.stderr)

    def test_a_key_that_cannot_be_written_exits_1(self):
        bad = os.path.join(self.dir, "a-file", "kpmo.key")
        with open(os.path.join(self.dir, "a-file"), "w"):
            pass
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpps_key_file=%s\nkpps_crt_file=%s\n" % (bad, self.crt))
        r = self.run_bin("-c", self.ini, "-s", "new_key_x509_file=1")
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(self.crt))

    def test_a_hint_that_names_a_command_runs_as_printed(self):
        """Typed where the program was started: its path as invoked, and the
        -c it was given."""
        exe, here = self.apart()
        prog = os.path.relpath(exe, here)
        head = "[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n" % ANY
        tail = "[debug]\nshell_server_port=0\nhttp_server_port=0\n"
        # (the file's [kpmo] keys after the port, the words before the command)
        cases = [("kpps_server_addr=127.0.0.1\nkpps_server_port=%d\nkpps_crt_file=%s\n"
                  "kpps_key_file=%s\n" % (ANY, self.crt, self.key),
                  "and so does: "),
                 ("user=root\npasswd=pw@host\n", "write a new one with: ")]
        for keys, lead in cases:
            with self.subTest(lead=lead):
                with open(os.path.join(here, "my.ini"), "w") as f:
                    f.write(head + keys + tail)
                r = self.run_bin("-q", "-c", "my.ini", exe=prog, cwd=here)
                self.assertEqual(r.returncode, 1, r.stderr)
                cmd = r.stderr.split(lead, 1)[1].splitlines()[0]
                self.assertEqual(cmd.split(" -s ")[0],
                                 "%s -c %s" % (prog, os.path.join(here, "my.ini")))
                typed = subprocess.run(["bash", "-c", cmd], cwd=here, capture_output=True,
                                       text=True, timeout=WAIT)
                self.assertEqual(typed.returncode, 0, typed.stderr)
                proc, log = self.start("-q", exe=prog, ini="my.ini", cwd=here,
                                       name="start-%d.log" % len(keys))
                self.ports(proc, log)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=WAIT), 0)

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




if __name__ == "__main__":
    unittest.main()
