#!/bin/sh
# A large file (RSYNC_BENCH_SIZE bytes, default 1 GiB) of which 1% of the
# 32 KiB blocks changed, brought up to date on a server on loopback: over kpp
# (kpp_rsync: the server's signature, a delta made in the client by the
# project's rsync module while it is sent to the server's patch) against
# rsync over ssh (sshd started here, aes128-gcm). With a second build dir,
# that build's server runs too ("before"), driven as it was: kpp_rsync.py,
# its delta made by rdiff, signature blocks of the square root and strong
# sums of 16 bytes.
# Before every run the server's copy is put back to the old version, and
# after it the copy must equal the new one (untimed). The runs take turns,
# the order rotating every round.
# Prints min/median/max and the speed ratio (rsync time / kpmo time: above 1
# kpmo is faster), and the bytes each put on the wire (kpp: what TCP carried
# each way on the client's connection, as the kernel counts it; before: the
# frames its client sent and received; rsync: its own count of protocol
# bytes, under ssh's encryption). rsync's runs share one ssh master connection, so its
# times hold no ssh connection set-up (printed apart).
# kpp_rsync's own account of its steps (signature, delta sent, patch end) is
# printed after the race, from its last run.
# Usage: bench/rsync_bench.sh [release build dir [before release build dir]]
#   RSYNC_BENCH_SIZE (1073741824), RSYNC_BENCH_ROUNDS (3), RSYNC_BENCH_TSV (a
#   file to append the figures to), RSYNC_BENCH_FSYNC=1 (also races
#   rsync --fsync: the server's patch syncs the new file before it takes
#   the name, which plain rsync does not).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
BEFORE=${2:-}
SIZE=${RSYNC_BENCH_SIZE:-1073741824}
ROUNDS=${RSYNC_BENCH_ROUNDS:-3}
RACE_TSV=${RSYNC_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
need_tools rsync_bench /usr/sbin/sshd ssh ssh-keygen rsync rdiff
ninja -C "$B" kpp_files kpp_rsync >/dev/null
[ -z "$BEFORE" ] || ninja -C "$BEFORE" kpp_files >/dev/null
loopback_scratch

# The old version, the new one with 1% of its 32 KiB blocks changed, and the
# server's folder.
mkdir "$W/srv"
head -c "$SIZE" /dev/urandom > "$W/old"
/usr/bin/python3 - "$W/old" "$W/new" <<'PY'
import os, random, shutil, sys
shutil.copyfile(sys.argv[1], sys.argv[2])
size, block = os.path.getsize(sys.argv[2]), 32768
rng = random.Random(7)
blocks = max(1, size // block)
with open(sys.argv[2], "r+b") as f:
    for b in rng.sample(range(blocks), max(1, blocks // 100)):
        f.seek(b * block + rng.randrange(max(1, min(block, size) - 16)))
        f.write(rng.randbytes(16))
PY
NEW_SUM=$(sha256sum < "$W/new")
# The signature's block length as rsync picks its own: about the square root
# of the size, a multiple of 8, at least 700 bytes, at most 128 KiB.
BLOCK=$(/usr/bin/python3 -c "import math; print(min(131072, max(700, int(math.isqrt($SIZE)) & ~7)))")

kpp_conf write_enable=1
serve_kpp "$B" kpp
if [ -n "$BEFORE" ]; then
    AFTER_PORT=$KPORT
    serve_kpp "$BEFORE" before
    BEFORE_PORT=$KPORT
    KPORT=$AFTER_PORT
fi
start_sshd
SSH0="ssh -x -a -p $SPORT -i $W/user_key -c aes128-gcm@openssh.com -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
s=$(now_ns); sh -c "$SSH0 127.0.0.1 true"; e=$(now_ns)
SSH_SETUP=$(( (e - s) / 1000000 ))
# Every rsync run goes over one master connection opened here: the race
# times the transfer, not ssh's connection set-up (printed apart).
$SSH0 -M -S "$W/ssh.ctl" -fN 127.0.0.1
SSH="$SSH0 -S $W/ssh.ctl"

# Both bring srv/f from the old version to the new one; the check puts the
# old one back after checking.
cp "$W/old" "$W/srv/f"
KPMO="$B/bench/kpp_rsync -v -s $W/kpp.stats kpp://bench:$PW@127.0.0.1:$KPORT/?pack=none $W/new $W/srv/f 2> $W/kpp.steps"
RSYNC="rsync -I --no-whole-file --stats -e '$SSH' $W/new 127.0.0.1:$W/srv/f > $W/rsync.stats"
RSYNC_SYNC="rsync -I --no-whole-file --fsync -e '$SSH' $W/new 127.0.0.1:$W/srv/f"
CHECK="[ \"\$(sha256sum < $W/srv/f)\" = \"$NEW_SUM\" ] && cp $W/old $W/srv/f"

echo "rsync: $SIZE bytes, 1% of the 32 KiB blocks changed, load $(cut -d' ' -f1-3 /proc/loadavg)"
# The reference runs: rsync, and with RSYNC_BENCH_FSYNC=1 rsync --fsync.
REFS=""
[ "${RSYNC_BENCH_FSYNC:-0}" = 1 ] && REFS="rsync_fsync"
if [ -n "$BEFORE" ]; then
    OLD="KPP_RSYNC_STATS=$W/before.stats /usr/bin/python3 $ROOT/bench/kpp_rsync.py $BEFORE_PORT bench $PW $W/new $W/srv/f $BLOCK 16"
    set -- before "$OLD" "$CHECK" after "$KPMO" "$CHECK"
else
    set -- kpmo "$KPMO" "$CHECK"
fi
[ -z "$REFS" ] || set -- rsync_fsync "$RSYNC_SYNC" "$CHECK" "$@"
race_checked "rsync $SIZE bytes" "$ROUNDS" rsync "$RSYNC" "$CHECK" "$@"
echo "one ssh connection set-up (not in the rsync times): $SSH_SETUP ms"
echo "kpp steps (last run): $(cat "$W/kpp.steps")"
echo "bytes on the wire, kpp: $(cat "$W/kpp.stats")"
[ -z "$BEFORE" ] || echo "bytes on the wire, kpp before: $(cat "$W/before.stats")"
echo "bytes on the wire, rsync: $(grep -E 'Total bytes (sent|received)' "$W/rsync.stats" | tr '\n' ' ')"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
