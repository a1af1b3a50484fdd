// Client calls of the server's data services: hashing, byte counts and
// batched transfers on a file the connection holds open.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "sd_client_int.h"

namespace
{

constexpr u32 TYPES_ROOM = 256;

// One request with a text argument; the answer's length, or -1.
int call_text(kpmo_cli_file_t *file, u32 code, const char *text, void *out, u32 size)
{
    u32 alen = 0;
    if (size > SD_IOCTL2_OLEN_MAX)
        size = SD_IOCTL2_OLEN_MAX;
    if (kpmo_cli_ioctl2(file, code, text, -1, out, size, &alen) != 0)
        return -1;
    return (int)alen;
}

// A state text of a fixed-size room into the request, refused when too long
// rather than sent cut.
bool text_with(kpmo_cli_ctx_t *conn, std::string &req, const char *head, const char *tail)
{
    try {
        req = head;
        req += tail != nullptr ? tail : "";
    } catch (...) {
        VERROR_SET(conn->err, VERR_NO_MEMORY, nullptr);
        return false;
    }
    return true;
}

int range_call(kpmo_cli_file_t *file, u32 code, u64 offset, u32 length, char *out, u32 size)
{
    if (file == nullptr || out == nullptr || size == 0)
        return -1;
    char text[64];
    snprintf(text, sizeof(text), "%lld\t%u", (long long)offset, length);
    const int n = call_text(file, code, text, out, size);
    if (n < 0)
        return -1;
    // The answer is a text: it ends inside the room.
    if ((u32)n >= size)
        out[size - 1] = '\0';
    else
        out[n] = '\0';
    return n;
}

int chain_call(kpmo_cli_file_t *file, u32 code, const void *req, u32 req_len, void *reply,
               u32 reply_size)
{
    if (file == nullptr || req == nullptr || reply == nullptr)
        return -1;
    u32 alen = 0;
    const u32 room = reply_size < SD_IOCTL2_OLEN_MAX ? reply_size : SD_IOCTL2_OLEN_MAX;
    if ((i32)req_len < 0) {
        VERROR_SET(file->conn->err, VERR_INVALID_PARAMETER, "request of %u bytes", req_len);
        return -1;
    }
    if (kpmo_cli_ioctl2(file, code, req, (int)req_len, reply, room, &alen) != 0)
        return -1;
    return (int)alen;
}

} // namespace

int kpmo_cli_hash_init(kpmo_cli_file_t *file, u32 hash_types, u32 block_size, u32 flags,
                       const char *state)
{
    if (file == nullptr)
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    if (cli_need_version(conn, "1.5.9") != 0)
        return -1;
    if ((hash_types & ~KPMO_HASH_TYPES_OLD) != 0 && cli_need_version(conn, "1.6.3") != 0)
        return -1;
    char head[96];
    snprintf(head, sizeof(head), "%llx\t%u\t%u\t%u\t", (unsigned long long)file->fd, hash_types,
             block_size, flags);
    std::string req;
    if (!text_with(conn, req, head, state))
        return -1;
    char answer[16];
    return call_text(file, KPMO_IOCTL2_HASH_INIT, req.c_str(), answer, sizeof(answer)) < 0 ? -1 : 0;
}

int kpmo_cli_hash_cal(kpmo_cli_file_t *file, u64 offset, u32 length, char *out, u32 size)
{
    return range_call(file, KPMO_IOCTL2_HASH_CAL, offset, length, out, size);
}

int kpmo_cli_hash_get(kpmo_cli_file_t *file, u32 hash_type, void *out, u32 size)
{
    if (file == nullptr || out == nullptr)
        return -1;
    char text[16];
    snprintf(text, sizeof(text), "%u", hash_type);
    return call_text(file, KPMO_IOCTL2_HASH_GET, text, out, size);
}

int kpmo_cli_hash_get2(kpmo_cli_file_t *file, char *out, u32 size)
{
    if (file == nullptr)
        return -1;
    if (out == nullptr || size == 0)
        return 0;
    if (cli_need_version(file->conn, "1.6.8") != 0)
        return -1;
    const int n = call_text(file, KPMO_IOCTL2_HASH_BLOCKS, "", out, size);
    if (n < 0)
        return -1;
    out[(u32)n < size ? (u32)n : size - 1] = '\0';
    return (int)strnlen(out, size);
}

i64 kpmo_cli_hash_types(kpmo_cli_file_t *file, u64 *mask)
{
    if (file == nullptr)
        return -1;
    u64 m = KPMO_HASH_TYPES_OLD;
    if (kpmo_cli_srv_ver_ge(file->conn, "1.6.3")) {
        char answer[TYPES_ROOM + 1] = {};
        const int n = call_text(file, KPMO_IOCTL2_HASH_TYPES, "", answer, TYPES_ROOM);
        if (n < 0)
            return -1;
        answer[n] = '\0';
        char *end = nullptr;
        errno = 0;
        const unsigned long long v = strtoull(answer, &end, 16);
        if (end == answer || errno != 0 || v > INT64_MAX) {
            kpmo_cli_set_last_error(file->conn, CLI_RET_NET_DATA);
            return -1;
        }
        m = v;
    }
    if (mask != nullptr)
        *mask = m;
    return (i64)m;
}

int kpmo_cli_bcount_init(kpmo_cli_file_t *file, i32 word, u32 block_size, i32 use_pool,
                         const char *counts)
{
    if (file == nullptr)
        return -1;
    if (cli_need_version(file->conn, "1.6.2") != 0)
        return -1;
    char head[96];
    snprintf(head, sizeof(head), "%llx\t%d\t%u\t%d\t", (unsigned long long)file->fd, word,
             block_size, use_pool);
    std::string req;
    if (!text_with(file->conn, req, head, counts))
        return -1;
    char answer[16];
    return call_text(file, KPMO_IOCTL2_BCOUNT_INIT, req.c_str(), answer, sizeof(answer)) < 0 ? -1
                                                                                             : 0;
}

int kpmo_cli_bcount_cal(kpmo_cli_file_t *file, u64 offset, u32 length, char *out, u32 size)
{
    return range_call(file, KPMO_IOCTL2_BCOUNT_CAL, offset, length, out, size);
}

int kpmo_cli_chain_read(kpmo_cli_file_t *file, const void *req, u32 req_len, void *reply,
                        u32 reply_size)
{
    return chain_call(file, KPMO_IOCTL2_CHAIN_READ, req, req_len, reply, reply_size);
}

int kpmo_cli_chain_write(kpmo_cli_file_t *file, const void *req, u32 req_len, void *reply,
                         u32 reply_size)
{
    return chain_call(file, KPMO_IOCTL2_CHAIN_WRITE, req, req_len, reply, reply_size);
}
