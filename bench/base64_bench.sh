#!/bin/sh
# Base64 encode and decode of 64 MiB: this library against coreutils base64,
# whole process each (read file, convert, write file), in turns (race.sh).
# Prints the speed ratios.
# Usage: bench/base64_bench.sh [release build dir]   (default build/release)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-$ROOT/build/release}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cmake --build "$B" --target pal_util pal_basic log >/dev/null

cat > "$W/drv.cpp" <<'CPP'
// Streams through fixed buffers, as coreutils does.
#include <cstdio>
#include <cstring>
#include "libpal/string/str_base64.h"
int main(int argc, char **argv)
{
    if (argc != 4) return 2;
    FILE *in = fopen(argv[2], "rb");
    FILE *out = fopen(argv[3], "wb");
    if (!in || !out) return 2;
    const size_t chunk = 3 * 4 * 16384; // a multiple of 3 and of 4
    static char ib[chunk + 1], ob[chunk / 3 * 4 + 1];
    size_t n;
    bool enc = strcmp(argv[1], "e") == 0;
    while ((n = fread(ib, 1, chunk, in)) > 0) {
        int r;
        if (enc) {
            r = str_base64_encode(ib, u32(n), ob, sizeof(ob));
        } else {
            ib[n] = '\0';
            r = str_base64_decode(ib, ob, sizeof(ob));
        }
        if (r < 0) return 1;
        fwrite(ob, 1, size_t(r), out);
    }
    fclose(in);
    fclose(out);
    return 0;
}
CPP
P="$B/src/lib/libpal"
c++ -O2 -std=c++20 -I"$B/inc/pal_util" -I"$B/inc/pal_basic" -o "$W/drv" "$W/drv.cpp" \
    "$P/libpal_util.a" "$P/libpal_basic.a" "$B/src/lib/liblog/liblog.a" "$P/libpal_basic.a" \
    -lpthread -ldl

head -c 67108864 /dev/urandom > "$W/in.bin"
base64 -w0 "$W/in.bin" > "$W/ref.b64"

. "$ROOT/bench/race.sh"
race "encode 64 MiB, coreutils base64" 7 "base64 -w0 '$W/in.bin' > '$W/c.b64'" "'$W/drv' e '$W/in.bin' '$W/k.b64'"
race "decode 64 MiB, coreutils base64" 7 "base64 -d '$W/ref.b64' > '$W/c.bin'" "'$W/drv' d '$W/ref.b64' '$W/k.bin'"
cmp "$W/c.b64" "$W/k.b64"
cmp "$W/in.bin" "$W/k.bin"
