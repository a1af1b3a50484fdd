#!/bin/sh
# A tree removal: a tree of N empty files (default 100,000) in folders of
# 100 (1,000 folders), on tmpfs, removed by
#   kpmo    a sync list of the one item "D tree" through the server
#           (kpp_files serve) over kpp, the Python peer of the tests as the
#           client (kpp_sync_remove.py): every entry judged by the rules and
#           the secrets before the first goes, then removed by identity.
#   unchecked  the same request of a user with the shell right, whom the
#           check of the server's own secrets passes by at once: what is
#           left when that check costs nothing (its share is
#           unchecked/kpmo).
#   rm -rf  coreutils, the floor: no judgement at all.
# The commands run in turns, the order rotating every round; each run must
# leave no tree behind, and the check after it (untimed) makes the tree
# again for the next. The client's start (about 50 ms of Python) is inside
# the kpmo time. With a second build directory (an earlier commit's), its
# kpp_files serves as "before" in the same rounds as "after".
# Prints min/median/max and the ratio rm/kpmo (above 1 kpmo is faster; the
# goal is at least 0.67, within 1.5 times rm -rf).
# Usage: bench/removal_bench.sh [release build dir [before build dir]]
#   REMOVAL_BENCH_ROUNDS (5), REMOVAL_BENCH_N (100000), REMOVAL_BENCH_TSV (a
#   file to append the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
BB=${2:-}
ROUNDS=${REMOVAL_BENCH_ROUNDS:-5}
N=${REMOVAL_BENCH_N:-100000}
RACE_TSV=${REMOVAL_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
ninja -C "$B" kpp_files >/dev/null
[ -z "$BB" ] || ninja -C "$BB" kpp_files >/dev/null
loopback_scratch
# The tree lives on tmpfs: the disk's speed is no part of the race.
T=$(mktemp -d /dev/shm/removal_bench.XXXXXX)
if [ "$(stat -f -c %T "$T")" != tmpfs ]; then
    rmdir "$T"
    echo "removal_bench: /dev/shm is no tmpfs"
    exit 1
fi
chmod 0755 "$T"
trap 'rm -rf "$T"; loopback_cleanup' EXIT

cat > "$W/mktree.py" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
os.mkdir(top)
for d in range((n + 99) // 100):
    folder = os.path.join(top, "d%04d" % d)
    os.mkdir(folder)
    for f in range(min(100, n - d * 100)):
        os.close(os.open(os.path.join(folder, "f%03d" % f), os.O_WRONLY | os.O_CREAT, 0o644))
PY
MKTREE="/usr/bin/python3 '$W/mktree.py' '$T/tree' $N"
sh -c "$MKTREE"

kpp_conf write_enable=1
printf '[benchsh]\npasswd=%s\nwrite_enable=1\nshell_enable=1\n' "$PW" >> "$W/users.ini"
serve_kpp "$B" kpp
CLIENT="/usr/bin/python3 '$ROOT/bench/kpp_sync_remove.py'"
KPMO="$CLIENT $KPORT bench '$PW' '$T' tree"
UNCHECKED="$CLIENT $KPORT benchsh '$PW' '$T' tree"
if [ -n "$BB" ]; then
    serve_kpp "$BB" before
    BEFORE="$CLIENT $KPORT bench '$PW' '$T' tree"
fi
RM="rm -rf '$T/tree'"
# Gone whole, then made again for the next run.
AGAIN="[ ! -e '$T/tree' ] && $MKTREE"

set -- rm "$RM" "$AGAIN" unchecked "$UNCHECKED" "$AGAIN"
if [ -n "$BB" ]; then
    set -- "$@" before "$BEFORE" "$AGAIN" after "$KPMO" "$AGAIN"
else
    set -- "$@" kpmo "$KPMO" "$AGAIN"
fi
echo "tree removal: $N empty files in $(( (N + 99) / 100 )) folders on tmpfs," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
race_checked "sync D x$N" "$ROUNDS" "$@"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
