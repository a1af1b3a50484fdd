// The HTTP server: the request parser fed directly, and whole answers read
// by curl over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libhttpd/httpd.h"
#include "libhttpd/httpd_parse.h"
#include "libpwd/libpwd.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

struct feed_t {
    std::vector<std::string> pieces; // one per refill
    size_t next = 0;
};

int feed_fill(void *arg, char *buf, u32 size)
{
    auto *f = static_cast<feed_t *>(arg);
    if (f->next >= f->pieces.size())
        return 0;
    const std::string &p = f->pieces[f->next++];
    size_t n = std::min<size_t>(p.size(), size);
    memcpy(buf, p.data(), n);
    return int(n);
}

struct parsed_t {
    httpd_request_t *r;
    int rc;
    parsed_t(const std::vector<std::string> &pieces, const httpd_limits_t *lim = nullptr)
    {
        static httpd_limits_t def;
        httpdLimitsDefault(&def);
        r = static_cast<httpd_request_t *>(calloc(1, sizeof(httpd_request_t)));
        feed_t f{pieces};
        httpd_reader_t rd = {};
        rd.lim = lim ? lim : &def;
        rd.buf = r->inBuf;
        rd.len = &r->inBufLen;
        rd.pos = &r->inBufIndex;
        rd.fill = feed_fill;
        rd.arg = &f;
        rc = httpd_parse_request(&rd, r);
    }
    ~parsed_t()
    {
        httpdClearVariables(r);
        free(r);
    }
    std::vector<std::string> values(const char *name) const
    {
        std::vector<std::string> out;
        for (httpd_var_t *v = httpdGetVariableByName(r, name); v; v = v->nextValue)
            out.push_back(v->value);
        return out;
    }
};

TEST(HttpdParse, RequestLines)
{
    struct {
        const char *req;
        int rc;
        const char *path, *query;
        u32 version;
    } cases[] = {
        {"GET /a//b/./c/../d HTTP/1.1\r\n\r\n", 0, "/a/b/d", "", 2},
        {"GET /x HTTP/1.0\r\n\r\n", 0, "/x", "", 1},
        {"GET /x\r\n\r\n", 0, "/x", "", 2},
        {"POST /p?k=v HTTP/1.1\r\n\r\n", 0, "/p", "k=v", 2},
        {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", 0, "/etc/passwd", "", 2},
        {"get / HTTP/1.1\r\n\r\n", HTTPD_PARSE_BAD_METHOD, "", "", 2},
        {"DELETE / HTTP/1.1\r\n\r\n", HTTPD_PARSE_BAD_METHOD, "", "", 2},
        {"", 0, "", "", 2},
    };
    for (const auto &c : cases) {
        parsed_t p({c.req});
        EXPECT_EQ(p.rc, c.rc) << c.req;
        EXPECT_STREQ(p.r->path, c.path) << c.req;
        EXPECT_STREQ(p.r->query, c.query) << c.req;
        EXPECT_EQ(p.r->version, c.version) << c.req;
    }
}

TEST(HttpdParse, QueryVariables)
{
    parsed_t p({"GET /q?a=1&a=2&b=x%20y+z&flag&c=%3Cs%3E&last HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.values("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(p.values("b"), (std::vector<std::string>{"x y z"}));
    EXPECT_EQ(p.values("flag"), (std::vector<std::string>{""}));
    EXPECT_EQ(p.values("c"), (std::vector<std::string>{"<s>"}));
    EXPECT_TRUE(p.values("last").empty());
}

TEST(HttpdParse, Headers)
{
    // "dXNlcjpwYXNz" is user:pass, "bm9jb2xvbg==" nocolon; a byte above 127
    // ends a line and the rest is a header of its own.
    parsed_t p({"GET / HTTP/1.1\r\nAuthorization: basic dXNlcjpwYXNz\r\n",
                "Host: example\r\nX-A: \xffHost: other\r\nAccept-Encoding: gzip, br\r\n\r\n"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.r->authUser, "user");
    EXPECT_STREQ(p.r->authPassword, "pass");
    EXPECT_EQ(p.r->authLength, 9u);
    EXPECT_STREQ(p.r->host, "other");
    EXPECT_EQ(p.r->gzipAccepted, 1u);

    parsed_t q({"GET / HTTP/1.1\r\nAuthorization: Basic bm9jb2xvbg==\r\n\r\n"});
    EXPECT_STREQ(q.r->authUser, "nocolon");
    EXPECT_STREQ(q.r->authPassword, "");

    // A second header names the user and the password anew, an empty one
    // when its text has no colon.
    const struct {
        const char *second;
        const char *user, *pw;
        u32 len;
    } again[] = {
        {"Basic bm9jb2xvbg==", "nocolon", "", 7},        // nocolon
        {"Basic YWRtaW46", "admin", "", 6},              // admin:
        {"Basic Ym9iOnNlY3JldA==", "bob", "secret", 10}, // bob:secret
        {"Digest x", "user", "pass", 9},                 // not Basic: ignored
    };
    for (const auto &a : again) {
        parsed_t d({std::string("GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n") +
                    "Authorization: " + a.second + "\r\n\r\n"});
        EXPECT_STREQ(d.r->authUser, a.user) << a.second;
        EXPECT_STREQ(d.r->authPassword, a.pw) << a.second;
        EXPECT_EQ(d.r->authLength, a.len) << a.second;
    }

    std::string long_cred(200, 'Q'); // decodes to 150 bytes, cut to 100
    parsed_t l({"GET / HTTP/1.1\r\nAuthorization: Basic " + long_cred + "\r\n\r\n"});
    EXPECT_EQ(l.r->authLength, 100u);
}

TEST(HttpdParse, WhereTheRequestCameFrom)
{
    // Header names in any case; values kept as sent, cut to the field.
    struct {
        std::string head;
        std::string origin, site;
    } cases[] = {
        {"Origin: http://127.0.0.1:6680\r\nSec-Fetch-Site: same-origin\r\n",
         "http://127.0.0.1:6680", "same-origin"},
        {"origin: null\r\nsec-fetch-site: cross-site\r\n", "null", "cross-site"},
        {"X-Origin: http://a\r\n", "", ""},
        {"Origin: http://" + std::string(400, 'a') + "\r\n", "http://" + std::string(248, 'a'), ""},
    };
    for (const auto &c : cases) {
        parsed_t p({"GET /cmd HTTP/1.1\r\n" + c.head + "\r\n"});
        ASSERT_EQ(p.rc, 0) << c.head;
        EXPECT_EQ(p.r->origin, c.origin) << c.head;
        EXPECT_EQ(p.r->fetchSite, c.site) << c.head;
    }
}

TEST(HttpdParse, BoundsRefuseLargeHeads)
{
    httpd_limits_t lim;
    httpdLimitsDefault(&lim);
    lim.line_max = 64;
    lim.head_max = 200;
    lim.header_count = 3;
    struct {
        std::string req;
        int rc;
    } cases[] = {
        {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", HTTPD_PARSE_TOO_LARGE},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", HTTPD_PARSE_TOO_LARGE},
        {"GET / HTTP/1.1\r\nA: " + std::string(58, 'a') + "\r\nB: " + std::string(58, 'b') +
             "\r\nC: " + std::string(58, 'c') + "\r\n\r\n",
         HTTPD_PARSE_TOO_LARGE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parsed_t({c.req}, &lim).rc, c.rc) << c.req.substr(0, 40);
}

// A path or query too long for the request record refuses the request: cut,
// it would be another request. The query is kept as sent.
TEST(HttpdParse, PathAndQueryWholeOrRefused)
{
    httpd_limits_t lim;
    httpdLimitsDefault(&lim);
    lim.line_max = 4 * HTTPD_QUERY_MAX;
    lim.head_max = 8 * HTTPD_QUERY_MAX;
    const std::string q_fits(HTTPD_QUERY_MAX - 1 - 8, 'q');
    struct {
        std::string target;
        int rc;
        std::string path, query;
    } cases[] = {
        {"/cmd?command=" + q_fits, 0, "/cmd", "command=" + q_fits},
        {"/cmd?command=" + q_fits + "x", HTTPD_PARSE_TOO_LARGE, "", ""},
        {"/" + std::string(HTTPD_BUF_MAX - 2, 'p'), 0, "/" + std::string(HTTPD_BUF_MAX - 2, 'p'),
         ""},
        {"/" + std::string(HTTPD_BUF_MAX - 1, 'p') + "?a=1", HTTPD_PARSE_TOO_LARGE, "", ""},
        {"/a//b/./c?command=echo%20x//y/../z", 0, "/a/b/c", "command=echo%20x//y/../z"},
        {"/cmd?", 0, "/cmd", ""},
    };
    for (const auto &c : cases) {
        // In reads of 1 KiB, as a socket hands them over.
        const std::string req = "GET " + c.target + " HTTP/1.1\r\n\r\n";
        std::vector<std::string> pieces;
        for (size_t at = 0; at < req.size(); at += 1024)
            pieces.push_back(req.substr(at, 1024));
        parsed_t p(pieces, &lim);
        ASSERT_EQ(p.rc, c.rc) << c.target.substr(0, 60);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(p.r->path, c.path) << c.target.substr(0, 60);
        EXPECT_EQ(p.r->query, c.query) << c.target.substr(0, 60);
    }
}

TEST(HttpdParse, Cidr)
{
    struct {
        const char *text;
        int rc;
        u32 addr;
        u8 len;
    } cases[] = {
        {"10.1.2.3", 0, 0x0a010203, 32}, {"10.0.0.0/8", 0, 0x0a000000, 8}, {"0.0.0.0/0", 0, 0, 0},
        {"256.1.1.1", -1, 0, 0},         {"1.2.3.4/33", -1, 0, 0},         {"1.2.3", -1, 0, 0},
        {"1.2.3.4x", -1, 0, 0},
    };
    for (const auto &c : cases) {
        u32 a = 0;
        u8 l = 0;
        EXPECT_EQ(httpd_parse_cidr(c.text, &a, &l), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(a, c.addr) << c.text;
            EXPECT_EQ(l, c.len) << c.text;
        }
    }
    httpd_server_t *s = httpdCreate();
    httpd_acl_t *acl = nullptr;
    ASSERT_EQ(httpdAddAcl(s, &acl, "10.0.0.5", HTTPD_ACL_DENY), 0);
    ASSERT_EQ(httpdAddAcl(s, &acl, "10.0.0.0/8", HTTPD_ACL_PERMIT), 0);
    EXPECT_EQ(httpdAddAcl(s, &acl, "10.0.0.0/8", 3), -1);
    EXPECT_FALSE(httpd_acl_allows(acl, "10.0.0.5"));
    EXPECT_TRUE(httpd_acl_allows(acl, "10.9.9.9"));
    EXPECT_FALSE(httpd_acl_allows(acl, "11.0.0.1"));
    EXPECT_FALSE(httpd_acl_allows(acl, "::1"));
    httpdFreeAcl(acl);
    httpdDestroy(s);
}

TEST(HttpdText, UrlEncodeAndVariables)
{
    struct {
        const char *in, *enc, *spaces;
    } cases[] = {
        {"a b&c=d/e", "a%20b%26c%3Dd%2Fe", "a+b%26c%3Dd%2Fe"},
        {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
        {"\xc3\xa9<", "%C3%A9%3C", "%C3%A9%3C"},
    };
    for (const auto &c : cases) {
        char *e = httpdUrlEncode(c.in), *sp = httpdUrlEncodeSpaces(c.in);
        EXPECT_STREQ(e, c.enc) << c.in;
        EXPECT_STREQ(sp, c.spaces) << c.in;
        free(e);
        free(sp);
    }
    auto *r = static_cast<httpd_request_t *>(calloc(1, sizeof(httpd_request_t)));
    ASSERT_EQ(httpdSetVariable(r, " \tname", "1"), 0);
    ASSERT_EQ(httpdSetVariable(r, "name", "2"), 0);
    ASSERT_EQ(httpdSetVariable(r, "pre_x", "3"), 0);
    ASSERT_EQ(httpdSetVariableValue(r, "name", "0"), 0);
    httpd_var_t *v = httpdGetVariableByName(r, "name");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->value, "0");
    ASSERT_NE(v->nextValue, nullptr);
    EXPECT_STREQ(v->nextValue->value, "2");
    EXPECT_EQ(httpdGetVariableByPrefix(r, "pre_"), httpdGetVariableByPrefixedName(r, "pre_", "x"));
    EXPECT_EQ(httpdGetNextVariableByPrefix(httpdGetVariableByPrefix(r, "pre_"), "pre_"), nullptr);

    // Header lines: a line break inside is refused, the total stays bounded.
    r->headers[0] = 0;
    httpdAddHeader(r, "X-A: 1");
    httpdAddHeader(r, "X-B: 2\r\n");
    httpdSetCookie(r, "s", "v\r\nX-Evil: 1");
    httpdAddHeader(r, "X-C: 3\nX-Evil: 2");
    EXPECT_STREQ(r->headers, "X-A: 1\r\nX-B: 2\r\n");
    for (int i = 0; i < 200; i++)
        httpdAddHeader(r, "X-Fill: 0123456789");
    EXPECT_LT(strlen(r->headers), 1022u);
    httpdClearVariables(r);
    free(r);
}

// A server on 127.0.0.1 answering each connection on the accepting thread.
class HttpdServe : public ::testing::Test
{
  protected:
    httpd_server_t *srv = nullptr;
    int lfd = -1;
    u16 port = 0;
    std::thread th;
    std::atomic<bool> stop{false};

    void SetUp() override
    {
        srv = httpdCreate();
        ASSERT_NE(srv, nullptr);
        lfd = httpdListen(nullptr, 0, nullptr);
        ASSERT_GE(lfd, 0);
        sockaddr_in a = {};
        socklen_t l = sizeof a;
        ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l), 0);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
        port = ntohs(a.sin_port);
    }
    void start()
    {
        th = std::thread([this] {
            while (!stop) {
                pollfd p = {lfd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0)
                    continue;
                httpd_request_t *r = httpdAccpetConnection(os_socket_of(fd), srv);
                if (!r)
                    continue;
                if (httpdReadRequest(srv, r) == 0)
                    httpdProcessRequest(srv, r);
                httpdEndRequest(r);
            }
        });
    }
    void TearDown() override
    {
        stop = true;
        if (th.joinable())
            th.join();
        if (lfd >= 0)
            close(lfd);
        httpdDestroy(srv);
    }
    kp_test::run_result_t curl(const std::string &path, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"curl", "-sS", "-i", "--max-time", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        return kp_test::run(args);
    }
};

void page_cb(httpd_server_t *, httpd_request_t *r)
{
    httpdSetVariableValue(r, "who", "<b>&\"'");
    httpdOutput(r, "<p>$who $none $ $title</p>");
}

void auth_cb(httpd_server_t *, httpd_request_t *r)
{
    if (httpdAuthenticate(r, "kpmo"))
        httpdPrintf(r, "hello %s", r->authUser[0] == 'a' ? "a-user" : "other");
}

TEST_F(HttpdServe, RoutesThroughCurl)
{
    ASSERT_EQ(httpdRegisterContent(srv, "/", "page", 0, nullptr, page_cb), 0);
    ASSERT_EQ(httpdAddStaticContent(srv, "/", "", 0, nullptr, "index $title"), 0);
    ASSERT_EQ(httpdRegisterContent(srv, "/sub/dir", "auth", 0, nullptr, auth_cb), 0);
    start();

    auto r = curl("/nosuch");
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 404 Not Found\r\nServer: TELVO Http Server\r\n", 0), 0u)
        << r.out;
    EXPECT_TRUE(r.has("<BODY><H1>The request URL was not found!</H1>")) << r.out;

    // Static text: a Content-Length; the query cannot inject markup.
    r = curl("/?title=%3Cscript%3E");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 Output Follows\r\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.has("Content-Length: 20\r\n")) << r.out;
    EXPECT_TRUE(r.has("Connection: close\r\nContent-Type: text/html\r\n")) << r.out;
    EXPECT_TRUE(r.has("Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\n")) << r.out;
    EXPECT_TRUE(r.has("\r\n\r\nindex &lt;script&gt;")) << r.out;

    // Callback: no Content-Length, the body ends with the connection.
    r = curl("/page?title=Console");
    EXPECT_FALSE(r.has("Content-Length")) << r.out;
    EXPECT_TRUE(r.has("\r\n\r\n<p>&lt;b&gt;&amp;&quot;&#39; $none $ Console</p>")) << r.out;

    r = curl("/sub/dir/auth");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 401 Please Authenticate\r\nServer: TELVO Http Server\r\n"
                          "WWW-Authenticate: Basic realm=\"kpmo\"\r\n",
                          0),
              0u)
        << r.out;
    r = curl("/sub/dir/auth", {"-u", "admin:pw"});
    EXPECT_TRUE(r.has("\r\n\r\nhello a-user")) << r.out;

    r = curl("/sub/dir/auth", {"--http0.9", "-X", "PUT"});
    EXPECT_TRUE(r.has("ERROR : Method Not Implemented")) << r.out;
}

TEST_F(HttpdServe, LongPageIsCut)
{
    static std::string big(70000, 'x');
    ASSERT_EQ(httpdRegisterContent(
                  srv, "/", "big", 0, nullptr,
                  [](httpd_server_t *, httpd_request_t *r) { httpdOutput(r, big.c_str()); }),
              0);
    start();
    auto r = curl("/big");
    size_t body = r.out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << r.out.substr(0, 200);
    EXPECT_EQ(r.out.size() - body - 4, 65535u);
}

TEST_F(HttpdServe, SlowClientIsDropped)
{
    srv->limits.request_ms = 300;
    srv->limits.first_byte_ms = 300;
    ASSERT_EQ(httpdAddStaticContent(srv, "/", "", 0, nullptr, "ok"), 0);
    start();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(write(fd, "GET / HT", 8), 8);
    // The server closes without an answer; a read sees the end.
    char buf[64];
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);
    close(fd);
}

libpwd_t *g_pwd = nullptr;

void login_cb(httpd_server_t *, httpd_request_t *r)
{
    if (httpdCheckLogin(r, g_pwd, "kpmo") == 0)
        httpdWriteString(r, "welcome");
}

TEST_F(HttpdServe, LoginThroughTheAuthority)
{
    libpwd_conf_t c{};
    c.user = "admin";
    c.passwd = "pw";
    g_pwd = libpwd_init(&c);
    ASSERT_NE(g_pwd, nullptr);
    ASSERT_EQ(httpdRegisterContent(srv, "/", "login", 0, nullptr, login_cb), 0);
    start();
    struct {
        std::vector<std::string> args;
        const char *status;
        bool welcome;
    } cases[] = {
        {{}, "HTTP/1.1 401 Please Authenticate\r\n", false},
        {{"-u", "admin:pw"}, "HTTP/1.1 200 Output Follows\r\n", true},
        {{"-u", "admin:wrong"}, "HTTP/1.1 401 Please Authenticate\r\n", false},
        {{"-u", "nobody:pw"}, "HTTP/1.1 401 Please Authenticate\r\n", false},
    };
    for (const auto &k : cases) {
        auto r = curl("/login", k.args);
        EXPECT_EQ(r.out.rfind(k.status, 0), 0u) << r.out;
        EXPECT_EQ(r.has("welcome"), k.welcome) << r.out;
    }
    stop = true;
    th.join();
    libpwd_exit(g_pwd);
    g_pwd = nullptr;
}

TEST_F(HttpdServe, FilesAccessLogAndAcl)
{
    kp_test::TempDir dir("httpd");
    std::ofstream(dir / "site.css") << "body{}";
    std::ofstream(dir / "a.txt") << "plain file";
    httpdSetFileBase(srv, dir.path().c_str());
    ASSERT_EQ(httpdAddFileContent(srv, "/", "style", 0, nullptr, "site.css"), 0);
    ASSERT_EQ(httpdAddWildcardContent(srv, "/files", nullptr, dir.path().c_str()), 0);
    const std::string logp = dir / "access.log";
    FILE *log = fopen(logp.c_str(), "w");
    ASSERT_NE(log, nullptr);
    httpdSetAccessLog(srv, log);
    httpd_acl_t *acl = nullptr;
    start();

    auto r = curl("/style");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 Output Follows\r\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.has("Content-Type: text/css\r\n")) << r.out;
    EXPECT_TRUE(r.has("Content-Length: 6\r\n")) << r.out;
    EXPECT_TRUE(r.has("\r\n\r\nbody{}")) << r.out;
    r = curl("/files/a.txt");
    EXPECT_TRUE(r.has("Content-Length: 10\r\n")) << r.out;
    EXPECT_TRUE(r.has("\r\n\r\nplain file")) << r.out;
    // The last segment never names the folder above.
    r = curl("/files/..", {"--path-as-is"});
    EXPECT_EQ(r.out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r.out;
    r = curl("/files/nosuch");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r.out;

    stop = true;
    th.join();
    std::stringstream got;
    got << std::ifstream(logp).rdbuf();
    EXPECT_NE(got.str().find("127.0.0.1 - - ["), std::string::npos) << got.str();
    EXPECT_NE(got.str().find("] GET \"/style\" 200 6\n"), std::string::npos) << got.str();
    EXPECT_NE(got.str().find("] GET \"/files/nosuch\" 404 "), std::string::npos) << got.str();

    // Loopback refused by the list: the 403 page, and the connection ends.
    ASSERT_EQ(httpdAddAcl(srv, &acl, "127.0.0.0/8", HTTPD_ACL_DENY), 0);
    httpdSetDefaultAcl(srv, acl);
    stop = false;
    start();
    r = curl("/style");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 403 Permission Denied\r\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.has("Access to the request URL was denied!")) << r.out;
    stop = true;
    th.join();
    EXPECT_EQ(srv->lastError, 2);
    httpdSetDefaultAcl(srv, nullptr);
    httpdFreeAcl(acl);
    fclose(log);
}

// Basic credentials over plain HTTP from a peer that is not on loopback
// (here a local socket pair, which has no IP address) count only when
// allowed.
TEST(HttpdRemote, BasicFromOffLoopback)
{
    for (u32 allow : {0u, 1u}) {
        httpd_server_t *srv = httpdCreate();
        srv->limits.remote_basic = allow;
        ASSERT_EQ(httpdRegisterContent(srv, "/", "auth", 0, nullptr, auth_cb), 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const char req[] = "GET /auth HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n";
        ASSERT_EQ(write(sv[1], req, sizeof req - 1), ssize_t(sizeof req - 1));
        httpd_request_t *r = httpdAccpetConnection(os_socket_of(sv[0]), srv);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(httpdReadRequest(srv, r), 0);
        httpdProcessRequest(srv, r);
        httpdEndRequest(r);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        close(sv[1]);
        if (allow)
            EXPECT_NE(out.find("\r\n\r\nhello a-user"), std::string::npos) << out;
        else
            EXPECT_EQ(out.rfind("HTTP/1.1 401 Please Authenticate\r\n", 0), 0u) << out;
        httpdDestroy(srv);
    }
}

} // namespace

// Closing the connection early ends the answer for the client; what the
// request writes afterwards goes nowhere, and ending the request closes no
// descriptor a second time (the number may already serve another file).
TEST(HttpdClose, CloseSocketEndsTheAnswerOnce)
{
    httpd_server_t *srv = httpdCreate();
    ASSERT_NE(srv, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    httpd_request_t *r = httpdAccpetConnection(os_socket_of(sv[1]), srv);
    ASSERT_NE(r, nullptr);
    const char req[] = "GET /page HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(sv[0], req, sizeof req - 1), (ssize_t)sizeof req - 1);
    ASSERT_EQ(httpdReadRequest(srv, r), 0);
    EXPECT_STREQ(r->path, "/page");
    EXPECT_EQ(httpdWriteString(r, "before"), 0);
    httpdCloseSocket(r);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(sv[0], buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 Output Follows\r\n", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - 6), "before");
    // The lowest free number: most likely the one just closed.
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(httpdWriteString(r, "after"), -1);
    httpdCloseSocket(r);
    httpdEndRequest(r);
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "a descriptor closed twice";
    close(other);
    close(sv[0]);
    httpdDestroy(srv);
}
