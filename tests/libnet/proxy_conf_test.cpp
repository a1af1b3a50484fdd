// Proxy choice and the proxy file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "libnet/proxy.h"
#include "libpal/string/str_vector.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

// Sets or clears an environment variable for one scope.
class EnvVar
{
  public:
    EnvVar(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};

std::unique_ptr<net_proxy_t> make_proxy(i32 kind, const char *proto, const char *host, u32 port,
                                        const char *user, const char *pwd)
{
    auto p = std::make_unique<net_proxy_t>();
    p->kind = kind;
    snprintf(p->protocol, sizeof(p->protocol), "%s", proto);
    snprintf(p->host, sizeof(p->host), "%s", host);
    p->port = port;
    snprintf(p->user, sizeof(p->user), "%s", user);
    snprintf(p->password, sizeof(p->password), "%s", pwd);
    return p;
}

struct GetCase {
    const char *label;
    const char *url;
    const char *env; // http_proxy, nullptr: unset
    int rc;
    const char *message; // rc -1: expected error text
    i32 kind;
    const char *host, *user, *pwd;
    u32 port;
};

class ProxyGet : public ::testing::TestWithParam<GetCase>
{
};

TEST_P(ProxyGet, ChoosesOrRefuses)
{
    const GetCase &c = GetParam();
    EnvVar env("http_proxy", c.env);
    auto p = std::make_unique<net_proxy_t>();
    verror_t err = {};
    LogCapture cap;
    ASSERT_EQ(conf_proxy_get(c.url, nullptr, p.get(), &err), c.rc) << verror_msg(&err);
    if (c.rc == -1) {
        EXPECT_STREQ(verror_msg(&err), c.message);
        return;
    }
    if (c.rc == 1)
        return;
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_STREQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_STREQ(p->user, c.user);
    EXPECT_STREQ(p->password, c.pwd);
    // Passwords never reach a log line.
    if (c.pwd[0] != '\0') {
        for (const LogRecord &r : cap.records())
            EXPECT_EQ(r.message.find(c.pwd), std::string::npos) << r.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyGet,
    ::testing::Values(GetCase{"nothing", nullptr, nullptr, 1, "", 0, "", "", "", 0},
                      GetCase{"socks5_url", "socks5://bob:s3cret@127.0.0.1:1080", nullptr, 0, "", 3,
                              "127.0.0.1", "bob", "s3cret", 1080},
                      GetCase{"url_wins_over_env", "socks4://10.0.0.1:1081", "http://10.0.0.2:3128",
                              0, "", 2, "10.0.0.1", "", "", 1081},
                      GetCase{"escaped_credentials", "http://a%40b:p%40ss%3Aw%2Frd%25@[::1]:3128",
                              nullptr, 0, "", 1, "::1", "a@b", "p@ss:w/rd%", 3128},
                      GetCase{"https_refused", "https://h.example:443", nullptr, -1,
                              "proxy protocol [https] Unsupported\n", 0, "", "", "", 0},
                      GetCase{"no_host", "socks5://:1080", nullptr, -1, "proxy ip is empty", 0, "",
                              "", "", 0},
                      GetCase{"bad_url_hides_password", "http://bob:s3cret@h:99999", nullptr, -1,
                              "proxy url [http://bob@h:99999] invalid", 0, "", "", "", 0},
                      GetCase{"env", nullptr, "http://carol:pw9@127.0.0.1:3128/", 0, "", 1,
                              "127.0.0.1", "carol", "pw9", 3128},
                      GetCase{"env_without_port", nullptr, "http://127.0.0.1", -1,
                              "proxy port is empty", 0, "", "", "", 0},
                      GetCase{"env_bad", nullptr, "http://u:pw9@[::1", -1,
                              "env url [http://u@[::1] invalid", 0, "", "", "", 0}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ProxyGetByName, NeedsTheFileVariable)
{
    EnvVar file(KP_ENV_PROXY_FILE, nullptr);
    auto p = std::make_unique<net_proxy_t>();
    verror_t err = {};
    EXPECT_EQ(conf_proxy_get("", "office", p.get(), &err), -1);
    EXPECT_STREQ(verror_msg(&err), "%KP_ENV_PROXY_FILE% Is NULL");
}

class ProxyFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        file_ = dir_ / KP_PROXY_FILE_NAME;
        snprintf(g_proxy_file, sizeof(g_proxy_file), "%s", file_.c_str());
    }
    void TearDown() override { g_proxy_file[0] = '\0'; }
    kp_test::TempDir dir_{"proxy"};
    std::string file_;
};

TEST_F(ProxyFile, CredentialsRoundTripThroughTheUrlText)
{
    // Every character that has a meaning in a URL.
    const char *user = "us:er@x";
    const char *pwd = "p@ss:w/rd%?#&= ";
    auto p = make_proxy(NET_PROXY_SOCKS5, "socks5", "127.0.0.1", 1080, user, pwd);
    ASSERT_EQ(conf_proxy_update("", "office", p.get()), 0);
    EXPECT_NE(kp_test::read_file(file_).find("pwd=704073733a772f7264253f23263d20\n"), std::string::npos)
        << kp_test::read_file(file_);

    std::vector<char> url(NET_PROXY_URL_SIZE);
    ASSERT_EQ(conf_proxy_url_by_name("office", url.data(), u32(url.size())), 0);
    auto back = std::make_unique<net_proxy_t>();
    verror_t err = {};
    ASSERT_EQ(conf_proxy_get(url.data(), nullptr, back.get(), &err), 0) << url.data();
    EXPECT_STREQ(back->user, user);
    EXPECT_STREQ(back->password, pwd);
    EXPECT_STREQ(back->host, "127.0.0.1");
    EXPECT_EQ(back->port, 1080u);
    EXPECT_EQ(back->kind, NET_PROXY_SOCKS5);

    // By name, through the variable; the log shows the URL without password.
    EnvVar env(KP_ENV_PROXY_FILE, file_.c_str());
    LogCapture cap;
    auto named = std::make_unique<net_proxy_t>();
    ASSERT_EQ(conf_proxy_get(nullptr, "office", named.get(), &err), 0) << verror_msg(&err);
    EXPECT_STREQ(named->password, pwd);
    EXPECT_TRUE(
        cap.contains(LOG_DBG, "net", "use proxy=office [socks5://us%3Aer%40x@127.0.0.1:1080]"));
    for (const LogRecord &r : cap.records())
        EXPECT_EQ(r.message.find("p%40ss"), std::string::npos) << r.message;
}

TEST_F(ProxyFile, WrittenOwnerOnly)
{
    auto p = make_proxy(NET_PROXY_HTTP, "http", "10.1.1.1", 3128, "u", "pw");
    const mode_t old = umask(0);
    const int rc_new = conf_proxy_save(file_.c_str(), "a", p.get());
    umask(old);
    ASSERT_EQ(rc_new, 0);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file left readable by others loses those rights on the next save.
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    ASSERT_EQ(conf_proxy_save(file_.c_str(), "b", p.get()), 0);
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file stays behind.
    EXPECT_EQ(kp_test::sh_out("ls -A " + dir_.path()), KP_PROXY_FILE_NAME);
}

TEST_F(ProxyFile, NamesPositionsAndRename)
{
    auto p = make_proxy(NET_PROXY_SOCKS4, "socks4", "10.1.1.1", 1080, "u", "");
    ASSERT_EQ(conf_proxy_update(nullptr, "one", p.get()), 0);
    ASSERT_EQ(conf_proxy_update(nullptr, "two", p.get()), 0);
    ASSERT_EQ(conf_proxy_update("one", "three", p.get()), 0);

    std::unique_ptr<str_vector_t, void (*)(str_vector_t *)> names(conf_proxy_names(),
                                                                  str_vector_free);
    ASSERT_TRUE(names);
    std::vector<std::string> got(names->items, names->items + names->count);
    EXPECT_EQ(got, (std::vector<std::string>{"three", "two"}));

    char name[NET_PROXY_NAME_SIZE];
    EXPECT_STREQ(conf_proxy_name_at(2, name), "two");
    EXPECT_STREQ(conf_proxy_name_at(3, name), "");
    EXPECT_STREQ(conf_proxy_name_at(0, name), "");
    std::vector<char> url(NET_PROXY_URL_SIZE);
    ASSERT_EQ(conf_proxy_url_by_index(1, url.data(), u32(url.size())), 0);
    // Without a password the user is not part of the text.
    EXPECT_STREQ(url.data(), "socks4://10.1.1.1:1080");
    EXPECT_EQ(conf_proxy_url_by_index(5, url.data(), u32(url.size())), -1);
}

TEST_F(ProxyFile, MissingFileHasNoNames)
{
    EXPECT_EQ(conf_proxy_names(), nullptr);
    char name[NET_PROXY_NAME_SIZE];
    EXPECT_STREQ(conf_proxy_name_at(1, name), "");
}

TEST_F(ProxyFile, PasswordOfMoreThan127BytesIsNotSaved)
{
    std::string longpw(128, 'x');
    auto p = make_proxy(NET_PROXY_HTTP, "http", "h", 1, "u", longpw.c_str());
    LogCapture cap;
    EXPECT_EQ(conf_proxy_save(file_.c_str(), "a", p.get()), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "net", "encode data failed"));
    longpw.pop_back();
    auto ok = make_proxy(NET_PROXY_HTTP, "http", "h", 1, "u", longpw.c_str());
    EXPECT_EQ(conf_proxy_save(file_.c_str(), "a", ok.get()), 0);
}

struct LoadCase {
    const char *label;
    const char *section;
    const char *message; // nullptr: loads
};

class ProxyLoad : public ProxyFile, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(ProxyLoad, ReadsOrRefusesASection)
{
    const LoadCase &c = GetParam();
    ASSERT_TRUE(kp_test::write_file(file_, c.section));
    auto p = std::make_unique<net_proxy_t>();
    std::vector<char> url(NET_PROXY_URL_SIZE);
    verror_t err = {};
    const int rc = conf_proxy_load(file_.c_str(), "p", p.get(), url.data(), u32(url.size()), &err);
    if (!c.message) {
        ASSERT_EQ(rc, 0) << verror_msg(&err);
        EXPECT_STREQ(url.data(), "socks5://me:AbC@10.0.0.9:1080");
        return;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(verror_msg(&err), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyLoad,
    ::testing::Values(
        LoadCase{"upper_case_hex",
                 "[p]\nproto=socks5\nip=10.0.0.9\nport=1080\nuser=me\npwd=416243\n", nullptr},
        LoadCase{"odd_length_pwd", "[p]\nproto=http\nip=10.0.0.9\nport=80\nuser=me\npwd=41624\n",
                 "proxy [p] password is invalid"},
        LoadCase{"not_hex_pwd", "[p]\nproto=http\nip=10.0.0.9\nport=80\nuser=me\npwd=zz\n",
                 "proxy [p] password is invalid"},
        LoadCase{"proto_case_matters", "[p]\nproto=HTTP\nip=10.0.0.9\nport=80\n",
                 "proxy protocol [HTTP] Unsupported\n"},
        LoadCase{"no_section", "[q]\nproto=http\n", "proxy name [p] does not exist"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ProxyFile, UnreadableFileFailsToLoad)
{
    auto p = std::make_unique<net_proxy_t>();
    verror_t err = {};
    const std::string missing = dir_ / "none.ini";
    EXPECT_EQ(conf_proxy_load(missing.c_str(), "p", p.get(), nullptr, 0, &err), -1);
    EXPECT_EQ(std::string(verror_msg(&err)), "conf_load [" + missing + "] failed");
}

} // namespace
