"""The remote shell through the independent Python peer against kp_test_srv:
ioctl 10201 hands the connection to a shell on a pseudo-terminal or on pipes,
and the frames carry input, output, window size and the exit code.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import json
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, Closed, frame as kpp_frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CMD_INIT, CMD_IOCTL = 1, 20
SHELL = 10201
OPEN, EXIT, STDOUT, STDERR = 1, 2, 3, 4
STDIN, RESIZE, EXEC_CLOSE, HEARTBEAT = 16, 17, 18, 19
PTY, PIPE = 1, 0
CLI_RUN = os.environ.get("KP_CLI_RUN") or os.path.join(
    os.path.dirname(os.environ.get("KP_TEST_SRV", "")), "kp_cli_run")
USER, PW = "alice", "alice-pw.7"      # may run a shell
PLAIN, PLAIN_PW = "bob", "bob-pw.77"  # may not


def frame(t, payload=b""):
    return struct.pack("<BI", t, len(payload)) + payload


class Shell:
    """One remote-shell session seen from the client: frames in, frames out."""

    def __init__(self, port, user, pw, local="", prog="", wdir="", mode=PTY, cmd=""):
        self.c = Client(port, timeout=20.0)
        r = self.c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
        assert r["errno"] == 0, r
        text = "%s\t\t%s\t%s\t%d\t%s" % (local, prog, wdir, mode,
                                         cmd.replace("\\", "\\\\").replace("\t", "\\t")
                                         .replace("\n", "\\n"))
        data = text.encode() + b"\0"
        self.c.send_raw(kpp_frame(CMD_IOCTL, encode_payload(
            [("fd", INT64, 0), ("cmd", INT32, SHELL), ("len", INT32, len(data)),
             ("data", BINARY, data)])))

    def send(self, data):
        self.c.send_raw(data)

    def read_frame(self):
        t, n = struct.unpack("<BI", self.c._read(5))
        return t, self.c._read(n)

    def until_exit(self):
        """(stdout bytes, stderr bytes, exit payload) up to the exit frame."""
        out, err = b"", b""
        while True:
            t, p = self.read_frame()
            if t == STDOUT:
                out += p
            elif t == STDERR:
                err += p
            elif t == EXIT:
                return out, err, p
            else:
                raise AssertionError("unexpected frame %d %r" % (t, p))

    def until_text(self, needle):
        out = b""
        while needle not in out:
            t, p = self.read_frame()
            if t == EXIT:
                raise AssertionError("shell ended before %r: %r" % (needle, out))
            out += p
        return out

    def close(self):
        self.c.close()


def scratch_conf(prefix):
    """A scratch folder that a shell running as nobody can enter, and the server's settings:
    USER may run a shell, PLAIN may not. (folder, settings file)"""
    tmp = tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("KP_TEST_TMP") or None)
    os.chmod(tmp, 0o755)
    users = os.path.join(tmp, "users.ini")
    with open(users, "w") as f:
        f.write("[%s]\npasswd=%s\nshell_enable=1\n[%s]\npasswd=%s\n"
                % (USER, PW, PLAIN, PLAIN_PW))
    conf = os.path.join(tmp, "kpmo.ini")
    with open(conf, "w") as f:
        f.write("[kpmo]\nuser=admin\npasswd=Adm1n-pw.x\nuser_conf=%s\n" % users)
    return tmp, conf


class RshCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, conf = scratch_conf("rsh.")
        cls.srv = frames.Server("--conf", conf, "--ver", "1.9.0")

    @classmethod
    def tearDownClass(cls):
        assert cls.srv.stop() == 0, "the server stops cleanly"
        shutil.rmtree(cls.tmp)

    def open(self, **kw):
        s = Shell(self.srv.kpp, kw.pop("user", USER), kw.pop("pw", PW), **kw)
        self.addCleanup(s.close)
        return s

    def opened(self, **kw):
        s = self.open(**kw)
        self.assertEqual(s.read_frame(), (OPEN, b"OK\0"))
        return s


class Open(RshCase):
    def test_user_without_the_right_gets_one_denial_frame(self):
        s = self.open(user=PLAIN, pw=PLAIN_PW)
        self.assertEqual(s.c._read(5), struct.pack("<BI", OPEN, 27))
        self.assertEqual(s.c._read(27), b"Shell execution is denied.\0")
        self.assertTrue(s.c.wait_closed(), "nothing follows and the session ends")

    def test_exit_codes_in_hex(self):
        for mode in (PTY, PIPE):
            for code, text in ((0, b"0\0"), (2, b"2\0"), (255, b"ff\0")):
                with self.subTest(mode=mode, code=code):
                    s = self.opened(mode=mode, prog="sh",
                                    cmd="exit %d" % code if mode == PIPE else "")
                    if mode == PTY:
                        s.send(frame(STDIN, b"exit %d\n" % code))
                    self.assertEqual(s.until_exit()[2], text)

    def test_failures_in_starting_end_with_127_and_say_why(self):
        cases = [
            # (request, stdout, stderr): the reason where the shell's own
            # complaint would appear, a terminal's output or the error stream
            ({"local": "no-such-user-kp"}, b"", b"no local user no-such-user-kp\n"),
            ({"prog": "/nonexistent/shell"}, b"",
             b"cannot run /nonexistent/shell: No such file or directory\n"),
            ({"prog": "/nonexistent/shell", "mode": PTY},
             b"cannot run /nonexistent/shell: No such file or directory\r\n", b""),
        ]
        for kw, out, err in cases:
            with self.subTest(**kw):
                s = self.opened(**dict({"mode": PIPE, "cmd": "true"}, **kw))
                self.assertEqual(s.until_exit(), (out, err, b"7f\0"))


class Pty(RshCase):
    def test_resize_then_stty_size(self):
        s = self.opened(prog="/bin/sh")
        for cols, rows in ((120, 40), (80, 24), (200, 3)):
            with self.subTest(cols=cols, rows=rows):
                s.send(struct.pack("<BIII", RESIZE, 8, cols, rows))
                s.send(frame(STDIN, b"echo S$(stty size)E\n"))
                s.until_text(b"S%d %dE" % (rows, cols))

    def test_heartbeat_is_one_byte_and_exec_close_runs_and_exits(self):
        s = self.opened(prog="sh")
        s.send(bytes([HEARTBEAT]) + frame(STDIN, b"") + frame(EXEC_CLOSE, b"echo R$((6*7))T"))
        out, _, code = s.until_exit()
        self.assertIn(b"R42T", out)
        self.assertEqual(code, b"0\0")

    def test_is_a_terminal_and_a_session_leader(self):
        s = self.opened(prog="sh")
        s.send(frame(EXEC_CLOSE, b"test -t 0 && test $$ = $(ps -o sid= -p $$) && echo Y$((1+1))"))
        self.assertIn(b"Y2", s.until_exit()[0])

    def test_raw_mode_bytes_go_to_the_shell(self):
        s = self.opened(prog="sh")
        s.send(b"echo Q$((3+4))Z\nexit 3\n")
        out, _, code = s.until_exit()
        self.assertIn(b"Q7Z", out)
        self.assertEqual(code, b"3\0")


class Pipes(RshCase):
    def test_stdout_and_stderr_apart_and_quotes_kept(self):
        s = self.opened(mode=PIPE, prog="/bin/sh",
                        cmd='echo "a \\"b\\" c"; echo e1 >&2; printf "%s" "$0"')
        out, err, code = s.until_exit()
        self.assertEqual((out, err, code), (b'a "b" c\n/bin/sh', b"e1\n", b"0\0"))

    def test_stdin_reaches_the_command(self):
        s = self.opened(mode=PIPE, prog="sh", cmd='read l; echo "got $l"; exit 4')
        s.send(frame(STDIN, b"hello\n"))
        self.assertEqual(s.until_exit(), (b"got hello\n", b"", b"4\0"))

    def test_local_user_and_working_directory(self):
        s = self.opened(mode=PIPE, local="nobody", wdir=self.tmp, cmd="id -un; pwd")
        out, _, code = s.until_exit()
        self.assertEqual((out, code), (b"nobody\n" + self.tmp.encode() + b"\n", b"0\0"))

    def test_missing_working_directory_is_ignored(self):
        s = self.opened(mode=PIPE, wdir=os.path.join(self.tmp, "none"), cmd="echo ran")
        self.assertEqual(s.until_exit()[:1], (b"ran\n",))

    def test_no_descriptor_beyond_the_three_standard_ones(self):
        # Other sessions' sockets are open in the server meanwhile.
        others = [self.opened(mode=PIPE, prog="sh", cmd="cat") for _ in range(3)]
        s = self.opened(mode=PIPE, prog="sh", cmd="ls /proc/$$/fd")
        out, _, _ = s.until_exit()
        self.assertEqual(sorted(out.split()), [b"0", b"1", b"2"])
        del others

    def test_last_piece_ends_the_input(self):
        # What is sent after the last piece has nowhere to go: dropped.
        cases = [
            # (shell, command, frames, stdout)
            ("sh", "", [(EXEC_CLOSE, b"cat; echo done")], b"done\n"),
            ("bash", "", [(EXEC_CLOSE, b"cat; echo done")], b"done\n"),
            ("sh", "cat", [(STDIN, b"abc"), (EXEC_CLOSE, b"def"), (STDIN, b"gone")], b"abcdef"),
            ("sh", "wc -c", [(STDIN, b"12345"), (EXEC_CLOSE, b"")], b"5\n"),
        ]
        for prog, cmd, frames_in, out in cases:
            with self.subTest(prog=prog, cmd=cmd):
                s = self.opened(mode=PIPE, prog=prog, cmd=cmd)
                s.send(b"".join(frame(t, p) for t, p in frames_in))
                got, err, code = s.until_exit()
                self.assertEqual((got, code), (out, b"0\0"), err)

    def test_oversized_input_frame_ends_the_session(self):
        for t in (STDIN, EXEC_CLOSE):
            with self.subTest(type=t):
                s = self.opened(mode=PIPE, prog="sh", cmd="cat")
                s.send(struct.pack("<BI", t, 0xFFFFFFC0))
                types = []
                with self.assertRaises(Closed):  # the server closes; a hang times out
                    while True:
                        types.append(s.read_frame()[0])
                self.assertLessEqual(set(types), {EXIT})
        s = self.opened(mode=PIPE, cmd="echo alive")
        self.assertEqual(s.until_exit()[0], b"alive\n")


class ProjectClient(RshCase):
    """The same shells through the project's client (kp_cli_run's rsh)."""

    def rsh(self, line, user=USER, pw=PW):
        url = "kpp://%s:%s@127.0.0.1:%d/" % (user, pw, self.srv.kpp)
        p = subprocess.run([CLI_RUN, url], input=line + "\n", capture_output=True, text=True,
                           timeout=60)
        return json.loads(p.stdout.splitlines()[-1])

    def test_cases(self):
        cases = [
            # (line, out, err, code)
            ("rsh 0 0 0 - - sh echo a; echo b >&2; exit 5", "a\n", "b\n", 5),
            ("rsh 0 0 0 nobody - - id -un", "nobody\n", "", 0),
            ("rsh 0 0 0 - - /bin/sh exit 255", "", "", 255),
            ("rsh 0 0 0 no-such-user-kp - - true", "", "no local user no-such-user-kp\n", 127),
            ("rsh 0 0 0 - - /nonexistent/shell true", "",
             "cannot run /nonexistent/shell: No such file or directory\n", 127),
        ]
        for line, out, err, code in cases:
            with self.subTest(line=line):
                r = self.rsh(line)
                self.assertEqual((r["ret"], r["out"], r["err"], r["code"]), (0, out, err, code))

    def test_pty_window_size_and_terminal(self):
        r = self.rsh("rsh 1 132 43 - - sh echo S$(stty size)E; test -t 1 && echo TTY")
        self.assertEqual((r["ret"], r["code"]), (0, 0), r)
        self.assertIn("S43 132E", r["out"])
        self.assertIn("TTY", r["out"])

    def test_user_without_the_right_is_refused_before_sending(self):
        r = self.rsh("rsh 0 0 0 - - sh true", user=PLAIN, pw=PLAIN_PW)
        self.assertEqual((r["ret"], r["errno"], r["msg"]),
                         (-1, -10, "Permission denied (blocked by rule)"))


if __name__ == "__main__":
    unittest.main()
