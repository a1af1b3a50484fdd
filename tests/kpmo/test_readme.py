"""The README's steps as a new user follows them: each example is taken from
the README as written and run from the top of the clone against a daemon
that `make run`'s script provisions in the test's own folder, after the
set-up the README asks for; the output it shows is the output it gets.

The test's folder stands where the clone's top would: the README's
`build/run` paths lead to the run folder there. KPMO_BIN names the program,
KP_TEST_TMP a scratch folder."""

import configparser
import hashlib
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

import readme_text
from readme_text import REPO, example, flowing, quoted
from test_kpmo_bin import (ANY, BIN, LISTENING, RUN, VERSION, WAIT, Case, answers, listening,
                           provision_run_folder)
from netns import ADDR, NetNs
from waiting import end_program, output_file, read_bytes, wait_until
import test_kpmo_serve as serve

from kpp_client import Client
from kpp_payload import BINARY, INT32, INT64, STRING

LOGIN = "# Log in over kpps, list the run folder and read a file of it"
QUICK = "# Log in over kpps as root and list / (while make run serves)"
ALL_ADDRESSES = "# kpps on every address of the machine, kpp on this machine alone"
COLLEAGUE = "# A colleague checks the certificate and logs in as ann"
USERS_INI = "# build/run/users.ini: ann reads, bob writes in a folder of his own"
USERS = "# Log in as bob, who writes in his folder, and as ann, who only reads"
IMAGE = "# Open a disk image made by qemu-img as a block device and read it"
SHELL = "# Run a command in the remote shell"
LOG_INI = "# [log] of kpmo.ini: a log file a start in build/run/logs, the newest 10 kept"
CHALLENGE = "# Log in by challenge over kpp: the password itself never crosses the wire"
FIRST_RUN = 3 * WAIT  # a restart of a sanitized daemon on a busy machine
EXAMPLE_TIME = 120  # an example under load: qemu-img and a sanitized daemon


def set_key(path, section, key, value):
    """What a user does in an editor: key=value in [section], replacing the
    key's line there or added below the section's name. The file keeps its
    mode and its byte-order mark."""
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    head = next(i for i, l in enumerate(lines) if l.lstrip("\ufeff").strip() == "[%s]" % section)
    end = next((i for i in range(head + 1, len(lines)) if lines[i].startswith("[")), len(lines))
    for i in range(head + 1, end):
        if lines[i].split("=", 1)[0].strip() == key:
            lines[i] = "%s=%s" % (key, value)
            break
    else:
        lines.insert(head + 1, "%s=%s" % (key, value))
    with open(path, "wb") as f:
        f.write("\n".join(lines).encode("utf-8"))


def kill_if_runs(pid, exe):
    """Ends pid while it still runs the program exe (or the file exe was,
    replaced since); a number that went to another program is left."""
    try:
        if os.readlink("/proc/%d/exe" % pid).startswith(exe):
            os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def configparser_passwd(run_dir):
    ini = configparser.ConfigParser(interpolation=None)
    ini.read(os.path.join(run_dir, "kpmo.ini"), encoding="utf-8-sig")
    return ini["kpmo"]["passwd"]


def replace_section(path, section, new):
    """The section [section] (its name included) replaced by the text new."""
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    text = re.sub(r"^\[%s\]\n(?:(?!\[).*\n?)*" % re.escape(section), lambda m: new, text,
                  flags=re.M)
    with open(path, "w") as f:
        f.write(text)


class Readme(Case):
    @classmethod
    def setUpClass(cls):
        cls.first = tempfile.mkdtemp(dir=os.environ.get("KP_TEST_TMP") or None)
        cls.provisioned = provision_run_folder(cls.first)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.first, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.run_dir = os.path.join(self.dir, "build", "run")
        shutil.copytree(self.provisioned, self.run_dir, symlinks=True)
        self.starts = 0

    def serve(self, wrap=(), **env):
        """`make run`'s script on the run folder, with ports the system
        picks, run by the command wrap (a network namespace's) if given;
        (process, its output) once it listens."""
        self.starts += 1
        log = output_file(os.path.join(self.dir, "run%d.log" % self.starts))
        env = dict(os.environ, KPMO_KPP_PORT=str(ANY), KPMO_KPPS_PORT=str(ANY), **env)
        proc = subprocess.Popen([*wrap, RUN, BIN, self.run_dir], stdout=log, stderr=log,
                                env=env, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(self.reap, proc, log)
        self.ports(proc, log)
        return proc, log

    def stop(self, proc):
        """Ctrl-C at make run's terminal."""
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def shell(self, line, **kw):
        """A step of the README typed at the top of the clone (here, where
        build/run is)."""
        r = subprocess.run(["bash", "-c", line], cwd=self.dir, capture_output=True, text=True,
                           timeout=WAIT, stdin=subprocess.DEVNULL, **kw)
        return r

    def run_code(self, code, run_dir=None):
        """An example run from the top of the clone: its process's result."""
        env = dict(os.environ, RUN_DIR=run_dir or self.run_dir)
        return subprocess.run([sys.executable, "-c", code], cwd=REPO, env=env,
                              capture_output=True, text=True, timeout=EXAMPLE_TIME)

    def run_example(self, code):
        r = self.run_code(code)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def kpps_port(self):
        with open(os.path.join(self.run_dir, "kpmo.lock")) as f:
            return int(re.search(r"kpps://\S+:(\d+)", f.read()).group(1))

    def kpp_port(self):
        with open(os.path.join(self.run_dir, "kpmo.lock")) as f:
            return int(re.search(r"kpp://\S+:(\d+)", f.read()).group(1))

    def kpmo_login(self, source="127.0.0.1", passwd=None):
        """The password login of the [kpmo] user over kpp, from a loopback
        address of its own: (connection, reply)."""
        ini = configparser.ConfigParser(interpolation=None)
        ini.read(os.path.join(self.run_dir, "kpmo.ini"), encoding="utf-8-sig")
        c = Client.__new__(Client)
        c.sock = socket.create_connection(("127.0.0.1", self.kpp_port()), timeout=WAIT,
                                          source_address=(source, 0))
        r = c.request(1, [("user", STRING, ini["kpmo"]["user"]),
                          ("passwd", STRING, passwd or ini["kpmo"]["passwd"])])
        return c, r

    def test_the_quick_start_logs_in_as_typed(self):
        proc, _ = self.serve()
        # The test's folder stands for the clone's top: the peer is found
        # where the command names it.
        os.symlink(os.path.join(REPO, "tests"), os.path.join(self.dir, "tests"))
        r = self.shell(quoted(r"grep \^passwd="))
        self.assertEqual(r.stdout, "passwd=%s\n" % configparser_passwd(self.run_dir))
        block, _ = example(QUICK)
        typed = block.replace(":6686/", ":%d/" % self.kpps_port())
        wrong = re.sub(r"\$\(sed [^)]*\)", "wrong-pw.1", typed)
        # (the command, its code, what it prints, its error output)
        cases = [(typed, 0, "".join(n + "\n" for n in sorted(os.listdir("/"))), ""),
                 (wrong, 1, "", "login of root: Wrong user or password\n")]
        for line, code, out, err in cases:
            with self.subTest(line=line):
                r = self.shell(line)
                self.assertEqual((r.returncode, "".join(sorted(r.stdout.splitlines(True))),
                                  r.stderr), (code, out, err))
        self.stop(proc)

    def test_serving_colleagues_as_the_readme_says(self):
        # The machine is a network namespace whose interface holds
        # netns.ADDR; the colleague connects to that address. The run
        # folder was provisioned outside it.
        ns = NetNs.make()
        if ns is None:
            self.skipTest("no network namespace here")
        self.addCleanup(ns.close)
        # 2. the certificate names the machine's addresses as they were
        # when it was made, outside; the address gained since is named by
        # a new pair.
        listed = quoted(r"openssl x509 -in build/run/kpmo\.crt -noout -ext")
        renew = quoted(r"build/run/kpmo -s new_key_x509_file=1")
        for step, named in ((None, False), (renew, True)):
            with self.subTest(step=step):
                if step is not None:
                    r = subprocess.run([*ns.prefix(), "bash", "-c", step], cwd=self.dir,
                                       capture_output=True, text=True, timeout=WAIT,
                                       stdin=subprocess.DEVNULL)
                    self.assertEqual(r.returncode, 0, r.stderr)
                r = self.shell(listed)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(bool(re.search(r"IP Address:%s(,|$)" % re.escape(ADDR),
                                                r.stdout, re.M)), named, r.stdout)
        # 1. kpps on every address, kpp on loopback alone
        r = self.shell(example(ALL_ADDRESSES)[0])
        self.assertEqual(r.returncode, 0, r.stderr)
        proc, log = self.serve(wrap=ns.prefix())
        kpp, kpps = self.kpp_port(), self.kpps_port()
        said = quoted(r"listening on kpp://127\.0\.0\.1:6688 kpps://0").replace(
            ":6688", ":%d" % kpp).replace(":6686", ":%d" % kpps)
        # Without IPv6 in the namespace, "::" is left out.
        self.assertIn(LISTENING.search(self.output(log)).group(0),
                      (said, said.replace(" kpps://[::]:%d" % kpps, "")))
        # 3. the colleague, with the certificate beside a clone
        colleague = os.path.join(self.dir, "colleague")
        os.mkdir(colleague)
        shutil.copy(os.path.join(self.run_dir, "kpmo.crt"), colleague)
        os.symlink(os.path.join(REPO, "tests"), os.path.join(colleague, "tests"))
        folder = os.path.join(self.dir, "srv")
        os.mkdir(folder)
        with open(os.path.join(folder, "report.txt"), "w") as f:
            f.write("for colleagues\n")
        check, ls = example(COLLEAGUE)[0].splitlines()[1:]

        def typed(line, verify=ADDR):
            """The line with this machine's address and port, the [kpmo]
            user and the test's folder in place of the README's."""
            return line.replace("-verify_ip 192.0.2.2", "-verify_ip " + verify).replace(
                "192.0.2.2:6686", "%s:%d" % (ADDR, kpps)).replace("ann@", "root@").replace(
                "/srv/kpmo", folder)

        # (the command, what its output holds): the address connected to,
        # and one the certificate does not name
        other = ADDR.rsplit(".", 1)[0] + ".9"
        cases = [(typed(check), quoted(r"Verify return code: 0")),
                 (typed(check, other), quoted(r"Verify return code: 64")),
                 (typed(ls), "report.txt\n")]
        env = dict(os.environ, KPMO_PASSWD=configparser_passwd(self.run_dir))
        for line, out in cases:
            with self.subTest(line=line):
                r = subprocess.run([*ns.prefix(), "bash", "-c", line], cwd=colleague, env=env,
                                   capture_output=True, text=True, timeout=WAIT,
                                   stdin=subprocess.DEVNULL)
                self.assertIn(out, r.stdout, r.stderr)
        self.stop(proc)

    def test_the_examples_run_as_written(self):
        """The challenge login, the disk image and the remote shell, each
        against the daemon `make run` starts."""
        proc, _ = self.serve()
        for first in (CHALLENGE, IMAGE, SHELL):
            with self.subTest(example=first):
                code, printed = example(first)
                self.assertEqual(self.run_example(code), printed)
        self.stop(proc)

    def test_the_examples_say_plainly_when_no_daemon_runs(self):
        # The run folder once its daemon stopped (its lock empty), and a
        # folder where none ever ran (no lock).
        with open(os.path.join(self.run_dir, "kpmo.lock")) as f:
            self.assertEqual(f.read(), "")
        never = os.path.join(self.dir, "never")
        os.mkdir(never)
        for run_dir in (self.run_dir, never):
            for first in (LOGIN, CHALLENGE, USERS, IMAGE, SHELL):
                with self.subTest(run_dir=run_dir, example=first):
                    r = self.run_code(example(first)[0], run_dir)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (
                        1, "", "no daemon runs on %s (its kpmo.lock names no port), or one runs "
                        "whose lock was removed: make run starts one, or names the one that "
                        "runs\n" % run_dir))

    def test_names_are_cleaned_as_the_readme_says(self):
        said = flowing()
        for step in ("every `\\` is read as `/`", "so `file/` opens the file `file`",
                     "writing `victim ` (with the blank) replaces `victim`"):
            self.assertTrue(step in said, step)
        as_given = int(quoted(r"0x200000"), 16)
        proc, _ = self.serve()
        folder = os.path.join(self.dir, "names")
        os.mkdir(folder)
        victim = os.path.join(folder, "victim")
        with open(victim, "wb") as f:
            f.write(b"old")
        c, r = self.kpmo_login()
        with c:
            self.assertEqual(r["errno"], 0, r)

            def open2(name, flag):
                return c.request(25, [("path", STRING, name), ("flag", INT32, flag),
                                      ("mode", INT32, 0o644)])

            def read(fd):
                data = c.request(12, [("fd", INT64, fd), ("len", INT32, 16)])["data"]
                c.request(11, [("fd", INT64, fd)])
                return data

            # Each name the client may give for the same file.
            names = [victim + " ", " " + victim, victim + "\t\n", '"%s"' % victim,
                     "'%s'" % victim, '" %s "' % victim, victim.replace("/", "\\"),
                     victim + "/", "file://" + victim, folder + "//./x/..//victim",
                     victim.lstrip("/")]
            for name in names:
                with self.subTest(name=name):
                    f = open2(name, 0)
                    self.assertEqual(f["errno"], 0, f)
                    self.assertEqual(read(f["fd"]), b"old")
            # Writing the name with a blank replaces the file without it.
            f = open2(victim + " ", 0x15)
            self.assertEqual(f["errno"], 0, f)
            c.request(13, [("fd", INT64, f["fd"]), ("flags", INT32, 0), ("len", INT32, 3),
                           ("data", BINARY, b"new")])
            c.request(11, [("fd", INT64, f["fd"])])
            self.assertEqual(os.listdir(folder), ["victim"])
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), b"new")
            # Taken as given, the name with a blank is a file of its own.
            f = c.request(10, [("path", STRING, victim + " "),
                               ("mode", INT64, 0x2 | 0x8 | as_given)])
            self.assertEqual(f["errno"], 0, f)
            c.request(11, [("fd", INT64, f["fd"])])
            self.assertEqual(sorted(os.listdir(folder)), ["victim", "victim "])
        self.stop(proc)

    def test_wrong_passwords_lock_every_loopback_address_until_a_restart(self):
        said = flowing()
        for step in ("Five wrong passwords (`login_fail_count` of `[login]`, default 5) lock "
                     "that user out from that host for 60 minutes", "a restart clears them"):
            self.assertTrue(step in said, step)
        blocked = re.escape(quoted(r"Login failed ")).replace(r"59\.99", r"\d+\.\d\d")
        proc, _ = self.serve()
        # (loopback address the login comes from, password, errno): five
        # wrong ones from five addresses, then the right one from a sixth.
        cases = [("127.0.0.%d" % (i + 2), "wrong-pw.%d" % i, 1) for i in range(5)]
        cases.append(("127.1.2.3", None, 2))
        for source, passwd, code in cases:
            with self.subTest(source=source, passwd=passwd):
                c, r = self.kpmo_login(source, passwd)
                c.close()
                self.assertEqual(r["errno"], code, r)
        self.assertRegex(r["errno_str"], "^%s$" % blocked)
        self.stop(proc)
        proc, _ = self.serve()
        c, r = self.kpmo_login("127.1.2.3")
        c.close()
        self.assertEqual((r["errno"], r["errno_str"]), (0, ""))
        self.stop(proc)

    def test_the_users_steps_and_example_run_as_written(self):
        proc, _ = self.serve()
        # The README's folders are examples; the test's stand in for them.
        srv = os.path.join(self.dir, "srv", "kpmo")
        os.makedirs(os.path.join(srv, "bob"))
        users_ini = os.path.join(self.run_dir, "users.ini")
        # 1. the file, made owner-only before it holds a password
        r = self.shell(quoted(r"touch build/run/users\.ini"))
        self.assertEqual(r.returncode, 0, r.stderr)
        block, _ = example(USERS_INI)
        self.assertIn("/srv/kpmo/", block)
        with open(users_ini, "w") as f:
            f.write(block.replace("/srv/kpmo/", srv + "/"))
        self.assertEqual(stat.S_IMODE(os.stat(users_ini).st_mode), 0o600)
        # 2. named in [kpmo], as typed; 3. make run again
        ini = os.path.join(self.run_dir, "kpmo.ini")
        # The same line serves a file the program has saved (a byte-order
        # mark first), typed in a clone of its own.
        saved = os.path.join(self.dir, "saved")
        os.makedirs(os.path.join(saved, "build", "run"))
        with open(ini, encoding="utf-8") as f, \
                open(os.path.join(saved, "build", "run", "kpmo.ini"), "w",
                     encoding="utf-8-sig") as g:
            g.write(f.read())
        r = subprocess.run(["bash", "-c", quoted(r"sed -i ")], cwd=saved, capture_output=True,
                           text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(saved, "build", "run", "kpmo.ini"), encoding="utf-8-sig") as f:
            self.assertIn("[kpmo]\n%s\n" % quoted(r"user_conf="), f.read())
        r = self.shell(quoted(r"sed -i "))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(ini, encoding="utf-8") as f:
            self.assertIn("[kpmo]\n%s\n" % quoted(r"user_conf="), f.read())
        self.stop(proc)
        proc, _ = self.serve()

        code, printed = example(USERS)
        self.assertEqual(self.run_example(code), printed)
        with open(os.path.join(srv, "bob", "note.txt"), "rb") as f:
            self.assertEqual(f.read(), b"from bob\n")
        self.assertEqual(os.listdir(srv), ["bob"], "nothing made outside bob's folder")

        # The flags the README warns of: the os module's for a new file read
        # as write, exclusive and synchronous, without create.
        self.assertTrue("`-102 No such file or directory`" in flowing(), "the README warns")
        users = configparser.ConfigParser(interpolation=None)
        users.read(users_ini)
        tls = ssl.create_default_context(cafile=os.path.join(self.run_dir, "kpmo.crt"))
        with Client(self.kpps_port(), tls=tls) as c:
            self.assertEqual(c.request(1, [("user", STRING, "bob"),
                                           ("passwd", STRING, users["bob"]["passwd"])])["errno"],
                             0)
            # (flag, status, message)
            for flag, status, msg in ((0x241, -102, "No such file or directory"), (0x15, 0, "")):
                with self.subTest(flag=hex(flag)):
                    r = c.request(25, [("path", STRING, os.path.join(srv, "bob", "n%x" % flag)),
                                       ("flag", INT32, flag), ("mode", INT32, 0o644)])
                    self.assertEqual((r["errno"], r["errno_str"]), (status, msg))

        # ann's open is checked: refused, the example stops there with the reply.
        set_key(users_ini, "ann", "path_deny_rule", os.path.join(srv, "bob") + "/")
        self.stop(proc)
        proc, _ = self.serve()
        r = self.run_code(code)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertNotIn("ann b'", r.stdout)
        self.assertIn("AssertionError: {", r.stderr)
        self.assertIn("'errno_str': 'Permission denied (blocked by rule)'", r.stderr)
        self.stop(proc)

    def test_the_debug_shell_steps_run_as_written(self):
        proc, _ = self.serve()
        ini = os.path.join(self.run_dir, "kpmo.ini")
        client = quoted(r"build/run/kpmo -c build/run/kpmo\.ini -e ")
        # The port the README names may be taken here: the system picks one,
        # and -e finds it through the lock.
        self.assertEqual(quoted(r"shell_server_port=6681"), "shell_server_port=6681")
        set_key(ini, "debug", "shell_server_port", str(ANY))
        # The placeholder itself keeps the shell off, in the line quoted.
        set_key(ini, "debug", *quoted(r"shell_server_secret=").split("=", 1))
        self.stop(proc)
        proc, log = self.serve()
        self.assertIn(quoted(r"debug shell: ") + "\n", self.output(log))
        self.assertEqual(self.shell(client).returncode, 1)

        r = self.shell(quoted(r"openssl rand -hex 16"))
        secret = r.stdout.strip()
        self.assertRegex(secret, r"^[0-9a-f]{32}$")
        set_key(ini, "debug", "shell_server_secret", secret)
        self.stop(proc)
        proc, log = self.serve()
        r = self.shell(client)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\n[debug]\n", r.stdout)
        self.assertNotIn(secret, r.stdout + r.stderr + self.output(log))
        self.stop(proc)

    def test_the_openssl_step_verifies_the_certificate(self):
        proc, _ = self.serve()
        step = quoted(r"openssl s_client ").replace(":6686 ", ":%d " % self.kpps_port())
        r = self.shell(step)
        self.assertIn(quoted(r"Verify return code: 0"), r.stdout)
        self.stop(proc)

    def test_a_certificate_of_ones_own_as_the_readme_makes_it(self):
        crt = os.path.join(self.run_dir, "kpmo.crt")
        # The subject of the one make run made, as the README shows it.
        r = self.shell(quoted(r"openssl x509 -in build/run/kpmo\.crt -noout -subject"))
        self.assertEqual(r.returncode, 0, r.stderr)
        host = socket.gethostname()
        said = quoted(r"subject=CN = ").replace("CN = vm,", "CN = %s," % host)
        self.assertEqual(r.stdout, said + "\n")
        r = self.shell(quoted(r"openssl req -x509 "))
        self.assertEqual(r.returncode, 0, r.stderr)
        proc, _ = self.serve()
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.load_verify_locations(crt)
        name = re.search(r"/CN=(\S+)", quoted(r"openssl req -x509 ")).group(1)
        with socket.create_connection(("127.0.0.1", self.kpps_port()), timeout=WAIT) as sock:
            with tls.wrap_socket(sock, server_hostname=name) as t:
                self.assertEqual(dict(x[0] for x in t.getpeercert()["subject"]),
                                 {"commonName": name})
        self.stop(proc)

    def test_the_log_example_keeps_the_newest_files(self):
        proc, _ = self.serve()
        self.stop(proc)
        block, _ = example(LOG_INI)
        replace_section(os.path.join(self.run_dir, "kpmo.ini"), "log", block)
        logs = os.path.join(self.run_dir, "logs")
        os.mkdir(logs)
        old = ["kpmo-20240101-0000%02d.log" % i for i in range(11)]
        for name in old:
            with open(os.path.join(logs, name), "w") as f:
                f.write("an older start\n")
        start = quoted(r"KPMO_STAMP=")
        self.assertTrue(start.endswith(" make run"), start)
        stamp = self.shell("echo " + start[len("KPMO_STAMP="):-len(" make run")]).stdout.strip()
        self.assertRegex(stamp, r"^\d{8}-\d{6}$")
        proc, _ = self.serve(KPMO_STAMP=stamp)
        new = "kpmo-%s.log" % stamp
        self.assertEqual(sorted(os.listdir(logs)), old[-9:] + [new])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(logs, new)).st_mode), 0o640)
        self.stop(proc)

    def test_a_file_without_addresses_listens_on_every_address(self):
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::", 0))
        except OSError:
            self.skipTest("no IPv6 here")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_port=%d\n" % ANY)
        proc, log = self.start()
        port = self.ports(proc, log)["kpp"]
        said = quoted(r"listening on kpp://0\.0\.0\.0").replace(":6688", ":%d" % port)
        self.assertEqual(LISTENING.search(self.output(log)).group(0), said)
        end_program(proc)


class Rates(Case):
    def test_the_units_table_gives_the_rates_a_start_takes(self):
        # (value, bytes a second) of the table's examples
        rows = re.findall(r"^\| [^|]+ \| [^|]+ \| `([^`]+)` is (\d+) \|$", readme_text.text(),
                          re.M)
        self.assertGreaterEqual(len(rows), 9, rows)
        most = int(re.search(r"at most (\d+) \(just under `4G`\)", flowing()).group(1))
        cases = [(v, int(n)) for v, n in rows] + [(str(most), most), (str(most + 1), None),
                                                   ("4G", None), ("10MiB", None)]
        for value, rate in cases:
            with self.subTest(value=value):
                self.write_ini(kpp=ANY, extra="upload_max_rate=%s\n" % value)
                r = self.run_bin("-q", "-c", self.ini, "-p")
                if rate is None:
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn("upload_max_rate: ", r.stderr)
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("\nupload_max_rate=%d\n" % rate, r.stdout)


class Update(Case):
    def serve_http(self, folder, *protocol):
        """python3 -m http.server on a free port of loopback: the port."""
        log = output_file(os.path.join(self.dir, "http%d.log" % len(protocol)))
        proc = subprocess.Popen([sys.executable, "-u", "-m", "http.server", *protocol, "-b",
                                 "127.0.0.1", "-d", folder, "0"], stdout=log, stderr=log)
        self.addCleanup(self.reap, proc, log)
        found = wait_until(lambda: re.search(r" port (\d+) ", self.output(log)), "http.server")
        return int(found.group(1))

    def test_the_update_server_step(self):
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "ver.ini"), "w") as f:
            f.write("[update]\nver=99.0.0.0\n")
        # (the server's options, exit code of the check, text its output holds)
        step = quoted(r"python3 -m http\.server --")
        cases = [(step.split()[3:], 2, ""), ([], 1, "HTTP/1.0 200 OK")]
        for protocol, code, said in cases:
            with self.subTest(protocol=protocol):
                port = self.serve_http(www, *protocol)
                r = self.run_bin("-q", "-s", "update_check_url=http://127.0.0.1:%d/ver.ini" % port)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(said, r.stderr)

    def install_sample(self, ver):
        """The README's kpmo-update.sh beside a copy of the program in opt/,
        whose update server offers ver: (opt, the program, the new
        program's bytes, its log file, its lock, the environment)."""
        opt = os.path.join(self.dir, "opt")
        www = os.path.join(self.dir, "www")
        os.mkdir(opt)
        os.mkdir(www)
        exe = os.path.join(opt, "kpmo")
        shutil.copy(BIN, exe)
        ini = os.path.join(opt, "kpmo.ini")
        # The new program stands in for a newer build (the test's is too
        # large to download): a script that runs this one on the
        # installed configuration.
        new = ("#!/bin/sh\n# a newer build\nexec %s -c %s \"$@\"\n"
               % (shlex.quote(BIN), shlex.quote(ini))).encode()
        with open(os.path.join(www, "kpmo"), "wb") as f:
            f.write(new)
        with open(os.path.join(www, "ver.ini"), "w") as f:
            f.write("[update]\nver=%s\nsha256=%s\n" % (ver, hashlib.sha256(new).hexdigest()))
        port = self.serve_http(www, "--protocol", "HTTP/1.1")
        script, _ = example("#!/bin/sh")
        url = "url=https://updates.example.org/kpmo\n"
        self.assertIn(url, script)
        with open(os.path.join(opt, "kpmo-update.sh"), "w") as f:
            f.write(script.replace(url, "url=http://127.0.0.1:%d\n" % port))
        log = os.path.join(opt, "kpmo.log")
        with open(ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nkpps_server_port=0\n"
                    "[debug]\nshell_server_port=%d\nshell_server_secret=%s\n"
                    "http_server_port=0\n[log]\nlevel=info\nfile=%s\nfile_mode=a\n"
                    % (ANY, ANY, "update-Secret.16+", log))
        os.chmod(ini, 0o600)
        return opt, exe, new, log, os.path.join(opt, "kpmo.lock"), dict(os.environ,
                                                                         TMPDIR=self.dir)

    def test_the_sample_script_says_when_nothing_is_newer(self):
        opt, exe, _, log, lock, env = self.install_sample("0.0.0.1")
        r = subprocess.run([exe, "-d", "-q"], capture_output=True, text=True, timeout=WAIT,
                           env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = int(wait_until(lambda: re.match(r"pid (\d+), kpp://", read_bytes(lock).decode()),
                             "the daemon's lock").group(1))
        self.addCleanup(kill_if_runs, pid, exe)
        r = subprocess.run([exe, "-q", "-e", "call update"], capture_output=True, text=True,
                           timeout=WAIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        script = os.path.join(opt, "kpmo-update.sh")
        ended = quoted(r"update script \[/opt/kpmo/kpmo-update\.sh\] ended").replace(
            "/opt/kpmo/kpmo-update.sh", script)
        wait_until(lambda: ended in read_bytes(log).decode(), "the script's end in the log")
        said = quoted(r"update script \[/opt/kpmo/kpmo-update\.sh\]: ").replace(
            "/opt/kpmo/kpmo-update.sh", script)
        self.assertIn(said + "\n", read_bytes(log).decode())
        self.assertRegex(read_bytes(os.path.join(opt, "kpmo-update.log")).decode(),
                         r"\A.* started\nnothing newer\n.* ended with 0\n\Z")
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: serve.Serving.gone(pid), "the daemon's end")

    def test_the_sample_script_installs_the_new_program_and_restarts_the_service(self):
        """The README's kpmo-update.sh, beside a program installed in a
        folder of its own and running as a daemon, started by `call update`:
        the new program from the update server is in place and serves."""
        opt, exe, new, log, lock, env = self.install_sample("99.0.0.0")

        def serving():
            """The pid of the daemon the lock names once it listens."""
            m = re.match(r"pid (\d+), kpp://", read_bytes(lock).decode())
            return int(m.group(1)) if m else None

        r = subprocess.run([exe, "-d", "-q"], capture_output=True, text=True, timeout=WAIT,
                           env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        old = wait_until(serving, "the daemon's lock")
        self.addCleanup(kill_if_runs, old, exe)
        r = subprocess.run([exe, "-q", "-e", "call update"], capture_output=True, text=True,
                           timeout=WAIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        said = quoted(r"update script \[/opt/kpmo/kpmo-update\.sh\] started")
        self.assertEqual(r.stdout, said.replace("/opt/kpmo", opt) + "\n")
        pid = wait_until(lambda: serving() not in (None, old) and serving(),
                         "the new daemon's lock", FIRST_RUN)
        self.addCleanup(kill_if_runs, pid, os.path.realpath(BIN))
        self.assertTrue(serve.Serving.gone(old))
        self.assertEqual(read_bytes(exe), new)
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), os.path.realpath(BIN))
        self.assertTrue(answers(int(re.search(r"kpp://127\.0\.0\.1:(\d+)",
                                              read_bytes(lock).decode()).group(1))))
        self.assertRegex(read_bytes(log).decode(), r"(?m) INFO .* kpmo_update_thread\(\): "
                         r"update script \[%s/kpmo-update\.sh\] started$" % re.escape(opt))
        # The restart ended the daemon that ran the script: its history
        # beside it tells the rest.
        self.assertIn("(what it did, the new start's output among it, is in its history, "
                      "`kpmo-update.log`)", flowing())
        history = read_bytes(os.path.join(opt, "kpmo-update.log")).decode()
        self.assertRegex(history, r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d update script \[%s\] "
                         r"started\ninstalled %s; restarting\nlistening on kpp://127\.0\.0\.1:\d+"
                         % (re.escape(os.path.join(opt, "kpmo-update.sh")), re.escape(VERSION)))
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: serve.Serving.gone(pid), "the new daemon's end")

    def test_only_the_keys_the_new_file_names_are_carried_over(self):
        old = os.path.join(self.dir, "old.ini")
        new = os.path.join(self.dir, "new.ini")
        with open(old, "w") as f:
            f.write("[kpmo]\nkpp_server_port=7000\nuser=root\npasswd=Old-pw.123\n"
                    "[debug]\nshell_server_secret=0123456789abcdef0\n")
        self.assertTrue("`passwd=`" in flowing(), "the README tells how to keep a key")
        # (the new file, what it holds after the merge)
        cases = [("[kpmo]\nkpp_server_port=6688\nuser=\n[debug]\nshell_server_port=0\n",
                  ["kpp_server_port=7000", "user=root"],
                  ["passwd", "shell_server_secret"]),
                 ("[kpmo]\nuser=\npasswd=\n[debug]\nshell_server_secret=\n",
                  ["user=root", "passwd=Old-pw.123", "shell_server_secret=0123456789abcdef0"],
                  [])]
        for text, kept, lost in cases:
            with self.subTest(text=text):
                with open(new, "w") as f:
                    f.write(text)
                r = self.run_bin("-q", "-s", "new_wconf=" + new, "-s", "old_rconf=" + old)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(new, encoding="utf-8-sig") as f:
                    got = f.read().splitlines()
                for line in kept:
                    self.assertIn(line, got)
                for key in lost:
                    self.assertFalse([l for l in got if l.startswith(key + "=")], got)


class Makefile(unittest.TestCase):
    def test_format_installs_clang_format_when_missing(self):
        # As typed at a shell: not as a sub-make of `make test`.
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        r = subprocess.run(["make", "-n", "format"], cwd=REPO, capture_output=True, text=True,
                           timeout=WAIT, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The install step, then the formatting.
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 2, r.stdout)
        self.assertIn("${Status}\\n' clang-format 2>", lines[0])
        self.assertIn("apt-get", lines[0])
        self.assertIn("clang-format -i", lines[1])


if __name__ == "__main__":
    unittest.main()
