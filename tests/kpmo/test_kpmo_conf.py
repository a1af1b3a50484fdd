"""The kpmo program's start as a user meets it: a configuration it cannot
honour stops the start with one line per fault, what the listening line
names, the process's name, the pipe pair after a stop, and `make run`'s
exit code. The shared helpers are those of test_kpmo_bin."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import unittest

from test_kpmo_bin import (ANY, BIN, LISTENING, REPO, WAIT, Case, answers,
                           pipe_dir)

class Configuration(Case):
    """A configuration the daemon cannot honour stops the start, one line
    per fault naming the file, the line, the key, the cause and a hint;
    the built-in defaults stand in only for a file nobody named."""

    def refused(self, *args):
        r = self.run_bin("-q", *args)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 1, out)
        self.assertNotIn("listening", out)
        return out

    def write(self, text, name="kpmo.ini"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_named_file_that_cannot_be_read_stops_the_start(self):
        folder = os.path.join(self.dir, "folder.ini")
        os.mkdir(folder)
        conf = self.write("[kpmo]\nkpp_server_port=1\n", "kpmo.conf")
        cases = [("/nonexistent.ini", "No such file or directory"),
                 (folder, "a folder, not a file"),
                 (conf, "not a configuration file name (.ini, .cfg, .inf, .kpi, .dat)")]
        for path, cause in cases:
            for args in (["-c", path], ["-c", path, "-p"]):
                with self.subTest(args=args):
                    out = self.refused(*args)
                    self.assertEqual(out.count("\n"), 1, out)
                    self.assertIn("configuration [%s]: %s\n" % (path, cause), out)

    def test_a_relative_path_is_taken_from_where_the_user_stands(self):
        self.write_ini(kpp=ANY)
        r = subprocess.run([BIN, "-q", "-c", "kpmo.ini", "-p"], cwd=self.dir,
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], "# " + self.ini)

    def test_a_value_it_cannot_use_stops_the_start_with_file_line_and_key(self):
        junk = self.write("not a certificate\n", "junk.pem")
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            free = sock.getsockname()[1]
        port_hint = "a port is 1 to 65535; 0 turns it off, 1 lets the system pick"
        kpps = "[kpmo]\nkpps_server_addr=127.0.0.1\nkpps_server_port=1\n"
        make = "make a key and certificate with: kpmo -s new_key_x509_file=1"
        # (ini text, the fault's line after "<file>:")
        cases = [
            ("[kpmo]\nkpp_server_port=abc\n",
             '2: kpp_server_port: "abc" is not a whole number; ' + port_hint),
            ("[kpmo]\nkpp_server_port=70000\n",
             "2: kpp_server_port: 70000 is out of range; " + port_hint),
            ("[kpmo]\nkpp_server_port=1\nread_timeout=ten\n",
             '3: read_timeout: "ten" is not a whole number; seconds from 0 to 86400 (seconds; '
             'below 3 counts as 3)'),
            ("[kpmo]\nkpp_server_port=1\nreadonly=perhaps\n",
             '3: readonly: "perhaps" is not a yes or no; write 1 or 0 (yes or no, on or off)'),
            ("[kpmo]\nkpp_server_port=1\n[log]\nlevel=loud\n",
             '4: level: "loud" is not a log level; one of verb, dbg, info, noti, warn, err, crit'),
            ("[kpmo]\nkpp_server_addr=192.0.2.1\nkpp_server_port=1\n",
             "2: kpp_server_addr: 192.0.2.1 is not an address of this machine; write one of its "
             "addresses, 127.0.0.1 or 0.0.0.0"),
            ("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n[debug]\n"
             "http_server_port=%d\n" % (free, free),
             "5: http_server_port: port %d is the port of the kpp listener too; give each its "
             "own" % free),
            (kpps + "kpps_crt_file=%s/none.crt\nkpps_key_file=%s\n" % (self.dir, junk),
             "4: kpps_crt_file: cannot read [%s/none.crt]: No such file or directory; %s"
             % (self.dir, make)),
            (kpps + "kpps_crt_file=%s\nkpps_key_file=%s\n" % (junk, junk),
             "4: kpps_crt_file: [%s] and [%s] are not a certificate and its key; make new ones "
             "with: kpmo -s new_key_x509_file=1" % (junk, junk)),
        ]
        for text, fault in cases:
            with self.subTest(fault=fault):
                ini = self.write(text)
                out = self.refused("-c", ini)
                self.assertIn("%s:%s\n" % (ini, fault), out)
                self.assertEqual(out.count(ini + ":"), 1, out)

    def test_an_unknown_key_is_one_warning_with_the_nearest_known_key(self):
        ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                         "kpp_sever_port=7000\n[kmpo]\nx=1\n")
        proc, log = self.start(ini=ini)
        self.assertEqual(list(self.ports(proc, log)), ["kpp"])
        out = self.output(log)
        for line in ("%s:4: kpp_sever_port: unknown key, did you mean kpp_server_port?\n" % ini,
                     "%s:5: [kmpo]: unknown section, did you mean [kpmo]?\n" % ini):
            self.assertEqual(out.count(line), 1, out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        # Misspelt alone, it leaves no listener: the start stops.
        ini = self.write("[kpmo]\nkpp_sever_port=1\n")
        out = self.refused("-c", ini)
        self.assertIn("%s:2: kpp_sever_port: unknown key, did you mean kpp_server_port?\n" % ini,
                      out)
        self.assertIn("no listener", out)

    def test_a_malformed_line_is_reported_once_with_file_and_line(self):
        ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                         "passwd S3cret-not-shown\n[debug]\nhttp_server_port=0\n")
        proc, log = self.start(ini=ini)
        self.ports(proc, log)
        out = self.output(log)
        self.assertEqual(out.count(":4: not a [section], a key = value line or a comment: "
                                   "ignored\n"), 1, out)
        self.assertIn(ini + ":4:", out)
        self.assertNotIn("S3cret-not-shown", out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def test_a_host_name_as_address_is_resolved(self):
        ini = self.write("[kpmo]\nkpp_server_addr=localhost\nkpp_server_port=1\n")
        proc, log = self.start(ini=ini)
        port = self.ports(proc, log)["kpp"]
        line = LISTENING.search(self.output(log)).group(0)
        self.assertIn("kpp://127.0.0.1:%d" % port, line)
        self.assertNotIn("localhost", line)
        self.assertTrue(answers(port))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def test_built_in_defaults_serve_this_machine_alone(self):
        # A copy of the program in a folder without kpmo.ini, and no -c.
        exe = os.path.join(self.dir, "kpmo")
        shutil.copy(BIN, exe)
        proc, log = self.start("-s", "kpp_server_port=%d" % ANY, "-s", "http_server_port=1",
                               exe=exe)
        port = self.ports(proc, log)["kpp"]
        out = self.output(log)
        self.assertEqual(LISTENING.search(out).group(0),
                         "listening on kpp://127.0.0.1:%d" % port)
        self.assertIn("built-in defaults", out)
        self.assertIn("web debug console off: there is no configuration file", out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))


class Running(Case):
    SECRET = "a-debug-secret-of-some-length"

    def test_the_listening_line_names_the_consoles_that_are_on(self):
        pipe = "cfgtest%d" % os.getpid()
        self.write_ini(kpp=ANY, extra="")
        with open(self.ini, "a") as f:
            f.write("shell_server_secret=%s\nshell_server_port=1\nhttp_server_port=1\n"
                    "debug_pipe_name=%s\n" % (self.SECRET, pipe))
        proc, log = self.start()
        self.ports(proc, log)
        line = LISTENING.search(self.output(log)).group(0)
        m = re.fullmatch(r"listening on kpp://127\.0\.0\.1:(\d+), web debug console on "
                         r"http://127\.0\.0\.1:(\d+)/, debug shell on tcp://127\.0\.0\.1:(\d+), "
                         r"debug shell on pipe " + pipe, line)
        self.assertIsNotNone(m, line)
        for port in m.groups():
            self.assertTrue(answers(int(port)), port)
        fifos = [os.path.join(pipe_dir(), pipe + end) for end in ("_0", "_1")]
        for fifo in fifos:
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode), fifo)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        # A clean stop leaves no pair for a client to wait at.
        for fifo in fifos:
            self.assertFalse(os.path.exists(fifo), fifo)

    def test_ps_shows_the_program_by_its_name(self):
        self.write_ini(kpp=ANY)
        proc, log = self.start()
        self.ports(proc, log)
        with open("/proc/%d/comm" % proc.pid) as f:
            self.assertEqual(f.read().strip(), "kpmo")
        found = subprocess.run(["pgrep", "-x", "kpmo"], capture_output=True, text=True).stdout
        self.assertIn(str(proc.pid), found.split())
        # The other threads carry their own names.
        names = []
        for tid in os.listdir("/proc/%d/task" % proc.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (proc.pid, tid)) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        self.assertTrue(any(n.startswith("listen_") for n in names), names)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)



class MakeRun(Case):
    """`make run` ends with the daemon's exit code."""

    def test_a_second_make_run_ends_with_1_and_the_first_with_0(self):
        # The daemon is built already: a build tree whose kpmo is up to date.
        tree = os.path.join(self.dir, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "build.ninja"), "w") as f:
            f.write("build kpmo: phony\n")
        # A run folder provisioned already, without kpps: no key to make.
        run_dir = os.path.join(self.dir, "run")
        os.makedirs(run_dir)
        with open(os.path.join(run_dir, "kpmo.ini"), "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nuser=root\n"
                    "passwd=Run-pw.42\n[log]\nlevel=info\n" % ANY)
        for name in ("kpmo.key", "kpmo.crt"):
            open(os.path.join(run_dir, name), "w").close()
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS",
                                                                 "MAKELEVEL")}
        cmd = ["make", "-s", "-C", REPO, "run", "KPMO_BIN=" + BIN, "RUN_BUILD=" + tree,
               "RUN_DIR=" + run_dir]
        log = open(os.path.join(self.dir, "make.log"), "w+")
        first = subprocess.Popen(cmd, stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(self.reap, first, log)
        self.ports(first, log)
        with open(os.path.join(run_dir, "kpmo.lock")) as f:
            pid = int(re.match(r"pid (\d+)", f.read()).group(1))
        second = subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT, env=env,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("already running (pid %d, " % pid, second.stdout + second.stderr)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(first.wait(timeout=WAIT), 0, self.output(log))



if __name__ == "__main__":
    unittest.main()
