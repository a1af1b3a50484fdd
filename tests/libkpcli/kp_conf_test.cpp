#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libkpcli/kp_conf.h"
#include "libnet/proxy.h"
#include "libpal/os/os_cmd.h"
#include "libpal/string/str_escape.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using kp_test::read_file;
using kp_test::TempDir;
using kp_test::write_file;

namespace
{

// Every test starts from a chosen folder and an environment without the
// variables the library reads.
class KpConf : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        unsetenv(KP_ENV_CACHE);
        unsetenv(KP_ENV_CONF_DIR);
        unsetenv(KP_ENV_PROXY_FILE);
        kp_conf_reset();
        ASSERT_EQ(kp_set_conf_env(dir_.path().c_str()), 0);
    }
    void TearDown() override
    {
        kp_conf_reset();
        unsetenv(KP_ENV_CACHE);
        unsetenv(KP_ENV_CONF_DIR);
        unsetenv(KP_ENV_PROXY_FILE);
    }
    std::string ini() const { return dir_ / KP_CLIENT_INI; }
    static std::string resolve(const std::string &url, u32 flags, int *rc, verror_t *err)
    {
        url_text_t out = "untouched";
        *rc = kp_conf_resolve_session_url(out, url.c_str(), flags, err);
        return out;
    }
    static unsigned mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
    }

    TempDir dir_{"kpcli"};
};

kp_conf_client_t kpp_session(const char *name, const char *ip, int ssl, const char *port,
                             const char *user = "", const char *pwd = "", const char *proxy = "")
{
    kp_conf_client_t cc{};
    cc.prot = KP_CONF_PROT_KPP;
    snprintf(cc.name, sizeof(cc.name), "%s", name);
    cc.use_ssl = u8(ssl);
    snprintf(cc.ip, sizeof(cc.ip), "%s", ip);
    snprintf(cc.port, sizeof(cc.port), "%s", port);
    snprintf(cc.user, sizeof(cc.user), "%s", user);
    snprintf(cc.pwd, sizeof(cc.pwd), "%s", pwd);
    snprintf(cc.bs, sizeof(cc.bs), "2M");
    snprintf(cc.fmod, sizeof(cc.fmod), "644");
    snprintf(cc.dmod, sizeof(cc.dmod), "755");
    snprintf(cc.proxy, sizeof(cc.proxy), "%s", proxy);
    return cc;
}

TEST_F(KpConf, IniFixturesGiveTimeoutsAndCacheDir)
{
    struct Case {
        const char *what;
        const char *text; // nullptr: no file; "<dir>": a folder of that name
        int connect, read, write;
        const char *cache;
    } cases[] = {
        {"no file", nullptr, 6, 15, 8, ""},
        {"folder instead of a file", "<dir>", 6, 15, 8, ""},
        {"empty file", "", 6, 15, 8, ""},
        {"all set",
         "[conf]\nconnect_timeout=3\nread_timeout=40\nwrite_timeout=9\ncache_dir=/srv/kp/cache\n",
         3, 40, 9, "/srv/kp/cache"},
        {"unreadable numbers", "[conf]\nconnect_timeout=abc\nread_timeout=-4\nwrite_timeout=0\n", 6,
         15, 8, ""},
        {"number with trailing text", "[conf]\nread_timeout=12s\n", 6, 15, 8, ""},
        {"other section only", "[session/x]\nconnect_timeout=1\n", 6, 15, 8, ""},
        {"cache dir cleaned as a path", "[conf]\ncache_dir= /srv//kp\\cache \n", 6, 15, 8,
         "/srv/kp/cache"},
        {"not an ini at all", "\x01\x02[[[=\xff\xfe\n]]\n=\n", 6, 15, 8, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(ini());
        if (c.text && std::string(c.text) == "<dir>") {
            ASSERT_TRUE(std::filesystem::create_directory(ini()));
        } else if (c.text) {
            ASSERT_TRUE(write_file(ini(), c.text));
        }
        EXPECT_EQ(kp_conf_get_int("connect_timeout"), c.connect);
        EXPECT_EQ(kp_conf_get_int("read_timeout"), c.read);
        EXPECT_EQ(kp_conf_get_int("write_timeout"), c.write);
        EXPECT_EQ(kp_conf_get_int("proxy_url"), 0);
        char cache[KP_CONF_PATH_SIZE] = "x";
        EXPECT_EQ(kp_conf_get_str("cache_dir", cache, sizeof(cache)), 0);
        EXPECT_STREQ(cache, c.cache);
    }
}

TEST_F(KpConf, CacheDirFromFileEnvironmentOrExecutable)
{
    char exe[KP_CONF_PATH_SIZE];
    ASSERT_EQ(os_exe_get_dir(exe, sizeof(exe)), 0);
    char buf[KP_CONF_PATH_SIZE];
    ASSERT_EQ(kp_conf_get_cache_dir(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), std::string(exe) + "var/cache/");

    // Choosing the folder exports its cache_dir and its proxy file.
    ASSERT_TRUE(write_file(ini(), "[conf]\ncache_dir=/srv/c1\n"));
    ASSERT_EQ(kp_set_conf_env(dir_.path().c_str()), 0);
    EXPECT_STREQ(getenv(KP_ENV_CACHE), "/srv/c1");
    EXPECT_EQ(std::string(getenv(KP_ENV_PROXY_FILE)), dir_ / KP_PROXY_FILE_NAME);
    EXPECT_EQ(std::string(g_proxy_file), dir_ / KP_PROXY_FILE_NAME);

    // The environment wins over the file, and setting the key sets both.
    setenv(KP_ENV_CACHE, "/srv/from-env", 1);
    ASSERT_EQ(kp_conf_get_str("cache_dir", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/srv/from-env");
    ASSERT_EQ(kp_conf_get_cache_dir(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/srv/from-env");
    ASSERT_EQ(kp_conf_set_str("cache_dir", "/srv/c2"), 0);
    EXPECT_STREQ(getenv(KP_ENV_CACHE), "/srv/c2");
    unsetenv(KP_ENV_CACHE);
    ASSERT_EQ(kp_conf_get_str("cache_dir", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/srv/c2");

    // A value that would break the ini line is refused, the file unchanged.
    const std::string before = read_file(ini());
    EXPECT_EQ(kp_conf_set_str("cache_dir", "/a\n[session/x]\nprot=loc"), -1);
    EXPECT_EQ(read_file(ini()), before);
}

TEST_F(KpConf, SettersWriteTheConfSection)
{
    ASSERT_EQ(kp_conf_set_int("read_timeout", 33), 0);
    ASSERT_EQ(kp_conf_set_int("connect_timeout", 2), 0);
    EXPECT_EQ(kp_conf_get_int("read_timeout"), 33);
    EXPECT_EQ(kp_conf_get_int("connect_timeout"), 2);
    EXPECT_EQ(kp_conf_get_int("write_timeout"), 8);
    EXPECT_EQ(mode_of(ini()), 0600u);

    // Without a chosen folder the writers fail and the readers answer defaults.
    kp_conf_reset();
    EXPECT_EQ(kp_conf_set_int("read_timeout", 1), -1);
    EXPECT_EQ(kp_conf_get_int("read_timeout"), 15);
}

TEST_F(KpConf, UrlTimeoutsAddedWhereAbsent)
{
    ASSERT_TRUE(write_file(ini(), "[conf]\nread_timeout=40\n"));
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"kpp://h/d.img", "kpp://h/d.img?connect_timeout=6&read_timeout=40&write_timeout=8"},
        {"kpp://h/d.img?read_timeout=2&pack=none",
         "kpp://h/d.img?read_timeout=2&pack=none&connect_timeout=6&write_timeout=8"},
        {"/data/disk.img?connect_timeout=1&read_timeout=1&write_timeout=1",
         "/data/disk.img?connect_timeout=1&read_timeout=1&write_timeout=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        url_text_t url;
        snprintf(url, sizeof(url), "%s", c.in);
        ASSERT_EQ(kp_conf_set_url_timeouts(url), 0);
        EXPECT_STREQ(url, c.out);
    }

    // A URL with no room left stays as it was.
    url_text_t full;
    std::string big = "/" + std::string(URL_TEXT_SIZE - 10, 'a');
    snprintf(full, sizeof(full), "%s", big.c_str());
    EXPECT_EQ(kp_conf_set_url_timeouts(full), -1);
    EXPECT_EQ(std::string(full), big);
}

TEST_F(KpConf, InitDirPrefersEnvironmentThenWorkingDirectory)
{
    TempDir env_dir("kpcli_env"), cwd_dir("kpcli_cwd"), bare("kpcli_bare");
    ASSERT_TRUE(write_file(env_dir / KP_CLIENT_INI, "[conf]\nread_timeout=21\n"));
    ASSERT_TRUE(write_file(cwd_dir / KP_CLIENT_INI, "[conf]\nread_timeout=22\n"));
    char old_cwd[KP_CONF_PATH_SIZE];
    ASSERT_TRUE(getcwd(old_cwd, sizeof(old_cwd)));
    ASSERT_EQ(chdir(cwd_dir.path().c_str()), 0);

    struct Case {
        const char *env; // nullptr: unset
        std::string want;
    } cases[] = {
        {env_dir.path().c_str(), env_dir / KP_CLIENT_INI},
        {bare.path().c_str(), cwd_dir / KP_CLIENT_INI},
        {"", cwd_dir / KP_CLIENT_INI},
        {nullptr, cwd_dir / KP_CLIENT_INI},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env)
            setenv(KP_ENV_CONF_DIR, c.env, 1);
        else
            unsetenv(KP_ENV_CONF_DIR);
        kp_conf_reset();
        EXPECT_EQ(kp_conf_init_dir(), 0);
        EXPECT_EQ(std::string(kp_conf_session_file()), c.want);
        // Chosen once: a later call keeps the choice.
        unsetenv(KP_ENV_CONF_DIR);
        EXPECT_EQ(kp_conf_init_dir(), 0);
        EXPECT_EQ(std::string(kp_conf_session_file()), c.want);
    }
    // Nothing anywhere: the executable's folder all the same.
    ASSERT_EQ(chdir(bare.path().c_str()), 0);
    kp_conf_reset();
    EXPECT_EQ(kp_conf_init_dir(), 0);
    char exe[KP_CONF_PATH_SIZE];
    ASSERT_EQ(os_exe_get_dir(exe, sizeof(exe)), 0);
    EXPECT_EQ(std::string(kp_conf_session_file()), std::string(exe) + KP_CLIENT_INI);
    ASSERT_EQ(chdir(old_cwd), 0);

    // set_path takes the folder as given, the environment first, and the
    // alternative file name when that file is there.
    ASSERT_TRUE(write_file(bare / KP_CLIENT_INI_ALT, "[conf]\nread_timeout=23\n"));
    EXPECT_EQ(kp_conf_set_path(bare.path().c_str()), 0);
    EXPECT_EQ(std::string(kp_conf_session_file()), bare / KP_CLIENT_INI_ALT);
    EXPECT_EQ(kp_conf_get_int("read_timeout"), 23);
    setenv(KP_ENV_CONF_DIR, env_dir.path().c_str(), 1);
    EXPECT_EQ(kp_conf_set_path(bare.path().c_str()), 0);
    EXPECT_EQ(std::string(kp_conf_session_file()), env_dir / KP_CLIENT_INI);
    EXPECT_EQ(kp_conf_get_int("read_timeout"), 21);
}

TEST_F(KpConf, SessionRoundTripResolvesToUrls)
{
    const kp_conf_client_t sessions[] = {
        kpp_session("lab", "fe80__1", 1, "KPPS_DEF_PORT"),
        kpp_session("lab7000", "fe80__1", 1, "7000"),
        kpp_session("plain", "fe80__1", 0, "KPPS_DEF_PORT"),
        kpp_session("dflt", "10.0.0.5", 0, "KPP_DEF_PORT", "bob"),
        kpp_session("cred", "srv.example", 0, "6688", "bob", "p@ss:w/rd?#%"),
        kpp_session("viaproxy", "srv.example", 1, "", "", "", "corp"),
    };
    for (const auto &s : sessions)
        ASSERT_EQ(kp_conf_client_set_info(nullptr, &s), 0) << s.name;
    kp_conf_client_t net{};
    net.prot = KP_CONF_PROT_NET;
    snprintf(net.name, sizeof(net.name), "nas");
    ASSERT_EQ(kp_conf_client_set_info(nullptr, &net), 0);
    EXPECT_EQ(mode_of(ini()), 0600u);
    // The walk adds the built-in local session.
    ASSERT_EQ(kp_conf_walk_item(nullptr, nullptr), 0);

    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"///lab/images/a.img?pack=none", "kpps://[fe80::1]/images/a.img?pack=none"},
        {"///lab7000/images/a.img?pack=none", "kpps://[fe80::1]:7000/images/a.img?pack=none"},
        {"///plain/images/a.img", "kpp://[fe80::1]:KPPS_DEF_PORT/images/a.img"},
        {"///dflt/d", "kpp://bob@10.0.0.5/d"},
        {"///cred/x", "kpp://bob:p%40ss%3Aw%2Frd%3F%23%25@srv.example:6688/x"},
        {"///viaproxy/x?pack=lz4", "kpps://srv.example/x?proxy=corp&pack=lz4"},
        {"///viaproxy?pack=lz4", "kpps://srv.example?proxy=corp&pack=lz4"},
        {"///nas/share", "net://nas/share"},
        {"///localhost/data/disk.img?ro=1", "/data/disk.img?ro=1"},
        {"\\\\\\lab\\images\\b.img", "kpps://[fe80::1]/images/b.img"},
        {" \"/data\\disk.img\" ", "/data/disk.img"},
        {"kpp://h/x", "kpp://h/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        verror_t err{};
        int rc = 0;
        EXPECT_EQ(resolve(c.in, KP_CONF_F_TRUSTED, &rc, &err), c.out);
        EXPECT_EQ(rc, 0) << verror_msg(&err);
    }

    // The credentials come back whole through the platform's URL parser once
    // decoded, and the host and path stay where they belong.
    {
        int rc = 0;
        verror_t err{};
        const std::string u = resolve("///cred/x", KP_CONF_F_TRUSTED, &rc, &err);
        url_t url;
        char buf[URL_BUF_SIZE];
        ASSERT_EQ(url_parse_into(&url, buf, sizeof(buf), u.c_str()), 0);
        EXPECT_STREQ(url.host, "srv.example");
        EXPECT_STREQ(url.path, "/x");
        EXPECT_EQ(url.port, 6688);
        char pwd[256];
        ASSERT_EQ(str_unescape_uri_imp(url.passwd, pwd, sizeof(pwd), 0), 0);
        EXPECT_STREQ(pwd, "p@ss:w/rd?#%");
    }

    kp_conf_client_t back{};
    verror_t err{};
    ASSERT_EQ(kp_conf_client_get_info("cred", &back, &err), 0);
    EXPECT_EQ(back.prot, u32(KP_CONF_PROT_KPP));
    EXPECT_STREQ(back.pwd, "p@ss:w/rd?#%");
    EXPECT_STREQ(back.user, "bob");
    EXPECT_STREQ(back.bs, "2M");

    std::vector<std::pair<std::string, u32>> seen;
    ASSERT_EQ(kp_conf_walk_item(
                  [](void *arg, const char *name, u32 prot) {
                      static_cast<decltype(seen) *>(arg)->emplace_back(name, prot);
                      return 0;
                  },
                  &seen),
              0);
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, u32>> want = {
        {"cred", 4},      {"dflt", 4}, {"lab", 4},   {"lab7000", 4},
        {"localhost", 2}, {"nas", 3},  {"plain", 4}, {"viaproxy", 4},
    };
    EXPECT_EQ(seen, want);

    // Rename, then remove: the old name and then the new one stop resolving.
    EXPECT_EQ(kp_conf_client_copy_move("lab7000", "lab"), -1); // would merge two
    ASSERT_EQ(kp_conf_client_copy_move("lab7000", "lab2"), 0);
    EXPECT_EQ(kp_conf_client_is_exist("lab7000"), 0);
    EXPECT_EQ(kp_conf_client_is_exist("lab2"), 1);
    ASSERT_EQ(kp_conf_client_del("lab2"), 0);
    EXPECT_EQ(kp_conf_client_is_exist("lab2"), 0);
    EXPECT_EQ(kp_conf_client_del("lab2"), -1);
    int rc = 0;
    resolve("///lab2/images/a.img", KP_CONF_F_TRUSTED, &rc, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(verror_msg(&err), "'lab2' does not exist");
    EXPECT_EQ(mode_of(ini()), 0600u);
}

TEST_F(KpConf, BrokenSessionsFailWithTheirRecord)
{
    ASSERT_TRUE(write_file(ini(), "[session/noip]\nprot=kpp\n"
                                  "[session/ftp]\nprot=ftp\n"
                                  "[session/noprot]\nip=1.2.3.4\n"));
    struct Case {
        const char *name;
        const char *msg;
    } cases[] = {
        {"noip", "Failed to get ip"},
        {"ftp", "Unsupported protocol [ftp]"},
        {"noprot", "'noprot' does not exist"},
        {"absent", "'absent' does not exist"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        verror_t err{};
        int rc = 0;
        resolve(std::string("///") + c.name + "/x", KP_CONF_F_TRUSTED, &rc, &err);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
        EXPECT_STREQ(verror_msg(&err), c.msg);
    }
    // The walk skips them and goes on.
    int calls = 0;
    ASSERT_EQ(kp_conf_walk_item(
                  [](void *arg, const char *, u32) {
                      ++*static_cast<int *>(arg);
                      return 0;
                  },
                  &calls),
              0);
    EXPECT_EQ(calls, 1); // localhost
}

TEST_F(KpConf, SavedSessionsOnlyForTrustedCallers)
{
    auto s = kpp_session("lab", "10.1.1.1", 1, "", "admin", "s3cret");
    ASSERT_EQ(kp_conf_client_set_info(nullptr, &s), 0);
    for (const char *u : {"///lab/disk", "///lab", "\\\\\\lab\\disk", " '///lab/x' "}) {
        SCOPED_TRACE(u);
        verror_t err{};
        int rc = 0;
        const std::string out = resolve(u, 0, &rc, &err);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err.code, VERR_ACCESS_DENIED);
        EXPECT_EQ(out.find("s3cret"), std::string::npos);
        url_text_t in;
        snprintf(in, sizeof(in), "%s", u);
        EXPECT_EQ(kp_conf_resolve_url_inplace(in, 0, &err), -1);
        EXPECT_STREQ(in, u);
    }
    // Plain names pass for everybody.
    url_text_t in = "/data/disk.img";
    verror_t err{};
    EXPECT_EQ(kp_conf_resolve_url_inplace(in, 0, &err), 0);
    EXPECT_STREQ(in, "/data/disk.img");
}

TEST_F(KpConf, RefusedSessionNames)
{
    ASSERT_TRUE(write_file(ini(), "[session/ok]\nprot=loc\n"));
    const std::string before = read_file(ini());
    const std::string names[] = {
        "",       "a/b",   "..",     "a..b", "../etc", std::string("x\ny"),   "x\ty",
        "\x1b[m", "x\x7f", "[conf]", "a]b",  "a\\b",   std::string(256, 'n'),
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(kp_conf_client_name_ok(n.c_str()), 0);
        auto s = kpp_session("x", "1.2.3.4", 0, "");
        snprintf(s.name, sizeof(s.name), "%s", n.c_str());
        if (n.size() < sizeof(s.name)) {
            EXPECT_EQ(kp_conf_client_set_info(nullptr, &s), -1);
        }
        kp_conf_client_t cc;
        verror_t err{};
        EXPECT_EQ(kp_conf_client_get_info(n.c_str(), &cc, &err), -1);
        EXPECT_EQ(err.code, VERR_INVALID_NAME);
        EXPECT_EQ(kp_conf_client_is_exist(n.c_str()), -1);
        EXPECT_EQ(kp_conf_client_del(n.c_str()), -1);
        EXPECT_EQ(kp_conf_client_copy_move("ok", n.c_str()), -1);
    }
    // "///../etc" names the session "..".
    verror_t err{};
    int rc = 0;
    resolve("///../etc/passwd", KP_CONF_F_TRUSTED, &rc, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.code, VERR_INVALID_NAME);
    EXPECT_EQ(read_file(ini()), before);

    // A field that would break the ini line is refused as well.
    auto s = kpp_session("good", "1.2.3.4", 0, "", "u", "pw\n[session/evil]\nprot=loc");
    EXPECT_EQ(kp_conf_client_set_info(nullptr, &s), -1);
    EXPECT_EQ(kp_conf_client_is_exist("evil"), 0);
    s = kpp_session("good", "1.2.3.4", 0, "");
    memset(s.bs, '9', sizeof(s.bs)); // no NUL in the field
    EXPECT_EQ(kp_conf_client_set_info(nullptr, &s), -1);
    EXPECT_EQ(kp_conf_client_is_exist("good"), 0);
    for (const char *n : {"lab", "Lab-2", "_Quick_Connection", "a.b", "name with blank"})
        EXPECT_EQ(kp_conf_client_name_ok(n), 1) << n;
}

TEST_F(KpConf, SessionFileKeptOwnerOnly)
{
    // A file made readable by others earlier is narrowed on the next write,
    // and reading it meanwhile warns.
    ASSERT_TRUE(write_file(ini(), "[conf]\nread_timeout=5\n"));
    ASSERT_EQ(chmod(ini().c_str(), 0644), 0);
    {
        LogCapture cap;
        // A key that is not a time-out is answered without opening the file.
        EXPECT_EQ(kp_conf_get_int("proxy_url"), 0);
        EXPECT_EQ(cap.count(LOG_WARN, "", "readable by others"), 0u) << cap.dump();
        EXPECT_EQ(kp_conf_get_int("read_timeout"), 5);
        EXPECT_EQ(kp_conf_get_int("connect_timeout"), 6);
        EXPECT_EQ(cap.count(LOG_WARN, "", "readable by others"), 1u) << cap.dump();
    }
    auto s = kpp_session("lab", "10.1.1.1", 1, "", "admin", "s3cret");
    ASSERT_EQ(kp_conf_client_set_info(nullptr, &s), 0);
    EXPECT_EQ(mode_of(ini()), 0600u);
    EXPECT_EQ(kp_conf_get_int("read_timeout"), 5);
    ASSERT_EQ(kp_conf_client_del("lab"), 0);
    EXPECT_EQ(mode_of(ini()), 0600u);
}

TEST_F(KpConf, CredentialsNeverReachTheLog)
{
    const char *pwd = "Zq9-topsecret";
    auto s = kpp_session("lab", "10.1.1.1", 1, "7000", "admin", pwd, "corp");
    LogCapture cap;
    ASSERT_EQ(kp_conf_client_set_info(nullptr, &s), 0);
    ASSERT_EQ(kp_conf_walk_item(nullptr, nullptr), 0);
    verror_t err{};
    int rc = 0;
    const std::string u = resolve("///lab/d.img?pack=none", KP_CONF_F_TRUSTED, &rc, &err);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(u.find(pwd), std::string::npos); // the caller needs it to connect
    url_text_t url;
    snprintf(url, sizeof(url), "%s", u.c_str());
    ASSERT_EQ(kp_conf_set_url_timeouts(url), 0);
    // Failure paths log too: a resolved URL that no longer fits.
    const std::string longpath = "///lab/" + std::string(URL_TEXT_SIZE - 20, 'p');
    resolve(longpath, KP_CONF_F_TRUSTED, &rc, &err);
    EXPECT_EQ(rc, -1);
    kp_conf_client_t cc{};
    ASSERT_EQ(kp_conf_client_get_info("lab", &cc, &err), 0);
    EXPECT_FALSE(cap.contains("topsecret")) << cap.dump();
    EXPECT_FALSE(cap.contains("admin")) << cap.dump();
    EXPECT_TRUE(cap.contains(LOG_VERB, "sdcli", "session [lab] -> [kpps://user:pwd@host"))
        << cap.dump();
}

} // namespace
