"""kpz images served as block devices: the independent Python peer reads,
through kp_test_srv, images that the independent Python writer made
(tests/libkpz/kpz_read.py), in either byte order, with and without the
offset table. Devices of drivers other than the file driver are for users
with the shell right, so the server's own user reads them.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_files_open import (ADMIN, ADMIN_PW, PF_BDEV, PF_RO, FilesCase, close,  # noqa: E402
                             open_, read)

KPZ_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libkpz", "kpz_read.py")


class KpzImages(FilesCase):
    def image(self, name, plain, magic="KPZ1", block_len=4096, table=True):
        src = self.path(name + ".src")
        with open(src, "wb") as f:
            f.write(plain)
        args = [sys.executable, KPZ_PY, "write", src, self.path(name), magic, "1",
                str(block_len), str(3 * block_len)] + (["table"] if table else [])
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        os.unlink(src)
        return self.path(name)

    def read_all(self, c, fd, piece):
        out = b""
        while True:
            r = read(c, fd, piece)
            self.assertEqual(r["errno"], 0, r)
            if not r["data"]:
                return out
            out += r["data"]

    def test_reads_an_image_as_its_plain_bytes(self):
        plain = (os.urandom(20000) + b"kpz " * 30000)[:123457]
        c = self.session(ADMIN, ADMIN_PW)
        for magic, table in (("KPZ1", True), ("KPZ0", True), ("KPZ1", False)):
            p = self.image("img_%s_%d.kpz" % (magic, table), plain, magic, table=table)
            for piece in (4096, 10000):
                with self.subTest(magic=magic, table=table, piece=piece):
                    r = open_(c, p, PF_RO | PF_BDEV)
                    self.assertEqual(r["errno"], 0, r)
                    self.assertEqual(self.read_all(c, r["fd"], piece), plain)
                    self.assertEqual(close(c, r["fd"])["errno"], 0)


if __name__ == "__main__":
    unittest.main()
