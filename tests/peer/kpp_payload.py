"""Payloads of the kpp protocol, encoded and decoded with struct alone.

A payload is one attribute. Every attribute starts with a big-endian word:
bit 31 named form, bits 30-24 type, bits 23-0 raw length (the word and the
data, padding excluded). The named form follows the word with a big-endian
u16 name length N, the name, a NUL and zero bytes up to a 4-byte boundary, so
the data starts at 4 + ((N + 6) & ~3). Attributes follow one another at their
raw lengths rounded up to 4, padded with zero bytes.

A message is an unnamed root of type TABLE whose data is its named fields.

    payload = encode_payload([("fd", INT64, 3), ("len", INT32, 4096)])
    fields = decode_payload(payload)        # [Field("fd", INT64, 3), ...]
    to_dict(fields)["fd"]                   # 3

Values: the integer types take and give Python ints (decoded as signed),
STRING a str (or bytes) without its NUL, BINARY and UNSPEC bytes, TABLE a list
of (name, type, value) and ARRAY a list of (type, value) (members are named
attributes with the empty name).
"""

import collections
import struct

UNSPEC, ARRAY, TABLE, BINARY, STRING, INT64, INT32, INT16, INT8 = range(9)
TYPE_NAMES = ["unspec", "array", "table", "binary", "string", "int64", "int32", "int16", "int8"]

NAMED = 0x80000000
MAX_LEN = 0xFFFFFF

_INT_FORMATS = {INT64: ("q", "Q"), INT32: ("i", "I"), INT16: ("h", "H"), INT8: ("b", "B")}

Field = collections.namedtuple("Field", "name type value")


class PayloadError(ValueError):
    """Bytes that do not form a well-formed attribute."""


def pad4(n):
    return (n + 3) & ~3


def name_header_len(n):
    """Bytes between the header word and the data for a name of n bytes."""
    return (n + 6) & ~3


def _encode_data(type_, value):
    if type_ in _INT_FORMATS:
        signed, unsigned = _INT_FORMATS[type_]
        bits = struct.calcsize(unsigned) * 8
        if not -(1 << (bits - 1)) <= value < (1 << bits):
            raise ValueError("%d does not fit %s" % (value, TYPE_NAMES[type_]))
        return struct.pack(">" + unsigned, value & ((1 << bits) - 1))
    if type_ == STRING:
        text = value.encode() if isinstance(value, str) else bytes(value)
        return text + b"\0"
    if type_ == TABLE:
        return b"".join(encode_attr(t, v, n) for n, t, v in value)
    if type_ == ARRAY:
        return b"".join(encode_attr(t, v, "") for t, v in value)
    return bytes(value)


def encode_attr(type_, value, name=None):
    """One attribute with its padding; unnamed when name is None."""
    if not 0 <= type_ <= 0x7F:
        raise ValueError("type %d" % type_)
    data = _encode_data(type_, value)
    if name is None:
        head = b""
        flag = 0
    else:
        nb = name.encode() if isinstance(name, str) else bytes(name)
        hl = name_header_len(len(nb))
        head = struct.pack(">H", len(nb)) + nb + b"\0" * (hl - 2 - len(nb))
        flag = NAMED
    raw = 4 + len(head) + len(data)
    if raw > MAX_LEN:
        raise ValueError("attribute of %d bytes passes the 24-bit length" % raw)
    word = flag | (type_ << 24) | raw
    return struct.pack(">I", word) + head + data + b"\0" * (pad4(raw) - raw)


def encode_payload(fields, root_type=TABLE):
    """The root attribute (its header word first) of a message of fields,
    each (name, type, value)."""
    return encode_attr(root_type, fields)


def encode_fields(fields):
    """The root's data alone: the fields one after another."""
    return _encode_data(TABLE, fields)


def _check_data(type_, data):
    if type_ > INT8:
        raise PayloadError("type %d" % type_)
    if type_ == STRING and (not data or data[-1] != 0):
        raise PayloadError("string without its NUL")
    if type_ in _INT_FORMATS:
        size = struct.calcsize(_INT_FORMATS[type_][0])
        if len(data) != size:
            raise PayloadError("%s of %d bytes" % (TYPE_NAMES[type_], len(data)))


def _decode_value(type_, data):
    _check_data(type_, data)
    if type_ in _INT_FORMATS:
        return struct.unpack(">" + _INT_FORMATS[type_][0], data)[0]
    if type_ == STRING:
        return bytes(data[:-1]).decode("utf-8", "surrogateescape")
    if type_ == TABLE:
        return [tuple(f) for f in decode_fields(data)]
    if type_ == ARRAY:
        return [(f.type, f.value) for f in decode_fields(data)]
    return bytes(data)


def decode_attr(buf):
    """(Field, padded length) of the attribute at the start of buf; name is
    None for the unnamed form. Raises PayloadError when it is malformed or
    runs past buf."""
    if len(buf) < 4:
        raise PayloadError("short header")
    (word,) = struct.unpack_from(">I", buf)
    raw = word & MAX_LEN
    type_ = (word >> 24) & 0x7F
    if raw < 4 or raw > len(buf):
        raise PayloadError("raw length %d of %d bytes" % (raw, len(buf)))
    if not word & NAMED:
        return Field(None, type_, _decode_value(type_, buf[4:raw])), pad4(raw)
    if raw < 6:
        raise PayloadError("no room for the name length")
    (n,) = struct.unpack_from(">H", buf, 4)
    off = 4 + name_header_len(n)
    if off > raw:
        raise PayloadError("name of %d bytes passes the attribute" % n)
    if buf[6 + n] != 0:
        raise PayloadError("name without its NUL")
    name = bytes(buf[6:6 + n]).decode("utf-8", "surrogateescape")
    return Field(name, type_, _decode_value(type_, buf[off:raw])), pad4(raw)


def decode_fields(data):
    """The attributes of a container's data. As the server walks them, the
    walk stops at an attribute whose padded length is below 4 or passes the
    bytes left; what follows is ignored. Raises PayloadError for a malformed
    attribute inside the walk. Unnamed members come with the name None."""
    data = memoryview(bytes(data))
    out = []
    pos = 0
    while len(data) - pos >= 4:
        (word,) = struct.unpack_from(">I", data, pos)
        padded = pad4(word & MAX_LEN)
        if padded < 4 or padded > len(data) - pos:
            break
        field, _ = decode_attr(data[pos:pos + padded])
        out.append(field)
        pos += padded
    return out


def decode_payload(payload):
    """The fields of a message given as its root attribute."""
    if len(payload) < 4:
        raise PayloadError("short payload")
    (word,) = struct.unpack_from(">I", payload)
    raw = word & MAX_LEN
    if word & NAMED or raw < 4 or raw > len(payload):
        raise PayloadError("bad root word %08x for %d bytes" % (word, len(payload)))
    return decode_fields(payload[4:raw])


def to_dict(fields):
    """name -> value; the first field of a name wins, as in the server."""
    out = {}
    for f in fields:
        out.setdefault(f.name, f.value)
    return out
