"""A writer that ignores locks and overwrites an image in place (same inode),
driven line by line on standard input; it answers each line on standard
output once done.

  inplace_writer.py race IMAGE NEW
      each line holds a delay in microseconds: after it, one write(2) of
      NEW's bytes over IMAGE from its start; answers "done".
  inplace_writer.py map IMAGE NEW
      maps IMAGE shared and writable and stores into every page once (so
      later stores move no file time); answers "mapped". The next line has
      NEW's bytes stored into the mapping; answers "written". Ends at the
      end of its input."""

import mmap
import os
import sys
import time


def main():
    mode, image, new = sys.argv[1:4]
    with open(new, "rb") as f:
        data = f.read()
    if mode == "race":
        for line in sys.stdin:
            time.sleep(int(line) / 1e6)
            fd = os.open(image, os.O_WRONLY)
            try:
                os.write(fd, data)
            finally:
                os.close(fd)
            print("done", flush=True)
        return
    fd = os.open(image, os.O_RDWR)
    m = mmap.mmap(fd, len(data), mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
    os.close(fd)
    for at in range(0, len(data), mmap.PAGESIZE):
        m[at] = m[at]
    print("mapped", flush=True)
    sys.stdin.readline()
    m[:] = data
    print("written", flush=True)
    sys.stdin.read()
    m.close()


if __name__ == "__main__":
    main()
