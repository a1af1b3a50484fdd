#!/bin/sh
# Listing a folder of 100,000 files with os_opendir/os_readdir against
# find -maxdepth 1, whole process each, output to a file. Every os_readdir
# entry is lstat'ed, so the fair yardstick is find with a stat field
# (-printf '%f %s'); plain find (names only, no stat) is shown too. Each
# pair runs in turns (race.sh) and prints the speed ratio.
# Usage: bench/dir_list_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cmake --build "$B" --target pal_os pal_env pal_util pal_basic log >/dev/null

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
P="$B/src/lib/libpal"
c++ -O2 -std=c++20 -I"$B/inc/pal_os" -I"$B/inc/pal_env" -I"$B/inc/pal_util" -I"$B/inc/pal_basic" \
    -I"$B/inc/log" -o "$W/drv" "$W/drv.cpp" \
    "$P/libpal_os.a" "$P/libpal_env.a" "$P/libpal_util.a" "$P/libpal_basic.a" \
    "$B/src/lib/liblog/liblog.a" "$P/libpal_basic.a" -lxxhash -lpthread -ldl

mkdir "$W/d"
(cd "$W/d" && seq -f 'file_%06g' 1 100000 | xargs touch)

. "$ROOT/bench/race.sh"
race "list 100000 entries, find -printf" 7 "find '$W/d' -maxdepth 1 -printf '%f %s\n' > '$W/f.txt'" "'$W/drv' '$W/d' > '$W/k.txt'"
race "list 100000 entries, find (names only)" 7 "find '$W/d' -maxdepth 1 > '$W/n.txt'" "'$W/drv' '$W/d' > '$W/k.txt'"
# Same entries: find names the folder itself where os_readdir gives "." and "..".
grep -v '^\.\.\? ' "$W/k.txt" | sort > "$W/k.s"
tail -n +2 "$W/f.txt" | sort > "$W/f.s"
cmp "$W/k.s" "$W/f.s"
