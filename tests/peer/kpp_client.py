"""A kpp protocol client for the tests, written from the frame byte format.

A frame is an 8-byte header and the body of the payload's root attribute:

    0 'K'  1 'P'  2 version (1 request, 2 reply)  3 command (0xFF in replies)
    4..7   the root's header word, big-endian: bits 30-24 type (2 for a
           table), bits 23-0 raw length with the word itself

then raw length - 4 body bytes, the raw length rounded up to 4.

Payloads are built and read with kpp_payload; this module moves frames over
plain TCP (kpp) or TLS (kpps) and can send any crafted bytes.
"""

import socket
import ssl
import struct

import kpp_payload

HEAD = struct.Struct(">2sBBI")
VER_REQUEST = 1
VER_REPLY = 2
CMD_REPLY = 0xFF
LEN_MASK = 0xFFFFFF
EMPTY_ROOT = struct.pack(">I", (2 << 24) | 4)


class Closed(Exception):
    """The server closed the connection."""


def padded(raw_len):
    return (raw_len + 3) & ~3


def frame(cmd, root, version=VER_REQUEST):
    """The frame of a root attribute (its header word first)."""
    word = struct.unpack(">I", root[:4])[0]
    return HEAD.pack(b"KP", version, cmd, word) + root[4:padded(word & LEN_MASK)]


def raw_frame(cmd, raw_len, body=b"", magic=b"KP", version=VER_REQUEST, rtype=2):
    """A frame with any root length and body, for crafted input."""
    return HEAD.pack(magic, version, cmd, (rtype << 24) | (raw_len & LEN_MASK)) + body


class Client:
    def __init__(self, port, host="127.0.0.1", tls=None, timeout=10.0):
        """tls: None for kpp, or an ssl.SSLContext for kpps."""
        sock = socket.create_connection((host, port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls is not None:
            sock = tls.wrap_socket(sock, server_hostname=host)
        self.sock = sock

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def _read(self, n):
        out = bytearray()
        while len(out) < n:
            try:
                part = self.sock.recv(n - len(out))
            except ConnectionResetError:
                part = b""
            if not part:
                raise Closed("closed after %d of %d bytes" % (len(out), n))
            out += part
        return bytes(out)

    def recv_frame(self):
        """(version, command, root bytes with the header word first)."""
        magic, version, cmd, word = HEAD.unpack(self._read(HEAD.size))
        if magic != b"KP":
            raise ValueError("bad magic %r" % magic)
        plen = padded(word & LEN_MASK)
        if plen < 4:
            raise ValueError("root length %d" % (word & LEN_MASK))
        return version, cmd, struct.pack(">I", word) + self._read(plen - 4)

    def request(self, cmd, fields=()):
        """Sends a request of (name, type, value) fields; the decoded reply."""
        self.send_raw(frame(cmd, kpp_payload.encode_payload(list(fields))))
        return self.reply()

    def reply(self):
        version, cmd, root = self.recv_frame()
        if version != VER_REPLY or cmd != CMD_REPLY:
            raise ValueError("not a reply: version %d command %d" % (version, cmd))
        return kpp_payload.to_dict(kpp_payload.decode_payload(root))

    def wait_closed(self):
        """True when the server closes without sending anything more."""
        try:
            data = self.sock.recv(1)
        except (ConnectionResetError, ssl.SSLError):
            return True
        return data == b""
