#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "liblog/log_ctx.h"
#include "libpal/basic/pl_time.h"
#include "log_test_util.h"

namespace
{

TEST(LogLevelNames, TablesGiveEachLevelItsNames)
{
    struct Case {
        u32 level;
        const char *name, *prefix, *web;
    } cases[] = {
        {8, "verb", "VERB", "debug"},   {7, "dbg", "DEBUG", "debug"},
        {6, "info", "INFO", "info"},    {5, "noti", "NOTI", "warning"},
        {4, "warn", "WARN", "warning"}, {3, "err", "ERROR", "error"},
        {2, "crit", "CRIT", "error"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(log_level_name(c.level), c.name);
        EXPECT_STREQ(log_level_prefix(c.level), c.prefix);
        EXPECT_STREQ(log_level_web_name(c.level), c.web);
        EXPECT_STREQ(log_level_syslog_name(c.level), c.web);
        // Only the low byte of a level word names the level.
        EXPECT_STREQ(log_level_name(c.level | LOG_F_ERRNO | LOG_F_NOEXIT), c.name);
        EXPECT_EQ(log_level_from_name(c.name), int(c.level));
        EXPECT_EQ(log_prefix_to_level(c.prefix), int(c.level));
    }
    EXPECT_STREQ(log_level_name(9), "unkown(9)");
    EXPECT_STREQ(LOG_LEVEL_NAMES, "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(log_level_help(), "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\n"
                                   "log.err=3\nlog.crit=2");
}

TEST(LogLevelNames, UnknownNamesAreReportedOnStderr)
{
    StderrRedirect err;
    EXPECT_EQ(log_level_from_name(nullptr), -1);
    EXPECT_EQ(log_prefix_to_level(nullptr), -1);
    EXPECT_EQ(err.text(), "");                 // NULL is silent
    EXPECT_EQ(log_level_from_name("DBG"), -1); // case-sensitive
    EXPECT_EQ(log_prefix_to_level("debug"), -1);
    EXPECT_EQ(err.text(), "error: invalid level [DBG]\nerror: invalid prefix [debug]\n");
}

TEST_F(LogTest, SetLevelByName)
{
    EXPECT_EQ(log_set_level_str(nullptr, "warn"), 0);
    EXPECT_EQ(log_get_level(nullptr), LOG_WARN);
    EXPECT_EQ(ctx_->shell_level, LOG_WARN);
    EXPECT_STREQ(log_get_level_str(nullptr), "warn");
    {
        StderrRedirect err;
        EXPECT_EQ(log_set_level_str(nullptr, "loud"), -1);
    }
    EXPECT_EQ(log_get_level(nullptr), LOG_WARN);
}

TEST(LogFlags, TagsGivePrefixFlags)
{
    struct Case {
        const char *tags;
        u32 flags;
        const char *stderr_text;
    } cases[] = {
        {"time|time_ms", 0x60, ""},
        {"time_ms", 0x60, ""},
        {"no_colour", 0x00, ""},
        {"file", 0x38, ""},
        {"tid|time|func", 0x27, ""},
        {"tid_name|no_colour", 0x80, ""},
        {"", 0x20, ""},
        {"bogus|tid", 0x21, "Invalid tags: [bogus]\n"},
        {"Time", 0x20, "Invalid tags: [Time]\n"},
    };
    for (const auto &c : cases) {
        StderrRedirect err;
        EXPECT_EQ(log_flags_2_int(c.tags), c.flags) << c.tags;
        EXPECT_EQ(err.text(), c.stderr_text) << c.tags;
    }
}

// The tags of flags read back to the same flags: the dump prints them for a
// section that leaves flags out.
TEST(LogLevelNames, FlagsToTagsReadBack)
{
    struct Case {
        u32 flags;
        const char *tags;
    } cases[] = {
        {LOG_PF_DEFAULT, "time|tid|func"},
        {0x00, "no_colour"},
        {0x60, "time_ms"},
        {0x62, "time_ms|time"},
        {0x38, "file"},
        {0xA7, "time|tid|tid_name|func"},
        {0x7F & ~0x20u, "time_ms|time|tid|func|file|no_colour"},
    };
    for (const auto &c : cases) {
        char buf[128] = "?";
        EXPECT_STREQ(log_flags_2_str(c.flags, buf, sizeof(buf)), c.tags) << c.flags;
        EXPECT_EQ(log_flags_2_int(buf), c.flags) << c.tags;
    }
    char small[8];
    EXPECT_STREQ(log_flags_2_str(LOG_PF_DEFAULT, small, sizeof(small)), "time|ti");
}

TEST(LogLevelPick, ByResult)
{
    struct Case {
        int sw, failed, want;
    } cases[] = {{0, 0, 8}, {1, 0, 7}, {0, -5, 3}, {1, 1, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(log_level_by_result(c.sw, c.failed, 7, 8), c.want) << c.sw << " " << c.failed;
}

TEST(LogLevelPick, ByElapsedAroundThreeSeconds)
{
    // The clock may tick between taking the stamp and the call: retry until the
    // elapsed time is the one asked for, and check the level for every outcome.
    struct Case {
        u64 age;
        int want;
    } cases[] = {{2999, 7}, {3000, 4}, {0, 7}};
    for (const auto &c : cases) {
        bool hit = false;
        for (int i = 0; i < 100 && !hit; i++) {
            u64 stamp = os_clock_ms() - c.age;
            int level = log_level_by_elapsed(1, 0, &stamp, 7, 8);
            EXPECT_EQ(level, stamp >= 3000 ? 4 : 7);
            if (stamp == c.age) {
                hit = true;
                EXPECT_EQ(level, c.want);
            }
        }
        EXPECT_TRUE(hit) << c.age;
    }
    u64 stamp = os_clock_ms() - 10;
    EXPECT_EQ(log_level_by_elapsed(1, 1, &stamp, 7, 8), 3);
    EXPECT_LT(stamp, 1000u); // replaced by the elapsed time even on failure
    stamp = 12345;
    EXPECT_EQ(log_level_by_elapsed(0, 0, &stamp, 7, 8), 8);
    EXPECT_EQ(log_level_by_elapsed(0, 1, &stamp, 7, 8), 3);
    EXPECT_EQ(stamp, 12345u); // switch off: the stamp stays
}

TEST(LogEnv, LevelFromEnvironment)
{
    struct Case {
        const char *value;
        int level;
        u8 from_env;
    } cases[] = {{"warn", 4, 1}, {"verb", 8, 1}, {"loud", 7, 0}};
    for (const auto &c : cases) {
        setenv("KP_LOG_LEVEL", c.value, 1);
        StderrRedirect err;
        log_ctx_t *ctx = log_ctx_new();
        unsetenv("KP_LOG_LEVEL");
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->level.load(), c.level) << c.value;
        EXPECT_EQ(ctx->shell_level, c.level);
        EXPECT_EQ(ctx->level_from_env, c.from_env);
        EXPECT_EQ(ctx->flags, LOG_PF_DEFAULT);
        EXPECT_EQ(ctx->shell_on, 1);
        EXPECT_EQ(ctx->file_on, 0);
        log2_exit(ctx);
    }
}

TEST(LogEnv, DebugSwitchFromEnvironment)
{
    // A fresh process, so that the global context is made after the variable is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("KP_LOG_DBG", "1", 1);
    EXPECT_EXIT(
        {
            log_ctx_get(nullptr);
            log_dbg_printf("dbg on %d\n", 5);
            _exit(log_init_state() == 1 ? 4 : 5);
        },
        ::testing::ExitedWithCode(4), "dbg on 5");
    unsetenv("KP_LOG_DBG");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(LogDbg, PrintsOnlyWhenSwitchedOn)
{
    u32 was = log_dbg_get();
    StderrRedirect err;
    log_dbg_set(0);
    log_dbg_printf("hidden %d\n", 1);
    log_dbg_set(1);
    log_dbg_printf("ctx=%p conf=[%s]\n", nullptr, "a.ini");
    log_dbg_set(was);
    EXPECT_EQ(err.text(), "ctx=(nil) conf=[a.ini]\n");
}

} // namespace
