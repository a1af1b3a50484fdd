#!/bin/sh
# Requests per second of a small web console route: N (default 2,000) GETs
# of /metrics (31 bytes, behind the console's login) from a running kpmo,
# against the same 31 bytes served as a file by Python's http.server
# (threading, the module's default), in turns (race.sh). One curl process
# fetches the N URLs on each side, a new connection per request (both
# servers close after each answer), with the same login header; every run's
# output is checked (N copies of the text). Prints the medians, the requests
# per second of each side and the speed ratio (reference time / kpmo time:
# above 1 kpmo is faster).
# Usage: bench/webcon_bench.sh [release build dir]
#   WEBCON_BENCH_N (2000), WEBCON_BENCH_ROUNDS (5), WEBCON_BENCH_TSV (a file
#   to append the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
N=${WEBCON_BENCH_N:-2000}
ROUNDS=${WEBCON_BENCH_ROUNDS:-5}
RACE_TSV=${WEBCON_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
need_tools webcon_bench curl
ninja -C "$B" kpmo >/dev/null
KPMO=$B/src/opt/kpmo/kpmo
loopback_scratch

KPORT=$(free_port)
HPORT=$(free_port)
PPORT=$(free_port)
PW=bench-$$
printf '[kpmo]\nuser=bench\npasswd=%s\nkpp_server_addr=127.0.0.1\nkpp_server_port=%s\nkpps_server_port=0\n[debug]\nshell_server_port=0\nhttp_server_port=%s\n' \
    "$PW" "$KPORT" "$HPORT" > "$W/kpmo.ini"
chmod 0600 "$W/kpmo.ini"
"$KPMO" -q -l err -c "$W/kpmo.ini" < /dev/null > "$W/kpmo.log" 2>&1 &
PIDS="$PIDS $!"
mkdir "$W/www"
printf '#HELP xxxx \r\nTYPE xxx\r\ng_type=0' > "$W/www/metrics"
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$W/www" "$PPORT" \
    > "$W/py.log" 2>&1 &
PIDS="$PIDS $!"
wait_port "$HPORT"
wait_port "$PPORT"

# curl config files: the login and N URLs; N is read when a run starts.
urls() { # port file
    i=0
    printf 'user = "bench:%s"\nsilent\n' "$PW" > "$2"
    while [ $i -lt "$N" ]; do
        echo "url = \"http://127.0.0.1:$1/metrics\""
        i=$((i + 1))
    done >> "$2"
}
urls "$HPORT" "$W/kpmo.cfg"
urls "$PPORT" "$W/py.cfg"
KPMO_RUN="curl -K $W/kpmo.cfg > $W/out"
PY_RUN="curl -K $W/py.cfg > $W/out"
CHECK="[ \$(grep -c '^TYPE xxx' $W/out) -eq $N ] && rm -f $W/out"

echo "web console: $N requests of /metrics, load $(cut -d' ' -f1-3 /proc/loadavg)"
race_checked "GET /metrics x$N" "$ROUNDS" http.server "$PY_RUN" "$CHECK" kpmo "$KPMO_RUN" "$CHECK" |
    tee "$W/race.txt"
awk -v n="$N" '($1 == "http.server" || $1 == "kpmo") && NF == 4 && $3 > 0 {
    printf "%s: %.0f requests/s\n", $1, n * 1000 / $3 }' "$W/race.txt"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
