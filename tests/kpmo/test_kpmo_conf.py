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

from test_kpmo_bin import (ANY, BIN, LISTENING, WAIT, Case, answers, login,
                           make_run_cmd, pipe_dir)
from waiting import output_file, read_bytes, wait_until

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
            # A folder at the name: a new pair made there would cost the key.
            (kpps + "kpps_crt_file=%s\nkpps_key_file=%s\n" % (self.dir, junk),
             "4: kpps_crt_file: [%s] is not a file; name the file" % self.dir),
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
            # A line that ends in a backslash takes the next one in: the deny
            # rule would be part of the comment, readonly part of the list.
            (users, ann + "# keys in /srv/keys \\\npath_deny_rule=*.key\n",
             "4: [ann]: a comment that ends in a backslash takes in the next line, the setting "
             "path_deny_rule, which is then not read; remove the backslash"),
            (ini, good + "lsblk_blacklist=sd*\\\nreadonly=1\n",
             "7: [kpmo] lsblk_blacklist: ends in a backslash, so the setting readonly on the next "
             "line is read as part of this line; remove the backslash"),
            (ini, good + "# the end \\\n",
             "7: [kpmo]: a comment that ends in a backslash takes in the next line, which is then "
             "not read; remove the backslash"),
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


class Slips(Case):
    """Slips of a file or of a command line that a user makes: each is named
    in one line, -p judges a file as the start does, and a run that only
    reads (-p, -x, a tool action, a refused start) changes nothing."""

    SERVE = "[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n" % ANY

    def write(self, text, name="kpmo.ini"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

    def user_of(self, ini):
        with open(ini, encoding="utf-8-sig") as f:
            text = f.read()
        section = re.search(r"^\[kpmo\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)
        return (re.search(r"^user=(\S+)$", section, re.M).group(1),
                re.search(r"^passwd=(\S+)$", section, re.M).group(1))

    def serve_and_stop(self, ini, name="out.log"):
        proc, log = self.start(ini=ini, name=name)
        ports = self.ports(proc, log)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        return ports

    def test_p_ends_with_1_on_every_file_the_start_stops_on(self):
        # (the file after its listener, the fault -p and the start name, or
        # None for a file that serves, and then a line of the dump)
        cases = [
            (self.SERVE + "user=root\npasswd=pw;x\n",
             ":5: passwd: holds ';', which starts a comment in this file", None),
            (self.SERVE + "user=root\npasswd=\"pw x\"\n",
             ":5: passwd: holds a blank, which a password cannot hold", None),
            ("[kpmo]\nkpp_server_addr=127.0.0.1\n",
             ": no listener: kpp_server_port and kpps_server_port of [kpmo] are 0 or missing", None),
            (self.SERVE + "lsblk_blacklist=sd*\\\nreadonly=1\n",
             ":4: [kpmo] lsblk_blacklist: ends in a backslash", None),
            # A value may go on on a line that is no setting of its own.
            (self.SERVE + "lsblk_blacklist=sda,\\\nsdb\nreadonly=1\n", None,
             "lsblk_blacklist=sda,sdb\n"),
            (self.SERVE + "user=root\npasswd=Good-pw.1\n", None, "user=root\n"),
        ]
        for i, (text, fault, shown) in enumerate(cases):
            ini = self.write(text)
            with self.subTest(fault=fault, shown=shown):
                p = self.run_bin("-q", "-c", ini, "-p")
                self.assertEqual(p.returncode, 1 if fault else 0, p.stdout + p.stderr)
                if fault:
                    self.assertIn(ini + fault, p.stderr)
                    self.assertEqual(p.stdout, "")
                    start = self.run_bin("-q", "-c", ini)
                    self.assertEqual(start.returncode, 1, start.stdout + start.stderr)
                    self.assertIn(ini + fault, start.stderr)
                    self.assertNotIn("listening", start.stdout + start.stderr)
                else:
                    self.assertIn(shown, p.stdout)
                    self.serve_and_stop(ini, name="out%d.log" % i)

    def test_a_section_in_other_letters_is_named_with_the_known_one(self):
        # (the section written, the one named, or None)
        cases = [("KPMO", "kpmo"), ("Kpmo", "kpmo"), ("kpm", "kpmo"), ("LOG", "log"),
                 ("Debug", "debug"), ("LOGIN", "login"), ("elsewhere", None)]
        for written, known in cases:
            with self.subTest(section=written):
                ini = self.write(self.SERVE + "[%s]\nx=1\n" % written)
                r = self.run_bin("-q", "-c", ini, "-p")
                self.assertEqual(r.returncode, 0, r.stderr)
                said = "%s:4: [%s]: unknown section" % (ini, written)
                self.assertIn(said + (", did you mean [%s]?\n" % known if known else
                                      ": not read\n"), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def test_a_setting_that_is_none_of_the_list_is_named_with_the_nearest(self):
        # (-s name, the name offered, or None): a key of the file leads to
        # the -s name that sets it.
        cases = [("kpp_server_prot", "kpp_server_port"), ("KPP_SERVER_PORT", "kpp_server_port"),
                 ("show_app_inf", "show_app_info"),
                 ("shell_server_port", "debug_server_port"),
                 ("trace_file_access_enable", "trace_file_access"), ("colour", None)]
        for name, offered in cases:
            with self.subTest(name=name):
                r = self.run_bin("-q", "-s", name + "=1", "-p")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("-s %s=1: not a setting of the list (-s list)%s\n"
                              % (name, "; did you mean %s?" % offered if offered else ""),
                              r.stderr)

    def test_create_user_pwd_takes_a_name_the_users_file_does_not_hold(self):
        every = ["root", "admin", "kpmo"] + ["root%d" % i for i in range(2, 100)]
        # (the users of the users file, the name written, or None: refused,
        # and the names it says the users file has)
        cases = [([], "root", ""), (["ann"], "root", ""), (["root"], "admin", "root"),
                 (["root", "admin"], "kpmo", "root, admin"), (["Root"], "root", ""),
                 (every, None, "")]
        for i, (names, chosen, has) in enumerate(cases):
            with self.subTest(users=names[:4]):
                users = self.write("".join("[%s]\npasswd=%s-pw.1\n" % (n, n) for n in names),
                                   "users.ini")
                ini = self.write(self.SERVE + "user_conf=%s\n" % users)
                r = self.run_bin("-q", "-c", ini, "-s", "create_user_pwd=1")
                if chosen is None:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("no name is free for the user of [kpmo]: the users file [%s] "
                                  "has root, admin, kpmo, root2" % users, r.stderr)
                    self.assertNotIn("passwd", read_bytes(ini).decode())
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                user, pwd = self.user_of(ini)
                self.assertEqual(user, chosen)
                self.assertIn("user %s%s and a new password written to [%s]; the password is "
                              "read from there\n" % (user, " (the users file [%s] has %s)"
                                                     % (users, has) if has else "", ini),
                              r.stderr)
                # The next start takes the file, and the user logs in.
                proc, log = self.start(ini=ini, name="out%d.log" % i)
                port = self.ports(proc, log)["kpp"]
                self.assertEqual(login(port, user, pwd)["errno"], 0)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_create_user_pwd_says_a_running_instance_keeps_the_old_password(self):
        ini = self.write(self.SERVE + "user=root\npasswd=Old-pw.1\n")
        proc, log = self.start(ini=ini)
        port = self.ports(proc, log)["kpp"]
        os.symlink(ini, os.path.join(self.dir, "link.ini"))
        lock = os.path.join(self.dir, "kpmo.lock")
        keeps = ("the instance that holds [%s] (pid %d) keeps the old password until it "
                 "restarts: restart it to log in with the new one\n" % (lock, proc.pid))
        # By the file's name and by another name of it.
        for name in ("kpmo.ini", "link.ini"):
            with self.subTest(name=name):
                r = self.run_bin("-q", "-c", os.path.join(self.dir, name), "-s",
                                 "create_user_pwd=1")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(keeps, r.stderr)
                # As said: the running instance takes the old one alone.
                _, new = self.user_of(ini)
                self.assertEqual(login(port, "root", "Old-pw.1")["errno"], 0)
                self.assertEqual(login(port, "root", new)["errno"], 1)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        r = self.run_bin("-q", "-c", ini, "-s", "create_user_pwd=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("keeps the old password", r.stderr)

    def test_o_is_emptied_by_a_serving_start_alone(self):
        ini = self.write(self.SERVE + "[debug]\nshell_server_port=0\nhttp_server_port=0\n")
        out = os.path.join(self.dir, "o.log")
        with open(out, "w") as f:
            f.write("an old line\n")
        proc, log = self.start("-o", out, ini=ini)
        port = self.ports(proc, log)["kpp"]
        wait_until(lambda: b"listening on" in read_bytes(out), "the listening line in the file")
        self.assertFalse(read_bytes(out).startswith(b"an old line"), "a serving start empties it")
        # Every run that does not serve appends, the running instance's own
        # log (named with -o) among them. (what, arguments, exit code)
        runs = [("-p", ["-p"], 0), ("-x", ["-x", "echo"], 0),
                ("tool action", ["-s", "show_app_info=1"], 0),
                ("versions", ["-s", "ver_cmp1=1.0", "-s", "ver_cmp2=2.0"], 0),
                ("lock held", [], 1), ("bad level", ["-l", "loud"], 1)]
        for what, args, code in runs:
            with self.subTest(run=what):
                before = read_bytes(out)
                r = self.run_bin("-q", "-c", ini, "-o", out, *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertTrue(answers(port))
                self.assertEqual(read_bytes(out)[:len(before)], before)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        # A serving start empties it as file_mode says, and keeps its own
        # lines from before it held the lock (here the warning).
        for mode, kept in (("w", False), ("a", True)):
            with self.subTest(file_mode=mode):
                with open(out, "w") as f:
                    f.write("an old line\n")
                ini = self.write(self.SERVE + "[kmpo]\n[log]\nfile_mode=%s\n" % mode)
                proc, log = self.start("-o", out, ini=ini, name="%s.log" % mode)
                self.ports(proc, log)
                wait_until(lambda: b"listening on" in read_bytes(out), "the listening line")
                text = read_bytes(out).decode()
                self.assertEqual(text.startswith("an old line\n"), kept, text)
                self.assertIn("[kmpo]: unknown section, did you mean [kpmo]?", text)
                self.assertLess(text.index("[kmpo]"), text.index("listening on"))
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_a_run_that_only_reads_makes_no_audit_file(self):
        audit = os.path.join(self.dir, "audit.log")
        ini = self.write(self.SERVE + "user=root\npasswd=Root-pw.1\n[login]\nlogin_file=%s\n"
                         % audit)
        for args in (["-p"], ["-x", "echo"], ["-s", "show_app_info=1"]):
            with self.subTest(args=args):
                r = self.run_bin("-q", "-c", ini, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertFalse(os.path.exists(audit))
        # The serving start makes it, for every login.
        proc, log = self.start(ini=ini)
        port = self.ports(proc, log)["kpp"]
        self.assertTrue(os.path.exists(audit))
        self.assertEqual(stat.S_IMODE(os.stat(audit).st_mode), 0o600)
        self.assertEqual(login(port, "root", "Root-pw.1")["errno"], 0)
        wait_until(lambda: b"\tlogin\tlogin from " in read_bytes(audit), "the audit line")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_the_same_address_twice_stops_the_start(self):
        cause = "kpp_server_addr: 127.0.0.1 is given twice%s; name each address once\n"
        # (kpp_server_addr, what the line says after "given twice")
        cases = [("127.0.0.1,127.0.0.1", ""),
                 ("127.0.0.1,localhost", ", as 127.0.0.1 and as localhost"),
                 ("'127.1; 127.0.0.1'", ", as 127.1 and as 127.0.0.1")]
        for addrs, how in cases:
            with self.subTest(addrs=addrs):
                ini = self.write("[kpmo]\nkpp_server_addr=%s\nkpp_server_port=%d\n"
                                 % (addrs, ANY))
                r = self.run_bin("-q", "-c", ini)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, 1, out)
                self.assertIn("%s:2: %s" % (ini, cause % how), out)
                self.assertEqual(out.count(ini + ":"), 1, out)
                self.assertNotIn("listening", out)
        # Two addresses that differ serve, each once.
        ini = self.write("[kpmo]\nkpp_server_addr=127.0.0.1,127.0.0.2\nkpp_server_port=%d\n"
                         % ANY)
        proc, log = self.start(ini=ini)
        port = self.ports(proc, log)["kpp"]
        self.assertEqual(LISTENING.search(self.output(log)).group(0),
                         "listening on kpp://127.0.0.1:%d kpp://127.0.0.2:%d" % (port, port))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_every_name_of_the_file_finds_the_running_instance(self):
        log_file = os.path.join(self.dir, "live.log")
        ini = self.write(self.SERVE + "[log]\nfile=%s\n" % log_file)
        proc, log = self.start(ini=ini)
        self.ports(proc, log)
        wait_until(lambda: b"listening on" in read_bytes(log_file), "the listening line")
        os.mkdir(os.path.join(self.dir, "sub"))
        os.symlink(ini, os.path.join(self.dir, "link.ini"))
        os.link(ini, os.path.join(self.dir, "hard.ini"))
        lock = os.path.join(self.dir, "kpmo.lock")
        # (the other name, what the refusal says)
        names = [("link.ini", "already running (pid %d, " % proc.pid),
                 ("sub/../kpmo.ini", "already running (pid %d, " % proc.pid),
                 ("hard.ini", "already running (pid %d holds [%s] under another name of the "
                  "file: a hard link of it" % (proc.pid, os.path.join(self.dir, "hard.ini")))]
        for name, says in names:
            with self.subTest(name=name):
                before = read_bytes(log_file)
                r = self.run_bin("-q", "-c", os.path.join(self.dir, name))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(says, r.stderr)
                self.assertEqual(read_bytes(log_file)[:len(before)], before)
                self.assertTrue(read_bytes(lock).startswith(b"pid %d, " % proc.pid))
        # The lock is the file's, beside it: the link has none of its own.
        self.assertFalse(os.path.exists(os.path.join(self.dir, "link.lock")))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        # Once it stopped, another name serves.
        self.serve_and_stop(os.path.join(self.dir, "link.ini"), name="link.log")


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
    """`make run` ends as any target: 0 when the daemon stopped cleanly, and
    make's own 2 when it could not start."""

    def test_a_second_make_run_ends_with_2_and_the_first_with_0(self):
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
        self.assertEqual(second.returncode, 2, second.stdout + second.stderr)
        self.assertIn("already running (pid %d, " % pid, second.stdout + second.stderr)
        self.assertIn("] Error 1", second.stderr)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(first.wait(timeout=WAIT), 0, self.output(log))



if __name__ == "__main__":
    unittest.main()
