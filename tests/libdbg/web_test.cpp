// The web debug console through curl on loopback: the login, the page
// token and cross-site refusals on the routes that act, every route's
// status and headers, the replies' escaping, the log history every page
// reads from its own place, and the option updates.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "libdbg/dbghttp.h"
#include "liblog/log.h"
#include "libnet/sock_srv.h"
#include "libpal/value/dvar.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

const char k_user[] = "admin";
const char k_pass[] = "pw-Web.7";

struct reply_t {
    int code = 0;
    std::string head, body;
    bool has_header(const std::string &line) const
    {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

// A free-text option the /update tests change. The server's threads set
// and read it, the test reads it: under a lock.
std::mutex g_note_mu;
std::string g_note = "start";
int note_set(const char *value, char *)
{
    std::lock_guard<std::mutex> g(g_note_mu);
    g_note = value;
    return 0;
}
int note_get(char *buf, u32 size)
{
    std::lock_guard<std::mutex> g(g_note_mu);
    snprintf(buf, size, "%s", g_note.c_str());
    return 0;
}
std::string note()
{
    std::lock_guard<std::mutex> g(g_note_mu);
    return g_note;
}
dvar_t g_note_var = {"test.note", 0, nullptr, "a note for the tests", note_set, note_get, {}};

class WebCon : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        libsh_opts_t opts = {"kpmo>"};
        ASSERT_EQ(libsh_init(&opts), 0);
        ASSERT_EQ(libnet_init(), 0);
        (void)libsh_dvar_add(&g_note_var);
    }
    static void TearDownTestSuite() { libnet_exit(); }
    void TearDown() override { dbg_http_server_stop(); }

    void start(const char *user = k_user, const char *pass = k_pass, libpwd_t *pwd = nullptr)
    {
        const dbg_http_conf_t conf = {pwd, "Web <Console> & co", user, pass, "kpmo>"};
        ASSERT_EQ(debug_http_server_set_conf(&conf), 0);
        ASSERT_EQ(debug_http_server_init(nullptr, 1), 0);
        port_ = debug_http_server_port();
        ASSERT_NE(port_, 0u);
    }

    reply_t curl(const std::string &path, std::vector<std::string> extra = {}, bool login = true)
    {
        std::vector<std::string> args{"curl", "-sS", "-i", "--max-time", "20"};
        if (login)
            args.insert(args.end(), {"-u", std::string(k_user) + ":" + k_pass});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
        kp_test::run_result_t r = kp_test::run(args);
        EXPECT_TRUE(r.exited(0)) << r.out;
        reply_t rep;
        const size_t end = r.out.find("\r\n\r\n");
        rep.head = r.out.substr(0, end == std::string::npos ? r.out.size() : end + 2);
        rep.body = end == std::string::npos ? "" : r.out.substr(end + 4);
        if (r.out.compare(0, 9, "HTTP/1.1 ") == 0)
            rep.code = std::stoi(r.out.substr(9, 3));
        return rep;
    }

    // The token the page carries, as the page's script reads it.
    std::string token()
    {
        const reply_t page = curl("/");
        std::smatch m;
        static const std::regex re("id=\"token\" value=\"([0-9a-f]+)\"");
        EXPECT_TRUE(std::regex_search(page.body, m, re)) << page.body.substr(0, 2000);
        return m.size() > 1 ? m[1].str() : "";
    }

    u32 port_ = 0;
};

TEST_F(WebCon, EveryRouteAnswersWithItsStatusAndHeaders)
{
    start();
    const std::string tok = token();
    ASSERT_EQ(tok.size(), DBG_HTTP_TOKEN_LEN);
    const std::string t = "token=" + tok;
    std::string other = tok; // one character off
    other[0] = other[0] == '0' ? '1' : '0';
    struct row_t {
        std::string path;
        bool login;
        int code;
        const char *type; // Content-Type, or nullptr: not checked
    };
    const row_t rows[] = {
        // Without a login only the icon is served.
        {"/", false, 401, nullptr},
        {"/cmd?" + t + "&command=pwd", false, 401, nullptr},
        {"/log?" + t, false, 401, nullptr},
        {"/check?" + t + "&command=exit", false, 401, nullptr},
        {"/config", false, 401, nullptr},
        {"/update?" + t + "&name=test.note&value=x", false, 401, nullptr},
        {"/metrics", false, 401, nullptr},
        {"/favicon.ico", false, 200, "image/png"},
        // Logged in, the routes that act need the page's token.
        {"/cmd?command=pwd", true, 403, nullptr},
        {"/cmd?token=" + other + "&command=pwd", true, 403, nullptr},
        {"/cmd?token=" + tok + "0&command=pwd", true, 403, nullptr},
        {"/log", true, 403, nullptr},
        {"/check?command=exit", true, 403, nullptr},
        {"/update?name=test.note&value=x", true, 403, nullptr},
        {"/cmd?" + t + "&command=pwd", true, 200, "application/json"},
        {"/log?" + t, true, 200, "application/json"},
        {"/check?" + t + "&command=exit", true, 200, "application/json"},
        {"/update?" + t + "&name=test.note&value=x", true, 200, "application/json"},
        {"/config", true, 200, "application/json"},
        {"/metrics", true, 200, "text/plain"},
        {"/", true, 200, "text/html; charset=utf-8"},
        {"/nosuch", true, 404, nullptr},
        {"/sub/cmd", true, 404, nullptr},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.path + (row.login ? " (logged in)" : ""));
        const reply_t r = curl(row.path, {}, row.login);
        EXPECT_EQ(r.code, row.code) << r.head;
        if (row.code == 401) {
            EXPECT_TRUE(r.has_header("WWW-Authenticate: Basic realm=\"telvo\"")) << r.head;
        }
        if (row.type != nullptr) {
            EXPECT_TRUE(r.has_header(std::string("Content-Type: ") + row.type)) << r.head;
            EXPECT_TRUE(r.has_header("X-Content-Type-Options: nosniff")) << r.head;
        }
        if (row.code == 403 || row.code == 401) {
            EXPECT_EQ(r.body.find("resp"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(note(), "x"); // only the one request with login and token set it
}

TEST_F(WebCon, TheLoginIsTheConfiguredUserAndPassword)
{
    const char *wrong = "Wrong user name or password.";
    const char *unset = "No login is set for this console";
    // (user, password configured; credentials sent or "" for none; code;
    // what the 401 page says)
    struct row_t {
        const char *user, *pass;
        std::string cred;
        int code;
        const char *why;
    } const rows[] = {
        {k_user, k_pass, std::string(k_user) + ":" + k_pass, 200, nullptr},
        {k_user, k_pass, std::string(k_user) + ":" + k_pass + "x", 401, wrong},
        {k_user, k_pass, std::string(k_user) + ":", 401, wrong},
        // An unknown user reads the same as a wrong password.
        {k_user, k_pass, std::string("Admin:") + k_pass, 401, wrong},
        {k_user, k_pass, std::string(k_pass) + ":", 401, wrong},
        {k_user, k_pass, "", 401, "This console asks for its user name and password."},
        // Nothing configured: nobody gets in, whatever is sent.
        {k_user, "", std::string(k_user) + ":", 401, unset},
        {"", "", ":", 401, unset},
        {"", k_pass, std::string(":") + k_pass, 401, unset},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(std::string(row.user) + "/" + row.pass + " <- " + row.cred);
        start(row.user, row.pass);
        const reply_t r = curl("/config",
                               row.cred.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{"-u", row.cred},
                               false);
        EXPECT_EQ(r.code, row.code) << r.head;
        if (row.why != nullptr) {
            EXPECT_TRUE(r.has_header("Content-Type: text/html; charset=utf-8")) << r.head;
            EXPECT_NE(r.body.find(row.why), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find("\"test.note\""), std::string::npos) << r.body;
        }
        const reply_t icon = curl("/favicon.ico", {}, false);
        EXPECT_EQ(icon.code, 200);
        dbg_http_server_stop();
    }
}

TEST_F(WebCon, ALoginAuthorityBlocksAUserAfterItsFailedLogins)
{
    libpwd_conf_t pc{};
    pc.user = k_user;
    pc.passwd = k_pass;
    pc.login_fail_count = 2;
    libpwd_t *pwd = libpwd_init(&pc);
    ASSERT_NE(pwd, nullptr);
    char err[LIBPWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_add(pwd, "other", "other-pw", nullptr, err), 0);
    start(k_user, k_pass, pwd);
    const std::string right = std::string(k_user) + ":" + k_pass;
    const char *wrong = "Wrong user name or password.";
    const char *blocked = "Too many failed logins";
    // (credentials, code, what the 401 page says): after two failures the
    // user is refused though right; another user of the same address is
    // not; a name nobody has is blocked the same way.
    const std::vector<std::tuple<std::string, int, const char *>> rows = {
        {right, 200, nullptr},    {right + "x", 401, wrong},        {right + "y", 401, wrong},
        {right, 401, blocked},    {"other:other-pw", 200, nullptr}, {"nobody:a", 401, wrong},
        {"nobody:b", 401, wrong}, {"nobody:c", 401, blocked},
    };
    for (const auto &[cred, code, why] : rows) {
        SCOPED_TRACE(cred);
        const reply_t r = curl("/config", {"-u", cred}, false);
        EXPECT_EQ(r.code, code);
        if (why != nullptr) {
            EXPECT_NE(r.body.find(why), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(curl("/favicon.ico", {}, false).code, 200);
    dbg_http_server_stop();
    libpwd_exit(pwd);
}

TEST_F(WebCon, CrossSiteRequestsAreRefusedEvenWithTheToken)
{
    start();
    const std::string path = "/cmd?token=" + token() + "&command=echo%20hi";
    const std::string self = "http://127.0.0.1:" + std::to_string(port_);
    // (headers a browser adds; code)
    const std::vector<std::pair<std::vector<std::string>, int>> rows = {
        {{}, 200},
        {{"-H", "Sec-Fetch-Site: same-origin"}, 200},
        {{"-H", "Sec-Fetch-Site: none"}, 200},
        {{"-H", "Origin: " + self}, 200},
        {{"-H", "Sec-Fetch-Site: cross-site"}, 403},
        {{"-H", "Sec-Fetch-Site: same-site"}, 403},
        {{"-H", "Origin: http://evil.example"}, 403},
        {{"-H", "Origin: null"}, 403},
        {{"-H", "Origin: " + self + ".evil.example"}, 403},
    };
    for (const auto &[hdrs, code] : rows) {
        SCOPED_TRACE(hdrs.empty() ? "no header" : hdrs[1]);
        const reply_t r = curl(path, hdrs);
        EXPECT_EQ(r.code, code) << r.head;
        EXPECT_EQ(r.body == "[{\"resp\":\"hi\\n\"}]", code == 200) << r.body;
    }
}

TEST_F(WebCon, CommandRepliesCarryTheOutputAsEscapedJson)
{
    start();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string t = "/cmd?token=" + token() + "&command=";
    // (command as sent, whole reply body)
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"pwd", std::string("[{\"resp\":\"") + cwd + "\\n\"}]"},
        {"echo%20%3Cb%3E%26x", "[{\"resp\":\"\\u003cb\\u003e\\u0026x\\n\"}]"},
        // '+' stays a plus (the page sends a blank as %20)
        {"echo%20a+b", "[{\"resp\":\"a+b\\n\"}]"},
        {"echo%20one%3Becho%20two", "[{\"resp\":\"one\\ntwo\\n\"}]"},
        // Nothing ran: an empty list, never the request's own text.
        {"x%3D%3Cscript%3E", "[]"},
        {"", "[]"},
        // Quotes that do not pair up: nothing runs, and the page is told why.
        {"echo%20%22unbalanced%3B%20pwd",
         "[{\"resp\":\"error: a quote is not closed (' and \\\" come in pairs, also inside a "
         "word); the line did not run\\n\"}]"},
        // A command the runner could not take whole is refused, not cut.
        {"echo%20" + std::string(LIBSH_LINE_MAX - 5, 'a'),
         "[{\"resp\":\"error: the line is longer than 4095 characters\\n\"}]"},
    };
    for (const auto &[cmd, want] : rows) {
        SCOPED_TRACE(cmd);
        const reply_t r = curl(t + cmd);
        EXPECT_EQ(r.code, 200) << r.head;
        EXPECT_EQ(r.body, want);
    }
}

// The "seq" numbers of a /log reply, in order.
std::vector<unsigned long long> seqs(const std::string &body)
{
    std::vector<unsigned long long> v;
    static const std::regex re("\"seq\":([0-9]+)");
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
        v.push_back(std::stoull((*it)[1].str()));
    return v;
}

TEST_F(WebCon, EveryPageReadsTheLogFromItsOwnPlace)
{
    start();
    LOGW("logged-before-any-page\n");
    const std::string path = "/log?token=" + token();
    // A new page starts with what was logged before it.
    const reply_t a1 = curl(path);
    EXPECT_NE(a1.body.find("logged-before-any-page"), std::string::npos) << a1.body;
    ASSERT_FALSE(seqs(a1.body).empty());
    const std::string a_at = std::to_string(seqs(a1.body).back());

    LOGW("web-marker <i>\"quoted\"\\\n");
    const std::string escaped =
        "web-marker \\u003ci\\u003e\\\"quoted\\\"\\\\\",\"level\":\"warning\",\"seq\":";
    // (position the page sends, whether the marker comes): page A goes on
    // from where it was, a second page starts over, and neither takes
    // lines from the other.
    const std::vector<std::pair<std::string, bool>> rows = {
        {a_at, true}, {"", true}, {a_at, true}, {"", true}};
    for (const auto &[since, seen] : rows) {
        SCOPED_TRACE("since=" + since);
        const reply_t r = curl(path + (since.empty() ? "" : "&since=" + since));
        EXPECT_EQ(r.body.find(escaped) != std::string::npos, seen) << r.body;
        ASSERT_EQ(r.body.front(), '[');
        ASSERT_EQ(r.body.back(), ']');
    }
    const reply_t a2 = curl(path + "&since=" + a_at);
    const std::string a_now = std::to_string(seqs(a2.body).back());
    const reply_t a3 = curl(path + "&since=" + a_now);
    EXPECT_EQ(a3.body.find("web-marker"), std::string::npos) << a3.body;
}

TEST_F(WebCon, APageThatFellBehindIsToldHowManyLinesItMissed)
{
    http_log_set_keep(10);
    start();
    http_log_set_keep(0);
    const std::string path = "/log?token=" + token();
    LOGW("behind-start\n");
    const reply_t first = curl(path);
    ASSERT_FALSE(seqs(first.body).empty()) << first.body;
    const unsigned long long at = seqs(first.body).back();
    for (int i = 0; i < 40; i++)
        LOGW("behind-%d\n", i);
    const reply_t r = curl(path + "&since=" + std::to_string(at));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m,
                                  std::regex("^\\[\\{\"log\":\"([0-9]+) log lines missed\","
                                             "\"level\":\"warning\",\"missed\":([0-9]+),")))
        << r.body;
    EXPECT_EQ(m[1].str(), m[2].str());
    // The gap and the ten lines kept account for every number since.
    const std::vector<unsigned long long> got = seqs(r.body);
    ASSERT_EQ(got.size(), 11u) << r.body;
    EXPECT_EQ(got[0], got[1] - 1);
    EXPECT_EQ(std::stoull(m[2].str()), got[0] - at);
    EXPECT_EQ(got.back() - got[1], 9u);
    EXPECT_NE(r.body.find("behind-39"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("behind-0\""), std::string::npos) << r.body;
}

TEST_F(WebCon, AFullLogReplySaysThereIsMoreAndTheRestFollows)
{
    start();
    const std::string path = "/log?token=" + token();
    LOGW("long-start\n");
    const std::vector<unsigned long long> before = seqs(curl(path).body);
    ASSERT_FALSE(before.empty());
    unsigned long long at = before.back();
    const std::string pad(900, 'p');
    for (int i = 0; i < 40; i++)
        LOGW("long-%02d %s\n", i, pad.c_str());
    std::string all;
    int replies = 0;
    for (bool more = true; more && replies < 100; replies++) {
        const reply_t r = curl(path + "&since=" + std::to_string(at));
        ASSERT_LE(r.body.size(), DBG_HTTP_REPLY_MAX);
        EXPECT_EQ(r.body.find("missed"), std::string::npos) << r.body;
        more =
            r.body.size() > 20 && r.body.compare(r.body.size() - 14, 14, ",\"more\":true}]") == 0;
        if (!seqs(r.body).empty())
            at = seqs(r.body).back();
        all += r.body;
    }
    EXPECT_GT(replies, 2);
    size_t pos = 0;
    for (int i = 0; i < 40; i++) {
        char want[16];
        snprintf(want, sizeof want, "long-%02d ", i);
        pos = all.find(want, pos);
        ASSERT_NE(pos, std::string::npos) << want;
    }
}

TEST_F(WebCon, UpdateSetsAnOptionFromItsDecodedValue)
{
    start();
    const std::string t = "/update?token=" + token();
    const reply_t ok = curl(t + "&name=test.note&value=a%2Fb%20c");
    EXPECT_EQ(ok.body, "{ \"success\" : true, \"msg\" : \"ok\" }");
    EXPECT_EQ(note(), "a/b c");
    const reply_t conf = curl("/config");
    EXPECT_NE(conf.body.find("\"a/b c\""), std::string::npos) << conf.body;
    EXPECT_NE(conf.body.find("\"test.note\""), std::string::npos) << conf.body;

    const reply_t bad = curl(t + "&name=no.such%3Cx%3E&value=1");
    EXPECT_EQ(bad.body.rfind("{ \"success\" : false, \"msg\" : \"", 0), 0u) << bad.body;
    EXPECT_NE(bad.body.find("no.such\\u003cx\\u003e"), std::string::npos) << bad.body;
    EXPECT_EQ(note(), "a/b c");
}

TEST_F(WebCon, ThePageCarriesOnlyTheServersValuesEscaped)
{
    start();
    const reply_t page = curl("/?title=%3Cscript%3E&token_value=abc&sh_psa=evil");
    EXPECT_EQ(page.code, 200);
    EXPECT_TRUE(page.has_header("X-Frame-Options: DENY")) << page.head;
    EXPECT_NE(page.body.find("<title>Web &lt;Console&gt; &amp; co</title>"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.body.find("evil"), std::string::npos);
    EXPECT_EQ(page.body.find("value=\"abc\""), std::string::npos);
    EXPECT_NE(page.body.find("id=\"sh_psa\" value=\"kpmo&gt;\""), std::string::npos);
    // The built-in page, whole: it ends with the document's closing tag.
    EXPECT_EQ(page.body.substr(page.body.size() - 8), "</html>\n");
    // A new start makes a new token; the old one no longer acts.
    const std::string old = token();
    dbg_http_server_stop();
    start();
    EXPECT_NE(token(), old);
    EXPECT_EQ(curl("/cmd?command=pwd&token=" + old).code, 403);
}

TEST_F(WebCon, ADebugPageInTheWorkingDirectoryReplacesTheBuiltInOne)
{
    kp_test::TempDir tmp("webcon_page");
    const std::string dir = tmp.path();
    ASSERT_TRUE(kp_test::write_file(dir + "/debug.html", "<p>$title|$sh_psa|$other|$</p>"));
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    start();
    ASSERT_EQ(chdir(old), 0);
    const reply_t page = curl("/?other=x");
    EXPECT_EQ(page.body, "<p>Web &lt;Console&gt; &amp; co|kpmo&gt;|$other|$</p>");
}

TEST_F(WebCon, PortZeroListensNowhere)
{
    const dbg_http_conf_t conf = {nullptr, "t", k_user, k_pass, "kpmo>"};
    debug_http_server_set_conf(&conf);
    EXPECT_EQ(debug_http_server_init(nullptr, 0), 0);
    EXPECT_EQ(debug_http_server_port(), 0u);
}

TEST(WebConQuery, ValuesAreTakenByExactNameAndPercentDecoded)
{
    struct row_t {
        const char *query, *name;
        u32 size;
        int found;
        const char *value;
    } const rows[] = {
        {"a=1&command=pw%64", "command", 64, 1, "pwd"},
        {"command=a+b%20c", "command", 64, 1, "a+b c"},
        {"xcommand=1&command=2", "command", 64, 1, "2"},
        {"commandx=1", "command", 64, 0, ""},
        {"command", "command", 64, 0, ""},
        {"command=", "command", 64, 1, ""},
        {"command=%zz%4", "command", 64, 1, "%zz%4"},
        {"command=%00x", "command", 64, 1, ""},
        // A value that does not fit whole is not handed out cut.
        {"command=abcdef", "command", 4, -1, ""},
        {"command=abcd", "command", 4, -1, ""},
        {"command=abc", "command", 4, 1, "abc"},
        {"command=%61%62%63", "command", 4, 1, "abc"},
        {"a=1&&command=x=y", "command", 64, 1, "x=y"},
        {"", "command", 64, 0, ""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.query);
        char out[64] = "";
        EXPECT_EQ(dbg_http_query_get(row.query, row.name, out, row.size), row.found);
        if (row.found) {
            EXPECT_STREQ(out, row.value);
        }
    }
}

} // namespace
