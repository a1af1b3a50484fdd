#include "libpal/string/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "support/log_capture.h"

namespace
{

struct Parsed {
    int rc = -1;
    verr_t err = 0;
    std::string protocol, user, passwd, host, path, query, hash;
    int port = 0;
};

Parsed parse(const std::string &text)
{
    std::vector<char> buf(URL_BUF_SIZE);
    url_t u;
    Parsed p;
    p.rc = url_parse_into(&u, buf.data(), URL_BUF_SIZE, text.c_str());
    p.err = u.err;
    p.protocol = u.protocol;
    p.user = u.user;
    p.passwd = u.passwd;
    p.host = u.host;
    p.port = u.port;
    p.path = u.path;
    p.query = u.query;
    p.hash = u.hash;
    return p;
}

std::string fmt(const std::string &text)
{
    std::vector<char> buf(URL_BUF_SIZE);
    url_t u;
    if (url_parse_into(&u, buf.data(), URL_BUF_SIZE, text.c_str()) != 0)
        return "<parse failed>";
    char out[URL_TEXT_SIZE];
    return url_fmt(&u, out) ? out : "<fmt failed>";
}

std::string hide(const std::string &text)
{
    char out[URL_TEXT_SIZE];
    return url_safe_hide_fmt(text.c_str(), out);
}

std::string hide_key(const std::string &text)
{
    char out[URL_TEXT_SIZE];
    return url_hide_key_fmt(text.c_str(), out);
}

// Runs url_set_query on a copy of url; "<fail:...>" holds the text left.
std::string edit(const std::string &url, const char *key, const char *value, int escape, int mode)
{
    url_text_t buf;
    snprintf(buf, sizeof(buf), "%s", url.c_str());
    int rc = url_set_query(buf, key, value, escape, mode);
    return rc == 0 ? std::string(buf) : "<fail:" + std::string(buf) + ">";
}

std::string query(const char *text, const char *key, const char *def = "<none>")
{
    char out[256];
    (void)url_get_query_str(text, key, def, out, sizeof(out));
    return out;
}

// Every secret the readers report for text: the password of the parsed
// record and the value of each secret query key they find.
std::vector<std::string> reported_secrets(const std::string &text)
{
    std::vector<std::string> found;
    std::vector<char> buf(URL_BUF_SIZE);
    url_t u;
    if (url_parse_into(&u, buf.data(), URL_BUF_SIZE, text.c_str()) == 0 && *u.passwd)
        found.push_back(u.passwd);
    for (const char *key : {"key", "alg", "password", "passwd", "pwd", "username", "proxy_url",
                            "token", "cookie", "KEY", "Password"}) {
        char out[URL_TEXT_SIZE];
        if (url_has_query(text.c_str(), key) &&
            url_get_query_str(text.c_str(), key, "", out, sizeof(out)) == 0 && *out)
            found.push_back(out);
    }
    return found;
}

// Every text this module prints or logs about text: both hiding forms, the
// dump, and the log lines of readers and of refused and accepted edits.
std::vector<std::string> printed_forms(const std::string &text)
{
    std::vector<std::string> forms{hide(text), hide_key(text)};
    LogCapture cap;
    std::vector<char> buf(URL_BUF_SIZE);
    url_t u;
    if (url_parse_into(&u, buf.data(), URL_BUF_SIZE, text.c_str()) == 0) {
        testing::internal::CaptureStdout();
        url_dump(&u);
        forms.push_back(testing::internal::GetCapturedStdout());
    }
    char small[4];
    for (const char *key : {"key", "password", "a"})
        (void)url_get_query_str(text.c_str(), key, "", small, sizeof(small));
    str_map_free(url_get_query_map(text.c_str()));
    url_text_t ed;
    snprintf(ed, sizeof(ed), "%s", text.c_str());
    // Each of these is refused, and logs one line.
    EXPECT_EQ(url_set_query(ed, "bad=key", "v", 1, KV_SET_ALWAYS), -1);
    EXPECT_EQ(url_set_query(ed, "a", "", 1, KV_SET_ALWAYS), -1);
    EXPECT_EQ(url_set_query(ed, "key\t", "v", 1, KV_SET_ALWAYS), -1);
    EXPECT_EQ(url_set_query(ed, "a", "v", 1, 9), -1);
    if (url_set_query_str(ed, "b", "1") == 0) {
        forms.push_back(hide(ed));
        forms.push_back(hide_key(ed));
    }
    for (const LogRecord &r : cap.records())
        forms.push_back(r.message);
    return forms;
}

} // namespace

TEST(Url, NoPartOfASecretIsEverPrinted)
{
    // {S} and {T} stand for random secrets, planted where a password or a
    // secret query value stands; they are checked as planted, and so is
    // whatever the readers report as a password or a secret value.
    // reported: the readers give a secret back, so the row is not vacuous.
    struct {
        const char *tmpl;
        bool reported;
        bool planted_is_secret = true;
    } rows[] = {
        {"kpp://bob:{S}@host/d", true},
        {"kpp://bob:pw@{S}@host/d", true},
        {"kpp://bob:{S}@{T}@host:7000/d?ro=1", true},
        {"kpps://bob:{S}@evil@[fe80::1]:6000/dev?x=1#f", true},
        {"ftp://a@b:{S}@h/a", true},
        {"kpp://bob:{S}@@h/d", true},
        {"kpp://h/d?key\t={S}", true},
        {"kpp://h/d?\tkey={S}&ro=1", true},
        {"kpp://h/d?ro=1&key\v={S}", true},
        {"kpp://h/d?ro=1&password\f= {S}", true},
        {"kpp://h/d?alg\r={S}", true},
        {"kpp://h/d?token\n={S}&b=2", true},
        {"kpp://h/d? key = {S} ", true},
        {"/img.raw?key\t={S}", true},
        {"///sess/img?pwd\t={S}", true},
        {"kpp://h/d?a=1#x&key={S}", true},
        {"kpp://h/d?a=1#x&key\t={S}#y", true},
        {"kpp://h/d#frag?key={S}", true},
        {"kpp://h/d??key={S}", false}, // the readers see the key "?key"
        {"\"kpp://h/d?key={S}\"", true},
        {"kpp:\\\\bob:{S}@h\\d?x=1", true},
        {"kpp://bob:{S}@h/d?Password={T}&KEY={T}", true},
        {"kpp://h/d?proxy_url={S}&cookie={T}&username={T}", true},
        {"/a?key={S}#&passwd={T}", true},
        {"kpp://bob:{S}@h:99999/d", false},
        {"kpp://h/d?a=1#key={S}", false, false}, // the value of "a": no secret
    };
    std::mt19937 rng(12345);
    auto secret = [&] {
        std::string s;
        for (int i = 0, n = 6 + int(rng() % 10); i < n; i++)
            s += char('A' + rng() % 26);
        return s;
    };
    for (const auto &r : rows) {
        for (int round = 0; round < 20; round++) {
            std::string text = r.tmpl;
            std::vector<std::string> planted;
            for (const char *slot : {"{S}", "{T}"}) {
                for (size_t at; (at = text.find(slot)) != std::string::npos;) {
                    planted.push_back(secret());
                    text.replace(at, 3, planted.back());
                }
            }
            SCOPED_TRACE(text);
            std::vector<std::string> secrets = reported_secrets(text);
            if (r.reported) {
                ASSERT_FALSE(secrets.empty());
            }
            if (r.planted_is_secret)
                secrets.insert(secrets.end(), planted.begin(), planted.end());
            std::vector<std::string> forms = printed_forms(text);
            for (const std::string &s : secrets) {
                for (size_t from = 0; from + 3 <= s.size(); from++) {
                    std::string tail = s.substr(from);
                    for (const std::string &f : forms)
                        ASSERT_EQ(f.find(tail), std::string::npos)
                            << "secret " << s << " shows its tail " << tail << " in: " << f;
                }
            }
        }
    }
}

TEST(Url, PasswordWithAnAtSignStaysWhole)
{
    Parsed p = parse("kpp://bob:p@ss@host:7000/d");
    EXPECT_EQ(p.user, "bob");
    EXPECT_EQ(p.passwd, "p@ss");
    EXPECT_EQ(p.host, "host");
    EXPECT_EQ(hide_key("kpp://bob:p@ss@host:7000/d"), "kpp://bob@host:7000/d");
    EXPECT_EQ(hide_key("kpp://h/d?a=1#x&key=K&y"), "kpp://h/d?a=1#x&key=_&y");
    EXPECT_EQ(hide_key("kpp://h/a?b=1#c&alg\t=aes"), "kpp://h/a?b=1#c&alg\t=_");
}

TEST(UrlQuery, KeysWithTabsOrLineBreaksAreRefused)
{
    for (const char *key : {"a\tb", "key\t", "\nkey", "k\vy", "k\fy", "key\r", "a\r\nb"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(key)));
        LogCapture cap;
        char buf[URL_TEXT_SIZE] = "http://h/p?a=1";
        EXPECT_EQ(url_set_query_str(buf, key, "v"), -1);
        EXPECT_STREQ(buf, "http://h/p?a=1");
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "key cannot contain")) << cap.dump();
    }
}
TEST(Url, ParsesTheDocumentedForms)
{
    struct {
        const char *text;
        const char *protocol, *user, *passwd, *host;
        int port;
        const char *path, *query, *hash;
    } rows[] = {
        {"kpps://u:p:w@[fe80::1]:6000/dev/sda?ro=1#x", "kpps", "u", "p:w", "fe80::1", 6000,
         "/dev/sda", "ro=1", "x"},
        {"tcp://10.0.0.1", "tcp", "", "", "10.0.0.1", 0, "/", "", ""},
        {"/var/log/x.log?size=10M", "file", "", "", "", 0, "/var/log/x.log", "size=10M", ""},
        {"///vol1/dir/f", "name", "", "", "vol1", 0, "/dir/f", "", ""},
        {"HTTP://Host/a", "HTTP", "", "", "Host", 0, "/a", "", ""},
        {"http://h/p#frag", "http", "", "", "h", 0, "/p", "", ""}, // hash behind the path: lost
        {"http://h/p?q=1#frag", "http", "", "", "h", 0, "/p", "q=1", "frag"},
        {"  \"C:\\dir\\f.img?ro=1\" ", "file", "", "", "", 0, "C:/dir/f.img", "ro=1", ""},
        {"tcp://h/p??  a=1", "tcp", "", "", "h", 0, "/p", "a=1", ""},
        {"tcp://h:80", "tcp", "", "", "h", 80, "/", "", ""},
        {"tcp://h:/x", "tcp", "", "", "h", 0, "/x", "", ""},   // empty port: none
        {"tcp://:6680", "tcp", "", "", "", 6680, "/", "", ""}, // any address
        {"ftp://user@h/a", "ftp", "user", "", "h", 0, "/a", "", ""},
        {"", "file", "", "", "", 0, "", "", ""},
    };
    for (const auto &r : rows) {
        Parsed p = parse(r.text);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.protocol, r.protocol);
        EXPECT_EQ(p.user, r.user);
        EXPECT_EQ(p.passwd, r.passwd);
        EXPECT_EQ(p.host, r.host);
        EXPECT_EQ(p.port, r.port);
        EXPECT_EQ(p.path, r.path);
        EXPECT_EQ(p.query, r.query);
        EXPECT_EQ(p.hash, r.hash);
    }
}

TEST(Url, AtSignOutsideTheAuthorityLeavesTheHostAlone)
{
    struct {
        const char *text, *user, *host;
        int port;
        const char *path;
    } rows[] = {
        {"tcp://srv:1/x?m=a@evil:80", "", "srv", 1, "/x"},
        {"http://srv/p?q=1#a@evil", "", "srv", 0, "/p"},
        {"http://srv#x@evil", "", "srv", 0, "/"},
        {"http://srv/a@evil/b", "", "srv", 0, "/a@evil/b"},
        {"http://me@srv/p?mail=a@b", "me", "srv", 0, "/p"},
    };
    for (const auto &r : rows) {
        Parsed p = parse(r.text);
        SCOPED_TRACE(r.text);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.user, r.user);
        EXPECT_EQ(p.host, r.host);
        EXPECT_EQ(p.port, r.port);
        EXPECT_EQ(p.path, r.path);
    }
}

TEST(Url, RefusesWhatItCannotRepresent)
{
    struct {
        const char *text;
        verr_t err;
    } rows[] = {
        {"tcp://h:0/", VERR_OUT_OF_RANGE},    {"tcp://h:65536/", VERR_OUT_OF_RANGE},
        {"tcp://h:70000", VERR_OUT_OF_RANGE}, // never wrapped to 4464
        {"tcp://h:99999", VERR_OUT_OF_RANGE}, {"tcp://h:0000000000080", VERR_OUT_OF_RANGE},
        {"tcp://h:80x/", VERR_PARSE_ERROR},   {"tcp://h:80 /", VERR_PARSE_ERROR},
        {"tcp://[::1/x", VERR_PARSE_ERROR},   {"tcp://[::1/x]", VERR_PARSE_ERROR},
    };
    for (const auto &r : rows) {
        Parsed p = parse(r.text);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.err, r.err);
        // Every part is readable and empty: nothing half-parsed leaks out.
        EXPECT_EQ(p.protocol + p.host + p.path + p.query, "");
        EXPECT_EQ(p.port, 0);
        EXPECT_EQ(url_scheme_type(r.text), URL_SCHEME_OTHER);
    }
    EXPECT_EQ(parse("tcp://h:65535").port, 65535);
    EXPECT_EQ(parse("tcp://h:1").port, 1);
    EXPECT_EQ(parse("tcp://h:000080").port, 80);

    // The form over a full scratch array answers the same.
    static char scratch[URL_BUF_SIZE];
    url_t u;
    ASSERT_EQ(url_parse_into(&u, scratch, "kpps://bob:pw@h:7/p?q=1"), 0);
    EXPECT_STREQ(u.passwd, "pw");
    EXPECT_EQ(u.port, 7);
    EXPECT_EQ(url_parse_into(&u, scratch, rows[0].text), -1);
    EXPECT_EQ(u.err, rows[0].err);
    EXPECT_EQ(url_parse_into(&u, NULL, 0, "tcp://h"), -1);
    char buf[16];
    EXPECT_EQ(url_parse_into(&u, buf, sizeof(buf), NULL), -1);
    EXPECT_STREQ(u.host, "");
}

TEST(Url, OverlongTextsFailWithoutEchoingCredentials)
{
    LogCapture cap;
    std::string secret = "S3cretPw";
    std::string text = "ftp://bob:" + secret + "@h/" + std::string(URL_BUF_SIZE, 'a');
    Parsed p = parse(text);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.err, VERR_BUFFER_OVERFLOW);

    // Fits the input limit, but with "name" and the '/' its parts need more
    // than the scratch holds.
    text = "///" + std::string(URL_BUF_SIZE - 4, 'v');
    p = parse(text);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.err, VERR_BUFFER_OVERFLOW);

    // A small scratch makes the same refusal, never an overrun.
    std::vector<char> small(12);
    url_t u;
    EXPECT_EQ(url_parse_into(&u, small.data(), u32(small.size()), "kpps://user:pw@host/path"), -1);
    EXPECT_EQ(url_parse_into(&u, small.data(), u32(small.size()), "tcp://h"), 0);
    EXPECT_STREQ(u.host, "h");
    EXPECT_FALSE(cap.contains(secret)) << cap.dump();
}

// The reference is python3's urllib.parse.urlsplit; the forms differ where
// this parser is documented to differ: the scheme keeps its case, a missing
// path is "/", no "://" means "file", a hash behind the path alone is
// dropped, and a port must be 1-65535 (python also takes 0).
TEST(Url, AgreesWithPythonUrlsplit)
{
    const std::vector<std::string> urls = {
        "http://example.com/a/b?x=1&y=2#top",
        "https://user:password@example.com:8443/p",
        "ftp://anon@ftp.example.org/pub/f.tar",
        "ftps://u:p:q@h.example:990/",
        "tcp://10.0.0.1:6680",
        "udp://logs.example:514",
        "kpp://srv/dev/sda?ro=1",
        "kpps://u:pw@[fe80::1]:6000/dev/sda?ro=1#x",
        "kpps://[fe80::1]/images/a.img?pack=none",
        "tcp://[::1]:7000/x",
        "tcp://[fe80::1%25eth0]:80/x",
        "http://[2001:db8::7]",
        "dev://umem_disk",
        "net://h/x",
        "HTTP://example.com/Case",
        "http://h:/empty-port",
        "http://h:0/",
        "http://h:1/",
        "http://h:65535/",
        "http://h:65536/",
        "http://h:99999/",
        "tcp://srv:1/x?m=a@evil:80",
        "http://srv/p?mail=a@b#c@d",
        "http://srv/p?q=a%20b%26c&k=%41&plus=a+b&at=x@y&e=",
        "http://srv/p#only-hash",
        "file:///var/log/x.log",
        "/var/log/x.log?size=10M",
        "relative/path?a=1",
    };

    char dir_tmpl[] = "/tmp/url_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    {
        FILE *f = fopen((dir + "/urls").c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const auto &u : urls)
            fprintf(f, "%s\n", u.c_str());
        fclose(f);
        f = fopen((dir + "/ref.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("import sys, urllib.parse as up\n"
              "for line in open(sys.argv[1]):\n"
              "    s = up.urlsplit(line.rstrip('\\n'))\n"
              "    try:\n"
              "        port = s.port\n"
              "    except ValueError:\n"
              "        print('ERR'); continue\n"
              "    f = [s.scheme, s.username or '', s.password or '', s.hostname or '',\n"
              "         str(port or 0), s.path, s.query, s.fragment, str(port)]\n"
              "    for item in s.query.split('&'):\n"
              "        k, eq, v = item.partition('=')\n"
              "        if eq: f += [k, up.unquote(v)]\n"
              "    print('OK\\x1f' + '\\x1f'.join(f))\n",
              f);
        fclose(f);
    }
    FILE *py = popen(("python3 " + dir + "/ref.py " + dir + "/urls 2>/dev/null").c_str(), "r");
    ASSERT_NE(py, nullptr);
    std::vector<std::vector<std::string>> ref;
    char line[4096];
    while (fgets(line, sizeof(line), py)) {
        std::vector<std::string> f;
        std::string s(line, strcspn(line, "\n"));
        for (size_t start = 0;;) {
            size_t end = s.find('\x1f', start);
            f.push_back(s.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        ref.push_back(f);
    }
    pclose(py);
    unlink((dir + "/urls").c_str());
    unlink((dir + "/ref.py").c_str());
    rmdir(dir.c_str());
    if (ref.empty())
        GTEST_SKIP() << "python3 with urllib.parse is not available";
    ASSERT_EQ(ref.size(), urls.size());

    for (size_t i = 0; i < urls.size(); i++) {
        SCOPED_TRACE(urls[i]);
        const auto &r = ref[i];
        Parsed p = parse(urls[i]);
        if (r[0] == "ERR" || r[9] == "0") {
            EXPECT_EQ(p.rc, -1);
            continue;
        }
        ASSERT_EQ(p.rc, 0);
        std::string scheme = r[1].empty() ? "file" : r[1];
        EXPECT_TRUE(strcasecmp(p.protocol.c_str(), scheme.c_str()) == 0) << p.protocol;
        EXPECT_EQ(p.user, r[2]);
        EXPECT_EQ(p.passwd, r[3]);
        EXPECT_EQ(p.host, r[4]);
        EXPECT_EQ(std::to_string(p.port), r[5]);
        EXPECT_EQ(p.path, r[6].empty() ? "/" : r[6]);
        EXPECT_EQ(p.query, r[7]);
        EXPECT_EQ(p.hash, p.query.empty() ? "" : r[8]);
        // Query values as the readers give them, unescaped ('+' stays).
        // The readers take all the text behind the '?', a fragment included.
        if (urls[i].find('#') != std::string::npos)
            continue;
        for (size_t k = 10; k + 1 < r.size(); k += 2)
            EXPECT_EQ(query(urls[i].c_str(), r[k].c_str()), r[k + 1]) << r[k];
    }
}

TEST(Url, PrintsBackWhatItParsed)
{
    struct {
        const char *text, *want;
    } rows[] = {
        {"tcp://10.0.0.1", "tcp://10.0.0.1/"},
        {"/var/log/x.log?size=10M", "file:///var/log/x.log"},
        {"kpps://u:p:w@[fe80::1]:6000/dev/sda?ro=1#x",
         "kpps://u:p:w@[fe80::1]:6000/dev/sda?ro=1#x"},
        {"tcp://[::1]/", "tcp://[::1]/"},
        {"ftp://user@h:21/a?b=1", "ftp://user@h:21/a?b=1"},
        {"///vol1/dir/f", "name://vol1/dir/f"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        std::string out = fmt(r.text);
        EXPECT_EQ(out, r.want);
        // The printed form parses to the same record (a plain path's query
        // is not printed).
        Parsed a = parse(r.text), b = parse(out);
        if (a.protocol == "file")
            a.query.clear();
        EXPECT_EQ(a.user + "|" + a.passwd + "|" + a.host + "|" + a.path + "|" + a.query,
                  b.user + "|" + b.passwd + "|" + b.host + "|" + b.path + "|" + b.query);
        EXPECT_EQ(a.port, b.port);
    }

    // A record whose text outgrows the output is refused, not fatal.
    std::string host(URL_TEXT_SIZE - 8, 'h');
    char empty[1] = "", proto[] = "tcp", path[] = "/";
    url_t u{proto, empty, empty, host.data(), 80, path, empty, empty, NULL, 0, 0};
    char out[URL_TEXT_SIZE];
    LogCapture cap;
    EXPECT_EQ(url_fmt(&u, out), nullptr);
    EXPECT_STREQ(out, "");
    host.resize(URL_TEXT_SIZE - 16);
    u.host = host.data();
    EXPECT_EQ(url_fmt(&u, out), out);
}

TEST(Url, HidingFormsKeepSecretsOut)
{
    EXPECT_EQ(hide("ftp://bob:pw@srv.example:2121/a?b=1#h"), "ftp://user:pwd@host:port/a?b=1#hash");
    EXPECT_EQ(hide("ftp://bob@srv/a"), "ftp://user@host/a");
    EXPECT_EQ(hide("///sess/img"), "///host/img");
    EXPECT_EQ(hide("/img.raw?size=1"), "/img.raw?size=1");
    EXPECT_EQ(hide("tcp://h:99999"), "url parser error");
    EXPECT_EQ(hide_key("kpps://bob:pw@h:7000/d?alg=aes&key=00AA&ro=1#f"),
              "kpps://bob@h:7000/d?alg=_&key=_&ro=1#f");

    // Query values that are secrets, in both forms, any letter case.
    const char *url = "kpps://bob:Pw1@h/d?key=00AA&Password=Pw2&proxy_url=UHc z&ro=1&"
                      "token=T0k&cookie=C00k&passwd=Pw3&pwd=Pw4&username=bob&alg=aes";
    for (const std::string &s : {hide(url), hide_key(url)}) {
        SCOPED_TRACE(s);
        for (const char *secret : {"Pw1", "00AA", "Pw2", "UHc", "T0k", "C00k", "Pw3", "Pw4", "aes"})
            EXPECT_EQ(s.find(secret), std::string::npos) << secret;
        EXPECT_NE(s.find("ro=1"), std::string::npos);
        EXPECT_NE(s.find("key=_"), std::string::npos);
    }

    testing::internal::CaptureStdout();
    std::vector<char> buf(URL_BUF_SIZE);
    url_t u;
    ASSERT_EQ(url_parse_into(&u, buf.data(), URL_BUF_SIZE, url), 0);
    url_dump(&u);
    std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("protocol=kpps\nuser=bob\nhost=h\npath=/d\nquery=key=_&"),
              std::string::npos)
        << dump;
    EXPECT_EQ(dump.find("Pw"), std::string::npos) << dump;
}

TEST(Url, SchemeKindsAndPorts)
{
    struct {
        const char *text;
        int type;
        int port, net, secure;
    } rows[] = {
        {"/plain/path", URL_SCHEME_FILE, 0, 0, 0},
        {"file:///x", URL_SCHEME_FILE, 0, 0, 0},
        {"tcp://h", URL_SCHEME_TCP, 0, 1, 0},
        {"tcps://h", URL_SCHEME_OTHER, 0, 1, 1},
        {"udp://h:514", URL_SCHEME_UDP, 514, 0, 0},
        {"http://h", URL_SCHEME_HTTP, 80, 1, 0},
        {"HTTP://h", URL_SCHEME_HTTP, 80, 0, 0},
        {"https://h", URL_SCHEME_HTTP, 443, 1, 1},
        {"https://h:8443", URL_SCHEME_HTTP, 8443, 1, 1},
        {"ftp://h", URL_SCHEME_FTP, 0, 0, 0},
        {"FTPS://h", URL_SCHEME_FTP, 0, 0, 0},
        {"///s/x", URL_SCHEME_NAME, 0, 0, 0},
        {"dev://umem_disk", URL_SCHEME_DEV, 0, 0, 0},
        {"net://h", URL_SCHEME_NET, 0, 0, 0},
        {"kpp://h", URL_SCHEME_KPP, 0, 1, 0},
        {"kpps://h", URL_SCHEME_KPP, 0, 1, 1},
        {"KPPS://h", URL_SCHEME_KPP, 0, 0, 0}, // never a plain network scheme
        {"gopher://h", URL_SCHEME_OTHER, 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(url_scheme_type(r.text), r.type);
        std::vector<char> buf(URL_BUF_SIZE);
        url_t u;
        ASSERT_EQ(url_parse_into(&u, buf.data(), URL_BUF_SIZE, r.text), 0);
        EXPECT_EQ(url_get_port(&u), r.port);
        EXPECT_EQ(url_is_net_scheme(&u), r.net);
        EXPECT_EQ(url_is_secure_scheme(&u), r.secure);
    }
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_scheme("Kpps://h", out), 0);
    EXPECT_STREQ(out, "Kpps");
    EXPECT_STREQ(url_scheme_label("kpps://bob:pw@h/x", out), "kpps://...");
}

TEST(Url, PartGetters)
{
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_host("kpps://u:p@[fe80::1]:6000/x", out), 0);
    EXPECT_STREQ(out, "fe80::1");
    EXPECT_EQ(url_get_host("/no/host", out), -1);
    EXPECT_STREQ(out, "");

    char path[16];
    EXPECT_EQ(url_get_path("tcp://h/dev/sda?ro=1", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/dev/sda");
    EXPECT_EQ(url_get_path("img.raw?ro=1", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "img.raw");
    EXPECT_EQ(url_get_path("?ro=1", path, sizeof(path)), -1);
    EXPECT_EQ(url_get_path("tcp://h:70000/x", path, sizeof(path)), -1);
    EXPECT_STREQ(path, "");
    {
        LogCapture cap; // too long for the buffer
        EXPECT_EQ(url_get_path("/a/very/long/path/here", path, sizeof(path)), -1);
        EXPECT_STREQ(path, "");
    }

    EXPECT_STREQ(url_get_basename("http://h/dir/f.img?x=1", path, sizeof(path)), "f.img");
    EXPECT_STREQ(url_get_basename("", path, sizeof(path)), "");
}

TEST(Url, TextTests)
{
    EXPECT_EQ(url_is_plain_path(" \"/a/b\" "), 1);
    EXPECT_EQ(url_is_plain_path("tcp://h"), 0);
    EXPECT_EQ(url_is_plain_path("\"tcp:\\\\h\""), 0); // normalised first
    EXPECT_EQ(url_is_plain_path("\"C:\\dir\""), 1);

    EXPECT_EQ(url_is_absolute("tcp://h"), 1);
    EXPECT_EQ(url_is_absolute("/x"), 1);
    EXPECT_EQ(url_is_absolute("\\x"), 1);
    EXPECT_EQ(url_is_absolute("C:x"), 1);
    EXPECT_EQ(url_is_absolute("x/y"), 0);

    EXPECT_EQ(path_has_vol_prefix("3:/dir"), 1);
    EXPECT_EQ(path_has_vol_prefix("C:/dir"), 0);
    EXPECT_EQ(path_has_vol_prefix("3"), 0);

    char buf[URL_TEXT_SIZE] = "my file;x";
    EXPECT_STREQ(url_quote_dq(buf), "\"my file;x\"");
    strcpy(buf, "a\tb");
    EXPECT_STREQ(url_quote_sq(buf), "'a\tb'");
    strcpy(buf, "plain");
    EXPECT_STREQ(url_quote_dq(buf), "plain");

    int x = 0;
    char want[64];
    snprintf(want, sizeof(want), "mem://%p_512", static_cast<void *>(&x));
    EXPECT_STREQ(url_fmt_mem(buf, &x, 512), want);
    void *addr = NULL;
    size_t size = 0;
    EXPECT_EQ(url_parse_mem(buf, &addr, &size), 0);
    EXPECT_EQ(addr, &x);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(url_parse_mem("mem://zz", &addr, &size), -1);
}

TEST(Url, SplitName)
{
    struct {
        const char *text;
        int keep;
        const char *name, *rest;
    } rows[] = {
        {"///sess/dir/f?ro=1", 1, "sess", "/dir/f?ro=1"},
        {"///sess/dir/f", 0, "sess", "dir/f"},
        {"///sess", 1, "sess", ""},
        {"///sess", 0, "sess", "/"},
        {" \"\\\\\\sess\\x\" ", 1, "sess", "/x"},
        {"/abs/path", 1, "", "/abs/path"},
        {"kpp://h/x", 0, "", "kpp://h/x"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        char name[URL_TEXT_SIZE], rest[URL_TEXT_SIZE];
        EXPECT_EQ(url_split_name(r.text, name, rest, r.keep), 0);
        EXPECT_STREQ(name, r.name);
        EXPECT_STREQ(rest, r.rest);
    }
}

TEST(UrlQuery, Readers)
{
    const char *url = "kpps://h/d?alg= aes &key=00aa&m=a%40b%20c&plus=a+b&n=-12&big=9000000000"
                      "&sz=10M&empty=&eq=x=y";
    EXPECT_EQ(query(url, "alg"), "aes");
    EXPECT_EQ(query(url, "m"), "a@b c");
    EXPECT_EQ(query(url, "plus"), "a+b"); // '+' is not a blank here
    EXPECT_EQ(query(url, "eq"), "x=y");
    EXPECT_EQ(query(url, "empty"), "");
    EXPECT_EQ(query(url, "none"), "<none>");
    EXPECT_EQ(query(NULL, "alg"), "<none>");
    EXPECT_EQ(query(url, "none", NULL), "");
    EXPECT_EQ(query("a=1&b=2", "b"), "2"); // no '?': the whole text

    EXPECT_EQ(url_get_query_int(url, "n", 7), -12);
    EXPECT_EQ(url_get_query_int(url, "empty", 7), 7);
    EXPECT_EQ(url_get_query_int(url, "none", 7), 7);
    EXPECT_EQ(url_get_query_i64(url, "big", 7), 9000000000LL);
    EXPECT_EQ(url_get_query_size(url, "sz", 1), 10ull << 20);
    EXPECT_EQ(url_get_query_size(url, "none", 1), 1u);

    char *dup = url_get_query_dup(url, "m", "");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "a@b c");
    os_free(dup);

    EXPECT_EQ(url_has_query(url, "key"), 1);
    EXPECT_EQ(url_has_query(url, "ke"), 0);
    EXPECT_EQ(url_has_query(NULL, "key"), 0);
    EXPECT_EQ(url_has_query("key=1", "key"), 1);
    EXPECT_EQ(url_query_has_key("key=1", "key"), 0);
    EXPECT_EQ(url_query_has_key("x?key=1", "key"), 1);
}

TEST(UrlQuery, ReaderDoesNotLogASecretThatDoesNotFit)
{
    LogCapture cap;
    char out[8];
    EXPECT_EQ(url_get_query_str("x?key=qqrrssttuuvvwwxxyyzz", "key", "", out, sizeof(out)), 34u);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "key=[key] buf_size=8")) << cap.dump();
    EXPECT_FALSE(cap.contains("qqrr")) << cap.dump();
}

TEST(UrlQuery, Map)
{
    EXPECT_EQ(url_get_query_map("no/query"), nullptr);

    str_map_t *m = url_get_query_map("h/p?a=1&b=x%20y&&a=2&eq=k=v&c=");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 4u);
    EXPECT_STREQ((const char *)str_map_get(m, "a"), "2"); // the last one wins
    EXPECT_STREQ((const char *)str_map_get(m, "b"), "x y");
    EXPECT_STREQ((const char *)str_map_get(m, "eq"), "k=v");
    EXPECT_STREQ((const char *)str_map_get(m, "c"), "");
    str_map_free(m);

    LogCapture cap;
    m = url_get_query_map("h?a=1&noeq&b=2");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "str_get_key_and_val [noeq] failed\n"));
    str_map_free(m);

    std::string text =
        "h?long=" + std::string(4096, 'v') + "&key=" + std::string(8192, 'k') + "&after=1";
    cap.clear();
    m = url_get_query_map(text.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ((const char *)str_map_get(m, "long"), ""); // over 4095 as written
    EXPECT_EQ(str_map_get(m, "after"), nullptr);            // the walk stopped at key
    EXPECT_TRUE(cap.contains("str_get_key_and_val [key=_] failed"));
    EXPECT_FALSE(cap.contains("kkkk"));
    str_map_free(m);
}

TEST(UrlQuery, EditModes)
{
    struct {
        const char *url, *key, *value;
        int escape, mode;
        const char *want;
    } rows[] = {
        {"x?a=1", "a", "2", 1, KV_SET_NOT_EXIST, "x?a=1"},
        {"x?a=1", "a", "2", 1, KV_SET_ALWAYS, "x?a=2"},
        {"x?a=1", "a", "", 1, KV_DEL_EXIST, "x"},
        {"x?a=1", "b", "c d", 1, KV_SET_ALWAYS, "x?a=1&b=c%20d"},
        {"x?a=1&c=3&a=1", "b", "2", 1, KV_SET_ALWAYS, "x?a=1&c=3&b=2"},
        {"x?a=1&c=3", "a", "", 1, KV_DEL_EXIST, "x?c=3"},
        {"x?a=1", "b", "2", 1, KV_SET_EXIST, "x?a=1"},
        {"x?a=1", "b", "2", 1, KV_SET_NOT_EXIST, "x?a=1&b=2"},
        {"x?ab=1", "a", "2", 1, KV_SET_ALWAYS, "x?ab=1&a=2"},
        {"x", "a", "1", 1, KV_SET_ALWAYS, "x?a=1"},
        {"x?", "a", "1", 1, KV_SET_ALWAYS, "x?a=1"},
        {"x?", "a", "1", 1, KV_SET_EXIST, "x?"},
        {"x", "a", "", 1, KV_DEL_EXIST, "x"},
        {"x?a=1", "b", "p%20q", 0, KV_SET_ALWAYS, "x?a=1&b=p%20q"},
        {"x?a=1", "b", "v&w", 1, KV_SET_ALWAYS, "x?a=1&b=v%26w"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.url) + " " + r.key + "=" + r.value);
        EXPECT_EQ(edit(r.url, r.key, r.value, r.escape, r.mode), r.want);
    }
}

TEST(UrlQuery, RefusedEditsLeaveTheUrlAndNoSecretInTheLog)
{
    const char *url = "kpps://bob:Pw1@srv/d?ro=1";
    struct {
        const char *key, *value;
        int escape, mode;
        const char *reason;
    } rows[] = {
        {NULL, "v", 1, 1, "key or val cannot be null"},
        {"a", NULL, 1, 1, "key or val cannot be null"},
        {"", "v", 1, 1, "key cannot be empty"},
        {"a=b", "v", 1, 1, "key cannot contain [;/\\\"'?:@# &=\\t\\n\\v\\f\\r]"},
        {"a b", "v", 1, 1, "key cannot contain [;/\\\"'?:@# &=\\t\\n\\v\\f\\r]"},
        {"a", "v&w", 0, 1, "escape_val cannot contain [&]"},
        {"a", "", 1, 1, "val cannot be empty"},
        {"a", "v", 1, 9, "invalid mode"},
    };
    for (const auto &r : rows) {
        LogCapture cap;
        SCOPED_TRACE(r.reason);
        EXPECT_EQ(edit(url, r.key, r.value, r.escape, r.mode), std::string("<fail:") + url + ">");
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", std::string("error: ") + r.reason)) << cap.dump();
        EXPECT_TRUE(cap.contains("url=[kpps://user:pwd@host/d?ro=1]")) << cap.dump();
        EXPECT_FALSE(cap.contains("Pw1"));
    }

    LogCapture cap;
    EXPECT_EQ(edit(url, "password ", "Pw9", 1, 1), std::string("<fail:") + url + ">");
    EXPECT_EQ(edit(url, "key", "K&9", 0, 1), std::string("<fail:") + url + ">");
    EXPECT_EQ(edit(url, "a", "shown", 1, 9), std::string("<fail:") + url + ">");
    EXPECT_FALSE(cap.contains("Pw9")) << cap.dump();
    EXPECT_FALSE(cap.contains("K&9")) << cap.dump();
    EXPECT_TRUE(cap.contains("val=[***]"));
    EXPECT_TRUE(cap.contains("val=[shown] escape=[1] mode=[unkown(9)]")) << cap.dump();
}

TEST(UrlQuery, EditsThatOutgrowTheBufferFail)
{
    LogCapture cap;
    url_text_t buf;
    std::string base = "kpps://h/" + std::string(URL_TEXT_SIZE - 20, 'p') + "?a=1";
    strcpy(buf, base.c_str());
    EXPECT_EQ(url_set_query_str(buf, "b", "0123456789abcdef"), -1);
    EXPECT_EQ(url_set_query_str(buf, "key", "fedcba9876543210"), -1);
    EXPECT_EQ(url_add_query_item(buf, "b=0123456789abcdef"), -1);
    EXPECT_EQ(url_add_path(buf, "0123456789abcdef"), -1);
    EXPECT_EQ(buf, base);
    EXPECT_TRUE(cap.contains("error: url too long"));
    EXPECT_FALSE(cap.contains("fedcba9876543210")) << "the secret was logged";
    EXPECT_EQ(url_set_query_str(buf, "b", "1"), 0);
    EXPECT_EQ(buf, base + "&b=1");

    // A value whose escaped form cannot fit.
    std::string blanks(3000, ' ');
    strcpy(buf, "x");
    EXPECT_EQ(url_set_query_str(buf, "a", blanks.c_str()), -1);
    EXPECT_TRUE(cap.contains("error: val too long"));
    EXPECT_STREQ(buf, "x");
}

TEST(UrlQuery, Wrappers)
{
    char buf[URL_TEXT_SIZE] = "x";
    EXPECT_EQ(url_set_query_int(buf, "n", -5), 0);
    EXPECT_EQ(url_set_query_i64(buf, "big", 9000000000LL), 0);
    EXPECT_EQ(url_set_query_int_mode(buf, "n", 6, KV_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_set_query_raw(buf, "r", "a%2Bb"), 0);
    EXPECT_STREQ(buf, "x?n=-5&big=9000000000&r=a%2Bb");
    EXPECT_EQ(url_set_query_i64_mode(buf, "n", 7, KV_SET_EXIST), 0);
    EXPECT_EQ(url_del_query(buf, "big"), 0);
    EXPECT_STREQ(buf, "x?n=7&r=a%2Bb");

    // base64 of the text with its NUL: "hi\0" is aGkA.
    strcpy(buf, "x");
    EXPECT_EQ(url_set_query_base64(buf, "b", "hi?>"), 0);
    EXPECT_EQ(url_set_query_base64url(buf, "u", "hi?>"), 0);
    EXPECT_STREQ(buf, "x?b=aGk/PgA%3D&u=aGk_PgA,");
    EXPECT_EQ(query(buf, "b"), "aGk/PgA=");
    std::string huge(7000, 'z');
    EXPECT_EQ(url_set_query_base64(buf, "b", huge.c_str()), -1);

    strcpy(buf, "x?a=1");
    EXPECT_EQ(url_set_query_kv(buf, "p=q r=s"), 0);
    EXPECT_EQ(url_set_query_kv_raw(buf, "t=u%20v"), 0);
    EXPECT_STREQ(buf, "x?a=1&p=q%20r%3Ds&t=u%20v");
    {
        LogCapture cap;
        EXPECT_EQ(url_set_query_kv(buf, "password"), -1);
        EXPECT_FALSE(cap.contains("password")) << cap.dump();
    }

    strcpy(buf, "x");
    EXPECT_EQ(url_add_query_item(buf, "a=1"), 0);
    EXPECT_EQ(url_add_query_item(buf, "b=2"), 0);
    EXPECT_STREQ(buf, "x?a=1&b=2");

    struct {
        const char *url, *name, *want;
    } paths[] = {
        {"kpp://h/d?a=1", "f", "kpp://h/d/f?a=1"},
        {"kpp://h/d?a=1", "/f", "kpp://h/d/f?a=1"},
        {"kpp://h/d?a=1", "\\f", "kpp://h/d\\f?a=1"},
        {"kpp://h/d", "f", "kpp://h/df"},
    };
    for (const auto &p : paths) {
        strcpy(buf, p.url);
        EXPECT_EQ(url_add_path(buf, p.name), 0);
        EXPECT_STREQ(buf, p.want);
    }
}

// Random texts over the characters that matter to the parser: whatever comes
// in, the record is whole, the port is in range, printing and editing stay
// inside their buffers, and an '@' behind the authority never makes a user.
TEST(Url, RandomTextsKeepTheInvariants)
{
    const char alphabet[] = "ab:/@?#&=[]% \\\"'0123456789";
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    std::vector<char> buf(URL_BUF_SIZE);
    char out[URL_TEXT_SIZE];
    char edit_buf[URL_TEXT_SIZE];
    LogCapture quiet;
    for (int n = 0; n < 3000; n++) {
        std::string text = n % 2 ? "kpps://" : "";
        size_t len = next() % 40;
        for (size_t i = 0; i < len; i++)
            text += alphabet[next() % (sizeof(alphabet) - 1)];
        if (n % 100 == 0)
            text += std::string(URL_TEXT_SIZE - 40 - text.size() + next() % 80, 'z');
        SCOPED_TRACE(text);
        url_t u;
        int rc = url_parse_into(&u, buf.data(), URL_BUF_SIZE, text.c_str());
        ASSERT_TRUE(rc == 0 || rc == -1);
        for (const char *f : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash})
            ASSERT_NE(f, nullptr);
        if (rc == 0) {
            EXPECT_TRUE(url_fmt(&u, out) != nullptr || text.size() > URL_TEXT_SIZE - 10);
            size_t sep = text.find("://");
            if (sep != std::string::npos && !text.starts_with("///")) {
                std::string rest = text.substr(sep + 3);
                for (char &c : rest)
                    c = c == '\\' ? '/' : c;
                size_t auth = rest.find_first_of("/?#");
                if (rest.substr(0, auth).find('@') == std::string::npos) {
                    EXPECT_EQ(*u.user, '\0');
                }
            }
        } else {
            EXPECT_NE(u.err, 0);
        }
        url_safe_hide_fmt(text.c_str(), out);
        url_hide_key_fmt(text.c_str(), out);
        if (text.size() < URL_TEXT_SIZE) {
            strcpy(edit_buf, text.c_str());
            // Any result will do: only the bounds are checked here.
            (void)url_set_query_str(edit_buf, "k", "v w");
            (void)url_add_query_item(edit_buf, "x=1");
            (void)url_add_path(edit_buf, "p");
            EXPECT_LT(strnlen(edit_buf, URL_TEXT_SIZE), URL_TEXT_SIZE);
        }
    }
}

// A scheme is read only at the start of a text; a "://" later on (in a
// query value, or a ":\\" there) never makes one, so a block open's path is
// the one the text plainly shows.
TEST(Url, SchemeOnlyAtTheStart)
{
    struct {
        const char *text;
        const char *protocol, *path, *query;
    } rows[] = {
        {"/srv/a?x=y://h/etc/shadow?", "file", "/srv/a", "x=y://h/etc/shadow?"},
        {"file:///srv/a?x=y://h/etc/shadow?", "file", "/srv/a", "x=y://h/etc/shadow?"},
        {"/srv/a?x=y:\\\\h\\etc\\shadow", "file", "/srv/a", "x=y:\\\\h\\etc\\shadow"},
        {"a/b://h/x", "file", "a/b://h/x", ""},
        {"1x://h/x", "file", "1x://h/x", ""},
        {"C://dir/f", "file", "C://dir/f", ""},
        {"C:\\dir\\f", "file", "C:/dir/f", ""},
        {"tcp:\\\\h\\d?a=1", "tcp", "/d", "a=1"},
        {"kpp+tls.x-y://h/d", "kpp+tls.x-y", "/d", ""},
        {"?k=a://b", "file", "", "k=a://b"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        url_t u;
        char buf[URL_BUF_SIZE];
        ASSERT_EQ(url_parse_into(&u, buf, r.text), 0);
        EXPECT_STREQ(u.protocol, r.protocol);
        EXPECT_STREQ(u.path, r.path);
        EXPECT_STREQ(u.query, r.query);
        const bool plain = strcmp(r.protocol, "file") == 0 && strncmp(r.text, "file:", 5) != 0;
        EXPECT_EQ(url_is_plain_path(r.text), plain ? 1 : 0);
    }
    char path[URL_TEXT_SIZE];
    ASSERT_EQ(url_get_path("/srv/a?x=y://h/etc/shadow", path, sizeof path), 0);
    EXPECT_STREQ(path, "/srv/a");
    EXPECT_EQ(url_scheme_type("/srv/a?x=y://h/etc/shadow"), URL_SCHEME_FILE);
    EXPECT_EQ(url_is_absolute("a?x=tcp://h"), 0);

    // A secret in such a query never shows in the printable forms.
    url_text_t out;
    url_hide_key_fmt("/srv/a?key=SECRET1&x=y://h/b", out);
    EXPECT_EQ(strstr(out, "SECRET1"), nullptr) << out;
    url_safe_hide_fmt("/srv/a?x=y://h/b&key=SECRET2", out);
    EXPECT_EQ(strstr(out, "SECRET2"), nullptr) << out;

    char text[64] = "\"x:\\\\a\\b?c=d:\\\\e\"";
    EXPECT_STREQ(url_normalize(text), "x://a/b?c=d:\\\\e");
}
