// Users, password and challenge logins, HTTP Basic, the password forms.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_base64.h"
#include "libpwd/libpwd.h"
#include "pwd_fixture.h"
#include "support/log_capture.h"
#include "support/spawn.h"

using namespace pwd_test;

namespace
{

bool is_lower_hex(const std::string &s, size_t len)
{
    return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// SHA-1 by python3's hashlib, not by the code under test.
std::string py_sha1_hex(const std::string &text)
{
    auto r = kp_test::run({"/usr/bin/python3", "-c",
                           "import hashlib,sys\n"
                           "print(hashlib.sha1(sys.argv[1].encode('latin-1')).hexdigest())",
                           text});
    EXPECT_TRUE(r.exited(0)) << r.out;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

} // namespace

// Reference values: openssl dgst -sha1 -binary | base64, and RC4 "Key" over
// "Plaintext" (bbf316e8d940af0ad3).
TEST(PwdForms, StoredFormAndCopyVectors)
{
    char b[64];
    EXPECT_STREQ(libpwd_sha_form("password", b, sizeof(b)), "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
    EXPECT_EQ(strlen(b), LIBPWD_SHA_FORM_LEN);
    EXPECT_STREQ(libpwd_sha_form("", b, sizeof(b)), "");
    EXPECT_STREQ(libpwd_sha_form(nullptr, b, sizeof(b)), "");
    char *d = libpwd_sha_form_dup("password");
    EXPECT_STREQ(d, "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
    os_free(d);

    char enc[64];
    ASSERT_EQ(libpwd_pwd_encode("Plaintext", "Key", enc, sizeof(enc)), 0);
    EXPECT_STREQ(enc, "u/MW6NlArwrT");
    char dec[64];
    ASSERT_EQ(libpwd_pwd_decode(enc, "Key", dec, sizeof(dec)), 0);
    EXPECT_STREQ(dec, "Plaintext");
}

// A peer's text and key reach the decoder: nothing it sends may crash it or
// write into the buffer on failure.
TEST(PwdForms, DecodeRefusesBadInputAndEmptyKey)
{
    struct {
        const char *text, *key;
        u32 size;
    } rows[] = {
        {"u/MW6NlArwrT", "", 64},      // empty key
        {"u/MW6NlArwrT", nullptr, 64}, // no key
        {"u/MW6Nl*rwrT", "Key", 64},   // outside the alphabet
        {"u/MW\nNlArwrT", "Key", 64},  // line feed
        {"", "Key", 64},               // decodes to nothing
        {"====", "Key", 64},           // only padding
        {"u/MW6NlArwrT", "Key", 9},    // 9 bytes leave no room for the NUL
        {nullptr, "Key", 64},
    };
    for (const auto &r : rows) {
        char out[64];
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(libpwd_pwd_decode(r.text, r.key, out, r.size), -1)
            << (r.text ? r.text : "NULL") << " key " << (r.key ? r.key : "NULL");
        EXPECT_EQ(out[0], 'Z');
    }
    char out[64];
    EXPECT_EQ(libpwd_pwd_decode("u/MW6NlArwrT", "Key", out, 10), 0);
    EXPECT_STREQ(out, "Plaintext");
    EXPECT_EQ(libpwd_pwd_encode("Plaintext", "", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(libpwd_pwd_encode("Plaintext", "Key", out, 12), -1); // needs 13
}

TEST(PwdUsers, AddModifyRefusals)
{
    Authority a(base_conf());
    struct {
        const char *user, *pwd;
        const char *err;
    } rows[] = {
        {kUser, "x", "User [admin] already exists"},
        {"two words", "x", "user is invalid, Cannot use [;/\\\"'?:@# ]"},
        {"a:b", "x", "user is invalid"},
        {"me@host", "x", "user is invalid"},
        {"bob", "has blank", "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
        {"bob", "a:b", "passwd is invalid"},
        {"bob", "x@y", "passwd is invalid"},
    };
    for (const auto &r : rows) {
        char err[LIBPWD_ERR_SIZE] = "";
        EXPECT_EQ(libpwd_user_add(a.ctx, r.user, r.pwd, nullptr, err), -1) << r.user;
        EXPECT_NE(strstr(err, r.err), nullptr) << err;
    }
    EXPECT_EQ(libpwd_user_exists(a.ctx, "bob"), 0);

    char err[LIBPWD_ERR_SIZE] = "";
    EXPECT_EQ(libpwd_user_modify(a.ctx, "nobody", "x", err), -1);
    EXPECT_STREQ(err, "User [nobody] not exists");

    int data = 7;
    ASSERT_EQ(libpwd_user_add(a.ctx, "bob", "old", nullptr, err), 0) << err;
    ASSERT_EQ(libpwd_user_set_data(a.ctx, "bob", &data), 0);
    ASSERT_EQ(libpwd_user_modify(a.ctx, "bob", "new", err), 0) << err;
    EXPECT_EQ(a.login("10.0.0.1", "bob", "old"), 1);
    EXPECT_EQ(a.login("10.0.0.1", "bob", "new"), 0);
    EXPECT_EQ(libpwd_user_get_data(a.ctx, "bob"), &data);
    EXPECT_EQ(libpwd_user_set_data(a.ctx, "nobody", &data), -1);
    libpwd_user_set_data(a.ctx, "bob", nullptr);
}

namespace
{
std::vector<void *> g_freed;
void count_free(void *p)
{
    g_freed.push_back(p);
}
} // namespace

// Every entry's data goes to the free function once: on removal and at exit.
TEST(PwdUsers, DataFreedOnDelAndExit)
{
    g_freed.clear();
    int d1 = 1, d2 = 2;
    auto c = base_conf();
    c.data_free = count_free;
    c.no_default_user = 1;
    auto *ctx = libpwd_init(&c);
    char err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_add(ctx, "u1", "p1", &d1, err), 0);
    ASSERT_EQ(libpwd_user_add(ctx, "u2", "p2", &d2, err), 0);
    EXPECT_EQ(libpwd_user_exists(ctx, kUser), 0);

    std::set<std::string> seen;
    libpwd_user_foreach(
        ctx,
        [](void *arg, const char *user, void *data) {
            static_cast<std::set<std::string> *>(arg)->insert(std::string(user) + "=" +
                                                              std::to_string(*(int *)data));
            return 0;
        },
        &seen);
    EXPECT_EQ(seen, (std::set<std::string>{"u1=1", "u2=2"}));

    EXPECT_EQ(libpwd_user_del(ctx, "u1"), 0);
    EXPECT_EQ(libpwd_user_del(ctx, "u1"), -1);
    EXPECT_EQ(g_freed, std::vector<void *>{&d1});
    libpwd_exit(ctx);
    EXPECT_EQ(g_freed, (std::vector<void *>{&d1, &d2}));
}

// One address per row: no row's failures block another.
TEST(PwdLogin, PasswordLoginTable)
{
    Authority a(base_conf());
    char err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_add(a.ctx, "nopass", "", nullptr, err), 0);
    char sha[LIBPWD_SHA_FORM_SIZE];
    libpwd_sha_form(kPass, sha, sizeof(sha));
    struct {
        const char *user, *pwd;
        int want;
        const char *log; // warn text, nullptr: none at warn
    } rows[] = {
        {kUser, kPass, 0, nullptr},
        {kUser, sha, 0, nullptr},
        {kUser, "wrong", 1, "err: wrong pwd"},
        {kUser, "", 1, "err: empty user or password"},
        {kUser, nullptr, 1, "err: empty user or password"},
        {"", kPass, 1, "err: empty user or password"},
        {nullptr, kPass, 1, "err: empty user or password"},
        {"ghost", kPass, 1, "err: user does not exist"},
        {":", "", 1, nullptr}, // the client's probe
        {"nopass", "", 1, "err: empty user or password"},
        {"nopass", "x", 1, "err: wrong pwd"},
    };
    int i = 0;
    for (const auto &r : rows) {
        std::string ip = "192.0.2." + std::to_string(++i);
        LogCapture cap;
        std::string e;
        EXPECT_EQ(a.login(ip.c_str(), r.user, r.pwd, &e), r.want) << i;
        if (r.want) {
            EXPECT_EQ(e, "Wrong user or password") << i;
        }
        if (r.log) {
            EXPECT_TRUE(cap.contains(LOG_WARN, "pwd", r.log)) << i << cap.dump();
        } else {
            EXPECT_EQ(cap.count(LOG_WARN, "", ""), 0u) << i << cap.dump();
        }
        for (const auto &rec : cap.records()) {
            EXPECT_EQ(rec.message.find(kPass), std::string::npos) << rec.message;
            EXPECT_EQ(rec.message.find(sha), std::string::npos) << rec.message;
        }
    }
}

// A peer trying password after password gets one line and a count, not a
// line per try; a different failure is written at once, after the count.
TEST(PwdLogin, RepeatedFailureLinesAreCounted)
{
    libpwd_conf_t c = base_conf();
    c.login_fail_count = 1000;
    LogCapture cap;
    {
        Authority a(c);
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(a.login("192.0.2.50", kUser, "wrong"), 1);
        EXPECT_EQ(cap.count(LOG_WARN, "", "err: wrong pwd"), 1u) << cap.dump();
        EXPECT_EQ(a.login("192.0.2.51", kUser, "wrong"), 1);
        EXPECT_EQ(a.login("192.0.2.51", kUser, "wrong"), 1);
        EXPECT_TRUE(cap.contains(
            LOG_WARN, "", "ip=[192.0.2.50] user=[admin] err: wrong pwd ... repeated 19 times"))
            << cap.dump();
        EXPECT_EQ(cap.count(LOG_WARN, "", "ip=[192.0.2.51]"), 1u) << cap.dump();
    }
    // The authority's end writes what it still counted.
    EXPECT_TRUE(cap.contains(LOG_WARN, "",
                             "ip=[192.0.2.51] user=[admin] err: wrong pwd ... repeated 1 times"))
        << cap.dump();
}

// The configuration of a fresh install (no user name, no password) serves nobody.
TEST(PwdLogin, EmptyDefaultAccountNeverLogsIn)
{
    auto c = base_conf();
    c.user = nullptr;
    c.passwd = nullptr;
    Authority a(c);
    EXPECT_EQ(libpwd_user_exists(a.ctx, ""), 1);
    EXPECT_EQ(a.login("192.0.2.1", "", ""), 1);
    EXPECT_EQ(a.login("192.0.2.1", nullptr, nullptr), 1);
    char basic[64];
    ASSERT_GT(str_base64_encode(":", 1, basic + 6, sizeof(basic) - 6), 0);
    memcpy(basic, "Basic ", 6);
    EXPECT_EQ(libpwd_check_http_basic(a.ctx, "192.0.2.2", basic, nullptr), 1);
}

TEST(PwdLogin, HttpBasicTable)
{
    Authority a(base_conf());
    auto b64 = [](const std::string &s) {
        char out[256];
        EXPECT_GT(str_base64_encode(s.data(), u32(s.size()), out, sizeof(out)), 0);
        return std::string(out);
    };
    struct {
        std::string header;
        int want;
    } rows[] = {
        {"Basic " + b64(std::string(kUser) + ":" + kPass), 0},
        {"basic  " + b64(std::string(kUser) + ":" + kPass), 0},
        {"Basic " + b64(std::string(kUser) + ":wrong"), 1},
        {"Basic " + b64(std::string(kUser) + ":" + kPass + "x"), 1},
        {"Basic " + b64(kUser), 1}, // no colon
        {"Basic " + b64(std::string(kUser) + ":" + std::string("s3c\0ret", 7)), 1},
        {"Bearer " + b64(std::string(kUser) + ":" + kPass), 1},
        {"Basic", 1},
        {"Basic !!!!", 1},
        {"Basic" + b64(std::string(kUser) + ":" + kPass), 1},
    };
    int i = 0;
    for (const auto &r : rows) {
        std::string ip = "198.51.100." + std::to_string(++i);
        char err[LIBPWD_ERR_SIZE] = "";
        EXPECT_EQ(libpwd_check_http_basic(a.ctx, ip.c_str(), r.header.c_str(), err), r.want)
            << r.header;
        if (r.want) {
            EXPECT_STREQ(err, "Wrong user or password");
        }
    }
    EXPECT_EQ(libpwd_check_http_basic(a.ctx, "198.51.100.99", nullptr, nullptr), 1);
}

// The client side computes the key from what the server sent; the test
// computes it a third way (python3) from prefix, user, password, challenge.
TEST(PwdChallenge, KeyRoundTrip)
{
    Authority a(base_conf());
    char ch[LIBPWD_CHALLENGE_SIZE], expected[LIBPWD_KEY_SIZE], err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_get_cert_key(a.ctx, "10.1.0.1", kUser, ch, sizeof(ch), expected,
                                       sizeof(expected), err),
              0);
    EXPECT_TRUE(is_lower_hex(ch, LIBPWD_CHALLENGE_LEN)) << ch;
    EXPECT_TRUE(is_lower_hex(expected, LIBPWD_KEY_LEN)) << expected;
    EXPECT_EQ(std::string(expected), py_sha1_hex(std::string("kpmo-") + kUser + kPass + ch));

    char client[LIBPWD_KEY_SIZE];
    libpwd_build_key(kUser, kPass, ch, client, sizeof(client));
    EXPECT_STREQ(client, expected);
    LogCapture cap;
    EXPECT_EQ(libpwd_check_key(a.ctx, "10.1.0.1", kUser, client, expected, err), 0);
    // The expected key is gone: the same answer cannot log in twice.
    EXPECT_EQ(std::string(expected, sizeof(expected)), std::string(sizeof(expected), '\0'));
    EXPECT_EQ(libpwd_check_key(a.ctx, "10.1.0.1", kUser, client, expected, err), 1);
    EXPECT_STREQ(err, "Wrong user or password");
    for (const auto &rec : cap.records())
        EXPECT_EQ(rec.message.find(client), std::string::npos) << rec.message;

    // The short form of the server side.
    char ch2[LIBPWD_CHALLENGE_SIZE], key2[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_user_get_cert_key(a.ctx, "10.1.0.1", kUser, ch2, key2), 0);
    EXPECT_NE(std::string(ch), std::string(ch2));
    libpwd_build_key(kUser, "wrong", ch2, client, sizeof(client));
    EXPECT_EQ(libpwd_check_key(a.ctx, "10.1.0.1", kUser, client, key2, err), 1);
}

TEST(PwdChallenge, ChallengesDiffer)
{
    Authority a(base_conf());
    std::set<std::string> seen;
    for (int i = 0; i < 16; i++) {
        char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE];
        ASSERT_EQ(libpwd_user_get_cert_key(a.ctx, "10.1.0.2", kUser, ch, key), 0);
        seen.insert(ch);
    }
    EXPECT_EQ(seen.size(), 16u);
}

// An unknown user or one without a password looks like a known one until
// the key check, which no key passes; the failure is counted there.
TEST(PwdChallenge, UnknownUserGetsChallengeAndFailsAtKey)
{
    Authority a(base_conf());
    char err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_add(a.ctx, "nopass", "", nullptr, err), 0);
    for (const char *user : {"ghost", "nopass", ""}) {
        std::string ip = std::string("10.2.0.") + std::to_string(strlen(user));
        for (int i = 0; i < 3; i++) {
            char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE], client[LIBPWD_KEY_SIZE];
            ASSERT_EQ(libpwd_user_get_cert_key(a.ctx, ip.c_str(), user, ch, sizeof(ch), key,
                                               sizeof(key), err),
                      0)
                << user;
            EXPECT_TRUE(is_lower_hex(ch, LIBPWD_CHALLENGE_LEN));
            EXPECT_TRUE(is_lower_hex(key, LIBPWD_KEY_LEN));
            for (const char *guess : {"", kPass})
                EXPECT_STRNE(libpwd_build_key(user, guess, ch, client, sizeof(client)), key);
            EXPECT_EQ(libpwd_check_key(a.ctx, ip.c_str(), user, client, key, err), 1) << user;
        }
        char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE];
        EXPECT_EQ(libpwd_user_get_cert_key(a.ctx, ip.c_str(), user, ch, sizeof(ch), key,
                                           sizeof(key), err),
                  2)
            << user << ": three failed key checks block the address";
    }
}

TEST(PwdChallenge, NoCopiesRefusesAndCounts)
{
    auto c = base_conf();
    c.keep_copy = 0;
    Authority a(c);
    char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE], err[LIBPWD_ERR_SIZE];
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(libpwd_user_get_cert_key(a.ctx, "10.3.0.1", kUser, ch, sizeof(ch), key,
                                           sizeof(key), err),
                  1);
        EXPECT_STREQ(err, "Wrong user or password");
    }
    EXPECT_EQ(a.login("10.3.0.1", kUser, kPass), 2);
    char pwd[LIBPWD_PWD_SIZE];
    EXPECT_STREQ(libpwd_user_get_pwd(a.ctx, kUser, pwd, sizeof(pwd)), "");
}

TEST(PwdChallenge, PlainPasswordFromCopy)
{
    Authority a(base_conf());
    char pwd[LIBPWD_PWD_SIZE];
    EXPECT_STREQ(libpwd_user_get_pwd(a.ctx, kUser, pwd, sizeof(pwd)), kPass);
    EXPECT_STREQ(libpwd_user_get_pwd(a.ctx, "ghost", pwd, sizeof(pwd)), "");
    // The copy is enciphered under a key of this authority alone.
    EXPECT_EQ(strlen(a.ctx->copy_key), LIBPWD_COPY_KEY_SIZE - 1);
}

// The form key built from the stored form: same exchange, other secret.
TEST(PwdChallenge, ShaFormKey)
{
    Authority a(base_conf());
    char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE], err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_get_cert_key_sha(a.ctx, "10.4.0.1", kUser, ch, sizeof(ch), key,
                                           sizeof(key), err),
              0);
    char sha[LIBPWD_SHA_FORM_SIZE], client[LIBPWD_KEY_SIZE];
    libpwd_sha_form(kPass, sha, sizeof(sha));
    libpwd_build_key(kUser, sha, ch, client, sizeof(client));
    EXPECT_EQ(libpwd_check_key(a.ctx, "10.4.0.1", kUser, client, key, err), 0);
}

// Logins on several threads while users come and go and the table is
// walked: every login of the steady user keeps succeeding.
TEST(PwdUsers, ConcurrentLoginsAndChanges)
{
    auto c = base_conf();
    c.login_fail_count = 0;
    Authority a(c);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                std::string ip = "10.5." + std::to_string(t) + "." + std::to_string(i % 250);
                if (a.login(ip.c_str(), kUser, kPass) != 0)
                    bad++;
                char pwd[LIBPWD_PWD_SIZE];
                if (strcmp(libpwd_user_get_pwd(a.ctx, kUser, pwd, sizeof(pwd)), kPass) != 0)
                    bad++;
            }
        });
    ts.emplace_back([&] {
        char err[LIBPWD_ERR_SIZE];
        for (int i = 0; i < 300; i++) {
            std::string u = "u" + std::to_string(i % 7);
            if (libpwd_user_add(a.ctx, u.c_str(), "p", nullptr, err) != 0)
                libpwd_user_modify(a.ctx, u.c_str(), "q", err);
            if (i % 3 == 0)
                libpwd_user_del(a.ctx, u.c_str());
            int n = 0;
            libpwd_user_foreach(
                a.ctx, [](void *arg, const char *, void *) { return ++*(int *)arg; }, &n);
            if (n < 1)
                bad++;
        }
    });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
