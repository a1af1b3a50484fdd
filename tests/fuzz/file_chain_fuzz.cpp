// Chain requests served against an in-memory file, and the same bytes taken
// as a chain-read reply by the engine. Input: one mode byte, two bytes of
// reply room (little-endian), then the request or the reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/basic/pl_coding.h"
#include "libpal/tframe/file_chain.h"

namespace
{

constexpr u64 kFileSize = 4096;

struct MemFile {
    u8 bytes[kFileSize];
};

void check(bool ok)
{
    if (!ok)
        abort();
}

int m_pread(void *ctx, void *buf, u32 len, u64 off)
{
    MemFile *f = static_cast<MemFile *>(ctx);
    if (off >= kFileSize)
        return 0;
    const u64 n = len < kFileSize - off ? len : kFileSize - off;
    memcpy(buf, f->bytes + off, n);
    return static_cast<int>(n);
}

int m_pwrite(void *ctx, const void *buf, u32 len, u64 off)
{
    MemFile *f = static_cast<MemFile *>(ctx);
    if (off >= kFileSize)
        return -1;
    const u64 n = len < kFileSize - off ? len : kFileSize - off;
    memcpy(f->bytes + off, buf, n);
    return static_cast<int>(n);
}

const file_chain_ops_t kOps = {m_pread, m_pwrite, nullptr};

// Every served item carries at most its length, and the bytes of the file.
void check_read_reply(const MemFile &f, const u8 *req, u32 req_len, const u8 *reply, int n)
{
    const u64 base = pl_get_le64(req);
    u32 pos = 8;
    u32 at = 0;
    while (at < static_cast<u32>(n)) {
        check(pos + 8 <= req_len);
        const i32 disp = static_cast<i32>(pl_get_le32(req + pos));
        const u32 len = pl_get_le32(req + pos + 4);
        pos += 8;
        const u32 got = pl_get_le32(reply + at);
        at += 4;
        check(got <= len && got <= static_cast<u32>(n) - at);
        const u64 off = base + static_cast<u64>(static_cast<i64>(disp));
        if (got != 0)
            check(off < kFileSize && memcmp(reply + at, f.bytes + off, got) == 0);
        at += got;
    }
}

const std::vector<u8> *g_reply;

int canned(void *, const void *, u32, void *reply, u32 size)
{
    const u32 n = g_reply->size() < size ? static_cast<u32>(g_reply->size()) : size;
    if (n != 0)
        memcpy(reply, g_reply->data(), n);
    return static_cast<int>(n);
}

void engine_reply(const u8 *data, size_t size)
{
    std::vector<u8> reply(data, data + size);
    g_reply = &reply;
    file_chain_opts_t o{};
    o.block_size = 256;
    o.batch_reads = 1;
    o.cpread = canned;
    if (file_chain_init(&o) != 0)
        return;
    for (int i = 0; i < 5; ++i)
        (void)file_chain_add(&o, i * 100, static_cast<u32>(3 + 7 * i));
    (void)file_chain_add(&o, 0, 0);
    (void)file_chain_pread(nullptr, &o, 0, nullptr);
    file_chain_exit(&o);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > (1u << 20))
        return 0;
    const u8 mode = data[0] % 3;
    const u32 room = static_cast<u32>(data[1]) | static_cast<u32>(data[2]) << 8;
    const u8 *body = data + 3;
    const u32 len = static_cast<u32>(size - 3);
    if (mode == 2) {
        engine_reply(body, len);
        return 0;
    }
    MemFile f;
    for (u64 i = 0; i < kFileSize; ++i)
        f.bytes[i] = static_cast<u8>(i * 13 + 5);
    // Exact sizes, so that any access past them is seen.
    std::vector<u8> req(body, body + len);
    std::vector<u8> out(room);
    verror_t err{};
    const int n = mode == 0
                      ? file_chain_cpread_buf(&f, &kOps, req.data(), len, out.data(), room, &err)
                      : file_chain_cpwrite_buf(&f, &kOps, req.data(), len, out.data(), room, &err);
    check(n >= -1 && n <= static_cast<int>(room));
    if (n > 0 && mode == 0)
        check_read_reply(f, req.data(), len, out.data(), n);
    if (n > 0 && mode == 1)
        check(n % 4 == 0);
    return 0;
}
