// Shared by the rsync harnesses: one context for every input, with file
// functions over a small file in memory and an output that only counts.
#pragma once

#include <cstring>

#include "librsync2/rsync2.h"

namespace rsync_fuzz
{

struct mem_file {
    const unsigned char *data;
    u32 size;
    u32 pos;
};

inline int m_read(void *f, void *buf, u32 len)
{
    mem_file *m = static_cast<mem_file *>(f);
    const u32 n = len < m->size - m->pos ? len : m->size - m->pos;
    memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return (int)n;
}
inline int m_pread(void *f, void *buf, u32 len, u64 off)
{
    mem_file *m = static_cast<mem_file *>(f);
    if (off >= m->size)
        return 0;
    const u32 n = len < m->size - off ? len : (u32)(m->size - off);
    memcpy(buf, m->data + off, n);
    return (int)n;
}
inline int m_pwrite(void *, const void *, u32 len, u64)
{
    return (int)len;
}
inline int m_close(void *)
{
    return 1;
}
inline void m_vperror(void *, verror_t *err)
{
    VERROR_SET(err, VERR_GENERAL_FAILURE, "memory file");
}

inline rsync2_t *context()
{
    static rsync2_t *ctx = [] {
        rsync2_param_t p{};
        p.strong_len = 32;
        p.block_len = 4096;
        p.read = m_read;
        p.pread = m_pread;
        p.pwrite = m_pwrite;
        p.close = m_close;
        p.vperror = m_vperror;
        // Block lengths a peer may name stay small under the fuzzer.
        p.block_max = 0x10000;
        p.sig_max = 0x100000;
        return rsync2_new(&p);
    }();
    return ctx;
}

// A basis of a few blocks with some repetition in it.
inline const unsigned char *basis(u32 *size)
{
    static unsigned char b[3000];
    static bool made = false;
    if (!made) {
        for (u32 i = 0; i < sizeof(b); i++)
            b[i] = (unsigned char)((i * 7 + i / 100) & 0xff);
        made = true;
    }
    *size = sizeof(b);
    return b;
}

} // namespace rsync_fuzz
