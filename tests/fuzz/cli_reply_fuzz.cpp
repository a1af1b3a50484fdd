// Reply frames from a server through the client's frame reader, each
// accepted reply checked against the client's reply schemas in turn. A
// reply the reader accepts must lie inside the reply buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/wire/sd_frame.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "sd_client_int.h"

namespace
{

constexpr u32 STR = BLOBMSG_TYPE_STRING, I32 = BLOBMSG_TYPE_INT32, BIN = BLOBMSG_TYPE_BINARY;
const blobmsg_policy_t k_ioctl2[] = {{"errno", I32}, {"errno_str", STR}, {"data", BIN}};
const blobmsg_policy_t k_init2[] = {
    {"errno", I32}, {"errno_str", STR}, {"ver", I32}, {"cert", STR}};
const blobmsg_policy_t k_info[] = {{"errno", I32}, {"errno_str", STR}, {"info", STR}};
const struct {
    const blobmsg_policy_t *pol;
    int n;
} k_schemas[] = {{k_ioctl2, 3}, {k_init2, 4}, {k_info, 3}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    auto *conn = static_cast<kpmo_cli_ctx_t *>(os_malloc0(sizeof(kpmo_cli_ctx_t)));
    if (conn == nullptr)
        return 0;
    verror_t err = {};
    conn->err = &err;
    conn->net.type = NET_MEM_PIPE_TYPE;
    conn->net.mem_pipe = net_mem_pipe_open();
    if (conn->net.mem_pipe != nullptr &&
        (size == 0 || net_mem_pipe_write(conn->net.mem_pipe, data, (u32)size) >= 0)) {
        for (u32 i = 0;; i++) {
            const auto &s = k_schemas[i % 3];
            blob_attr_t *tb[4] = {};
            const int r = cli_reply_get(conn, s.pol, s.n, tb);
            if (r != CLI_RET_OK && r != CLI_RET_SRV && r != CLI_RET_NET_DATA)
                break;
            if (r != CLI_RET_NET_DATA || conn->reply != nullptr) {
                const u32 len = kpmo_frame_root_len(pl_get_be32(conn->reply));
                if (len < 4 || len + 4 > conn->reply_size)
                    abort();
            }
            if (r == CLI_RET_SRV && strlen(conn->last_errno_str) >= sizeof(conn->last_errno_str))
                abort();
            kpmo_cli_set_last_error(conn, r);
        }
    }
    net_close(&conn->net);
    os_free(conn->reply);
    os_free(conn);
    return 0;
}
