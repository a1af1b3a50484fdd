"""A stop while `make run` provisions a new run folder, make and all it
started held by strace at a chosen step (copying the program, waiting for
another first run, making the key and certificate, writing the password),
or its terminal closed while a tool of the run is held: the folder is left
as it was found, and the next run provisions it whole.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder."""

import fcntl
import os
import re
import shlex
import signal
import subprocess
import unittest

from test_kpmo_bin import ANY, WAIT, Case, ini_passwd, login
from test_kpmo_makerun import (FIRST_RUN, TMUX, Terminal, file_certificate, gone, kill_if_ours,
                               kpmo_left, lock_named, lock_pid, make_env, new_folder_run,
                               served_certificate, stopped)
from test_kpmo_start import STRACE, first_pid, hold, stopped_at, untraced_env
from waiting import output_file, read_bytes, wait_until

BOM = b"\xef\xbb\xbf"


def flock_in(run_dir):
    """A flock program that runs in run_dir, once there is one."""
    here = os.path.realpath(run_dir)
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % p) as f:
                if f.read() == "flock\n" and os.readlink("/proc/%s/cwd" % p) == here:
                    return int(p)
        except OSError:
            pass
    return None


def tool_in(run_dir):
    """A one-shot run of the program (`kpmo -s ...`) in run_dir, once there
    is one."""
    here = os.path.realpath(run_dir)
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                args = f.read().split(b"\0")
            if os.path.basename(args[0]) == b"kpmo" and b"-s" in args and \
                    os.readlink("/proc/%s/cwd" % p) == here:
                return int(p)
        except OSError:
            pass
    return None


def of_run(run_dir):
    """The processes whose command line names run_dir: make, the run script
    and what the script forked."""
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                if run_dir.encode() in f.read() and not gone(int(p)):
                    found.append(int(p))
        except OSError:
            pass
    return found


def files(run_dir):
    return {n: read_bytes(os.path.join(run_dir, n)) for n in os.listdir(run_dir)} \
        if os.path.isdir(run_dir) else {}


def own_pair(test, run_dir):
    """A key and certificate of the user's own in run_dir."""
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "2", "-subj", "/CN=mine", "-keyout", os.path.join(run_dir, "kpmo.key"),
                        "-out", os.path.join(run_dir, "kpmo.crt")],
                       capture_output=True, text=True, timeout=WAIT)
    test.assertEqual(r.returncode, 0, r.stderr)


@unittest.skipUnless(STRACE, "strace is not installed")
class StopWhileProvisioning(Case):
    """A stop while the first run provisions its folder, make and all it
    started held by strace at a chosen step: a SIGTERM to make, which make
    passes on, or a SIGINT or SIGHUP as the terminal sends them to the run
    script. Each stop leaves the folder as it was found: a folder the run
    made goes, and one that was there keeps what it held and gets nothing
    (no copy of the program, no provisioning lock). The next run provisions
    it whole."""

    def test_a_stop_at_each_step_leaves_nothing_half_made(self):
        # (the step, strace's hold there or None where the test holds the
        # provisioning lock as another first run would, whether the user's
        # own key and certificate are there, what the folder holds at the
        # hold (patterns) and what it does not hold yet, who gets which
        # signal)
        cases = [("copying the program", hold("copy_file_range", 1), False,
                  [r"\.kpmo\.new\.\d+"], ["kpmo"], "make", signal.SIGTERM),
                 ("waiting for another first run", None, False, [], [".kpmo-new.ini"],
                  "script", signal.SIGHUP),
                 ("making the key and certificate", hold("rename", 1), False,
                  [r"\.kpmo-new\.ini", r"kpmo\.key", r"kpmo\.crt\..+"], ["kpmo.crt", "kpmo.ini"],
                  "make", signal.SIGTERM),
                 ("writing the password", hold("rename", 1), True, [r"\.kpmo-new\.ini"],
                  ["kpmo.ini"], "script", signal.SIGINT)]
        stopped = []
        for n, (step, held, own, there, not_yet, who, sig) in enumerate(cases):
            with self.subTest(step=step):
                top, cmd, run_dir = new_folder_run(self, "case%d" % n)
                locked = None
                if own or held is None:
                    os.mkdir(run_dir)
                if own:
                    own_pair(self, run_dir)
                if held is None:
                    locked = os.open(os.path.join(run_dir, ".provision.lock"),
                                     os.O_RDWR | os.O_CREAT, 0o600)
                    self.addCleanup(os.close, locked)
                    fcntl.flock(locked, fcntl.LOCK_EX)
                existed = os.path.isdir(run_dir)
                before = files(run_dir)
                trace = os.path.join(top, "trace")
                log = output_file(os.path.join(top, "make.log"))
                env = make_env(KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
                env["ASAN_OPTIONS"] = untraced_env()["ASAN_OPTIONS"]
                proc = subprocess.Popen(
                    ["strace", "-f", "-o", trace,
                     *(held or ["-e", "trace=execve", "-e", "signal=none"]), *cmd],
                    stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env,
                    start_new_session=True)
                self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid,
                                                                               signal.SIGKILL))
                self.addCleanup(log.close)
                if held:
                    wait_until(lambda: stopped_at(trace), "make held at " + step, FIRST_RUN)
                else:
                    wait_until(lambda: flock_in(run_dir), "the wait for the provisioning lock",
                               FIRST_RUN)
                names = os.listdir(run_dir)
                for pattern in there:
                    self.assertTrue([m for m in names if re.fullmatch(pattern, m)],
                                    (pattern, names))
                for name in not_yet:
                    self.assertNotIn(name, names)
                script = int(re.search(r'(?m)^(\d+) +execve\("[^"]*/kpmo-run\.sh"',
                                       read_bytes(trace).decode()).group(1))
                os.kill(first_pid(trace) if who == "make" else script, sig)
                # strace ends once all it traces have ended, with make's end:
                # of the signal, or of a failed recipe.
                wait_until(lambda: proc.poll() is not None,
                           "the end of make and of all it started", FIRST_RUN)
                self.assertEqual(proc.returncode, -sig if who == "make" else 2,
                                 self.output(log))
                if who == "script":
                    # make names how its recipe ended: of the signal.
                    self.assertRegex(self.output(log), r"(?m)^make: \*\*\* \[.*\brun\] %s$"
                                     % {signal.SIGHUP: "Hangup", signal.SIGINT: "Interrupt"}[sig])
                self.assertEqual(os.path.isdir(run_dir), existed, self.output(log))
                self.assertEqual(files(run_dir), before, self.output(log))
                if locked is not None:
                    fcntl.flock(locked, fcntl.LOCK_UN)
                stopped.append((step, cmd, run_dir, top, own))
        # The next run on each folder, all at once (each takes a while).
        nexts = []
        for step, cmd, run_dir, top, own in stopped:
            log = output_file(os.path.join(top, "next.log"))
            proc = subprocess.Popen(cmd, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                    env=make_env(KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY)))
            self.addCleanup(self.reap, proc, log)
            nexts.append((step, proc, log, run_dir, own))
        for step, proc, log, run_dir, own in nexts:
            with self.subTest(step=step, run="the next"):
                self.serves_whole(proc, log, run_dir, own, FIRST_RUN * len(nexts))

    def serves_whole(self, proc, log, run_dir, own, bound):
        """The next `make run` provisions the folder and serves within bound
        seconds (it shares the machine with the others); its first lines say
        what it made, in the order it made them."""
        lock = wait_until(lambda: lock_named(run_dir) or proc.poll() is not None,
                          "the listeners named in the lock", timeout=bound)
        self.assertIsNone(proc.poll(), self.output(log))
        kpps = int(re.search(r"kpps://127\.0\.0\.1:(\d+)", lock).group(1))
        kpp = int(re.search(r"kpp://127\.0\.0\.1:(\d+)", lock).group(1))
        self.assertEqual(served_certificate(kpps),
                         file_certificate(os.path.join(run_dir, "kpmo.crt")))
        ini = os.path.join(run_dir, "kpmo.ini")
        self.assertEqual(login(kpp, "root", ini_passwd(ini))["errno"], 0)
        self.assertFalse(read_bytes(ini).startswith(BOM))
        said = re.findall(r"(?m)^\d\d:\d\d:\d\d \[\d+\] (new_key_x509_file|create_user_pwd)\(\)",
                          self.output(log))
        made = ["create_user_pwd"] if own else ["new_key_x509_file", "create_user_pwd"]
        self.assertEqual(said, made, self.output(log))
        os.kill(lock_pid(run_dir), signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))



@unittest.skipUnless(TMUX, "tmux is not installed")
class HangUpWhileProvisioning(Case):
    """The terminal closed (tmux kill-session) while the first run
    provisions: make as the pane's first program, which alone gets the
    hang-up and waits for its recipe, or make under an interactive shell,
    which passes the hang-up on to its job. A tool of the run is held
    (SIGSTOP) until the terminal is gone, so that the hang-up comes while it
    provisions. Every process of the run ends, and the folder is left as it
    was found."""

    def hold_a_tool(self, run_dir):
        """A one-shot run of the program in run_dir, stopped: its pid."""
        def held():
            pid = tool_in(run_dir)
            if pid is None:
                self.assertFalse(os.path.exists(os.path.join(run_dir, "kpmo.ini")),
                                 "provisioned before a tool could be held")
                return None
            # Through a descriptor of the process, once it is known to be
            # the tool: a number that ended meanwhile stops nobody else.
            try:
                fd = os.pidfd_open(pid)
            except ProcessLookupError:
                return None
            try:
                if tool_in(run_dir) != pid:
                    return None
                signal.pidfd_send_signal(fd, signal.SIGSTOP)
            except ProcessLookupError:
                return None
            finally:
                os.close(fd)
            # One that ended before the stop came is passed; the next is held.
            wait_until(lambda: stopped(pid) or gone(pid), "the tool stopped or ended")
            return pid if stopped(pid) else None
        return wait_until(held, "a tool of the run held", FIRST_RUN)

    def test_closing_the_terminal_while_it_provisions_leaves_the_folder_as_found(self):
        # (how make runs, whether the folder and a pair of the user's own
        # are there before)
        cases = [("make as the first program", False), ("make as the first program", True),
                 ("under a shell", False)]
        for n, (way, own) in enumerate(cases):
            with self.subTest(way=way, own=own):
                top, cmd, run_dir = new_folder_run(self, "hup%d" % n)
                self.addCleanup(lambda d=run_dir: [kill_if_ours(p, d) for p in of_run(d)])
                if own:
                    os.mkdir(run_dir)
                    own_pair(self, run_dir)
                before = files(run_dir)
                line = " ".join(shlex.quote(a) for a in cmd)
                env = make_env(TMPDIR=top, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
                if way == "under a shell":
                    p = Terminal(top, "exec env PS1='$ ' bash --norc --noprofile -i", env)
                    self.addCleanup(p.close)
                    p.wait(r"^\$ $")
                    p.type(line)
                    p.keys("Enter")
                else:
                    p = Terminal(top, "exec " + line, env)
                    self.addCleanup(p.close)
                tool = self.hold_a_tool(run_dir)
                p.tmux("kill-session", "-t", "t")
                wait_until(lambda: gone(tool) and not of_run(run_dir) and not kpmo_left(run_dir),
                           "the end of make and of all it started", FIRST_RUN)
                self.assertEqual(os.path.isdir(run_dir), own)
                self.assertEqual(files(run_dir), before)


if __name__ == "__main__":
    unittest.main()
