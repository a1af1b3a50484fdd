#!/usr/bin/python3
"""Independent reader and writer of kpz images (python3-lz4).

    kpz_read.py read <image> <plain out>
        Walks the records from offset 64, unpacks each (lz4 block, or stored
        for pack type 0), writes the plain bytes to <plain out> and checks the
        trailing offset table (or, while writing, the "_off" side file)
        against the records' offsets. Prints one line:
        "magic pack_type block_len file_len records table_entries side_entries"
        and exits 1 with a reason on the first inconsistency.

    kpz_read.py write <plain in> <image> <magic> <pack_type> <block_len> <off_blksize> [table]
        Writes an image of <plain in> as the format describes, with the
        trailing table when "table" is given.
"""
import os
import struct
import sys

import lz4.block

HEAD = 64
TABLE_BIT = 0x80000000


def fail(msg):
    print("error: " + msg)
    sys.exit(1)


def unit_of(off_blksize, block_len):
    return off_blksize // block_len * block_len


def read(image, out_path):
    with open(image, "rb") as f:
        data = f.read()
    if len(data) < HEAD:
        fail("short header")
    magic = data[:4]
    order = {b"KPZ0": ">", b"KPZ1": "<"}.get(magic)
    if order is None:
        fail("magic %r" % magic)
    (major, minor, pack_type, block_len, sector_size, _r0, file_len, off_blksize, _r1,
     off_cache) = struct.unpack(order + "HHIIIIQIIQ", data[4:48])
    guid = data[48:64]
    if (major, minor) != (1, 0):
        fail("version %d.%d" % (major, minor))
    if not 1 <= block_len <= 0x40000000:
        fail("block_len %d" % block_len)
    end = off_cache if off_cache else len(data)
    plain = bytearray()
    offsets = []  # file offset of every record
    at = HEAD
    while len(plain) < file_len:
        if at + 4 > end:
            fail("records end at %d before file_len" % at)
        (z,) = struct.unpack(order + "I", data[at:at + 4])
        if z & TABLE_BIT or z == 0 or z > 2 * block_len:
            fail("record length 0x%x at %d" % (z, at))
        pad = (z + 3) // 4 * 4
        (z2,) = struct.unpack(order + "I", data[at + 4 + pad:at + 8 + pad])
        if z2 != z:
            fail("trailing length %d != %d at %d" % (z2, z, at))
        want = min(block_len, file_len - len(plain))
        body = data[at + 4:at + 4 + z]
        if any(data[at + 4 + z:at + 4 + pad]):
            fail("padding not zero at %d" % at)
        if pack_type == 1:
            block = lz4.block.decompress(body, uncompressed_size=want)
        elif pack_type == 0:
            block = body
        else:
            fail("pack_type %d" % pack_type)
        if len(block) != want:
            fail("record at %d holds %d bytes, %d expected" % (at, len(block), want))
        offsets.append(at)
        plain += block
        at += 8 + pad
    if at != end:
        fail("%d bytes after the records (table at %d)" % (end - at, end))
    unit = unit_of(off_blksize, block_len)
    want_entries = [offsets[i * unit // block_len] for i in range(1, len(offsets))
                    if i * unit // block_len < len(offsets)] if unit else []
    table_entries = -1
    if off_cache:
        (l0,) = struct.unpack(order + "I", data[off_cache:off_cache + 4])
        (l1,) = struct.unpack(order + "I", data[-4:])
        if l0 != l1 or not l0 & TABLE_BIT:
            fail("table framing %x %x" % (l0, l1))
        body_len = l0 & ~TABLE_BIT
        if body_len != len(data) - off_cache - 8 or body_len % 8:
            fail("table length %d" % body_len)
        entries = list(struct.unpack(order + "%dQ" % (body_len // 8),
                                     data[off_cache + 4:off_cache + 4 + body_len]))
        if entries != want_entries[:len(entries)] or len(entries) != len(want_entries):
            fail("table %s != records %s" % (entries[:8], want_entries[:8]))
        table_entries = len(entries)
    side_entries = -1
    side = image + "_off"
    if os.path.exists(side):
        with open(side, "rb") as f:
            s = f.read()
        if len(s) < 16 or len(s) % 8 or s[:16] != guid:
            fail("side file header")
        entries = list(struct.unpack(order + "%dQ" % ((len(s) - 16) // 8), s[16:]))
        if entries != want_entries[:len(entries)]:
            fail("side file %s != records %s" % (entries[:8], want_entries[:8]))
        side_entries = len(entries)
    with open(out_path, "wb") as f:
        f.write(plain)
    print("%s %d %d %d %d %d %d" % (magic.decode(), pack_type, block_len, file_len,
                                    len(offsets), table_entries, side_entries))


def write(plain_in, image, magic, pack_type, block_len, off_blksize, table):
    order = {"KPZ0": ">", "KPZ1": "<"}[magic]
    with open(plain_in, "rb") as f:
        plain = f.read()
    out = bytearray(HEAD)
    offsets = []
    for i in range(0, len(plain), block_len):
        block = plain[i:i + block_len]
        body = lz4.block.compress(block, store_size=False) if pack_type == 1 else block
        offsets.append(len(out))
        pad = (len(body) + 3) // 4 * 4 - len(body)
        out += struct.pack(order + "I", len(body)) + body + b"\0" * pad
        out += struct.pack(order + "I", len(body))
    unit = unit_of(off_blksize, block_len)
    entries = [offsets[i * unit // block_len] for i in range(1, len(offsets))
               if i * unit // block_len < len(offsets)]
    off_cache = 0
    if table and entries:
        off_cache = len(out)
        body = struct.pack(order + "%dQ" % len(entries), *entries)
        word = struct.pack(order + "I", len(body) | TABLE_BIT)
        out += word + body + word
    out[:64] = (magic.encode() + struct.pack(order + "HHIIIIQIIQ", 1, 0, pack_type, block_len,
                                             512, 0, len(plain), off_blksize, 0, off_cache)
                + bytes(range(16)))
    with open(image, "wb") as f:
        f.write(out)
    print(len(entries))


def main():
    if sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    else:
        write(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]),
              int(sys.argv[7]), len(sys.argv) > 8 and sys.argv[8] == "table")


main()
