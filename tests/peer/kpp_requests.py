"""Requests of the kpp protocol the peer tests send, one function a command.

Each sends one request on a kpp_client.Client and returns the decoded reply.
"""

from kpp_payload import BINARY, INT32, INT64, STRING


def open_(c, path, mode):
    return c.request(10, [("path", STRING, path), ("mode", INT64, mode)])


def open2(c, path, flag, mode=0o644):
    return c.request(25, [("path", STRING, path), ("flag", INT32, flag), ("mode", INT32, mode)])


def wopen(c, path, access, disp, share=3, attrib=0x80):
    return c.request(24, [("path", STRING, path), ("desire_access", INT32, access),
                          ("share_mode", INT32, share), ("sec_attrib", STRING, ""),
                          ("creat_disp", INT32, disp), ("flag_attrib", INT32, attrib),
                          ("temp_handle", INT64, 0)])


def opendir(c, path, pattern=""):
    return c.request(41, [("path", STRING, path), ("pattern", STRING, pattern)])


def opendir2(c, path, pattern="", flag=0):
    return c.request(45, [("path", STRING, path), ("pattern", STRING, pattern),
                          ("flag", INT32, flag)])


def close(c, fd):
    return c.request(11, [("fd", INT64, fd)])


def read(c, fd, n):
    return c.request(12, [("fd", INT64, fd), ("len", INT32, n)])


def write(c, fd, data):
    return c.request(13, [("fd", INT64, fd), ("flags", INT32, 0), ("len", INT32, len(data)),
                          ("data", BINARY, data)])


def ioctl(c, cmd, text, fd=0):
    """A path control code whose data is text (ended by a NUL here)."""
    return c.request(20, [("fd", INT64, fd), ("cmd", INT32, cmd), ("len", INT32, 0),
                          ("data", BINARY, text.encode() + b"\0")])
