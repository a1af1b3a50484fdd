#!/bin/sh
# Writing a streamOptimized VMDK image from a raw file, whole process each,
# in turns (race.sh): the project's writer (bench/vmdk_write) against
# qemu-img convert -O vmdk -o subformat=streamOptimized. qemu deflates at
# zlib's default level (6), so the writer is timed at level 6 (the same
# work) and at level 1. The source (VMDK_BENCH_SIZE bytes, default 1 GiB)
# is a quarter random bytes, a quarter text, half zeros in 1 MiB stripes.
# Prints the speed ratios and the image sizes; every image is checked by
# qemu-img (check, and converted back equal to the source).
# Usage: bench/vmdk_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cmake --build "$B" --target vmdk_write >/dev/null
WR="$B/bench/vmdk_write"
SIZE=${VMDK_BENCH_SIZE:-1073741824}
ROUNDS=${VMDK_BENCH_ROUNDS:-5}

python3 - "$W/raw.img" "$SIZE" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
mib = 1 << 20
with open(path, "wb") as f:
    i = 0
    while size > 0:
        n = min(mib, size)
        kind = i % 4
        if kind == 0:
            f.write(os.urandom(n))
        elif kind == 1:
            line = b"".join(b"stripe %d line %d of a text\n" % (i, j) for j in range(n // 20 + 1))
            f.write(line[:n])
        else:
            f.write(b"\0" * n)
        size -= n
        i += 1
PY

check() { # image
    qemu-img check -q -f vmdk "$1"
    qemu-img convert -f vmdk -O raw "$1" "$W/back.raw"
    cmp -n "$SIZE" "$W/raw.img" "$W/back.raw"
    rm -f "$W/back.raw"
}

qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$W/raw.img" "$W/qemu.vmdk"
"$WR" "$W/raw.img" "$W/l6.vmdk" 6
"$WR" "$W/raw.img" "$W/l1.vmdk" 1
for f in qemu l6 l1; do check "$W/$f.vmdk"; done
echo "sizes (bytes): source $SIZE, qemu-img $(stat -c %s "$W/qemu.vmdk"), kpmo level 6 $(stat -c %s "$W/l6.vmdk"), kpmo level 1 $(stat -c %s "$W/l1.vmdk")"

. "$ROOT/bench/race.sh"
race "streamOptimized VMDK write of $SIZE bytes, level 6, qemu-img convert" "$ROUNDS" \
    "rm -f '$W/qemu.vmdk'; qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '$W/raw.img' '$W/qemu.vmdk'" \
    "rm -f '$W/l6.vmdk'; '$WR' '$W/raw.img' '$W/l6.vmdk' 6"
race "streamOptimized VMDK write of $SIZE bytes, kpmo level 1, qemu-img convert" "$ROUNDS" \
    "rm -f '$W/qemu.vmdk'; qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '$W/raw.img' '$W/qemu.vmdk'" \
    "rm -f '$W/l1.vmdk'; '$WR' '$W/raw.img' '$W/l1.vmdk' 1"
