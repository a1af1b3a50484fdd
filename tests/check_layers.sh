#!/bin/bash
# Fails when a source file includes a header of a higher layer, or of a
# library that sits above its own. The build holds the same order (each
# library sees only the headers of what it links, build/inc/<target>); this
# script also fails on a folder that has no layer, and names the offending
# line. The argument is the source root (default: the src/lib beside this
# script).
#
# Order, lowest first (a file may include its own layer and those below):
#   0  libpal/basic, liblog (the logger core, beside basic)
#   1  libpal/memory, utils, string, hash
#   2  libpal/value, env, regex
#   3  libpal/os
#   4  libpal/vfile, qexpr, mpcap, network
#   5  libpal/tframe
#   6  libconf
#   7  libbsv (binary log records)
#   8  libbsvf (their capture-file export)
#   9  liblogsink (the logger's file and network outputs)
#  10  libnet, libssl (connections by URL and TLS sessions: peers)
#  11  libpwd (login authority), libjson (JSON files)
#  12  jsonfilter (JSON path filter)
#  12  libhttpd (the embedded HTTP server)
#  13  libpack (request payloads and their compressors), libkpcli (client
#      configuration and saved sessions), libvdev (virtual test devices)
#  14  libblock (block-device handle and its drivers)
#  15  liblsblk (block-device listing), libsmctl (SMART runner), libpart
#      (partition tables), libvdi (VDI images), libcrypt (device cipher),
#      libkpi (kpi projects and the copy-on-write cache)
#  13  libkpmo/wire (the protocol's codes, schemas and frame codec),
#      libkpmo/client (the protocol's client)
#  16  libraid (RAID sets, their level mapping and md superblocks)
#  15  libkpz (kpz images), libvmdk (the streamOptimized VMDK writer)
#  12  libline (the line editor)
#  14  libdbg (the debug shell server and client)
#  13  libsh (the command shell), librsync2 (rsync signatures, deltas and
#      patches), libupdate (self-update), libnc (the remote shell)
#  17  libraid2 (RAID sets over the block layer, the raid command)
#  20  libkpmo/server (the RPC server core)
#  21  libkpmo/cmd_* (the command groups; the build keeps them apart),
#      librdir (directory-listing and multi-file sessions)
#  22  libkpmo/rpc (the whole service: hands every group to the core)
set -u
root=${1:-$(cd "$(dirname "$0")/../src/lib" && pwd)}

# Sets `layer` for a path below the source root ("" when it has none).
layer_of() {
    case $1 in
    libpal/basic/*|liblog/*) layer=0 ;;
    libpal/memory/*|libpal/utils/*|libpal/string/*|libpal/hash/*) layer=1 ;;
    libpal/value/*|libpal/env/*|libpal/regex/*) layer=2 ;;
    libpal/os/*) layer=3 ;;
    libpal/vfile/*|libpal/qexpr/*|libpal/mpcap/*|libpal/network/*) layer=4 ;;
    libpal/tframe/*) layer=5 ;;
    libconf/*) layer=6 ;;
    libbsv/*) layer=7 ;;
    libbsvf/*) layer=8 ;;
    liblogsink/*) layer=9 ;;
    libnet/*|libssl/*) layer=10 ;;
    libpwd/*|libjson/*) layer=11 ;;
    jsonfilter/*|libline/*) layer=12 ;;
    libhttpd/*) layer=12 ;;
    libpack/*|libkpcli/*|libvdev/*|libkpmo/wire/*|libkpmo/client/*|libsh/*|librsync2/*|libupdate/*|libnc/*) layer=13 ;;
    libdbg/*) layer=14 ;;
    libblock/*) layer=14 ;;
    liblsblk/*|libsmctl/*|libpart/*|libvdi/*|libcrypt/*|libkpi/*|libkpz/*|libvmdk/*) layer=15 ;;
    libraid/*) layer=16 ;;
    libraid2/*) layer=17 ;;
    libkpmo/server/*) layer=20 ;;
    libkpmo/cmd_*/*|librdir/*) layer=21 ;;
    libkpmo/rpc/*) layer=22 ;;
    *) layer="" ;;
    esac
}

cd "$root" || exit 2
# The libraries that exist so far.
libs=$(for d in libpal liblog libconf libbsv libbsvf liblogsink libnet libssl libpwd libjson jsonfilter libline libsh libdbg librsync2 libupdate libnc libpack libkpcli libvdev libblock liblsblk libsmctl libpart libvdi libcrypt libkpi libkpz libvmdk libraid libraid2 libkpmo librdir libhttpd; do [ -d "$d" ] && echo "$d"; done)
bad=0
while IFS= read -r file; do
    layer_of "$file"
    if [ -z "$layer" ]; then
        echo "$file: its folder has no layer (add it to $0)"
        bad=1
    fi
done < <(find $libs -name '*.h' -o -name '*.cpp')

re='^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
while IFS= read -r hit; do
    [[ $hit =~ $re ]] || continue
    file=${BASH_REMATCH[1]} lineno=${BASH_REMATCH[2]} inc=${BASH_REMATCH[3]}
    case $inc in
    libpal/*|liblog/*|libconf/*|libbsv/*|libbsvf/*|liblogsink/*|libnet/*|libssl/*|libpwd/*|libjson/*|jsonfilter/*|libline/*|libsh/*|libdbg/*|librsync2/*|libupdate/*|libnc/*|libpack/*|libkpcli/*|libvdev/*|libblock/*|liblsblk/*|libsmctl/*|libpart/*|libvdi/*|libcrypt/*|libkpi/*|libkpz/*|libvmdk/*|libraid/*|libraid2/*|libkpmo/*|librdir/*|libhttpd/*) ;;
    *) continue ;; # a header beside the file, or outside the project
    esac
    layer_of "$file"
    own=$layer
    layer_of "$inc"
    theirs=$layer
    [ -n "$own" ] || continue
    if [ -z "$theirs" ]; then
        echo "$file:$lineno: includes $inc, which has no layer"
        bad=1
    elif [ "$theirs" -gt "$own" ]; then
        echo "$file:$lineno: includes $inc from a higher layer ($theirs > $own)"
        bad=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' $libs)
exit $bad
