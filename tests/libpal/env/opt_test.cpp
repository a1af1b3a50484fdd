// Option tables of the -s settings.
#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_opt.h"
#include "support/log_capture.h"

namespace
{

struct Table {
    i32 close_all = 0;
    char *ver1 = nullptr;
    os_opt_t rows[3] = {
        {"daemon_close_all_fd", &close_all, OS_OPT_INT, nullptr},
        {"ver_cmp1", &ver1, OS_OPT_STR, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    ~Table()
    {
        os_opt_free(rows);
        os_free(ver1);
    }
};

} // namespace

TEST(Opt, StoredThenApplied)
{
    Table t;
    EXPECT_EQ(os_opt_kv_get(t.rows, "daemon_close_all_fd=1"), 0);
    EXPECT_STREQ(t.rows[0].value, "1");
    EXPECT_EQ(t.close_all, 0); // not touched before apply
    EXPECT_EQ(os_opt_kv_get(t.rows, "ver_cmp1=1.2"), 0);
    EXPECT_EQ(os_opt_kv_get(t.rows, "ver_cmp1=1.8.12"), 0); // replaces the earlier text
    EXPECT_EQ(os_opt_apply(t.rows), 0);
    EXPECT_EQ(t.close_all, 1);
    ASSERT_NE(t.ver1, nullptr);
    EXPECT_STREQ(t.ver1, "1.8.12");
    EXPECT_NE(t.ver1, t.rows[1].value); // its own copy
    os_opt_free(t.rows);
    EXPECT_EQ(t.rows[1].value, nullptr);
    EXPECT_STREQ(t.ver1, "1.8.12");
}

TEST(Opt, BadTexts)
{
    struct Case {
        const char *text;
        const char *log;
    } cases[] = {
        {"nokey=1", "unsupported key [nokey]"},
        {"daemon_close_all_fd", "daemon_close_all_fd syntax error Example: k=v"},
        {"", " syntax error Example: k=v"},
    };
    for (const auto &c : cases) {
        Table t;
        LogCapture cap;
        EXPECT_EQ(os_opt_kv_get(t.rows, c.text), -1) << c.text;
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.log)) << cap.dump();
    }
}

TEST(Opt, SetDirectly)
{
    Table t;
    EXPECT_EQ(os_opt_kv_set2(t.rows, "daemon_close_all_fd", "7"), 0);
    EXPECT_EQ(t.close_all, 7);
    LogCapture cap;
    EXPECT_EQ(os_opt_kv_set2(t.rows, "x", "y"), -1);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "unsupported key=[x] val=[y]"));
    // A number that does not parse gives 0, logged by the parser.
    EXPECT_EQ(os_opt_kv_set2(t.rows, "daemon_close_all_fd", "7x"), 0);
    EXPECT_EQ(t.close_all, 0);
}

TEST(OptDeathTest, ListPrintsKeysAndExits)
{
    Table t;
    EXPECT_EXIT(static_cast<void>(os_opt_kv_get(t.rows, "list")), testing::ExitedWithCode(0),
                "support the following key settings\ndaemon_close_all_fd\nver_cmp1\n");
}
