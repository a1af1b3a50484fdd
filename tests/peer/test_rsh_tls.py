"""The remote shell over kpps: the Python peer with the ssl module and the
project's client (kp_cli_run) against kp_test_srv. The server's output
readers write while its session thread reads the client's frames, on one TLS
session; the large case keeps both directions busy at once.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import hashlib
import json
import os
import selectors
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, frame as kpp_frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from test_rsh import (CLI_RUN, CMD_INIT, CMD_IOCTL, EXIT, OPEN, PIPE, PLAIN, PLAIN_PW,  # noqa: E402
                      PTY, PW, RESIZE, SHELL, STDERR, STDIN, STDOUT, USER, Shell, frame,
                      scratch_conf)

WAIT = 60.0  # upper bound of every wait; met conditions return at once


def shell_request(c, user, pw, local="", prog="", wdir="", mode=PTY, cmd=""):
    r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
    assert r["errno"] == 0, r
    text = "%s\t\t%s\t%s\t%d\t%s" % (local, prog, wdir, mode,
                                     cmd.replace("\\", "\\\\").replace("\t", "\\t")
                                     .replace("\n", "\\n"))
    data = text.encode() + b"\0"
    c.send_raw(kpp_frame(CMD_IOCTL, encode_payload(
        [("fd", INT64, 0), ("cmd", INT32, SHELL), ("len", INT32, len(data)),
         ("data", BINARY, data)])))


class TlsShell(Shell):
    """A shell session over a kpp or kpps connection (tls: an SSLContext)."""

    def __init__(self, port, tls, user, pw, **kw):  # pylint: disable=super-init-not-called
        self.c = Client(port, tls=tls, timeout=WAIT)
        shell_request(self.c, user, pw, **kw)

    def pump(self, data):
        """Sends data while reading frames, on one thread (an SSL socket may
        not be read and written by two threads at once); returns
        (stdout, stderr, exit payload)."""
        sock = self.c.sock
        sock.setblocking(False)
        sel = selectors.DefaultSelector()
        sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
        out, err, inbuf = bytearray(), bytearray(), bytearray()
        tls = isinstance(sock, ssl.SSLSocket)
        sent, piece, cur, off = 0, 16384, b"", 0
        try:
            while True:
                # Bytes the TLS layer already decrypted make no socket event.
                if not (tls and sock.pending() > 0) and not sel.select(WAIT):
                    raise AssertionError("stalled: %d of %d bytes sent, %d received"
                                         % (sent, len(data), len(out)))
                if off == len(cur) and sent < len(data):
                    cur, off = frame(STDIN, data[sent:sent + piece]), 0
                    sent += piece
                if off < len(cur):
                    try:
                        if tls:
                            # Retried with the same bytes until it goes out
                            # whole, as the TLS layer asks.
                            sock.send(cur)
                            off = len(cur)
                        else:
                            off += sock.send(cur[off:])
                    except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                        pass
                    if off == len(cur) and sent >= len(data):
                        sel.modify(sock, selectors.EVENT_READ)
                try:
                    got = sock.recv(1 << 17)
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                if not got:
                    raise AssertionError("closed before the exit frame")
                inbuf += got
                while len(inbuf) >= 5:
                    t, n = struct.unpack_from("<BI", inbuf)
                    if len(inbuf) < 5 + n:
                        break
                    payload = bytes(inbuf[5:5 + n])
                    del inbuf[:5 + n]
                    if t == STDOUT:
                        out += payload
                    elif t == STDERR:
                        err += payload
                    elif t == EXIT:
                        return bytes(out), bytes(err), payload
                    else:
                        raise AssertionError("unexpected frame %d" % t)
        finally:
            sel.close()
            sock.setblocking(True)
            sock.settimeout(WAIT)


class RshTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, conf = scratch_conf("rshtls.")
        cls.key = os.path.join(cls.tmp, "kpmo.key")
        cls.crt = os.path.join(cls.tmp, "kpmo.crt")
        subprocess.run([frames.SRV, "--make-cert", cls.key, cls.crt], check=True)
        cls.srv = frames.Server("--conf", conf, "--ver", "1.9.0", "--kpps", "0",
                                "--cert", cls.crt, "--key", cls.key)
        assert cls.srv.kpps != 0

    @classmethod
    def tearDownClass(cls):
        assert cls.srv.stop() == 0, "the server stops cleanly"
        shutil.rmtree(cls.tmp)

    def context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.crt)  # the certificate verifies itself
        return ctx

    def open(self, tls=True, **kw):
        port = self.srv.kpps if tls else self.srv.kpp
        s = TlsShell(port, self.context() if tls else None, kw.pop("user", USER),
                     kw.pop("pw", PW), **kw)
        self.addCleanup(s.close)
        return s

    def opened(self, **kw):
        s = self.open(**kw)
        self.assertEqual(s.read_frame(), (OPEN, b"OK\0"))
        return s


class PythonPeer(RshTls):
    def test_denied_user_gets_one_frame(self):
        s = self.open(user=PLAIN, pw=PLAIN_PW)
        self.assertEqual(s.read_frame(), (OPEN, b"Shell execution is denied.\0"))
        self.assertTrue(s.c.wait_closed(), "nothing follows and the session ends")

    def test_exit_codes_and_local_user(self):
        cases = [
            # (mode, local user, command or typed line, stdout, exit payload)
            (PIPE, "", "exit 2", b"", b"2\0"),
            (PIPE, "", "exit 255", b"", b"ff\0"),
            (PIPE, "nobody", "id -un", b"nobody\n", b"0\0"),
            (PIPE, "no-such-user-kp", "true", b"", b"7f\0"),
            (PTY, "", "exit 3", None, b"3\0"),
        ]
        for mode, local, cmd, out, code in cases:
            with self.subTest(mode=mode, local=local, cmd=cmd):
                s = self.opened(mode=mode, prog="sh", local=local,
                                cmd=cmd if mode == PIPE else "")
                if mode == PTY:
                    s.send(frame(STDIN, cmd.encode() + b"\n"))
                o, _, c = s.until_exit()
                if out is not None:
                    self.assertEqual(o, out)
                self.assertEqual(c, code)

    def test_resize_then_stty_size(self):
        s = self.opened(prog="/bin/sh")
        for cols, rows in ((120, 40), (80, 24), (200, 3)):
            with self.subTest(cols=cols, rows=rows):
                s.send(struct.pack("<BIII", RESIZE, 8, cols, rows))
                s.send(frame(STDIN, b"echo S$(stty size)E\n"))
                s.until_text(b"S%d %dE" % (rows, cols))

    def test_large_output_while_input_flows(self):
        # head copies the input to both streams while more input arrives, so
        # the server reads frames while both readers write them.
        data = os.urandom(6 << 20)
        want = hashlib.sha256(data).hexdigest()
        for tls in (True, False):
            with self.subTest(tls=tls):
                s = self.opened(tls=tls, mode=PIPE, prog="sh",
                                cmd="head -c %d | tee /dev/fd/2" % len(data))
                out, err, code = s.pump(data)
                self.assertEqual((len(out), len(err), code), (len(data), len(data), b"0\0"))
                self.assertEqual(hashlib.sha256(out).hexdigest(), want)
                self.assertEqual(hashlib.sha256(err).hexdigest(), want)

    def test_client_leaving_mid_output_ends_the_shell(self):
        s = self.opened(mode=PIPE, prog="sh", cmd="while :; do echo y; done")
        self.assertEqual(s.read_frame()[0], STDOUT)
        s.c.sock.shutdown(socket.SHUT_RDWR)
        s.close()
        # The server is still whole: another shell runs to its end.
        s = self.opened(mode=PIPE, cmd="echo alive")
        self.assertEqual(s.until_exit()[0], b"alive\n")


class ProjectClient(RshTls):
    """The project's client over kpps (kp_cli_run's rsh)."""

    def rsh(self, line):
        url = "kpps://%s:%s@127.0.0.1:%d/" % (USER, PW, self.srv.kpps)
        p = subprocess.run([CLI_RUN, url, self.crt], input=line + "\n", capture_output=True,
                           text=True, timeout=WAIT)
        return json.loads(p.stdout.splitlines()[-1])

    def test_cases(self):
        cases = [
            # (line, out, err, code)
            ("rsh 0 0 0 - - sh echo a; echo b >&2; exit 5", "a\n", "b\n", 5),
            ("rsh 0 0 0 nobody - - id -un", "nobody\n", "", 0),
            ("rsh 0 0 0 - - sh head -c 50000 /dev/zero | tr '\\0' z", "z" * 50000, "", 0),
        ]
        for line, out, err, code in cases:
            with self.subTest(line=line[:40]):
                r = self.rsh(line)
                self.assertEqual((r["ret"], r["err"], r["code"]), (0, err, code), r["msg"])
                self.assertEqual(r["out"], out)

    def test_large_output_while_input_flows(self):
        # Both streams carry the input back while more of it is sent.
        n = 5 << 20
        data = bytes(range(256)) * (n // 256)
        want = hashlib.sha256(data).hexdigest()
        r = self.rsh("rsh_sum %d sh head -c %d | tee /dev/fd/2" % (n, n))
        self.assertEqual((r["ret"], r["code"], r["out_len"], r["err_len"]), (0, 0, n, n), r)
        self.assertEqual((r["out_sha256"], r["err_sha256"]), (want, want))

    def test_pty_window_size_and_terminal(self):
        r = self.rsh("rsh 1 132 43 - - sh echo S$(stty size)E; test -t 1 && echo TTY")
        self.assertEqual((r["ret"], r["code"]), (0, 0), r)
        self.assertIn("S43 132E", r["out"])
        self.assertIn("TTY", r["out"])


if __name__ == "__main__":
    unittest.main()
