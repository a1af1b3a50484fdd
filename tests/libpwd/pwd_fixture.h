// An authority with one user and a fake clock, shared by the login tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "libpwd/libpwd.h"
#include "support/test_util.h"

namespace pwd_test
{

inline std::atomic<u64> g_now{1000000};
inline u64 fake_clock()
{
    return g_now.load();
}
constexpr u64 kMinute = 60000;

// The waits the tracker asked for, in order; the clock does not move.
inline std::mutex g_slept_mu;
inline std::vector<u32> g_slept;
inline void fake_sleep(u32 ms)
{
    std::lock_guard<std::mutex> g(g_slept_mu);
    g_slept.push_back(ms);
}
inline std::vector<u32> take_slept()
{
    std::lock_guard<std::mutex> g(g_slept_mu);
    std::vector<u32> v;
    v.swap(g_slept);
    return v;
}

constexpr const char *kUser = "admin";
constexpr const char *kPass = "s3cret!pw";

struct Authority {
    libpwd_t *ctx = nullptr;
    explicit Authority(libpwd_conf_t c, const ipcheck_pace_conf_t *pace = nullptr)
    {
        // The pace is the process's: each test starts from none.
        ipcheck_pace_reset();
        ipcheck_pace_set(pace);
        ctx = libpwd_init(&c);
        ipcheck_set_clock(ctx->hipchk, fake_clock);
        ipcheck_set_sleep(ctx->hipchk, fake_sleep);
        take_slept();
    }
    ~Authority()
    {
        libpwd_exit(ctx);
        ipcheck_pace_set(nullptr);
    }
    Authority(const Authority &) = delete;
    Authority &operator=(const Authority &) = delete;

    int login(const char *ip, const char *user, const char *pwd, std::string *err = nullptr)
    {
        char e[LIBPWD_ERR_SIZE] = "";
        int r = libpwd_check_user_pwd(ctx, ip, user, pwd, e);
        if (err)
            *err = e;
        return r;
    }
};

// The default user admin/kPass, copies kept, blocking after 3 failures.
inline libpwd_conf_t base_conf(const char *audit = nullptr)
{
    libpwd_conf_t c{};
    c.user = kUser;
    c.passwd = kPass;
    c.login_file = audit;
    c.login_file_size = 1 << 20;
    c.login_fail_count = 3;
    c.keep_copy = 1;
    return c;
}

} // namespace pwd_test
