// Sparse store of fixed-size pages: the backing of the memory block device.
// A page is allocated, zeroed, at its first write; pages never written read
// as zeros.
//
// Not thread-safe: the memory block device serialises access to a store.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct mem_disk_t {
    u8 **pages;     // one entry per page; NULL = never written
    u64 page_count; // ceil(size / page_size)
    u64 size;       // bytes
    u32 page_size;
} mem_disk_t;

// Page size for a store of `size` bytes: 64 KiB below 1 GiB, 256 KiB below
// 1 TiB, 1 MiB below 1 PiB, else 16 MiB; then doubled while the page table
// (counted at 4 bytes a page) would pass 1 GiB. 0 when the page size would
// reach 2 GiB.
[[nodiscard]] u32 mem_disk_page_size(u64 size);

// A store of `size` bytes with no page allocated; NULL on failure.
[[nodiscard]] mem_disk_t *mem_disk_alloc(u64 size);
// Every page, the table and the store. NULL is ignored.
void mem_disk_free(mem_disk_t *disk);

// Both cut the range at the end of the store and return the bytes actually
// transferred (len when the range lies inside), or -1 when offset >= size.
// A read leaves the part of buf beyond the end of the store untouched.
[[nodiscard]] i64 mem_disk_read(mem_disk_t *disk, void *buf, u64 len, u64 offset);
// -1 also when a page cannot be allocated; the pages written before stay
// written.
[[nodiscard]] i64 mem_disk_write(mem_disk_t *disk, const void *buf, u64 len, u64 offset);
