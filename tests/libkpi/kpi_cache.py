#!/usr/bin/python3
"""Independent reader of a kpi cache file.

    kpi_cache.py <raw file> <cache file>

Prints "magic unit block_size raw_size count cached" and, on a second line,
the sha256 of the device the cache shows (raw bytes where a block is not
cached, the cache's copy where it is).
"""
import hashlib
import struct
import sys


def main():
    raw_path, cache_path = sys.argv[1], sys.argv[2]
    with open(cache_path, "rb") as f:
        cache = f.read()
    with open(raw_path, "rb") as f:
        raw = f.read()
    magic = cache[:4]
    order = {b"KPI0": ">", b"KPI1": "<"}[magic]
    _major, _minor, unit, block, raw_size = struct.unpack(order + "HHIIQ", cache[4:24])
    count = -(-raw_size // block)
    table = struct.unpack(order + "%dQ" % count, cache[24:24 + 8 * count])
    out = bytearray(raw[:raw_size])
    for b, at in enumerate(table):
        if at:
            n = min(block, raw_size - b * block)
            out[b * block:b * block + n] = cache[at:at + n]
    print(magic.decode(), unit, block, raw_size, count, sum(1 for t in table if t))
    print(hashlib.sha256(out).hexdigest())


main()
