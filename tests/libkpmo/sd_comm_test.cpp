// Frame reader and writer over the in-process memory pipe and a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libnet/net.h"
#include "libpack/blobmsg.h"

namespace
{

using bytes = std::vector<u8>;

// A session on a memory pipe; the buffers start empty.
struct PipeSession {
    sd_ctx_t ctx{};
    PipeSession()
    {
        ctx.nc.type = NET_MEM_PIPE_TYPE;
        ctx.nc.mem_pipe = net_mem_pipe_open();
    }
    ~PipeSession()
    {
        net_close(&ctx.nc);
        free(ctx.recv_buf);
        zcomp_close_ex(&ctx.zc);
        blob_buf_free(&ctx.reply);
    }
    void feed(const bytes &b)
    {
        ASSERT_EQ(net_mem_pipe_write(ctx.nc.mem_pipe, b.data(), (u32)b.size()), (int)b.size());
    }
    bytes drain()
    {
        bytes out(1 << 16);
        const int n = net_mem_pipe_read(ctx.nc.mem_pipe, out.data(), (u32)out.size());
        out.resize(n > 0 ? n : 0);
        return out;
    }
};

bytes frame(u8 m0, u8 m1, u8 cmd, u32 raw_len, u32 body)
{
    bytes b = {m0, m1, 1, cmd, 0x02, (u8)(raw_len >> 16), (u8)(raw_len >> 8), (u8)raw_len};
    b.resize(b.size() + body, 0xAB);
    return b;
}

TEST(FrameHead, GoldenBytes)
{
    u8 h[KPMO_FRAME_HEAD_LEN];
    kpmo_frame_head_put(h, KPMO_VER_REPLY, KPMO_CMD_REPLY, 0x02000028u);
    EXPECT_EQ(bytes(h, h + 8), (bytes{'K', 'P', 2, 0xFF, 0x02, 0x00, 0x00, 0x28}));
    kpmo_frame_head_put(h, KPMO_VER_REQUEST, 29, 0x02123456u);
    EXPECT_EQ(bytes(h, h + 8), (bytes{'K', 'P', 1, 29, 0x02, 0x12, 0x34, 0x56}));
    // Lengths round up to whole words; only the low 24 bits count.
    EXPECT_EQ(kpmo_frame_root_len(0x02000005u), 8u);
    EXPECT_EQ(kpmo_frame_root_len(0x82000004u), 4u);
    EXPECT_EQ(kpmo_frame_root_len(0x02FFFFFFu), 0x1000000u);
}

struct RecvCase {
    const char *what;
    bytes input;
    int logged_in;
    int result;
    u32 cmd;      // on result 0
    u32 recv_len; // on result 0
};

TEST(FrameRecv, ResultCodes)
{
    const u32 big = SD_PRELOGIN_FRAME_MAX + 4;
    const RecvCase cases[] = {
        {"nothing", {}, 0, SRV_RECV_NONE, 0, 0},
        {"magic K X", frame('K', 'X', 10, 4, 0), 0, SRV_RECV_MAGIC, 0, 0},
        {"magic X P", frame('X', 'P', 10, 4, 0), 0, SRV_RECV_MAGIC, 0, 0},
        {"five header bytes", bytes{'K', 'P', 1, 1, 2}, 0, SRV_RECV_SHORT, 0, 0},
        {"length 0", frame('K', 'P', 1, 0, 0), 0, SRV_RECV_SHORT, 0, 0},
        {"length 1", frame('K', 'P', 1, 1, 0), 0, SRV_RECV_SHORT, 0, 0},
        {"length 2", frame('K', 'P', 1, 2, 0), 0, SRV_RECV_SHORT, 0, 0},
        {"length 3", frame('K', 'P', 1, 3, 0), 0, SRV_RECV_SHORT, 0, 0},
        {"empty root", frame('K', 'P', 90, 4, 0), 0, SRV_RECV_OK, 90, 4},
        {"length 5 reads 4 body bytes", frame('K', 'P', 91, 5, 4), 0, SRV_RECV_OK, 91, 8},
        {"length 8", frame('K', 'P', 200, 8, 4), 0, SRV_RECV_OK, 200, 8},
        {"short body", frame('K', 'P', 1, 16, 5), 0, SRV_RECV_SHORT, 0, 0},
        {"header then nothing", frame('K', 'P', 1, 16, 0), 0, SRV_RECV_SHORT, 0, 0},
        {"largest before login",
         frame('K', 'P', 1, SD_PRELOGIN_FRAME_MAX, SD_PRELOGIN_FRAME_MAX - 4), 0, SRV_RECV_OK, 1,
         SD_PRELOGIN_FRAME_MAX},
        {"above the limit before login", frame('K', 'P', 1, big, big - 4), 0, SRV_RECV_TOO_BIG, 0,
         0},
        {"the same after login", frame('K', 'P', 1, big, big - 4), 1, SRV_RECV_OK, 1, big},
    };
    for (const RecvCase &c : cases) {
        SCOPED_TRACE(c.what);
        PipeSession s;
        s.ctx.logged_in = (u8)c.logged_in;
        s.feed(c.input);
        u32 cmd = 0xDEAD;
        ASSERT_EQ(srv_recv_request(&s.ctx, &cmd), c.result);
        if (c.result != SRV_RECV_OK)
            continue;
        EXPECT_EQ(cmd, c.cmd);
        EXPECT_EQ(s.ctx.recv_len, c.recv_len);
        ASSERT_GE(s.ctx.recv_cap, c.recv_len);
        // The header word comes first, as received; the body follows.
        EXPECT_EQ(bytes(s.ctx.recv_buf, s.ctx.recv_buf + 4),
                  bytes(c.input.begin() + 4, c.input.begin() + 8));
        EXPECT_EQ(bytes(s.ctx.recv_buf + 4, s.ctx.recv_buf + c.recv_len),
                  bytes(c.input.begin() + 8, c.input.begin() + 4 + c.recv_len));
    }
}

TEST(FrameRecv, BufferGrowsAfterLoginOnlyAndNeverShrinks)
{
    PipeSession s;
    u32 cmd = 0;
    const u32 big = 3 * SD_PRELOGIN_FRAME_MAX;
    s.feed(frame('K', 'P', 1, big, big - 4));
    ASSERT_EQ(srv_recv_request(&s.ctx, &cmd), SRV_RECV_TOO_BIG);
    EXPECT_EQ(s.ctx.recv_cap, 0u) << "nothing is allocated for a refused frame";

    s.ctx.logged_in = 1;
    s.feed(frame('K', 'P', 1, big, big - 4));
    ASSERT_EQ(srv_recv_request(&s.ctx, &cmd), SRV_RECV_OK);
    EXPECT_EQ(s.ctx.recv_cap, big + 4);
    s.feed(frame('K', 'P', 1, 8, 4));
    ASSERT_EQ(srv_recv_request(&s.ctx, &cmd), SRV_RECV_OK);
    EXPECT_EQ(s.ctx.recv_cap, big + 4);
    EXPECT_EQ(s.ctx.recv_len, 8u);
}

// After a large request the session gives back both its receive buffer
// and the compressor's scratch buffer; the usual sizes stay for the next.
TEST(FrameRecv, ShrinkGivesBackLargeBuffers)
{
    PipeSession s;
    u32 cmd = 0;
    const u32 big = 3 * SD_RECV_BUF_INIT;
    s.ctx.logged_in = 1;
    s.feed(frame('K', 'P', 1, big, big - 4));
    ASSERT_EQ(srv_recv_request(&s.ctx, &cmd), SRV_RECV_OK);
    ASSERT_NE(zcomp_alloc_align_pagesize(&s.ctx.zc, big), nullptr);
    const u64 held = srv_req_mem_used();
    srv_recv_buf_shrink(&s.ctx, SD_RECV_BUF_INIT);
    EXPECT_LT(s.ctx.recv_cap, SD_RECV_BUF_INIT);
    EXPECT_EQ(s.ctx.zc.scratch, nullptr);
    EXPECT_LT(srv_req_mem_used(), held);

    ASSERT_NE(zcomp_alloc_align_pagesize(&s.ctx.zc, SD_RECV_BUF_INIT), nullptr);
    srv_recv_buf_shrink(&s.ctx, SD_RECV_BUF_INIT);
    EXPECT_EQ(s.ctx.zc.scratch_size, SD_RECV_BUF_INIT);
}

TEST(FrameSend, ErrorReplyGoldenBytes)
{
    PipeSession s;
    ASSERT_EQ(srv_send_error_reply(&s.ctx, 1, "x"), 0);
    const bytes want = {
        'K',  'P',  2,    0xFF, 0x02, 0x00, 0x00, 0x28,                   // header, root of 40
        0x86, 0x00, 0x00, 0x10, 0x00, 0x05, 'e',  'r',  'r', 'n', 'o', 0, // "errno" int32
        0x00, 0x00, 0x00, 0x01,                                           //
        0x84, 0x00, 0x00, 0x12, 0x00, 0x09, 'e',  'r',  'r', 'n', 'o', '_',
        's',  't',  'r',  0,    'x',  0,    0,    0, // "errno_str" "x", padded
    };
    EXPECT_EQ(s.drain(), want);
    EXPECT_EQ(s.ctx.reply_count, 1u);
}

// Small replies are written at once, large ones in two writes: the bytes on
// the wire are the same frame either way.
TEST(FrameSend, ReplyBytesOfEverySize)
{
    for (u32 len : {4u, 8u, 2040u, 2044u, 2048u, 2052u, 70000u}) {
        SCOPED_TRACE(len);
        PipeSession s;
        bytes root(len);
        for (u32 i = 4; i < len; i++)
            root[i] = (u8)(i * 7);
        root[0] = 0x02;
        root[1] = (u8)(len >> 16);
        root[2] = (u8)(len >> 8);
        root[3] = (u8)len;
        ASSERT_EQ(kpmo_send_request(&s.ctx, root.data(), len), 0);
        bytes want = {'K', 'P', 2, 0xFF};
        want.insert(want.end(), root.begin(), root.end());
        bytes got(len + 4);
        ASSERT_EQ(net_mem_pipe_read(s.ctx.nc.mem_pipe, got.data(), (u32)got.size()),
                  (int)got.size());
        EXPECT_EQ(got, want);
    }
}

TEST(FrameSend, ReplyCounterCountsEveryCall)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sd_ctx_t ctx{};
    ctx.nc.type = NET_SOCK_TYPE;
    ctx.nc.sock = os_socket_of(sv[0]);
    ctx.nc.read_timeout = 1000;
    const u8 root[8] = {0x02, 0x00, 0x00, 0x08, 1, 2, 3, 4};

    EXPECT_EQ(kpmo_send_request(&ctx, root, 2), SRV_RECV_SHORT);
    EXPECT_EQ(ctx.reply_count, 1u) << "a refused length is counted too";
    EXPECT_EQ(kpmo_send_request(&ctx, root, 8), 0);
    EXPECT_EQ(ctx.reply_count, 2u);
    u8 got[16];
    ASSERT_EQ(read(sv[1], got, sizeof(got)), 12);
    EXPECT_EQ(bytes(got, got + 12), (bytes{'K', 'P', 2, 0xFF, 0x02, 0, 0, 8, 1, 2, 3, 4}));

    close(sv[1]);
    EXPECT_EQ(kpmo_send_request(&ctx, root, 8), SRV_RECV_CONN);
    EXPECT_EQ(ctx.reply_count, 3u) << "a failed write is counted too";
    net_close(&ctx.nc);
}

} // namespace
