// Environment variables and the console's key wait.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "libpal/env/os_env.h"
#include "libpal/env/os_percent.h"
#include "libpal/os/os_console.h"
#include "support/log_capture.h"
#include "support/spawn.h"

TEST(Env, SetGetUnset)
{
    EXPECT_EQ(os_setenv("KP_ENV_T", "abc", 1), 0);
    EXPECT_STREQ(os_getenv("KP_ENV_T"), "abc");
    EXPECT_EQ(os_setenv("KP_ENV_T", "zzz", 0), 0);
    EXPECT_STREQ(os_getenv("KP_ENV_T"), "abc");
    EXPECT_EQ(os_setenvf("KP_ENV_T", "%d-%s", 5, "x"), 0);
    EXPECT_STREQ(os_getenv("KP_ENV_T"), "5-x");
    std::string long_value(1000, 'v');
    EXPECT_EQ(os_setenvf("KP_ENV_T", "%s", long_value.c_str()), 0);
    EXPECT_EQ(std::string(os_getenv("KP_ENV_T")), long_value.substr(0, 255));
    EXPECT_EQ(os_unsetenv("KP_ENV_T"), 0);
    EXPECT_EQ(os_getenv("KP_ENV_T"), nullptr);
}

TEST(Env, Numbers)
{
    struct Case {
        const char *value; // nullptr: unset
        i32 as_int;
        u32 as_size;
    } cases[] = {
        {nullptr, 0, 0},    {"42", 42, 42},
        {"1M", 0, 1048576}, {"4k", 0, 4096},
        {"2KB", 0, 2000},   {"1.5G", 0, 1610612736},
        {"-5", -5, 0},      {"8x", 0, 0},
        {"1kkk", 0, 0},     {"5G", 0, u32(5ull * 1073741824)}, // low 32 bits
    };
    for (const auto &c : cases) {
        if (c.value)
            setenv("KP_ENV_N", c.value, 1);
        else
            unsetenv("KP_ENV_N");
        LogCapture cap;
        EXPECT_EQ(os_getenv_int("KP_ENV_N"), c.as_int) << (c.value ? c.value : "unset");
        EXPECT_EQ(os_getenv_size("KP_ENV_N"), c.as_size) << (c.value ? c.value : "unset");
    }
    unsetenv("KP_ENV_N");
}

TEST(Env, PercentOf)
{
    os_percent_t r{25, 100};
    EXPECT_DOUBLE_EQ(os_percent_of(&r), 75.0);
    r = {150, 100};
    EXPECT_DOUBLE_EQ(os_percent_of(&r), 0.0);
    EXPECT_EQ(r.part, 100u);
    r = {5, 0};
    EXPECT_DOUBLE_EQ(os_percent_of(&r), 0.0);
}

TEST(Console, WaitKeyOnPseudoTerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char *slave_name = ptsname(master);
    ASSERT_NE(slave_name, nullptr);
    std::string slave_path = slave_name;
    // Held open here, the terminal keeps the key until the helper reads it.
    int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(write(master, "k", 1), 1);
    kp_test::run_result_t r = kp_test::run_child({"wait-key", slave_path});
    close(slave);
    close(master);
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
}

TEST(Console, WaitKeyWithoutTerminal)
{
    int saved = dup(0);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    EXPECT_EQ(os_wait_key(), -1);
    dup2(saved, 0);
    close(saved);
    close(null_fd);
}

TEST(Console, FgetsStdin)
{
    int saved = dup(0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "line one\nrest", 13), 13);
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    char buf[64];
    EXPECT_STREQ(os_fgets_stdin(buf, sizeof(buf)), "line one\n");
    EXPECT_EQ(os_fgets_stdin(buf, 0), nullptr);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}
