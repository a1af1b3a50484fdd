#!/usr/bin/env python3
"""A model of Linux md's data layouts, written from md's placement rules
(raid0.c with its zones over members of different sizes, raid1.c, raid5.c
with RAID6 P+Q over GF(2^8) 0x11d, raid10.c near, far and offset copies,
linear). It reads the version-1.2 superblocks of the
members itself, so it also checks what they say.

  md_model.py fill  IMAGE MEMBER...   random array data into the members'
                                      data areas (with parity), and IMAGE
  md_model.py check IMAGE MEMBER...   the array read back from the members
                                      equals IMAGE and every parity block is
                                      right
Exit 0 when all holds; messages on stderr otherwise.
"""
import random
import struct
import sys

SB_MAGIC = 0xA92B4EFC
RAID0_LAYOUT_FEATURE = 0x1000
RAID0_ORIG, RAID0_ALT = 1, 2


def gf_tables():
    exp = [0] * 510
    log = [0] * 256
    x = 1
    for i in range(255):
        exp[i] = x
        log[x] = i
        x <<= 1
        if x & 0x100:
            x ^= 0x11D
    for i in range(255, 510):
        exp[i] = exp[i - 255]
    return exp, log


EXP, LOG = gf_tables()


def mul_table(g):
    return bytes(0 if a == 0 or g == 0 else EXP[LOG[a] + LOG[g]] for a in range(256))


def xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def read_sb(path):
    with open(path, "rb") as f:
        f.seek(4096)
        sb = f.read(4096)
    magic, major, features = struct.unpack_from("<III", sb, 0)
    if magic != SB_MAGIC or major != 1:
        sys.exit("%s: no md 1.2 superblock" % path)
    level, layout, size, chunk, raid_disks = struct.unpack_from("<iiQII", sb, 72)
    if level == 0 and not features & RAID0_LAYOUT_FEATURE:
        layout = -1  # md ignores the word: no layout was stored
    data_offset, data_size, sb_offset = struct.unpack_from("<QQQ", sb, 128)
    dev_number = struct.unpack_from("<I", sb, 160)[0]
    max_dev = struct.unpack_from("<I", sb, 220)[0]
    role = struct.unpack_from("<H", sb, 256 + 2 * dev_number)[0]
    # md's checksum, computed here on its own.
    length = 256 + 2 * max_dev
    words = list(struct.unpack_from("<%dI" % (length // 4), sb, 0))
    words[216 // 4] = 0
    total = sum(words)
    if length % 4 == 2:
        total += struct.unpack_from("<H", sb, length - 2)[0]
    csum = ((total & 0xFFFFFFFF) + (total >> 32)) & 0xFFFFFFFF
    if csum != struct.unpack_from("<I", sb, 216)[0]:
        sys.exit("%s: bad superblock checksum" % path)
    return dict(level=level, layout=layout, size=size, chunk=chunk, n=raid_disks,
                off=data_offset, dsize=data_size, sb_off=sb_offset, role=role)


class Geo:
    def __init__(self, members):
        sbs = [read_sb(m) for m in members]
        g = sbs[0]
        for key in ("level", "layout", "size", "chunk", "n"):
            if any(s[key] != g[key] for s in sbs):
                sys.exit("members disagree on %s" % key)
        self.level, self.layout, self.c, self.n = g["level"], g["layout"], g["chunk"], g["n"]
        self.size = g["size"]
        self.paths = [None] * self.n
        self.offs = [0] * self.n
        self.dsize = [0] * self.n
        for m, s in zip(members, sbs):
            self.paths[s["role"]] = m
            self.offs[s["role"]] = s["off"]
            self.dsize[s["role"]] = s["dsize"]
        if None in self.paths:
            sys.exit("a role has no member")
        n, c = self.n, self.c
        if self.level == 0:
            self.zones = self.raid0_zones()
            self.blocks = self.zones[-1][0]
        elif self.level == 1:
            self.blocks = self.size
        elif self.level in (4, 5):
            self.blocks = self.size // c * c * (n - 1)
        elif self.level == 6:
            self.blocks = self.size // c * c * (n - 2)
        elif self.level == 10:
            self.near = self.layout & 0xFF
            self.far = (self.layout >> 8) & 0xFF
            self.offset = (self.layout >> 16) & 1
            chunks = self.size // c // self.far * n // self.near
            per_dev = -(-(chunks * self.near * self.far) // n)
            self.stride = c if self.offset else per_dev // self.far * c
            self.blocks = chunks * c
        elif self.level == -1:
            self.lin = [d // c * c if c else d for d in self.dsize]
            self.blocks = sum(self.lin)
        else:
            sys.exit("level %d not modelled" % self.level)
        self.disks = [bytearray(open(p, "rb").read()) for p in self.paths]

    def raid0_zones(self):
        """[(zone end, start on the members, [members])]: a zone per distinct
        member size (rounded to the chunk), over the members that reach it."""
        c = self.c
        secs = [d // c * c for d in self.dsize]
        zones = []
        start = end = 0
        for top in sorted(set(secs)):
            devs = [m for m in range(self.n) if secs[m] > start or not zones]
            end += (top - start) * len(devs)
            zones.append((end, start, devs))
            start = top
        if len(zones) > 1 and len(zones[1][2]) > 1:
            if self.layout not in (RAID0_ORIG, RAID0_ALT):
                sys.exit("raid0 of %d zones without a layout" % len(zones))
            self.r0_layout = self.layout
        else:
            self.r0_layout = RAID0_ORIG
        return zones

    def r0(self, x):
        c = self.c
        zstart = 0
        for end, dstart, devs in self.zones:
            if x < end:
                zoff = x - zstart
                # The original layout picks the member by the array sector.
                pick = zoff if self.r0_layout == RAID0_ALT else x
                m = devs[pick // c % len(devs)]
                return m, zoff // (c * len(devs)) * c + pick % c + dstart
            zstart = end
        sys.exit("sector %d beyond the zones" % x)

    # ---- placement: [(member, member sector)] of array chunk-run at x ----
    def r5(self, x):
        n, c = self.n, self.c
        chunk, off = divmod(x, c)
        data = n - 1
        stripe, dd = divmod(chunk, data)
        if self.level == 4:
            pd = data
        elif self.layout == 0:
            pd = data - stripe % n
            dd += dd >= pd
        elif self.layout == 1:
            pd = stripe % n
            dd += dd >= pd
        elif self.layout == 2:
            pd = data - stripe % n
            dd = (pd + 1 + dd) % n
        elif self.layout == 3:
            pd = stripe % n
            dd = (pd + 1 + dd) % n
        return dd, stripe * c + off, pd, None, stripe

    def r6(self, x):
        n, c = self.n, self.c
        chunk, off = divmod(x, c)
        stripe, dd = divmod(chunk, n - 2)
        lay = self.layout
        if lay in (0, 1):
            pd = n - 1 - stripe % n if lay == 0 else stripe % n
            qd = pd + 1
            if pd == n - 1:
                dd += 1
                qd = 0
            elif dd >= pd:
                dd += 2
        elif lay == 2:
            pd = n - 1 - stripe % n
            qd = (pd + 1) % n
            dd = (pd + 2 + dd) % n
        elif lay == 3:
            pd = stripe % n
            qd = (pd + 1) % n
            dd = (pd + 2 + dd) % n
        else:
            sys.exit("raid6 layout %d not modelled" % lay)
        return dd, stripe * c + off, pd, qd, stripe

    def r10(self, x):
        n, c = self.n, self.c
        chunk, off = divmod(x, c)
        chunk *= self.near
        stripe, dev = divmod(chunk, n)
        if self.offset:
            stripe *= self.far
        sector = off + stripe * c
        out = []
        for _ in range(self.near):
            d, s = dev, sector
            out.append((d, s))
            for _ in range(1, self.far):
                d = (d + self.near) % n
                s += self.stride
                out.append((d, s))
            dev += 1
            if dev >= n:
                dev = 0
                sector += c
        return out

    def places(self, x):
        """Copies of array sector x: [(member, sector)], and run length."""
        n, c = self.n, self.c
        if self.level == 1:
            return [(m, x) for m in range(n)], self.blocks - x
        if self.level == -1:
            base = 0
            for m in range(n):
                if x < base + self.lin[m]:
                    return [(m, x - base)], base + self.lin[m] - x
                base += self.lin[m]
        run = c - x % c
        if self.level == 0:
            return [self.r0(x)], run
        if self.level in (4, 5):
            m, s, _, _, _ = self.r5(x)
            return [(m, s)], run
        if self.level == 6:
            m, s, _, _, _ = self.r6(x)
            return [(m, s)], run
        return self.r10(x), run

    def span(self, m, s, k):
        o = (self.offs[m] + s) * 512
        return o, o + k * 512

    def put(self, m, s, data):
        a, b = self.span(m, s, len(data) // 512)
        self.disks[m][a:b] = data

    def get(self, m, s, k):
        a, b = self.span(m, s, k)
        return bytes(self.disks[m][a:b])

    def parity_stripes(self):
        """(stripe, pd, qd, [data members in md's syndrome order]) per stripe."""
        n, c = self.n, self.c
        data = n - 1 if self.level in (4, 5) else n - 2
        for stripe in range(self.blocks // (c * data)):
            x = stripe * c * data
            if self.level == 6:
                _, _, pd, qd, _ = self.r6(x)
            else:
                _, _, pd, qd, _ = self.r5(x)
            if qd is None:
                order = [m for m in range(n) if m != pd]
            else:
                d0 = 0 if qd == n - 1 else qd + 1
                order = [(d0 + k) % n for k in range(n)]
                order = [m for m in order if m not in (pd, qd)]
            yield stripe, pd, qd, order

    def syndromes(self, stripe, order):
        c = self.c
        p = bytes(c * 512)
        q = bytes(c * 512)
        for i, m in enumerate(order):
            d = self.get(m, stripe * c, c)
            p = xor(p, d)
            q = xor(q, d.translate(mul_table(EXP[i])))
        return p, q

    def write_array(self, image):
        x = 0
        while x < self.blocks:
            copies, run = self.places(x)
            run = min(run, self.blocks - x)
            for m, s in copies:
                self.put(m, s, image[x * 512:(x + run) * 512])
            x += run
        if self.level in (4, 5, 6):
            for stripe, pd, qd, order in self.parity_stripes():
                p, q = self.syndromes(stripe, order)
                self.put(pd, stripe * self.c, p)
                if qd is not None:
                    self.put(qd, stripe * self.c, q)
        for path, d in zip(self.paths, self.disks):
            with open(path, "r+b") as f:
                f.write(d)

    def read_array(self):
        out = bytearray()
        bad = 0
        x = 0
        while x < self.blocks:
            copies, run = self.places(x)
            run = min(run, self.blocks - x)
            first = self.get(copies[0][0], copies[0][1], run)
            for m, s in copies[1:]:
                if self.get(m, s, run) != first:
                    bad += 1
                    print("copy on member %d differs at array sector %d" % (m, x), file=sys.stderr)
            out += first
            x += run
        if self.level in (4, 5, 6):
            for stripe, pd, qd, order in self.parity_stripes():
                p, q = self.syndromes(stripe, order)
                if self.get(pd, stripe * self.c, self.c) != p:
                    bad += 1
                    print("P wrong in stripe %d (member %d)" % (stripe, pd), file=sys.stderr)
                if qd is not None and self.get(qd, stripe * self.c, self.c) != q:
                    bad += 1
                    print("Q wrong in stripe %d (member %d)" % (stripe, qd), file=sys.stderr)
        return bytes(out), bad


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("fill", "check"):
        sys.exit(__doc__)
    geo = Geo(sys.argv[3:])
    if sys.argv[1] == "fill":
        rng = random.Random(geo.blocks * 7 + geo.level)
        image = rng.randbytes(geo.blocks * 512)
        geo.write_array(image)
        with open(sys.argv[2], "wb") as f:
            f.write(image)
        return 0
    data, bad = geo.read_array()
    want = open(sys.argv[2], "rb").read()
    if data != want:
        first = next(i for i in range(min(len(data), len(want))) if data[i] != want[i]) \
            if len(data) == len(want) else -1
        print("array differs (sizes %d / %d, first byte %d)" % (len(data), len(want), first),
              file=sys.stderr)
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
