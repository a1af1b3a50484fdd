#!/bin/sh
# Short commands against a running instance: N (default 1,000) "echo" lines
# through the debug shell client (`kpmo -e`, over TCP on loopback, with its
# secret) against the same lines through an OpenSSH ControlMaster connection
# to a local sshd (the master set up once, outside the timing). Two races:
#   per-command  one client process per command on both sides: `kpmo -e
#                'echo N'` against `ssh -S <master> host 'echo N'`.
#   one-session  the N commands in one client run: `kpmo -e` with N
#                ';'-separated lines against one `ssh -S <master> host sh`
#                reading the N lines.
# The ssh side runs each command through the user's login shell, and bash
# reads ~/.bashrc for commands that come over ssh: a heavy one (version
# managers) adds its start to every per-command run; the one-session race pays
# it once.
# Every run's output is checked (N replies, the last one "N"). Prints the
# medians, the commands per second of each side and the speed ratio
# (reference time / kpmo time: above 1 kpmo is faster).
# Usage: bench/dbgsh_bench.sh [release build dir]
#   DBGSH_BENCH_N (1000), DBGSH_BENCH_ROUNDS (3), DBGSH_BENCH_TSV (a file
#   to append the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
N=${DBGSH_BENCH_N:-1000}
ROUNDS=${DBGSH_BENCH_ROUNDS:-3}
RACE_TSV=${DBGSH_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
for t in /usr/sbin/sshd ssh ssh-keygen; do
    command -v "$t" >/dev/null || { echo "dbgsh_bench: $t missing (make bench-deps)"; exit 1; }
done
ninja -C "$B" kpmo >/dev/null
KPMO=$B/src/opt/kpmo/kpmo
W=$(mktemp -d)
chmod 0711 "$W"
PIDS=""
cleanup() {
    [ -S "$W/ctl" ] && ssh -S "$W/ctl" -O exit 127.0.0.1 2>/dev/null || true
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The daemon with its debug shell on a free loopback port.
KPORT=$(free_port)
DPORT=$(free_port)
printf '[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\nkpps_server_port=0\n[debug]\nshell_server_port=%s\nshell_server_secret=bench-debug-secret-%s\nhttp_server_port=0\n' \
    "$KPORT" "$DPORT" "$$" > "$W/kpmo.ini"
chmod 0600 "$W/kpmo.ini"
"$KPMO" -q -c "$W/kpmo.ini" < /dev/null > "$W/kpmo.log" 2>&1 &
PIDS="$PIDS $!"
wait_port "$DPORT"

start_sshd
SSH="ssh -x -a -S $W/ctl -p $SPORT -i $W/user_key -o StrictHostKeyChecking=no \
 -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
$SSH -M -f -N 127.0.0.1
i=0
until [ -S "$W/ctl" ]; do i=$((i + 1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done

# The command lines read N when they run, so that the warm-up can be short.
export N
KE="$KPMO -q -c $W/kpmo.ini -e"
PER_SSH="i=1; while [ \$i -le \$N ]; do $SSH 127.0.0.1 \"echo \$i\"; i=\$((i + 1)); done > $W/out"
PER_KPMO="i=1; while [ \$i -le \$N ]; do $KE \"echo \$i\"; i=\$((i + 1)); done > $W/out"
ONE_SSH="seq -f 'echo %g' 1 \$N | $SSH 127.0.0.1 sh > $W/out"
ONE_KPMO="$KE \"\$(seq -f 'echo %g' 1 \$N | paste -sd';')\" > $W/out"
CHECK="[ \$(wc -l < $W/out) -eq \$N ] && [ \"\$(tail -n 1 $W/out)\" = \$N ] && rm -f $W/out"

(N=5; export N; race_checked warm-up 1 ssh "$PER_SSH" "$CHECK" kpmo "$PER_KPMO" "$CHECK" \
    ssh-1 "$ONE_SSH" "$CHECK" kpmo "$ONE_KPMO" "$CHECK" > /dev/null)

echo "debug shell: $N commands, load $(cut -d' ' -f1-3 /proc/loadavg)"
race_checked "per-command x$N" "$ROUNDS" ssh "$PER_SSH" "$CHECK" kpmo "$PER_KPMO" "$CHECK" |
    tee "$W/per.txt"
race_checked "one-session x$N" "$ROUNDS" ssh "$ONE_SSH" "$CHECK" kpmo "$ONE_KPMO" "$CHECK" |
    tee "$W/one.txt"
# Commands per second from the medians (rows "name min median max").
for f in per one; do
    awk -v n="$N" -v f="$f" '($1 == "ssh" || $1 == "kpmo") && NF == 4 && $3 > 0 {
        printf "%s-%s: %.0f commands/s\n", f, $1, n * 1000 / $3 }' "$W/$f.txt"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
