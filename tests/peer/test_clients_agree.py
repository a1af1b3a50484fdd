"""The project's client (driven by kp_cli_run) and the independent Python peer
run the same commands against the same kp_test_srv with a real configuration
and challenge login; their results must agree command by command: status,
error code and text, data, stat fields and listings.

The two run in lockstep: kp_cli_run answers one line, then the peer runs the
same command, so both see the file tree in the same state (access times, the
only thing reading moves, are left out on both sides).

KP_TEST_SRV names the server program, KP_CLI_RUN the client driver (by
default the one beside the server program); KP_TEST_TMP a scratch folder."""

import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

import lz4.block

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from test_login import challenge_login  # noqa: E402

# Built beside the server program unless named.
CLI_RUN = os.environ.get("KP_CLI_RUN") or os.path.join(
    os.path.dirname(os.environ.get("KP_TEST_SRV", "")), "kp_cli_run")
WAIT = 60.0

CMD = dict(lsblk=3, info=4, statfs=5, stat=6, stat2=7, ioctl2=8, lsetxattr=9, open=10, close=11,
           read=12, write=13, fsync=14, seek=15, ftruncate=16, finfo=19, ioctl=20, fstat=21,
           futime=22, flock=23, wopen=24, open2=25, fstat2=26, futime2=27, lstat2=28, pread=29, pwrite=30, opendir=41,
           readdir=42, closedir=43, readdir2=44, opendir2=45, pwritx=50)
PACK, PING, LDIRENT, PWRITEX = 10001, 10002, 10006, 10108
LDIRENT_ROOM = 0x80000
EOVERFLOW = -41
ENEWER, NEWER = -12, "not supported, please upgrade kpmo to the latest version"
READDIR_LEN = 0x200000

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"  # writes and lists devices, only below data/
BOB, BOB_PW = "bob", "bob-pw.3"  # reads only, no device list

U32, U64 = (1 << 32) - 1, (1 << 64) - 1


def s64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def escape(text):
    table = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
    return "".join(table.get(c, c) for c in text)


def unescape(text):
    out, i = [], 0
    table = {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in table:
            out.append(table[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def version(text):
    return tuple(int(v) for v in text.split(".") if v.isdigit())


def stat_of_reply(r, long_form):
    """The stat fields the driver prints, from a stat reply; the short form
    has no nanoseconds and none of the st_ numbers (0 then)."""
    g = (lambda k, mask: r[k] & mask if long_form else 0)
    return {"type": r["type"] & U32, "mode": r["attrib_mode"] & U32, "uid": r["uid"] & U32,
            "gid": r["gid"] & U32, "size": r["len"] & U64,
            "mtime": [s64(r["time_write"] & U64), g("time_write_ns", U32)],
            "ctime": [s64(r["time_create"] & U64), g("time_create_ns", U32)],
            "nlink": g("st_nlink", U64), "dev": g("st_dev", U64), "rdev": g("st_rdev", U64),
            "ino": g("st_ino", U64), "blksize": s64(g("st_blksize", U64)),
            "blocks": g("st_blocks", U64)}


def stat_of_line(f):
    """The same fields from a listing line: 19 fields, or 10 in the short
    form."""
    if len(f) == 10:
        n = [int(v) for v in f[:8]] + [0] * 9
    else:
        n = [int(v) for v in f[:17]]
    return {"type": n[0], "mode": n[1], "uid": n[2], "gid": n[3], "size": n[7],
            "mtime": [n[5], n[9]], "ctime": [n[6], n[10]], "nlink": n[11], "dev": n[12],
            "rdev": n[13], "ino": n[14], "blksize": n[15], "blocks": n[16]}


class Peer:
    """The same commands through the Python peer, answered in the driver's
    form. Sends what the project's client chooses for the server's version:
    the long stat forms from 1.5.3, positioned reads and writes from 1.6.4,
    opendir2 from 1.8.5, pwritex as command pwritx from 1.5.2 and through
    ioctl2 from 1.6.2."""

    def __init__(self, port, user, pw, server_version, tls=None):
        v = version(server_version)
        self.long = v >= (1, 5, 3)
        self.positioned = v >= (1, 6, 4)
        self.opendir2 = v >= (1, 8, 5)
        self.pwritex = "ioctl2" if v >= (1, 6, 2) else "pwritx" if v >= (1, 5, 2) else None
        self.c = Client(port, tls=tls, timeout=WAIT)
        key, r = challenge_login(self.c, user, pw)
        assert r["errno"] == 0, r
        r = self.ioctl_req(PACK, b"lz4\0")
        assert r["errno"] == 0, r
        self.packed = True
        self.fd = None
        self.pos = 0
        self.dir = None

    def close(self):
        self.c.close()

    def req(self, name, fields=()):
        return self.c.request(CMD[name], fields)

    def ioctl_req(self, code, data, fd=0):
        return self.req("ioctl", [("fd", INT64, fd), ("cmd", INT32, code), ("len", INT32, 0),
                                  ("data", BINARY, data)])

    def ioctl2_req(self, code, data, room, fd=0):
        return self.req("ioctl2", [("fd", INT64, fd), ("cmd", INT32, code),
                                   ("data", BINARY, data), ("olen", INT32, room)])

    @staticmethod
    def answer(cmd, r, ret=0, **out):
        """The driver's line for a reply r: failed when errno is not 0."""
        if r is not None and r["errno"] != 0:
            return {"cmd": cmd, "ret": -1, "errno": r["errno"], "msg": r["errno_str"], **out}
        return {"cmd": cmd, "ret": ret, "errno": 0, "msg": "", **out}

    def unpack(self, data, n):
        if not self.packed or n == 0:
            return data[:n]
        return lz4.block.decompress(data, uncompressed_size=n)

    def run(self, words):
        cmd, a = words[0], words[1:]
        arg = (lambda i: a[i] if i < len(a) else "")
        num = (lambda i: int(arg(i), 0))
        if cmd == "info":
            r = self.req("info", [("param", STRING, "")])
            return self.answer(cmd, r, info=r.get("info", "") if r["errno"] == 0 else "")
        if cmd == "ping":
            return self.answer(cmd, self.ioctl_req(PING, b""))
        if cmd == "lsblk":
            r = self.req("lsblk", [("param", STRING, "")])
            return self.answer(cmd, r, lsblk=r.get("lsblk", "") if r["errno"] == 0 else "")
        if cmd in ("stat", "lstat"):
            name = "lstat2" if cmd == "lstat" else "stat2" if self.long else "stat"
            r = self.req(name, [("path", STRING, arg(0))])
            if r["errno"] != 0:
                return self.answer(cmd, r)
            return self.answer(cmd, r, stat=stat_of_reply(r, self.long))
        if cmd == "statfs":
            r = self.req("statfs", [("path", STRING, arg(0))])
            if r["errno"] != 0:
                return self.answer(cmd, r)
            return self.answer(cmd, r, name_max=r["name_len"] & U32, total=r["total_bytes"] & U64,
                               type=r["fs_name"][:15])
        if cmd in ("open", "open2", "wopen"):
            if self.fd is not None:
                self.req("close", [("fd", INT64, self.fd)])
                self.fd = None
            if cmd == "wopen":
                access = int(arg(1), 16)
                r = self.req("wopen", [
                    ("path", STRING, arg(0)),
                    ("desire_access", INT32, access - (1 << 32) if access >= 1 << 31 else access),
                    ("share_mode", INT32, 3), ("sec_attrib", STRING, ""),
                    ("creat_disp", INT32, num(2)), ("flag_attrib", INT32, 0x80),
                    ("temp_handle", INT64, 0)])
            elif cmd == "open":
                flags = int(arg(1), 16)
                flags = flags - (1 << 32) if flags >= 1 << 31 else flags
                r = self.req("open", [("path", STRING, arg(0)), ("mode", INT64, flags)])
            else:
                r = self.req("open2", [("path", STRING, arg(0)), ("flag", INT32, int(arg(1), 16)),
                                       ("mode", INT32, int(arg(2), 8))])
            if r["errno"] == 0:
                self.fd, self.pos = r["fd"], 0
                return self.answer(cmd, r)
            # The client names the file in its message.
            return self.answer(cmd, dict(r, errno_str="%s: %s" % (r["errno_str"], arg(0))))
        if cmd == "lsetxattr":
            value = bytes.fromhex(arg(2))
            body = lz4.block.compress(value, store_size=False) if self.packed and value else value
            r = self.req("lsetxattr", [("path", STRING, arg(0)), ("name", STRING, arg(1)),
                                       ("flags", INT32, num(3)), ("len", INT32, len(value)),
                                       ("data", BINARY, body)])
            return self.answer(cmd, r)
        if cmd == "ldirent":
            text = "%s\t%x\0" % (escape(arg(0)), int(arg(1), 16))
            r = self.ioctl2_req(LDIRENT, text.encode(), LDIRENT_ROOM)
            if r["errno"] != 0:
                return self.answer(cmd, r)
            line = r["data"].split(b"\n")[0].rstrip(b"\0").decode("utf-8", "surrogateescape")
            f = line.split("\t")
            return self.answer(cmd, r, entry={"name": unescape(f[-2]), "target": unescape(f[-1]),
                                              "stat": stat_of_line(f)})
        if cmd == "close":
            r = self.req("close", [("fd", INT64, self.fd)])
            self.fd = None
            return self.answer(cmd, r)
        if cmd == "pread":
            n, off = num(0), num(1)
            r = self.place(off)
            if r is not None:
                return self.answer(cmd, r)
            if off >= 0 and self.positioned:
                r = self.req("pread", [("fd", INT64, self.fd), ("len", INT32, n),
                                       ("offset", INT64, self.pos)])
            else:
                r = self.req("read", [("fd", INT64, self.fd), ("len", INT32, n)])
            if r["errno"] != 0:
                return self.answer(cmd, r)
            data = self.unpack(r["data"], r["len"])
            self.pos += len(data)
            return self.answer(cmd, r, ret=len(data), data=data.hex())
        if cmd == "pwrite":
            data, off = bytes.fromhex(arg(0)), num(1)
            body = lz4.block.compress(data, store_size=False) if self.packed else data
            fields = [("fd", INT64, self.fd), ("flags", INT32, 0), ("len", INT32, len(data))]
            r = self.place(off)
            if r is not None:
                return self.answer(cmd, r)
            if off >= 0 and self.positioned:
                r = self.req("pwrite", fields + [("offset", INT64, self.pos),
                                                 ("data", BINARY, body)])
            else:
                r = self.req("write", fields + [("data", BINARY, body)])
            if r["errno"] != 0:
                return self.answer(cmd, r)
            self.pos += r["len"]
            return self.answer(cmd, r, ret=r["len"])
        if cmd == "seek":
            r = self.seek(num(0), num(1))
            return self.answer(cmd, r, ret=self.pos)
        if cmd == "fsync":
            return self.answer(cmd, self.req("fsync", [("fd", INT64, self.fd)]))
        if cmd == "ftruncate":
            r = self.req("ftruncate", [("fd", INT64, self.fd), ("len", INT64, num(0))])
            if r["errno"] == 0:
                r = self.seek(0, 1)  # the server may have moved its position
            return self.answer(cmd, r)
        if cmd == "finfo":
            r = self.req("finfo", [("fd", INT64, self.fd)])
            if r["errno"] != 0:
                return self.answer(cmd, r)
            return self.answer(cmd, r, type=r["type"] & U32, size=r["len"] & U64,
                               offset=r["offset"] & U64, sector_bytes=r["sector_bytes"] & U32,
                               model=r.get("info", "")[:127])
        if cmd == "fstat":
            r = self.req("fstat2" if self.long else "fstat", [("fd", INT64, self.fd)])
            if r["errno"] != 0:
                return self.answer(cmd, r)
            return self.answer(cmd, r, stat=stat_of_reply(r, self.long))
        if cmd == "futime":
            fields = [("fd", INT64, self.fd), ("time_access", INT64, num(0)),
                      ("time_write", INT64, num(2)), ("time_create", INT64, 0)]
            if not self.long:
                return self.answer(cmd, self.req("futime", fields))
            return self.answer(cmd, self.req("futime2", fields + [
                ("time_access_ns", INT32, num(1)), ("time_write_ns", INT32, num(3)),
                ("time_create_ns", INT32, 0)]))
        if cmd == "flock":
            r = self.req("flock", [("fd", INT64, self.fd), ("type", INT32, num(0)),
                                   ("offset", INT64, num(1)), ("len", INT64, num(2))])
            return self.answer(cmd, r)
        if cmd == "pwritex":
            if self.pwritex is None:
                return {"cmd": cmd, "ret": -1, "errno": ENEWER, "msg": NEWER}
            if self.pwritex == "pwritx":
                r = self.req("pwritx", [("fd", INT64, self.fd), ("mode", INT32, num(0)),
                                        ("len", INT32, num(1)), ("offset", INT64, num(2))])
                return self.answer(cmd, r, ret=r.get("len", -1))
            text = b"%d\t%d\0" % (num(2), num(1))
            r = self.ioctl2_req(PWRITEX, text, 512, fd=self.fd)
            if r["errno"] != 0:
                return self.answer(cmd, r)
            return self.answer(cmd, r, ret=int(r["data"].rstrip(b"\0")))
        if cmd == "opendir":
            if self.dir is not None:
                self.req("closedir", [("fd", INT64, self.dir)])
                self.dir = None
            fields = [("path", STRING, arg(0)), ("pattern", STRING, arg(1))]
            if self.opendir2:
                r = self.req("opendir2", fields + [("flag", INT32, 0)])
            else:
                r = self.req("opendir", fields)
            if r["errno"] == 0:
                self.dir = r["fd"]
            return self.answer(cmd, r)
        if cmd == "readdir":
            return self.readdir_all(cmd)
        if cmd == "closedir":
            r = self.req("closedir", [("fd", INT64, self.dir)])
            self.dir = None
            return self.answer(cmd, r)
        if cmd == "ioctl":
            text = arg(1).encode()
            r = self.ioctl_req(num(0), text + b"\0")
            if num(0) == PACK and r["errno"] == 0:
                self.packed = text == b"lz4"
            return self.answer(cmd, r)
        if cmd == "ioctl2":
            room = num(1)
            r = self.ioctl2_req(num(0), arg(2).encode() + b"\0", room)
            data = r.get("data", b"")
            if r["errno"] == 0 and len(data) > room:
                return {"cmd": cmd, "ret": -1, "errno": EOVERFLOW,
                        "msg": "answer cut to %u of %u bytes" % (room, len(data)),
                        "data": data[:room].hex()}
            return self.answer(cmd, r, data=data[:room].hex())
        raise ValueError("no such command " + cmd)

    def place(self, offset):
        """Takes a given offset as the position; a server without positioned
        reads and writes is moved there first. None, or the failed reply."""
        if offset < 0:
            return None
        if not self.positioned:
            r = self.seek(offset, 0)
            if r["errno"] != 0:
                return r
        self.pos = offset
        return None

    def seek(self, offset, whence):
        r = self.req("seek", [("fd", INT64, self.fd), ("offset", INT64, offset),
                              ("mode", INT64, whence)])
        if r["errno"] == 0:
            self.pos = r["offset"] & U64
        return r

    def readdir_all(self, cmd):
        entries = []
        while True:
            r = self.req("readdir2" if self.long else "readdir",
                         [("fd", INT64, self.dir), ("len", INT32, READDIR_LEN)])
            if r["errno"] != 0:
                return self.answer(cmd, r, entries=[])
            text = self.unpack(r["data"], r["len"]).rstrip(b"\0").decode("utf-8",
                                                                          "surrogateescape")
            lines = text.split("\n")[:-1]
            done = "" in lines
            for line in lines[:lines.index("")] if done else lines:
                f = line.split("\t")
                entries.append({"name": unescape(f[-2]), "target": unescape(f[-1]),
                                "stat": stat_of_line(f)})
            if done or not lines:
                break
        entries.sort(key=lambda e: json.dumps(e))
        return self.answer(cmd, None, ret=len(entries), entries=entries)


class Driver:
    """kp_cli_run on one connection, fed one line at a time."""

    def __init__(self, url, ca_file=None):
        self.log = tempfile.TemporaryFile(dir=os.environ.get("KP_TEST_TMP") or None)
        args = [CLI_RUN, url] + ([ca_file] if ca_file else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)

    def run(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            self.log.seek(0)
            raise AssertionError("kp_cli_run ended at [%s]: %s"
                                 % (line, self.log.read().decode(errors="replace")[-4000:]))
        return json.loads(out)

    def finish(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()
        self.log.close()
        return rc


# Answers that show the whole machine or a file system other tests write
# on, not only what the test made.
MACHINE_WIDE = {"lsblk", "statfs"}


class ClientsAgree(unittest.TestCase):
    server_version = "1.8.12.0"
    tls = False

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="agree.", dir=os.environ.get("KP_TEST_TMP") or None)
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(self.data, "sub", "deeper"))
        with open(os.path.join(self.data, "a.txt"), "wb") as f:
            f.write(b"hello, both clients\n" * 50)
        for name in ("b", "c"):
            with open(os.path.join(self.data, "sub", name), "wb") as f:
                f.write(name.encode() * 300)
        os.symlink("../a.txt", os.path.join(self.data, "sub", "to_a"))
        with open(os.path.join(self.tmp, "outside"), "wb") as f:
            f.write(b"not for alice")
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\nlsblk_enable=1\npath_allow_rule=%s/\n"
                    % (ALICE, ALICE_PW, self.data))
            f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (BOB, BOB_PW))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        args = ["--conf", conf, "--ver", self.server_version]
        if self.tls:
            self.key = os.path.join(self.tmp, "kpmo.key")
            self.crt = os.path.join(self.tmp, "kpmo.crt")
            subprocess.run([frames.SRV, "--make-cert", self.key, self.crt], check=True)
            args += ["--kpps", "0", "--cert", self.crt, "--key", self.key]
        self.srv = frames.Server(*args)

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def agree(self, user, pw, script):
        if self.tls:
            # The self-signed certificate verifies itself; it names no host.
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.load_verify_locations(self.crt)
            driver = Driver("kpps://%s:%s@127.0.0.1:%d/" % (user, pw, self.srv.kpps), self.crt)
            peer = Peer(self.srv.kpps, user, pw, self.server_version, ctx)
        else:
            driver = Driver("kpp://%s:%s@127.0.0.1:%d/" % (user, pw, self.srv.kpp))
            peer = Peer(self.srv.kpp, user, pw, self.server_version)
        failed = False
        try:
            for line in script:
                line = line.replace("$D", self.data).replace("$T", self.tmp)
                got = driver.run(line)
                want = peer.run(line.split())
                # Another test may mount a device or fill the disk between
                # the two asks: both are asked again until the machine held
                # still between them.
                for _ in range(50):
                    if line.split()[0] not in MACHINE_WIDE or got == want:
                        break
                    got = driver.run(line)
                    want = peer.run(line.split())
                failed = failed or got["ret"] < 0
                with self.subTest(line=line):
                    self.assertEqual(got, want)
        finally:
            peer.close()
            # The driver's exit code says whether a command failed.
            self.assertEqual(driver.finish(), 1 if failed else 0)

    def test_files_dirs_and_queries(self):
        self.agree(ALICE, ALICE_PW, [
            "info", "ping", "lsblk",
            "stat $D/a.txt", "stat $D/sub", "lstat $D/sub/to_a", "stat $D/sub/to_a",
            "statfs $D",
            # A new file: writes at given places and at the position.
            "open2 $D/new.bin 16 644",
            "pwrite 00010203040506070809 0", "pwrite 414243 -1", "pwrite 7a7a 100",
            "fstat", "finfo", "pread 200 0", "pread 4 -1", "seek 3 0", "pread 5 -1",
            "seek 0 2", "ftruncate 50", "finfo", "pread 100 40", "fsync",
            # Shared locks: both clients hold the range at once.
            "futime 1600000000 5 1600000001 123456789", "fstat", "flock 1 0 10",
            "flock 3 0 10", "pwritex 0 4096 0", "close",
            # An existing file through the other open, plain data.
            "ioctl 10001 none", "open $D/a.txt 1", "pread 64 0", "pread 2000 900", "finfo",
            "close", "ioctl 10001 lz4", "open $D/a.txt 1", "pread 1000 3", "close",
            # The other open and attributes of the path itself.
            "wopen $D/a.txt 80000000 3", "pread 16 0", "close", "wopen $D/missing 80000000 3",
            "lsetxattr $D/a.txt user.agree 6869 0", "lsetxattr $D/missing user.agree 6869 0",
            "lsetxattr $T/outside user.agree 6869 0", "ldirent $D/a.txt 0",
            # Listings.
            "opendir $D/sub", "readdir", "closedir", "opendir $D/sub ?", "readdir", "closedir",
            "opendir $D", "readdir", "closedir",
            # Namespaces.
            "ioctl 10002", "ioctl 10031 x", "ioctl 10001 zstd", "open $D/a.txt 1", "pread 30 0",
            "close", "ioctl2 10 256", "ioctl2 10 8", "ioctl2 10031 64",
            # Failures: missing names, refused by the rules, bad handles.
            "stat $D/missing", "lstat $D/missing", "open2 $D/missing 0 0", "opendir $D/missing",
            "statfs $D/missing", "stat $T/outside", "open2 $T/outside 0 0", "opendir $T",
            "open $T/outside 1",
        ])

    def test_read_only_user(self):
        self.agree(BOB, BOB_PW, [
            "stat $D/a.txt", "open2 $D/a.txt 0 0", "pread 10 5", "fstat", "pwrite 6162 0",
            "ftruncate 1", "futime 1600000000 0 1600000000 0", "close",
            "open2 $D/a.txt 2 0", "open2 $D/fresh 16 644", "stat $D/fresh",
            "wopen $D/a.txt 40000000 3", "lsetxattr $D/a.txt user.agree 6869 0", "opendir $D/sub",
            "readdir", "closedir", "ioctl 10002", "lsblk",
        ])
        with open(os.path.join(self.data, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello, both clients\n" * 50, "the file is unchanged")



class ClientsAgreeOverKpps(ClientsAgree):
    tls = True

    def test_trust_from_the_environment(self):
        # Without settings made by a call, the client's trust comes from the
        # environment: the authority file, and the host check (on unless 0).
        url = "kpps://%s:%s@127.0.0.1:%d/" % (ALICE, ALICE_PW, self.srv.kpps)
        rows = [
            ({"KP_TLS_CA_FILE": self.crt, "KP_TLS_CHECK_HOST": "0"}, 0),
            ({"KP_TLS_CHECK_HOST": "0"}, 1),  # nothing trusted
            ({"KP_TLS_CA_FILE": self.crt}, 0),  # the certificate names 127.0.0.1
        ]
        for extra, rc in rows:
            env = {k: v for k, v in os.environ.items() if not k.startswith("KP_TLS_")}
            env.update(extra)
            with self.subTest(env=extra):
                p = subprocess.run([CLI_RUN, url], input="info\n", capture_output=True,
                                   text=True, env=env, timeout=WAIT)
                self.assertEqual(p.returncode, rc, p.stdout)
                first = json.loads(p.stdout.splitlines()[0])
                self.assertEqual(first["cmd"], "info" if rc == 0 else "connect")
                self.assertEqual(first["ret"], 0 if rc == 0 else -1)


# Older servers: the client picks the older commands and forms (short stat
# records, reads and writes after a seek, opendir, pwritx or none at all).
class ClientsAgreeOn162(ClientsAgree):
    server_version = "1.6.2"


class ClientsAgreeOn152(ClientsAgree):
    server_version = "1.5.2"


class ClientsAgreeUnversioned(ClientsAgree):
    server_version = ""


if __name__ == "__main__":
    unittest.main()
