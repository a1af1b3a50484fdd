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

from test_kpmo_bin import (ANY, BIN, LISTENING, WAIT, Case, answers,
                           make_run_cmd, pipe_dir)
from waiting import output_file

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
        cases = [("/nonexistent.ini", "No such file or directory; check the name, or start "
                  "without -c to run on the built-in defaults, or let \"make run\" write one"),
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

    def lock_text(self, ini):
        try:
            with open(os.path.splitext(ini)[0] + ".lock") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_a_setting_of_a_file_key_is_judged_as_the_file_would_judge_it(self):
        # (-s name, value, the file's section and key): the same value in the
        # file and after -s gives one line with the same cause and hint.
        cases = [("kpp_server_port", "abc", "kpmo", "kpp_server_port"),
                 ("kpp_server_port", "70000", "kpmo", "kpp_server_port"),
                 ("kpps_server_port", "-1", "kpmo", "kpps_server_port"),
                 ("http_server_port", "80x", "debug", "http_server_port"),
                 ("debug_server_port", "65536", "debug", "shell_server_port"),
                 ("trace_file_access", "maybe", "kpmo", "trace_file_access_enable")]
        for name, value, section, key in cases:
            with self.subTest(name=name, value=value):
                in_file = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nreadonly=0\n"
                                     "[%s]\n%s=%s\n" % (section, key, value), "file.ini")
                said = self.refused("-c", in_file)
                self.assertEqual(said.count("\n"), 1, said)
                why = said.split("%s:5: %s: " % (in_file, key), 1)[1]
                self.write_ini(kpp=ANY)
                out = self.refused("-c", self.ini, "-s", "%s=%s" % (name, value))
                self.assertEqual(out, "-s %s ([%s] %s): %s" % (name, section, key, why))
                self.assertEqual(self.lock_text(self.ini), "")

    def test_a_good_setting_of_a_file_key_is_applied_as_the_file_reads_it(self):
        self.write_ini(kpp=ANY)
        # (-s text, the line of the dump)
        for text, line in (("trace_file_access=yes", "trace_file_access_enable=1"),
                           ("trace_file_access=off", "trace_file_access_enable=0"),
                           ("kpp_server_port=+7123", "kpp_server_port=7123"),
                           ("kpps_server_port=07124", "kpps_server_port=7124")):
            with self.subTest(text=text):
                r = self.run_bin("-q", "-c", self.ini, "-s", text, "-p")
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertIn(line + "\n", r.stdout)

    def test_a_name_that_is_no_log_level_stops_the_start_whichever_way_it_comes(self):
        levels = "one of verb, dbg, info, noti, warn, err, crit"
        self.write_ini(kpp=ANY)
        in_file = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n"
                             "[log]\nlevel=loud\n" % ANY, "file.ini")
        env = dict(os.environ, KP_LOG_LEVEL="loud")
        plain = {k: v for k, v in os.environ.items() if k != "KP_LOG_LEVEL"}
        # (arguments, environment, where the line says the name came from)
        cases = [(["-c", self.ini, "-l", "loud"], plain, "-l: "),
                 (["-c", self.ini], env, "KP_LOG_LEVEL: "),
                 (["-c", in_file], plain, in_file + ":5: level: "),
                 (["-c", self.ini, "-l", "loud", "-p"], plain, "-l: ")]
        for args, run_env, where in cases:
            with self.subTest(args=args, env=run_env is env):
                r = self.run_bin("-q", *args, env=run_env)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, 1, out)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertIn(where + '"loud" is not a log level; ' + levels + "\n", out)
                self.assertEqual(self.lock_text(args[1]), "")
        # Help and the version stay as they are.
        for args, stdout in ((["-v"], "1.8.12.0\n"), (["-q", "--help"], None)):
            with self.subTest(args=args):
                r = self.run_bin(*args, env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                if stdout:
                    self.assertEqual(r.stdout, stdout)

    def test_a_value_it_cannot_use_stops_the_start_with_file_line_and_key(self):
        junk = self.write("not a certificate\n", "junk.pem")
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            free = sock.getsockname()[1]
        port_hint = "a port is 1 to 65535; 0 turns it off, 1 lets the system pick"
        kpps = "[kpmo]\nkpps_server_addr=127.0.0.1\nkpps_server_port=1\n"
        # The program as the test started it, and the -c it gave.
        make_new = "%s -c %s -s new_key_x509_file=1" % (BIN, os.path.join(self.dir, "kpmo.ini"))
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
             "4: kpps_crt_file: [%s/none.crt] does not exist; mend the name, or remove both "
             "files and the kpps_crt_file and kpps_key_file lines to have new ones made: make "
             "run makes them, and so does: %s" % (self.dir, make_new)),
            ("[kpmo]\nkpp_server_port=1\nmax_startups=4294967297\n",
             '3: max_startups: "4294967297" is not start:rate:full; three numbers such as '
             "64:30:256 (rate at most 100, start not above full, each at most 1000000), or one "
             "number"),
            (kpps + "kpps_crt_file=%s\nkpps_key_file=%s\n" % (junk, junk),
             "4: kpps_crt_file: [%s] and [%s] are not a certificate and its key; make new ones "
             "with: %s -c %s -s new_key_x509_file=1" % (junk, junk, BIN,
                                                        os.path.join(self.dir, "kpmo.ini"))),
        ]
        for text, fault in cases:
            with self.subTest(fault=fault):
                ini = self.write(text)
                out = self.refused("-c", ini)
                self.assertIn("%s:%s\n" % (ini, fault), out)
                self.assertEqual(out.count(ini + ":"), 1, out)

    def test_a_file_it_cannot_take_as_written_stops_the_start_and_the_dump(self):
        # Each slip would widen or drop a right in silence: one line names
        # the file, the line, the section, the key, the cause and a hint,
        # alike in the server file and the users file.
        ann = "[ann]\npasswd=ann-pw.1\npath_allow_rule=/srv/pub/\n"
        chars = "(; / \\ \" ' ? : @ # or a blank)"
        never = "can never match, as paths are judged whole from /; begin it with /"
        no_line = "not a [section], a key = value line or a comment; "
        no_name = ("a section header that names no section, and the settings below it would "
                   "belong to none; write the ")
        users = os.path.join(self.dir, "users.ini")
        ini = os.path.join(self.dir, "kpmo.ini")
        good = ("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nuser=root\n"
                "passwd=Root-pw.1\nuser_conf=%s\n" % (ANY, users))
        # (the file that holds the slip, its text, the fault's line after
        # "<file>:"): the other file is as meant.
        cases = [
            (ini, good + "readonly: 1\n",
             "7: [kpmo] readonly: " + no_line + "write it as readonly = <value>"),
            (ini, good + "passwd S3cret-not-shown\n",
             "7: [kpmo] passwd: " + no_line + "write it as passwd = <value>"),
            (ini, good + "kpp_server_prot=6688\n",
             "7: [kpmo] kpp_server_prot: unknown key of [kpmo]; did you mean kpp_server_port?"),
            (ini, good + "readonly=1\n[debug]\nhttp_server_port=0\n[kpmo]\nreadonly=0\n",
             "11: [kpmo] readonly: given twice in this section (first on line 7), and only this "
             "one would count; keep the one you mean"),
            (ini, good + "[]\nreadonly=1\n",
             "7: []: " + no_name + "section's name between the brackets"),
            (users, ann + "path_deny_rule: *.key\n",
             "4: [ann] path_deny_rule: " + no_line + "write it as path_deny_rule = <value>"),
            (users, ann + "[]\nshell_enable=1\n",
             "4: []: " + no_name + "user's name between the brackets"),
            (users, "[ann]\npasswd=ann-pw.1\npath_alow_rule=/srv/pub/\n",
             "3: [ann] path_alow_rule: unknown key of a user; did you mean path_allow_rule?"),
            (users, ann + "[ann]\npasswd=ann-pw.2\nwrite_enable=1\n",
             "4: [ann]: user given twice (first on line 1), and the two would be merged into "
             "one; keep one section for this user"),
            (users, ann + "path_allow_rule=/\n",
             "4: [ann] path_allow_rule: given twice in this user (first on line 3), and only "
             "this one would count; keep the one you mean"),
            (users, "[bob]\npasswd=bob pw\n",
             "2: [bob] passwd: holds a blank, which a password cannot hold %s; choose another "
             "password" % chars),
            (users, "[bob]\npasswd=bob-pw#2\n",
             "2: [bob] passwd: holds '#', which starts a comment in this file; choose another "
             "password"),
            (users, "[bo b]\npasswd=bob-pw\n",
             "1: [bo b]: the user name holds a blank, which a user name cannot hold %s; name "
             "the user otherwise" % chars),
            (users, ann + "[root]\npasswd=root-pw.2\n",
             "4: [root]: is the user of [kpmo], who holds every right and no path rule, so this "
             "section would not count; name this user otherwise, or the one of [kpmo]"),
            (users, "[ann]\npasswd=ann-pw.1\npath_allow_rule=srv/pub/\n",
             '3: [ann] path_allow_rule: "srv/pub/" ' + never),
            (users, "[ann]\npasswd=ann-pw.1\npath_deny_rule=*.key|secret/*.pem\n",
             '3: [ann] path_deny_rule: "secret/*.pem" ' + never),
            (users, "write_enable=1\n" + ann,
             "1: write_enable: stands above every [user] section and belongs to no user; move "
             "it into the section of its user"),
        ]
        for path, text, fault in cases:
            self.write(text if path == ini else good, "kpmo.ini")
            self.write(text if path == users else ann, "users.ini")
            for name in ("kpmo.ini", "users.ini"):
                os.chmod(os.path.join(self.dir, name), 0o600)
            for args in (["-c", ini], ["-c", ini, "-p"]):
                with self.subTest(fault=fault, args=args):
                    out = self.refused(*args)
                    self.assertIn("%s:%s\n" % (path, fault), out)
                    self.assertEqual(out.count(path + ":"), 1, out)
                    self.assertNotIn("S3cret", out)
                    self.assertEqual(self.lock_text(ini), "")
        # The files as meant serve.
        self.write(ann, "users.ini")
        self.write(good, "kpmo.ini")
        proc, log = self.start(ini=ini)
        self.assertEqual(list(self.ports(proc, log)), ["kpp"])
        self.assertNotIn(users + ":", self.output(log))
        self.assertNotIn(ini + ":", self.output(log))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def test_a_relative_users_file_that_cannot_be_read_names_where_it_was_looked_for(self):
        # A relative name is taken from the program's folder, not the user's.
        exe, here = self.apart()
        ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\nuser=root\n"
                         "passwd=Root-pw.1\nuser_conf=users.ini\n")
        r = self.run_bin("-q", "-c", ini, exe=exe, cwd=here)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("%s:6: user_conf: cannot read [users.ini] in %s: No such file or "
                      "directory; name a readable ini file of users\n"
                      % (ini, os.path.realpath(os.path.dirname(exe))), out)

    def test_a_log_file_that_cannot_be_opened_stops_the_start(self):
        open(os.path.join(self.dir, "a-file"), "w").close()
        hint = "name a file this program can create and write, or leave it empty for no log file"
        # ([log] lines, the line of file, the path tried, the cause): a
        # relative name is taken from file_dir.
        cases = [("file=/proc/nope/kpmo.log\n", 5, "/proc/nope/kpmo.log",
                  "No such file or directory"),
                 ("file=%s/a-file/k.log\n" % self.dir, 5, self.dir + "/a-file/k.log",
                  "Not a directory"),
                 ("file_dir=%s\nfile=a-file/k.log\n" % self.dir, 6, self.dir + "/a-file/k.log",
                  "Not a directory")]
        for lines, at, path, cause in cases:
            with self.subTest(lines=lines):
                ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n"
                                 "[log]\n%s" % (ANY, lines))
                out = self.refused("-c", ini)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertIn("%s:%d: file ([log] file): the log file [%s] cannot be opened: "
                              "%s; %s\n" % (ini, at, path, cause, hint), out)
                self.assertEqual(self.lock_text(ini), "")
                # Only a serving start opens it: the dump leaves it alone.
                r = self.run_bin("-q", "-c", ini, "-p")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("cannot be opened", r.stderr)

    def test_a_log_file_the_section_names_gets_the_log(self):
        # A relative name is taken from the program's folder, not the user's.
        exe, here = self.apart()
        prog = os.path.dirname(exe)
        absolute = os.path.join(self.dir, "abs.log")
        for i, (name, path) in enumerate((("run.log", os.path.join(prog, "run.log")),
                                          (absolute, absolute))):
            with self.subTest(name=name):
                self.write_ini(kpp=ANY, extra="[log]\nlevel=dbg\nfile=%s\n" % name)
                proc, log = self.start(exe=exe, ini=self.ini, cwd=here, name="out%d.log" % i)
                self.ports(proc, log)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
                with open(path) as f:
                    self.assertIn("bind_one(): name=[kpp] bind=tcp://127.0.0.1:", f.read())
        self.assertEqual(os.listdir(here), [])

    def test_a_refused_start_leaves_the_lock_as_it_found_it(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            # (the fault, the ini text)
            cases = [("port in use", "[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n"
                      % port),
                     ("no certificate", "[kpmo]\nkpps_server_addr=127.0.0.1\nkpps_server_port=1\n"
                      "kpps_crt_file=%s/none.crt\nkpps_key_file=%s/none.key\n"
                      % (self.dir, self.dir)),
                     ("no such host", "[kpmo]\nkpp_server_addr=no-such-host.invalid\n"
                      "kpp_server_port=1\n")]
            lock = os.path.join(self.dir, "kpmo.lock")
            for fault, text in cases:
                with self.subTest(fault=fault):
                    open(lock, "w").close()
                    self.refused("-c", self.write(text))
                    with open(lock) as f:
                        self.assertEqual(f.read(), "")

    def test_a_log_file_name_that_carries_a_key_is_refused_without_showing_it(self):
        # This program has no cipher: the log would go nowhere. (The dump's
        # own form of such a name is checked on the dump itself.)
        key = "S3cretS3cretS3cretS3cretS3cret00"
        ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n[log]\n"
                         "file=%s/k.log?key=%s\n" % (self.dir, key))
        r = self.run_bin("-q", "-c", ini)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("%s:5: file ([log] file): the log file [%s/k.log] cannot be opened: the name "
                      "gives a key (key=) and this program has no cipher for it; "
                      % (ini, self.dir), r.stderr)
        self.assertNotIn(key, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "k.log")))
        # The dump, which opens no log file, shows the name without its key.
        r = self.run_bin("-q", "-c", ini, "-p")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("file=%s/k.log\n" % self.dir, r.stdout)
        self.assertNotIn(key, r.stdout + r.stderr)

    def test_a_log_key_without_a_cipher_stops_the_start(self):
        # The file would be written in the clear while its key asks otherwise.
        key = "S3cretS3cretS3cretS3cretS3cret00"
        ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n[log]\n"
                         "file=%s/k.log\nkey=%s\n" % (self.dir, key))
        r = self.run_bin("-q", "-c", ini)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("%s:6: key ([log] key): this program has no cipher for the log file, which "
                      "would be written in the clear; leave the key empty\n" % ini, r.stderr)
        self.assertNotIn(key, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "k.log")))
        with open(ini[:-len(".ini")] + ".lock") as f:
            self.assertEqual(f.read(), "")

    def test_a_section_it_does_not_read_is_one_warning_with_the_nearest_known_one(self):
        # Another part's or another build's: its lines are not judged.
        ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n[kmpo]\nx=1\n"
                         "x: 2\n")
        proc, log = self.start(ini=ini)
        self.assertEqual(list(self.ports(proc, log)), ["kpp"])
        out = self.output(log)
        for line in ("%s:4: [kmpo]: unknown section, did you mean [kpmo]?\n" % ini,
                     "%s:6: not a [section], a key = value line or a comment: ignored\n" % ini):
            self.assertEqual(out.count(line), 1, out)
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
        with open(self.ini) as f:
            text = f.read()
        with open(self.ini, "w") as f:
            f.write(text.replace("shell_server_port=0\nhttp_server_port=0\n",
                                 "shell_server_secret=%s\nshell_server_port=1\n"
                                 "http_server_port=1\ndebug_pipe_name=%s\n" % (self.SECRET, pipe)))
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
        cmd, run_dir = make_run_cmd(self.dir)
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS",
                                                                 "MAKELEVEL")}
        log = output_file(os.path.join(self.dir, "make.log"))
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
