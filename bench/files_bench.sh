#!/bin/sh
# Reading and writing a 1 GiB file on loopback with the project's client
# (kpp_files, over kpp and kpps, one connection and four) against OpenSSH
# sftp (aes128-gcm), nbdkit's file plugin driven by nbdcopy (kpp), and a
# client and server written on OpenSSL's library (ossl_files, TLS 1.3
# AES-128-GCM; kpps). Every server runs here on loopback, serves the same
# file (src.bin) for reads and writes to the same file (out.bin), and stops
# at the end. Needs `make bench-deps`.
# One row per operation, transport and connection count: the references and
# the project run in turns, the order rotating every round; every timed run
# is checked by sha256 afterwards (untimed) and its output removed, so that a
# run that fails to write cannot pass. Writes go to a file that was made
# sparse at the full size before each run, which every writer (truncating or
# in place, as nbdkit's export is) fills alike.
# The plain kpp rows race the OpenSSL pair as well.
# Four connections: kpp_files, ossl_files and nbdcopy (-C 4) move a quarter
# of the file on each; the sftp client cannot move part of a file, so sftp
# runs four sessions at once on the file's four quarters (files of their
# own, same bytes, same file system).
# With a second build directory (a build of an earlier commit) its kpp_files
# serves and copies too, as "before", in the same rounds as "after".
# Prints min/median/max and the speed ratios (reference time / kpmo time:
# above 1 kpmo is faster).
# Usage: bench/files_bench.sh [release build dir [before build dir]]
#   FILES_BENCH_ROUNDS (5), FILES_BENCH_MB (1024), FILES_BENCH_ONLY (a grep
#   pattern of the row labels to run), FILES_BENCH_TSV (a file to append the
#   figures to), FILES_BENCH_DIR (where the files live).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
BB=${2:-}
ROUNDS=${FILES_BENCH_ROUNDS:-5}
ONLY=${FILES_BENCH_ONLY:-}
SIZE_MB=${FILES_BENCH_MB:-1024}
RACE_TSV=${FILES_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
for t in /usr/sbin/sshd sftp ssh-keygen nbdkit nbdcopy openssl split truncate; do
    command -v "$t" >/dev/null || { echo "files_bench: $t missing (make bench-deps)"; exit 1; }
done
ninja -C "$B" kpp_files kpp_copy ossl_files >/dev/null
[ -z "$BB" ] || ninja -C "$BB" kpp_files >/dev/null
# The copy client alone, where the build has it (older builds copy with
# kpp_files itself, which also carries the server).
[ -z "$BB" ] || ninja -C "$BB" kpp_copy >/dev/null 2>&1 || true
# The files live in memory when there is room, so that the disk's write-back
# does not time the runs: about seven times the size.
DIR=${FILES_BENCH_DIR:-}
if [ -z "$DIR" ]; then
    DIR=/tmp
    [ "$(df -Pm /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')" -gt $((SIZE_MB * 8)) ] 2>/dev/null &&
        DIR=/dev/shm
fi
W=$(mktemp -d -p "$DIR")
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$W/src.bin"
# The quarters of the file for the four sftp sessions.
split -n 4 -d -a 1 "$W/src.bin" "$W/src.bin."
SUM=$(sha256sum < "$W/src.bin")
SIZE=$((SIZE_MB * 1024 * 1024))
truncate -s "$SIZE" "$W/out.bin"

# One certificate for kpps and ossl_files; the clients trust it as authority.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/tls.key" -out "$W/tls.crt" \
    -subj /CN=127.0.0.1 -days 2 2>/dev/null

# kpp and kpps: the project's server with a user that may write.
PW=bench-$$-pw
printf '[bench]\npasswd=%s\nwrite_enable=1\n' "$PW" > "$W/users.ini"
printf '[kpmo]\nuser=admin\npasswd=%s-admin\nuser_conf=%s\n' "$PW" "$W/users.ini" > "$W/kpmo.ini"
start_kpp() { # build dir name: sets <name>_KPP (the client) and <name>_URL/_SURL
    serve_kpp "$1" "$2" "$W/tls.crt" "$W/tls.key"
    c=$1/bench/kpp_copy
    [ -x "$c" ] || c=$1/bench/kpp_files
    eval "$2_KPP=\"$c\""
    eval "$2_URL=\"kpp://bench:$PW@127.0.0.1:$KPORT/?pack=none\""
    eval "$2_SURL=\"kpps://bench:$PW@127.0.0.1:$KSPORT/?pack=none\""
}
start_kpp "$B" after
[ -z "$BB" ] || start_kpp "$BB" before
KS="--ca $W/tls.crt"

# sshd on a high port with throw-away keys, for this user only.
start_sshd

# nbdkit: the source read-only for reads, the output for writes.
NPORT=$(free_port)
nbdkit -f -r -i 127.0.0.1 -p "$NPORT" file "$W/src.bin" 2> "$W/nbdkit.log" &
PIDS="$PIDS $!"
NWPORT=$(free_port)
nbdkit -f -i 127.0.0.1 -p "$NWPORT" file "$W/out.bin" 2>> "$W/nbdkit.log" &
PIDS="$PIDS $!"
wait_port "$NPORT"
wait_port "$NWPORT"

# ossl_files: the OpenSSL pair.
"$B/bench/ossl_files" serve "$W/tls.crt" "$W/tls.key" > "$W/ossl.port" 2> "$W/ossl.log" &
PIDS="$PIDS $!"
i=0; until grep -q '^port=' "$W/ossl.port"; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done
OPORT=$(sed -n 's/^port=//p' "$W/ossl.port")
OSSL="$B/bench/ossl_files"

# The command lines of one row: op (get|put), transport (kpp|kpps), N.
sftp_cmd() {
    d=$([ "$1" = get ] && echo in.bin || echo out.bin)
    if [ "$2" = 1 ]; then
        echo "echo '$1 $W/src.bin $W/$d' | $SFTP >/dev/null"
    else
        echo "for q in 0 1 2 3; do echo \"$1 $W/src.bin.\$q $W/$d.\$q\" | $SFTP >/dev/null & done; wait"
    fi
}
nbd_cmd() {
    n=$([ "$2" = 1 ] && echo "--connections=1" || echo "-C 4")
    if [ "$1" = get ]; then
        echo "nbdcopy $n nbd://127.0.0.1:$NPORT $W/in.bin"
    else
        echo "nbdcopy $n $W/src.bin nbd://127.0.0.1:$NWPORT"
    fi
}
kpp_cmd() { # get|put kpp|kpps N before|after
    eval "k=\$$4_KPP u=\$$4_URL"
    s=""
    [ "$2" = kpp ] || eval "u=\$$4_SURL s=\$KS"
    if [ "$1" = get ]; then
        echo "$k get -c $3 $s '$u' $W/src.bin $W/in.bin"
    else
        echo "$k put -c $3 $s '$u' $W/src.bin $W/out.bin"
    fi
}
ossl_cmd() {
    if [ "$1" = get ]; then
        echo "$OSSL get -c $2 $KS $OPORT $W/src.bin $W/in.bin"
    else
        echo "$OSSL put -c $2 $KS $OPORT $W/src.bin $W/out.bin"
    fi
}
# The checks: the output's sha256 must be the source's; then the output goes
# (a read's) or becomes sparse again (a write's).
check_cmd() { # get|put [4 for the sftp quarters]
    f=$([ "$1" = get ] && echo "$W/in.bin" || echo "$W/out.bin")
    if [ "${2:-1}" = 4 ]; then
        echo "[ \"\$(cat $f.0 $f.1 $f.2 $f.3 | sha256sum)\" = '$SUM' ] && rm -f $f.0 $f.1 $f.2 $f.3"
    elif [ "$1" = get ]; then
        echo "[ \"\$(sha256sum < $f)\" = '$SUM' ] && rm -f $f"
    else
        echo "[ \"\$(sha256sum < $f)\" = '$SUM' ] && truncate -s 0 $f && truncate -s $SIZE $f"
    fi
}

row() { # get|put kpp|kpps N: one race
    op=$1 tr=$2 c=$3
    label="$([ $op = get ] && echo read || echo write) $tr x$c"
    [ -z "$ONLY" ] || echo "$label" | grep -q -- "$ONLY" || return 0
    ck=$(check_cmd $op)
    set -- sftp "$(sftp_cmd $op $c)" "$(check_cmd $op $c)"
    if [ $tr = kpp ]; then
        # Plain kpp races the TLS pair too: without a cipher it should win.
        set -- "$@" nbdkit "$(nbd_cmd $op $c)" "$ck" openssl "$(ossl_cmd $op $c)" "$ck"
    else
        set -- "$@" openssl "$(ossl_cmd $op $c)" "$ck"
    fi
    [ -z "$BB" ] || set -- "$@" before "$(kpp_cmd $op $tr $c before)" "$ck"
    set -- "$@" "$([ -n "$BB" ] && echo after || echo kpmo)" "$(kpp_cmd $op $tr $c after)" "$ck"
    # One untimed, checked run of each first.
    race_checked "$label" 1 "$@" > /dev/null
    race_checked "$label" "$ROUNDS" "$@"
}

# Where the time of one connection goes: log-in against transfer.
$after_KPP get -v "$after_URL" "$W/src.bin" "$W/in.bin"
$after_KPP get -v $KS "$after_SURL" "$W/src.bin" "$W/in.bin"
rm -f "$W/in.bin"

echo "files: ${SIZE_MB} MiB on loopback, load $(cut -d' ' -f1-3 /proc/loadavg)"
# race_checked's variables are global: these loops use names of their own.
for conns in 1 4; do
    for trans in kpp kpps; do
        for oper in get put; do
            row $oper $trans $conns
        done
    done
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
