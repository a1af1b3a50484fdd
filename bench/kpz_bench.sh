#!/bin/sh
# kpz images against the lz4 command at its default level, whole process
# each, in turns (race.sh), on the same source:
#  - packing: kpz_cat pack (1 MiB records, the offset table at the end)
#    against lz4 -f;
#  - unpacking: kpz_cat unpack against lz4 -d, both to /dev/null.
# The source mixes what a disk holds: random 64 KiB pieces, zeros and text.
# Prints the speed ratios, both packed sizes and their ratio.
# Usage: bench/kpz_bench.sh [release build dir]   (default build/release)
#   KPZ_BENCH_SIZE   bytes of the source (default 1 GiB)
#   KPZ_BENCH_BLOCK  kpz block length (default 1 MiB)
#   KPZ_BENCH_ROUNDS rounds of each race (default 5)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cmake --build "$B" --target kpz_cat >/dev/null
CAT="$B/bench/kpz_cat"
SIZE=${KPZ_BENCH_SIZE:-1073741824}
BLOCK=${KPZ_BENCH_BLOCK:-1048576}
ROUNDS=${KPZ_BENCH_ROUNDS:-5}

/usr/bin/python3 - "$W/raw" "$SIZE" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
text = (b"the quick brown fox jumps over the lazy dog 0123456789\n" * 1300)[:65536]
zeros = bytes(65536)
with open(path, "wb") as f:
    i = 0
    while i * 65536 < size:
        piece = (os.urandom(65536), zeros, text, text)[i % 4]
        f.write(piece[:size - i * 65536])
        i += 1
PY

. "$ROOT/bench/race.sh"
race "kpz pack $SIZE bytes, lz4 -f" "$ROUNDS" \
    "lz4 -q -f '$W/raw' '$W/raw.lz4'" \
    "'$CAT' pack '$W/raw' '$W/raw.kpz' $BLOCK"
race "kpz unpack $SIZE bytes, lz4 -d" "$ROUNDS" \
    "lz4 -q -d -f '$W/raw.lz4' /dev/null" \
    "'$CAT' unpack '$W/raw.kpz' /dev/null"

"$CAT" unpack "$W/raw.kpz" "$W/back"
cmp "$W/raw" "$W/back"
L=$(stat -c %s "$W/raw.lz4")
K=$(stat -c %s "$W/raw.kpz")
awk -v l="$L" -v k="$K" -v s="$SIZE" 'BEGIN {
    printf "packed sizes: lz4 %d bytes (%.3f of the source), kpz %d bytes (%.3f), size ratio kpz/lz4 %.3f\n",
           l, l / s, k, k / s, k / l }'
