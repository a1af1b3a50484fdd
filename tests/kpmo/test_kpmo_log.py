"""The daemon's log as its outputs are configured in [log]: only the instance
that serves writes to them. Every other run of the program beside it (a
command run here, the dump, a command sent to it, a tool action, a start
that is refused) logs to the terminal and leaves the serving instance's log
file as it is. The serving start writes where it listens into the file, and
the lines of the start before the file opened. The file keeps every line:
one cut from outside goes on at its start, lines a full disk loses are
counted, a file or folder that goes away is made again, one renamed away
(logrotate, with the README's stanzas) is followed to its name, a FIFO or
a link put there is refused, and a crash is reported there too. What the
file cannot say where it is read (a full disk, still full at the stop, a
FIFO renamed over its name and the lines that went where no name reached)
is said on the terminal. A syslog receiver that is down or does not read
holds no request: its lost lines are counted in the file.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. The helpers are
those of test_kpmo_bin and test_kpmo_serve."""

import contextlib
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import test_kpmo_serve as serve
from netns import NetNs
from readme_text import example
from shared_file import fill_until_full
from test_kpmo_bin import ANY, BIN, WAIT, Case, answers, listening, login
from waiting import end_program, output_file, read_bytes, wait_until

# The beginning of a line of the log file, up to the level.
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} "
# A whole line of the file.
FILE_LINE = re.compile(STAMP + r"(VERB |DEBUG|INFO |NOTI |WARN |ERROR|CRIT ) \d+ --- \[[^\]]*\] "
                       r"\S+ [^\n]*\Z")

SECRET = "log-Secret.42-long"  # the debug shell's, for -e (16 or more)
# The README's logrotate stanzas, by their first line.
ROTATE_CREATE = "# logrotate: kpmo's log renamed away, and made again by the daemon"
ROTATE_COPY = "# logrotate: kpmo's log copied, then cut in place"
PASSWD = "Log-pw.42"  # root's, where clients log in


class LogFile(Case):
    reap_orphans = staticmethod(serve.Serving.reap_orphans)

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "live.log")

    def conf(self, path=None, kpp=ANY, log_lines="", debug=True, login=False):
        """A configuration with the log file self.log at level dbg (every
        step of the daemon writes to it), with debug a debug shell on a
        port the system picks, and with login the user root (PASSWD)."""
        path = path or self.ini
        shell = "shell_server_secret=%s\nshell_server_port=1\n" % SECRET if debug else \
            "shell_server_port=0\n"
        user = "user=root\npasswd=%s\n" % PASSWD if login else ""
        with open(path, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\n%s"
                    "[debug]\n%shttp_server_port=0\n"
                    "[log]\nlevel=dbg\nfile=%s\n%s" % (kpp, user, shell, self.log, log_lines))
        if login:
            os.chmod(path, 0o600)
        return path

    def serving(self, *args):
        """A foreground daemon of self.ini, once its log file holds the
        listening line: (process, terminal output, ports)."""
        proc, out = self.start(*args)
        ports = self.ports(proc, out)
        wait_until(lambda: b"listening on kpp://" in read_bytes(self.log),
                   "the listening line in the log file")
        return proc, out, ports

    def stop(self, proc, out):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(out))

    def test_runs_that_do_not_serve_leave_the_serving_log_alone(self):
        self.conf()
        proc, out, ports = self.serving()
        # Another configuration on the same log file, refused for a port in
        # use and for a value that does not parse.
        busy = self.conf(os.path.join(self.dir, "busy.ini"), kpp=ports["kpp"], debug=False)
        bad = self.conf(os.path.join(self.dir, "bad.ini"), kpp="abc", debug=False)
        # (what, arguments, exit code, what the run says on the terminal)
        # -x works from the program's folder.
        runs = [("-x", ["-c", self.ini, "-x", "pwd"], 0, os.path.dirname(os.path.realpath(BIN))),
                ("-p", ["-c", self.ini, "-p"], 0, "[log]"),
                ("-e", ["-c", self.ini, "-e", "show config"], 0, "kpp_server_port=1"),
                ("tool action", ["-c", self.ini, "-s", "show_app_info=1"], 0, "plat=linux"),
                ("tool action with a file", ["-c", self.ini, "-s", "conf_file=" + self.ini,
                                             "-s", "conf_get_key=kpmo:kpp_server_port"], 0, "1"),
                ("lock held", ["-c", self.ini], 1, "already running (pid %d" % proc.pid),
                ("port in use", ["-c", busy], 1, "port %d of 127.0.0.1 is in use" % ports["kpp"]),
                ("bad value", ["-c", bad], 1, "kpp_server_port")]
        for what, args, code, says in runs:
            with self.subTest(run=what):
                before = read_bytes(self.log)
                r = self.run_bin("-q", *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(says, r.stdout + r.stderr)
                # The daemon writes on after the run: the file must still
                # begin with all it held, and hold no gap of NUL bytes.
                self.assertTrue(answers(ports["kpp"]))
                wait_until(lambda: len(read_bytes(self.log)) > len(before),
                           "the daemon's next line")
                after = read_bytes(self.log)
                self.assertEqual(after[:len(before)], before)
                self.assertNotIn(b"\0", after)
        self.stop(proc, out)
        text = read_bytes(self.log).decode()
        # The other runs' lines went to their terminal alone.
        for line in ("already running", "in use by another program", "plat=linux"):
            self.assertNotIn(line, text)
        self.assertIn("stopping the server", text)

    def test_the_file_mode_decides_whether_a_serving_start_keeps_the_old_lines(self):
        # (the file_mode line, whether the old line stays)
        for mode_line, kept in (("file_mode=a\n", True), ("file_mode=w\n", False), ("", False)):
            with self.subTest(mode=mode_line.strip() or "default"):
                with open(self.log, "w") as f:
                    f.write("an old line\n")
                self.conf(log_lines=mode_line, debug=False)
                proc, out, _ = self.serving()
                self.stop(proc, out)
                text = read_bytes(self.log).decode()
                self.assertEqual(text.startswith("an old line\n"), kept, text)
                self.assertEqual("an old line" in text, kept, text)
                out.close()

    def test_the_listening_line_is_in_the_file_and_once_on_the_terminal(self):
        self.conf(debug=False)
        proc, out, ports = self.serving()
        self.stop(proc, out)
        line = "listening on kpp://127.0.0.1:%d" % ports["kpp"]
        self.assertEqual(read_bytes(self.log).decode().count(line + "\n"), 1)
        self.assertEqual(self.output(out).count("listening on"), 1, self.output(out))

    def test_a_log_file_named_with_o_stands_in_for_the_sections(self):
        self.conf(debug=False)
        other = os.path.join(self.dir, "other.log")
        proc, out = self.start("-o", other)
        port = self.ports(proc, out)["kpp"]
        wait_until(lambda: b"listening on kpp://127.0.0.1:%d" % port in read_bytes(other),
                   "the listening line in the -o file")
        self.stop(proc, out)
        self.assertFalse(os.path.exists(self.log))

    def test_a_daemon_writes_its_log_and_a_run_beside_it_leaves_the_log_alone(self):
        serve.Serving.adopt_orphans(self)
        self.conf(debug=False)
        r = subprocess.run([BIN, "-q", "-d", "-c", self.ini], capture_output=True, text=True,
                           timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Shown once, by the process that waited for the daemon's start.
        self.assertEqual((r.stdout + r.stderr).count("listening"), 1, r.stdout + r.stderr)
        port = wait_until(lambda: listening(read_bytes(self.log).decode()),
                          "the daemon's listening line in its log")["kpp"]
        lock = os.path.join(self.dir, "kpmo.lock")
        pid = int(wait_until(lambda: re.match(r"pid (\d+), ", read_bytes(lock).decode()),
                             "the daemon's lock").group(1))
        self.addCleanup(serve.Serving.kill_quietly, pid)
        before = read_bytes(self.log)
        r = self.run_bin("-q", "-c", self.ini, "-x", "pwd")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(answers(port))
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: serve.Serving.gone(pid), "the daemon's end")
        after = read_bytes(self.log)
        self.assertEqual(after[:len(before)], before)
        self.assertNotIn(b"\0", after)
        self.assertIn(b"stopping the server", after[len(before):])

    def test_a_log_file_that_cannot_be_opened_is_refused_only_by_a_serving_start(self):
        self.log = os.path.join(self.dir, "no-such-folder", "live.log")
        self.conf(debug=False)
        lock = os.path.join(self.dir, "kpmo.lock")
        r = self.run_bin("-q", "-c", self.ini)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("%s:9: file ([log] file): the log file [%s] cannot be opened: No such file "
                      "or directory; name a file this program can create and write, or leave it "
                      "empty for no log file\n" % (self.ini, self.log), r.stderr)
        self.assertNotIn("listening", r.stdout + r.stderr)
        self.assertEqual(read_bytes(lock), b"")
        # The runs that do not serve never open it.
        for args in (["-p"], ["-x", "pwd"], ["-s", "show_app_info=1"]):
            with self.subTest(args=args):
                r = self.run_bin("-q", "-c", self.ini, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("cannot be opened", r.stderr)


    def assert_whole_lines(self, text):
        for line in text.splitlines():
            self.assertRegex(line, FILE_LINE)

    def test_a_file_cut_from_outside_goes_on_at_its_start(self):
        # As logrotate's copytruncate leaves it.
        for mode_line in ("", "file_mode=a\n"):
            with self.subTest(mode=mode_line.strip() or "default"):
                self.conf(log_lines=mode_line, debug=False)
                proc, out, ports = self.serving()
                os.truncate(self.log, 0)
                self.assertTrue(answers(ports["kpp"]))
                wait_until(lambda: read_bytes(self.log), "the next line")
                self.stop(proc, out)
                text = read_bytes(self.log).decode()
                self.assertNotIn("\0", text)
                self.assertRegex(text, r"\A" + STAMP)
                self.assert_whole_lines(text)
                out.close()

    def test_a_file_mode_that_is_not_a_or_w_is_refused(self):
        with open(self.log, "w") as f:
            f.write("an old line\n")
        self.conf(log_lines="file_mode=append\n", debug=False)
        for args in ([], ["-p"]):
            with self.subTest(args=args):
                r = self.run_bin("-q", "-c", self.ini, *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn('%s:10: file_mode: "append" is not a file mode; a (append) or w '
                              '(empty the file at each serving start)\n' % self.ini, r.stderr)
                self.assertNotIn("file_mode", r.stdout)
                self.assertEqual(read_bytes(self.log), b"an old line\n")

    def test_the_listening_line_of_many_addresses_is_whole(self):
        # As many as each listener takes, for kpp and kpps.
        addrs = ",".join("127.0.0.%d" % i for i in range(1, 33))
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=%s\nkpp_server_port=%d\nkpps_server_addr=%s\n"
                    "kpps_server_port=%d\nkpps_crt_file=%s\nkpps_key_file=%s\n[debug]\n"
                    "shell_server_port=0\nhttp_server_port=0\n[log]\nlevel=dbg\nfile=%s\n"
                    % (addrs, ANY, addrs, ANY, self.crt, self.key, self.log))
        self.make_key()
        proc, out, ports = self.serving()
        said = re.search(r"^listening on .*$", self.output(out), re.M).group(0)
        self.assertGreater(len(said), 1024)
        self.assertTrue(answers(ports["kpp"]))
        wait_until(lambda: b"sd_srv_thread" in read_bytes(self.log), "the session's line")
        self.stop(proc, out)
        text = read_bytes(self.log).decode()
        self.assertEqual(text.count(said + "\n"), 1, text)
        self.assert_whole_lines(text)

    def test_lines_a_full_disk_loses_are_counted_and_none_is_glued(self):
        # The log's folder is a small tmpfs of the daemon's own mount
        # namespace; the test fills it and frees it through /proc/<pid>/root.
        proc, out, port, inside = self.serving_on_small_disk("full.out")
        log = os.path.join(inside, "live.log")
        filler = os.path.join(inside, "fill")
        fill_until_full(os.path.join(inside, "fill"))
        sessions = 40  # each logs two lines, far more than a page's room
        for _ in range(sessions):
            self.assertTrue(answers(port))
        wait_until(lambda: self.output(out).count("sd_srv_thread(): ") == 2 * sessions,
                   "every session's lines on the terminal")
        os.unlink(filler)
        self.assertTrue(answers(port))

        def accounted():
            """(lines, [(number, count)] of the lines that count lost ones),
            once every session line is in the file or counted as lost:
            threads that waited while the disk was full write in any order."""
            text = read_bytes(log).decode(errors="replace")
            if not text.endswith("\n"):
                return None
            lines = text.splitlines()
            counts = [(i, int(m.group(1))) for i, m in
                      ((i, re.search(r" log (\d+) log lines? lost: ", l)) for i, l in
                       enumerate(lines)) if m]
            written = len([l for l in lines if FILE_LINE.match(l) and "sd_srv_thread" in l])
            if not counts or written + sum(n for _, n in counts) < 2 * (sessions + 1):
                return None
            return lines, counts

        lines, counts = wait_until(accounted, "every session's line written or counted")
        # Read while the daemon lives: its mount namespace ends with it.
        end_program(proc)
        text = "\n".join(lines)
        self.assertEqual(len(counts), 1, text)
        at = counts[0][0]
        self.assertRegex(lines[at], r" WARN  \d+ --- \[[^\]]*\] log \d+ log lines lost: the file "
                                    r"could not be written \(No space left on device\)$")
        # Every line whole but one torn by the full disk, alone on its line
        # just before the count.
        torn = [i for i, l in enumerate(lines) if not FILE_LINE.match(l)]
        self.assertLessEqual(len(torn), 1, text)
        if torn:
            self.assertEqual(torn[0], at - 1, text)

    def serving_on_small_disk(self, name):
        """A daemon (root logs in with PASSWD) whose log file lies on a small
        tmpfs of its own mount namespace: (process, terminal output, port,
        the log's folder as the test reaches it)."""
        if not shutil.which("unshare"):
            self.skipTest("no unshare")
        disk = os.path.join(self.dir, "disk")
        os.mkdir(disk)
        self.log = os.path.join(disk, "live.log")
        self.conf(debug=False, login=True)
        out = output_file(os.path.join(self.dir, name))
        proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=256k tmpfs "$1" && exec "$2" -q -c "$3"', "sh", disk, BIN,
             self.ini], stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        self.addCleanup(self.reap, proc, out)
        port = self.ports(proc, out)["kpp"]
        inside = "/proc/%d/root%s" % (proc.pid, disk)
        wait_until(lambda: b"listening on" in read_bytes(os.path.join(inside, "live.log")),
                   "the listening line in the file")
        if os.path.exists(self.log) and os.path.samefile(self.log,
                                                         os.path.join(inside, "live.log")):
            self.skipTest("no mount namespace of its own")
        return proc, out, port, inside

    def full_said(self, port, out):
        """Sessions until the terminal says the file cannot take lines (the
        file's last page takes a few lines more): the pattern of that line."""
        said = re.compile(r"^the log file \[%s\] cannot take lines \(No space left on device\): "
                          r"they are counted until it takes them again$" % re.escape(self.log),
                          re.M)

        def session_said():
            self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
            return said.search(self.output(out))

        wait_until(session_said, "the full disk said on the terminal")
        return said

    def test_a_disk_still_full_at_the_stop_counts_its_losses_on_the_terminal(self):
        proc, out, port, inside = self.serving_on_small_disk("full-at-stop.out")
        fill_until_full(os.path.join(inside, "fill"))
        said = self.full_said(port, out)
        for _ in range(10):
            self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
        end_program(proc)
        self.assertEqual(proc.returncode, 0)
        text = self.output(out)
        self.assertEqual(len(said.findall(text)), 1, text)
        counts = re.findall(r"^(\d+) log lines lost: the log file \[%s\] could not be written "
                            r"\(No space left on device\)$" % re.escape(self.log), text, re.M)
        self.assertEqual(len(counts), 1, text)
        # Every line logged since (the terminal has them all), the stop's
        # own among them, and the one that found the disk full.
        after = text[said.search(text).end():text.index(counts[0] + " log lines lost")]
        logged = len(re.findall(r"^\d\d:\d\d:\d\d \[\d+\] ", after, re.M))
        self.assertGreaterEqual(int(counts[0]), logged, text)
        self.assertGreater(logged, 20)
        self.assertLess(text.index("stopping the server"), text.index(counts[0] + " log lines"))

    def test_a_disk_that_fills_and_frees_is_said_on_the_terminal_each_way(self):
        proc, out, port, inside = self.serving_on_small_disk("fill-and-free.out")
        fill_until_full(os.path.join(inside, "fill"))
        self.full_said(port, out)
        os.unlink(os.path.join(inside, "fill"))
        self.assertEqual(login(port, "root", PASSWD)["errno"], 0)
        again = re.compile(r"^the log file \[%s\] takes lines again: (\d+) log lines? (?:was|were) "
                           r"lost \(No space left on device\)$" % re.escape(self.log), re.M)
        wait_until(lambda: again.search(self.output(out)), "the recovery on the terminal")
        log = read_bytes(os.path.join(inside, "live.log")).decode()
        end_program(proc)
        text = self.output(out)
        self.assertEqual(text.count("cannot take lines"), 1, text)
        self.assertEqual(len(again.findall(text)), 1, text)
        # The file counts the same lines.
        n = int(again.search(text).group(1))
        self.assertIn(" log %d log line%s lost: the file could not be written (No space left on "
                      "device)\n" % (n, "" if n == 1 else "s"), log)
        self.assertNotIn("could not be written", text[text.index("takes lines again"):])

    def test_a_fifo_or_link_renamed_over_the_name_is_said_on_the_terminal_and_counted(self):
        # The open file has no name then: lines written to it reach nobody
        # until the thing at the name is removed and the file made again.
        for kind in ("FIFO", "symbolic link"):
            with self.subTest(kind=kind), contextlib.ExitStack() as ending:
                self.conf(debug=False, login=True)
                if os.path.lexists(self.log):
                    os.unlink(self.log)
                proc, out, ports = self.serving()
                ending.callback(end_program, proc)
                tmp = os.path.join(self.dir, "over")
                if kind == "FIFO":
                    os.mkfifo(tmp)
                else:
                    os.symlink(os.path.join(self.dir, "target"), tmp)
                # The file the daemon writes to, held by the test: it goes
                # when the daemon makes the file again.
                old = os.open(self.open_fd_of(proc.pid), os.O_RDONLY)
                ending.callback(os.close, old)
                os.rename(tmp, self.log)
                self.assertEqual(login(ports["kpp"], "root", PASSWD)["errno"], 0)
                refused = "the log file [%s] is now a %s, not a file: refused; the log goes on " \
                          "in the file it was, which no name reaches any more: remove the %s " \
                          "and the file is made again at the next line\n" % (self.log, kind, kind)
                wait_until(lambda: refused in self.output(out), "the refusal on the terminal")
                os.unlink(self.log)
                self.assertEqual(login(ports["kpp"], "root", PASSWD)["errno"], 0)
                back = re.compile(r"^the log file \[%s\] was gone: made again; (\d+) log lines "
                                  r"before this went to the file it was, which no name reached "
                                  r"while a %s stood at its name$" % (re.escape(self.log), kind),
                                  re.M)
                got = wait_until(lambda: back.search(self.output(out)),
                                 "the file made again, on the terminal")
                # Each line the nameless file got after the refusal is counted.
                text = os.pread(old, 1 << 24, 0).decode()
                after = text[text.index("is now a %s" % kind):].split("\n", 1)[1]
                self.assertEqual(int(got.group(1)), after.count("\n"), text)
                self.assertEqual(self.output(out).count(refused), 1)
                made = read_bytes(self.log).decode()
                self.assertIn("was gone: made again; %s log lines" % got.group(1), made)
                self.stop(proc, out)
                out.close()

    def open_fd_of(self, pid):
        """The /proc path of the daemon's descriptor of self.log."""
        fds = "/proc/%d/fd" % pid
        for fd in os.listdir(fds):
            if os.readlink(os.path.join(fds, fd)) == self.log:
                return os.path.join(fds, fd)
        self.fail("no open log file in " + fds)

    def test_a_log_folder_moved_away_is_made_again_and_says_so(self):
        folder = os.path.join(self.dir, "logs")
        os.mkdir(folder)
        self.log = os.path.join(folder, "live.log")
        self.conf(debug=False)
        proc, out, ports = self.serving()
        os.rename(folder, os.path.join(self.dir, "moved"))
        self.assertTrue(answers(ports["kpp"]))
        wait_until(lambda: b"sd_srv_thread" in read_bytes(self.log), "the next line, made again")
        self.stop(proc, out)
        text = read_bytes(self.log).decode()
        self.assertRegex(text, r"\A" + STAMP + r"WARN  \d+ --- \[[^\]]*\] log the log folder \[%s\] "
                         r"was gone: made again, with the log file\n" % re.escape(folder))
        self.assert_whole_lines(text)
        self.assertIn("listening on", read_bytes(os.path.join(self.dir, "moved", "live.log"))
                      .decode())

    def test_a_file_renamed_or_replaced_is_reopened_at_its_name(self):
        # logrotate's default rotation (mv, then a new empty file), and a new
        # file renamed over the open one (which then has no name).
        for way in ("moved away, a new file made", "a new file renamed over it"):
            with self.subTest(way=way), contextlib.ExitStack() as ending:
                self.conf(debug=False)
                proc, out, ports = self.serving()
                ending.callback(end_program, proc)
                old = self.log + ".1"
                if way.startswith("moved"):
                    os.rename(self.log, old)
                    open(self.log, "w").close()
                else:
                    with open(old, "w"):
                        pass
                    os.rename(old, self.log + ".new")
                    os.rename(self.log + ".new", self.log)
                    old = None
                self.assertTrue(answers(ports["kpp"]))
                wait_until(lambda: b"sd_srv_thread" in read_bytes(self.log),
                           "the session's lines in the file now at the name")
                self.stop(proc, out)
                text = read_bytes(self.log).decode()
                self.assertRegex(text, r"\A" + STAMP + r"WARN  \d+ --- \[[^\]]*\] log the log file "
                                 r"\[%s\] was renamed or replaced: reopened at its name\n"
                                 % re.escape(self.log))
                self.assertEqual(text.count("was renamed or replaced"), 1, text)
                self.assertIn("stopping the server", text)
                self.assert_whole_lines(text)
                if old:
                    before = read_bytes(old).decode()
                    self.assertIn("listening on", before)
                    self.assertNotIn("sd_srv_thread", before)
                    self.assertRegex(before, r"\n" + STAMP + r"WARN  \d+ --- \[[^\]]*\] log the log "
                                     r"file \[%s\] was renamed or replaced: the log goes on in "
                                     r"the file now at that name\n\Z" % re.escape(self.log))
                out.close()

    def test_the_readmes_logrotate_stanzas_rotate_a_serving_log(self):
        if not shutil.which("logrotate"):
            self.skipTest("no logrotate")
        # (the stanza's first line, whether the daemon makes the file again)
        for first, made in ((ROTATE_CREATE, True), (ROTATE_COPY, False)):
            with self.subTest(stanza=first), contextlib.ExitStack() as ending:
                block, _ = example(first)
                self.assertIn("\n/var/log/kpmo.log {\n", block)
                conf = os.path.join(self.dir, "logrotate.conf")
                with open(conf, "w") as f:
                    f.write(block.replace("/var/log/kpmo.log", self.log))
                for name in os.listdir(self.dir):
                    if name.startswith("live.log"):
                        os.unlink(os.path.join(self.dir, name))
                self.conf(debug=False)
                proc, out, ports = self.serving()
                ending.callback(end_program, proc)
                r = subprocess.run(["logrotate", "-f", "-s", os.path.join(self.dir, "state"),
                                    conf], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(answers(ports["kpp"]))
                wait_until(lambda: b"sd_srv_thread" in read_bytes(self.log),
                           "the session's lines in the file at the name")
                self.stop(proc, out)
                text = read_bytes(self.log).decode()
                rotated = self.log + ".1"
                old = read_bytes(rotated) if os.path.exists(rotated) else \
                    gzip.decompress(read_bytes(rotated + ".gz"))
                self.assertIn(b"listening on", old)
                self.assertNotIn(b"sd_srv_thread", old)
                self.assertNotIn("listening on", text)
                self.assertIn("stopping the server", text)
                self.assertNotIn("\0", text)
                self.assert_whole_lines(text)
                self.assertEqual("was gone: made again" in text, made, text)
                self.assertEqual(old.endswith(b"was renamed away: the log goes on in a new file "
                                              b"made at that name\n"), made, old)
                out.close()

    def test_the_readmes_default_stanza_loses_no_line_under_load(self):
        """Forced rotations while clients log in: every session line the
        terminal shows is in one of the files, and logrotate leaves no file
        of its own beside them (a race with the daemon's new file would)."""
        if not shutil.which("logrotate"):
            self.skipTest("no logrotate")
        block, _ = example(ROTATE_CREATE)
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(block.replace("/var/log/kpmo.log", self.log))
        self.conf(debug=False, login=True)
        proc, out, ports = self.serving()
        stop = threading.Event()
        failed = []

        def client():
            while not stop.is_set():
                if login(ports["kpp"], "root", PASSWD)["errno"] != 0:
                    failed.append(1)

        clients = [threading.Thread(target=client) for _ in range(4)]
        for t in clients:
            t.start()
        try:
            # As many as the stanza keeps: none is removed yet.
            for _ in range(4):
                r = subprocess.run(["logrotate", "-f", "-s", os.path.join(self.dir, "state"),
                                    conf], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stdout + r.stderr, "")
                wait_until(lambda: b"sd_srv_thread" in read_bytes(self.log),
                           "sessions' lines in the new file")
        finally:
            stop.set()
            for t in clients:
                t.join()
        self.stop(proc, out)
        self.assertEqual(failed, [])
        names = sorted(n for n in os.listdir(self.dir) if n.startswith("live.log"))
        self.assertEqual(names, ["live.log", "live.log.1", "live.log.2.gz", "live.log.3.gz",
                                 "live.log.4.gz"])
        in_files = 0
        for n in names:
            data = read_bytes(os.path.join(self.dir, n))
            text = (gzip.decompress(data) if n.endswith(".gz") else data).decode()
            self.assert_whole_lines(text)
            in_files += text.count(" sd_srv_thread(): ")
        self.assertEqual(in_files, self.output(out).count("sd_srv_thread(): "))

    def open_log_file(self, pid, moved):
        """Where the daemon's open log file is read: its new name, or its
        descriptor when no name reaches it."""
        if moved:
            return moved
        fds = "/proc/%d/fd" % pid
        for fd in os.listdir(fds):
            if os.readlink(os.path.join(fds, fd)) == self.log + " (deleted)":
                return os.path.join(fds, fd)
        self.fail("no open log file in " + fds)

    def test_a_name_that_leads_to_no_file_is_refused_and_the_open_file_kept(self):
        # A FIFO would be adopted at the next cut of the file, a symbolic
        # link followed: each is refused once, and the file that was open
        # takes every line, through its cuts too (a small cap). The file is
        # read while the daemon writes only through waits: a read may come
        # between a line and its cut, or inside the cut.
        sessions = 80  # two lines each at dbg: far past the cap
        for kind in ("fifo", "symlink"):
            for moved in (True, False):
                with self.subTest(kind=kind, moved=moved), contextlib.ExitStack() as ending:
                    self.conf(debug=False, log_lines="file_size=8192\n", login=True)
                    if os.path.lexists(self.log):
                        os.unlink(self.log)
                    proc, out, ports = self.serving()
                    ending.callback(end_program, proc)
                    old = self.log + ".1" if moved else None
                    if moved:
                        os.rename(self.log, old)
                    else:
                        os.unlink(self.log)
                    target = os.path.join(self.dir, "target")
                    open(target, "w").close()
                    if kind == "fifo":
                        os.mkfifo(self.log)
                        reader = os.open(self.log, os.O_RDONLY | os.O_NONBLOCK)
                        self.addCleanup(os.close, reader)
                    else:
                        os.symlink(target, self.log)
                    where = self.open_log_file(proc.pid, old)
                    # Read once the daemon has ended, when no name may
                    # reach it.
                    held = os.open(where, os.O_RDONLY)
                    ending.callback(os.close, held)
                    self.assertEqual(login(ports["kpp"], "root", PASSWD)["errno"], 0)
                    said = "the log file [%s] is now a %s, not a file: refused; the log goes on " \
                           "in the file it was, %s\n" % (
                               self.log, "FIFO" if kind == "fifo" else "symbolic link",
                               "now under another name" if moved else
                               "which no name reaches any more: remove the %s and the file is "
                               "made again at the next line" %
                               ("FIFO" if kind == "fifo" else "symbolic link"))
                    wait_until(lambda: said in read_bytes(where).decode() and
                               b"sd_srv_thread" in read_bytes(where),
                               "the refusal, then the session's lines, in the open file")
                    # One after another, each answered: none is turned
                    # away before its lines.
                    for _ in range(sessions):
                        self.assertEqual(login(ports["kpp"], "root", PASSWD)["errno"], 0)
                    wait_until(lambda: self.output(out).count("sd_srv_thread(): ") ==
                               2 * (sessions + 1), "every session's lines on the terminal")
                    tids = re.findall(r"\[(\d+)\] sd_srv_thread\(\): ", self.output(out))
                    # The last session's end is in the open file, though
                    # the file was cut.
                    wait_until(lambda: re.search(r"_%s\] sdsrv sd_srv_thread\(\): [^\n]*<==\n"
                                                 % tids[-1], read_bytes(where).decode()),
                               "the last session's end in the open file")
                    fds = "/proc/%d/fd" % proc.pid
                    self.assertNotIn(self.log, [os.readlink(os.path.join(fds, fd))
                                                for fd in os.listdir(fds)])
                    self.stop(proc, out)
                    text = os.pread(held, 1 << 24, 0).decode()
                    # Said once, on the terminal as in the file.
                    self.assertEqual(self.output(out).count(said), 1, self.output(out))
                    self.assertLessEqual(text.count(said), 1, text)
                    # Cut in place: the first session's lines are gone, and
                    # what is left is whole lines.
                    self.assertNotIn("_%s] sdsrv sd_srv_thread(): " % tids[0], text)
                    self.assert_whole_lines(text)
                    if kind == "fifo":
                        try:
                            self.assertEqual(os.read(reader, 65536), b"")
                        except BlockingIOError:
                            self.fail("the FIFO has a writer")
                    else:
                        self.assertEqual(read_bytes(target), b"")
                    out.close()

    def test_the_starts_warnings_reach_the_log_file(self):
        # A server file others may read, a user without a password and a
        # section nobody reads: said before the file opens, in the file all
        # the same.
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[erin]\nwrite_enable=1\n")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nuser=admin\n"
                    "passwd=Adm1n-pw.x\nuser_conf=%s\n[colour]\nred=1\n[debug]\nshell_server_port=0\n"
                    "http_server_port=0\n[log]\nlevel=dbg\nfile=%s\n" % (ANY, users, self.log))
        os.chmod(self.ini, 0o644)
        said = ["%s: mode 0644 lets other users read the secrets it holds (passwd); make it its "
                "owner's alone: chmod 600 %s\n" % (self.ini, self.ini),
                "%s:1: [erin]: no passwd, so this user can never log in; give it a password "
                "(passwd=)\n" % users,
                "%s:7: [colour]: unknown section: not read\n" % self.ini]
        for way in ("foreground", "daemon"):
            with self.subTest(way=way):
                if way == "foreground":
                    proc, out, _ = self.serving()
                    self.stop(proc, out)
                    out.close()
                else:
                    pid = self.daemon()
                    os.kill(pid, signal.SIGTERM)
                    wait_until(lambda: serve.Serving.gone(pid), "the daemon's end")
                text = read_bytes(self.log).decode()
                for line in said:
                    self.assertEqual(text.count(line), 1, text)
                self.assertLess(text.index(said[2]), text.index("listening on"))

    def daemon(self, *args):
        """A daemon of self.ini, once its log file holds the listening line:
        its process id."""
        serve.Serving.adopt_orphans(self)
        r = subprocess.run([BIN, "-q", "-d", "-c", self.ini, *args], capture_output=True,
                           text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: listening(read_bytes(self.log).decode(errors="replace")),
                   "the listening line")
        lock = os.path.join(self.dir, "kpmo.lock")
        pid = int(wait_until(lambda: re.match(r"pid (\d+), ", read_bytes(lock).decode()),
                             "the daemon's lock").group(1))
        self.addCleanup(serve.Serving.kill_quietly, pid)

        # The daemon becomes the test's child once the middle process has
        # exited, which may come after the daemon serves.
        def parent_is_the_test():
            with open("/proc/%d/status" % pid) as f:
                return re.search(r"^PPid:\s+%d$" % os.getpid(), f.read(), re.M) is not None

        wait_until(parent_is_the_test, "the daemon handed to the test")
        return pid

    def test_a_crash_is_reported_in_the_log_file(self):
        report = [r"pal signo=11 \[Segmentation fault\]\n",
                  r"pal Info: os=linux app_arch=\S+ app_ver=1\.8\.12\.0\n"]
        for way in ("foreground", "daemon"):
            with self.subTest(way=way):
                self.conf(debug=False)
                if way == "foreground":
                    proc, out, _ = self.serving()
                    proc.send_signal(signal.SIGSEGV)
                    self.assertEqual(proc.wait(timeout=WAIT), 254)
                    # The terminal has it as before.
                    self.assertIn("signo=11 [Segmentation fault]\n", self.output(out))
                    out.close()
                else:
                    pid = self.daemon()
                    os.kill(pid, signal.SIGSEGV)
                    _, status = os.waitpid(pid, 0)
                    self.assertEqual(os.waitstatus_to_exitcode(status), 254)
                text = read_bytes(self.log).decode()
                for line in report:
                    self.assertRegex(text, re.compile(
                        "^" + STAMP + r"CRIT  \d+ --- \[[^\]]*\] " + line, re.M))
                self.assert_whole_lines(text)

    def test_a_log_file_named_with_o_is_refused_with_a_key_of_the_section(self):
        key = "S3cretS3cretS3cretS3cretS3cret00"
        other = os.path.join(self.dir, "y.log")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n[debug]\n"
                    "shell_server_port=0\nhttp_server_port=0\n[log]\nkey=%s\n" % (ANY, key))
        for args in ([], ["-p"]):
            with self.subTest(args=args):
                r = self.run_bin("-q", "-c", self.ini, "-o", other, *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("%s:8: key ([log] key): this program has no cipher for the log "
                              "file, which would be written in the clear; leave the key empty\n"
                              % self.ini, r.stderr)
                self.assertNotIn(key, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(other))

    def test_an_unset_variable_in_the_file_name_stops_the_serving_start(self):
        os.environ.pop("KP_LOG_TEST_STAMP", None)
        self.log = "run-${KP_LOG_TEST_STAMP}.log"
        self.conf(debug=False)
        with open(self.ini, "a") as f:
            f.write("file_dir=%s\n" % self.dir)
        lock = os.path.join(self.dir, "kpmo.lock")
        r = self.run_bin("-q", "-c", self.ini)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("%s:9: file ([log] file): [run-${KP_LOG_TEST_STAMP}.log] names the variable "
                      "KP_LOG_TEST_STAMP, which is not set; set it in the environment of the "
                      "start, or name the file without it\n" % self.ini, r.stderr)
        self.assertEqual(read_bytes(lock), b"")
        self.assertEqual(sorted(os.listdir(self.dir)), ["kpmo.ini", "kpmo.lock"])
        # Runs that open no log file are not stopped.
        r = self.run_bin("-q", "-c", self.ini, "-p")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\nfile=run-${KP_LOG_TEST_STAMP}.log\n", r.stdout)

    def test_a_capture_file_gets_the_listening_record_in_the_foreground_too(self):
        self.log = os.path.join(self.dir, "live.pcap")
        self.conf(debug=False)
        for way in ("foreground", "daemon"):
            with self.subTest(way=way):
                if way == "foreground":
                    proc, out = self.start()
                    port = self.ports(proc, out)["kpp"]
                    wait_until(lambda: b"listening on" in read_bytes(self.log),
                               "the listening record")
                    self.stop(proc, out)
                    out.close()
                else:
                    pid = self.daemon()
                    port = listening(read_bytes(self.log).decode(errors="replace"))["kpp"]
                    os.kill(pid, signal.SIGTERM)
                    wait_until(lambda: serve.Serving.gone(pid), "the daemon's end")
                self.assertEqual(read_bytes(self.log).count(
                    b"listening on kpp://127.0.0.1:%d\n" % port), 1)
                r = subprocess.run(["capinfos", "-c", "-M", self.log], capture_output=True,
                                   text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout, r"Number of packets:\s+[1-9]")


class Receivers(Case):
    """[log] syslog and bsvlog: a URL that does not parse stops the start as
    other values do; a name that does not resolve is one warning."""

    def conf(self, key, url):
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                    "[debug]\nshell_server_port=0\nhttp_server_port=0\n[log]\n%s=%s\n"
                    % (key, url))

    def test_a_receiver_that_does_not_parse_stops_the_start(self):
        hint = {"syslog": "udp://host:port or tcp://host:port",
                "bsvlog": "udp://host:port (udps:// to encipher)"}
        parse = "it does not read as scheme://host:port (a port from 1 to 65535, an IPv6 " \
                "address in brackets)"
        # (the value, what it shows, why)
        cases = [("udp://[bad", "udp://[bad", parse),
                 ("udp://127.0.0.1:70000", "udp://127.0.0.1:70000", parse),
                 ("udp://ops:pw9secret@[bad", "***", parse),
                 ("127.0.0.1:514", "127.0.0.1:514", "it names no host")]
        for key in ("syslog", "bsvlog"):
            for value, shown, why in cases:
                for args in ([], ["-p"]):
                    with self.subTest(key=key, value=value, args=args):
                        self.conf(key, value)
                        r = self.run_bin("-q", "-c", self.ini, *args)
                        out = r.stdout + r.stderr
                        self.assertEqual(r.returncode, 1, out)
                        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                        self.assertIn("%s:8: %s ([log] %s): [%s] is no receiver: %s; write %s\n"
                                      % (self.ini, key, key, shown, why, hint[key]), r.stderr)
                        self.assertNotIn("pw9secret", out)

    def test_a_scheme_the_receiver_does_not_take_stops_the_start(self):
        # syslog goes by udp or tcp, bsvlog by udp (udps enciphered): another
        # scheme was sent as UDP whatever it said.
        hint = {"syslog": "udp://host:port or tcp://host:port",
                "bsvlog": "udp://host:port (udps:// to encipher)"}
        # (key, value, why)
        cases = [("syslog", "bogus://127.0.0.1:41514", "bogus:// is not udp:// or tcp://"),
                 ("syslog", "udps://127.0.0.1:41514", "udps:// is not udp:// or tcp://"),
                 ("bsvlog", "tcp://127.0.0.1:41514", "tcp:// is not udp:// or udps://"),
                 ("bsvlog", "bogus://127.0.0.1:41514", "bogus:// is not udp:// or udps://")]
        for key, value, why in cases:
            for args in ([], ["-p"]):
                with self.subTest(key=key, value=value, args=args):
                    self.conf(key, value)
                    r = self.run_bin("-q", "-c", self.ini, *args)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                    self.assertIn("%s:8: %s ([log] %s): [%s] is no receiver: %s; write %s\n"
                                  % (self.ini, key, key, value, why, hint[key]), r.stderr)

    def test_n_is_judged_as_the_sections_syslog(self):
        self.conf("level", "info")
        exe, _ = self.apart()  # no file beside it
        parse = "it does not read as scheme://host:port (a port from 1 to 65535, an IPv6 " \
                "address in brackets)"
        # (the -n value, what it shows, why)
        cases = [("bogus://127.0.0.1:41514", "bogus://127.0.0.1:41514",
                  "bogus:// is not udp:// or tcp://"),
                 ("udp://[bad", "udp://[bad", parse),
                 ("udp://ops:pw9secret@[bad", "***", parse),
                 ("127.0.0.1:514", "127.0.0.1:514", "it names no host")]
        for value, shown, why in cases:
            for conf in (["-c", self.ini], []):
                for args in ([], ["-p"]):
                    with self.subTest(value=value, conf=conf, args=args):
                        r = self.run_bin("-q", *conf, "-n", value, *args,
                                         exe=None if conf else exe)
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                        self.assertIn("-n ([log] syslog): [%s] is no receiver: %s; write "
                                      "udp://host:port or tcp://host:port\n" % (shown, why),
                                      r.stderr)
                        self.assertNotIn("pw9secret", r.stdout + r.stderr)

    def test_a_syslog_url_without_a_port_takes_the_schemes_port(self):
        # tcp 601 (syslog-conn), udp 514: receivers on those ports of a
        # network namespace of the test's own, where the daemon runs too.
        ns = NetNs.make()
        if ns is None:
            self.skipTest("no network namespace here")
        self.addCleanup(ns.close)
        for scheme, port, receiver in (
                ("tcp", 601, "TCP-LISTEN:601,bind=127.0.0.1,reuseaddr"),
                ("udp", 514, "UDP-RECV:514,bind=127.0.0.1")):
            with self.subTest(scheme=scheme):
                got_path = os.path.join(self.dir, scheme + ".got")
                got = output_file(got_path)
                rx = subprocess.Popen([*ns.prefix(), "socat", "-u", receiver, "STDOUT"],
                                      stdout=got, stderr=subprocess.DEVNULL)
                self.addCleanup(self.reap, rx, got)
                self.conf("syslog", "%s://127.0.0.1" % scheme)
                with open(self.ini, "a") as f:
                    f.write("level=info\n")
                out = output_file(os.path.join(self.dir, scheme + ".out"))
                # The receiver listens once socat has bound its port.
                wait_until(lambda: ("%04X" % port) in self.sockets(rx.pid, scheme),
                           "the receiver on port %d" % port)
                proc = subprocess.Popen([*ns.prefix(), BIN, "-q", "-c", self.ini], stdout=out,
                                        stderr=out, stdin=subprocess.DEVNULL)
                self.addCleanup(self.reap, proc, out)
                wait_until(lambda: listening(self.output(out)), "the listening line")
                end_program(proc)
                wait_until(lambda: b"stopping the server" in read_bytes(got_path),
                           "the stop's line at the receiver")
                self.assertNotIn("failed to", self.output(out))
                self.assertRegex(read_bytes(got_path).decode(errors="replace"),
                                 r"<14>\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ main\[\d+\]: "
                                 r"\[\d+\] \w+\(\): stopping the server\n\0")

    @staticmethod
    def sockets(pid, scheme):
        """The socket table of the process's network namespace."""
        try:
            with open("/proc/%d/net/%s" % (pid, scheme)) as f:
                return f.read()
        except OSError:
            return ""

    def test_a_receiver_whose_name_does_not_resolve_is_one_warning_at_start(self):
        for key, then in (("syslog", "the log is sent there once the name resolves"),
                          ("bsvlog", "nothing is sent there until the next start")):
            with self.subTest(key=key):
                self.conf(key, "udp://no.such.host.invalid:514")
                proc, out = self.start(name=key + ".out")
                self.ports(proc, out)
                end_program(proc)
                self.assertEqual(proc.returncode, 0)
                text = self.output(out)
                warning = re.compile(r"^.*%s:8: %s \(\[log\] %s\): failed to resolve name "
                                     r"no\.such\.host\.invalid port 514 \([^)\n]+\); %s$"
                                     % (re.escape(self.ini), key, key, then), re.M)
                self.assertEqual(len(warning.findall(text)), 1, text)
                self.assertEqual(text.count("no.such.host.invalid"), 1, text)
                self.assertIn("stopping the server", text)


class SyslogReceiver:
    """A syslog receiver on loopback. TCP: down (its port bound, not
    listening: connects are refused) until listen(); reading or stuck (it
    accepts and never reads). UDP: down (nothing at its port) until
    listen()."""

    def __init__(self, scheme, rcvbuf=None):
        self.scheme = scheme
        self.got = bytearray()
        self.lock = threading.Lock()
        self.socks = []
        self.stopped = False
        self.threads = []
        kind = socket.SOCK_STREAM if scheme == "tcp" else socket.SOCK_DGRAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            # Taken over by the connections it accepts.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        if scheme == "udp":
            self.sock.close()  # down: datagrams to the port are refused
        self.socks.append(self.sock)

    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def listen(self, read=True):
        if self.scheme == "udp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", self.port))
            self.socks.append(self.sock)
            self.spawn(self.drain, self.sock)
            return
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.spawn(self.accept, read)

    def spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        self.threads.append(t)
        t.start()

    def accept(self, read):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.socks.append(conn)
            if read:
                self.spawn(self.drain, conn)

    def drain(self, sock):
        sock.settimeout(0.1)
        while not self.stopped:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data and self.scheme == "tcp":
                return
            with self.lock:
                self.got += data

    def text(self):
        with self.lock:
            return bytes(self.got).decode(errors="replace")

    def close(self):
        self.stopped = True
        for t in self.threads:
            t.join()
        for s in self.socks:
            s.close()


class ReceiverFaults(Case):
    """A syslog receiver that is down, or stops taking lines, holds no
    request: lines it cannot take at once are dropped and counted, and the
    log file says so, once when it stops and once when it takes them
    again."""

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "live.log")

    def conf(self, url, level):
        """root logs in with PASSWD; the log file's cap is far above what a
        test logs, so that no cut takes the receiver's lines away."""
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nuser=root\n"
                    "passwd=%s\n[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                    "[log]\nlevel=%s\nfile=%s\nfile_size=1G\nsyslog=%s\n"
                    % (ANY, PASSWD, level, self.log, url))
        os.chmod(self.ini, 0o600)

    @staticmethod
    def notes(url):
        """The log file's lines about the receiver: (it stops taking lines,
        lines counted while it does not, it takes them again, with the count
        of lines lost meanwhile when some were)."""
        at = r"the syslog receiver \[%s/?\]" % re.escape(url)
        head = r"^" + STAMP + r"WARN  \d+ --- \[[^\]]*\] log "
        return (re.compile(head + r"%s does not take lines \(([^\n]+)\): they are dropped and "
                           r"counted until it does again$" % at, re.M),
                re.compile(head + r"(\d+) log lines? lost: %s did not take them \([^\n]+\)$" % at,
                           re.M),
                re.compile(head + r"(?:(\d+) log lines? lost: %s did not take them \([^\n]+\); it "
                           r"takes them again|%s takes lines again)$" % (at, at), re.M))

    @staticmethod
    def logins(port, seconds, clients=8):
        """Clients logging in and out for some seconds: how long each login
        took (a login that failed counts as forever)."""
        times = []
        lock = threading.Lock()
        end = time.monotonic() + seconds

        def client():
            while time.monotonic() < end:
                start = time.monotonic()
                try:
                    ok = login(port, "root", PASSWD)["errno"] == 0
                except OSError:
                    ok = False
                took = time.monotonic() - start if ok else float("inf")
                with lock:
                    times.append(took)

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return times

    def test_a_stuck_receiver_holds_no_login_and_the_lost_lines_are_counted(self):
        # It accepts and never reads, with a small receive buffer; every
        # step of a login is a line at verb.
        rx = SyslogReceiver("tcp", rcvbuf=4096)
        self.addCleanup(rx.close)
        rx.listen(read=False)
        self.conf(rx.url(), "verb")
        proc, out = self.start("-q")
        port = self.ports(proc, out)["kpp"]
        times = self.logins(port, 4)
        self.assertGreater(len(times), 8)
        self.assertLess(max(times), 1.0, "the slowest of %d logins" % len(times))
        stopped, counted, again = self.notes(rx.url())
        wait_until(lambda: stopped.search(read_bytes(self.log).decode()),
                   "the line that says the receiver stopped taking lines")
        end_program(proc)
        self.assertEqual(proc.returncode, 0)
        text = read_bytes(self.log).decode()
        self.assertEqual(len(stopped.findall(text)), 1, text)
        lost = [int(n) for n in counted.findall(text)]
        self.assertTrue(lost and min(lost) > 0, text)
        self.assertEqual(again.findall(text), [])
        # The last count comes with the stop.
        self.assertLess(text.index("stopping the server"), counted.search(text, text.rindex(
            "stopping the server")).start())

    def test_a_receiver_down_then_up_is_said_once_each_way(self):
        for scheme in ("tcp", "udp"):
            with self.subTest(scheme=scheme), contextlib.ExitStack() as ending:
                rx = SyslogReceiver(scheme)
                self.addCleanup(rx.close)
                self.conf(rx.url(), "dbg")
                proc, out = self.start("-q", name=scheme + ".out")
                ending.callback(end_program, proc)
                port = self.ports(proc, out)["kpp"]
                stopped, counted, again = self.notes(rx.url())

                def said(note):
                    """The note once it is in the file; each try is a session
                    whose lines go to the receiver."""
                    answers(port)
                    return note.search(read_bytes(self.log).decode())

                wait_until(lambda: said(stopped), "the line that says the receiver is down")
                rx.listen()
                # Lines queued while it was down may all go once it is up.
                wait_until(lambda: said(again), "the line that says it takes lines again")
                wait_until(lambda: said(re.compile("sd_srv_thread")) and
                           "sd_srv_thread" in rx.text(), "a session's line at the receiver")
                end_program(proc)
                self.assertEqual(proc.returncode, 0)
                text = read_bytes(self.log).decode()
                self.assertEqual(len(stopped.findall(text)), 1, text)
                self.assertEqual(len(again.findall(text)), 1, text)
                wait_until(lambda: "stopping the server" in rx.text(),
                           "the stop's line at the receiver")
                out.close()


if __name__ == "__main__":
    unittest.main()
