"""Reading a file a running program writes to through the same open file,
and filling a file system to its last block."""

import os


def read_whole(f):
    """The whole of f, read at offsets: the writer shares f's open file, and
    with O_APPEND each of its writes moves the shared offset to the end, so
    a seek(0) then read() could start past what is there and miss it all.
    Bytes for a binary file, text otherwise."""
    if hasattr(f, "flush"):
        f.flush()
    fd, parts, at = f.fileno(), [], 0
    while True:
        b = os.pread(fd, 1 << 20, at)
        if not b:
            break
        parts.append(b)
        at += len(b)
    data = b"".join(parts)
    return data if "b" in getattr(f, "mode", "b") else data.decode(errors="replace")


def fill_until_full(path):
    """Writes zeros into path until its file system has no room left."""
    try:
        with open(path, "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    except OSError:
        pass
