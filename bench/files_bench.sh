#!/bin/sh
# Reading and writing a 1 GiB file over one loopback connection: kpp (the
# project's server with the bench client kpp_files, plain and lz4-packed)
# against OpenSSH sftp (aes128-gcm) and nbdkit's file plugin driven by
# nbdcopy. Every server is started here on loopback and stopped at the end.
# Needs `make bench-deps`. Prints the speed ratios (reference / kpmo time).
# Usage: bench/files_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
ROUNDS=${FILES_BENCH_ROUNDS:-3}
ONLY=${FILES_BENCH_ONLY:-}  # a grep pattern of the race labels to run
SIZE_MB=${FILES_BENCH_MB:-1024}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
for t in /usr/sbin/sshd sftp ssh-keygen nbdkit nbdcopy; do
    command -v "$t" >/dev/null || { echo "files_bench: $t missing (make bench-deps)"; exit 1; }
done
ninja -C "$B" kpp_files >/dev/null
W=$(mktemp -d)
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$W"
}
trap cleanup EXIT


head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$W/src.bin"
cp "$W/src.bin" "$W/nbd.bin"
SUM=$(sha256sum < "$W/src.bin")

# kpp: the project's server with a user that may write.
PW=bench-$$-pw
printf '[bench]\npasswd=%s\nwrite_enable=1\n' "$PW" > "$W/users.ini"
printf '[kpmo]\nuser=admin\npasswd=%s-admin\nuser_conf=%s\n' "$PW" "$W/users.ini" > "$W/kpmo.ini"
"$B/bench/kpp_files" serve "$W/kpmo.ini" > "$W/kpp.port" 2> "$W/kpp.log" &
PIDS="$PIDS $!"
i=0; until grep -q '^kpp=' "$W/kpp.port"; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done
KPORT=$(sed -n 's/^kpp=//p' "$W/kpp.port")
KPP="$B/bench/kpp_files"

# sshd on a high port with throw-away keys, for this user only.
start_sshd

# nbdkit serving a copy of the file.
NPORT=$(free_port)
nbdkit -f -i 127.0.0.1 -p "$NPORT" file "$W/nbd.bin" 2> "$W/nbdkit.log" &
PIDS="$PIDS $!"
wait_port "$NPORT"
NBD="nbd://127.0.0.1:$NPORT"

check() { # file: its sha256 must be the source's
    [ "$(sha256sum < "$1")" = "$SUM" ] || { echo "files_bench: $1 differs"; exit 1; }
}

# One round of each, checked, before timing.
echo "get $W/src.bin $W/sftp_get.bin" | $SFTP >/dev/null; check "$W/sftp_get.bin"
nbdcopy --connections=1 "$NBD" "$W/nbd_get.bin"; check "$W/nbd_get.bin"
$KPP get "$KPORT" bench "$PW" "$W/src.bin" "$W/kpp_get.bin"; check "$W/kpp_get.bin"
$KPP get "$KPORT" bench "$PW" "$W/src.bin" "$W/kpp_getz.bin" pack; check "$W/kpp_getz.bin"
$KPP put "$KPORT" bench "$PW" "$W/src.bin" "$W/kpp_put.bin"; check "$W/kpp_put.bin"
$KPP put "$KPORT" bench "$PW" "$W/src.bin" "$W/kpp_putz.bin" pack; check "$W/kpp_putz.bin"
$KPP put "$KPORT" bench "$PW" "$W/src.bin" "$W/kpp_put.bin" inplace; check "$W/kpp_put.bin"

echo "files: ${SIZE_MB} MiB over one loopback connection"
pick() { # label: races the pair unless FILES_BENCH_ONLY leaves it out
    [ -z "$ONLY" ] || echo "$1" | grep -q -- "$ONLY" || return 0
    race "$@"
}
pick "read  kpp vs sftp  " "$ROUNDS" "echo 'get $W/src.bin $W/a.bin' | $SFTP >/dev/null" \
    "$KPP get $KPORT bench $PW $W/src.bin $W/b.bin"
pick "read  kpp vs nbdkit" "$ROUNDS" "nbdcopy --connections=1 $NBD $W/a.bin" \
    "$KPP get $KPORT bench $PW $W/src.bin $W/b.bin"
pick "read  kpp+lz4 vs sftp" "$ROUNDS" "echo 'get $W/src.bin $W/a.bin' | $SFTP >/dev/null" \
    "$KPP get $KPORT bench $PW $W/src.bin $W/b.bin pack"
pick "write kpp vs sftp  " "$ROUNDS" "echo 'put $W/src.bin $W/a.bin' | $SFTP >/dev/null" \
    "$KPP put $KPORT bench $PW $W/src.bin $W/b.bin"
# An export is written in place: kpp overwrites an existing file likewise.
cp "$W/src.bin" "$W/inplace.bin"
pick "write kpp vs nbdkit" "$ROUNDS" "nbdcopy --connections=1 $W/src.bin $NBD" \
    "$KPP put $KPORT bench $PW $W/src.bin $W/inplace.bin inplace"
pick "write kpp+lz4 vs sftp" "$ROUNDS" "echo 'put $W/src.bin $W/a.bin' | $SFTP >/dev/null" \
    "$KPP put $KPORT bench $PW $W/src.bin $W/b.bin pack"
