#!/bin/sh
# Recursive listing of a tree of N files (default 100,000: 100 folders of
# 1,000) with every entry's attributes:
#   kpmo       kpp_rdir: one listing session over kpp, the tree walked on the
#              server (sorted, every entry judged by the access rules).
#   sftp-ls    OpenSSH sftp (aes128-gcm) with a batch of "ls -l FOLDER", one
#              per folder of the tree: the sftp client has no recursive
#              listing, so this is what an "ls -lR" over sftp costs.
#   find       local find -printf with the same attributes, no network: the
#              floor.
# Both servers run here on loopback and stop at the end; the commands run in
# turns, the order rotating every round, and each run's output is checked
# (entry count). Prints min/median/max and the speed ratios (reference time
# / kpmo time: above 1 kpmo is faster). Needs `make bench-deps`.
# Usage: bench/rdir_bench.sh [release build dir]
#   RDIR_BENCH_N (100000), RDIR_BENCH_ROUNDS (5), RDIR_BENCH_TSV (a file to
#   append the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
N=${RDIR_BENCH_N:-100000}
ROUNDS=${RDIR_BENCH_ROUNDS:-5}
RACE_TSV=${RDIR_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
need_tools rdir_bench /usr/sbin/sshd sftp ssh ssh-keygen
ninja -C "$B" kpp_files kpp_rdir >/dev/null
loopback_scratch

# The tree: folders of 1,000 files (fewer when N is small).
T="$W/tree"
PER=1000
[ "$N" -ge "$PER" ] || PER=$N
DIRS=$(( (N + PER - 1) / PER ))
mkdir "$T"
d=0
while [ "$d" -lt "$DIRS" ]; do
    mkdir "$T/d$d"
    (cd "$T/d$d" && seq -f 'file_%06g' 1 "$PER" | xargs touch)
    d=$((d + 1))
done
FILES=$((DIRS * PER))

kpp_conf
serve_kpp "$B" kpp
start_sshd

find "$T" -type d | sort | sed 's/^/ls -l /' > "$W/batch"
KPMO="'$B/bench/kpp_rdir' 'kpp://bench:$PW@127.0.0.1:$KPORT/' '$T' > '$W/out.kpmo'"
SFTPC="$SFTP < '$W/batch' > '$W/out.sftp'"
FIND="find '$T' -printf '%y %m %s %U %G %T@ %C@ %n %i %p\n' > '$W/out.find'"
# Each check counts the plain files listed, then drops the output.
CK_KPMO="[ \$(grep -c '^F file_' '$W/out.kpmo') -eq $FILES ] && rm '$W/out.kpmo'"
CK_SFTP="[ \$(grep -c '/file_' '$W/out.sftp') -eq $FILES ] && rm '$W/out.sftp'"
CK_FIND="[ \$(grep -c '^f ' '$W/out.find') -eq $FILES ] && rm '$W/out.find'"

set -- sftp-ls "$SFTPC" "$CK_SFTP" find "$FIND" "$CK_FIND" kpmo "$KPMO" "$CK_KPMO"
echo "recursive listing: $FILES files in $DIRS folders, load $(cut -d' ' -f1-3 /proc/loadavg)"
race_checked "list $FILES" "$ROUNDS" "$@"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
