#!/bin/bash
# Runs kpmo in the foreground from a run folder, provisioning the folder
# once, when it writes its kpmo.ini: kpp and kpps on loopback, logging at
# info, user root with a random password and a new key and certificate, all
# readable by the owner only. Nothing that exists there is ever replaced:
# later runs use what they find, and a key or certificate the file names
# that is missing stops the daemon's start. With neither the files nor
# their lines in kpmo.ini, a run makes a new pair under the default names.
# A stop while it provisions (a signal, or its terminal closed) leaves the
# folder as it was found.
# The daemon prints one line with the URLs it listens on once it does.
#
#   kpmo-run.sh <kpmo binary> <run folder> [kpmo options...]
#
# The script ends by exec'ing the daemon: a signal sent to it, or to the
# make that runs it, reaches the daemon. File names among the options are
# taken from the folder the script runs in (where make runs), as kpmo takes
# them.
#
# KPMO_KPP_PORT and KPMO_KPPS_PORT choose the ports of a new configuration
# (default 6688 and 6686; 1 lets the system pick free ones). Given for a
# configuration that holds other ports, they count for that run, and the
# file keeps its own.
set -euo pipefail
bin=$(realpath "$1")
dir=$2
shift 2
kpp=${KPMO_KPP_PORT:-6688}
kpps=${KPMO_KPPS_PORT:-6686}

umask 077
# What a stop undoes: the temporary files of this run, and, while no
# kpmo.ini is in place (in place, the folder is provisioned whole), what
# this run made for it: the key and certificate, the program's copy, the
# provisioning lock and the folders themselves, so that the folder is left
# as it was found. The names are of the run folder.
run=
made=()
unmade=()
fresh=() # the folders this run makes, the deepest first
undo() {
    if [ -n "$run" ]; then
        cd "$run" 2>/dev/null || return 0
        rm -f -- "${made[@]}"
        [ ! -e kpmo.ini ] || return 0
        rm -f -- "${unmade[@]}"
    fi
    cd /
    local d
    for d in "${fresh[@]}"; do
        rmdir -- "$d" 2>/dev/null || break
    done
}
# A stop (TERM from make or timeout; INT or HUP at the terminal, or the
# terminal's hang-up seen by watch_terminal) ends the tool that runs, waits
# for it, undoes, and ends this script of the same signal, as its parent
# expects. The tools hold a stop until the files they write are whole.
stop() {
    trap '' TERM INT HUP
    local left
    left=$(jobs -p)
    if [ -n "$left" ]; then
        # shellcheck disable=SC2086
        kill -TERM $left 2>/dev/null || true
        # shellcheck disable=SC2086
        kill -CONT $left 2>/dev/null || true
        wait || true
    fi
    undo
    trap - "$1" EXIT
    kill -s "$1" $$
    exit 1
}
for sig in TERM INT HUP; do
    # shellcheck disable=SC2064
    trap "stop $sig" "$sig"
done
# step <command...>: the command, waited for so that a stop is acted on at
# once: bash runs a trap only once a command in the foreground has ended.
step() {
    "$@" &
    wait $!
}

# The controlling terminal's device number, 0 for none.
terminal_of() {
    local s f
    read -r s <"/proc/$1/stat" || return 1
    # shellcheck disable=SC2206
    f=(${s##*") "})
    tty=${f[4]}
}
# The kernel tells a terminal's hang-up to the session's leader alone: make
# at the top of a tmux pane or an ssh session gets it, and waits for this
# recipe. The hang-up takes the terminal from every process of the session:
# this watcher sees it go and stops the script as a SIGHUP does.
watch_terminal() {
    local me=$$ tty
    while terminal_of "$me"; do
        if [ "$tty" = 0 ]; then
            kill -HUP "$me"
            return
        fi
        sleep 0.05
    done
}
watcher=
unwatch() {
    if [ -n "$watcher" ]; then
        kill "$watcher" 2>/dev/null || true
        wait "$watcher" 2>/dev/null || true
        watcher=
    fi
}
trap 'unwatch; undo' EXIT
if terminal_of $$ && [ "$tty" != 0 ]; then
    watch_terminal &
    watcher=$!
fi

# refuse <folder> <the tool's message> <mend>
refuse() {
    echo "the run folder $1 cannot take the program: ${2##*: }; $3" >&2
    exit 1
}
here=$PWD
d=$(realpath -m -- "$dir")
while [ ! -e "$d" ] && [ ! -L "$d" ]; do
    fresh+=("$d")
    d=$(dirname -- "$d")
done
if ! err=$(mkdir -p -- "$dir" 2>&1 && cd -- "$dir" 2>&1); then
    refuse "$(realpath -m -- "$dir")" "$err" "choose another with RUN_DIR="
fi
cd "$dir"
run=$PWD
# What the tools say goes to a file of this run's own, which also tells
# whether the folder takes a file at all.
said=.kpmo-said.$$
made=("$said")
if ! err=$({ : >"$said"; } 2>&1); then
    refuse "$run" "$err" "make it writable, or choose another with RUN_DIR="
fi

# One run at a time copies the program and provisions the folder: a second
# run waits, then finds them made. The lock's name may have been removed
# meanwhile by a first run that stopped: then it is taken anew.
take_lock() {
    local had
    while :; do
        had=
        [ ! -e .provision.lock ] || had=1
        exec 9>>.provision.lock
        step flock 9
        if [ "$(stat -L -c %d:%i /dev/fd/9)" = "$(stat -c %d:%i .provision.lock 2>/dev/null)" ]; then
            [ -n "$had" ] || unmade+=(.provision.lock)
            return
        fi
        exec 9>&-
    done
}
take_lock

# The daemon reads kpmo.ini and the key files beside its executable; a copy
# of this run's own, put in place by rename, leaves a running copy untouched.
new=.kpmo.new.$$
made+=("$new")
[ -e kpmo ] || [ -L kpmo ] || unmade+=(kpmo)
if ! step cp "$bin" "$new" 2>"$said"; then
    refuse "$run" "$(<"$said")" "make it writable, or choose another with RUN_DIR="
fi
mv -f "$new" kpmo

# Read back from the file, so that a reused configuration reports its own.
# A file the program saved starts with a byte-order mark.
ini_get() {
    awk -v s="[$1]" -v k="$2" 'NR == 1 { sub(/^\357\273\277/, "") }
        /^\[/ { on = ($0 == s); next }
        on && match($0, "^" k " *= *") { print substr($0, RLENGTH + 1); exit }' kpmo.ini
}

# The first run writes the configuration beside, fills it, and puts it in
# place last: a kpmo.ini means a folder provisioned whole. A key and
# certificate found there already are the user's and are kept.
provision() {
    local ini=.kpmo-new.ini out
    unmade+=("$ini")
    rm -f "$ini"
    cat >"$ini" <<INI
[kpmo]
kpp_server_addr=127.0.0.1
kpp_server_port=$kpp
kpps_server_addr=127.0.0.1
kpps_server_port=$kpps
kpps_crt_file=kpmo.crt
kpps_key_file=kpmo.key

[debug]
shell_server_port=0
http_server_port=0

[log]
level=info
INI
    if [ ! -e kpmo.key ] && [ ! -e kpmo.crt ]; then
        unmade+=(kpmo.key kpmo.crt)
        step ./kpmo -q -c "$ini" -s new_key_x509_file=1
    fi
    if ! step ./kpmo -q -c "$ini" -s create_user_pwd=1 >"$said" 2>&1; then
        cat "$said" >&2
        exit 1
    fi
    # The save gave it a byte-order mark, which the reader skips and line
    # tools do not (sed '/^\[kpmo\]/a ...' would find no [kpmo]).
    sed -i '1s/^\xEF\xBB\xBF//' "$ini"
    mv -f "$ini" kpmo.ini
    # It says which file holds the password: the one it became.
    out=$(<"$said")
    echo "${out//"/$ini]"/"/kpmo.ini]"}" >&2
}

if [ ! -f kpmo.ini ]; then
    provision
elif [ -z "$(ini_get kpmo kpps_key_file)" ] && [ -z "$(ini_get kpmo kpps_crt_file)" ] &&
    [ ! -e kpmo.key ] && [ ! -e kpmo.crt ]; then
    step ./kpmo -q -s new_key_x509_file=1
fi
# Its work is done: the folder is whole. A run that waits on it finds its
# name gone and takes the lock anew.
rm -f .provision.lock
exec 9>&-
# From here on the daemon, which watches its terminal itself.
unwatch
undo
made=()
unmade=()
fresh=()

# A port variable that differs from the file it finds counts for this run:
# the file may hold the user's own edits, so it is left as it is.
ports=()
port_for_run() {
    local key=$1 var=$2
    local want=${!var:-} have
    have=$(ini_get kpmo "$key")
    if [ -n "$want" ] && [ "$want" != "$have" ]; then
        echo "$var=$want: $key=$want for this run; $(realpath kpmo.ini) keeps" \
            "$key=${have:-0} (change it there to keep the new port)" >&2
        ports+=(-s "$key=$want")
    fi
}
port_for_run kpp_server_port KPMO_KPP_PORT
port_for_run kpps_server_port KPMO_KPPS_PORT
# No banner: the first line a second instance prints is why it cannot start.
cd "$here"
exec "$run/kpmo" -q "${ports[@]}" "$@"
