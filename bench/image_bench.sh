#!/bin/sh
# Reading disk images through the block layer, whole process each, in turns
# (race.sh), 1 GiB of random data:
#  - a qcow2 image through the image driver against qemu-img convert to a
#    discarding target (qemu's null-co driver: /dev/null cannot take a
#    converted image, it "cannot grow");
#  - a file over HTTP (loopback, tests/helpers/url_peer.py) through the URL
#    driver against curl -o /dev/null.
# The block layer reads 1 MiB at a time from the image (its reader copies
# each cluster into the caller's buffer, which then stays in the cache) and
# 8 MiB per ranged request over HTTP.
# Prints the speed ratios.
# Usage: bench/image_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
W=$(mktemp -d)
SRV=
trap '[ -n "$SRV" ] && kill "$SRV"; rm -rf "$W"' EXIT
cmake --build "$B" --target bd_cat >/dev/null
CAT="$B/bench/bd_cat"
SIZE=1073741824

head -c $SIZE /dev/urandom > "$W/raw.img"
qemu-img convert -f raw -O qcow2 "$W/raw.img" "$W/img.qcow2"

. "$ROOT/bench/race.sh"
race "qcow2 1 GiB read, qemu-img convert" 5 \
    "qemu-img convert -n --target-image-opts '$W/img.qcow2' driver=null-co,size=$SIZE" \
    "'$CAT' '$W/img.qcow2' 1048576"

/usr/bin/python3 "$ROOT/tests/helpers/url_peer.py" http "$W" > "$W/port" &
SRV=$!
while ! grep -q PORT "$W/port" 2>/dev/null; do sleep 0.1; done
URL="http://127.0.0.1:$(awk '{print $2}' "$W/port")/raw.img"
race "http 1 GiB read, curl -o /dev/null" 5 \
    "curl -s -o /dev/null '$URL'" \
    "'$CAT' '$URL' 8388608"
