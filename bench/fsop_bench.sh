#!/bin/sh
# Path operations: for N names (default 10,000) the cycle mkdir, chmod, a
# second attribute change, rename, rmdir, one request each, on one
# connection, against the same cycle in one OpenSSH sftp batch session
# (aes128-gcm). Both servers run here on loopback and stop at the end. Needs
# `make bench-deps`.
#   kpmo  the project's client (kpp_fsops): mkdir, chmod, utime, rename,
#         rmdir.
#   sftp  the sftp client's batch: mkdir, chmod, chgrp, rename, rmdir. The
#         sftp client has no command that sets times; chgrp is the same one
#         SETSTAT round trip on the server. Its chmod and chgrp stat the name
#         first, so its cycle makes more round trips than ours: the ratio
#         flatters the project by up to 7/5.
# The commands run in turns, the order rotating every round; every run must
# exit 0 and leave no name behind (the check after each run).
# Prints min/median/max and the speed ratio (reference time / kpmo time:
# above 1 kpmo is faster).
# Usage: bench/fsop_bench.sh [release build dir]   (default build/release)
#   FSOP_BENCH_ROUNDS (5), FSOP_BENCH_N (10000), FSOP_BENCH_TSV (a file to
#   append the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
ROUNDS=${FSOP_BENCH_ROUNDS:-5}
N=${FSOP_BENCH_N:-10000}
RACE_TSV=${FSOP_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
need_tools fsop_bench /usr/sbin/sshd sftp ssh ssh-keygen
ninja -C "$B" kpp_files kpp_fsops >/dev/null
loopback_scratch
mkdir "$W/k" "$W/s"

kpp_conf write_enable=1
serve_kpp "$B" kpp
start_sshd
GID=$(id -g)

# The sftp batch of N names; the commands read N when they run, so that the
# warm-up can take the first lines only.
awk -v n="$N" -v d="$W/s" -v g="$GID" 'BEGIN { for (i = 0; i < n; i++) {
    p = sprintf("%s/d%06d", d, i)
    print "mkdir " p; print "chmod 700 " p; print "chgrp " g " " p
    print "rename " p " " p "r"; print "rmdir " p "r" } }' > "$W/sftp.batch"
export N
KPMO_CMD="$B/bench/kpp_fsops \$N 'kpp://bench:$PW@127.0.0.1:$KPORT/' $W/k"
SFTP_CMD="head -n \$((N * 5)) $W/sftp.batch | $SFTP > /dev/null"
# Every name was made and taken away again.
EMPTY_K="[ -z \"\$(ls -A $W/k)\" ]"
EMPTY_S="[ -z \"\$(ls -A $W/s)\" ]"

set -- sftp "$SFTP_CMD" "$EMPTY_S" kpmo "$KPMO_CMD" "$EMPTY_K"
(N=10; export N; race_checked warm-up 1 "$@" > /dev/null)

echo "fsop: $N names x 5 operations on one connection, load $(cut -d' ' -f1-3 /proc/loadavg)"
race_checked "fsop x$N" "$ROUNDS" "$@"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
