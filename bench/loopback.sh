# Sourced by the *_bench.sh scripts that start servers on loopback. The
# caller sets W (its scratch folder) and PIDS (what it stops on exit).

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() { # port: waits until something listens on it
    i=0
    until /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        i=$((i + 1)); [ "$i" -lt 200 ] || { echo "port $1 never opened"; exit 1; }
        sleep 0.05
    done
}

# sshd on a high port with throw-away keys, for this user only; sets SPORT
# and SFTP (an sftp batch command line with aes128-gcm) and SSH_SFTP (the ssh
# command line that the sftp client runs under it, for a client of its own).
start_sshd() {
    SPORT=$(free_port)
    ssh-keygen -q -t ed25519 -N '' -f "$W/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$W/user_key"
    cp "$W/user_key.pub" "$W/authorized_keys"
    cat > "$W/sshd_config" <<CFG
Port $SPORT
ListenAddress 127.0.0.1
HostKey $W/host_key
AuthorizedKeysFile $W/authorized_keys
PidFile $W/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
Ciphers aes128-gcm@openssh.com
Subsystem sftp internal-sftp
CFG
    mkdir -p /run/sshd 2>/dev/null || true
    /usr/sbin/sshd -D -e -f "$W/sshd_config" 2> "$W/sshd.log" &
    PIDS="$PIDS $!"
    wait_port "$SPORT"
    SFTP="sftp -q -b - -P $SPORT -i $W/user_key -c aes128-gcm@openssh.com \
 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR 127.0.0.1"
    SSH_SFTP="ssh -x -a -s -p $SPORT -i $W/user_key -c aes128-gcm@openssh.com \
 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR 127.0.0.1 sftp"
}

need_tools() { # script name, tools: stops when one is missing
    n=$1
    shift
    for t in "$@"; do
        command -v "$t" >/dev/null || { echo "$n: $t missing (make bench-deps)"; exit 1; }
    done
}

# The scratch folder W (others may pass through it) and PIDS, stopped and
# removed at exit, an ssh master at $W/ssh.ctl closed first.
loopback_scratch() {
    W=$(mktemp -d)
    chmod 0711 "$W"
    PIDS=""
    trap loopback_cleanup EXIT
    trap 'exit 1' INT TERM
}

loopback_cleanup() {
    [ -S "$W/ssh.ctl" ] && ssh -S "$W/ssh.ctl" -O exit 127.0.0.1 2>/dev/null || true
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$W"
}

# $W/users.ini with the user bench (password PW, set here; the arguments are
# more lines for bench) and $W/kpmo.ini that reads it.
kpp_conf() {
    PW=bench-$$-pw
    { printf '[bench]\npasswd=%s\n' "$PW"; for l in "$@"; do printf '%s\n' "$l"; done; } > "$W/users.ini"
    printf '[kpmo]\nuser=admin\npasswd=%s-admin\nuser_conf=%s\n' "$PW" "$W/users.ini" > "$W/kpmo.ini"
}

# build dir, name [, certificate, key]: kpp_files on $W/kpmo.ini (kpps too
# with a certificate); sets KPORT and KSPORT (0 without kpps).
serve_kpp() {
    sk_dir=$1 sk_name=$2
    shift 2
    "$sk_dir/bench/kpp_files" serve "$W/kpmo.ini" "$@" > "$W/$sk_name.port" 2> "$W/$sk_name.log" &
    PIDS="$PIDS $!"
    i=0; until grep -q '^kpp=' "$W/$sk_name.port"; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done
    KPORT=$(sed -n 's/^kpp=\([0-9]*\).*/\1/p' "$W/$sk_name.port")
    KSPORT=$(sed -n 's/.*kpps=\([0-9]*\).*/\1/p' "$W/$sk_name.port")
}
