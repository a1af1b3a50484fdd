// Requests of the ioctl (command 20) and ioctl2 (command 8) namespaces from
// a peer: the payload parsed against its schema and, when it parses, the
// whole handler with every operation's argument decoder behind it.
//
// Input: byte 0 chooses the form. Even: the rest is a payload (a table)
// for the ioctl schema when bit 1 is clear, else for the ioctl2 one. Odd:
// bytes 1-2 pick an operation of the namespace, bytes 3-6 its "fd", bytes 7-10
// the room ("len" or "olen"), the rest is its data.
//
// Nothing here may reach the disk: the server is read-only and the session's
// user may only reach a folder that does not exist.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libkpmo/cmd_ioctl/sd_ioctl.h"
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/wire/sd_proto.h"
#include "libpack/blobmsg.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

// The server's record: read-only.
sd_srv_conf_t *conf()
{
    static sd_srv_conf_t *c = [] {
        static sd_srv_conf_t rec{};
        sd_srv_conf_defaults(&rec);
        rec.readonly = 1;
        return &rec;
    }();
    return c;
}

sd_user_conf_t *user()
{
    static sd_user_conf_t *u = [] {
        static sd_user_conf_t rec{};
        rec.rules = path_rules_new("/nonexistent-kp-ioctl-fuzz/", nullptr);
        rec.write_enable = 1;
        static const sd_cmd_slice_t *const cmds[] = {&sd_ioctl_cmds};
        static const sd_ns_slice_t *const ops[] = {&sd_ioctl_ns, &sd_recover_ns};
        sd_server_register(cmds, 1, ops, 2);
        return &rec;
    }();
    return u;
}

u32 word(const uint8_t *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 0x20000)
        return 0;
    sd_user_conf_t *u = user();
    sd_ctx_t *ctx = static_cast<sd_ctx_t *>(calloc(1, sizeof(sd_ctx_t)));
    check(ctx != nullptr);
    check(ctx_item_init_func(ctx) == 0);
    ctx->logged_in = 1;
    ctx->user = u;
    ctx->conf = conf();
    if ((data[0] & 1) == 0) {
        const bool two = (data[0] & 2) != 0;
        const sd_proto_t &proto = two ? sd_proto_IOCTL2 : sd_proto_IOCTL;
        blob_attr_t *tb[SD_FIELDS_MAX] = {};
        // The root table's fields, as they follow its header word in a frame.
        std::vector<uint8_t> body(data + 1, data + size);
        if (blobmsg_parse(proto.req.rows, (int)proto.req.n, tb, body.data(), (u32)body.size()) ==
            0) {
            bool all = true;
            for (u32 i = 0; i < proto.req.n; i++)
                all = all && tb[i] != nullptr;
            if (all) {
                sd_req_t req{};
                memcpy(req.tb, tb, sizeof(tb));
                const int r = sd_ioctl_cmds.rows[two ? 1 : 0].handler(ctx, &req);
                check(r == 0 || r == SD_REPLY_NONE || r < 0);
            }
        }
    } else if (size >= 11) {
        const sd_ns_slice_t &ns = (data[0] & 2) != 0 ? sd_recover_ns : sd_ioctl_ns;
        const sd_ns_op_t &op = ns.rows[(data[1] | data[2] << 8) % ns.n];
        const u32 fd = word(data + 3);
        const u32 room = word(data + 7) % 0x10000;
        std::vector<char> buf(room != 0 ? room : 1);
        std::vector<u8> arg(data + 11, data + size);
        const bool two = (op.flags & SD_NS_IOCTL2) && op.code != 10001u;
        const sd_ns_in_t in = {fd, arg.data(), (u32)arg.size(), two ? 0 : room};
        sd_ns_out_t out = {two && room != 0 ? buf.data() : nullptr, two ? room : 0, 0};
        const int r = op.fn(ctx, &in, &out);
        check(out.len <= out.cap);
        check(r != 0 || ctx->err.code == 0 || op.code == 10001u);
    }
    ctx_item_exit_func(ctx);
    free(ctx);
    return 0;
}
