"""The ioctl command through the independent Python peer against kp_test_srv
with a real configuration and login: the empty request, the compressor
choice seen in the data of later reads, unsupported sub-codes, requests that
do not match the schema and argument texts without their NUL.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import sys
import tempfile
import unittest

import lz4.block

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from shared_file import read_whole  # noqa: E402

CMD_INIT, CMD_IOCTL2, CMD_CLOSE, CMD_IOCTL, CMD_OPEN2, CMD_PREAD = 1, 8, 11, 20, 25, 29
PACK, PING = 10001, 10002
GET_CTX_ID = 102
EUNSUPPORTED = -37
UNSUPPORTED = "unsupported commands, please upgrade kpmo to the latest version"
USER, PW = "alice", "alice-pw.7"
CONTENT = b"a" * 4096
LZ4 = lz4.block.compress(CONTENT, store_size=False)


class IoctlCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ioctl.", dir=os.environ.get("KP_TEST_TMP") or None)
        users = os.path.join(frames.conf_folder(self.tmp), "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (USER, PW))
        conf = os.path.join(frames.conf_folder(self.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=admin\npasswd=Adm1n-pw.x\nuser_conf=%s\n" % users)
        self.file = os.path.join(self.tmp, "a.bin")
        with open(self.file, "wb") as f:
            f.write(CONTENT)
        self.srv = frames.Server("--conf", conf)
        self.c = Client(self.srv.kpp)
        r = self.c.request(CMD_INIT, [("user", STRING, USER), ("passwd", STRING, PW)])
        self.assertEqual(r["errno"], 0, r)

    def tearDown(self):
        self.c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def server_log(self):
        return read_whole(self.srv.log).decode(errors="replace")

    def ioctl(self, cmd, data=b"", fd=0, length=0):
        return self.c.request(CMD_IOCTL, [("fd", INT64, fd), ("cmd", INT32, cmd),
                                          ("len", INT32, length), ("data", BINARY, data)])

    def status(self, r):
        self.assertEqual(sorted(r), ["errno", "errno_str"], "a reply of status and message")
        return r["errno"], r["errno_str"]

    def read_data(self):
        """The data field of a pread of the whole file, as the server sent it."""
        r = self.c.request(CMD_OPEN2, [("path", STRING, self.file), ("flag", INT32, 0),
                                       ("mode", INT32, 0)])
        self.assertEqual(r["errno"], 0, r)
        fd = r["fd"]
        r = self.c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, len(CONTENT)),
                                       ("offset", INT64, 0)])
        self.assertEqual((r["errno"], r["len"]), (0, len(CONTENT)), r)
        self.assertEqual(self.c.request(CMD_CLOSE, [("fd", INT64, fd)])["errno"], 0)
        return r["data"]


class Dispatch(IoctlCase):
    def test_ping_succeeds_whatever_it_carries(self):
        for data in (b"", b"\0", b"anything\tat all\0", bytes(range(256))):
            with self.subTest(data=data[:16]):
                self.assertEqual(self.status(self.ioctl(PING, data, fd=7, length=-1)), (0, ""))

    def test_unsupported_sub_codes(self):
        for cmd in (10031, 10003, 0, -1, 10099):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.status(self.ioctl(cmd, b"/tmp\0")),
                                 (EUNSUPPORTED, UNSUPPORTED))
        self.assertEqual(self.status(self.ioctl(PING)), (0, ""), "a success clears the record")
        self.assertIn("cmd=10031 error: unsupported command", self.server_log())

    def test_request_off_the_schema_gets_no_reply_and_the_session_goes_on(self):
        cases = (
            ("len missing", [("fd", INT64, 0), ("cmd", INT32, PING), ("data", BINARY, b"")]),
            ("cmd of another type", [("fd", INT64, 0), ("cmd", STRING, "10002"),
                                     ("len", INT32, 0), ("data", BINARY, b"")]),
            ("no fields", []),
        )
        for what, fields in cases:
            with self.subTest(what):
                self.c.send_raw(frame(CMD_IOCTL, encode_payload(fields)))
                # The next reply read answers the next request: had the bad
                # one been answered, its status reply would come first.
                r = self.c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, GET_CTX_ID),
                                                ("data", BINARY, b""), ("olen", INT32, 64)])
                self.assertEqual(r["errno"], 0, r)
                self.assertIn("data", r)
                self.assertGreater(int(r["data"].rstrip(b"\0")), 0)
        self.assertIn("blobmsg_parse ret=", self.server_log())
        self.assertEqual(self.status(self.ioctl(PING)), (0, ""))


class Compressor(IoctlCase):
    def test_choice_is_seen_in_the_data_of_reads(self):
        self.assertEqual(self.read_data(), CONTENT, "plain until a compressor is chosen")
        steps = (
            ("lz4", b"lz4\0", 0, LZ4),
            ("none", b"none\0", 0, CONTENT),
            ("lz4 again", b"lz4\0", 0, LZ4),
            ("unknown name keeps lz4", b"zstd\0", None, LZ4),
            ("name too long reopens lz4", b"n" * 16 + b"\0", 0, LZ4),
            ("name without its NUL", b"none", 0, CONTENT),
            ("unknown name keeps none", b"LZ4\0", None, CONTENT),
            ("text after the NUL is not read", b"lz4\0zstd", 0, LZ4),
            ("long field without a NUL reopens lz4", b"x" * 5000, 0, LZ4),
            ("empty name reopens lz4", b"", 0, LZ4),
        )
        for what, name, code, data in steps:
            with self.subTest(what):
                errno, text = self.status(self.ioctl(PACK, name))
                if code is None:
                    self.assertNotEqual(errno, 0, "a failed choice is never errno 0")
                    self.assertNotEqual(text, "")
                else:
                    self.assertEqual((errno, text), (code, ""))
                self.assertEqual(self.read_data(), data)


if __name__ == "__main__":
    unittest.main()
