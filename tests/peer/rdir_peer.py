"""Listing sessions (ioctl2 10120-10123) and multi-file sessions as the
Python peer speaks them, and python's own view of the entries they list:
the tab form of names, the 17 fields of an entry record, the events of a
tree listing and the walk it promises."""

import os
import stat

from kpp_client import Client
from kpp_payload import BINARY, INT32, INT64, STRING

WAIT = 60.0
CMD_IOCTL2 = 8
RDIR_OPEN, RDIR_READ, MFILE_RET = 10120, 10123, 10132
T_DIR, T_FILE, T_DEV, T_LINK, T_SPARSE = 1, 2, 3, 0x100, 0x400

ESC = {0: b"\\0", 8: b"\\b", 9: b"\\t", 10: b"\\n", 12: b"\\f", 13: b"\\r", 92: b"\\\\"}
UNESC = {ord(k[1:]): v for v, k in ESC.items()}


def esc(raw):
    """The tab form of bytes."""
    out = bytearray()
    for c in raw:
        if c in ESC:
            out += ESC[c]
        elif c < 0x20:
            out += b"\\" + bytes([c])
        else:
            out.append(c)
    return bytes(out)


def unesc(field):
    """The bytes a field in the tab form stands for; ValueError for a field
    that esc would not have written."""
    out = bytearray()
    i = 0
    while i < len(field):
        c = field[i]
        i += 1
        if c < 0x20:
            raise ValueError("raw control byte in %r" % field)
        if c != 0x5C:
            out.append(c)
            continue
        if i == len(field):
            raise ValueError("a backslash ends %r" % field)
        n = field[i]
        i += 1
        if n in UNESC:
            out.append(UNESC[n])
        elif n < 0x20 and n not in ESC:
            out.append(n)
        else:
            raise ValueError("\\%c is no escape of the tab form in %r" % (n, field))
    return bytes(out)


def kind(mode):
    if stat.S_ISDIR(mode):
        return T_DIR
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
        return T_DEV
    return T_FILE


def expected(folder, name, with_xattr):
    """python's view of one entry as the 17 fields of its record (bytes)."""
    full = os.path.join(folder, name)
    st = os.lstat(full)
    t = kind(st.st_mode)
    target = b""
    if stat.S_ISLNK(st.st_mode):
        target = os.readlink(full)
        try:
            t = kind(os.stat(full).st_mode)
        except OSError:
            pass
        t |= T_LINK
    if not stat.S_ISDIR(st.st_mode) and st.st_size > st.st_blocks * 512:
        t |= T_SPARSE
    xattr = b""
    if with_xattr and not stat.S_ISLNK(st.st_mode):
        try:
            names = sorted(os.listxattr(full, follow_symlinks=False))
        except OSError:
            names = []
        lines = b""
        for n in names:
            if not n.startswith("user."):
                continue
            v = os.getxattr(full, n, follow_symlinks=False)
            lines += n.encode() + b"\tX\t" + str(len(v)).encode() + b"\n"
        xattr = esc(lines)
    size = 0 if stat.S_ISLNK(st.st_mode) else st.st_size
    vals = [esc(name), esc(target), b"%x" % t, b"%x" % st.st_mode, b"80", b"%d" % size,
            b"%x" % (st.st_ctime_ns // 10**9), b"%x" % (st.st_mtime_ns // 10**9),
            b"%x" % (st.st_atime_ns // 10**9), b"%d" % st.st_uid, b"%d" % st.st_gid,
            b"%d" % st.st_nlink, b"0", b"%x" % st.st_ino, b"%x" % st.st_dev, xattr, b""]
    return vals


def comparable(fields):
    """Access times blanked where listing moves them (folders, links)."""
    out = list(fields)
    t = int(out[2], 16)
    if t & T_LINK or t & 0xff == T_DIR:
        out[8] = b"*"
    return out


def parse_tree(data):
    """(kind, value) events of a tree listing: ("O", path), ("D"|"F", fields),
    ("R"|"E"|"X", code) and ("END", None)."""
    events = []
    i = 0
    while i < len(data):
        if data[i:i + 1] == b"\r":
            events.append(("END", None))
            i += 1
            continue
        tag = data[i:i + 2]
        if tag in (b"O ", b"D ", b"F "):
            j = data.index(b"\n", i)
            body = data[i + 2:j]
            events.append((tag[:1].decode(), body if tag == b"O " else body.split(b"\t")))
        else:
            j = data.index(b"\r", i)
            events.append((data[i:i + 1].decode(), int(data[i + 2:j])))
        i = j + 1
    return events


def bfs(root, hidden=()):
    """The walk python expects: (relative folder, sorted dirs, sorted others)."""
    order, todo = [], [b""]
    while todo:
        rel = todo.pop(0)
        folder = root + rel
        names = [n for n in os.listdir(folder) if os.path.join(folder, n) not in hidden]
        dirs = sorted(n for n in names if stat.S_ISDIR(os.lstat(os.path.join(folder, n)).st_mode))
        others = sorted(n for n in names if n not in dirs)
        order.append((rel, dirs, others))
        todo += [rel + b"/" + d for d in dirs]
    return order


class Conn:
    def __init__(self, port, user, pw):
        self.c = Client(port, timeout=WAIT)
        r = self.c.request(1, [("user", STRING, user), ("passwd", STRING, pw)])
        assert r["errno"] == 0, r

    def close(self):
        self.c.close()

    def ioctl2(self, code, data=b"", olen=0):
        if isinstance(data, str):
            data = data.encode()
        return self.c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, code),
                                           ("data", BINARY, data + b"\0"), ("olen", INT32, olen)])

    def rdir_open(self, root, flags, wait=20000, lists=("", "", "", ""), algo=b"", limit=-1):
        text = esc(root) + b"\t%x\t%d\t" % (flags, wait) + b"\t".join(
            esc(x.encode()) for x in lists) + b"\t\t" + algo + b"\t%d" % limit
        return self.ioctl2(RDIR_OPEN, text)

    def tree(self, olen=1 << 16):
        data = b""
        while not data.endswith(b"\r\r"):
            r = self.ioctl2(RDIR_READ, olen=olen)
            assert r["errno"] == 0, r
            assert r["data"], "the listing stopped: %r" % data[-200:]
            data += r["data"]
        return data

    def mfile_list(self, code, base, items):
        """items: raw bytes joined by newlines; names already escaped once."""
        text = (esc(base) if base is not None else b"") + b"\t" + esc(items)
        return self.ioctl2(code, text)

    def results(self, want=1, olen=1 << 20):
        """Results as they come, until want bytes came or a read answers
        nothing: a list's results may arrive over several reads."""
        data = b""
        while len(data) < want:
            r = self.ioctl2(MFILE_RET, olen=olen)
            assert r["errno"] == 0, r
            if not r["data"]:
                break
            data += r["data"]
        return data
