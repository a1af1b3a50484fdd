// Block-device listing: which block devices the machine has, as numbered
// key=value lines, one block per usable device:
//
//   dev[N].name=[/dev/sda]        dev[N].len=[bytes]   dev[N].ssize=[512]
//   dev[N].free_bytes=[bytes]     (mounted and the file system answered)
//   dev[N].mnt_type=[ext4]        dev[N].mnt_dir=[/]   (mounted)
//   dev[N].model=[text]           (when the device names one)
//
// Candidates come from /proc/partitions, the classic device names, name
// patterns under /dev, the /dev/block tree, /dev/ram, /dev/pmem and every
// virtual test device. Each is opened read-only through the block layer;
// devices that cannot be opened, are empty or are folders are skipped.
//
// Threads: the listing keeps its state on the caller's stack and may run in
// several threads at once. The blacklist is set at start-up.
#pragma once

#include "libpal/basic/pl_types.h"

// The machine's listing as a new heap text (os_free), or NULL when nothing
// was found or memory ran out.
[[nodiscard]] char *lsblk_get_text(void);
// The same with root put in front of every /proc, /sys and /dev name read
// (NULL or "": the machine's own). Listed names stay as the machine would
// see them ("/dev/sda"); virtual test devices are listed by their own names.
[[nodiscard]] char *lsblk_get_text_at(const char *root);

// Adds the patterns of a "|"-separated list of name globs (letter case
// ignored) to the process-wide blacklist; listed names matching one are
// left out. 0, or -1 when memory runs out.
int lsblk_set_blacklist(const char *list);
// Empties the blacklist; a later listing runs without one. 0.
int lsblk_free_blacklist(void);
