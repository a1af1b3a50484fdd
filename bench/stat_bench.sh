#!/bin/sh
# Small requests: N (default 100,000) stat requests of one file, one after
# the other on one connection, with the project's client (kpp_stats over
# kpp) against the same count in one OpenSSH sftp session (aes128-gcm). Both
# servers run here on loopback and stop at the end. Needs `make bench-deps`.
# Two sftp references:
#   sftp-stat  sftp_stats: bare SSH_FXP_STAT requests written on the wire over
#              the pipes of the ssh command the sftp client itself runs, one
#              round trip each and no client work besides: the fair one, the
#              ratio that counts.
#   sftp-ls    the sftp client's batch of "ls -l FILE" (the sftp client has no
#              bare stat command): one lstat request each on the server (the
#              script counts them from the server's log and prints them), but
#              the client's globbing and listing add to every round trip, so
#              it flatters the project.
# And a floor, not a rival: stat_floor makes the system calls of the
# project's server and client and nothing else (forked on loopback), so
# sftp-stat's time over it is the best ratio any server making those calls
# could show on this machine.
# The share of the check of the server's own secrets: "unchecked" sends the
# same requests to the same server as a user with the shell right, whom the
# check passes by at once, while "kpmo" (a user without it) is checked with
# STAT_BENCH_BACKUPS old versions of the users file held (deployed with
# numbered backups before the race, each seen by a request); the share is
# 1 - unchecked/kpmo, per request.
# The commands run in turns, the order rotating every round; every run must
# exit 0 (each client checks every reply). With a second build directory (an
# earlier commit's), its kpp_files serves and its kpp_stats runs as "before"
# in the same rounds as "after".
# Prints min/median/max and the speed ratios (reference time / kpmo time:
# above 1 kpmo is faster), then the same commands with one request each
# (the cost of opening the session) and the ratios of the requests alone,
# the floor's among them.
# Usage: bench/stat_bench.sh [release build dir [before build dir]]
#   STAT_BENCH_ROUNDS (5), STAT_BENCH_N (100000), STAT_BENCH_LS (1: race the
#   "ls -l" batch too, 0: leave it out), STAT_BENCH_BACKUPS (200),
#   STAT_BENCH_TSV (a file to append the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
BB=${2:-}
ROUNDS=${STAT_BENCH_ROUNDS:-5}
N=${STAT_BENCH_N:-100000}
LS=${STAT_BENCH_LS:-1}
BACKUPS=${STAT_BENCH_BACKUPS:-200}
RACE_TSV=${STAT_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
need_tools stat_bench /usr/sbin/sshd sftp ssh ssh-keygen
ninja -C "$B" kpp_files kpp_stats sftp_stats stat_floor >/dev/null
[ -z "$BB" ] || ninja -C "$BB" kpp_files kpp_stats >/dev/null
loopback_scratch
# The file lies in a folder of its own: the configuration's folder is
# refused whole to a user without the shell right.
mkdir "$W/d"
echo data > "$W/d/f"

kpp_conf
# The same user with the shell right: the secrets check passes it by.
printf '[benchsh]\npasswd=%s\nshell_enable=1\n' "$PW" >> "$W/users.ini"
start_kpp() { # build dir, name: sets <name>_CMD
    serve_kpp "$1" "$2"
    eval "$2_CMD=\"$1/bench/kpp_stats \\\$N 'kpp://bench:$PW@127.0.0.1:$KPORT/' $W/d/f\""
}
start_kpp "$B" after
SRV_PID=${PIDS##* }
UNCHECKED_CMD="$B/bench/kpp_stats \$N 'kpp://benchsh:$PW@127.0.0.1:$KPORT/' $W/d/f"
fds_before=$(ls /proc/$SRV_PID/fd | wc -l)
i=0
while [ "$i" -lt "$BACKUPS" ]; do
    { cat "$W/users.ini"; echo "# deploy $i"; } > "$W/users.new"
    cp --backup=numbered "$W/users.new" "$W/users.ini"
    "$B/bench/kpp_stats" 1 "kpp://bench:$PW@127.0.0.1:$KPORT/" "$W/d/f" > /dev/null
    i=$((i + 1))
done
echo "users file: $(ls "$W"/users.ini.~*~ 2>/dev/null | wc -l) old versions," \
    "the server's descriptors $fds_before before the deploys, $(ls /proc/$SRV_PID/fd | wc -l) after"
[ -z "$BB" ] || start_kpp "$BB" before
start_sshd
awk -v n="$N" -v f="$W/d/f" 'BEGIN { for (i = 0; i < n; i++) print "ls -l " f }' > "$W/batch"
# The commands read N when they run, so that the warm-up can be short.
export N
STATS="$B/bench/sftp_stats \$N $W/d/f $SSH_SFTP"

# What one "ls -l FILE" costs the sftp server: its requests, from its log.
cat > "$W/count.sh" <<EOF
#!/bin/sh
exec /usr/lib/openssh/sftp-server -l DEBUG3 -e 2> $W/sftp-requests.log
EOF
chmod +x "$W/count.sh"
if [ -x /usr/lib/openssh/sftp-server ]; then
    head -n 10 "$W/batch" | sftp -q -b - -D "$W/count.sh" >/dev/null 2>&1 || true
    # "request N: sent ..." lines are the replies.
    reqs=$(sed -n 's/.*request [0-9]*: \([a-z]*\).*/\1/p' "$W/sftp-requests.log" | grep -v '^sent$' || true)
    echo "sftp server requests for 10 \"ls -l FILE\": $(printf '%s\n' "$reqs" | grep -c . || true)" \
        "($(printf '%s\n' "$reqs" | sort | uniq -c | tr -s ' \n' ' '))"
fi

set -- sftp-stat "$STATS" true
[ "$LS" = 0 ] || set -- "$@" sftp-ls "head -n \$N $W/batch | $SFTP > /dev/null" true
set -- "$@" floor "$B/bench/stat_floor \$N $W/d/f" true
[ -z "$BB" ] || set -- "$@" before "$before_CMD" true
set -- "$@" unchecked "$UNCHECKED_CMD" true
set -- "$@" "$([ -n "$BB" ] && echo after || echo kpmo)" "$after_CMD" true
# One short checked round of each first.
(N=10; export N; race_checked warm-up 1 "$@" > /dev/null)

echo "stat: $N requests on one connection, load $(cut -d' ' -f1-3 /proc/loadavg)"
FIG="$W/figures.tsv"
RACE_TSV="$FIG" race_checked "stat x$N" "$ROUNDS" "$@"
# The same with one request: what opening the session costs each side (ssh's
# key exchange and login; the project's login and its link measurement).
# Taken off the medians above it leaves the requests alone.
(N=1; export N; RACE_TSV="$FIG" race_checked "set-up (stat x1)" "$ROUNDS" "$@")
awk -F '\t' -v all="stat x$N" -v one="set-up (stat x1)" '
    NF == 5 && $1 == all { big[$2] = $4; order[++n] = $2 }
    NF == 5 && $1 == one { small[$2] = $4 }
    END {
        print "per request (set-up medians taken off):"
        for (i = 1; i <= n; i++) {
            p = order[i]
            if (p != "kpmo" && p != "before" && p != "after" && p != "floor") continue
            for (j = 1; j <= n; j++) {
                r = order[j]
                if (r == "kpmo" || r == "before" || r == "after" || r == p) continue
                d = big[p] - small[p]
                if (d > 0) printf "    %-22s x%.2f\n", r "/" p, (big[r] - small[r]) / d
            }
        }
        for (i = 1; i <= n; i++) {
            p = order[i]
            d = big[p] - small[p]
            if ((p == "kpmo" || p == "after") && d > 0 && ("unchecked" in big))
                printf "the secrets check: %.1f%% of a stat request (%s against unchecked)\n",
                    100 * (1 - (big["unchecked"] - small["unchecked"]) / d), p
        }
    }' "$FIG"
[ -z "$RACE_TSV" ] || cat "$FIG" >> "$RACE_TSV"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
