#!/bin/sh
# Listing a folder of 100,000 files with os_opendir/os_readdir against
# find -maxdepth 1, whole process each, output to a file. Every os_readdir
# entry is lstat'ed, so the fair yardstick is find with a stat field
# (-printf '%f %s'); plain find (names only, no stat) is shown too.
# Usage: bench/dir_list_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cmake --build "$B" --target pal log >/dev/null

cat > "$W/drv.cpp" <<'CPP'
#include <cstdio>
#include "libpal/os/os_dir.h"
int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    os_dir_t *d = os_opendir(argv[1]);
    if (!d) return 1;
    while (os_dirent_t *e = os_readdir(d))
        printf("%s %llu\n", e->name, (unsigned long long)e->stat.size);
    os_closedir(d);
    return 0;
}
CPP
c++ -O2 -std=c++20 -I"$ROOT/src/lib" -o "$W/drv" "$W/drv.cpp" \
    "$B/src/lib/libpal/libpal.a" "$B/src/lib/liblog/liblog.a" "$B/src/lib/libpal/libpal.a" \
    -lxxhash -lpthread -ldl

mkdir "$W/d"
(cd "$W/d" && seq -f 'file_%06g' 1 100000 | xargs touch)

best() { # best of 5 wall times in ms of the command
    b=""
    for i in 1 2 3 4 5; do
        s=$(date +%s%N); "$@"; e=$(date +%s%N)
        t=$(( (e - s) / 1000000 ))
        if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
    done
    echo "$b"
}
fp=$(best sh -c "find '$W/d' -maxdepth 1 -printf '%f %s\n' > '$W/f.txt'")
fn=$(best sh -c "find '$W/d' -maxdepth 1 > '$W/n.txt'")
k=$(best sh -c "'$W/drv' '$W/d' > '$W/k.txt'")
# Same entries: find names the folder itself where os_readdir gives "." and "..".
grep -v '^\.\.\? ' "$W/k.txt" | sort > "$W/k.s"
tail -n +2 "$W/f.txt" | sort > "$W/f.s"
cmp "$W/k.s" "$W/f.s"
echo "list 100000 entries: find -printf ${fp} ms, find ${fn} ms, kpmo ${k} ms"
echo "ratio kpmo/find-printf $(awk "BEGIN{printf \"%.2f\", $k/$fp}"), kpmo/find $(awk "BEGIN{printf \"%.2f\", $k/$fn}")"
