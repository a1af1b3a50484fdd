#!/bin/bash
# Fails when an object of the project's libraries (src/lib) or programs
# (src/opt) registers a thread_local destructor: glibc ends the process when
# that registration cannot allocate, so a thread's first use of such an
# object under a memory limit aborts instead of answering -8. A request's
# state lives in its session or in an object the caller passes. Third-party
# libraries the daemon links are not looked at. The argument is the build's
# src folder (its static libraries and object files).
set -euo pipefail
top=${1:?usage: check_thread_locals.sh BUILD/src}
found=0
checked=0
while IFS= read -r -d '' f; do
    checked=$((checked + 1))
    if hits=$(nm -A "$f" 2>/dev/null | grep -E ' U __cxa_thread_atexit(_impl)?$'); then
        echo "$hits"
        found=1
    fi
done < <(find "$top/lib" "$top/opt" \( -name '*.a' -o \( -path '*/src/opt/*' -name '*.o' \) \) \
              -print0)
if [ "$checked" -eq 0 ]; then
    echo "no library or object under $top: build first" >&2
    exit 1
fi
if [ "$found" -ne 0 ]; then
    echo "a thread_local object with a destructor: keep the state in the session (sd_ctx_t)" \
         "or in an object the caller passes" >&2
    exit 1
fi
echo "$checked files, none registers a thread_local destructor"
