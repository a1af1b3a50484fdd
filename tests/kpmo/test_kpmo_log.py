"""The daemon's log as its outputs are configured in [log]: only the instance
that serves writes to them. Every other run of the program beside it (a
command run here, the dump, a command sent to it, a tool action, a start
that is refused) logs to the terminal and leaves the serving instance's log
file as it is. The serving start writes where it listens into the file.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. The helpers are
those of test_kpmo_bin and test_kpmo_serve."""

import os
import re
import signal
import socket
import subprocess
import unittest

import test_kpmo_serve as serve
from test_kpmo_bin import ANY, BIN, WAIT, Case, answers, listening
from waiting import end_program, read_bytes, wait_until

SECRET = "log-Secret.42-long"  # the debug shell's, for -e (16 or more)


class LogFile(Case):
    reap_orphans = staticmethod(serve.Serving.reap_orphans)

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "live.log")

    def conf(self, path=None, kpp=ANY, log_lines="", debug=True):
        """A configuration with the log file self.log at level dbg (every
        step of the daemon writes to it) and, with debug, a debug shell on a
        port the system picks."""
        path = path or self.ini
        shell = "shell_server_secret=%s\nshell_server_port=1\n" % SECRET if debug else \
            "shell_server_port=0\n"
        with open(path, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\n"
                    "[debug]\n%shttp_server_port=0\n"
                    "[log]\nlevel=dbg\nfile=%s\n%s" % (kpp, shell, self.log, log_lines))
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


if __name__ == "__main__":
    unittest.main()
