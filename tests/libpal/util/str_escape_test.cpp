// Escaping and quoting, checked against python3's urllib.parse, json, codecs
// and shlex and against /bin/sh itself where the forms correspond.
#include "libpal/string/str_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

using namespace std::string_literals;

namespace
{

std::string to_hex(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

std::string from_hex(const std::string &h)
{
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

// The system interpreter starts faster than a version-manager shim.
std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string write_temp(const std::string &data)
{
    const char *dir = getenv("KP_TEST_TMP");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/str_escape_XXXXXX";
    int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    return tmpl;
}

// Runs body (python, defining f(b: bytes) -> bytes) over each input; inputs
// and results travel as hex lines, so any byte passes.
std::vector<std::string> python_map(const std::string &body, const std::vector<std::string> &in)
{
    std::string data;
    for (const auto &s : in)
        data += to_hex(s) + "\n";
    std::string inputs = write_temp(data);
    std::string script = write_temp("import sys, json, codecs, shlex, urllib.parse\n" + body +
                                    "\nfor l in open(sys.argv[1]):\n"
                                    "    print(f(bytes.fromhex(l.strip())).hex())\n");
    std::vector<std::string> out;
    FILE *p = popen((python() + " " + script + " " + inputs).c_str(), "r");
    if (p) {
        char buf[65536];
        while (fgets(buf, sizeof(buf), p)) {
            std::string s(buf);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            out.push_back(from_hex(s));
        }
        pclose(p);
    }
    unlink(inputs.c_str());
    unlink(script.c_str());
    return out;
}

bool have_python()
{
    return system((python() + " -c pass >/dev/null 2>&1").c_str()) == 0;
}

// Every byte value once, and texts around the special characters.
std::vector<std::string> sample_texts()
{
    std::vector<std::string> v = {"",
                                  "a b&c=d/e",
                                  "plain-Text_1.0~x",
                                  "q?x=1&y=2;z+w#frag 100%",
                                  "quote\" and 'single'",
                                  "tab\tnl\ncr\r\x01\x1f\x7f",
                                  "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                  "back\\slash/sl",
                                  "!$()*,:<>@[]^`{|}"};
    std::string all;
    for (int c = 1; c < 256; c++)
        all += char(c);
    v.push_back(all);
    return v;
}

std::string escape_uri(const std::string &s, int table)
{
    size_t need = str_escape_uri_imp(nullptr, s.data(), s.size(), table);
    std::string out(need, '\xAA');
    EXPECT_EQ(str_escape_uri_imp(out.data(), s.data(), s.size(), table), need);
    EXPECT_EQ(out[need - 1], '\0');
    out.resize(need - 1);
    return out;
}

TEST(StrEscape, UriTablesMatchPythonQuote)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    // Python's quote keeps letters, digits and "_.-~" plus `safe`; the safe
    // sets are the printable characters each table does not escape.
    const std::string printable_safe = "!\"#$%&'()*+,/:;<=>?@[\\]^`{|}";
    struct Row {
        int table;
        std::string drop; // characters the table escapes besides the common ones
    } rows[] = {{0, " #%?"}, {1, " #%&+;=?"}, {2, ""}, {3, " \"#%'"}};
    auto texts = sample_texts();
    texts.push_back("\x00z"s);
    for (const auto &r : rows) {
        std::string safe;
        if (r.table != 2) {
            for (char c : printable_safe)
                if (r.drop.find(c) == std::string::npos)
                    safe += c;
        }
        auto py = python_map("safe = bytes.fromhex('" + to_hex(safe) +
                                 "').decode()\n"
                                 "def f(b): return urllib.parse.quote(b, safe=safe).encode()",
                             texts);
        ASSERT_EQ(py.size(), texts.size());
        for (size_t i = 0; i < texts.size(); i++)
            EXPECT_EQ(escape_uri(texts[i], r.table), py[i]) << "table " << r.table << " #" << i;
    }
}

TEST(StrEscape, UrlArgsBufAndDup)
{
    char out[64];
    EXPECT_EQ(str_escape_url_args("a b&c=d/e", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a%20b%26c%3Dd/e");
    EXPECT_EQ(str_escape_url_args("\xc3", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "%C3");
    char *d = str_escape_url_args_dup("x y");
    EXPECT_STREQ(d, "x%20y");
    os_free(d);

    // "a b" needs 6 bytes: 5 fails and leaves out empty.
    LogCapture cap;
    char small[8];
    memset(small, 'Z', sizeof(small));
    EXPECT_EQ(str_escape_url_args("a b", small, 5), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(small[5], 'Z');
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[rlen<=bsize]: chk_assert failed"));
    EXPECT_EQ(str_escape_url_args("a b", small, 6), 0);
    EXPECT_STREQ(small, "a%20b");
}

TEST(StrEscape, UnescapeUrlArgsCases)
{
    struct {
        const char *in;
        const char *args; // str_unescape_url_args
        const char *uri;  // str_unescape_uri
    } rows[] = {
        {"a%2Fb+c", "a/b+c", "a/b+c"}, {"100%zz", "100zz", "100zz"}, {"ab%4", "ab", "ab"},
        {"ab%", "ab", "ab"},           {"%4g1", "1", "1"},           {"%7e%7E", "~~", "~~"},
        {"p?q=%3F", "p?q=?", "p?"},    {"p%3Fq?r", "p?q?r", "p?"},   {"", "", ""},
    };
    for (const auto &r : rows) {
        char out[32];
        ASSERT_EQ(str_unescape_url_args(r.in, out, sizeof(out)), 0) << r.in;
        EXPECT_STREQ(out, r.args) << r.in;
        ASSERT_EQ(str_unescape_uri(r.in, out, sizeof(out)), 0) << r.in;
        EXPECT_STREQ(out, r.uri) << r.in;
    }
}

TEST(StrEscape, UnescapeUrlRespectsOutputSize)
{
    LogCapture cap;
    char out[8];
    memset(out, 'Z', sizeof(out));
    // "%41%42%43" decodes to 3 bytes but is itself 10 with its NUL.
    EXPECT_EQ(str_unescape_url_args("%41%42%43", out, 6), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[6], 'Z');
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[len<=bsize]: chk_assert failed"));
    EXPECT_EQ(str_unescape_url_args("abcdefg", out, 8), 0);
    EXPECT_STREQ(out, "abcdefg");
    // In place.
    char buf[] = "a%20b";
    EXPECT_EQ(str_unescape_url_args(buf, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "a b");
}

TEST(StrEscape, UnescapeUrlMatchesPythonOnWellFormedInput)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    // Well-formed escapes only: python's unquote keeps a bad escape as it is.
    std::vector<std::string> texts;
    std::mt19937 rng(7);
    for (int i = 0; i < 200; i++) {
        std::string s;
        int n = int(rng() % 20);
        for (int k = 0; k < n; k++) {
            int c = 1 + int(rng() % 255);
            if (rng() % 2) {
                char e[4];
                snprintf(e, sizeof(e), (rng() % 2) ? "%%%02X" : "%%%02x", c);
                s += e;
            } else if (c != '%') {
                s += char(c);
            }
        }
        texts.push_back(s);
    }
    auto py = python_map("def f(b): return urllib.parse.unquote_to_bytes(b)", texts);
    ASSERT_EQ(py.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        std::vector<char> out(texts[i].size() + 1);
        ASSERT_EQ(str_unescape_url_args(texts[i].c_str(), out.data(), u32(out.size())), 0);
        EXPECT_EQ(std::string(out.data()), py[i]) << texts[i];
    }
}

TEST(StrEscape, UnescapeCstrBufSpecCase)
{
    LogCapture cap;
    char out[32];
    u32 len = 0;
    EXPECT_EQ(str_unescape_cstr_buf("tab\\tx\\101\\x41\\q", out, sizeof(out), &len), out);
    EXPECT_STREQ(out, "tab\txAAq");
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "unknown escape sequence: '\\q'\n"), 1u);

    str_unescape_cstr_buf(nullptr, out, sizeof(out), &len);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(len, 1u);
}

TEST(StrEscape, UnescapeGetChrTable)
{
    struct {
        const char *in;
        std::vector<int> values;
    } rows[] = {
        {"\\a\\b\\e\\f\\n\\r\\t\\v", {7, 8, 27, 12, 10, 13, 9, 11}},
        {"\\\\\\'\\\"\\?", {'\\', '\'', '"', '?'}},
        {"\\0\\7\\101\\1012", {0, 7, 'A', 'A', '2'}},
        {"\\x41g\\X", {'A', 'g', 'X'}},
        {"\\u20AC\\U0001F600", {0x20AC, 0x1F600}},
        {"\\x", {0}},
        {"\\xFFFFFFFFFF", {0x7FFFFFFF}},
        {"ab\\", {'a', 'b'}},
    };
    LogCapture cap;
    for (const auto &r : rows) {
        const char *p = r.in;
        std::vector<int> got;
        for (int v; (v = str_unescape_get_chr(&p)) >= 0;)
            got.push_back(v);
        EXPECT_EQ(got, r.values) << r.in;
        EXPECT_EQ(str_unescape_get_chr(&p), -1);
    }
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "unknown escape sequence: '\\X'"));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "unknown escape sequence: '\\x0'"));
}

TEST(StrEscape, UnescapeCstrMatchesPythonUnicodeEscape)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    // The sequences both sides know: python's \x takes exactly two digits,
    // so each \x here is followed by a non-digit.
    std::vector<std::string> texts = {"plain",        "a\\tb\\nc",          "\\a\\b\\f\\v\\r",
                                      "\\\\x\\'\\\"", "\\101\\60\\7z",      "\\x41-\\x7e.",
                                      "\\377\\0end",  "mix \\x20\\040\\t!", "\\1\\12\\123\\4"};
    auto py =
        python_map("def f(b): return codecs.decode(b, 'unicode_escape').encode('latin-1')", texts);
    ASSERT_EQ(py.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        char out[64];
        u32 len = 0;
        str_unescape_cstr_buf(texts[i].c_str(), out, sizeof(out), &len);
        EXPECT_EQ(std::string(out, len - 1), py[i]) << texts[i];
        char *d = str_unescape_cstr_dup(texts[i].c_str(), &len);
        EXPECT_EQ(std::string(d, len - 1), py[i]) << texts[i];
        os_free(d);
        std::string inplace = texts[i];
        str_unescape_cstr(inplace.data(), &len);
        EXPECT_EQ(std::string(inplace.data(), len - 1), py[i]) << texts[i];
    }
}

TEST(StrEscape, UnescapeCstrBufRespectsOutputSize)
{
    LogCapture cap;
    char out[8];
    memset(out, 'Z', sizeof(out));
    u32 len = 0;
    // Five decoded bytes need six: size 5 fails.
    str_unescape_cstr_buf("\\101BCDE", out, 5, &len);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(out[5], 'Z');
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "blen=5 error: too small"));
    str_unescape_cstr_buf("\\101BCDE", out, 6, &len);
    EXPECT_STREQ(out, "ABCDE");
    EXPECT_EQ(len, 6u);
}

TEST(StrEscape, ParseCEscape)
{
    struct {
        const char *in;
        int value;
        int advance;
    } rows[] = {
        {"101", 'A', 3}, {"377", 255, 3}, {"400", 040, 2}, {"7x", 7, 1},   {"n", 10, 1},
        {"a", 7, 1},     {"\\", '\\', 1}, {"e", '\\', 0},  {"q", '\\', 0}, {"", '\\', 0},
    };
    for (const auto &r : rows) {
        const char *p = r.in;
        EXPECT_EQ(str_parse_c_escape(&p), r.value) << r.in;
        EXPECT_EQ(p - r.in, r.advance) << r.in;
    }
}

TEST(StrEscape, UnescapeCsvDup)
{
    struct {
        const char *in;
        const char *out;
    } rows[] = {{"\"x,\\\"y\\\"\"", "x,\"y\""},
                {"plain", "plain"},
                {"\"a\\tb\"", "a\tb"},
                {"\"", "\""},
                {"\"\"", ""}};
    for (const auto &r : rows) {
        char *d = str_unescape_csv_dup(r.in);
        EXPECT_STREQ(d, r.out) << r.in;
        os_free(d);
    }
}

TEST(StrEscape, JsonSpecCaseAndSizes)
{
    char out[64];
    EXPECT_STREQ(str_escape_json("a\"b\\c\n\x01", out, sizeof(out)), "a\\\"b\\\\c\\n\\u0001");
    EXPECT_STREQ(str_escape_json(nullptr, out, sizeof(out)), "");
    EXPECT_STREQ(str_escape_json("", out, sizeof(out)), "");
    const char in[] = "a\"\x02/\x7f\xc3\xa9";
    // a 1, quote 2, \u0002 6, / 1, 0x7F 1, two bytes 2, NUL 1.
    EXPECT_EQ(str_escape_json_imp(nullptr, 0, in, strlen(in)), 14u);
    char *d = str_escape_json_dup(nullptr);
    EXPECT_STREQ(d, "");
    os_free(d);
}

TEST(StrEscape, JsonMatchesPythonJson)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    std::vector<std::string> texts = sample_texts();
    // Valid UTF-8 only: the escape copies bytes from 0x80 up as they are.
    texts.pop_back();
    std::string ctl;
    for (int c = 1; c < 0x80; c++)
        ctl += char(c);
    texts.push_back(ctl);
    // python writes \u00xx in lower case; this form uses upper case.
    auto py = python_map("import re\n"
                         "def f(b):\n"
                         "    s = json.dumps(b.decode(), ensure_ascii=False)[1:-1]\n"
                         "    return re.sub(r'\\\\u00([0-9a-f]{2})', lambda m: '\\\\u00' + "
                         "m.group(1).upper(), s).encode()",
                         texts);
    auto back = python_map("def f(b): return json.loads(b'\"' + b + b'\"').encode()", [&] {
        std::vector<std::string> esc;
        for (const auto &t : texts) {
            char *d = str_escape_json_dup(t.c_str());
            esc.push_back(d);
            os_free(d);
        }
        return esc;
    }());
    ASSERT_EQ(py.size(), texts.size());
    ASSERT_EQ(back.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        char *d = str_escape_json_dup(texts[i].c_str());
        EXPECT_EQ(std::string(d), py[i]) << "#" << i;
        os_free(d);
        EXPECT_EQ(back[i], texts[i]) << "#" << i;
    }
}

TEST(StrEscape, StrictPieceOverflowLeavesOutputEmpty)
{
    LogCapture cap;
    char out[16];
    memset(out, 'Z', sizeof(out));
    // "ab" fits in 3, the \u0001 piece does not fit in 8.
    EXPECT_STREQ(str_escape_json("ab\x01", out, 8), "");
    EXPECT_EQ(out[8], 'Z');
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "need_size=9"));
    EXPECT_EQ(str_escape_json_imp(out, 8, "ab\x01", 3), 0u);
    EXPECT_EQ(str_escape_json_imp(out, 9, "ab\x01", 3), 9u);
    EXPECT_STREQ(out, "ab\\u0001");
    EXPECT_STREQ(str_escape_tab_buf("a\\", out, 3), "");
    EXPECT_STREQ(str_escape_tab_buf("a\\", out, 4), "a\\\\");
}

TEST(StrEscape, TabForm)
{
    char out[32];
    const char in[] = "a\\b\t\x01";
    EXPECT_EQ(str_escape_tab_imp(nullptr, 0, in, strlen(in)), 9u);
    EXPECT_STREQ(str_escape_tab_buf(in, out, sizeof(out)), "a\\\\b\\t\\\x01");
    struct {
        std::string in;
        std::string out;
    } rows[] = {
        {std::string("x\0y", 3), "x\\0y"},
        {"\b\n\f\r", "\\b\\n\\f\\r"},
        {"\x1b\x7f\xc3", "\\\x1b\x7f\xc3"},
        {"", ""},
    };
    for (const auto &r : rows) {
        char *d = str_escape_tab_dup_n(r.in.data(), r.in.size());
        EXPECT_EQ(std::string(d), r.out);
        os_free(d);
    }
    char *d = str_escape_tab_dup(nullptr);
    EXPECT_STREQ(d, "");
    os_free(d);
}

TEST(StrEscape, TabZz)
{
    char out[64];
    EXPECT_STREQ(str_escape_tab_zz_buf("ab\0c\\\0\0"s.data(), 0, out, sizeof(out)),
                 "ab\\0c\\\\\\0\\0");
    EXPECT_STREQ(str_escape_tab_zz_buf("\0\0"s.data(), 0, out, sizeof(out)), "\\0\\0");
    LogCapture cap;
    // No closing pair within 4 bytes.
    EXPECT_STREQ(str_escape_tab_zz_buf("abc\0d\0\0"s.data(), 4, out, sizeof(out)), "\\0\\0");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "[str_escape_tab_zz_buf] error: not zz end"));
}

// The reader takes up to three octal digits after a backslash: a NUL written
// short before an octal digit would come back as another byte.
TEST(StrEscape, TabNulBeforeADigitComesBackAsANul)
{
    struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"base\0"s, "base\\0"},
        {"base\0links"s, "base\\0links"},
        {"\0\0"s, "\\0\\0"},
        {"a\0\\7"s, "a\\0\\\\7"},
    };
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto &r : rows)
        all.emplace_back(r.in, r.out);
    for (char d = '0'; d <= '9'; d++) {
        const std::string in = "base\0"s + d + "4dir";
        all.emplace_back(in, std::string("base\\0") + (d <= '7' ? "00" : "") + d + "4dir");
    }
    for (const auto &[in, want] : all) {
        SCOPED_TRACE(to_hex(in));
        char *esc = str_escape_tab_dup_n(in.data(), in.size());
        ASSERT_NE(esc, nullptr);
        EXPECT_EQ(std::string(esc), want);
        char back[64];
        u32 len = 0;
        str_unescape_cstr_buf(esc, back, sizeof(back), &len);
        os_free(esc);
        EXPECT_EQ(std::string(back, len - 1), in);
    }
    // The hard-link list's base text: the base, a NUL, the link folder.
    const std::string zz = "base\0"s + "34dir\0\0"s;
    char out[64], back[64];
    u32 len = 0;
    str_escape_tab_zz_buf(zz.data(), 0, out, sizeof(out));
    EXPECT_STREQ(out, "base\\00034dir\\0\\0");
    str_unescape_cstr_buf(out, back, sizeof(back), &len);
    EXPECT_EQ(std::string(back, len - 1), zz);
}

TEST(StrEscape, Csv)
{
    char out[64];
    EXPECT_STREQ(str_escape_csv("x,\"y\"", out, sizeof(out)), "\"x,\\\"y\\\"\"");
    EXPECT_STREQ(str_escape_csv("x y", out, sizeof(out)), "x y");
    EXPECT_STREQ(str_escape_csv("a\tb", out, sizeof(out)), "a\\tb");
    EXPECT_STREQ(str_escape_csv(nullptr, out, sizeof(out)), "");
    char *d = str_escape_csv_dup("1,2");
    EXPECT_STREQ(d, "\"1,2\"");
    // The reader gives the field back.
    char *back = str_unescape_csv_dup(d);
    EXPECT_STREQ(back, "1,2");
    os_free(back);
    os_free(d);

    LogCapture cap;
    // JSON size of "abc" is 4; 5 < 4 + 2.
    EXPECT_STREQ(str_escape_csv("abc", out, 5), "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[dsize >= (nsize + 2)]: chk_assert failed"));
    EXPECT_STREQ(str_escape_csv("abc", out, 6), "abc");
}

TEST(StrEscape, QuoteForms)
{
    using Fn = char *(*)(const char *, char *, u32);
    struct {
        Fn fn;
        const char *in;
        const char *out;
    } rows[] = {
        {str_quote_dq_buf, "", "\"\""},         {str_quote_dq_buf, nullptr, "\"\""},
        {str_quote_dq_buf, "a;b", "\"a;b\""},   {str_quote_dq_buf, "\"a b", "\"a b"},
        {str_quote_dq_buf, "a$b", "a$b"},       {str_quote_sq_buf, "a\tb", "'a\tb'"},
        {str_quote_sq_buf, "", "''"},           {str_quote_dq_var_buf, "a$b", "\"a$b\""},
        {str_quote_sq_var_buf, "50%", "'50%'"}, {str_quote_sq_var_buf, "'a b", "'a b"},
        {str_quote_ini_buf, "a#b", "\"a#b\""},  {str_quote_ini_buf, "a\tb", "a\tb"},
        {str_quote_ini_buf, "ab", "ab"},
    };
    for (const auto &r : rows) {
        char out[32];
        EXPECT_STREQ(r.fn(r.in, out, sizeof(out)), r.out) << (r.in ? r.in : "(null)");
    }
    // In place, and a result that does not fit.
    char buf[16] = "a b";
    EXPECT_STREQ(str_quote_dq_buf(buf, buf, sizeof(buf)), "\"a b\"");
    LogCapture cap;
    char small[4];
    EXPECT_STREQ(str_quote_dq_buf("a b", small, sizeof(small)), "");
}

std::string shell_quote(const std::string &s)
{
    std::vector<char> out(s.size() * 4 + 8);
    const char *r = str_shell_quote_buf(s.c_str(), out.data(), u32(out.size()));
    EXPECT_NE(r, nullptr);
    return r ? r : "";
}

TEST(StrEscape, ShellQuoteVectors)
{
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("a''b"), "'a'\"''\"'b'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("'"), "\\'");
    EXPECT_EQ(shell_quote("$x"), "'$x'");
    char out[8];
    EXPECT_STREQ(str_shell_quote_buf(nullptr, out, sizeof(out)), "''");
    // 'abcde' needs 8 bytes.
    EXPECT_EQ(str_shell_quote_buf("abcde", out, 7), nullptr);
    EXPECT_STREQ(str_shell_quote_buf("abcde", out, 8), "'abcde'");
    EXPECT_EQ(str_shell_quote_buf("", out, 2), nullptr);
}

// Each text is quoted, handed to /bin/sh as an argument among others, and
// must come back as exactly one argument with the same bytes; python's
// shlex.split must read the same single word.
TEST(StrEscape, ShellQuoteRoundTripsThroughShAndShlex)
{
    std::vector<std::string> texts = {"",
                                      "it's",
                                      "a''b",
                                      "'''",
                                      "a b\tc\nd",
                                      "$HOME `id` $(id) \\n \"q\" !x *?[a]",
                                      "; rm -rf / #",
                                      "\xc3\xa9\x01\x7f",
                                      "-n",
                                      "trailing\\"};
    std::string all;
    for (int c = 1; c < 256; c++)
        all += char(c);
    texts.push_back(all);
    std::string line = "for a in";
    for (const auto &t : texts)
        line += " " + shell_quote(t);
    line += "; do printf '%s' \"$a\" | od -An -v -tx1 | tr -d ' \\n'; echo; done";
    std::string script = write_temp(line);
    std::vector<std::string> got;
    FILE *p = popen(("/bin/sh " + script).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[8192];
    while (fgets(buf, sizeof(buf), p)) {
        std::string s(buf);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        got.push_back(from_hex(s));
    }
    pclose(p);
    unlink(script.c_str());
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(got[i], texts[i]) << "#" << i;

    if (!have_python())
        return;
    std::vector<std::string> quoted;
    for (const auto &t : texts)
        quoted.push_back(shell_quote(t));
    auto py = python_map("def f(b):\n"
                         "    w = shlex.split(b.decode('latin-1'))\n"
                         "    return w[0].encode('latin-1') if len(w) == 1 else b'<%d words>' % "
                         "len(w)",
                         quoted);
    ASSERT_EQ(py.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(py[i], texts[i]) << "#" << i;
}

TEST(StrEscape, TrimQuotes)
{
    struct {
        const char *in;
        const char *out;
    } rows[] = {
        {"  \" 'x' \"  ", "x"}, {"\"'\"x\"'\"", "x"}, {"'a b'", "a b"}, {"\"x", "\"x"},
        {"\"\"", ""},           {"  ", ""},           {"x", "x"},
    };
    for (const auto &r : rows) {
        std::string s = r.in;
        EXPECT_STREQ(str_trim_quotes(s.data()), r.out) << r.in;
    }
}

} // namespace
