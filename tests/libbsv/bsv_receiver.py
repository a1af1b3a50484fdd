#!/usr/bin/env python3
"""A receiver of binary log packets, written from the byte layout alone.

Usage: bsv_receiver.py [--key HEX] PACKET_FILE...

Each file holds one datagram. For each, prints "file=<name>" and then either
"error=<reason>" or the session fields and the inner log record's fields,
one "name=value" per line. Exits 1 when any packet was refused.

Packet: "bsv", flags (0x01 big-endian, 0x02 CRC-8 byte at the end, 0x04 bytes
4.. RC4-enciphered, high nibble the version 0), u16 total length, u16 record
type, the record, the CRC byte. The CRC-8 (polynomial 0x07, initial 0) covers
bytes 3 to the last record byte and is taken before encipherment.
"""
import struct
import sys


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def texts(data, count):
    """count NUL-ended texts from the start of data, and what follows them."""
    out = []
    for _ in range(count):
        end = data.index(b"\0")
        out.append(data[:end].decode("utf-8", "replace"))
        data = data[end + 1:]
    return out, data


def session(payload, order):
    sid, bid, stime, ver, app, os_id, arch, inner = struct.unpack(
        order + "QQQIHBBH", payload[:34])
    (host,), data = texts(payload[34:], 1)
    return [("sid", "0x%016x" % sid), ("bid", bid), ("stime", stime),
            ("ver_id", "0x%08x" % ver), ("app_id", app), ("os_id", os_id),
            ("arch_id", arch), ("type_id", inner), ("hostname", host)], inner, data


def log_record(rec, order):
    sec, usec, pid, tid, level = struct.unpack(order + "QIIIB", rec[:21])
    names = ["tag", "tid_name", "file", "line", "func", "msg"]
    vals, rest = texts(rec[21:], 6)
    if rest:
        raise ValueError("bytes after the record's texts")
    fields = [("rec.sec", sec), ("rec.usec", usec), ("rec.pid", pid),
              ("rec.tid", tid), ("rec.level", level)]
    return fields + [("rec." + n, repr(v)) for n, v in zip(names, vals)]


def receive(pkt, key):
    if len(pkt) < 16:
        return "len<16"
    if pkt[:3] != b"bsv":
        return "magic"
    flags = pkt[3]
    if flags >> 4:
        return "version"
    if flags & 0x04:
        pkt = pkt[:4] + rc4(key, pkt[4:])
    if flags & 0x02 and crc8(pkt[3:-1]) != pkt[-1]:
        return "crc"
    order = ">" if flags & 0x01 else "<"
    length, rtype = struct.unpack(order + "HH", pkt[4:8])
    if length != len(pkt):
        return "length"
    end = len(pkt) - 1 if flags & 0x02 else len(pkt)
    payload = pkt[8:end]
    out = [("flags", "0x%02x" % flags), ("type", rtype)]
    if rtype not in (5, 6):
        return out
    fields, inner, data = session(payload, order)
    out += fields
    if inner in (1, 2):
        out += log_record(data, ">" if inner == 2 else "<")
    else:
        out.append(("data_len", len(data)))
    return out


def main(argv):
    key = None
    if len(argv) > 2 and argv[1] == "--key":
        key = bytes.fromhex(argv[2])
        argv = argv[2:]
    ok = True
    for name in argv[1:]:
        with open(name, "rb") as f:
            pkt = f.read()
        print("file=%s" % name)
        try:
            res = receive(pkt, key)
        except (ValueError, struct.error, TypeError) as e:
            res = "malformed (%s)" % e
        if isinstance(res, str):
            print("error=%s" % res)
            ok = False
            continue
        for k, v in res:
            print("%s=%s" % (k, v))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
