#!/usr/bin/python3
"""Reference XTS-AES for the tests, in 512-byte data units, tweak = unit
number little-endian.

  xts_ref.py MODE KEYHEX FIRST_UNIT IN OUT

MODE
  enc, dec          cryptography's AES-XTS with the key KEYHEX (key1 || key2)
  ref-enc, ref-dec  XTS written out from IEEE 1619 over AES-ECB, with the one
                    key KEYHEX as data key and tweak key (cryptography's ECB)
  ossl-enc, ossl-dec  the same with AES-ECB from `openssl enc -nopad`
"""
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UNIT = 512


def ecb_py(key, data, enc):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if enc else c.decryptor()
    return op.update(data) + op.finalize()


def ecb_openssl(key, data, enc):
    cmd = ["openssl", "enc", "-aes-%d-ecb" % (len(key) * 8), "-nopad", "-K", key.hex()]
    if not enc:
        cmd.append("-d")
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def times_alpha(t):
    v = int.from_bytes(t, "little") << 1
    if v >> 128:
        v = (v & ((1 << 128) - 1)) ^ 0x87
    return v.to_bytes(16, "little")


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def textbook(ecb, key, first, data, enc):
    units = [data[i:i + UNIT] for i in range(0, len(data), UNIT)]
    tweaks = ecb(key, b"".join((first + i).to_bytes(16, "little") for i in range(len(units))), True)
    masks, blocks = [], []
    for i, u in enumerate(units):
        t = tweaks[16 * i:16 * i + 16]
        for j in range(0, len(u), 16):
            masks.append(t)
            blocks.append(xor(u[j:j + 16], t))
            t = times_alpha(t)
    out = ecb(key, b"".join(blocks), enc)
    return b"".join(xor(out[16 * i:16 * i + 16], m) for i, m in enumerate(masks))


def library(key, first, data, enc):
    out = b""
    for i in range(0, len(data), UNIT):
        c = Cipher(algorithms.AES(key), modes.XTS((first + i // UNIT).to_bytes(16, "little")))
        op = c.encryptor() if enc else c.decryptor()
        out += op.update(data[i:i + UNIT]) + op.finalize()
    return out


def main():
    mode, key, first, src, dst = sys.argv[1:6]
    key, first = bytes.fromhex(key), int(first)
    data = open(src, "rb").read()
    kind, direction = mode.rsplit("-", 1) if "-" in mode else ("lib", mode)
    enc = direction == "enc"
    if kind == "lib":
        out = library(key, first, data, enc)
    else:
        out = textbook(ecb_py if kind == "ref" else ecb_openssl, key, first, data, enc)
    open(dst, "wb").write(out)


main()
