#!/bin/sh
# Small requests: N (default 100,000) stat requests of one file on one
# connection with the project's client (kpp_stats over kpp) against the same
# count in one OpenSSH sftp session (aes128-gcm; a batch of "ls -l FILE",
# each a stat round trip). Both servers run here on loopback and stop at the
# end. Needs `make bench-deps`. Prints the speed ratio (reference time /
# kpmo time: above 1 kpmo is faster).
# Usage: bench/stat_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
ROUNDS=${STAT_BENCH_ROUNDS:-3}
N=${STAT_BENCH_N:-100000}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
for t in /usr/sbin/sshd sftp ssh-keygen; do
    command -v "$t" >/dev/null || { echo "stat_bench: $t missing (make bench-deps)"; exit 1; }
done
ninja -C "$B" kpp_files kpp_stats >/dev/null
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
echo data > "$W/f"

PW=bench-$$-pw
printf '[bench]\npasswd=%s\n' "$PW" > "$W/users.ini"
printf '[kpmo]\nuser=admin\npasswd=%s-admin\nuser_conf=%s\n' "$PW" "$W/users.ini" > "$W/kpmo.ini"
"$B/bench/kpp_files" serve "$W/kpmo.ini" > "$W/kpp.port" 2> "$W/kpp.log" &
PIDS="$PIDS $!"
i=0; until grep -q '^kpp=' "$W/kpp.port"; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done
KPORT=$(sed -n 's/^kpp=\([0-9]*\).*/\1/p' "$W/kpp.port")
KURL="kpp://bench:$PW@127.0.0.1:$KPORT/"
start_sshd
awk -v n="$N" -v f="$W/f" 'BEGIN { for (i = 0; i < n; i++) print "ls -l " f }' > "$W/batch"

# One round of each before timing.
"$B/bench/kpp_stats" 10 "$KURL" "$W/f"
head -n 10 "$W/batch" | $SFTP >/dev/null

echo "stat: $N requests on one connection"
race "stat kpp vs sftp" "$ROUNDS" "$SFTP < $W/batch > /dev/null" \
    "$B/bench/kpp_stats $N '$KURL' $W/f"
