// The table parsers over any byte source, for libpart itself, its tests and
// the fuzz harnesses.
#pragma once

#include "libpart/libpart.h"

typedef struct libpart_src_t {
    void *ctx;
    // Bytes read at off (short at the end of the source), or -1.
    int (*read)(void *ctx, u64 off, void *buf, u32 len);
    // Text of the last read failure.
    const char *(*error)(void *ctx);
    u64 size;   // bytes
    u32 sector; // 512, 1024, 2048 or 4096
} libpart_src_t;

// Which parsers libpart_scan runs.
enum {
    LIBPART_SCAN_ALL = 0,
    LIBPART_SCAN_DVH,
    LIBPART_SCAN_AMIGA,
    LIBPART_SCAN_APPLE,
    LIBPART_SCAN_DOS,  // MBR, extended partitions, GPT behind a protective MBR
    LIBPART_SCAN_GPT,  // the GPT parser alone
    LIBPART_SCAN_NONE, // no parser: the whole device
};

// Fills items, count, scheme and scheme_name of list (size, sector_bytes and
// label are the caller's). 0, or -2 when a read failed (msg filled); with
// LIBPART_SCAN_ALL an empty result becomes the one whole-device volume.
int libpart_scan(const libpart_src_t *src, int which, libpart_list_t *list, char *msg);
