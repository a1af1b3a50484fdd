#!/bin/sh
# Checks RAID sets with the kernel's own md, in a user-mode Linux guest
# (Debian's user-mode-linux: md as modules, the host's / as root over
# hostfs). Host side: md_uml.sh DIR, where DIR/sets lists one set a line:
#   action name create-level[@metadata] create-layout chunk-KiB member...
# action "assemble": the set on the members is assembled and read whole
# (size and sha256 into DIR/result). "create": md makes a new set of the
# given geometry on the members and writes DIR/<name>.md.img into it, for
# the project to read back. "both": assemble (with md's parity check,
# sync_action "check" and mismatch_cnt), then create. A layout or chunk of
# "-" leaves md's default; the metadata is 1.2 unless the level names one.
# A line "pause" writes "pause" into DIR/result and waits for DIR/go, so
# the host can work on the sets made so far before later lines check them.
# A member named on several lines is one device of the guest.
# Exit 0 with DIR/result, 77 when the guest cannot run here.
set -u
# Every member path once, in the order of first mention.
members() {
    awk '{for (k = 6; k <= NF; k++) if (!seen[$k]++) print $k}' "$1"
}
if [ "${KP_UML_GUEST:-}" = "" ]; then
    dir=$1
    uml=$(command -v linux.uml || command -v linux) || { echo "no user-mode-linux" >&2; exit 77; }
    ubd= i=0
    for m in $(members "$dir/sets"); do
        ubd="$ubd ubd$i=$m"
        i=$((i + 1))
    done
    rm -f "$dir/result" "$dir/go"
    timeout 280 "$uml" mem=384M rootfstype=hostfs rootflags=/ rw init="$0" \
        KP_UML_GUEST=1 KP_UML_DIR="$dir" $ubd con=null con0=fd:0,fd:1 \
        >"$dir/console.log" 2>&1 </dev/null
    grep -q '^done' "$dir/result" 2>/dev/null || { echo "guest did not finish" >&2; tail -20 "$dir/console.log" >&2; exit 77; }
    exit 0
fi

# ---- guest ----
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
dir=$KP_UML_DIR
out=$dir/result
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mods=/usr/lib/uml/modules/$(uname -r)/kernel
for k in drivers/md/md-mod crypto/async_tx/async_tx crypto/async_tx/async_xor \
    crypto/async_tx/async_memcpy crypto/async_tx/async_pq crypto/async_tx/async_raid6_recov \
    drivers/md/raid456 drivers/md/raid10 drivers/md/raid0 drivers/md/raid1 drivers/md/linear; do
    insmod "$mods/$k.ko" 2>/dev/null
done
wait_idle() {
    n=0
    while [ -e /sys/block/$1/md/sync_action ] && [ $n -lt 120 ] &&
        [ "$(cat /sys/block/$1/md/sync_action)" != idle ]; do
        sleep 1
        n=$((n + 1))
    done
}
letters=abcdefghijklmnop
md=0
while read -r action name level layout chunk members; do
    if [ "$action" = pause ]; then
        echo pause >>"$out"
        sync
        n=0
        while [ ! -e "$dir/go" ] && [ $n -lt 400 ]; do
            sleep 0.5
            n=$((n + 1))
        done
        continue
    fi
    devs=
    for m in $members; do
        pos=$(members "$dir/sets" | grep -nxF "$m" | cut -d: -f1)
        devs="$devs /dev/ubd$(echo $letters | cut -c$pos)"
    done
    if [ "$action" != create ]; then
        mdadm --assemble --run /dev/md$md $devs >>"$dir/guest.log" 2>&1
        echo "$name assemble $?" >>"$out"
        echo "$name level $(cat /sys/block/md$md/md/level) layout $(cat /sys/block/md$md/md/layout) chunk $(cat /sys/block/md$md/md/chunk_size)" >>"$out"
        echo "$name size $(blockdev --getsize64 /dev/md$md)" >>"$out"
        if [ "$action" = both ]; then
            echo check >/sys/block/md$md/md/sync_action
            wait_idle md$md
            echo "$name mismatch $(cat /sys/block/md$md/md/mismatch_cnt)" >>"$out"
        fi
        echo "$name sha $(sha256sum </dev/md$md | cut -d' ' -f1)" >>"$out"
        mdadm --stop /dev/md$md >>"$dir/guest.log" 2>&1
    fi
    if [ "$action" != assemble ]; then
        # md's own set of the same geometry, data written by md.
        lay= chk= meta=1.2
        [ "$layout" != - ] && lay="--layout=$layout"
        [ "$chunk" != - ] && chk="--chunk=$chunk"
        case $level in *@*) meta=${level#*@} level=${level%@*} ;; esac
        yes | mdadm --create /dev/md$md --run --metadata=$meta --level=$level $lay $chk \
            --raid-devices=$(echo $devs | wc -w) $devs >>"$dir/guest.log" 2>&1
        echo "$name create $?" >>"$out"
        echo "$name mdlayout $(cat /sys/block/md$md/md/layout)" >>"$out"
        wait_idle md$md
        size=$(blockdev --getsize64 /dev/md$md)
        dd if="$dir/$name.md.img" of=/dev/md$md bs=64k iflag=count_bytes count=$size \
            conv=fsync >>"$dir/guest.log" 2>&1
        echo "$name mdsize $size" >>"$out"
        if [ "$action" = both ]; then
            echo check >/sys/block/md$md/md/sync_action
            wait_idle md$md
        fi
        mdadm --stop /dev/md$md >>"$dir/guest.log" 2>&1
    fi
    md=$((md + 1))
done <"$dir/sets"
echo done >>"$out"
sync
poweroff -f
