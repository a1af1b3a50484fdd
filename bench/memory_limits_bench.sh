#!/bin/sh
# The release daemon under address-space limits (prlimit --as): sessions of
# rsync signatures of a 64 MiB file, kpps clients reading a 64 MiB file,
# both mixed over kpp, and starts under small limits. Counts what a user
# would see go wrong (bench/memory_limits.py): the daemon's end, answers by
# status, sessions cut and how. Not run in CI: the limits that bite depend
# on the machine.
# Usage: memory_limits_bench.sh [build folder, default build/run-check]
set -e
build=${1:-build/run-check}
ninja -C "$build" kpmo >/dev/null
bin="$build/src/opt/kpmo/kpmo"
here=$(dirname "$0")
ulimit -n 8192 2>/dev/null || true
run() { /usr/bin/python3 "$here/memory_limits.py" "$bin" "$@"; }
run rsync 1024 20 2
run rsync 1024 40 2
run kpps 512 60 2
run kpp 512 60 2
run mixed 1024 200 1
run mixed 70 200 1
run start 30 44 1
