"""The self-update as its user meets it: the debug shell's `call update` and a
client's ioctl 10200 against a daemon whose program copy stands in a folder
of its own (where kpmo-update.sh is looked for), and the update tool against
`python3 -m http.server`, which answers HTTP/1.0.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. Every wait is on a
condition (a file, a line of the log), never a fixed time; a script that
must stay running waits on a FIFO the test writes to."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from readme_text import quoted
from waiting import end_program, output_file, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
from shared_file import read_whole  # noqa: E402

BIN = os.environ.get("KPMO_BIN", "")
WAIT = 30.0
SECRET = "dbg-Secret.42-long"
ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"  # the server's own user: shell right
CMD_LOGIN, CMD_IOCTL, UPDATE = 1, 20, 10200
LISTENING = re.compile(r"listening on kpp://127\.0\.0\.1:(\d+), debug shell on tcp://")
NOT_FOUND = -102
STARTED = "kpmo_update_thread(): ==>"
BESIDE = ("; put a readable shell script kpmo-update.sh beside the program, or start the "
          "service with -s update_script=FILE")
NAMING = ("; put a readable shell script there, or start the service with -s "
          "update_script=FILE naming one")


def refusal(path, named=False):
    """The one line that refuses an update whose script is not there."""
    if named:
        return "update script [%s] (-s update_script): No such file or directory%s" % (path,
                                                                                      NAMING)
    return "update script [%s]: No such file or directory%s" % (path, BESIDE)


class Daemon(unittest.TestCase):
    """kpmo -c kpmo.ini from a copy of the program in prog/, logging at dbg,
    with the debug shell on and its own user; here/ is where the user
    stands."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.prog = os.path.join(self.dir, "prog")
        self.here = os.path.join(self.dir, "here")
        os.mkdir(self.prog)
        os.mkdir(self.here)
        self.exe = os.path.join(self.prog, "kpmo")
        shutil.copy(BIN, self.exe)
        self.ini = os.path.join(self.dir, "kpmo.ini")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                    "kpps_server_port=0\n[debug]\nshell_server_secret=%s\nshell_server_port=1\n"
                    "http_server_port=0\n[log]\nlevel=dbg\n" % (ADMIN, ADMIN_PW, SECRET))
        os.chmod(self.ini, 0o600)
        self.env = dict(os.environ, TMPDIR=self.dir)

    def start(self, *args):
        self.log = output_file(os.path.join(self.dir, "out.log"))
        proc = subprocess.Popen([self.exe, "-c", self.ini, *args], stdin=subprocess.DEVNULL,
                                stdout=self.log, stderr=self.log, env=self.env, cwd=self.here)
        self.addCleanup(self.log.close)
        self.addCleanup(end_program, proc)
        m = wait_until(lambda: LISTENING.search(self.output()) or proc.poll() is not None,
                       "the listening line")
        self.assertIsNone(proc.poll(), self.output())
        self.port = int(m.group(1))

    def output(self):
        return read_whole(self.log)

    def call_update(self):
        """kpmo -e "call update" against the running daemon."""
        return subprocess.run([self.exe, "-q", "-c", self.ini, "-e", "call update"],
                              capture_output=True, text=True, timeout=WAIT, env=self.env,
                              stdin=subprocess.DEVNULL, cwd=self.here)

    def script(self, path, body):
        with open(path, "w") as f:
            f.write(body)
        return path

    def marker_script(self, path):
        """A script that notes its arguments and the folder it runs in."""
        return self.script(path, 'echo "args=$* in=$(pwd)" >> "%s"\n'
                           % os.path.join(self.dir, "runs"))

    def runs(self):
        try:
            with open(os.path.join(self.dir, "runs")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def ioctl_update(self, c, text="force"):
        data = text.encode() + b"\0"
        r = c.request(CMD_IOCTL, [("fd", INT64, 0), ("cmd", INT32, UPDATE),
                                  ("len", INT32, 0), ("data", BINARY, data)])
        return r["errno"], r["errno_str"]

    def login(self):
        c = Client(self.port)
        self.addCleanup(c.close)
        r = c.request(CMD_LOGIN, [("user", STRING, ADMIN), ("passwd", STRING, ADMIN_PW)])
        self.assertEqual(r["errno"], 0, r)
        return c


class DebugShell(Daemon):
    def test_a_missing_script_is_refused_in_one_line_and_fails_the_command(self):
        self.start()
        r = self.call_update()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        line = refusal(os.path.join(self.prog, "kpmo-update.sh"))
        self.assertEqual(r.stdout, "error: %s\n" % line)
        self.assertIn(line, self.output())
        self.assertNotIn(STARTED, self.output(), "no update thread started")
        self.assertNotIn("exit=", self.output())

        # Put in place, the same command runs it, in its folder, without -f.
        self.marker_script(os.path.join(self.prog, "kpmo-update.sh"))
        r = self.call_update()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "update script [%s/kpmo-update.sh] started; the log says how "
                         "it ends\n" % self.prog)
        wait_until(lambda: self.runs(), "the script's run")
        self.assertEqual(self.runs(), "args= in=%s\n" % self.prog)

    def test_the_script_named_at_start_is_the_one_judged_and_run(self):
        # A relative name is taken from where the daemon was started.
        self.start("-s", "update_script=up.sh")
        named = os.path.join(self.here, "up.sh")
        r = self.call_update()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "error: %s\n" % refusal(named, named=True))
        # One beside the program does not stand in for the named one.
        self.marker_script(os.path.join(self.prog, "kpmo-update.sh"))
        self.assertEqual(self.call_update().returncode, 1)
        self.marker_script(named)
        r = self.call_update()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        wait_until(lambda: self.runs(), "the script's run")
        self.assertEqual(self.runs(), "args= in=%s\n" % self.here)


class History(Daemon):
    """What a script prints goes to its history beside it, which outlives a
    restart the script makes, and into the log as it comes."""

    def test_the_scripts_lines_reach_the_log_and_its_history(self):
        script = self.script(os.path.join(self.prog, "kpmo-update.sh"),
                             'echo fetching\necho "no answer" >&2\nexit 1\n')
        history = os.path.join(self.prog, "kpmo-update.log")
        self.start("-l", "info")
        # As the README says it.
        ended = quoted(r"\[sh /opt/kpmo/kpmo-update\.sh\] exit=1").replace(
            "/opt/kpmo/", self.prog + "/") + "\n"
        self.assertEqual(ended, "[sh %s] exit=1; its output is in [%s]\n" % (script, history))
        for n in (1, 2):
            r = self.call_update()
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            wait_until(lambda: self.output().count(ended) == n, "the script's end in the log")
        for line in ("fetching", "no answer"):
            self.assertEqual(self.output().count("update script [%s]: %s\n" % (script, line)), 2,
                             self.output())
        # Each update appended: when it started, its lines, how it ended.
        run = (r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d update script \[%s\] started\n"
               r"fetching\nno answer\n"
               r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d update script \[%s\] ended with 1\n"
               % (re.escape(script), re.escape(script)))
        with open(history) as f:
            self.assertRegex(f.read(), r"\A(%s){2}\Z" % run)
        st = os.stat(history)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (os.geteuid(), 0o600))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the file away")
    def test_a_history_of_another_account_refuses_the_update(self):
        self.marker_script(os.path.join(self.prog, "kpmo-update.sh"))
        history = os.path.join(self.prog, "kpmo-update.log")
        with open(history, "w") as f:
            f.write("planted\n")
        os.chown(history, 65534, 65534)
        self.start()
        r = self.call_update()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        line = ("update history [%s] is not the daemon's: owned by nobody (uid 65534), who is "
                "neither root nor the daemon's user; remove it, and the next update makes its "
                "own" % history)
        self.assertEqual(r.stdout, "error: %s\n" % line)
        self.assertIn(line, self.output())
        self.assertNotIn(STARTED, self.output(), "no update thread started")
        with open(history) as f:
            self.assertEqual(f.read(), "planted\n")
        # Gone, the next update makes its own.
        os.unlink(history)
        self.assertEqual(self.call_update().returncode, 0)
        wait_until(lambda: self.runs(), "the script's run")


class ClientRequest(Daemon):
    def setUp(self):
        super().setUp()
        self.gate = os.path.join(self.dir, "gate")
        self.addCleanup(self.open_gate)

    def open_gate(self):
        """Lets a script that waits on the gate end: True; False (nothing
        done) while none waits there yet."""
        try:
            fd = os.open(self.gate, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        os.write(fd, b"go\n")
        os.close(fd)
        return True

    def test_a_missing_script_answers_not_found_with_the_line(self):
        self.start()
        c = self.login()
        line = refusal(os.path.join(self.prog, "kpmo-update.sh"))
        self.assertEqual(self.ioctl_update(c), (NOT_FOUND, line))
        self.assertEqual(self.ioctl_update(c, ""), (NOT_FOUND, line))
        self.assertNotIn(STARTED, self.output(), "no update thread started")
        self.assertIn(line, self.output())

    def test_one_script_at_a_time_and_a_second_request_starts_nothing(self):
        os.mkfifo(self.gate)
        self.script(os.path.join(self.prog, "kpmo-update.sh"),
                    'echo "args=$*" >> "%s"\nread x < "%s"\n'
                    % (os.path.join(self.dir, "runs"), self.gate))
        self.start()
        c = self.login()
        self.assertEqual(self.ioctl_update(c), (0, ""))
        wait_until(lambda: self.runs(), "the script's start")
        # While it waits on the gate, a second request is answered and starts
        # nothing.
        self.assertEqual(self.ioctl_update(c), (0, ""))
        wait_until(lambda: "Upgrade in progress. Please wait..." in self.output(),
                   "the second request's log line")
        self.assertEqual(self.call_update().returncode, 0)
        wait_until(lambda: self.output().count("Upgrade in progress. Please wait...") == 2,
                   "the third request's log line")
        wait_until(self.open_gate, "the script at its gate")
        wait_until(lambda: "kpmo_update_thread(): <==" in self.output(), "the script's end")
        self.assertEqual(self.runs(), "args=-f\n")
        self.assertEqual(self.output().count(STARTED), 1)


    def test_call_update_says_what_it_did_and_the_log_says_it_at_info(self):
        os.mkfifo(self.gate)
        script = self.script(os.path.join(self.prog, "kpmo-update.sh"),
                             'read x < "%s"\n' % self.gate)
        self.start("-l", "info")
        # (what the debug shell prints: while the script runs, the second
        # call starts nothing)
        cases = ["update script [%s] started; the log says how it ends\n" % script,
                 "an update script runs already; nothing more started\n"]
        for said in cases:
            r = self.call_update()
            self.assertEqual((r.returncode, r.stdout), (0, said), r.stderr)
        wait_until(self.open_gate, "the script at its gate")
        # As the README says it.
        ended = "kpmo_update_thread(): %s\n" % quoted(
            r"update script \[/opt/kpmo/kpmo-update\.sh\] ended").replace(
            "/opt/kpmo/kpmo-update.sh", script)
        wait_until(lambda: ended in self.output(), "the script's end in the log")
        self.assertIn("kpmo_update_thread(): update script [%s] started\n" % script, self.output())
        self.assertNotIn(STARTED, self.output(), "no line below info")


class HttpStatus(unittest.TestCase):
    """python3 -m http.server answers HTTP/1.0, which the update tool does
    not take: the failure names what came and what is needed."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None)
        self.addCleanup(shutil.rmtree, self.dir, True)
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "ver.ini"), "w") as f:
            f.write("[update]\nver=1.8.13.0\n")
        self.out = output_file(os.path.join(self.dir, "http.log"))
        self.addCleanup(self.out.close)
        srv = subprocess.Popen(["python3", "-u", "-m", "http.server", "0", "--bind",
                                "127.0.0.1", "--directory", www],
                               stdout=self.out, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
        self.addCleanup(end_program, srv)
        m = wait_until(lambda: re.search(r"port (\d+)", read_whole(self.out))
                       or srv.poll() is not None, "the HTTP server's port")
        self.assertIsNone(srv.poll())
        self.base = "http://127.0.0.1:%s/" % m.group(1)

    def test_an_http_1_0_answer_is_refused_naming_both_status_lines(self):
        of = os.path.join(self.dir, "got.ini")
        secret_base = self.base.replace("://", "://bob:s3cr3t-pw@")
        cases = [
            ("update_check_url", ["update_check_url=" + self.base + "ver.ini"]),
            ("update_check_url with credentials",
             ["update_check_url=" + secret_base + "ver.ini"]),
            ("if and of", ["if=" + self.base + "ver.ini", "of=" + of]),
            ("if with credentials and of", ["if=" + secret_base + "ver.ini", "of=" + of]),
        ]
        for what, settings in cases:
            with self.subTest(what):
                args = []
                for kv in settings:
                    args += ["-s", kv]
                r = subprocess.run([BIN, "-q", *args], capture_output=True, text=True,
                                   timeout=WAIT, cwd=self.dir, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("the server answered [HTTP/1.0 200 OK]; it must answer "
                              "HTTP/1.1 200 OK", r.stderr)
                self.assertIn("[http://%s127.0.0.1:" % ("bob@" if "bob" in settings[0] else ""),
                              r.stderr)
                self.assertNotIn("s3cr3t-pw", r.stdout + r.stderr)
                self.assertFalse(os.path.exists(of))


if __name__ == "__main__":
    unittest.main(verbosity=2)
