// The listings' memory total and the part of it kept for users with the
// shell right, set as the shells set them: judged together, and a reserve
// of 0 is none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "libpal/value/dvar.h"
#include "librdir/rdir.h"
#include "local_access.h"
#include "support/test_util.h"

namespace
{

class RdirReserve : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        rdir_limits_reset();
        reg_ = dvar_mgr_new();
        ASSERT_NE(reg_, nullptr);
        ASSERT_EQ(rdir_dvar_register(reg_), 0);
    }
    void TearDown() override
    {
        dvar_mgr_free(reg_);
        rdir_limits_reset();
    }
    // The reply of "set name value", or "ok".
    std::string set(const char *name, const char *value)
    {
        char reply[DVAR_REPLY_SIZE] = "";
        return dvar_mgr_set(reg_, name, value, reply) == 0 ? "ok" : reply;
    }
    rdir_limits_t now()
    {
        rdir_limits_t l;
        rdir_limits_get(&l);
        return l;
    }
    dvar_mgr_t *reg_ = nullptr;
};

TEST_F(RdirReserve, ATotalBelowTheReserveIsRefusedUntilTheReserveIsOff)
{
    ASSERT_EQ(now().admin_reserve, 268435456u);
    EXPECT_EQ(set("rdir.total_bytes", "100663296"),
              "rdir.total_bytes=100663296 is smaller than rdir.admin_reserve=268435456; lower "
              "rdir.admin_reserve first, or set it to 0 to turn the reserve off\n");
    EXPECT_EQ(now().total_bytes, RDIR_TOTAL_BYTES_DEF) << "a refusal changes nothing";
    EXPECT_EQ(set("rdir.admin_reserve", "2147483648"),
              "rdir.total_bytes=1073741824 is smaller than rdir.admin_reserve=2147483648; raise "
              "rdir.total_bytes first, or set a smaller rdir.admin_reserve (0 turns the reserve "
              "off)\n");
    EXPECT_EQ(set("rdir.admin_reserve", "1073741824"),
              "rdir.total_bytes=1073741824 equals rdir.admin_reserve=1073741824, which leaves "
              "nothing for users without the shell right; raise rdir.total_bytes first, or set a "
              "smaller rdir.admin_reserve (0 turns the reserve off)\n");
    EXPECT_EQ(now().admin_reserve, RDIR_ADMIN_RESERVE_DEF);
    EXPECT_EQ(set("rdir.admin_reserve", "0"), "ok");
    EXPECT_EQ(set("rdir.total_bytes", "100663296"), "ok");
    EXPECT_EQ(now().admin_reserve, 0u);
    EXPECT_EQ(now().total_bytes, 100663296u);
    EXPECT_EQ(now().queue_bytes, RDIR_QUEUE_BYTES_DEF) << "the others stay";
    // Other settings still take whole numbers from 1 only.
    EXPECT_NE(set("rdir.user_bytes", "0"), "ok");
    EXPECT_NE(set("rdir.admin_reserve", "-1"), "ok");

    // A user without the shell right lists.
    kp_test::TempDir d("rdirres");
    ASSERT_EQ(mkdir((d.path() + "/sub").c_str(), 0755), 0);
    kp_test::local_rules rules;
    rdir_access_t acc = rules.access();
    acc.user = "alice";
    rdir_param_t p{};
    p.wait_ms = 2000;
    p.hash_max = -1;
    verror_t err{};
    rdir_session_t *s = librdir_open(d.path().c_str(), &p, &acc, &err);
    EXPECT_NE(s, nullptr) << verror_msg(&err);
    if (s != nullptr)
        librdir_close(s);
}

} // namespace
