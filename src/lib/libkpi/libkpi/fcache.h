// Copy-on-write cache over a device that is only read (the raw device):
// a block is read from the raw device until its first write, which copies
// the whole block into the cache; from then on the cache serves it. The
// cache is a file of its own format (see fcache_internal.h for the layout)
// or heap memory ("memory").
//
// The raw device is opened read-only through the block layer, so nothing
// written through a cache reaches it. Crash safety against a killed
// process: a block's table entry is written only after its data, and a
// rewrite that spans more than one page goes to a fresh block that the
// entry then points at, so a reopened cache shows each block either as it
// was before an interrupted write or as that write left it.
//
// A cache belongs to one thread at a time.
#pragma once

#include "libblock/bd.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

typedef struct libfcache_t libfcache_t;

// The open request.
typedef struct libfcache_param_t {
    const char *raw;         // the raw device's name (URL form: the kpi name)
    const char *caller_name; // URL form: the caller's name; else NULL
    const char *cache_file;  // a path, "memory", or "" for the default name
    const char *proj_path;   // project form: the project's name; URL form NULL
    const char *proj_query;  // project form: the text after its first '?'
    u32 oflag;               // the kpi open's flags
    u64 max_size;            // limit of the bytes cached by reads, 0: none
    u8 read_cache;           // blocks fetched by reads are cached as well
    bd_hook_t *hook;
    // The caller's rules (NULL: none): the raw device, the cache file and
    // the project written beside it are opened under them.
    const bd_access_t *access;
    verror_t *err;
} libfcache_param_t;

#define FCACHE_BLOCK_SIZE  1048576u // block size of new files
#define FCACHE_MEMORY_NAME "memory"

[[nodiscard]] libfcache_t *libfcache_open(const libfcache_param_t *param);
int libfcache_close(libfcache_t *c);
// length, or -1 with the error record filled; offset and length must be
// multiples of the unit.
[[nodiscard]] int libfcache_pread(libfcache_t *c, void *buf, u32 len, u64 off);
[[nodiscard]] int libfcache_pwrite(libfcache_t *c, const void *buf, u32 len, u64 off);
int libfcache_sync(libfcache_t *c); // 0 / -1
u64 libfcache_size(libfcache_t *c); // the raw size
u32 libfcache_sector_size(libfcache_t *c);

// Where the cache file lives: cache_file after %NAME% expansion, or the
// default name of `name`, cleaned; relative names are joined to base_dir.
// "memory" stays as it is. 0, or -1 when it does not fit.
int kpi_cache_path(const char *cache_file, const char *name, const char *base_dir, char *out,
                   u32 size);
