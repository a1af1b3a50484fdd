#!/bin/sh
# The remote shell's throughput: `cat` of a text file of RSH_BENCH_MB MiB
# (default 100) through a shell on a pseudo-terminal, with the project's
# client (kpp_rsh) over kpp and over kpps, against `ssh -tt` to an OpenSSH
# server (aes128-gcm) running the same cat, over one master connection
# (ssh's set-up is printed apart). Both servers run here on loopback and
# stop at the end. Needs `make bench-deps`.
# Both sides go through a terminal, which turns every newline into CR LF:
# each output has its CRs dropped and its sha256 compared with the file's
# after every run. The project's shell types a line that prints a marker,
# then the file, then exits; what the terminal echoes before the marker is
# left out of the check.
# kpp against ssh and kpps against ssh are raced apart, each in turns whose
# order rotates every round; prints min/median/max and the speed ratios
# (reference time / kpmo time: above 1 kpmo is faster).
# Usage: bench/rsh_bench.sh [release build dir]
#   RSH_BENCH_MB (100), RSH_BENCH_ROUNDS (5), RSH_BENCH_TSV (a file to append
#   the figures to).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
MB=${RSH_BENCH_MB:-100}
ROUNDS=${RSH_BENCH_ROUNDS:-5}
RACE_TSV=${RSH_BENCH_TSV:-}
. "$ROOT/bench/race.sh"
. "$ROOT/bench/loopback.sh"
need_tools rsh_bench /usr/sbin/sshd ssh ssh-keygen openssl sha256sum
ninja -C "$B" kpp_files kpp_rsh >/dev/null
loopback_scratch

# Text in lines, so that the terminal's newline handling is all that
# changes it on the way.
head -c $((MB * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 76 > "$W/src.txt"
SUM=$(sha256sum < "$W/src.txt")

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/tls.key" -out "$W/tls.crt" \
    -subj /CN=127.0.0.1 -days 2 2>/dev/null
kpp_conf shell_enable=1
serve_kpp "$B" kpp "$W/tls.crt" "$W/tls.key"
start_sshd

# The typed line: the terminal's modes, a marker the echo cannot contain
# (printf joins it), the file, the end. ssh -tt with a piped standard input
# hands the remote terminal the modes of a non-terminal (raw: no echo, no
# output processing); the project's shell takes the same modes from stty, so
# both terminals do the same work.
LINE="stty raw -echo; printf 'RSH%sMARK\\\\n' -; cat $W/src.txt; exit"
KPP="$B/bench/kpp_rsh kpp://bench:$PW@127.0.0.1:$KPORT/ 1 \"$LINE\" > $W/out"
KPPS="$B/bench/kpp_rsh --ca $W/tls.crt kpps://bench:$PW@127.0.0.1:$KSPORT/ 1 \"$LINE\" > $W/out"
SSH0="ssh -x -a -p $SPORT -i $W/user_key -c aes128-gcm@openssh.com \
 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
s=$(now_ns); sh -c "$SSH0 127.0.0.1 true"; e=$(now_ns)
echo "ssh connection set-up (left out of the race): $(( (e - s) / 1000000 )) ms"
# Every ssh run opens its channel on one master connection opened here, so
# the race times the shell's output, not ssh's key exchange and login; the
# project's client connects and logs in on every run.
$SSH0 -M -S "$W/ssh.ctl" -fN 127.0.0.1
SSH="$SSH0 -S $W/ssh.ctl -tt 127.0.0.1 cat $W/src.txt < /dev/null > $W/out"
# The output from the line after the marker (the whole of it for ssh),
# without CRs, must be the file; then it goes.
cat > "$W/check.sh" <<EOF
#!/bin/sh
if grep -q 'RSH-MARK' "$W/out"; then
    sed '1,/RSH-MARK/d' "$W/out" | tr -d '\r' | sha256sum > "$W/sum"
else
    tr -d '\r' < "$W/out" | sha256sum > "$W/sum"
fi
rm -f "$W/out"
[ "\$(cat $W/sum)" = "$SUM" ] || { echo "rsh_bench: wrong output" >&2; exit 1; }
EOF
chmod +x "$W/check.sh"
CHECK="$W/check.sh"

# What a session costs without output (ssh's includes the login shell's
# start-up files, which sshd has it read): printed apart, it is in every
# timed run of the race.
empty() { # command with the file replaced by an empty one: ms of one run
    c=$(printf '%s' "$1" | sed "s|$W/src.txt|/dev/null|")
    s=$(now_ns); sh -c "$c" >/dev/null; e=$(now_ns); rm -f "$W/out"
    echo $(( (e - s) / 1000000 ))
}
echo "one session without output: ssh-tt $(empty "$SSH") ms, kpmo kpp $(empty "$KPP") ms," \
    "kpmo kpps $(empty "$KPPS") ms"
echo "rsh: cat of $MB MiB on a terminal, load $(cut -d' ' -f1-3 /proc/loadavg)"
race_checked "rsh kpp" "$ROUNDS" ssh-tt "$SSH" "$CHECK" kpmo "$KPP" "$CHECK"
race_checked "rsh kpps" "$ROUNDS" ssh-tt "$SSH" "$CHECK" kpmo "$KPPS" "$CHECK"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
