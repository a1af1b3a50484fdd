// Pacing of the read and write commands on a fake clock, and the bound of a
// read length against the frame. The commands themselves are tested end to
// end through the Python peer (tests/peer/test_files_rw.py).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_file/sd_rw.h"
#include "libpack/zcomp.h"
#include "libpal/network/os_sock.h"
#include "support/wait.h"

namespace
{

u64 g_now;
std::vector<u32> g_sleeps;

u64 fake_clock(void)
{
    return g_now;
}

// The fake sleep moves the fake clock, as a real one would.
void fake_sleep(u32 ms)
{
    g_sleeps.push_back(ms);
    g_now += ms;
}

u64 slept()
{
    u64 t = 0;
    for (u32 s : g_sleeps)
        t += s;
    return t;
}

class Pacing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_now = 0;
        g_sleeps.clear();
        sd_clock_set(fake_clock);
        sd_rate_sleep_set(fake_sleep);
        ctx = std::make_unique<sd_ctx_t>();
        user = {};
        ctx->user = &user;
    }
    void TearDown() override
    {
        sd_rate_sleep_set(nullptr);
        sd_clock_set(nullptr);
    }
    std::unique_ptr<sd_ctx_t> ctx;
    sd_user_conf_t user;
};

// One step, its clock in microseconds: a step may end no sooner than its
// bytes take at the limit, counted from the end of the previous one.
TEST(RateStep, Vector)
{
    constexpr u64 S = 1000000; // a second in microseconds
    constexpr u64 now = 5000 * S;
    struct Case {
        const char *what;
        u64 mark, bytes;
        u32 limit;
        u64 want_ms, want_mark;
    };
    const Case cases[] = {
        {"3 MB at 1 MB/s, 1 s after the previous step: 2 s", now - S, 3000000, 1000000, 2000,
         now + 2 * S},
        {"1.9 MB, 1 s after: 0.9 s", now - S, 1900000, 1000000, 900, now + 900000},
        {"1 MB, 1 s after: on time", now - S, 1000000, 1000000, 0, now},
        {"0.5 MB, 1 s after: the rest of the second is not kept", now - S, 500000, 1000000, 0, now},
        {"the first step counts from now", 0, 100000, 100000, 1000, now + S},
        {"a wait below 1 ms is carried, not lost", now, 4096, 10000000, 0, now + 410},
        {"a carried fraction adds up", now + 600, 4096, 10000000, 1, now + 1010},
        {"0 bytes: nothing", now - S, 0, 1000, 0, now - S},
        {"no limit: nothing", now - S, 3000000, 0, 0, now - S},
        {"bytes x 1000 past 64 bits", now, 1ull << 62, 1u << 31, (1ull << 31) * 1000,
         now + (1ull << 31) * S},
        {"a step too long to count saturates", now, UINT64_MAX, 1, (UINT64_MAX - now) / 1000,
         UINT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        u64 mark = c.mark;
        EXPECT_EQ(sd_rate_step(&mark, now, c.bytes, c.limit), c.want_ms);
        EXPECT_EQ(mark, c.want_mark);
    }
}

TEST_F(Pacing, RateVector)
{
    struct Case {
        const char *what;
        u32 up, down;
        int dir;
        u32 bytes;
        u64 after_ms;
        u64 want_ms;
    };
    const Case cases[] = {
        {"3 MB at 1 s, 1 MB/s: sleeps 2 s", 1000000, 0, 1, 3000000, 1000, 2000},
        {"1.9 MB at 1 s: sleeps 0.9 s", 1000000, 0, 1, 1900000, 1000, 900},
        {"exactly the limit", 1000000, 0, 1, 1000000, 1000, 0},
        {"the client writes: download limit", 0, 1000000, 0, 3000000, 1000, 2000},
        {"upload limit does not pace writes", 1000000, 0, 0, 3000000, 1000, 0},
        {"download limit does not pace reads", 0, 1000000, 1, 3000000, 1000, 0},
        {"no limits", 0, 0, 1, 0xFFFFFFFFu, 1000, 0},
        {"same millisecond", 1000000, 0, 1, 4000, 0, 4},
        {"the largest step at the largest limit", 0xFFFFFFFFu, 0, 1, 0xFFFFFFFFu, 0, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_sleeps.clear();
        user.upload_max_rate = c.up;
        user.download_max_rate = c.down;
        const u64 before = 5000000;
        ctx->last_pace = before * 1000;
        g_now = before + c.after_ms;
        const u64 start = g_now;
        EXPECT_EQ(sd_rate_limit(ctx.get(), c.bytes, c.dir), c.want_ms);
        EXPECT_EQ(slept(), c.want_ms);
        EXPECT_EQ(ctx->last_active, start + c.want_ms) << "not idle while it paced";
        // The next step counts from the end of this one's wait; a step
        // without a limit is none.
        const bool paced = (c.dir == 1 ? c.up : c.down) != 0;
        EXPECT_EQ(ctx->last_pace, paced ? (start + c.want_ms) * 1000 : before * 1000);
    }
}

// A transfer in many steps takes what its bytes take at the limit, whatever
// the pieces and however long each step itself takes.
TEST_F(Pacing, TransferKeepsToTheLimit)
{
    struct Case {
        const char *what;
        u32 limit;
        u64 step_ms; // each step's own time before its pacing
        int dir;
    };
    const Case cases[] = {
        {"100 kB/s, reads", 100000, 1, 1},
        {"100 kB/s, writes", 100000, 1, 0},
        {"100 kB/s, steps of no time", 100000, 0, 1},
        {"10 MB/s: steps below 1 ms each", 10000000, 0, 1},
        {"steps slower than the limit are not slowed", 100000, 700, 1},
    };
    const u32 pieces[] = {4096, 16384, 65536};
    constexpr u64 total = 1000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        user.upload_max_rate = c.dir == 1 ? c.limit : 0;
        user.download_max_rate = c.dir == 0 ? c.limit : 0;
        ctx->last_pace = 0;
        g_sleeps.clear();
        g_now = 1000;
        const u64 start = g_now;
        u64 moved = 0, steps = 0;
        for (int i = 0; moved < total; i++) {
            const u32 n = (u32)std::min<u64>(pieces[i % 3], total - moved);
            g_now += c.step_ms;
            sd_rate_limit(ctx.get(), n, c.dir);
            moved += n;
            steps++;
        }
        const u64 took = g_now - start;
        const u64 want = std::max<u64>(total * 1000 / c.limit, steps * c.step_ms);
        EXPECT_GE(took, want);
        EXPECT_LE(took, want + 1 + c.step_ms) << "steps=" << steps;
    }
}

TEST_F(Pacing, StopEndsTheWait)
{
    user.upload_max_rate = 1;
    ctx->nc.req_stop = 1;
    g_now = 1000;
    EXPECT_GT(sd_rate_limit(ctx.get(), 1000000, 1), 0u);
    EXPECT_TRUE(g_sleeps.empty());
}

// A TCP connection on loopback: the server's end in the session, the
// client's end returned.
int connect_session(sd_ctx_t *ctx)
{
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ADD_FAILURE() << "no listener: " << strerror(errno);
        return -1;
    }
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ADD_FAILURE() << "no connection: " << strerror(errno);
        return -1;
    }
    const int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    ctx->nc.type = NET_SOCK_TYPE;
    ctx->nc.sock = os_socket_of(s);
    return c;
}

// The wait ends when the client can take no more replies, and only then:
// requests it sent before it stopped sending are still answered at the pace.
TEST_F(Pacing, AGoneClientEndsTheWait)
{
    enum class Peer { stays, closes, resets, stops_sending, stops_after_a_request };
    struct Case {
        const char *what;
        Peer peer;
        bool waits;
    };
    const Case cases[] = {
        {"client connected", Peer::stays, true},
        {"client closed", Peer::closes, false},
        {"client reset", Peer::resets, false},
        {"client stopped sending, nothing left to serve", Peer::stops_sending, false},
        {"client stopped sending after a request", Peer::stops_after_a_request, true},
    };
    user.upload_max_rate = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto sctx = std::make_unique<sd_ctx_t>();
        sctx->user = &user;
        const int cl = connect_session(sctx.get());
        ASSERT_GE(cl, 0);
        const int sfd = os_socket_fd(sctx->nc.sock);
        switch (c.peer) {
        case Peer::stays:
            break;
        case Peer::closes:
            close(cl);
            break;
        case Peer::resets: {
            const struct linger lg = {1, 0};
            ASSERT_EQ(setsockopt(cl, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
            close(cl);
            break;
        }
        case Peer::stops_after_a_request:
            ASSERT_EQ(write(cl, "q", 1), 1);
            [[fallthrough]];
        case Peer::stops_sending:
            ASSERT_EQ(shutdown(cl, SHUT_WR), 0);
            break;
        }
        if (c.peer != Peer::stays) {
            ASSERT_TRUE(kp_test::wait_until(
                [&] {
                    struct pollfd p = {sfd, POLLRDHUP, 0};
                    return poll(&p, 1, 0) == 1;
                },
                "the client's end to reach the server"));
        }
        g_sleeps.clear();
        g_now = 1000;
        EXPECT_EQ(sd_rate_limit(sctx.get(), 1000, 1), 1000u);
        EXPECT_EQ(slept(), c.waits ? 1000u : 0u);
        if (c.peer == Peer::stays || c.peer == Peer::stops_sending ||
            c.peer == Peer::stops_after_a_request)
            close(cl);
        net_close(&sctx->nc);
    }
}

TEST_F(Pacing, NoUserRecordNoPacing)
{
    ctx->user = nullptr;
    g_now = 1000;
    EXPECT_EQ(sd_rate_limit(ctx.get(), 0xFFFFFFFFu, 1), 0u);
}

TEST(ReadLen, ReplyOfTheLargestReadFitsOneFrame)
{
    auto ctx = std::make_unique<sd_ctx_t>();
    for (u8 in : {0, 1}) {
        ctx->logged_in = in;
        const u32 max = sd_read_len_max(ctx.get());
        ASSERT_GT(max, 0u);
        // Worst case: an incompressible read plus a full error message.
        EXPECT_LE(zcomp_bound(max) + VERROR_MSG_SIZE + 64, srv_frame_limit(ctx.get()));
        EXPECT_GT(zcomp_bound(max) + 2 * (VERROR_MSG_SIZE + 256), srv_frame_limit(ctx.get()))
            << "the bound leaves most of the frame to data";
    }
}

} // namespace
