#!/bin/sh
# 500 concurrent logged-in sessions against the release daemon: login rate
# and resident memory per idle session (bench/session_load.py).
# Usage: session_load_bench.sh <release build folder>
set -e
build=${1:-build/release}
ninja -C "$build" kpmo >/dev/null
ulimit -n 4096 2>/dev/null || true
/usr/bin/python3 "$(dirname "$0")/session_load.py" "$build/src/opt/kpmo/kpmo" 500
