#!/bin/sh
# qcow2 images read whole through the block layer (bench/bd_cat) against
# qemu-img convert, whole process each, in turns (race.sh). Two images made
# by qemu-img from QCOW_BENCH_SIZE bytes (default 1 GiB): all random data,
# and half-sparse (4 MiB of random data, then a 4 MiB hole, over and over).
# - To a raw file: both write a sparse raw file in the same folder (in
#   memory when there is room), qemu-img convert -O raw against
#   bd_cat IMAGE CHUNK FILE. Every output is checked against the source's
#   digest after the run, untimed, and removed.
# - Read and dropped: qemu-img convert to its discarding driver (null-co)
#   against bd_cat IMAGE CHUNK, with the floors beside them: the image
#   library alone through its own file layer (qcow_floor lib, the most a
#   caller of the library reaches) and plain reads of the image's bytes
#   (qcow_floor pread, the system call path). qemu-img's discarding
#   target takes the half-sparse image's holes as zeros to write, one small
#   request after another (over ten times its time for the data): no
#   yardstick there, so that race has the floors only.
# Prints min/median/max and the speed ratios (reference time / kpmo time).
# With a second build directory (an earlier commit) its bd_cat runs too, as
# "before", in the same rounds as "after"; a bd_cat that cannot write a file
# itself writes all of its bytes through standard output.
# Usage: bench/qcow_bench.sh [release build dir [before build dir]]
#   QCOW_BENCH_SIZE bytes (1073741824, a multiple of 8 MiB),
#   QCOW_BENCH_ROUNDS (5), QCOW_BENCH_CHUNK (bd_cat's read size, 4194304).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
OLD=${2:-}
SIZE=${QCOW_BENCH_SIZE:-1073741824}
ROUNDS=${QCOW_BENCH_ROUNDS:-5}
CHUNK=${QCOW_BENCH_CHUNK:-4194304}
. "$ROOT/bench/race.sh"
ninja -C "$B" bd_cat qcow_floor >/dev/null
[ -z "$OLD" ] || ninja -C "$OLD" bd_cat >/dev/null
W=$(mktemp -d)
O=$W
if [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')" -gt $((SIZE / 1024 * 2)) ] 2>/dev/null; then
    O=$(mktemp -d -p /dev/shm)
fi
trap 'rm -rf "$W" "$O"' EXIT

head -c "$SIZE" /dev/urandom > "$W/full.raw"
truncate -s "$SIZE" "$W/half.raw"
i=0
while [ $((i * 4194304)) -lt "$SIZE" ]; do
    dd if="$W/full.raw" of="$W/half.raw" bs=4M skip=$i seek=$i count=1 conv=notrunc status=none
    i=$((i + 2))
done
for f in full half; do
    qemu-img convert -f raw -O qcow2 "$W/$f.raw" "$W/$f.qcow2"
    eval "SUM_$f=$(sha256sum < "$W/$f.raw" | cut -c1-64)"
done
echo "images (bytes): all data $(stat -c %s "$W/full.qcow2"), half-sparse $(stat -c %s "$W/half.qcow2")"
rm -f "$W/full.raw" "$W/half.raw"

check() { # image output
    eval "want=\$SUM_$1"
    echo "test \"\$(sha256sum < '$O/$2' | cut -c1-64)\" = $want; r=\$?; rm -f '$O/$2'; exit \$r"
}
for f in full half; do
    [ $f = full ] && what="all data" || what="half-sparse"
    img="$W/$f.qcow2"
    qemu="qemu-img convert -O raw '$img' '$O/q.raw'"
    after="'$B/bench/bd_cat' '$img' $CHUNK '$O/k.raw'"
    if [ -z "$OLD" ]; then
        race_checked "qcow2 $what ($SIZE bytes) to a sparse raw file" "$ROUNDS" \
            qemu-img "$qemu" "$(check $f q.raw)" \
            kpmo "$after" "$(check $f k.raw)"
    else
        if "$OLD/bench/bd_cat" "$img" $CHUNK "$O/b.raw" 2>/dev/null && [ -s "$O/b.raw" ]; then
            before="'$OLD/bench/bd_cat' '$img' $CHUNK '$O/b.raw'"
        else
            before="'$OLD/bench/bd_cat' '$img' $CHUNK - > '$O/b.raw'"
        fi
        rm -f "$O/b.raw"
        race_checked "qcow2 $what ($SIZE bytes) to a sparse raw file" "$ROUNDS" \
            qemu-img "$qemu" "$(check $f q.raw)" \
            before "$before" "$(check $f b.raw)" \
            after "$after" "$(check $f k.raw)"
    fi
done

for f in full half; do
    [ $f = full ] && what="all data" || what="half-sparse"
    img="$W/$f.qcow2"
    set -- libqcow "'$B/bench/qcow_floor' lib '$img' $CHUNK" true \
        pread "'$B/bench/qcow_floor' pread '$img' $CHUNK" true
    [ $f = half ] ||
        set -- qemu-null "qemu-img convert -n --target-image-opts '$img' driver=null-co,size=$SIZE" \
            true "$@"
    if [ -z "$OLD" ]; then
        race_checked "qcow2 $what ($SIZE bytes) read and dropped" "$ROUNDS" "$@" \
            kpmo "'$B/bench/bd_cat' '$img' $CHUNK" true
    else
        race_checked "qcow2 $what ($SIZE bytes) read and dropped" "$ROUNDS" "$@" \
            before "'$OLD/bench/bd_cat' '$img' $CHUNK" true \
            after "'$B/bench/bd_cat' '$img' $CHUNK" true
    fi
done
