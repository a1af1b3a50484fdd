#!/bin/sh
# Listing a folder of 100,000 files over kpp (the daemon on loopback, the
# Python peer of the tests as client: login, opendir, readdir until the end,
# closedir) against find -maxdepth 1 run locally (with a stat field, as every
# listed entry is lstat'ed, and names only) and against an sftp `ls -l` of the
# same folder through an OpenSSH server started here on loopback
# (aes128-gcm). Whole processes each, output to a file; each pair runs in
# turns (race.sh) and prints the speed ratio.
# Usage: bench/dir_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
ROUNDS=${DIR_BENCH_ROUNDS:-7}
N=${DIR_BENCH_ENTRIES:-100000}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
ninja -C "$B" kpmo >/dev/null
KPMO=$(find "$B/src/opt" -name kpmo -type f -perm -u+x | head -1)
[ -x "$KPMO" ] || { echo "dir_bench: no kpmo program in $B"; exit 1; }
W=$(mktemp -d)
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$W"
}
trap cleanup EXIT


mkdir "$W/d"
(cd "$W/d" && seq -f 'file_%06g' 1 "$N" | xargs touch)

# The daemon with one user, on a free loopback port.
KPORT=$(free_port)
PW=bench-$$-pw
printf '[bench]\npasswd=%s\n' "$PW" > "$W/users.ini"
printf '[kpmo]\nuser=admin\npasswd=%s-admin\nuser_conf=%s\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\nkpps_server_port=0\n[debug]\nshell_server_port=0\nhttp_server_port=0\n' \
    "$PW" "$W/users.ini" "$KPORT" > "$W/kpmo.ini"
"$KPMO" -c "$W/kpmo.ini" > "$W/kpmo.log" 2>&1 &
PIDS="$PIDS $!"
wait_port "$KPORT"
KPP="/usr/bin/python3 '$ROOT/bench/kpp_ls.py' $KPORT bench $PW '$W/d'"

# Same entries as find sees (find names the folder itself, kpp "." and "..").
sh -c "$KPP" > "$W/k.txt"
find "$W/d" -maxdepth 1 -printf '%f %s\n' | tail -n +2 | sort > "$W/f.s"
grep -v '^\.\.\? ' "$W/k.txt" | sort > "$W/k.s"
cmp "$W/k.s" "$W/f.s"

echo "dir: $N entries"
race "list, find -printf (stat)  " "$ROUNDS" "find '$W/d' -maxdepth 1 -printf '%f %s\n' > '$W/f.txt'" \
    "$KPP > '$W/k.txt'"
race "list, find (names only)    " "$ROUNDS" "find '$W/d' -maxdepth 1 > '$W/n.txt'" \
    "$KPP > '$W/k.txt'"

# sshd on a high port with throw-away keys.
if [ -x /usr/sbin/sshd ] && command -v sftp >/dev/null; then
    start_sshd
    echo "ls -l $W/d" | $SFTP > "$W/s.txt"
    [ "$(grep -c file_ "$W/s.txt")" -eq "$N" ] || { echo "dir_bench: sftp listed otherwise"; exit 1; }
    race "list, sftp ls -l (aes128-gcm)" "$ROUNDS" "echo 'ls -l $W/d' | $SFTP > '$W/s.txt'" \
        "$KPP > '$W/k.txt'"
else
    echo "dir_bench: no sshd/sftp here (make bench-deps): sftp race left out"
fi
