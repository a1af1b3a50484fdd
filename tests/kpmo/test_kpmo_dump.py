"""What -p and show config print: the value each setting has in effect, in
a form that reads back to the same settings, however the settings came (no
file, -s, the file `make run` writes, a file that sets every key); a start
without a file counts and paces guesses as one with a file does; and what a
start says of a file that holds passwords. The shared helpers are those of
test_kpmo_bin."""

import os
import re
import signal
import subprocess
import unittest

from test_kpmo_bin import ANY, BIN, RUN, WAIT, Case
from kpp_client import Client
from kpp_payload import STRING

WRONG = "Wrong user or password"

# The keys a dump never shows.
SECRETS = {("kpmo", "passwd"), ("debug", "shell_server_secret"), ("log", "key"),
           ("log", "bsv_key")}

# Every key of the server file away from its default, each as a user may
# write it: texts with comment signs, quotes and outer blanks, sizes with
# units, booleans as words. DIR stands for the test's folder.
EVERY_KEY = {
    "kpmo": [("kpp_server_port", "7001"), ("kpp_server_addr", "127.0.0.1,::1"),
             ("kpps_server_port", "7002"), ("kpps_server_addr", "127.0.0.1"),
             ("kpps_crt_file", '"/x/a#b.crt"'), ("kpps_key_file", "\"/x/it's;k\""),
             ("vdev_conf_file", '" lead and trail "'), ("read_timeout", "20"),
             ("max_clients", "77"), ("idle_session_timeout", "700"),
             ("upload_max_rate", "2M"), ("download_max_rate", "3K"),
             ("trace_file_access_enable", "yes"), ("user", "admin"), ("passwd", "Dump-pw.1"),
             ("permit_root_login", "off"), ("readonly", "on"), ("lsblk_blacklist", '"a#b"'),
             ("user_conf", "DIR/users.ini"), ("login_timeout", "40"), ("listen_backlog", "100"),
             ("max_startups", "10:50:20"), ("max_startups_per_addr", "5"),
             ("max_handles", "100"), ("max_user_handles", "200"), ("fd_reserve", "64"),
             ("fd_admin_reserve", "48"), ("max_user_sessions", "9"), ("req_mem_max", "2G"),
             ("lock_wait_timeout", "5"), ("stop_timeout", "4"), ("rename_walk_max", "500"),
             ("login_fails_max", "2"), ("login_fail_delay_ms", "10"),
             ("rsync_block_max", "4096"), ("rsync_queue_max", "131072"),
             ("rsync_sig_max", "1M"), ("rsync_threads", "2")],
    "login": [("login_file", "DIR/audit.log"), ("login_file_size", "1M"),
              ("login_fail_count", "3"), ("login_fail_wait_m", "7"),
              ("login_guess_interval_ms", "250"), ("login_guess_queue", "2"),
              ("login_fail_rate", "30")],
    "debug": [("shell_server_port", "7003"), ("shell_server_addr", "127.0.0.1"),
              ("shell_server_secret", "a-secret-of-16-chars"), ("shell_auth_timeout", "5000"),
              ("shell_reply_timeout", "6000"), ("debug_pipe_name", "'p\"q'"),
              ("http_server_port", "7004"), ("http_server_addr", "127.0.0.1"),
              ("http_remote_basic", "1"), ("http_line_max", "2048"),
              ("http_head_max", "8192"), ("http_header_count", "20"),
              ("http_first_byte_timeout", "1000"), ("http_piece_timeout", "2000"),
              ("http_request_timeout", "3000"), ("http_max_clients", "3"),
              ("http_log_lines", "50"), ("panic_dump_dir", "'d\"q#'")],
    "log": [("level", "warn"), ("file", '"DIR/k#p.log"'), ("file_size", "8K"),
            ("max_num_file", "3"), ("file_dir", "DIR"), ("file_mode", "a"),
            ("syslog", "udp://127.0.0.1:514"), ("bsvlog", "udp://127.0.0.1:9"),
            ("flags", "no_colour"), ("debug", "0")],
}

# How the dump shows the values of EVERY_KEY that it does not show as
# written: sizes in bytes, yes or no as 1 or 0, a text without the quotes
# it needs none of, a URL as the logger keeps it.
SHOWN_AS = {
    "upload_max_rate": "2097152", "download_max_rate": "3072", "trace_file_access_enable": "1",
    "permit_root_login": "0", "readonly": "1", "req_mem_max": "2147483648",
    "rsync_sig_max": "1048576", "login_file_size": "1048576", "debug_pipe_name": 'p"q',
    "syslog": "udp://127.0.0.1:514/", "bsvlog": "udp://127.0.0.1:9/",
}

# What a [log] section that gives one key only shows for the others: the
# values in effect, as the README gives them.
LOG_LEFT_OUT = {
    "file": "''", "file_size": "2097152", "max_num_file": "0", "file_dir": "''",
    "file_mode": "w", "syslog": "''", "bsvlog": "''", "flags": "time|tid|func", "debug": "0",
}

# A file with 0 for each key that takes it. Where 0 stands for a fixed
# number of the part that reads the key, that number is in effect and is
# shown; where 0 is a setting of its own (no limit, off, follow the
# descriptor limit) it is shown as 0.
ZEROS = {
    "kpmo": [("kpp_server_port", "1"), ("max_clients", "0"), ("upload_max_rate", "0"),
             ("max_user_handles", "0"), ("fd_reserve", "0"), ("fd_admin_reserve", "0"),
             ("max_user_sessions", "0"), ("login_fail_delay_ms", "0")],
    "login": [("login_file_size", "0"), ("login_fail_count", "0")],
    "debug": [("shell_auth_timeout", "0"), ("shell_reply_timeout", "0"),
              ("http_line_max", "0"), ("http_head_max", "0"), ("http_header_count", "0"),
              ("http_first_byte_timeout", "0"), ("http_piece_timeout", "0"),
              ("http_request_timeout", "0"), ("http_max_clients", "0"),
              ("http_log_lines", "0")],
}
ZEROS_SHOWN = {
    "max_clients": "1024", "upload_max_rate": "0", "max_user_handles": "0", "fd_reserve": "0",
    "fd_admin_reserve": "0", "max_user_sessions": "64", "login_fail_delay_ms": "0",
    "login_file_size": "0", "login_fail_count": "0", "shell_auth_timeout": "10000",
    "shell_reply_timeout": "60000", "http_line_max": "8192", "http_head_max": "65536",
    "http_header_count": "100", "http_first_byte_timeout": "2000", "http_piece_timeout": "200",
    "http_request_timeout": "10000", "http_max_clients": "1024", "http_log_lines": "1000",
}

# What a start without a file has in effect where the file's keys are
# missing, as the README gives it.
BUILT_IN = {
    "login_file_size": "2097152", "login_fail_count": "5", "login_fail_wait_m": "60",
    "login_guess_interval_ms": "1000", "login_guess_queue": "4", "login_fail_rate": "60",
    "http_log_lines": "1000", "shell_reply_timeout": "60000", "shell_auth_timeout": "10000",
    "max_clients": "1024", "max_user_sessions": "64", "max_handles": "4096",
}


def text_of(sections):
    return "".join("[%s]\n%s" % (sec, "".join("%s=%s\n" % kv for kv in rows))
                   for sec, rows in sections.items())


def words(stderr):
    """What a run said, without the time and process of each line."""
    return re.sub(r"^\d\d:\d\d:\d\d \[\d+\] ", "", stderr, flags=re.M)


def settings(dump):
    """{(section, key): value} of a dump, the comments and the notes of a
    bound port and of a number in use left out."""
    out, sec = {}, None
    for line in dump.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r"\[(.*)\]", line)
        if m:
            sec = m.group(1)
            continue
        key, _, value = line.partition("=")
        out[(sec, key)] = re.sub(r"  # (bound to \d+|in use: .*)$", "", value)
    return out


class Dump(Case):
    def write(self, text, name, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def dump(self, *args, exe=None):
        r = self.run_bin("-q", *args, "-p", exe=exe)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("error", r.stderr.lower())
        self.said = words(r.stderr)
        return r.stdout

    def assert_reads_back(self, first):
        """The dump, saved, is a file that reads to the same dump but for
        its first line, which names the file, and says nothing the first
        run did not say."""
        again = self.run_bin("-q", "-c", self.write(first, "saved.ini"), "-p")
        self.assertEqual((again.returncode, words(again.stderr)), (0, self.said))
        self.assertEqual(again.stdout.split("\n", 1)[1], first.split("\n", 1)[1])

    def every_key_file(self):
        self.write("[alice]\npasswd=alice-pw\nwrite_enable=1\npath_allow_rule=/srv/\n",
                   "users.ini")
        return self.write(text_of(EVERY_KEY).replace("DIR", self.dir), "every.ini")

    def make_run_dump(self):
        run_dir = os.path.join(self.dir, "run")
        env = dict(os.environ, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY))
        r = subprocess.run([RUN, BIN, run_dir, "-p"], env=env, capture_output=True, text=True,
                           timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.said = ""  # what the provisioning said is not the dump's
        self.assertTrue(r.stdout.startswith("# " + os.path.join(os.path.realpath(run_dir),
                                                                 "kpmo.ini")), r.stdout)
        return r.stdout

    def test_every_print_reads_back_to_the_same_print(self):
        exe, _ = self.apart()  # no kpmo.ini beside it
        conf = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n", "conf.ini")
        given = ["-s", "kpp_server_port=7003", "-s", "kpps_server_port=7005",
                 "-s", "http_server_port=7006", "-s", "debug_server_port=7007",
                 "-s", "trace_file_access=on"]
        cases = {
            "no file": lambda: self.dump(exe=exe),
            "no file, -s kpp_server_port": lambda: self.dump("-s", "kpp_server_port=7003",
                                                             exe=exe),
            "no file, every -s": lambda: self.dump(*given, exe=exe),
            "a file, every -s": lambda: self.dump("-c", conf, *given),
            "the make run file": self.make_run_dump,
            "every key": lambda: self.dump("-c", self.every_key_file()),
            "every key 0": lambda: self.dump("-c", self.write(text_of(ZEROS), "zeros.ini")),
            "[log] with one key": lambda: self.dump("-c", self.write(
                "[kpmo]\nkpp_server_port=1\n[log]\nlevel=warn\n", "one.ini")),
            "[log] file named with a variable": lambda: self.dump("-c", self.write(
                "[kpmo]\nkpp_server_port=1\n[log]\nfile_dir=%s\nfile=kpmo-${KPMO_STAMP}.log\n"
                "max_num_file=4\nflags=time_ms|file\n" % self.dir, "var.ini")),
            "a log file named with -o": lambda: self.dump("-c", conf, "-o",
                                                          os.path.join(self.dir, "o.log")),
        }
        for name, first in cases.items():
            with self.subTest(name=name):
                self.assert_reads_back(first())

    def test_every_key_of_a_file_is_shown_as_the_reader_takes_it(self):
        shown = settings(self.dump("-c", self.every_key_file()))
        given = {(sec, key): SHOWN_AS.get(key, value.replace("DIR", self.dir))
                 for sec, rows in EVERY_KEY.items() for key, value in rows}
        for k in SECRETS:
            given.pop(k, None)
        self.assertEqual(shown, given)

    def test_log_keys_a_file_leaves_out_show_the_values_in_effect(self):
        for text in ("[kpmo]\nkpp_server_port=1\n[log]\nlevel=warn\n",
                     "[kpmo]\nkpp_server_port=1\n"):
            with self.subTest(text=text):
                shown = settings(self.dump("-c", self.write(text, "left.ini")))
                for key, value in LOG_LEFT_OUT.items():
                    self.assertEqual(shown[("log", key)], value, key)

    def test_a_serving_daemon_shows_its_log_file_as_the_file_names_it(self):
        # The name as written, not the file it made this time: a start from
        # the saved output makes its own names.
        secret = "a-debug-secret-of-some-length"
        os.makedirs(os.path.join(self.dir, "logs"))
        conf = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                          "[debug]\nshell_server_port=1\nshell_server_secret=%s\n"
                          "http_server_port=0\n[log]\nfile_dir=%s/logs\n"
                          "file=kpmo-${KP_DUMP_STAMP}.log\n" % (secret, self.dir), "conf.ini")
        os.environ["KP_DUMP_STAMP"] = "20261216-000008"
        self.addCleanup(os.environ.pop, "KP_DUMP_STAMP", None)
        proc, log = self.start(ini=conf)
        self.ports(proc, log)
        self.assertEqual(os.listdir(os.path.join(self.dir, "logs")), ["kpmo-20261216-000008.log"])
        e = self.run_bin("-q", "-c", conf, "-e", "show config")
        self.assertEqual(e.returncode, 0, e.stderr)
        p = self.dump("-c", conf)
        self.assertIn("\nfile=kpmo-${KP_DUMP_STAMP}.log\n", e.stdout)
        self.assertEqual(settings(e.stdout), settings(p))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_no_file_shows_what_a_file_without_the_keys_gives(self):
        exe, _ = self.apart()
        no_file = settings(self.dump(exe=exe))
        # A file without a listener stops the start, and -p with it: the
        # port the built-in defaults have is given.
        empty = settings(self.dump("-c", self.write("[kpmo]\n", "empty.ini"), "-s",
                                   "kpp_server_port=6688"))
        differ = {k: (no_file[k], empty.get(k)) for k in no_file if no_file[k] != empty.get(k)}
        # The listeners alone: kpp on this machine's loopback, as the README says.
        self.assertEqual(differ, {("kpmo", "kpp_server_addr"): ("127.0.0.1", "''")})
        self.assertEqual(set(no_file), set(empty))
        for key, value in BUILT_IN.items():
            with self.subTest(key=key):
                sec = [k for k in no_file if k[1] == key]
                self.assertEqual(len(sec), 1, key)
                self.assertEqual(no_file[sec[0]], value)

    def test_a_0_that_stands_for_a_number_shows_the_number(self):
        shown = settings(self.dump("-c", self.write(text_of(ZEROS), "zeros.ini")))
        for sec, rows in ZEROS.items():
            for key, _ in rows:
                if key in ZEROS_SHOWN:
                    with self.subTest(key=key):
                        self.assertEqual(shown[(sec, key)], ZEROS_SHOWN[key])

    def test_the_descriptor_budgets_show_the_numbers_in_use(self):
        # Under a descriptor limit of 1000. (the file's settings, what the
        # dump shows of fd_reserve, fd_admin_reserve and max_user_handles)
        limit = " (descriptor limit 1000)"
        cases = [
            ("", ["0  # in use: 250" + limit, "0  # in use: 187" + limit,
                  "0  # in use: 375 for a user with the shell right, 187 for others" + limit]),
            # Beyond half of what they are taken from, the halves count.
            ("fd_reserve=900\nfd_admin_reserve=400\n",
             ["900  # in use: 500" + limit, "400  # in use: 250" + limit,
              "0  # in use: 250 for a user with the shell right, 83 for others" + limit]),
            ("fd_reserve=100\nfd_admin_reserve=50\nmax_user_handles=20\n", ["100", "50", "20"]),
        ]
        for extra, shown in cases:
            with self.subTest(extra=extra):
                conf = self.write("[kpmo]\nkpp_server_port=1\n" + extra, "fds.ini")
                r = subprocess.run(["prlimit", "--nofile=1000", BIN, "-q", "-c", conf, "-p"],
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0, r.stderr)
                for key, value in zip(("fd_reserve", "fd_admin_reserve", "max_user_handles"),
                                      shown):
                    self.assertIn("\n%s=%s\n" % (key, value), r.stdout)
                # Saved, it reads back to the same settings and numbers.
                again = subprocess.run(["prlimit", "--nofile=1000", BIN, "-q", "-c",
                                        self.write(r.stdout, "saved.ini"), "-p"],
                                       capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(again.stdout.split("\n", 1)[1], r.stdout.split("\n", 1)[1])

    def test_a_setting_given_with_s_is_shown_as_in_effect(self):
        conf = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                          "[debug]\nhttp_server_port=0\nshell_server_port=0\n", "conf.ini")
        exe, _ = self.apart()
        # (arguments, {key: value shown})
        cases = [
            (["-c", conf, "-s", "http_server_port=7006", "-s", "debug_server_port=7007",
              "-s", "kpp_server_port=7003", "-s", "trace_file_access=yes"],
             {"http_server_port": "7006", "shell_server_port": "7007",
              "kpp_server_port": "7003", "trace_file_access_enable": "1"}),
            # Without a file no console opens, whatever -s says.
            (["-s", "http_server_port=7006", "-s", "debug_server_port=7007"],
             {"http_server_port": "0", "shell_server_port": "0", "kpp_server_port": "6688"}),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                shown = settings(self.dump(*args, exe=None if "-c" in args else exe))
                for key, value in want.items():
                    got = [v for (_, k), v in shown.items() if k == key]
                    self.assertEqual(got, [value], key)

    def test_every_console_shows_what_p_shows(self):
        secret = "a-debug-secret-of-some-length"
        conf = self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                          "[debug]\nshell_server_port=1\nshell_server_secret=%s\n"
                          "http_server_port=0\n" % secret, "conf.ini")
        extra = ["-s", "http_server_port=1"]
        p = self.dump("-c", conf, *extra)
        self.assertIn("\nhttp_server_port=1\n", p)
        self.assertIn("\nshell_reply_timeout=60000\n", p)
        x = self.run_bin("-q", "-c", conf, *extra, "-x", "show config")
        self.assertEqual((x.returncode, x.stdout), (0, p))
        proc, log = self.start(*extra, ini=conf)
        self.ports(proc, log)
        self.assertIn("web debug console on", self.output(log))
        e = self.run_bin("-q", "-c", conf, "-e", "show config")
        self.assertEqual(e.returncode, 0, e.stderr)
        # The running daemon adds the ports the system picked, as comments.
        self.assertEqual(settings(e.stdout), settings(p))
        self.assertRegex(e.stdout, r"\nhttp_server_port=1  # bound to \d+\n")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))


class NoFileLogins(Case):
    def test_a_start_without_a_file_blocks_and_paces_guesses_as_with_a_file(self):
        # A user that fails login_fail_count (5) times from one host is then
        # refused there without a judgement, as the pace of a file without
        # [login] does; without a file every guess used to be judged alike.
        exe, _ = self.apart()
        proc, log = self.start("-s", "kpp_server_port=%d" % ANY, exe=exe)
        port = self.ports(proc, log)["kpp"]

        def guess():
            with Client(port) as c:
                return c.request(1, [("user", STRING, "root"), ("passwd", STRING, "guess")])

        for i in range(5):
            r = guess()
            self.assertEqual((r["errno"], r["errno_str"]), (1, WRONG), i)
        r = guess()
        self.assertEqual(r["errno"], 2, r)
        self.assertRegex(r["errno_str"], r"^Login failed 5 times, Please try again in ")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))


class FilesThatHoldPasswords(Case):
    """A start names a file that holds passwords which others than its owner
    may read, and a user file's faults, each in one line."""

    def write(self, text, name, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def started(self, ini):
        proc, log = self.start(ini=ini)
        self.ports(proc, log)
        out = self.output(log)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, out)
        return out

    def server_file(self, users, mode, passwd="Adm1n-pw.x"):
        return self.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                          "user=admin\npasswd=%s\nuser_conf=%s\n" % (passwd, users),
                          "kpmo.ini", mode)

    def test_a_file_of_passwords_others_may_read_is_named_at_start(self):
        open_line = ("%s: mode %04o lets other users read %s; make it its owner's alone: "
                     "chmod 600 %s\n")
        # (mode of the server file, of the user file)
        for kpmo_mode, users_mode in ((0o644, 0o644), (0o600, 0o640), (0o600, 0o600)):
            with self.subTest(kpmo=oct(kpmo_mode), users=oct(users_mode)):
                users = self.write("[alice]\npasswd=alice-pw\n", "users.ini", users_mode)
                ini = self.server_file(users, kpmo_mode)
                out = self.started(ini)
                for path, mode, what in ((ini, kpmo_mode, "the secrets it holds (passwd)"),
                                         (users, users_mode, "the passwords it holds")):
                    line = open_line % (path, mode, what, path)
                    self.assertEqual(out.count(line), 0 if mode == 0o600 else 1, out)
                self.assertEqual(out.count("chmod 600"),
                                 (kpmo_mode != 0o600) + (users_mode != 0o600), out)
        # A file without a password may be read by all.
        users = self.write("", "users.ini", 0o644)
        out = self.started(self.server_file(users, 0o644, passwd=""))
        self.assertNotIn("chmod", out)

    @unittest.skipUnless(os.geteuid() == 0, "gives a file to another user")
    def test_a_file_others_may_change_stops_the_start_and_the_dump(self):
        # Either file says who logs in and with which rights: whoever may
        # write it may make themselves admin.
        rights = ("lets other users change it, and with it who logs in and with which rights; "
                  "make it its owner's alone: chmod 600 ")
        owner = (", who is neither root nor the daemon's user and may change who logs in and "
                 "with which rights; give it to the daemon's user: chown root ")
        # (the users file or the server file, its mode, owned by nobody, what
        # follows "<file>: ")
        cases = [("users", 0o602, False, "mode 0602 " + rights),
                 ("users", 0o620, False, "mode 0620 " + rights),
                 ("users", 0o600, True, "owned by nobody (uid 65534)" + owner),
                 ("kpmo", 0o622, False, "mode 0622 " + rights),
                 ("kpmo", 0o644, True, "owned by nobody (uid 65534)" + owner)]
        for which, mode, nobody, fault in cases:
            users = self.write("[alice]\npasswd=alice-pw\n", "users.ini")
            ini = self.server_file(users, 0o600)
            path = users if which == "users" else ini
            for name in (users, ini):
                os.chown(name, os.geteuid(), os.getegid())
            os.chmod(path, mode)
            if nobody:
                os.chown(path, 65534, 65534)
            for args in (["-c", ini], ["-c", ini, "-p"]):
                with self.subTest(fault=fault, args=args):
                    r = self.run_bin("-q", *args)
                    out = r.stdout + r.stderr
                    self.assertEqual(r.returncode, 1, out)
                    self.assertIn("%s: %s%s\n" % (path, fault, path), out)
                    self.assertEqual(out.count(path + ":"), 1, out)
                    self.assertNotIn("listening", out)
                    self.assertNotIn("lets other users read", out)

    def test_a_user_without_a_password_is_named_at_start(self):
        users = self.write("[alice]\npasswd=alice-pw\n[erin]\nwrite_enable=1\n"
                           "[frank]\npasswd=\n", "users.ini")
        out = self.started(self.server_file(users, 0o600))
        for line in ("%s:3: [erin]: no passwd, so this user can never log in; give it a "
                     "password (passwd=)\n" % users,
                     "%s:6: [frank]: passwd is empty, so this user can never log in; give it a "
                     "password (passwd=)\n" % users):
            self.assertEqual(out.count(line), 1, out)
        self.assertNotIn("[alice]:", out, "alice has a password")

    def test_an_unknown_key_of_a_user_stops_the_start_with_the_nearest_known_key(self):
        # The typo stands on line 21, as the user met it.
        filler = "".join("[u%d]\npasswd=pw-%d\nwrite_enable=1\n" % (i, i) for i in range(6))
        users = self.write(filler + "[erin]\npasswd=erin-pw\n"
                           "path_alow_rule=/srv/erin/\ncolour=red\n", "users.ini")
        r = self.run_bin("-q", "-c", self.server_file(users, 0o600))
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 1, out)
        self.assertEqual(out.count("%s:21: [erin] path_alow_rule: unknown key of a user; did you "
                                   "mean path_allow_rule?\n" % users), 1, out)
        self.assertEqual(out.count("%s:22: [erin] colour: unknown key of a user; a user's keys "
                                   "are " % users), 1, out)


if __name__ == "__main__":
    unittest.main()
