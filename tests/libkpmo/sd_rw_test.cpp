// Pacing of the read and write commands on a fake clock, and the bound of a
// read length against the frame. The commands themselves are tested end to
// end through the Python peer (tests/peer/test_files_rw.py).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_file/sd_rw.h"
#include "libpack/zcomp.h"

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
        {"3 MB at 1 s, 1 MB/s: q 3, sleeps 2 s", 1000000, 0, 1, 3000000, 1000, 2000},
        {"1.9 MB at 1 s: below twice the limit", 1000000, 0, 1, 1900000, 1000, 0},
        {"exactly twice the limit", 1000000, 0, 1, 2000000, 1000, 1000},
        {"the client writes: download limit", 0, 1000000, 0, 3000000, 1000, 2000},
        {"upload limit does not pace writes", 1000000, 0, 0, 3000000, 1000, 0},
        {"no limits", 0, 0, 1, 0xFFFFFFFFu, 1000, 0},
        {"same millisecond counts as one", 1000000, 0, 1, 4000, 0, 3},
        {"rate saturates at 32 bits", 1000, 0, 1, 0xFFFFFFFFu, 0, 4294966},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_sleeps.clear();
        user.upload_max_rate = c.up;
        user.download_max_rate = c.down;
        g_now = 5000000;
        ctx->last_pace = g_now;
        g_now += c.after_ms;
        const u64 want_end = g_now + c.want_ms;
        EXPECT_EQ(sd_rate_limit(ctx.get(), c.bytes, c.dir), c.want_ms);
        EXPECT_EQ(slept(), c.want_ms);
        // The next step measures from the moment this one ended its decision.
        EXPECT_EQ(ctx->last_pace, want_end - c.want_ms);
        EXPECT_EQ(ctx->last_active, want_end - c.want_ms);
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
