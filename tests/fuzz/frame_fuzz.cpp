// Request frames from a peer through the session's frame reader, before and
// after login, each accepted body parsed against its command's schema. A
// frame the reader accepts must fit the session's limit and buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_server.h"
#include "libpack/blobmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    for (u8 logged_in = 0; logged_in < 2; logged_in++) {
        sd_ctx_t ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.logged_in = logged_in;
        ctx.nc.type = NET_MEM_PIPE_TYPE;
        ctx.nc.mem_pipe = net_mem_pipe_open();
        if (!ctx.nc.mem_pipe)
            return 0;
        if (size > 0 && net_mem_pipe_write(ctx.nc.mem_pipe, data, (u32)size) < 0) {
            net_close(&ctx.nc);
            return 0;
        }
        u32 cmd = 0;
        while (srv_recv_request(&ctx, &cmd) == SRV_RECV_OK) {
            if (ctx.recv_len < 4 || ctx.recv_len > srv_frame_limit(&ctx) ||
                ctx.recv_len > ctx.recv_cap)
                abort();
            u32 n = 0;
            const blobmsg_policy_t *pol = sd_cmd_policy(cmd, &n);
            if (pol != nullptr && n > 0) {
                blob_attr_t *tb[8] = {};
                if (n > 8)
                    abort();
                blobmsg_parse(pol, (int)n, tb, ctx.recv_buf + 4, ctx.recv_len - 4);
            }
        }
        net_close(&ctx.nc);
        free(ctx.recv_buf);
    }
    return 0;
}
