// Login-failure blocking on a fake clock, eviction, and the audit file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "libpal/basic/pl_fault.h"
#include "libpal/network/os_sock.h"
#include "libpwd/libpwd.h"
#include "pwd_fixture.h"
#include "support/log_capture.h"

using namespace pwd_test;

namespace
{

// The address accept() would give for a peer: its socket record read back
// as the server reads it (an IPv6 text with "%n" carries scope n).
os_ipaddr_t peer(const std::string &text, u16 port = 40000)
{
    sockaddr_storage ss{};
    const std::string ip = text.substr(0, text.find('%'));
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << text;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (ip.size() != text.size())
            in6->sin6_scope_id = u32(std::stoul(text.substr(ip.size() + 1)));
    }
    os_ipaddr_t a{};
    EXPECT_GT(os_sockaddr_save(&a, &ss), 0) << text;
    return a;
}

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
    // Not the host's: past the limit, its next login waits the turn after
    // the one before (the clock stands).
    EXPECT_TRUE(take_slept().empty());
    EXPECT_EQ(a.login("10.9.1.1", kUser, kPass), 0);
    EXPECT_EQ(take_slept(), std::vector<u32>{IPCHECK_TURN_DEF_MS});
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

// A host past the limit (all names together) gets one login a turn, a right
// password included: each waits one turn after the one before; when the
// queue is full a login is refused unjudged. Quiet for the lock time, the
// host starts afresh.
TEST(PwdBlock, HostPastTheLimitGetsOneLoginATurn)
{
    g_now = 200 * kMinute;
    Authority a(base_conf());
    const char *ip = "10.9.3.1";
    for (const char *u : {"u1", "u2", "u3", "u4"})
        EXPECT_EQ(a.login(ip, u, "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "up to the limit nothing waits";
    // One after another (the clock moves by each wait): one turn each.
    EXPECT_EQ(a.login(ip, "u5", "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "the first turn is now";
    for (const char *u : {"u6", kUser}) {
        EXPECT_EQ(a.login(ip, u, u == kUser ? kPass : "x"), u == kUser ? 0 : 1);
        const auto w = take_slept();
        ASSERT_EQ(w, std::vector<u32>{IPCHECK_TURN_DEF_MS}) << u;
        g_now += w[0];
    }
    // Together (the clock stands): each waits behind the one before, four
    // at most; the others are not judged.
    std::string err;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a.login(ip, ("v" + std::to_string(i)).c_str(), "x"), 1);
    EXPECT_EQ(take_slept(), (std::vector<u32>{1000, 2000, 3000, 4000}));
    EXPECT_EQ(a.login(ip, kUser, kPass, &err), LIBPWD_BUSY);
    EXPECT_EQ(err, "Too many logins from your address wait their turn (one each 1000 ms, "
                   "login_guess_interval_ms; at most 4 waiting, login_guess_queue); try again "
                   "later");
    EXPECT_TRUE(take_slept().empty());
    // Another host is not slowed.
    EXPECT_EQ(a.login("10.9.3.2", "u1", "x"), 1);
    EXPECT_EQ(a.login("10.9.3.2", kUser, kPass), 0);
    EXPECT_TRUE(take_slept().empty());
    EXPECT_EQ(ipcheck_host_count(), 2u);

    g_now += 60 * kMinute;
    for (const char *u : {"w1", "w2", "w3", "w4", "w5"})
        EXPECT_EQ(a.login(ip, u, "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "the count restarted";
}

// The machine is one host whatever loopback address it sends from, an IPv6
// network one host per /64; texts that are no address stand for themselves.
TEST(PwdBlock, AddressesOfOneHost)
{
    const std::pair<const char *, const char *> cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"127.0.0.1", "127.0.0.0/8"},
        {"127.8.9.10", "127.0.0.0/8"},
        {"::1", "127.0.0.0/8"},
        {"::ffff:127.0.0.9", "127.0.0.0/8"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        // The forms of a peer's address in the server's own texts.
        {"[0000:0000:0000:0000:0000:0000:0000:0001]", "127.0.0.0/8"},
        {"[fd00:0001:0000:0000:0000:0000:0000:0001]", "fd00:1::/64"},
        {"[fd00:0001:0000:0000:0000:0000:0000:0002]:40000", "fd00:1::/64"},
        {"[fd00:2::1]:6688", "fd00:2::/64"},
        {"[::ffff:10.1.2.3]:80", "10.1.2.3"},
        {"[fe80::1%3]:80", "fe80::/64"},
        {"10.1.2.3:6688", "10.1.2.3"},
        {"127.0.0.9:1", "127.0.0.0/8"},
        // Not an address: its own host, never a part of one.
        {"[fd00::1", "[fd00::1"},
        {"[fd00::1]x", "[fd00::1]x"},
        {"[fd00::1]:", "[fd00::1]:"},
        {"[fd00::1]:123456", "[fd00::1]:123456"},
        {"10.1.2.3:80:1", "10.1.2.3:80:1"},
        {"10.1.2.3:http", "10.1.2.3:http"},
        {"?", "?"},
        {"", ""},
    };
    char out[IPCHECK_HOST_SIZE];
    for (const auto &[ip, host] : cases)
        EXPECT_STREQ(ipcheck_host(ip, out), host) << ip;
}

// The host of a peer's socket address, as the servers count it: its port
// and scope do not count, an IPv4 peer of an IPv6 listener is its IPv4
// host.
TEST(PwdBlock, HostOfASocketAddress)
{
    const std::pair<const char *, const char *> cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"127.0.0.1", "127.0.0.0/8"},
        {"127.200.1.9", "127.0.0.0/8"},
        {"::1", "127.0.0.0/8"},
        {"::ffff:127.0.0.1", "127.0.0.0/8"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"fd00:1::1", "fd00:1::/64"},
        {"fd00:1::2", "fd00:1::/64"},
        {"fd00:1::ffff:ffff:ffff:ffff", "fd00:1::/64"},
        {"fd00:2::1", "fd00:2::/64"},
        {"fd00:1:0:1::1", "fd00:1:0:1::/64"},
        {"fe80::1%2", "fe80::/64"},
        {"fe80::2%7", "fe80::/64"},
    };
    char out[IPCHECK_HOST_SIZE];
    for (const auto &[ip, host] : cases) {
        for (u16 port : {1, 40000}) {
            const os_ipaddr_t a = peer(ip, port);
            EXPECT_STREQ(ipcheck_host_of(&a, out), host) << ip << " port " << port;
        }
    }
    EXPECT_STREQ(ipcheck_host_of(nullptr, out), "");
    os_ipaddr_t none{};
    EXPECT_STREQ(ipcheck_host_of(&none, out), "");
}

// Logins named by their socket address: the failures of one /64 lock its
// other addresses and pace them, not another /64; ::1 is the host of
// 127.0.0.1, and so is 127.0.0.1 through an IPv6 listener. The log and the
// audit show an IPv6 address once bracketed.
TEST(PwdBlock, SocketAddressesOfOneHostCountTogether)
{
    g_now = 500 * kMinute;
    kp_test::TempDir dir("pwd");
    const std::string audit = dir.path() + "/login.log";
    Authority a(base_conf(audit.c_str()));
    char err[LIBPWD_ERR_SIZE];
    auto login = [&](const char *from, const char *user, const char *pw) {
        const os_ipaddr_t p = peer(from);
        return libpwd_check_user_pwd(a.ctx, &p, user, pw, err);
    };
    LogCapture cap;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(login("fd00:1::1", kUser, "guess"), 1);
    EXPECT_EQ(login("fd00:1::2", kUser, kPass), LIBPWD_BLOCKED);
    const os_ipaddr_t same_net = peer("fd00:1::3");
    char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE];
    EXPECT_EQ(
        libpwd_user_get_cert_key(a.ctx, &same_net, kUser, ch, sizeof(ch), key, sizeof(key), err),
        LIBPWD_BLOCKED);
    EXPECT_EQ(login("fd00:2::1", kUser, kPass), 0) << "another /64";
    EXPECT_TRUE(take_slept().empty());
    // A fourth failure of the /64 under another name: from then on its
    // logins are paced, each a turn after the one before (the clock stands).
    EXPECT_EQ(login("fd00:1::4", "ghost1", "x"), 1);
    EXPECT_TRUE(take_slept().empty());
    EXPECT_EQ(login("fd00:1::5", "ghost2", "x"), 1);
    EXPECT_EQ(login("fd00:1::6", "ghost3", "x"), 1);
    EXPECT_EQ(login("fd00:1::7", "ghost4", "x"), 1);
    EXPECT_EQ(take_slept(), (std::vector<u32>{IPCHECK_TURN_DEF_MS, 2 * IPCHECK_TURN_DEF_MS}));
    EXPECT_EQ(login("fd00:2::1", "ghost1", "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "another /64 is not paced";

    for (int i = 0; i < 3; i++)
        EXPECT_EQ(login("127.0.0.1", "alice", "guess"), 1);
    ASSERT_EQ(libpwd_user_add(a.ctx, "alice", "al1ce-pw", nullptr, err), 0);
    EXPECT_EQ(login("::1", "alice", "al1ce-pw"), LIBPWD_BLOCKED);
    EXPECT_EQ(login("::ffff:127.0.0.1", "alice", "al1ce-pw"), LIBPWD_BLOCKED);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(login("::ffff:10.9.5.1", "alice", "guess"), 1);
    EXPECT_EQ(login("10.9.5.1", "alice", "al1ce-pw"), LIBPWD_BLOCKED);
    EXPECT_EQ(login("10.9.5.2", "alice", "al1ce-pw"), 0);
    EXPECT_EQ(ipcheck_host_count(), 4u) << "fd00:1::/64, fd00:2::/64, 127.0.0.0/8, 10.9.5.1";

    EXPECT_TRUE(cap.contains(LOG_WARN, "pwd",
                             "ip=[fd00:0001:0000:0000:0000:0000:0000:0001] user=[admin] err: "
                             "wrong pwd"))
        << cap.dump();
    EXPECT_TRUE(cap.contains(LOG_WARN, "pwd", "ip=[10.9.5.1] user=[alice] err: wrong pwd"))
        << cap.dump();
    for (const auto &r : cap.records())
        EXPECT_EQ(r.message.find("[["), std::string::npos) << r.message;
    const auto lines = read_lines(audit);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("\tlogin failed form [fd00:0001:0000:0000:0000:0000:0000:0001]"),
              std::string::npos)
        << lines[0];
    bool mapped_as_v4 = false;
    for (const auto &l : lines) {
        EXPECT_EQ(l.find("[["), std::string::npos) << l;
        mapped_as_v4 |= l.find("\tlogin failed form 10.9.5.1") != std::string::npos;
    }
    EXPECT_TRUE(mapped_as_v4);
}

// Guesses spread over a hundred loopback addresses (or a /64) count for one
// host: its pairs lock and its logins are paced as from one address, while
// another user of the host still logs in with the right password.
TEST(PwdBlock, ManyAddressesOfOneHostCountTogether)
{
    g_now = 300 * kMinute;
    Authority a(base_conf());
    char err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_add(a.ctx, "alice", "al1ce-pw", nullptr, err), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a.login(("127.0.0." + std::to_string(2 + i)).c_str(), "alice", "guess"), 1);
    EXPECT_EQ(a.login("127.0.0.101", "alice", "al1ce-pw"), LIBPWD_BLOCKED);
    EXPECT_EQ(a.login("::1", "alice", "al1ce-pw"), LIBPWD_BLOCKED);
    for (int i = 0; i < 3; i++) {
        const std::string ip = "127.0.0." + std::to_string(10 + i);
        EXPECT_EQ(a.login(ip.c_str(), ("ghost" + std::to_string(i)).c_str(), "x"), 1);
        g_now += 1000;
    }
    // Past the limit: the host's logins are paced from any of its addresses,
    // the right password of another user only slowed.
    take_slept();
    EXPECT_EQ(a.login("127.0.0.50", "ghost9", "x"), 1);
    EXPECT_EQ(a.login("127.0.0.1", kUser, kPass), 0);
    EXPECT_EQ(take_slept(), std::vector<u32>{IPCHECK_TURN_DEF_MS});
    EXPECT_EQ(ipcheck_host_count(), 1u);

    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a.login(("2001:db8::" + std::to_string(i + 1)).c_str(), kUser, "x"), 1);
    EXPECT_EQ(a.login("2001:db8::ffff:1", kUser, kPass), LIBPWD_BLOCKED);
    EXPECT_EQ(a.login("2001:db8:0:1::1", kUser, kPass), 0) << "another /64";
}

// While all hosts together fail more often than the rate, a host that has
// not logged in lately shares one server-wide turn (60 s / rate) with the
// others; a known host is not slowed by the others' failures.
TEST(PwdBlock, ServerWideRateSlowsUnknownHosts)
{
    g_now = 400 * kMinute;
    auto c = base_conf();
    c.login_fail_count = 100;                       // no host is paced on its own
    const ipcheck_pace_conf_t pace{1000, 2, 30, 0}; // a server-wide turn of 2 s
    Authority a(c, &pace);
    EXPECT_EQ(a.login("10.4.0.1", kUser, kPass), 0) << "a known host";
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(a.login(("10.4.1." + std::to_string(i)).c_str(), "u", "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "up to the rate nothing waits";
    std::string err;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a.login(("10.4.2." + std::to_string(i)).c_str(), "u", "x"), 1);
    EXPECT_EQ(take_slept(), (std::vector<u32>{2000, 4000}));
    EXPECT_EQ(a.login("10.4.2.99", kUser, kPass, &err), LIBPWD_BUSY);
    EXPECT_EQ(err, "Too many failed logins on this server (more than 30 a minute, "
                   "login_fail_rate): new addresses wait their turn, at most 2 "
                   "(login_guess_queue); try again later");
    EXPECT_EQ(a.login("10.4.0.1", kUser, kPass), 0);
    EXPECT_EQ(a.login("10.4.0.1", "u", "x"), 1);
    EXPECT_TRUE(take_slept().empty()) << "the known host is not slowed";
    // Two quiet minutes: the rate fell, nobody is slowed.
    g_now += 2 * kMinute;
    EXPECT_EQ(a.login("10.4.3.1", "u", "x"), 1);
    EXPECT_EQ(a.login("10.4.3.2", kUser, kPass), 0);
    EXPECT_TRUE(take_slept().empty());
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

#if KP_FAULTS
// Every allocation a new record could use fails, then none does: the
// failures of a host that cannot be kept go uncounted, the process goes
// on, and the next failure of that host is counted again.
TEST(PwdBlock, RecordsThatCannotBeKeptAreSkipped)
{
    g_now = 200 * kMinute;
    Authority a(base_conf());
    ipcheck_t *h = a.ctx->hipchk;
    char err[LIBPWD_ERR_SIZE] = "";
    {
        LogCapture cap;
        ASSERT_EQ(pl_fault_arm("safe_alloc:1000,nothrow:1000"), 0);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(a.login("10.9.0.1", kUser, "wrong"), 1) << "a wrong password, not an end";
        EXPECT_EQ(ipcheck_check(h, "10.9.0.1", kUser, err), 0) << "not blocked: nothing was kept";
        ASSERT_EQ(pl_fault_arm(""), 0);
        EXPECT_TRUE(cap.contains("no memory to keep the failed logins of [10.9.0.1]"));
    }
    EXPECT_EQ(ipcheck_count(h), 0u);
    EXPECT_EQ(ipcheck_host_count(), 0u);

    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a.login("10.9.0.1", kUser, "wrong"), 1);
    EXPECT_EQ(ipcheck_count(h), 1u);
    EXPECT_EQ(ipcheck_host_count(), 1u);
    EXPECT_EQ(a.login("10.9.0.1", kUser, kPass), 2) << "kept again: three failures block";
}
#endif
