#!/bin/sh
# Reading and writing a 1 GiB file on loopback with the project's client
# (kpp_files, over kpp and kpps, one connection and four) against OpenSSH
# sftp (aes128-gcm), nbdkit's file plugin driven by nbdcopy, and, for kpps,
# openssl s_server/s_client moving the same bytes. Every server is started
# here on loopback and stopped at the end. Needs `make bench-deps`.
# Four connections: kpp_files moves a quarter of the file on each; sftp and
# openssl run four sessions at once, each moving one quarter of the file (a
# file of its own); nbdcopy uses its own -C 4.
# openssl: the client sends and the server writes the file (s_server only
# sends a terminal's input), for reads and writes alike; the time ends when
# the server has written the last byte.
# Prints the speed ratios (reference time / kpmo time: above 1 kpmo is faster).
# Usage: bench/files_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
ROUNDS=${FILES_BENCH_ROUNDS:-3}
ONLY=${FILES_BENCH_ONLY:-}  # a grep pattern of the race labels to run
SIZE_MB=${FILES_BENCH_MB:-1024}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
for t in /usr/sbin/sshd sftp ssh-keygen nbdkit nbdcopy openssl ss split; do
    command -v "$t" >/dev/null || { echo "files_bench: $t missing (make bench-deps)"; exit 1; }
done
ninja -C "$B" kpp_files >/dev/null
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
cp "$W/src.bin" "$W/nbd.bin"
# The quarters of the file for the four-session references.
split -n 4 -d -a 1 "$W/src.bin" "$W/src.bin."
SUM=$(sha256sum < "$W/src.bin")

# One certificate for kpps and s_server; the client trusts it as authority
# and checks the host name 127.0.0.1 against it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/tls.key" -out "$W/tls.crt" \
    -subj /CN=127.0.0.1 -days 2 2>/dev/null

# kpp and kpps: the project's server with a user that may write.
PW=bench-$$-pw
printf '[bench]\npasswd=%s\nwrite_enable=1\n' "$PW" > "$W/users.ini"
printf '[kpmo]\nuser=admin\npasswd=%s-admin\nuser_conf=%s\n' "$PW" "$W/users.ini" > "$W/kpmo.ini"
"$B/bench/kpp_files" serve "$W/kpmo.ini" "$W/tls.crt" "$W/tls.key" > "$W/kpp.port" 2> "$W/kpp.log" &
PIDS="$PIDS $!"
i=0; until grep -q '^kpp=' "$W/kpp.port"; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done
KPORT=$(sed -n 's/^kpp=\([0-9]*\).*/\1/p' "$W/kpp.port")
KSPORT=$(sed -n 's/.*kpps=\([0-9]*\).*/\1/p' "$W/kpp.port")
KPP="$B/bench/kpp_files"
KURL="kpp://bench:$PW@127.0.0.1:$KPORT/?pack=none"
KSURL="kpps://bench:$PW@127.0.0.1:$KSPORT/?pack=none"
KS="--ca $W/tls.crt"

# sshd on a high port with throw-away keys, for this user only.
start_sshd

# nbdkit serving a copy of the file.
NPORT=$(free_port)
nbdkit -f -i 127.0.0.1 -p "$NPORT" file "$W/nbd.bin" 2> "$W/nbdkit.log" &
PIDS="$PIDS $!"
wait_port "$NPORT"
NBD="nbd://127.0.0.1:$NPORT"

# sftp with N sessions at once, one quarter each when N is 4.
sftp_cmd() { # get|put N: the command line
    d=$([ "$1" = get ] && echo in.bin || echo out.bin)
    if [ "$2" = 1 ]; then
        echo "echo '$1 $W/src.bin $W/$d' | $SFTP >/dev/null"
    else
        echo "for q in 0 1 2 3; do echo \"$1 $W/src.bin.\$q $W/$d.\$q\" | $SFTP >/dev/null & done; wait"
    fi
}

# openssl: N server and client pairs, each moving the whole file (N=1) or a
# quarter; s_server's input is an idle pipe, so it only receives.
mkfifo "$W/idle"
OPORTS="$(free_port) $(free_port) $(free_port) $(free_port)"
cat > "$W/ossl.sh" <<EOF
#!/bin/sh
n=\$1 q=0 servers=""
for p in $OPORTS; do
    [ \$q -lt \$n ] || break
    out=$W/out.bin; src=$W/src.bin
    [ \$n = 1 ] || { out=$W/out.bin.\$q; src=$W/src.bin.\$q; }
    openssl s_server -quiet -naccept 1 -accept 127.0.0.1:\$p -cert $W/tls.crt \
        -key $W/tls.key 0<>$W/idle > \$out 2>>$W/ossl.log &
    servers="\$servers \$!"
    i=0
    until ss -Hltn "sport = :\$p" | grep -q .; do
        i=\$((i + 1)); [ \$i -lt 5000 ] || { echo "s_server never listened"; exit 1; }
    done
    openssl s_client -quiet -no_ign_eof -nocommands -connect 127.0.0.1:\$p \
        < \$src > /dev/null 2>>$W/ossl.log &
    q=\$((q + 1))
done
for s in \$servers; do wait \$s; done
EOF
OSSL="sh $W/ossl.sh"

check() { # file: its sha256 must be the source's
    [ "$(sha256sum < "$1")" = "$SUM" ] || { echo "files_bench: $1 differs"; exit 1; }
}
check4() { # prefix: the four quarters joined must be the source
    [ "$(cat "$1.0" "$1.1" "$1.2" "$1.3" | sha256sum)" = "$SUM" ] || {
        echo "files_bench: $1.* differ"; exit 1; }
}

# One round of each, checked, before timing.
sh -c "$(sftp_cmd get 1)"; check "$W/in.bin"
sh -c "$(sftp_cmd get 4)"; check4 "$W/in.bin"
nbdcopy --connections=1 "$NBD" "$W/in.bin"; check "$W/in.bin"
nbdcopy -C 4 "$NBD" "$W/in.bin"; check "$W/in.bin"
$OSSL 1; check "$W/out.bin"
$OSSL 4; check4 "$W/out.bin"
for c in 1 4; do
    $KPP get -c $c "$KURL" "$W/src.bin" "$W/in.bin"; check "$W/in.bin"
    $KPP get -c $c $KS "$KSURL" "$W/src.bin" "$W/in.bin"; check "$W/in.bin"
    $KPP put -c $c "$KURL" "$W/src.bin" "$W/out.bin"; check "$W/out.bin"
    $KPP put -c $c $KS "$KSURL" "$W/src.bin" "$W/out.bin"; check "$W/out.bin"
done
$KPP get -c 4 "${KURL%none}lz4" "$W/src.bin" "$W/in.bin"; check "$W/in.bin"
$KPP put -c 1 --inplace "$KURL" "$W/src.bin" "$W/out.bin"; check "$W/out.bin"
# Where the time of one connection goes: log-in against transfer.
$KPP get -v "$KURL" "$W/src.bin" "$W/in.bin"
$KPP get -v $KS "$KSURL" "$W/src.bin" "$W/in.bin"

echo "files: ${SIZE_MB} MiB on loopback"
pick() { # label: races the pair unless FILES_BENCH_ONLY leaves it out
    [ -z "$ONLY" ] || echo "$1" | grep -q -- "$ONLY" || return 0
    race "$@"
}
for c in 1 4; do
    n=$([ $c = 1 ] && echo "--connections=1" || echo "-C 4")
    pick "read  kpp  vs sftp    x$c" "$ROUNDS" "$(sftp_cmd get $c)" \
        "$KPP get -c $c '$KURL' $W/src.bin $W/in.bin"
    pick "read  kpp  vs nbdkit  x$c" "$ROUNDS" "nbdcopy $n $NBD $W/in.bin" \
        "$KPP get -c $c '$KURL' $W/src.bin $W/in.bin"
    pick "read  kpps vs sftp    x$c" "$ROUNDS" "$(sftp_cmd get $c)" \
        "$KPP get -c $c $KS '$KSURL' $W/src.bin $W/in.bin"
    pick "read  kpps vs openssl x$c" "$ROUNDS" "$OSSL $c" \
        "$KPP get -c $c $KS '$KSURL' $W/src.bin $W/in.bin"
    pick "write kpp  vs sftp    x$c" "$ROUNDS" "$(sftp_cmd put $c)" \
        "$KPP put -c $c '$KURL' $W/src.bin $W/out.bin"
    # An export is written in place: kpp overwrites an existing file likewise.
    cp "$W/src.bin" "$W/out.bin"
    pick "write kpp  vs nbdkit  x$c" "$ROUNDS" "nbdcopy $n $W/src.bin $NBD" \
        "$KPP put -c $c --inplace '$KURL' $W/src.bin $W/out.bin"
    pick "write kpps vs sftp    x$c" "$ROUNDS" "$(sftp_cmd put $c)" \
        "$KPP put -c $c $KS '$KSURL' $W/src.bin $W/out.bin"
    pick "write kpps vs openssl x$c" "$ROUNDS" "$OSSL $c" \
        "$KPP put -c $c $KS '$KSURL' $W/src.bin $W/out.bin"
done
