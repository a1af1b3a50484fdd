"""`make run` as its users run it: the daemon is a plain foreground program
in make's own process group, whatever takes its output and whoever ends
it (a file, a pipe through tee, no terminal at all, timeout, a stop sent
to make, the terminal closed above make or above a shell, Ctrl-Z and fg
at the prompt). Each way ends with nothing listening, no kpmo process left
and the lock empty. A dry run (make -n) runs nothing, and make clean keeps
every run folder. And its run folder,
provisioned once: no later run replaces a key or certificate, two first
runs at once make one pair, and a lock removed by hand lets no second
instance start (a stop while it provisions: test_kpmo_makerun_stops).

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. The terminals are
tmux panes; every wait is on a condition."""

import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

from readme_text import REPO, example, quoted
from test_kpmo_bin import (ANY, BIN, RUN, WAIT, Case, answers, ini_passwd, login, make_run_cmd,
                           provision_run_folder)
import test_kpmo_dbgsh as dbgsh
from scratch_root import ScratchRoot
from test_kpmo_start import STRACE
from waiting import output_file, read_bytes, wait_until

TMUX = shutil.which("tmux")
# What make's own failures, a make of its own for a step that is done, and
# job control without a terminal print.
NOT_PRINTED = ("can't access tty", "no job control", "Error 1", "tcsetattr", "is up to date")
# A bound on a first run, which starts the program three times and makes a
# key: on a busy machine that takes longer than other waits.
FIRST_RUN = 3 * WAIT
LOGIN = "# Log in over kpps, list the run folder and read a file of it"


def make_env(**extra):
    """The test's environment without what an enclosing make passes on."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env.update(extra)
    return env


def lock_text(run_dir):
    return read_bytes(os.path.join(run_dir, "kpmo.lock")).decode()


def lock_pid(run_dir):
    m = re.match(r"pid (\d+), ", lock_text(run_dir))
    return int(m.group(1)) if m else None


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return re.search(r"^%s:\s+(\S+)" % field, f.read(), re.M).group(1)


def gone(pid):
    try:
        return status(pid, "State") == "Z"
    except OSError:
        return True


def stopped(pid):
    try:
        return status(pid, "State") == "T"
    except OSError:
        return False


def tty_nr(pid):
    """The controlling terminal's device number; 0 for none."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[4])


def kill_if_ours(pid, run_dir):
    """Ends pid when it is still this test's make or daemon (the numbers
    of processes that ended go to others)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if run_dir.encode() in f.read():
                os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def kpmo_left(run_dir):
    """The processes that run the run folder's copy of the program."""
    exe = os.path.realpath(os.path.join(run_dir, "kpmo"))
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % p).startswith(exe):
                found.append(int(p))
        except OSError:
            pass
    return found


def kill_left(run_dir):
    for pid in kpmo_left(run_dir):
        kill_if_ours(pid, run_dir)


def new_folder_run(test, name):
    """(a folder of the test's own, `make run` there, its run folder, which
    does not exist yet: a first run provisions it)."""
    top = os.path.join(test.dir, name)
    os.mkdir(top)
    cmd, run_dir = make_run_cmd(top)
    shutil.rmtree(run_dir)
    test.addCleanup(kill_left, run_dir)
    return top, cmd, run_dir


def as_printed(quote, **names):
    """A regular expression for a line the README quotes as the program
    prints it: each name given in it replaced by its value here, and its
    numbers (the time, process ids, ports) any."""
    for name, value in names.items():
        quote = quote.replace(name, value)
    return "".join(r"\d+" if part.isdigit() else re.escape(part)
                   for part in re.split(r"(\d+)", quote))


def lock_named(run_dir):
    """The lock's text once the daemon names its kpps listener there."""
    text = lock_text(run_dir)
    return text if "kpps://" in text else None


def served_certificate(port):
    """The certificate kpps presents, DER."""
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        with tls.wrap_socket(s) as t:
            return t.getpeercert(binary_form=True)


def file_certificate(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class Terminal(dbgsh.Pane):
    """A tmux pane whose first program, the leader of its session, is cmd
    itself; the pane stays when it ends."""

    def __init__(self, tmp, cmd, env):
        # Typed in tmp: the README's commands name their files from there.
        self.start(tmp, "-x", "150", "-y", "50", "-c", tmp, cmd, env=env)

    def close(self):
        # The server ends with its last session; a number that names no
        # tmux any more is left alone.
        if subprocess.run(["tmux", "-S", self.sock, "kill-server"],
                          capture_output=True).returncode != 0:
            try:
                with open("/proc/%d/cmdline" % self.server, "rb") as f:
                    if f.read().startswith(b"tmux"):
                        os.kill(self.server, signal.SIGTERM)
            except OSError:
                pass


class Ways(Case):
    """Each way of running `make run` and of ending it."""

    def setUp(self):
        super().setUp()
        self.cmd, self.run_dir = make_run_cmd(self.dir)
        self.line = " ".join(shlex.quote(a) for a in self.cmd)
        self.addCleanup(kill_left, self.run_dir)

    def started(self):
        """(daemon, make, kpp port) once the daemon serves. The daemon is
        make's own child, in make's process group."""
        pid = wait_until(lambda: lock_pid(self.run_dir), "the daemon's lock")
        make = int(status(pid, "PPid"))
        for p in (pid, make):
            self.addCleanup(kill_if_ours, p, self.run_dir)
        with open("/proc/%d/cmdline" % make, "rb") as f:
            self.assertEqual(os.path.basename(f.read().split(b"\0")[0]), b"make")
        self.assertEqual(os.getpgid(pid), os.getpgid(make), "the daemon runs in make's group")
        port = int(re.search(r"kpp://127\.0\.0\.1:(\d+)", lock_text(self.run_dir)).group(1))
        self.assertTrue(answers(port))
        return pid, make, port

    def assert_ended(self, pid, make, port):
        wait_until(lambda: gone(pid) and gone(make), "the end of the daemon and of make")
        self.assertFalse(answers(port))
        self.assertEqual(kpmo_left(self.run_dir), [])
        self.assertEqual(lock_text(self.run_dir), "")

    def readme(self, pattern):
        """The README's command that the pattern finds, with this test's
        `make run`; (the line, the file it writes)."""
        line = quoted(pattern)
        self.assertEqual(line.count("make run"), 1, line)
        out = re.search(r"(?:>|tee )(\w+\.log)", line)
        path = os.path.join(self.dir, out.group(1)) if out else None
        return line.replace("make run", self.line), path

    def assert_clean_output(self, text):
        self.assertIn("listening on kpp://", text)
        for bad in NOT_PRINTED:
            self.assertNotIn(bad, text)

    def test_without_a_terminal_each_stop_ends_make_and_the_daemon(self):
        # (the README's command, what ends it, the command's code): a stop
        # sent to make, the terminal's Ctrl-C to the whole job, and
        # timeout's end (SIGALRM is its time-out).
        cases = [(r"make run </dev/null", "make", None),
                 (r"make run 2>&1 \| tee", "group", None),
                 (r"timeout \d+ make run", "timeout", 124)]
        for pattern, stop, code in cases:
            line, out = self.readme(pattern)
            with self.subTest(line=line):
                if out is None:
                    out = os.path.join(self.dir, "out.log")
                    line += " >%s 2>&1" % out
                # Signals go to the command, not to a shell around it.
                if "|" not in line:
                    line = "exec " + line
                proc = subprocess.Popen(["bash", "-c", line], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, env=make_env(),
                                        start_new_session=True, cwd=self.dir)
                self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid,
                                                                               signal.SIGKILL))
                pid, make, port = self.started()
                self.assertEqual(tty_nr(pid), 0)
                # A user stops it once the line is shown (tee, ended with
                # the job, copies only what it read by then).
                wait_until(lambda: b"listening on kpp://" in read_bytes(out),
                           "the listening line in " + out)
                if stop == "make":
                    os.kill(make, signal.SIGTERM)
                elif stop == "group":
                    os.killpg(proc.pid, signal.SIGINT)
                else:
                    os.kill(proc.pid, signal.SIGALRM)
                rc = proc.wait(timeout=WAIT)
                if code is not None:
                    self.assertEqual(rc, code)
                self.assert_ended(pid, make, port)
                self.assert_clean_output(read_bytes(out).decode())

    def shell(self):
        """An interactive shell in a terminal of its own, as a user has."""
        env = make_env(TMPDIR=self.dir, HISTFILE="")
        p = Terminal(self.dir, "exec env PS1='$ ' bash --norc --noprofile -i", env)
        self.addCleanup(p.close)
        p.wait(r"^\$ $")
        return p

    @unittest.skipUnless(TMUX, "tmux is not installed")
    def test_at_a_terminal_output_to_a_file_or_a_pipe(self):
        # (the README's command, make's code, whether the daemon's last line
        # reaches the file or the screen): at the prompt Ctrl-C is the
        # console's key, and the daemon ends with 0, as make then does;
        # without the prompt the terminal sends SIGINT to the whole job, and
        # make ends of its interrupt. tee ends at once.
        cases = [(r"make run 2>err", 0, True),
                 (r"make run 2>&1 \| tee", 130, False),
                 (r"make run </dev/null", 130, True)]
        for pattern, code, last_line in cases:
            typed, out = self.readme(pattern)
            with self.subTest(line=typed):
                p = self.shell()
                p.type(typed)
                p.keys("Enter")
                pid, make, port = self.started()
                wait_until(lambda: "listening on kpp://" in read_bytes(out).decode() + p.screen(),
                           "the listening line")
                if code == 0:
                    p.wait(r"^kpmo> ?$")
                p.keys("C-c")
                self.assert_ended(pid, make, port)
                p.type("echo rc=${PIPESTATUS[0]}")
                p.keys("Enter")
                p.wait(r"^rc=\d+$")
                self.assertRegex(p.screen(), r"(?m)^rc=%d$" % code)
                text = read_bytes(out).decode() + p.screen()
                self.assert_clean_output(text)
                if last_line:
                    self.assertIn("stopping the server", text)

    @unittest.skipUnless(TMUX, "tmux is not installed")
    def test_closing_the_terminal_stops_the_daemon(self):
        # The session's leader gets the hang-up: make as the first program
        # waits for the daemon, which learns of it from its terminal; a
        # shell passes it on to its jobs.
        for way in ("make as the first program", "under a shell"):
            with self.subTest(way=way):
                if way == "under a shell":
                    p = self.shell()
                    p.type(self.line)
                    p.keys("Enter")
                else:
                    p = Terminal(self.dir, "exec " + self.line, make_env(TMPDIR=self.dir))
                    self.addCleanup(p.close)
                pid, make, port = self.started()
                self.assertEqual(os.getsid(make) == make, way == "make as the first program")
                p.wait(r"^kpmo> ?$")
                p.tmux("kill-session", "-t", "t")
                self.assert_ended(pid, make, port)

    @unittest.skipUnless(TMUX, "tmux is not installed")
    def test_ctrl_z_at_the_prompt_stops_the_whole_job_and_fg_resumes_it(self):
        p = self.shell()
        p.type(self.line)
        p.keys("Enter")
        pid, make, port = self.started()
        p.wait(r"^kpmo> ?$")
        p.type("echo kept")
        p.keys("C-z")
        p.wait(r"Stopped")
        wait_until(lambda: stopped(pid) and stopped(make), "the whole job stopped")
        p.type("fg")
        p.keys("Enter")
        p.wait(r"^\$ fg\n(?:.*\n)*kpmo> ?echo kept$")
        self.assertFalse(stopped(pid) or stopped(make))
        p.keys("Enter")
        p.wait(r"^kept$")
        p.keys("C-c")
        self.assert_ended(pid, make, port)
        p.type("echo rc=$?")
        p.keys("Enter")
        p.wait(r"^rc=0$")

    @unittest.skipUnless(TMUX, "tmux is not installed")
    def test_ctrl_z_at_the_prompt_does_nothing_without_job_control(self):
        # make leads the session: no shell could resume the job, and the
        # stop is dropped.
        p = Terminal(self.dir, "exec " + self.line, make_env(TMPDIR=self.dir))
        self.addCleanup(p.close)
        pid, make, port = self.started()
        self.assertEqual(os.getsid(make), make)
        p.wait(r"^kpmo> ?$")
        p.type("echo kept")
        p.keys("C-z", "Enter")
        p.wait(r"^kept$")
        self.assertFalse(stopped(pid) or stopped(make))
        self.assertTrue(answers(port))
        p.keys("C-c")
        self.assert_ended(pid, make, port)


class RunFolder(Case):
    """A folder provisioned once: nothing there is replaced later."""

    @classmethod
    def setUpClass(cls):
        cls.first = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None)
        cls.provisioned = provision_run_folder(cls.first)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.first, ignore_errors=True)

    def copy(self, name):
        run_dir = os.path.join(self.dir, name)
        shutil.copytree(self.provisioned, run_dir)
        os.remove(os.path.join(run_dir, "kpmo.lock"))
        self.addCleanup(kill_left, run_dir)
        return run_dir

    def run_script(self, run_dir, name):
        """The run script on run_dir: (process, its output)."""
        log = output_file(os.path.join(self.dir, name))
        env = dict(os.environ, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        proc = subprocess.Popen([RUN, BIN, run_dir], stdout=log, stderr=log, env=env,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(self.reap, proc, log)
        return proc, log

    def serves_its_certificate(self, run_dir, name):
        """Starts the run script, checks that kpps serves kpmo.crt and the
        password of kpmo.ini logs in, and stops it."""
        proc, log = self.run_script(run_dir, name)
        ports = self.ports(proc, log)
        self.assertEqual(served_certificate(ports["kpps"]),
                         file_certificate(os.path.join(run_dir, "kpmo.crt")))
        self.assertEqual(login(ports["kpp"], "root", ini_passwd(
            os.path.join(run_dir, "kpmo.ini")))["errno"], 0)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    @staticmethod
    def edit(run_dir, old, new):
        path = os.path.join(run_dir, "kpmo.ini")
        with open(path, encoding="utf-8-sig") as f:
            text = f.read()
        assert old in text
        with open(path, "w") as f:
            f.write(text.replace(old, new))

    @staticmethod
    def pair(run_dir):
        """The key and certificate files the folder holds: {name: bytes}."""
        return {n: read_bytes(os.path.join(run_dir, n)) for n in sorted(os.listdir(run_dir))
                if re.match(r"kpmo\.(crt|key)", n)}

    def test_a_missing_key_or_certificate_stops_the_start_and_nothing_is_replaced(self):
        # (case, a slip made in kpmo.ini or the files removed from a
        # provisioned folder, the key and the name the refusal gives,
        # whether a daemon of the folder runs meanwhile)
        crt_slip = ("kpps_crt_file=kpmo.crt", "kpps_crt_file=kpmo.crtx")
        key_slip = ("kpps_key_file=kpmo.key", "kpps_key_file=kpmo.kex")
        cases = [("a slip in kpps_crt_file", crt_slip, "kpps_crt_file", "kpmo.crtx", False),
                 ("a slip in kpps_key_file", key_slip, "kpps_key_file", "kpmo.kex", False),
                 ("the certificate removed", ["kpmo.crt"], "kpps_crt_file", "kpmo.crt", False),
                 ("a new folder that holds a key alone", ["kpmo.crt", "kpmo.ini"],
                  "kpps_crt_file", "kpmo.crt", False),
                 ("a slip while the daemon runs", crt_slip, None, None, True)]
        for case, change, key, name, serving in cases:
            with self.subTest(case=case):
                run_dir = self.copy(case.replace(" ", "-"))
                if serving:
                    first, first_log = self.run_script(run_dir, case + ".first.log")
                    self.ports(first, first_log)
                if isinstance(change, tuple):
                    self.edit(run_dir, *change)
                for removed in change if isinstance(change, list) else []:
                    os.remove(os.path.join(run_dir, removed))
                before = self.pair(run_dir)
                proc, log = self.run_script(run_dir, case + ".log")
                self.assertEqual(proc.wait(timeout=WAIT), 1, self.output(log))
                self.assertEqual(self.pair(run_dir), before)
                if key is not None:
                    lines = [l for l in self.output(log).splitlines() if "does not exist" in l]
                    self.assertEqual(len(lines), 1, self.output(log))
                    self.assertIn(
                        "%s: [%s (in %s)] does not exist; mend the name, or remove both files "
                        "and the kpps_crt_file and kpps_key_file lines to have new ones made: "
                        "make run makes them, and so does: %s/kpmo -s new_key_x509_file=1"
                        % (key, name, os.path.realpath(run_dir), run_dir), lines[0])
                if serving:
                    first.send_signal(signal.SIGTERM)
                    self.assertEqual(first.wait(timeout=WAIT), 0)
                # The first way forward: the name mended, or the file back.
                if isinstance(change, tuple):
                    self.edit(run_dir, change[1], change[0])
                else:
                    shutil.copy(os.path.join(self.provisioned, "kpmo.crt"), run_dir)
                self.serves_its_certificate(run_dir, case + ".mended.log")
                self.assertEqual(self.pair(run_dir)["kpmo.key"],
                                 read_bytes(os.path.join(self.provisioned, "kpmo.key")))
        # The other: without both files and both lines a run makes a new pair.
        for line in ("kpps_crt_file=kpmo.crt\n", "kpps_key_file=kpmo.key\n"):
            self.edit(run_dir, line, "")
        old = self.pair(run_dir)
        for n in old:
            os.remove(os.path.join(run_dir, n))
        self.serves_its_certificate(run_dir, "new-pair.log")
        new = self.pair(run_dir)
        self.assertEqual(sorted(new), ["kpmo.crt", "kpmo.key"])
        self.assertNotEqual(new["kpmo.key"], old["kpmo.key"])

    def test_two_make_runs_at_once_on_a_new_folder_serve_the_pair_they_made(self):
        env = make_env(KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        for n in range(4):
            with self.subTest(round=n):
                top, cmd, run_dir = new_folder_run(self, "round%d" % n)
                procs = []
                for i in range(2):
                    log = output_file(os.path.join(top, "make%d.log" % i))
                    proc = subprocess.Popen(cmd, stdout=log, stderr=log, env=env,
                                            stdin=subprocess.DEVNULL)
                    self.addCleanup(self.reap, proc, log)
                    procs.append((proc, log))
                # One serves; the other says so and fails as a recipe fails.
                ended = wait_until(lambda: [p for p in procs if p[0].poll() is not None],
                                   "the end of one of them", FIRST_RUN)
                proc, log = ended[0]
                self.assertEqual(proc.returncode, 2, self.output(log))
                self.assertRegex(self.output(log), r"(?m)^make: \*\*\* \[.*\brun\] Error 1$")
                self.assertIn("already running (", self.output(log))
                serving, serving_log = [p for p in procs if p is not ended[0]][0]
                self.assertIsNone(serving.poll(), self.output(serving_log))
                # Both are past the provisioning, which leaves nothing of
                # its own behind.
                self.assertNotIn(".provision.lock", os.listdir(run_dir))
                # The second may find the lock taken before the first
                # names its listeners there.
                lock = wait_until(lambda: lock_named(run_dir), "the listeners named in the lock")
                kpps = int(re.search(r"kpps://127\.0\.0\.1:(\d+)", lock).group(1))
                kpp = int(re.search(r"kpp://127\.0\.0\.1:(\d+)", lock).group(1))
                self.assertEqual(served_certificate(kpps),
                                 file_certificate(os.path.join(run_dir, "kpmo.crt")))
                self.assertEqual(login(kpp, "root", ini_passwd(
                    os.path.join(run_dir, "kpmo.ini")))["errno"], 0)
                # Stopped as Ctrl-C at the prompt stops it: make ends with 0.
                os.kill(lock_pid(run_dir), signal.SIGTERM)
                self.assertEqual(serving.wait(timeout=WAIT), 0, self.output(serving_log))


    def make_cmd(self, run_dir, name="mk"):
        """`make run` on run_dir, as make_run_cmd gives it."""
        cmd, _ = make_run_cmd(os.path.join(self.dir, name))
        return cmd[:-1] + ["RUN_DIR=" + run_dir]

    def test_a_second_start_names_the_first_also_when_its_lock_was_removed(self):
        run_dir = self.copy("run")
        cmd = self.make_cmd(run_dir)
        env = make_env(KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        log = output_file(os.path.join(self.dir, "first.log"))
        first = subprocess.Popen(cmd, stdout=log, stderr=log, env=env, stdin=subprocess.DEVNULL)
        self.addCleanup(self.reap, first, log)
        wait_until(lambda: lock_named(run_dir), "the listeners named in the lock")
        pid = lock_pid(run_dir)
        lock = os.path.join(run_dir, "kpmo.lock")
        # (what became of the lock, the README's quote of the refusal, which
        # names the test's folder where the README names its own)
        cases = [("kept", quoted(r"\d\d:\d\d:\d\d \[\d+\] take_lock\(\): already running")),
                 ("removed", quoted(r"already running \(pid \d+ holds \[/"))]
        for what, said in cases:
            with self.subTest(lock=what):
                if what == "removed":
                    os.remove(lock)
                r = subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT, env=env,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertRegex(r.stderr, r"(?m)^make: \*\*\* \[.*\brun\] Error 1$")
                line = as_printed(said, **{"/home/me/kpmo/build/run": os.path.realpath(run_dir)})
                self.assertRegex(r.stderr, r"(?m)^(?:\d\d:\d\d:\d\d \[\d+\] \w+\(\): )?%s$"
                                 % line)
                self.assertIn("pid %d" % pid, r.stderr)
        # The refused start left its new lock empty: the README's examples
        # then say what may be so.
        self.assertEqual(lock_text(run_dir), "")
        ex = subprocess.run([sys.executable, "-c", example(LOGIN)[0]], cwd=REPO,
                            env=dict(os.environ, RUN_DIR=run_dir), capture_output=True,
                            text=True, timeout=WAIT)
        self.assertEqual((ex.returncode, ex.stdout), (1, ""), ex.stderr)
        self.assertIn("or one runs whose lock was removed", ex.stderr)
        # Stopped as the refusal says, the next start serves with a lock
        # that names it.
        stop = re.search(r"stop it \((kill %d)\)" % pid, r.stderr).group(1)
        subprocess.run(["bash", "-c", stop], check=True, timeout=WAIT)
        self.assertEqual(first.wait(timeout=WAIT), 0, self.output(log))
        log = output_file(os.path.join(self.dir, "again.log"))
        again = subprocess.Popen(cmd, stdout=log, stderr=log, env=env, stdin=subprocess.DEVNULL)
        self.addCleanup(self.reap, again, log)
        wait_until(lambda: lock_named(run_dir), "the listeners named in the new lock")
        os.kill(lock_pid(run_dir), signal.SIGTERM)
        self.assertEqual(again.wait(timeout=WAIT), 0, self.output(log))


class DryRun(Case):
    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_make_n_run_prints_each_step_and_runs_none(self):
        # A new clone: no build tree and no run folder yet.
        tree = os.path.join(self.dir, "tree")
        run_dir = os.path.join(self.dir, "run")
        trace = os.path.join(self.dir, "trace")
        # A group of its own: what a dry run should not have started ends
        # with the test.
        proc = subprocess.Popen(["strace", "-f", "-o", trace, "-e", "trace=execve", "-e",
                                 "signal=none", "make", "-n", "-C", REPO, "run",
                                 "KPMO_BIN=" + BIN, "RUN_BUILD=" + tree, "RUN_DIR=" + run_dir],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=make_env(), stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        out, err = proc.communicate(timeout=WAIT)
        self.assertEqual(proc.returncode, 0, out + err)
        lines = out.splitlines()
        for step in ("apt-get", "cmake -S . -B %s " % tree, "ninja -C %s " % tree,
                     "exec src/opt/kpmo/kpmo-run.sh %s %s" % (BIN, run_dir)):
            self.assertTrue([l for l in lines if step in l], (step, out))
        ran = {os.path.basename(p) for p in
               re.findall(r'execve\("([^"]+)"', read_bytes(trace).decode())}
        self.assertIn("make", ran)
        self.assertFalse(ran & {"apt-get", "dpkg-query", "sudo", "flock", "cmake", "ninja",
                                "kpmo-run.sh", "kpmo", "cp"}, ran)
        self.assertFalse(os.path.exists(tree))
        self.assertFalse(os.path.exists(run_dir))


class Clean(Case):
    """`make clean` removes the build trees and never a run folder, which
    holds the password, the key and the logs."""

    TREES = ["build/debug", "build/release", "build/daemon", "build/run-check", "build/tsan",
             "build/fuzz"]

    def test_make_clean_removes_the_trees_and_keeps_the_run_folder(self):
        # (RUN_DIR given to make clean, None for none, the run folder there,
        # None for none, the trees kept because they hold it, the trees the
        # build has not made)
        cases = [(None, "build/run", [], []),
                 (None, None, [], []),
                 ("build/daemon/run", "build/daemon/run", ["build/daemon"], []),
                 ("build/daemon/run", None, [], ["build/daemon"]),
                 ("build", "build", [], []),
                 ("elsewhere/run", "elsewhere/run", [], [])]
        # It removes trees: in a root of its own, where only the test's
        # folder may change.
        root = ScratchRoot.make(self.dir, read_only=[REPO])
        if root is None:
            self.skipTest(ScratchRoot.why)
        self.addCleanup(root.close)
        root.check()
        root.check_writable(self.dir)
        for n, (given, run_dir, kept, unmade) in enumerate(cases):
            with self.subTest(RUN_DIR=given, run_dir=run_dir, unmade=unmade):
                top = os.path.join(self.dir, "clone%d" % n)
                for tree in set(self.TREES) - set(unmade):
                    os.makedirs(os.path.join(top, tree, "obj"))
                    with open(os.path.join(top, tree, "build.ninja"), "w") as f:
                        f.write("# made by the build\n")
                run_files = {}
                if run_dir is not None:
                    os.makedirs(os.path.join(top, run_dir, "logs"), exist_ok=True)
                    for name in ("kpmo.ini", "kpmo.key", "users.ini", "logs/kpmo.log"):
                        run_files[os.path.join(run_dir, name)] = name.encode()
                for path, data in run_files.items():
                    with open(os.path.join(top, path), "wb") as f:
                        f.write(data)
                r = root.run("make", "-s", "-f", os.path.join(REPO, "Makefile"), "-C", top,
                             "clean", *(["RUN_DIR=" + given] if given else []))
                for path, data in run_files.items():
                    self.assertEqual(read_bytes(os.path.join(top, path)), data, path)
                for tree in self.TREES:
                    self.assertEqual(os.path.exists(os.path.join(top, tree)), tree in kept, tree)
                for tree in kept:
                    said = "clean: %s holds the run folder %s: kept" % (tree, given)
                    self.assertEqual(quoted(r"clean: build/daemon holds "), said)
                    self.assertIn(said, r.stderr)
                self.assertEqual(r.stderr.count(" holds the run folder "), len(kept), r.stderr)
                # build/ itself goes once nothing is left in it.
                self.assertEqual(os.path.exists(os.path.join(top, "build")),
                                 run_dir is not None and run_dir.startswith("build"))


if __name__ == "__main__":
    unittest.main()
