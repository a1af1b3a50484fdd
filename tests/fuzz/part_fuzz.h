// Shared body of the partition-table harnesses: the input is a disk of
// 512-byte sectors (bytes past its end do not exist), read by one parser.
#pragma once

#include <cstdint>
#include <cstring>

#include "liblog/log.h"
#include "libpart/libpart_internal.h"

namespace part_fuzz
{

struct mem_t {
    const uint8_t *data;
    size_t size;
};

inline int mem_read(void *ctx, u64 off, void *buf, u32 len)
{
    const mem_t *m = static_cast<const mem_t *>(ctx);
    if (off >= m->size)
        return 0;
    const size_t n = m->size - off < len ? m->size - off : len;
    memcpy(buf, m->data + off, n);
    return (int)n;
}

inline const char *mem_error(void *)
{
    return "read failed";
}

inline int run(const uint8_t *data, size_t size, int which)
{
    static const bool quiet = [] {
        log_set_level(nullptr, LOG_CRIT);
        return true;
    }();
    (void)quiet;
    mem_t m{data, size};
    libpart_src_t src{&m, mem_read, mem_error, size, 512};
    libpart_list_t list{};
    char msg[LIBPART_MSG_SIZE];
    if (libpart_scan(&src, which, &list, msg) == 0) {
        for (u32 i = 0; i < list.count; i++)
            (void)strlen(list.items[i]->name);
        libpart_free(&list);
    }
    return 0;
}

} // namespace part_fuzz
