// Login-failure blocking on a fake clock, eviction, and the audit file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "libpwd/libpwd.h"
#include "pwd_fixture.h"
#include "support/log_capture.h"

using namespace pwd_test;

namespace
{

std::vector<std::string> read_lines(const std::string &path)
{
    std::ifstream f(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);)
        v.push_back(l);
    return v;
}

} // namespace

// Limit 3, lock minutes 0 (= 60): the third failure blocks, even the right
// password gets the block message; once the lock passed the count restarts.
TEST(PwdBlock, BlockAndUnblockOnFakeClock)
{
    g_now = 10 * kMinute;
    Authority a(base_conf());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a.login("10.9.0.1", kUser, "wrong"), 1);
    std::string err;
    LogCapture cap;
    EXPECT_EQ(a.login("10.9.0.1", kUser, kPass, &err), 2);
    EXPECT_EQ(err, "Login failed 3 times, Please try again in 60.00 minutes");
    EXPECT_TRUE(cap.contains(LOG_WARN, "pwd", "ip=[10.9.0.1] user=[admin] err: Login failed 3"));

    g_now += 59 * kMinute + 30000;
    EXPECT_EQ(a.login("10.9.0.1", kUser, kPass, &err), 2);
    EXPECT_EQ(err, "Login failed 3 times, Please try again in 0.50 minutes");
    // Another address is not touched.
    EXPECT_EQ(a.login("10.9.0.2", kUser, kPass), 0);

    g_now += 30000;
    // Judged again from a count of 0: two failures do not block yet.
    EXPECT_EQ(a.login("10.9.0.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.9.0.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.9.0.1", kUser, kPass), 0);
}

TEST(PwdBlock, SuccessForgetsThePairsFailures)
{
    Authority a(base_conf());
    EXPECT_EQ(a.login("10.9.1.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.9.1.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.9.1.1", kUser, kPass), 0);
    EXPECT_EQ(a.login("10.9.1.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.9.1.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.9.1.1", kUser, kPass), 0) << "the success reset the count";
    // Not the address's: its fourth failure, past the limit, waited a turn.
    EXPECT_EQ(take_slept(), std::vector<u32>{IPCHECK_DELAY_DEF_MS});
    // The client's probe user is neither logged nor counted.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(a.login("10.9.1.3", ":", ""), 1);
    EXPECT_EQ(a.login("10.9.1.3", kUser, kPass), 0);
    EXPECT_TRUE(take_slept().empty());
}

// One account of an address failing its logins locks itself out, not the
// other users of that address: a local account cannot lock out the admin.
TEST(PwdBlock, OneUserFailingLocksOnlyItself)
{
    Authority a(base_conf());
    char err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_add(a.ctx, "mallory", "m4llory", nullptr, err), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a.login("127.0.0.1", "mallory", "guess"), 1);
    std::string e;
    EXPECT_EQ(a.login("127.0.0.1", "mallory", "m4llory", &e), 2);
    EXPECT_EQ(e, "Login failed 3 times, Please try again in 60.00 minutes");
    EXPECT_EQ(a.login("127.0.0.1", kUser, kPass), 0);
    // Unknown names of the same address never lock a known one.
    for (const char *ghost : {"root", "ghost", "admin ", "Admin"})
        EXPECT_EQ(a.login("127.0.0.1", ghost, kPass), 1) << ghost;
    EXPECT_EQ(a.login("127.0.0.1", kUser, kPass), 0);
    // The challenge login is judged the same way.
    char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE];
    EXPECT_EQ(libpwd_user_get_cert_key(a.ctx, "127.0.0.1", "mallory", ch, sizeof(ch), key,
                                       sizeof(key), err),
              2);
    EXPECT_EQ(
        libpwd_user_get_cert_key(a.ctx, "127.0.0.1", kUser, ch, sizeof(ch), key, sizeof(key), err),
        0);
}

// An address past the limit (all names together) is slowed: each failure
// waits its turn, one delay after the one before, at most the cap; a right
// password answers at once. Quiet for the lock time, the address starts afresh.
TEST(PwdBlock, AddressPastTheLimitWaitsItsTurn)
{
    g_now = 200 * kMinute;
    Authority a(base_conf());
    const char *ip = "10.9.3.1";
    for (const char *u : {"u1", "u2", "u3"})
        EXPECT_EQ(a.login(ip, u, "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "within the limit nothing waits";
    // One after another (the clock moves by each wait): one delay each.
    for (const char *u : {"u4", "u5"}) {
        EXPECT_EQ(a.login(ip, u, "x"), 1);
        const auto w = take_slept();
        ASSERT_EQ(w, std::vector<u32>{IPCHECK_DELAY_DEF_MS}) << u;
        g_now += w[0];
    }
    EXPECT_EQ(a.login(ip, kUser, kPass), 0);
    EXPECT_TRUE(take_slept().empty()) << "a right password is not slowed";
    // Together (the clock stands): each waits behind the one before.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(a.login(ip, ("v" + std::to_string(i)).c_str(), "x"), 1);
    EXPECT_EQ(take_slept(), (std::vector<u32>{1000, 2000, 3000, 4000, 5000, 5000, 5000}));
    // Another address is not slowed.
    EXPECT_EQ(a.login("10.9.3.2", "u1", "x"), 1);
    EXPECT_TRUE(take_slept().empty());
    EXPECT_EQ(ipcheck_addr_count(a.ctx->hipchk), 2u);

    g_now += 60 * kMinute;
    for (const char *u : {"w1", "w2", "w3"})
        EXPECT_EQ(a.login(ip, u, "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "the count restarted";
}

TEST(PwdBlock, LimitZeroNeverBlocksButAudits)
{
    kp_test::TempDir dir("pwd");
    const std::string audit = dir.path() + "/login.log";
    auto c = base_conf(audit.c_str());
    c.login_fail_count = 0;
    LogCapture cap;
    Authority a(c);
    EXPECT_TRUE(cap.contains(LOG_WARN, "pwd", "login_fail_count=0 stop ipcheck!"));
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(a.login("10.9.2.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.9.2.1", kUser, kPass), 0);
    EXPECT_EQ(ipcheck_count(a.ctx->hipchk), 0u);
    EXPECT_EQ(read_lines(audit).size(), 11u);
}

// Records that never failed go first, then those with the oldest failure.
TEST(PwdBlock, EvictionTakesOldestLastFailure)
{
    g_now = 100 * kMinute;
    auto c = base_conf();
    c.max_ip = 4;
    Authority a(c);
    EXPECT_EQ(a.login("10.8.0.1", kUser, "wrong"), 1); // fails at t
    g_now += 1000;
    EXPECT_EQ(a.login("10.8.0.2", kUser, "wrong"), 1); // fails at t+1s
    EXPECT_EQ(a.login("10.8.0.2", kUser, "wrong"), 1);
    char err[LIBPWD_ERR_SIZE];
    ipcheck_t *h = a.ctx->hipchk;
    EXPECT_EQ(ipcheck_check(h, "10.8.0.3", kUser, err), 0); // never fails
    EXPECT_EQ(ipcheck_check(h, "10.8.0.4", kUser, err), 0);
    EXPECT_EQ(ipcheck_count(h), 4u);

    EXPECT_EQ(ipcheck_check(h, "10.8.0.5", kUser, err), 0);
    EXPECT_EQ(ipcheck_count(h), 3u) << "both never-failed records went";

    EXPECT_EQ(ipcheck_check(h, "10.8.0.6", kUser, err), 0);
    EXPECT_EQ(ipcheck_check(h, "10.8.0.7", kUser, err), 0);
    // Full again: the never-failed .5 and .6 go; .1 and .2 keep their counts.
    EXPECT_EQ(ipcheck_count(h), 3u);
    EXPECT_EQ(a.login("10.8.0.2", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.8.0.2", kUser, kPass), 2) << ".2 kept its two failures";
    EXPECT_EQ(a.login("10.8.0.1", kUser, "wrong"), 1);
    EXPECT_EQ(a.login("10.8.0.1", kUser, kPass), 0) << ".1 kept one failure, two < 3";
}

// Tab-separated audit lines behind the time prefix; the file is 0600.
TEST(PwdAudit, LinesAndMode)
{
    kp_test::TempDir dir("pwd");
    const std::string audit = dir.path() + "/login.log";
    {
        Authority a(base_conf(audit.c_str()));
        EXPECT_EQ(a.login("10.7.0.1", kUser, "wrong"), 1);
        EXPECT_EQ(a.login("10.7.0.1", kUser, kPass), 0);
    }
    struct stat st {
    };
    ASSERT_EQ(stat(audit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto lines = read_lines(audit);
    ASSERT_EQ(lines.size(), 2u);
    const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(ts + "\twarn\tadmin\tlogin\tlogin failed form 10.7.0.1")))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(ts + "\tinfo\tadmin\tlogin\tlogin from 10.7.0.1")))
        << lines[1];
}

TEST(PwdAudit, SizeCapped)
{
    kp_test::TempDir dir("pwd");
    const std::string audit = dir.path() + "/login.log";
    auto c = base_conf(audit.c_str());
    c.login_file_size = 4096;
    c.login_fail_count = 0;
    Authority a(c);
    for (int i = 0; i < 200; i++)
        a.login("10.7.1.1", kUser, "wrong");
    struct stat st {
    };
    ASSERT_EQ(stat(audit.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4096);
    auto lines = read_lines(audit);
    ASSERT_FALSE(lines.empty());
    // What is kept starts at a line start.
    EXPECT_TRUE(std::regex_search(lines.front(), std::regex(R"(^\d{4}-\d\d-\d\d )")))
        << lines.front();
}

// A peer's user name cannot add fields or lines to the log or the audit file.
TEST(PwdAudit, HostileUserNameEscaped)
{
    kp_test::TempDir dir("pwd");
    const std::string audit = dir.path() + "/login.log";
    Authority a(base_conf(audit.c_str()));
    const char *evil = "ev\nil\tinfo\tadmin\x01\x1b[31m";
    LogCapture cap;
    EXPECT_EQ(a.login("10.6.0.1", evil, "x"), 1);
    char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE], err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(
        libpwd_user_get_cert_key(a.ctx, "10.6.0.1", evil, ch, sizeof(ch), key, sizeof(key), err),
        0);
    EXPECT_EQ(libpwd_check_key(a.ctx, "10.6.0.1", evil, "00", key, err), 1);

    const char *escaped = R"(ev\nil\tinfo\tadmin\u0001\u001B[31m)";
    EXPECT_TRUE(cap.contains(LOG_WARN, "pwd",
                             std::string("user=[") + escaped + "] err: user does not exist"))
        << cap.dump();
    EXPECT_TRUE(cap.contains(LOG_WARN, "pwd", std::string("wrong user [") + escaped + "]"))
        << cap.dump();
    for (const auto &r : cap.records()) {
        std::string body = r.message.substr(0, r.message.size() - 1); // its own line feed
        EXPECT_EQ(body.find_first_of("\n\t\x01\x1b"), std::string::npos) << r.message;
    }
    auto lines = read_lines(audit);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &l : lines) {
        EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 4) << l;
        EXPECT_NE(l.find(std::string("\twarn\t") + escaped + "\tlogin\t"), std::string::npos) << l;
    }
}
