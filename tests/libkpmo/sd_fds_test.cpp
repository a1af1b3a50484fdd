// Shares of the process's descriptors: each user's caps, and what users
// without the shell right may hold together, judged against a table of 256.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libkpmo/server/sd_fds.h"

namespace
{

constexpr rlim_t k_limit = 256; // 64 kept for logins, 48 of the rest for admins

class SdFds : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit rl = saved_;
        rl.rlim_cur = k_limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    void TearDown() override
    {
        for (sd_share_t &s : held_)
            sd_share_give_all(&s);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

    // Takes for user into a record of its own; the status and the refusal.
    int take(const char *user, int admin, u32 fds, u32 sessions, std::string *why = nullptr)
    {
        held_.emplace_back();
        verror_t err{};
        const int r = sd_share_take(&conf_, user, admin, fds, sessions, &held_.back(), &err);
        if (why != nullptr)
            *why = err.message;
        return r;
    }

    sd_srv_conf_t conf_{};
    rlimit saved_{};
    std::vector<sd_share_t> held_;
};

TEST_F(SdFds, DefaultsFollowTheLimit)
{
    EXPECT_EQ(sd_fd_reserve(&conf_, k_limit), 64u);
    EXPECT_EQ(sd_fd_admin_reserve(&conf_, k_limit), 48u);
    EXPECT_EQ(sd_user_handles_max(&conf_, 1), 96u);
    EXPECT_EQ(sd_user_handles_max(&conf_, 0), 48u);
    EXPECT_EQ(sd_user_sessions_max(&conf_), SD_USER_SESSIONS_DEF);
    conf_.fd_admin_reserve = 1000; // never more than half of what is outside
    EXPECT_EQ(sd_fd_admin_reserve(&conf_, k_limit), 96u);
}

TEST_F(SdFds, EachUserHasItsCapsAndARefusalCountsNothing)
{
    // (user, admin, descriptors, sessions, taken, the refusal names)
    struct row {
        const char *user;
        int admin;
        u32 fds, sessions;
        bool taken;
        const char *names;
    };
    conf_.user_sessions_max = 2;
    const row rows[] = {
        {"u1", 0, 1, 1, true, ""},
        {"u1", 0, 1, 1, true, ""},
        {"u1", 0, 1, 1, false, "too many sessions of user u1 (max_user_sessions=2)"},
        {"u1", 0, 46, 0, true, ""},
        {"u1", 0, 1, 0, false, "too many open handles of user u1 (max_user_handles=48;"},
        {"a1", 1, 96, 0, true, ""},
        {"a1", 1, 1, 0, false, "(max_user_handles=96;"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.user);
        u32 fds0 = 0, sessions0 = 0, fds1 = 0, sessions1 = 0;
        sd_share_of(r.user, &fds0, &sessions0);
        std::string why;
        EXPECT_EQ(take(r.user, r.admin, r.fds, r.sessions, &why), r.taken ? 0 : -1) << why;
        sd_share_of(r.user, &fds1, &sessions1);
        if (r.taken) {
            EXPECT_EQ(fds1, fds0 + r.fds);
            EXPECT_EQ(sessions1, sessions0 + r.sessions);
        } else {
            EXPECT_NE(why.find(r.names), std::string::npos) << why;
            EXPECT_EQ(fds1, fds0);
            EXPECT_EQ(sessions1, sessions0);
        }
    }
}

TEST_F(SdFds, UsersWithoutTheShellRightLeaveTheAdminsPart)
{
    conf_.user_handles_max = 1000; // each user alone could take everything
    std::string why;
    EXPECT_EQ(take("p1", 0, 100, 0), 0);
    EXPECT_EQ(take("p2", 0, 44, 0), 0);
    // 144 = 256 - 64 - 48 held: no user without the right gets one more.
    EXPECT_EQ(take("p3", 0, 1, 1, &why), -1);
    EXPECT_NE(why.find("the last 64 are kept for logins (fd_reserve) and the next 48 for admins "
                       "(fd_admin_reserve)"),
              std::string::npos)
        << why;
    EXPECT_EQ(take("root", 1, 48, 1), 0);
    // What is given back is free again.
    sd_share_give(&held_[1], 10, 0);
    EXPECT_EQ(take("p3", 0, 10, 1), 0);
    u32 fds = 0;
    sd_share_of("p2", &fds, nullptr);
    EXPECT_EQ(fds, 34u);
}

} // namespace
