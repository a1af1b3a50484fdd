"""The web debug console as a person meets it: a foreground kpmo serves it
on a loopback port the system picks, headless Chromium (driven through
chromedriver) logs in, runs a command in Console and reads its output,
watches a new line arrive in Log View, changes an option in Settings; the
screenshots stay in the scratch folder. curl -i checks every route's status
and headers against the same daemon.

KPMO_BIN names the program, KP_TEST_TMP a scratch folder. Without chromium
or chromedriver the browser cases are skipped (exit code 77 when none ran).
Every wait is on a condition, never a fixed time."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import netns
from waiting import end_program, output_file, spread, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
from shared_file import read_whole  # noqa: E402

BIN = os.environ.get("KPMO_BIN", "")
WAIT = 30.0
USER, PW = "admin", "Web-pw.42"
WEB_ON = re.compile(r"web debug console on http://127\.0\.0\.1[^:]*:(\d+)/")
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False
BROWSER = bool(CHROMIUM and DRIVER and HAVE_SELENIUM)


class Daemon(unittest.TestCase):
    """A foreground kpmo with the web console on a port the system picks;
    EXTRA adds lines to the ini's [debug] section. With NETNS the daemon and
    its clients run in a network namespace of the test's own (netns.py)."""

    EXTRA = ""
    NETNS = False

    def setUp(self):
        self.wrap = []
        if self.NETNS:
            ns = netns.NetNs.make()
            if ns is None:
                self.skipTest("no network namespace with a veth pair can be made here")
            self.addCleanup(ns.close)
            self.wrap = ns.prefix()
        base = os.environ.get("KP_TEST_TMP") or None
        self.dir = tempfile.mkdtemp(dir=base, prefix="webcon_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Screenshots outlive the run, for a person to look at.
        self.shots = os.path.join(base or tempfile.gettempdir(), "webcon_shots")
        os.makedirs(self.shots, exist_ok=True)
        self.env = dict(os.environ, TMPDIR=self.dir)
        ini = os.path.join(self.dir, "kpmo.ini")
        with open(ini, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nkpp_server_addr=127.0.0.1\nkpp_server_port=1\n"
                    "kpps_server_port=0\n[debug]\nshell_server_port=0\nhttp_server_port=1\n%s"
                    % (USER, PW, self.EXTRA))
        os.chmod(ini, 0o600)
        self.log = output_file(os.path.join(self.dir, "out.log"))
        # verb: the console's own steps are log lines Log View can show.
        self.proc = subprocess.Popen([*self.wrap, BIN, "-l", "verb", "-c", ini],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     env=self.env)
        self.addCleanup(self.reap)
        wait_until(lambda: "listening on" in self.output() or self.proc.poll() is not None,
                   "the listening line")
        self.assertIsNone(self.proc.poll(), self.output())
        m = WEB_ON.search(self.output())
        self.assertIsNotNone(m, self.output())
        self.port = int(m.group(1))
        self.base = "http://127.0.0.1:%d" % self.port

    def reap(self):
        end_program(self.proc)
        self.log.close()

    def output(self):
        return read_whole(self.log)

    def curl(self, path, *extra, login=True, base=None):
        args = [*self.wrap, "curl", "-sS", "-i", "--max-time", "20"]
        if login:
            args += ["-u", "%s:%s" % (USER, PW)]
        r = subprocess.run(args + list(extra) + [(base or self.base) + path],
                           capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        return int(lines[0].split()[1]), lines[1:], body

    def token(self):
        _, _, body = self.curl("/")
        m = re.search(rb'id="token" value="([0-9a-f]{64})"', body)
        self.assertIsNotNone(m, body[:2000])
        return m.group(1).decode()


class Routes(Daemon):
    def test_every_route_through_curl(self):
        t = "token=" + self.token()
        # (path, logged in, status, content type or None)
        rows = [
            ("/", False, 401, None),
            ("/cmd?%s&command=pwd" % t, False, 401, None),
            ("/log?" + t, False, 401, None),
            ("/config", False, 401, None),
            ("/update?%s&name=log.level&value=verb" % t, False, 401, None),
            ("/metrics", False, 401, None),
            ("/favicon.ico", False, 200, "image/png"),
            ("/check?%s&command=exit" % t, False, 401, None),
            ("/cmd?command=pwd", True, 403, None),
            ("/check?command=exit", True, 403, None),
            ("/log", True, 403, None),
            ("/update?name=log.level&value=verb", True, 403, None),
            ("/cmd?%s&command=pwd" % t, True, 200, "application/json"),
            ("/check?%s&command=pwd" % t, True, 200, "application/json"),
            ("/log?" + t, True, 200, "application/json"),
            ("/config", True, 200, "application/json"),
            ("/update?%s&name=log.level&value=verb" % t, True, 200, "application/json"),
            ("/metrics", True, 200, "text/plain"),
            ("/", True, 200, "text/html; charset=utf-8"),
            ("/nosuch", True, 404, None),
        ]
        for path, login, code, ctype in rows:
            with self.subTest(path=path, login=login):
                got, headers, body = self.curl(path, login=login)
                self.assertEqual(got, code, headers)
                if code == 401:
                    self.assertIn('WWW-Authenticate: Basic realm="telvo"', headers)
                if ctype:
                    self.assertIn("Content-Type: " + ctype, headers)
                    self.assertIn("X-Content-Type-Options: nosniff", headers)
                if path == "/favicon.ico":
                    self.assertEqual(body[:8], b"\x89PNG\r\n\x1a\n")
                    self.assertEqual(body[16:24], (256).to_bytes(4, "big") * 2)
        # The daemon runs in its executable's folder.
        _, _, body = self.curl("/cmd?%s&command=pwd" % t)
        self.assertEqual(body, b'[{"resp":"%s\\n"}]' % os.path.dirname(BIN).encode())

    def test_check_tells_which_lines_stop_the_service_and_runs_none(self):
        t = self.token()
        # (line, stops)
        rows = [
            ("echo hi", False),
            ("echo exit", False),
            ("exit", True),
            ("echo a;exit", True),
            ("call update", True),
            ("call tcrc32c", False),
        ]
        for line, stops in rows:
            with self.subTest(line=line):
                code, _, body = self.curl("/check?token=%s&command=%s"
                                          % (t, urllib.parse.quote(line)))
                self.assertEqual(code, 200)
                self.assertEqual(json.loads(body), {"stops": stops})
        self.assertIsNone(self.proc.poll(), "the service still runs")
        self.assertNotIn("cmd=exit", self.output())

    def test_the_page_says_what_a_setting_and_an_exit_hold_to(self):
        _, _, body = self.curl("/")
        page = body.decode()
        # Settings change the running service alone; after an exit the
        # page promises no address, as a picked port changes at each start.
        self.assertIn("A change here lasts while the service runs; to keep it, write it into "
                      "the configuration file", page)
        self.assertIn("open the address its listening line names", page)
        self.assertNotIn("answers again", page)

    def test_settings_name_their_configuration_key_and_unit(self):
        _, _, body = self.curl("/config")
        opts = {o["name"]: o for o in json.loads(body)}
        # (option, key or None, unit or None)
        rows = [
            ("log.level", "[log] level", None),
            ("log.ftrace", "[kpmo] trace_file_access_enable", None),
            ("dsvc.max_block", None, "bytes"),
            ("rdir.write_wait_ms", None, "ms"),
            ("rdir.max_depth", None, "folders"),
        ]
        for name, key, unit in rows:
            with self.subTest(name=name):
                self.assertEqual(opts[name].get("key"), key)
                self.assertEqual(opts[name].get("unit"), unit)

    def test_a_refused_login_gets_a_page_that_says_why(self):
        for _ in range(5):
            self.curl("/config", "-u", "mallory:guess", login=False)
        # (credentials or None, what the page says); an unknown user and a
        # wrong password read the same.
        rows = [
            (None, "This console asks for its user name and password."),
            ("%s:wrong" % USER, "Wrong user name or password."),
            ("nobody:%s" % PW, "Wrong user name or password."),
            ("mallory:guess", "Too many failed logins"),
        ]
        for cred, why in rows:
            with self.subTest(cred=cred):
                extra = ["-u", cred] if cred else []
                code, headers, body = self.curl("/", *extra, login=False)
                self.assertEqual(code, 401)
                self.assertIn("Content-Type: text/html; charset=utf-8", headers)
                self.assertIn(why, body.decode())
                self.assertNotIn(b"token", body)

    def test_a_failing_account_does_not_lock_the_admin_out(self):
        # Past the failure limit for one name (5): that name is blocked at
        # this address, the configured user still gets in from it.
        for _ in range(6):
            code, _, _ = self.curl("/config", "-u", "mallory:guess", login=False)
            self.assertEqual(code, 401)
        code, _, _ = self.curl("/config")
        self.assertEqual(code, 200)
        self.assertIn("user=[mallory] err: Login failed 5 times", self.output())


class Guessing(Daemon):
    """HTTP Basic guesses from many addresses of the machine: one host, whose
    logins past login_fail_count each get a turn of 300 ms; those that may
    not wait are answered 429 unjudged."""

    EXTRA = ("[login]\nlogin_fail_count=3\nlogin_guess_interval_ms=300\n"
             "login_guess_queue=2\n")
    TURN = 0.3

    def basic(self, source, cred):
        """The status of /config asked from source with cred, and the
        monotonic time of the answer."""
        auth = base64.b64encode(cred.encode()).decode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT,
                                      source_address=(source, 0)) as c:
            c.sendall(("GET /config HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n"
                       "Authorization: Basic %s\r\n\r\n" % (self.port, auth)).encode())
            got = b""
            while True:
                try:
                    part = c.recv(65536)
                except ConnectionResetError:
                    part = b""
                if not part:
                    break
                got += part
        t = time.monotonic()
        head = got.split(b"\r\n", 1)[0].split()
        return (int(head[1]) if len(head) > 1 else None), t

    def test_one_guess_after_another_each_waits_its_turn(self):
        n, free = 12, 4
        sent, answered = [], []
        for i in range(n):
            sent.append(time.monotonic())
            code, t = self.basic("127.0.0.%d" % (2 + i), "ghost%d:guess" % i)
            self.assertEqual(code, 401, i)
            answered.append(t)
        self.assertGreaterEqual(answered[-1] - sent[free], (n - free - 1) * self.TURN - 0.05)
        self.assertEqual(self.basic("127.0.0.1", "%s:%s" % (USER, PW))[0], 200)

    def test_a_hundred_addresses_guessing_at_once_get_one_turn_each_interval(self):
        codes, elapsed = spread(
            lambda i: self.basic("127.0.1.%d" % (2 + i), "ghost%d:guess" % i)[0], 100)
        self.assertEqual(len(codes), 100)
        self.assertTrue(set(codes) <= {401, 429, None}, set(codes))
        judged = codes.count(401)
        self.assertLessEqual(judged, 3 + 10 + 1 + elapsed / self.TURN, (judged, elapsed))
        self.assertEqual(self.basic("127.0.0.1", "%s:%s" % (USER, PW))[0], 200)


QUOTE_HINT = ("error: a quote is not closed (' and \" come in pairs, also inside a word); "
              "the line did not run\n")
CRC_REPORT = ("Testing CRC32C Consistency:\n  Input: \"test\"\n  Expected CRC32C: 0x86A072C0\n"
              "  Software CRC32C: 0x86A072C0\n  [PASS] Software CRC matches expected.\n"
              "  Hardware CRC32C: Not Available (Running Software Fallback)\n"
              "  [PASS] Fallback CRC matches expected.\n  Overall Result: PASS\n\n")


class Replies(Daemon):
    """What the page gets for a line, and what the daemon's own terminal
    and log get meanwhile."""

    def cmd(self, t, line):
        code, _, body = self.curl("/cmd?token=%s&command=%s" % (t, urllib.parse.quote(line)))
        self.assertEqual(code, 200, body)
        return json.loads(body)

    def test_a_commands_output_goes_to_the_page_and_nowhere_else(self):
        t = self.token()
        # (line, the reply's text, what the daemon's terminal must not show)
        rows = [
            ("set log.level bogus",
             "error: invalid level [bogus]: one of verb|dbg|info|noti|warn|err|crit\n",
             "error: invalid level"),
            ("call tcrc32c", CRC_REPORT, "Testing CRC32C"),
            ('echo "unbalanced', QUOTE_HINT, "syntax error"),
        ]
        for line, said, unseen in rows:
            with self.subTest(line=line):
                self.assertEqual(self.cmd(t, line), [{"resp": said}])
        # The settings page's own reply says the same.
        code, _, body = self.curl("/update?token=%s&name=log.level&value=bogus" % t)
        self.assertEqual(json.loads(body)["msg"],
                         "invalid level [bogus]: one of verb|dbg|info|noti|warn|err|crit")
        # A line the page gets back afterwards marks that the others are in.
        self.assertEqual(self.cmd(t, "echo done-marker"), [{"resp": "done-marker\n"}])
        wait_until(lambda: "cmd=[echo done-marker]" in self.output(), "the last command's log")
        out = self.output()
        for _, _, unseen in rows:
            self.assertNotRegex(out, re.compile(r"^\S*%s" % re.escape(unseen), re.M))
        self.assertNotIn("syntax error", out)
        self.assertEqual(self.proc.poll(), None)

    def test_a_command_longer_than_the_runner_takes_is_refused_whole(self):
        t = self.token()
        marker = os.path.join(self.dir, "ran")
        # 4095 bytes run; one more and nothing runs, not even the cut part.
        fits = "echo " + "a" * 4090
        self.assertEqual(self.cmd(t, fits), [{"resp": "a" * 4090 + "\n"}])
        long_line = "system2 'touch %s' ; echo " % marker
        long_line += "b" * (4096 - len(long_line))
        self.assertEqual(len(long_line), 4096)
        self.assertEqual(self.cmd(t, long_line),
                         [{"resp": "error: the line is longer than 4095 characters\n"}])
        # Escaped in the query it is longer still: the decoded length counts.
        self.assertEqual(self.cmd(t, "echo " + "%" * 2000), [{"resp": "%" * 2000 + "\n"}])
        self.assertFalse(os.path.exists(marker))
        code, _, body = self.curl("/check?token=%s&command=%s"
                                  % (t, urllib.parse.quote("exit;" + "x" * 4095)))
        self.assertEqual((code, json.loads(body)), (200, {"stops": False}))
        self.assertIsNone(self.proc.poll(), "the service still runs")
        # A setting's value that does not fit is not cut into another one.
        code, _, body = self.curl("/update?token=%s&name=rdir.max_depth&value=%s" % (t, "7" * 70))
        self.assertEqual(json.loads(body), {"success": False,
                                            "msg": "the value is longer than 63 characters"})
        _, _, body = self.curl("/config")
        depth = [o for o in json.loads(body) if o["name"] == "rdir.max_depth"][0]
        self.assertNotIn("7777", json.dumps(depth))

    def test_the_check_follows_the_line_as_the_runner_does(self):
        t = self.token()
        # (line, stops)
        rows = [
            ("alias zz=exit; zz", True),
            ("system3 exit x", True),
            (' "exit "', True),
            ("quit; exit", False),
            ('echo "unbalanced', False),
        ]
        for line, stops in rows:
            with self.subTest(line=line):
                code, _, body = self.curl("/check?token=%s&command=%s"
                                          % (t, urllib.parse.quote(line)))
                self.assertEqual((code, json.loads(body)), (200, {"stops": stops}))
        self.assertIsNone(self.proc.poll(), "the service still runs")
        # Judging defined nothing.
        self.assertEqual(self.cmd(t, "alias zz"), [{"resp": "zz not found\n"}])
        self.assertNotIn("syntax error", self.output())

    def test_a_pages_polls_log_nothing_but_a_failure(self):
        # The daemon logs at verb level: every login and every step would show.
        t = self.token()
        wait_until(lambda: "login_ok" in self.output(), "the page's login")
        before = len(self.output())
        for since in range(1, 11):
            code, _, _ = self.curl("/log?token=%s&since=%d" % (t, since))
            self.assertEqual(code, 200)
        self.curl("/config")
        self.curl("/check?token=%s&command=pwd" % t)
        # A failure still shows, and marks the end of what the polls logged.
        self.curl("/config", "-u", "%s:wrong" % USER, login=False)
        wait_until(lambda: "err: wrong pwd" in self.output(), "the failed login's line")
        polled = [line for line in self.output()[before:].splitlines()
                  if "wrong pwd" not in line and "login from [127.0.0.1] refused" not in line]
        self.assertEqual(polled, [])
        # The page's load was its login, logged once.
        self.assertEqual(self.output().count("login_ok"), 1)


class Stop(Daemon):
    def test_exit_from_the_console_stops_the_service_once(self):
        # The request that asks is one the stop must wait for: it must not
        # wait for itself.
        code, _, _ = self.curl("/cmd?token=%s&command=exit" % self.token())
        self.assertEqual(code, 200)
        self.assertEqual(self.proc.wait(timeout=WAIT), 0, self.output())
        out = self.output()
        self.assertEqual(out.count("stopping the server"), 1, out)
        self.assertNotIn("took too long", out)


class Bounds(Daemon):
    EXTRA = "http_line_max=256\n"

    def test_listens_on_loopback_only_and_takes_its_bounds_from_the_settings(self):
        # Bound to 127.0.0.1 itself: another loopback address finds nobody.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", self.port), 5).close()
        code, _, _ = self.curl("/config", "-H", "X-Pad: " + "a" * 200)
        self.assertEqual(code, 200)
        code, _, body = self.curl("/config", "-H", "X-Pad: " + "a" * 300)
        self.assertEqual(code, 431)
        self.assertNotIn(b"log.level", body)


class OffLoopback(Daemon):
    NETNS = True
    EXTRA = "http_server_addr=127.0.0.1,%s\nhttp_remote_basic=1\n" % netns.ADDR

    def test_a_peer_off_loopback_runs_nothing_that_starts_a_program_or_stops(self):
        m = re.search(r"name=\[dbg_http\] bind=tcp://%s:(\d+)" % re.escape(netns.ADDR),
                      self.output())
        self.assertIsNotNone(m, self.output())
        remote = "http://%s:%s" % (netns.ADDR, m.group(1))
        t = self.token()

        def cmd(line, base):
            code, _, body = self.curl("/cmd?token=%s&command=%s" % (t, line.replace(" ", "%20")),
                                      base=base)
            self.assertEqual(code, 200, body)
            return json.loads(body)

        def said(text):
            return [{"resp": text}]

        def refused(what):
            return said("error: %s is not allowed here\n" % what)

        # (line, reply to a peer off loopback)
        rows = [
            ("call update", refused("update")),
            ("call smctl", refused("smctl")),
            ("exit", refused("exit")),
            ("system2 'printf ran'", refused("system2")),
            ("source /etc/hostname", refused("source")),
            ("call null", refused("null")),
            ("echo plain", said("plain\n")),
            ("call tcrc32c", said(CRC_REPORT)),
        ]
        for line, want in rows:
            with self.subTest(line=line):
                self.assertEqual(cmd(line, remote), want)
        self.assertIsNone(self.proc.poll(), "the service still runs")
        out = self.output()
        self.assertNotIn("Upgrade", out)
        self.assertNotIn("os_system [", out)
        # From loopback the same console runs them (exit is left out).
        self.assertEqual(cmd("system2 'printf ran'", self.base), said("ran"))
        self.assertEqual(cmd("call smctl", self.base), [])
        wait_until(lambda: "os_system [" in self.output(), "the smctl call's log line")


class OffLoopbackPlain(Daemon):
    NETNS = True
    EXTRA = "http_server_addr=127.0.0.1,%s\n" % netns.ADDR

    def test_a_login_off_loopback_over_plain_http_is_refused_with_a_reason(self):
        m = re.search(r"name=\[dbg_http\] bind=tcp://%s:(\d+)" % re.escape(netns.ADDR),
                      self.output())
        self.assertIsNotNone(m, self.output())
        remote = "http://%s:%s" % (netns.ADDR, m.group(1))
        # (logged in, what the page says)
        rows = [
            (True, "Logins over plain HTTP are taken only from this machine itself"),
            (False, "This console asks for its user name and password."),
        ]
        for login, why in rows:
            with self.subTest(login=login):
                code, _, body = self.curl("/", login=login, base=remote)
                self.assertEqual(code, 401)
                self.assertIn(why, body.decode())
        # The same login from loopback gets in.
        self.assertEqual(self.curl("/")[0], 200)


class BrowserDaemon(Daemon):
    """The daemon and a headless Chromium; no cases of its own."""

    def setUp(self):
        super().setUp()
        profile = tempfile.mkdtemp(dir=self.dir, prefix="chromium_")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                  "--window-size=1280,900", "--user-data-dir=" + profile):
            opts.add_argument(a)
        self.web = webdriver.Chrome(service=Service(executable_path=DRIVER), options=opts)
        self.addCleanup(self.web.quit)

    def shot(self, name):
        self.web.save_screenshot(os.path.join(self.shots, name + ".png"))

    def login(self, query=""):
        # Credentials in the address, as a person answers the login prompt:
        # the browser keeps them for the page's own requests.
        url = self.base.replace("http://", "http://%s:%s@" % (USER, PW)) + "/" + query
        self.web.get(url)
        wait_until(lambda: self.web.title == "KPMO Web Debug Tool", "the page's title")

    def text(self, css):
        return self.web.find_element(By.CSS_SELECTOR, css).text

    def run_command(self, line):
        box = wait_until(lambda: self.web.find_elements(By.ID, "cmd-input"), "the prompt")[0]
        box.send_keys(line + Keys.ENTER)
        # The answer is in once a fresh prompt stands below it.
        wait_until(lambda: self.web.find_elements(By.ID, "cmd-input")
                   and self.web.find_element(By.ID, "cmd-input") != box, "a new prompt")


@unittest.skipUnless(BROWSER, "chromium, chromedriver or python3-selenium missing")
class Browser(BrowserDaemon):

    def test_without_a_login_the_page_is_not_shown(self):
        self.web.get(self.base + "/")
        self.assertNotIn("Log View", self.web.page_source)
        self.shot("no_login")

    def log_lines(self, text):
        return [e for e in self.web.find_elements(By.CSS_SELECTOR, "#log .line") if text in e.text]

    def test_every_page_sees_every_log_line_and_earlier_ones(self):
        t = self.token()

        def log_marker(name):
            marker = "webcon-%s-%d" % (name, os.getpid())
            self.curl("/cmd?token=%s&command=echo%%20%s" % (t, marker))
            return "cmd=echo " + marker

        self.login("?dp=plog")
        first_tab = self.web.current_window_handle
        one = log_marker("one")
        wait_until(lambda: self.log_lines(one), "the first line in the first page")
        # A page opened later starts with the lines logged before it.
        self.web.switch_to.new_window("tab")
        self.login("?dp=plog")
        wait_until(lambda: self.log_lines(one), "the earlier line in the new page")
        # A new line reaches both pages, neither takes it from the other.
        two = log_marker("two")
        wait_until(lambda: self.log_lines(two), "the second line in the second page")
        self.shot("log_view_second_page")
        self.web.switch_to.window(first_tab)
        wait_until(lambda: self.log_lines(two), "the second line in the first page")
        self.assertEqual(len(self.log_lines(one)), 1)
        self.assertEqual(len(self.log_lines(two)), 1)

    def test_log_view_shows_a_new_line_as_it_is_logged(self):
        self.login("?dp=plog")
        wait_until(lambda: self.web.find_elements(By.CSS_SELECTOR, "#log .line"),
                   "the first log lines")
        marker = "webcon-live-%d" % os.getpid()
        self.web.find_element(By.CSS_SELECTOR, "nav button[data-panel=pconsole]").click()
        self.run_command("echo " + marker)
        self.web.find_element(By.CSS_SELECTOR, "nav button[data-panel=plog]").click()
        line = wait_until(lambda: [e for e in self.web.find_elements(By.CSS_SELECTOR, "#log .line")
                                   if "cmd=echo " + marker in e.text], "the command's log line")
        self.assertIn("debug", line[0].get_attribute("class"))
        self.shot("log_view")
        # The context menu stops following and clears the view.
        view = self.web.find_element(By.ID, "log")
        ActionChains(self.web).context_click(view).perform()
        self.web.find_element(By.ID, "menu-clear").click()
        # Polling goes on, so newer lines may come at once; the old ones are gone.
        self.assertEqual([e for e in self.web.find_elements(By.CSS_SELECTOR, "#log .line")
                          if marker in e.text], [])

    def test_settings_change_an_option(self):
        self.login("?dp=psetting")
        row = wait_until(lambda: self.web.find_elements(
            By.CSS_SELECTOR, "#settings tr[data-name='log.level']"), "the log.level row")[0]
        self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.value").text, "verb")
        headers = [th.text for th in self.web.find_elements(By.CSS_SELECTOR, "thead th")]
        self.assertEqual(headers, ["Attributes", "Value(Double-click to edit)", "toggle"])
        ActionChains(self.web).double_click(row.find_element(By.CSS_SELECTOR, "td.value")).perform()
        Select(row.find_element(By.TAG_NAME, "select")).select_by_value("dbg")
        row.find_element(By.CSS_SELECTOR, "button.save").click()
        wait_until(lambda: row.find_elements(By.CSS_SELECTOR, "span.ok"), "the check mark")
        self.shot("settings")
        # The daemon holds the new value: a fresh page reads it back.
        self.login("?dp=psetting")
        row = wait_until(lambda: self.web.find_elements(
            By.CSS_SELECTOR, "#settings tr[data-name='log.level']"), "the log.level row")[0]
        self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.value").text, "dbg")

    def setting_row(self, name):
        return wait_until(lambda: self.web.find_elements(
            By.CSS_SELECTOR, "#settings tr[data-name='%s']" % name), "the %s row" % name)[0]

    def test_one_click_on_save_saves_a_typed_value(self):
        self.login("?dp=psetting")
        row = self.setting_row("rdir.max_depth")
        ActionChains(self.web).double_click(row.find_element(By.CSS_SELECTOR, "td.value")).perform()
        box = row.find_element(By.CSS_SELECTOR, "td.value input")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys("7")
        # The field still has the focus: the click is also what ends the edit.
        row.find_element(By.CSS_SELECTOR, "button.save").click()
        wait_until(lambda: row.find_elements(By.CSS_SELECTOR, "span.ok"), "the check mark")
        self.shot("settings_saved")
        self.login("?dp=psetting")
        self.assertEqual(self.setting_row("rdir.max_depth")
                         .find_element(By.CSS_SELECTOR, "td.value").text, "7 folders")

    def test_settings_show_the_configuration_key_and_the_unit(self):
        self.login("?dp=psetting")
        # (option, shown beside the description, shown with the value)
        rows = [
            ("log.ftrace", "[kpmo] trace_file_access_enable", None),
            ("log.level", "[log] level", None),
            ("dsvc.max_block", "set dsvc.max_block (no configuration key)", "bytes"),
            ("rdir.write_wait_ms", "set rdir.write_wait_ms (no configuration key)", "ms"),
        ]
        for name, where, unit in rows:
            with self.subTest(name=name):
                row = self.setting_row(name)
                self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.desc .where").text, where)
                units = row.find_elements(By.CSS_SELECTOR, "td.value .unit")
                self.assertEqual([u.text for u in units], [unit] if unit else [])
        self.shot("settings_keys")

    def test_exit_asks_first_and_then_says_the_service_stops(self):
        self.login()
        self.run_command("echo no question")
        self.assertIn("no question", self.text("#console"))

        def alert():
            try:
                return self.web.switch_to.alert
            except Exception:
                return None

        # (accept, what the console says after)
        for accept, said in [(False, "Not sent: the service goes on."),
                             (True, "Sent. Once the service is started anew, open the "
                                    "address its listening line names.")]:
            with self.subTest(accept=accept):
                box = wait_until(lambda: self.web.find_elements(By.ID, "cmd-input"),
                                 "the prompt")[0]
                box.send_keys("exit" + Keys.ENTER)
                question = wait_until(alert, "the question before exit")
                self.assertIn("stops the service", question.text)
                if accept:
                    question.accept()
                else:
                    question.dismiss()
                wait_until(lambda: said in self.text("#console"), said)
                if not accept:
                    self.assertIsNone(self.proc.poll(), "the service still runs")
        self.shot("exit_confirmed")
        self.assertEqual(self.proc.wait(timeout=WAIT), 0, self.output())


@unittest.skipUnless(BROWSER, "chromium, chromedriver or python3-selenium missing")
class SlowCommands(BrowserDaemon):
    # The shell's reply time-out, which the page waits for a command.
    EXTRA = "shell_reply_timeout=13000\n"

    def test_a_long_command_shows_its_output_or_that_it_goes_on(self):
        self.login()
        # (line, what the console shows): past ten seconds the output still
        # comes; past the reply time-out the page says the command goes on.
        rows = [
            ("system2 'sleep 11; echo slow-done'", "slow-done"),
            ("system2 'sleep 15'", "The command goes on in the service after 13 s"),
        ]
        for line, shown in rows:
            with self.subTest(line=line):
                self.run_command(line)
                self.assertIn(shown, self.text("#console"))
                self.assertNotIn("network error", self.text("#console"))
        self.shot("slow_command")


if __name__ == "__main__":
    if not BIN:
        print("KPMO_BIN is not set")
        sys.exit(1)
    prog = unittest.main(exit=False)
    result = prog.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and not BROWSER else 0)
