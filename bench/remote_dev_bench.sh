#!/bin/sh
# A file of another server read whole as a block device: the project's
# remote device (bd_cat on a kpp:// name, no packing) against nbdkit's file
# plugin read by nbdcopy, each over one loopback TCP connection, each
# hop the same (client -> server -> file). A second race reads the same
# file over kpps:// (TLS) against the same nbdcopy: the remote device's
# secure form against the plain reference. Every timed run writes the bytes
# to a file in memory (when there is room), which is checked against the
# source's digest afterwards, untimed, and removed: a digest inside the timed
# pipe would time sha256sum, not the transfer. Needs nbdkit and nbdcopy
# (`make bench-deps`).
# Prints min/median/max and the speed ratio (reference time / kpmo time).
# With a second build directory (a build of an earlier commit) its bd_cat
# reads too, from the same server, as "before", in the same rounds as
# "after".
# Usage: bench/remote_dev_bench.sh [release build dir [before build dir]]
#   REMOTE_BENCH_SIZE bytes (1073741824), REMOTE_BENCH_ROUNDS (5).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
OLD=${2:-}
SIZE=${REMOTE_BENCH_SIZE:-1073741824}
ROUNDS=${REMOTE_BENCH_ROUNDS:-5}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
need_tools remote_dev_bench nbdkit nbdcopy sha256sum
ninja -C "$B" kpp_files bd_cat >/dev/null
[ -z "$OLD" ] || ninja -C "$OLD" bd_cat >/dev/null
loopback_scratch
head -c "$SIZE" /dev/urandom > "$W/f"
WANT=$(sha256sum "$W/f" | cut -c1-64)

kpp_conf
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/tls.key" -out "$W/tls.crt" \
    -subj /CN=127.0.0.1 -days 2 2>/dev/null
serve_kpp "$B" kpp "$W/tls.crt" "$W/tls.key"
NPORT=$(free_port)
nbdkit --foreground --exit-with-parent --ipaddr=127.0.0.1 --port="$NPORT" file "$W/f" \
    2> "$W/nbdkit.log" &
PIDS="$PIDS $!"
wait_port "$NPORT"

O=$W
if [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')" -gt $((SIZE / 1024 * 2)) ] 2>/dev/null; then
    O=$(mktemp -d -p /dev/shm)
    trap 'loopback_cleanup; rm -rf "$O"' EXIT
fi
sums() { echo "> '$O/$1.out'"; }
check() { echo "test \"\$(sha256sum < '$O/$1.out' | cut -c1-64)\" = $WANT; r=\$?; rm -f '$O/$1.out'; exit \$r"; }
cat_cmd() { echo "'$1/bench/bd_cat' 'kpp://bench:$PW@127.0.0.1:$KPORT$W/f?pack=none' 8388608 - $(sums "$2")"; }
# Over kpps: a build whose bd_cat cannot be told the authority has no row.
scat_cmd() {
    echo "'$1/bench/bd_cat' --ca '$W/tls.crt' 'kpps://bench:$PW@127.0.0.1:$KSPORT$W/f?pack=none' 8388608 - $(sums "$2")"
}
takes_ca() { "$1/bench/bd_cat" --ca "$W/tls.crt" 2>/dev/null; [ $? -eq 2 ]; }
NBD="nbdcopy nbd://127.0.0.1:$NPORT - $(sums n)"
if [ -z "$OLD" ]; then
    race_checked "read $SIZE bytes of another server" "$ROUNDS" \
        nbdcopy "$NBD" "$(check n)" \
        kpmo "$(cat_cmd "$B" k)" "$(check k)"
    race_checked "read $SIZE bytes of another server over kpps" "$ROUNDS" \
        nbdcopy "$NBD" "$(check n)" \
        kpmo "$(scat_cmd "$B" k)" "$(check k)"
else
    race_checked "read $SIZE bytes of another server" "$ROUNDS" \
        nbdcopy "$NBD" "$(check n)" \
        before "$(cat_cmd "$OLD" b)" "$(check b)" \
        after "$(cat_cmd "$B" k)" "$(check k)"
    if takes_ca "$OLD"; then
        race_checked "read $SIZE bytes of another server over kpps" "$ROUNDS" \
            nbdcopy "$NBD" "$(check n)" \
            before "$(scat_cmd "$OLD" b)" "$(check b)" \
            after "$(scat_cmd "$B" k)" "$(check k)"
    else
        race_checked "read $SIZE bytes of another server over kpps" "$ROUNDS" \
            nbdcopy "$NBD" "$(check n)" \
            after "$(scat_cmd "$B" k)" "$(check k)"
    fi
fi
