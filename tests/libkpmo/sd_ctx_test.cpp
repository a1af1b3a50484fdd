// The session pool, its check timer and the recovery claims, with a fake
// clock so that the keep time of detached sessions passes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libpal/network/os_ipaddr.h"
#include "support/wait.h"

namespace
{

std::atomic<u64> g_now{1000000};

u64 fake_clock(void)
{
    return g_now.load();
}

// Marks a logged-in session recoverable. Without a thread of its own, the
// check timer reads the flag under the pool lock: so is it written.
void keep_on_end(sd_ctx_t *c)
{
    auto keep = [](sd_ctx_t *target, void *) {
        target->free_on_end = 0;
        return 0;
    };
    EXPECT_EQ(ctx_with_session(c, c->id, keep, nullptr), 0);
}

class Pool : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sd_clock_set(fake_clock);
        // The timer thread stays out of the way unless a test asks for it.
        ctx_check_timer_conf(3600000, SD_CTX_KEEP_DEF);
        ASSERT_EQ(ctx_init(), 0);
    }
    void TearDown() override
    {
        ctx_wait_free_all();
        ctx_check_timer_conf(SD_CHECK_INTERVAL_DEF, SD_CTX_KEEP_DEF);
        sd_clock_set(nullptr);
    }

    static sd_ctx_t *session(const char *user, u8 free_on_end = 1)
    {
        sd_ctx_t *c = ctx_malloc();
        if (c != nullptr) {
            c->logged_in = user != nullptr;
            EXPECT_EQ(ctx_set_user(c, user != nullptr ? user : "", nullptr), 0);
            if (free_on_end == 0)
                keep_on_end(c);
        }
        return c;
    }

    // A recoverable session whose connection broke: in the pool, no thread.
    static u64 detached(const char *user)
    {
        sd_ctx_t *c = session(user, 0);
        const u64 id = c->id;
        EXPECT_EQ(ctx_free_fix(c), -1);
        return id;
    }
};

TEST_F(Pool, IdsAreRandomNonZeroAndNotAddresses)
{
    std::set<u64> ids;
    std::vector<sd_ctx_t *> all;
    for (int i = 0; i < 64; i++) {
        sd_ctx_t *c = session("u");
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->id, 0u);
        EXPECT_NE(c->id, (u64)(uintptr_t)c);
        EXPECT_TRUE(ids.insert(c->id).second);
        EXPECT_EQ(ctx_exists(c->id), 1);
        all.push_back(c);
    }
    EXPECT_EQ(ctx_count(), 64u);
    // Random 64-bit values use the high half; heap addresses of one process
    // would share it.
    std::set<u64> high;
    for (u64 id : ids)
        high.insert(id >> 32);
    EXPECT_GT(high.size(), 60u);
    const u64 gone = all[0]->id;
    EXPECT_EQ(ctx_free_fix(all[0]), 0);
    EXPECT_EQ(ctx_exists(gone), 0);
    EXPECT_EQ(ctx_exists(0), 0);
    EXPECT_EQ(ctx_count(), 63u);
}

TEST_F(Pool, DetachedSessionIsKeptForTheKeepTimeThenFreed)
{
    struct {
        u64 idle_ms;
        bool kept;
    } const cases[] = {{0, true}, {59000, true}, {60000, true}, {60001, false}, {65000, false}};
    for (const auto &c : cases) {
        const u64 id = detached("u");
        g_now += c.idle_ms;
        os_timer_task_func();
        EXPECT_EQ(ctx_exists(id), c.kept ? 1 : 0) << c.idle_ms;
        g_now += 120000; // clean up before the next case
        os_timer_task_func();
        EXPECT_EQ(ctx_count(), 0u);
    }
}

TEST_F(Pool, SessionEndsFreedUnlessRecoverable)
{
    struct {
        u8 free_on_end;
        u32 stop;
        int result; // of ctx_free_fix
    } const cases[] = {
        {1, 0, 0},
        {0, 0, -1},
        {0, SD_STOP_CLIENT, -1}, // a client asked it to stop: kept for re-attach
        {0, 7, 0},               // an unknown stop word frees it
        {1, SD_STOP_CLIENT, 0},
    };
    for (const auto &c : cases) {
        sd_ctx_t *s = session("u", c.free_on_end);
        const u64 id = s->id;
        s->nc.req_stop = c.stop;
        EXPECT_EQ(ctx_free_fix(s), c.result) << (int)c.free_on_end << " " << c.stop;
        EXPECT_EQ(ctx_exists(id), c.result == 0 ? 0 : 1);
        if (c.result != 0) {
            // Kept without connection and without stop word, ready to serve.
            sd_ctx_t *t = nullptr;
            sd_ctx_t *req = session("u");
            ASSERT_EQ(ctx_claim(req, id, 1, &t), 0);
            EXPECT_EQ(t->nc.sock, 0u);
            EXPECT_EQ(t->nc.req_stop, 0u);
            EXPECT_EQ(t->thread, nullptr);
            ctx_release_claim(t);
            t->free_on_end = 1;
            ctx_free_fix(req);
        }
    }
}

// A session thread in short: it serves until a stop word comes, then ends
// its session. Counts the sessions that ctx_free_fix kept.
std::atomic<int> g_kept_at_end{0};

u32 live_entry(void *arg)
{
    sd_ctx_t *ctx = static_cast<sd_ctx_t *>(arg);
    while (__atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ctx_free_fix(ctx) == -1)
        g_kept_at_end++;
    return 0;
}

TEST_F(Pool, ClaimChecksUserLifeAndOwnership)
{
    sd_ctx_t *req = session("alice");
    const u64 mine = detached("alice");
    const u64 other = detached("bob");
    const u64 freed = detached("alice");
    g_now += 61000;
    os_timer_task_func(); // frees all three
    const u64 mine2 = detached("alice");
    const u64 other2 = detached("bob");
    (void)mine;
    (void)other;
    sd_ctx_t *live = session("alice", 0);
    ASSERT_EQ(ctx_start_thread(live, "live", live_entry), 0);
    struct {
        const char *what;
        u64 id;
        int want;
    } const cases[] = {
        {"same user, detached", mine2, 0},
        {"claimed already", mine2, VERR_TRY_AGAIN},
        {"another user", other2, VERR_INVALID_PARAMETER},
        {"freed meanwhile", freed, VERR_INVALID_PARAMETER},
        {"no session", 0, VERR_INVALID_PARAMETER},
        {"thread alive", live->id, VERR_TRY_AGAIN},
    };
    for (const auto &c : cases) {
        sd_ctx_t *t = nullptr;
        verror_clear(&req->err);
        EXPECT_EQ(ctx_claim(req, c.id, 1, &t), c.want) << c.what;
        EXPECT_EQ(req->err.code, c.want) << c.what;
    }
    // A requester that has not logged in owns nothing.
    sd_ctx_t *anon = session(nullptr);
    sd_ctx_t *t = nullptr;
    EXPECT_EQ(ctx_claim(anon, other2, 0, &t), VERR_INVALID_PARAMETER);
}

TEST_F(Pool, TimerNeverFreesAClaimedSession)
{
    sd_ctx_t *req = session("u");
    const u64 id = detached("u");
    sd_ctx_t *t = nullptr;
    ASSERT_EQ(ctx_claim(req, id, 1, &t), 0);
    g_now += 10 * 60000;
    os_timer_task_func();
    EXPECT_EQ(ctx_exists(id), 1);
    // Released, the keep time starts again.
    ctx_release_claim(t);
    g_now += 60000;
    os_timer_task_func();
    EXPECT_EQ(ctx_exists(id), 1);
    g_now += 1;
    os_timer_task_func();
    EXPECT_EQ(ctx_exists(id), 0);
}

// The cap on connections not yet logged in counts hosts as the login pace
// does; a connection that logs in gives its place back to its host.
TEST_F(Pool, PreLoginCapCountsPerHost)
{
    sd_srv_conf_t conf{};
    conf.startups_per_addr = 2; // no cap on the total
    auto take = [&](const char *ip, sd_ctx_t **out = nullptr) {
        sd_ctx_t *c = session(nullptr);
        EXPECT_NE(c, nullptr);
        if (c == nullptr)
            return -2;
        EXPECT_EQ(os_ipaddr_ip_cstr_set(&c->peer, ip, 0), 1) << ip;
        snprintf(c->ip, sizeof(c->ip), "%s", ip);
        const char *why = nullptr;
        const int rc = ctx_preauth_take(c, &conf, &why);
        if (rc != 0) {
            EXPECT_STREQ(why, "too many connections not logged in from this address");
        }
        if (out != nullptr)
            *out = c;
        return rc;
    };
    sd_ctx_t *first = nullptr;
    ASSERT_EQ(take("fd00:1::1", &first), 0);
    // (peer, taken): in this order, two a host.
    const struct {
        const char *ip;
        int rc;
    } rows[] = {
        {"fd00:1::2", 0}, {"fd00:1::ffff:3", -1}, {"fd00:1:0:1::1", 0}, {"127.0.0.1", 0},
        {"::1", 0},       {"127.0.0.2", -1},      {"10.0.0.1", 0},      {"::ffff:10.0.0.1", 0},
        {"10.0.0.1", -1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(take(r.ip), r.rc) << r.ip;
    EXPECT_EQ(ctx_preauth_count(), 7u);
    sd_state_set(first, SD_STATE_LOGGED_IN);
    EXPECT_EQ(ctx_preauth_count(), 6u);
    EXPECT_EQ(take("fd00:1::4"), 0);
    EXPECT_EQ(take("fd00:1::5"), -1);
}

TEST(PoolTimer, CheckTimerThreadFreesExpiredSessions)
{
    sd_clock_set(fake_clock);
    ctx_check_timer_conf(5, SD_CTX_KEEP_DEF);
    ASSERT_EQ(ctx_init(), 0);
    sd_ctx_t *c = ctx_malloc();
    ASSERT_NE(c, nullptr);
    c->logged_in = 1;
    ASSERT_EQ(ctx_set_user(c, "u", nullptr), 0);
    keep_on_end(c);
    const u64 id = c->id;
    ASSERT_EQ(ctx_free_fix(c), -1);
    g_now += 61000;
    EXPECT_TRUE(kp_test::wait_until([&] { return ctx_exists(id) == 0; }, "the check timer"));
    ctx_wait_free_all();
    ctx_check_timer_conf(SD_CHECK_INTERVAL_DEF, SD_CTX_KEEP_DEF);
    sd_clock_set(nullptr);
}

TEST_F(Pool, StopJoinsLiveSessionsFreesDetachedOnesAndRunsOnce)
{
    g_kept_at_end = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ctx_start_thread(session("u", 0), "live", live_entry), 0);
    detached("u");
    detached("v");
    EXPECT_EQ(ctx_count(), 5u);
    EXPECT_EQ(ctx_wait_free_all(), 0);
    // Each thread saw the shutdown word and left its session to the stop.
    EXPECT_EQ(g_kept_at_end.load(), 3);
    EXPECT_EQ(ctx_count(), 0u);
    EXPECT_EQ(ctx_wait_free_all(), 0);
    EXPECT_EQ(ctx_malloc(), nullptr) << "a stopped pool hands out nothing";
}

TEST(Ioctl2Text, IdsOfRequestTexts)
{
    struct {
        std::string text;
        u64 id;
    } const cases[] = {
        {"123", 123},
        {" \t42 \n", 42},
        {std::string("7\0junk", 6), 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"12a", 0},
        {"-5", 0},
        {"+5", 0},
        {"", 0},
        {"abc", 0},
        {"1 2", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sd_ioctl2_id(reinterpret_cast<const u8 *>(c.text.data()), (u32)c.text.size()),
                  c.id)
            << c.text;
}

TEST(Ioctl2Text, TextAnswersFitOrBecomeEmpty)
{
    struct {
        u32 room;
        const char *want;
        u32 used;
    } const cases[] = {{16, "12345", 6}, {6, "12345", 6}, {5, "", 1}, {1, "", 1}};
    for (const auto &c : cases) {
        char buf[16] = "x";
        sd_ns_out_t out = {buf, c.room, 0};
        EXPECT_EQ(sd_ioctl2_text(&out, "%d", 12345), 0);
        EXPECT_STREQ(buf, c.want) << c.room;
        EXPECT_EQ(out.len, c.used) << c.room;
    }
    sd_ns_out_t none = {};
    EXPECT_EQ(sd_ioctl2_text(&none, "%d", 1), 0);
    EXPECT_EQ(none.len, 0u);
}

} // namespace
