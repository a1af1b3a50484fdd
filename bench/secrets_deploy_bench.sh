#!/bin/sh
# A deploy in a loop under readers, counted over a fixed time: the users
# file is A/cur/users.ini; A/cur is switched to a new release folder as fast
# as a script can (ln -s relK cur.new; mv -T cur.new cur, the release three
# back removed) while SECRETS_DEPLOY_READERS sessions of a user without the
# shell right read A/cur/users.ini and one more reads the release the link
# left last by its own name (secrets_deploy.py, the Python peer of the tests
# as the client). Each read that returns a users file is counted; the goal
# is 0 through the link and 0 of the old releases. With a second build
# directory (an earlier commit's), its kpp_files serves the same loop
# after this one, for the counts side by side.
# Usage: bench/secrets_deploy_bench.sh [release build dir [before build dir]]
#   SECRETS_DEPLOY_SECONDS (15), SECRETS_DEPLOY_READERS (4).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
BB=${2:-}
SECONDS_=${SECRETS_DEPLOY_SECONDS:-15}
READERS=${SECRETS_DEPLOY_READERS:-4}
. "$ROOT/bench/loopback.sh"
ninja -C "$B" kpp_files >/dev/null
[ -z "$BB" ] || ninja -C "$BB" kpp_files >/dev/null
loopback_scratch
chmod 0755 "$W"

run() { # build dir, name
    A="$W/$2/A"
    mkdir -p "$A/rel0"
    kpp_conf write_enable=1 "path_allow_rule=$W/$2/"
    mv "$W/users.ini" "$A/rel0/users.ini"
    ln -s rel0 "$A/cur"
    sed -i "s|^user_conf=.*|user_conf=$A/cur/users.ini|" "$W/kpmo.ini"
    serve_kpp "$1" "$2"
    printf '%s: ' "$2"
    /usr/bin/python3 "$ROOT/bench/secrets_deploy.py" "$KPORT" bench "$PW" "$A" "$SECONDS_" \
        "$READERS"
}

echo "a deploy in a loop for ${SECONDS_} s, $READERS readers through the link," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
run "$B" after
[ -z "$BB" ] || run "$BB" before
