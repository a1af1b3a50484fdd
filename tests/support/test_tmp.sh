#!/bin/sh
# Makes the tests' scratch folder: mode 0711, owned by the caller, and every
# folder above it passable by others, because some tests run a child as
# nobody that must reach its files there (others may pass, not list).
#
#   test_tmp.sh <folder>
set -eu
dir=$1
refuse() {
    echo "test scratch folder: $*" >&2
    exit 1
}
[ ! -L "$dir" ] || refuse "$dir is a symbolic link"
mkdir -p "$(dirname "$dir")"
mkdir -m 0711 "$dir" 2>/dev/null || true
[ ! -L "$dir" ] && [ -d "$dir" ] || refuse "$dir cannot be made"
[ "$(stat -c %u "$dir")" = "$(id -u)" ] || refuse "$dir belongs to another user"
chmod 0711 "$dir"
p=$(dirname "$dir")
while :; do
    mode=$(stat -L -c %a "$p")
    [ $((0$mode & 1)) -eq 1 ] ||
        refuse "others cannot pass through $p; set TMPDIR to a folder they can"
    [ "$p" != / ] || break
    p=$(dirname "$p")
done
