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
