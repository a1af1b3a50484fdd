// The one rule of a shared memory pool: a total, a reserve of it for users
// with the shell right, and a share per user.
#include "libkpmo/server/sd_mshare.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr u64 kMiB = 1ull << 20;

// Takes n at a time for user until refused: what was taken, and why it
// stopped.
std::pair<u64, sd_mshare_why> fill(sd_mshare_t *p, const sd_mshare_limits_t &l,
                                   const std::string &user, int admin, u64 n)
{
    u64 taken = 0;
    for (;;) {
        const sd_mshare_why why = sd_mshare_take(p, &l, user, admin, n, 0);
        if (why != SD_MSHARE_OK)
            return {taken, why};
        taken += n;
    }
}

TEST(Mshare, AReserveOfZeroKeepsNothingBack)
{
    sd_mshare_t p;
    const sd_mshare_limits_t l{8 * kMiB, 0, 8 * kMiB};
    // Half of the whole total for each user without the shell right.
    EXPECT_EQ(fill(&p, l, "alice", 0, kMiB), std::make_pair(4 * kMiB, SD_MSHARE_USER));
    // The rest goes to the next; then the total is held, and the refusal
    // says so rather than naming a reserve there is not.
    EXPECT_EQ(fill(&p, l, "bob", 0, kMiB), std::make_pair(4 * kMiB, SD_MSHARE_TOTAL));
    EXPECT_EQ(sd_mshare_take(&p, &l, "carol", 0, 1, 0), SD_MSHARE_TOTAL);
    EXPECT_EQ(sd_mshare_take(&p, &l, "admin", 1, 1, 0), SD_MSHARE_TOTAL);
    sd_mshare_give(&p, "bob", kMiB);
    EXPECT_EQ(sd_mshare_take(&p, &l, "carol", 0, kMiB, 0), SD_MSHARE_OK);
}

// However a reserve came to reach its total, users without the shell right
// are not all refused for it.
TEST(Mshare, AReserveAtOrAboveTheTotalIsNone)
{
    for (const u64 reserve : {8 * kMiB, 9 * kMiB, ~u64{0}}) {
        SCOPED_TRACE(reserve);
        sd_mshare_t p;
        const sd_mshare_limits_t l{8 * kMiB, reserve, 8 * kMiB};
        EXPECT_EQ(fill(&p, l, "alice", 0, kMiB), std::make_pair(4 * kMiB, SD_MSHARE_USER));
        EXPECT_EQ(fill(&p, l, "bob", 0, kMiB), std::make_pair(4 * kMiB, SD_MSHARE_TOTAL));
    }
    // Below the total it holds: the others get half of what lies outside.
    sd_mshare_t p;
    const sd_mshare_limits_t l{8 * kMiB, 4 * kMiB, 8 * kMiB};
    EXPECT_EQ(fill(&p, l, "alice", 0, kMiB), std::make_pair(2 * kMiB, SD_MSHARE_USER));
    EXPECT_EQ(fill(&p, l, "bob", 0, kMiB), std::make_pair(2 * kMiB, SD_MSHARE_RESERVE));
    EXPECT_EQ(fill(&p, l, "admin", 1, kMiB), std::make_pair(4 * kMiB, SD_MSHARE_TOTAL));
}

TEST(Mshare, ATotalAndItsReserveAreJudgedTogether)
{
    const struct {
        u64 total, reserve;
        int setting_total;
        const char *reply; // NULL: accepted
    } rows[] = {
        {100663296, 268435456, 1,
         "q.total=100663296 is smaller than q.reserve=268435456; lower q.reserve first, or set it "
         "to 0 to turn the reserve off\n"},
        {100663296, 268435456, 0,
         "q.total=100663296 is smaller than q.reserve=268435456; raise q.total first, or set a "
         "smaller q.reserve (0 turns the reserve off)\n"},
        {1000, 1000, 1,
         "q.total=1000 equals q.reserve=1000, which leaves nothing for users without the shell "
         "right; lower q.reserve first, or set it to 0 to turn the reserve off\n"},
        {1000, 1000, 0,
         "q.total=1000 equals q.reserve=1000, which leaves nothing for users without the shell "
         "right; raise q.total first, or set a smaller q.reserve (0 turns the reserve off)\n"},
        {100663296, 0, 1, nullptr},
        {1, 0, 0, nullptr},
        {1000, 999, 1, nullptr},
        {1000, 999, 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.total) + " " + std::to_string(r.reserve));
        char reply[512] = "";
        const int rc = sd_mshare_judge("q.total", r.total, "q.reserve", r.reserve, r.setting_total,
                                       reply, sizeof reply);
        EXPECT_EQ(rc, r.reply != nullptr ? -1 : 0);
        EXPECT_STREQ(reply, r.reply != nullptr ? r.reply : "");
    }
}

} // namespace
