#!/bin/sh
# Server-side hashing: the SHA-256 of one file (1 GiB by default) asked of
# the server over kpp (kpp_hash: the server reads and hashes the file, only
# the digest travels) against `ssh 127.0.0.1 sha256sum FILE` to a local sshd
# (aes128-gcm). Both servers run here on loopback and stop at the end; the
# file is read from the page cache by both after the warm-up. Every run's
# digest is checked against the one sha256sum gave before the race. Needs
# `make bench-deps`.
# Prints min/median/max and the speed ratio (reference time / kpmo time:
# above 1 kpmo is faster).
# Usage: bench/dsvc_bench.sh [release build dir]
#   DSVC_BENCH_SIZE bytes (1073741824), DSVC_BENCH_ROUNDS (5),
#   DSVC_BENCH_RANGE_MIB (32: bytes per hashing request), DSVC_BENCH_TSV (a
#   file to append the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
SIZE=${DSVC_BENCH_SIZE:-1073741824}
ROUNDS=${DSVC_BENCH_ROUNDS:-5}
RANGE=${DSVC_BENCH_RANGE_MIB:-32}
RACE_TSV=${DSVC_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
for t in /usr/sbin/sshd ssh ssh-keygen sha256sum; do
    command -v "$t" >/dev/null || { echo "dsvc_bench: $t missing (make bench-deps)"; exit 1; }
done
ninja -C "$B" kpp_files kpp_hash >/dev/null
W=$(mktemp -d)
chmod 0711 "$W"
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

head -c "$SIZE" /dev/urandom > "$W/f"
WANT=$(sha256sum "$W/f" | cut -c1-64)

PW=bench-$$-pw
printf '[bench]\npasswd=%s\n' "$PW" > "$W/users.ini"
printf '[kpmo]\nuser=admin\npasswd=%s-admin\nuser_conf=%s\n' "$PW" "$W/users.ini" > "$W/kpmo.ini"
"$B/bench/kpp_files" serve "$W/kpmo.ini" > "$W/kpp.port" 2> "$W/kpp.log" &
PIDS="$PIDS $!"
i=0; until grep -q '^kpp=' "$W/kpp.port"; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done
KPORT=$(sed -n 's/^kpp=\([0-9]*\).*/\1/p' "$W/kpp.port")
start_sshd

KPP="$B/bench/kpp_hash 'kpp://bench:$PW@127.0.0.1:$KPORT/' $W/f $RANGE > $W/kpp.out"
SSH="ssh -x -a -p $SPORT -i $W/user_key -c aes128-gcm@openssh.com -o StrictHostKeyChecking=no \
 -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR 127.0.0.1 sha256sum $W/f > $W/ssh.out"
check() { echo "[ \"\$(cut -c1-64 $W/$1.out)\" = $WANT ] && rm -f $W/$1.out"; }

set -- ssh-sha256sum "$SSH" "$(check ssh)" kpmo "$KPP" "$(check kpp)"
race_checked warm-up 1 "$@" > /dev/null
echo "sha256 of $SIZE bytes, load $(cut -d' ' -f1-3 /proc/loadavg)"
race_checked "sha256 $SIZE" "$ROUNDS" "$@"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
