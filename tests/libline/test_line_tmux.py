#!/usr/bin/env python3
"""The line editor as a person meets it: kp_line_demo reads lines in a tmux
pane, send-keys types, capture-pane reads the screen. Every step waits for
what the screen must show, never for a fixed time."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

DEMO = os.environ["KP_LINE_DEMO"]
TMP = os.environ.get("KP_TEST_TMP") or tempfile.gettempdir()
PATIENCE = float(os.environ.get("KP_LINE_PATIENCE", "30"))  # seconds before a wait fails


def until(cond, what):
    """Waits until cond() is true."""
    deadline = time.monotonic() + PATIENCE
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"never came: {what}")
        time.sleep(0.02)


def read_bytes(path):
    """The file's bytes; none while the shell has not made it yet."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class Pane:
    """One tmux server with one pane running the demo inside a shell that
    records the terminal settings before and after, and the exit code."""

    def __init__(self, args="", width=80, height=24, env="", shell=None):
        os.makedirs(TMP, exist_ok=True)
        self.dir = tempfile.mkdtemp(dir=TMP, prefix="line-")
        self.sock = os.path.join(self.dir, "s")
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g remain-on-exit on\n"
                    "set -g status off\nset -g escape-time 0\n")
        d = shlex.quote(self.dir)
        # The shell stays after the report: when a pane dies tmux writes its
        # notice over a screen whose last output it may not have drawn yet.
        cmd = (f"stty -g > {d}/before; {env} {shlex.quote(DEMO)} {args}; "
               f"rc=$?; stty -g > {d}/after; echo \"rc=$rc\"; exec tail -f /dev/null")
        if shell is not None:
            cmd = shell
        self.tmux("-f", conf, "new-session", "-d", "-x", str(width), "-y", str(height),
                  "-s", "t", "sh -c " + shlex.quote(cmd))
        self.n = 0  # lines the demo has reported

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def keys(self, *names):
        self.tmux("send-keys", "-t", "t", *names)

    def screen(self, joined=False):
        return self.tmux("capture-pane", "-p", "-t", "t", *(["-J"] if joined else []))

    def cursor(self):
        x, y = self.tmux("display", "-p", "-t", "t", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def wait_cursor(self, x, y=None, below=None):
        """Waits until the cursor stands in column x (and row y, or a row
        below the row `below`); returns its place. A key that moves the
        cursor alone leaves the screen as it was, so only the cursor tells
        when it has been read."""
        deadline = time.monotonic() + PATIENCE
        while True:
            at = self.cursor()
            if at[0] == x and (y is None or at[1] == y) and (below is None or at[1] > below):
                return at
            if time.monotonic() > deadline:
                raise AssertionError(f"the cursor never came to column {x}, row {y}, below "
                                     f"{below}: it is at {at}")
            time.sleep(0.02)

    def wait(self, pattern, joined=False):
        """Waits until the screen matches pattern (a regular expression);
        returns the match."""
        deadline = time.monotonic() + PATIENCE
        while True:
            s = self.screen(joined)
            m = re.search(pattern, s, re.M)
            if m:
                return m
            if time.monotonic() > deadline:
                raise AssertionError(f"screen never showed {pattern!r}:\n{s}")
            time.sleep(0.02)

    def wait_change(self, pattern, prev):
        """Waits until the screen differs from prev and matches pattern."""
        deadline = time.monotonic() + PATIENCE
        while True:
            s = self.screen(True)
            if s != prev and re.search(pattern, s, re.M):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"screen never showed {pattern!r}:\n{s}")
            time.sleep(0.02)

    def wait_prompt(self, line=""):
        """Waits until the last non-empty row is the prompt with line."""
        return self.wait(r"demo> " + re.escape(line) + r"\s*\Z", joined=True)

    def result(self, want):
        """Waits for the demo's report of the next line, and its new prompt."""
        self.n += 1
        self.wait(rf"^got {self.n} \[{re.escape(want)}\]\ndemo> ", joined=True)

    def enter(self, text, want=None):
        self.type(text)
        self.keys("Enter")
        self.result(text if want is None else want)

    def exit_code(self):
        return int(self.wait(r"^rc=(\d+)").group(1))

    def assert_settings_restored(self, test):
        with open(os.path.join(self.dir, "before")) as b, \
                open(os.path.join(self.dir, "after")) as a:
            test.assertEqual(b.read(), a.read())


class LineTest(unittest.TestCase):
    def pane(self, *a, **k):
        p = Pane(*a, **k)
        self.addCleanup(p.close)
        return p


class Editing(LineTest):
    # (typed text, keys after it, the line accepted)
    CASES = [
        ("hello world", ["C-a", "M-u"], "HELLO world"),
        ("hello world", ["C-a", "M-c"], "Hello world"),
        ("hello world", ["C-a", "M-f", "M-l"], "hello world"),
        ("hello world", ["C-a", "C-k", "C-y"], "hello world"),
        ("hello world", ["C-x", "C-y"], "hello world"),
        ("hello world", ["C-x", "C-y", "C-y"], "hello worldhello world"),
        ("hello world", ["M-b", "C-k"], "hello"),
        ("hello world", ["C-w"], "hello"),
        ("cat /var/log", ["M-BSpace"], "cat /var/"),
        ("cat /var/log", ["C-a", "M-d"], " /var/log"),
        ("cat /var/log", ["C-Left", "C-Left", "C-Delete"], "cat //log"),
        ("cat /var/log", ["Left", "Left", "C-Home"], "og"),
        ("cat /var/log", ["Home", "C-End"], ""),
        ("abc", ["Left", "Left"], None),  # typing goes on below
        ("ab  ", [], "ab "),
        ("abc", ["BSpace"], "ab"),
        ("abc", ["Home", "C-d"], "bc"),
        ("abc", ["Home", "DC"], "bc"),
        ("abcd", ["C-a", "C-f", "C-t"], "bacd"),
        ("abcd", ["C-t"], "abdc"),
        ("a   b", ["Left", "Left", "M-\\"], "ab"),
        ("one two", ["M-r"], ""),
        ("one two", ["C-u"], ""),
        ("one two", ["C-a", "C-Right", "C-k", "IC"], "one two"),
        ("x", ["BSpace", "C-v"], " two"),
    ]

    def test_keys_edit_the_line(self):
        p = self.pane()
        p.wait_prompt()
        # The prompt is bright green.
        self.assertIn("\x1b[92mdemo>",
                      p.tmux("capture-pane", "-p", "-e", "-t", "t"))
        for text, keys, want in self.CASES:
            p.type(text)
            if keys:
                p.keys(*keys)
            if want is None:
                p.type("X")
                want = "aXbc"
            p.keys("Enter")
            p.result(want)

    def test_full_line_and_foreign_bytes(self):
        p = self.pane("8")
        p.wait_prompt()
        p.enter("abcdefghij", "abcdefg")
        # Bytes of 128 and above are never inserted.
        p.enter("a\u00e9b\u20acc", "abc")
        p.keys("C-d")
        self.assertEqual(p.exit_code(), 0)


class History(LineTest):
    def test_browse(self):
        p = self.pane()
        p.wait_prompt()
        for line in ["first", "second", "second", "history", "third"]:
            p.enter(line)
        # Twice "second" is kept once and "history" not at all.
        p.type("draft")
        p.keys("Up", "Up", "Up")
        p.wait_prompt("first")
        p.keys("Up", "C-p")  # past the oldest: it stays
        p.wait_prompt("first")
        p.keys("Down", "C-n")
        p.wait_prompt("third")
        p.keys("Down")
        p.wait_prompt("draft")
        p.keys("Down")
        p.wait_prompt("draft")
        p.keys("M-<")
        p.wait_prompt("first")
        p.keys("NPage")
        p.wait_prompt("draft")
        p.keys("PPage", "Enter")
        p.result("first")

    def test_only_the_newest_256_are_kept(self):
        p = self.pane()
        p.wait_prompt()
        # Typed ahead in one go: the editor keeps keys that arrive early.
        p.type("".join(f"l{i}\r" for i in range(1, 301)))
        p.n = 299
        p.result("l300")
        p.keys("M-<")
        p.wait_prompt("l45")
        p.keys("C-p")
        p.wait_prompt("l45")
        p.keys("C-n")
        p.wait_prompt("l46")
        p.keys("M->")
        p.wait_prompt("")
        p.keys("Up")
        p.wait_prompt("l300")

    def test_search(self):
        p = self.pane()
        p.wait_prompt()
        for line in ["ls /var", "ls /tmp/x", "cat /tmp/a", "pwd"]:
            p.enter(line)
        p.type("keep")
        p.keys("C-r")
        p.wait(r"^Input Patterns <F1> help: ?$")
        p.type("ls -tmp")
        p.keys("Enter")
        s = p.wait(r"^   1  ls /var\nInput history id: 1\s*\Z", joined=True)
        self.assertNotIn("ls /tmp/x", s.string.split("Input Patterns")[-1])
        p.keys("Enter")
        p.wait_prompt("ls /var")
        p.keys("Enter")
        p.result("ls /var")
        # An id outside the list brings back what was typed.
        p.type("keep")
        p.keys("C-s")
        p.wait(r"^Input Patterns <F1> help: ?$")
        p.type("LS")
        p.keys("Enter")
        # The recalled line went into the history again.
        p.wait(r"^   1  ls /var\n   2  ls /tmp/x\n   3  ls /var\nInput history id: ?$")
        p.type("0")
        p.keys("Enter")
        p.wait(r"^Invalid history id: 0\ndemo> keep\s*\Z", joined=True)
        # The patterns are the last cut text.
        p.keys("M-r", "C-y", "Enter")
        p.result("LS")
        # F4 searches with the line typed; Ctrl-G at the prompt aborts.
        p.type("cat")
        p.keys("F4")
        p.wait(r"^Input Patterns <F1> help: cat$")
        p.keys("F1")
        p.wait(r"^Patterns are separated by ' ', patter match is case insensitive:")
        p.wait(r"Input Patterns <F1> help: cat\s*\Z", joined=True)
        p.keys("Enter")
        p.wait(r"^   1  cat /tmp/a\nInput history id: 1")
        p.keys("C-g")
        p.wait_prompt("cat")
        p.keys("C-u", "Enter")
        p.result("")

    def test_list_pages_and_clear(self):
        p = self.pane()
        p.wait_prompt()
        for i in range(1, 31):
            p.type(f"line{i:02d}")
            p.keys("Enter")
        p.n = 29
        p.result("line30")
        p.keys("F2")
        s = p.wait(r"^\*\*\* Press <Space> or <Enter> to continue \. \. \.").string
        self.assertIn("  23  line23", s)
        self.assertNotIn("  24  line24", s)
        p.keys("Space")
        p.wait(r"^  30  line30\ndemo> \s*\Z", joined=True)
        # Any other key stops the listing.
        p.keys("C-l")
        p.wait(r"\Ademo> \s*\Z", joined=True)
        p.keys("F2")
        p.wait(r"^\*\*\* Press")
        p.keys("q")
        s = p.wait(r"^  23  line23\n\s*demo> \s*\Z", joined=True).string
        self.assertNotIn("line24", s)
        p.keys("F3")
        p.wait(r"^!!! Confirm to clear history \[y\]: ?$")
        p.type("y")
        p.wait(r"^History are cleared!\ndemo> \s*\Z", joined=True)
        p.keys("Up", "Enter")
        p.result("")


class Completion(LineTest):
    def test_tab(self):
        p = self.pane()
        p.wait_prompt()
        p.type("sh")
        p.keys("Tab")
        p.wait_prompt("show ")
        p.keys("Enter")
        p.result("show")
        # Several candidates with help texts: one per row, the line stays.
        p.type("s")
        p.keys("Tab")
        s = p.wait(r"^stop +Stop the program\.\ndemo> s\s*\Z", joined=True).string
        for row in [r"^show {6}Show a registry item\.$", r"^set {7}Set an option\.$",
                    r"^system {4}Run a system command\.$"]:
            self.assertRegex(s, re.compile(row, re.M))
        self.assertNotIn("call", s.split("demo> s\n")[-1])
        # Without help texts: columns.
        p.keys("C-u")
        p.type("set log.level ")
        p.keys("Tab")
        p.wait(r"^none {5}fatal {4}error {4}warn {5}info {5}debug {4}trace\n"
               r"demo> set log\.level \s*\Z", joined=True)
        p.type("d")
        p.keys("Tab")
        p.wait_prompt("set log.level debug ")
        p.keys("C-u")
        p.type("call ")
        p.keys("Tab")
        p.wait(r"^Please input: <function> \[arguments\]\ndemo> call \s*\Z", joined=True)
        # Alt-? lists even a single candidate without completing it.
        p.keys("C-u")
        p.type("sy")
        p.keys("M-?")
        p.wait(r"^system {4}Run a system command\.\ndemo> sy\s*\Z", joined=True)
        p.keys("C-u", "Tab")
        s = p.wait(r"^help +List the commands\.\ndemo> \s*\Z", joined=True).string
        self.assertRegex(s, re.compile(r"^call +Call a registered function\.$", re.M))


class Screen(LineTest):
    def test_long_line_wraps_and_up_moves_a_row(self):
        p = self.pane(width=80)
        p.wait_prompt()
        p.type("a" * 200)
        s = p.wait(r"^demo> a{74}\na{80}\na{46}\s*\Z").string
        p.wait_cursor(46, s.rstrip("\n").count("\n"))
        row = p.cursor()[1]
        p.keys("Left", "Up")
        p.wait_prompt("a" * 200)
        # One row up, same column: no history was fetched (there is none).
        p.wait_cursor(45, row - 1)
        p.type("X")
        p.keys("Enter")
        p.result("a" * 119 + "X" + "a" * 81)
        # Down at the end of the line is history, Up a row is not.
        p.type("b" * 100)
        p.keys("C-a", "Down")
        self.assertTrue(p.wait_prompt("b" * 100))
        p.wait_cursor(6)
        p.keys("Enter")
        p.result("b" * 100)

    def test_line_ending_at_the_margin(self):
        p = self.pane(width=40)
        p.wait_prompt()
        p.type("m" * 34)
        p.wait(r"\Ademo> m{34}\n\s*\Z")
        row = 0  # a fresh pane: the prompt is on the first row
        # The cursor waits at the start of the next row, not on the margin.
        p.wait_cursor(0, row + 1)
        p.keys("C-a")
        p.wait(r"^demo> m{34}\n\s*\Z")
        p.wait_cursor(6, row)
        p.keys("End", "BSpace")
        p.wait(r"^demo> m{33}\s*\Z")
        p.wait_cursor(39, row)
        p.type("nn")
        p.wait(r"^demo> m{33}n\nn\s*\Z")
        p.wait_cursor(1, row + 1)
        p.keys("Enter")
        p.result("m" * 33 + "nn")

    def test_resize_redraws(self):
        p = self.pane(width=80)
        p.wait_prompt()
        p.type("c" * 100)
        p.wait(r"^demo> c{74}\nc{26}\s*\Z")
        p.tmux("resize-window", "-t", "t", "-x", "40")
        p.type("Z")
        p.wait(r"^demo> c{34}\nc{40}\nc{26}Z\s*\Z")
        p.wait_cursor(27)
        p.keys("Enter")
        p.result("c" * 100 + "Z")

    def test_key_help_and_debug(self):
        p = self.pane(height=24)
        p.wait_prompt()
        p.type("x")
        # The screen before the help: the first page is whatever differs.
        prev = p.screen(True) if p.wait_prompt("x") else None
        p.keys("F1")
        pages = []
        while True:
            s = p.wait_change(r"(^\*\*\* Press <Space> or <Enter> to continue \. \. \.|demo> x)\s*\Z",
                              prev)
            if s.rstrip().endswith("demo> x"):
                pages.append(s)
                break
            pages.append(s)
            prev = s
            p.keys("Enter")
        self.assertGreaterEqual(len(pages), 3)
        text = "".join(pages)
        # The last screen still shows the end of the page before it.
        titles = list(dict.fromkeys(re.findall(r"^ (\w+(?:&\w+)?) Commands *$", text, re.M)))
        self.assertEqual(titles, ["Misc", "Move", "Edit", "Cut&Paste", "Complete", "History",
                                  "Control"])
        self.assertIn("press Esc first", text)
        self.assertRegex(text, re.compile(r"^\| F1 {22}\| Show edit shortcuts help\. {24}\|$", re.M))
        self.assertRegex(text, re.compile(r"^\+-{25}\+-{50}\+$", re.M))
        self.assertRegex(text, re.compile(r"^\| Ctrl-R, Ctrl-S {10}\| Search history\.", re.M))
        # Every row of the boxes is 78 characters wide.
        for row in re.findall(r"^\|.*$", text, re.M):
            self.assertEqual(len(row), 78, row)
        p.keys("C-^")
        p.wait(r"^Enter keyboard debug mode, <Ctrl-C> to exit debug$")
        p.type("a")
        p.keys("Escape")
        p.wait(r"^ 97 0x61 \(a\)\n 27 0x1b \( \)$")
        p.keys("C-c")
        p.wait_prompt("x")
        p.keys("Enter")
        p.result("x")


class Terminal(LineTest):
    def test_cursor_screen_and_single_key(self):
        p = self.pane("--terminal", width=70, height=20)
        p.wait(r"^screen 20 70 cursor 0 3 7$")
        p.wait(r"^key\? ?$")
        p.keys("C-c")  # a raw key: no signal, no echo
        s = p.wait(r"^key 3$").string
        self.assertNotIn("^C", s)
        self.assertEqual(p.exit_code(), 0)
        p.assert_settings_restored(self)


class Control(LineTest):
    def test_abort_and_end_of_input(self):
        p = self.pane()
        p.wait_prompt()
        p.type("gone")
        p.keys("C-g")
        p.n += 1
        p.wait(rf"^demo> gone\naborted {p.n}\ndemo> \s*\Z", joined=True)
        p.type("ab")
        p.keys("C-a", "C-d", "Enter")
        p.result("b")
        p.keys("C-d")
        p.wait(r"^eof$")
        self.assertEqual(p.exit_code(), 0)
        p.assert_settings_restored(self)

    def test_ctrl_c_is_handed_to_the_caller(self):
        # The editor neither ends the process nor returns the half line: its
        # caller is told of the interrupt (the demo then ends with 3).
        p = self.pane()
        p.wait_prompt()
        p.type("half typed")
        p.keys("C-c")
        p.wait(r"^demo> half typed\^C\ninterrupted 1$", joined=True)
        self.assertEqual(p.exit_code(), 3)
        self.assertNotIn("got 1", p.screen(True))
        p.assert_settings_restored(self)

    def test_suspend_and_resume(self):
        # Job control needs an interactive shell around the demo.
        p = self.pane(shell="env PS1='$ ' ENV= sh -i")
        p.wait(r"^\$ ?$")
        p.type(shlex.quote(DEMO))
        p.keys("Enter")
        p.wait_prompt()
        p.type("kept")
        p.keys("C-z")
        p.wait(r"[Ss]topped|Suspended")
        p.type("fg")
        p.keys("Enter")
        p.wait_prompt("kept")
        p.keys("Enter")
        p.result("kept")

    def test_suspend_stops_the_program_that_waits_for_the_editor_too(self):
        # The job is a shell that runs the demo and waits for it, as make
        # waits for the program it runs: stopping the demo alone would
        # leave the job running and the shell's prompt away.
        p = self.pane(shell="env PS1='$ ' ENV= sh -i")
        p.wait(r"^\$ ?$")
        p.type("sh -c %s" % shlex.quote("%s; echo demo-ended" % shlex.quote(DEMO)))
        p.keys("Enter")
        p.wait_prompt()
        p.type("kept")
        p.keys("C-z")
        p.wait(r"[Ss]topped|Suspended")
        p.type("fg")
        p.keys("Enter")
        p.wait_prompt("kept")
        p.keys("Enter")
        p.result("kept")
        p.keys("C-d")
        p.wait(r"^demo-ended$")

    def test_suspend_without_job_control_does_nothing(self):
        # The pane's first program runs the demo: no shell could resume it,
        # and the stop is dropped.
        p = self.pane()
        p.wait_prompt()
        p.type("kept")
        p.keys("C-z", "Enter")
        p.result("kept")
        p.keys("C-d")
        self.assertEqual(p.exit_code(), 0)
        p.assert_settings_restored(self)


class Plain(LineTest):
    def test_dumb_terminal_reads_plain_lines(self):
        p = self.pane(env="TERM=dumb")
        p.type("abc")
        p.keys("Enter")
        s = p.wait(r"^got 1 \[abc\]$").string
        self.assertNotIn("demo>", s)
        p.keys("C-d")
        self.assertEqual(p.exit_code(), 0)

    def test_terminal_names(self):
        for env, editor in [("TERM=dumb", False), ("TERM=cons25", False), ("TERM=emacs", False),
                            ("env -u TERM", True), ("TERM=xterm", True)]:
            p = self.pane(env=env)
            if editor:
                p.wait_prompt()
            p.type("x y  ")
            p.keys("Enter")
            s = p.wait(r"^got 1 \[x y  ?\]$").string
            self.assertEqual("demo>" in s, editor, env)
            # The editor drops one trailing blank, the plain read none.
            self.assertIn("[x y ]" if editor else "[x y  ]", s, env)
            p.keys("C-d")
            self.assertEqual(p.exit_code(), 0, env)

    def test_output_sent_to_a_file_gets_no_escape_codes(self):
        # A person types at the terminal while the output goes to a file: the
        # prompt stays on the terminal (standard error) and the file holds
        # what the program printed, byte for byte.
        os.makedirs(TMP, exist_ok=True)
        d = tempfile.mkdtemp(dir=TMP, prefix="line-out-")
        self.addCleanup(shutil.rmtree, d, True)
        out = os.path.join(d, "out.txt")
        p = self.pane(shell="TERM=xterm %s > %s; echo \"rc=$?\"; exec tail -f /dev/null"
                      % (shlex.quote(DEMO), shlex.quote(out)))
        # The demo reads once its prompt is out, wherever it went.
        until(lambda: re.search(r"demo> \s*\Z", p.screen(True)) or read_bytes(out),
              "the prompt")
        p.type("abc")
        p.keys("Enter")
        until(lambda: b"got 1 [abc]\n" in read_bytes(out), "the line in the file")
        self.assertEqual(read_bytes(out), b"got 1 [abc]\n")
        p.wait_prompt()
        p.keys("C-d")
        self.assertEqual(p.exit_code(), 0)
        self.assertEqual(read_bytes(out), b"got 1 [abc]\neof\n")
        # The end of input leaves the prompt's row, as the editor does.
        self.assertRegex(p.screen(True), r"(?m)^demo> abc\ndemo> \nrc=0$")

    def test_input_from_a_file(self):
        data = b"one\r\ntwo\n0123456789abc\nx\n\nlast"
        r = subprocess.run([DEMO, "8"], input=data, capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "got 1 [one]\ngot 2 [two]\ngot 3 [0123456]\n"
                         "got 4 [x]\ngot 5 []\ngot 6 [last]\neof\n")


class LogLines(LineTest):
    """Lines another thread logs while the editor waits for a key."""

    # (pane width, typed text, keys after it): the line on one row, a line
    # that wraps with the cursor on its last row, and on its first.
    CASES = [
        (80, "show conf", []),
        (40, "x" * 50, []),
        (40, "y" * 50, ["C-a"]),
    ]

    def test_a_log_line_goes_above_the_prompt_and_the_line_stays(self):
        os.makedirs(TMP, exist_ok=True)
        for width, text, keys in self.CASES:
            with self.subTest(width=width, text=text, keys=keys):
                fifo = os.path.join(tempfile.mkdtemp(dir=TMP, prefix="line-log-"), "log")
                os.mkfifo(fifo)
                self.addCleanup(shutil.rmtree, os.path.dirname(fifo), True)
                p = self.pane("--log " + shlex.quote(fifo), width=width)
                p.wait_prompt()
                p.type(text)
                if keys:
                    p.keys(*keys)
                p.wait_prompt(text)
                # The keys (C-a) move the cursor after the text is drawn.
                prompt = len("demo> ")
                col, row = p.wait_cursor(prompt if keys else (prompt + len(text)) % width)
                for marker in ("log-line-one", "log-line-two"):
                    with open(fifo, "w") as f:
                        f.write(marker + "\n")
                    # The log line stands on rows of its own above the
                    # prompt, which comes back below it with the line typed
                    # so far and the cursor where it was in that line.
                    p.wait(r"^.*%s\s*\ndemo> %s\s*\Z" % (marker, re.escape(text)), joined=True)
                    now = p.wait_cursor(col, below=row)
                    col, row = now
                p.type("Z")
                p.keys("Enter")
                p.result("Z" + text if keys else text + "Z")
                self.assertEqual(p.screen(True).count("log-line-one"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
