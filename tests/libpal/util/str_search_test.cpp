#include "libpal/string/str_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

namespace
{

// Results are compared as texts: "N" (none), "I<int>" or "B<hex bytes>".
std::string enc_int(long v)
{
    return "I" + std::to_string(v);
}

std::string enc_bytes(const std::string &s)
{
    std::string r = "B";
    char h[3];
    for (unsigned char c : s) {
        snprintf(h, sizeof(h), "%02x", c);
        r += h;
    }
    return r;
}

std::string enc_pos(const char *base, const char *p)
{
    return enc_int(p ? long(p - base) : -1);
}

std::string enc_heap(char *p)
{
    if (!p)
        return "N";
    std::string r = enc_bytes(p);
    os_free(p);
    return r;
}

// One python3 run answers every row; row[0] names the operation.
const char *py_script = R"PY(
import sys, re
W = rb'[A-Za-z0-9_]'
def word(t, w, flags=0):
    m = re.search(rb'(?<!' + W + rb')' + re.escape(w) + rb'(?!' + W + rb')', t, flags)
    return m.start() if m else -1
def find_any(t, s):
    for c in s:
        k = t.find(bytes([c]))
        if k >= 0:
            return k
    return -1
def iends(t, s):
    tail = t[len(t) - len(s):] if len(s) <= len(t) else None
    return int(tail is not None and b' ' not in tail and tail.lower() == s.lower())
ops = {
    'replace': lambda a: a[0].replace(a[1], a[2]),
    'replace_max': lambda a: a[0].replace(a[1], a[2], int(a[3])),
    'rstr': lambda a: a[0].rfind(a[1]),
    'istr': lambda a: a[0].lower().find(a[1].lower()),
    'find_word': lambda a: word(a[0], a[1]),
    'ifind_word': lambda a: word(a[0], a[1], re.I),
    'trim': lambda a: a[0].strip(b' \t\n\x0b\x0c\r'),
    'trim_quote': lambda a: a[0].strip(b'\'"'),
    'rtrim_set': lambda a: a[0].rstrip(bytes(c for c in a[1] if c < 0x80)),
    'del_chrs': lambda a: a[0].translate(None, a[1]),
    'squeeze': lambda a: re.sub(re.escape(a[1]) + b'+', a[1], a[0]),
    'to_crlf': lambda a: re.sub(rb'\r\n|\r|\n', b'\r\n', a[0]),
    'count_any': lambda a: sum(1 for c in a[0] if c in a[1]),
    'find_any': lambda a: find_any(a[0], a[1]),
    'last_any': lambda a: max([a[0].rfind(bytes([c])) for c in a[1]] + [-1]),
    'istarts': lambda a: int(a[0].split(b' ', 1)[0].lower().startswith(a[1].lower())),
    'iends': lambda a: iends(a[0], a[1]),
    'del_range': lambda a: a[0][:int(a[1])] + a[0][int(a[1]) + int(a[2]):],
    'list_find': lambda a: 0 if a[0] in a[1].split(b',') else -1,
    'list_ifind': lambda a: 0 if a[0].lower() in a[1].lower().split(b',') else -1,
    'del_first': lambda a: a[0].replace(a[1], b'', 1),
    'reverse': lambda a: a[0][::-1],
    'lower': lambda a: a[0].lower(),
    'upper': lambda a: a[0].upper(),
}
def enc(v):
    if v is None: return 'N'
    if isinstance(v, int): return 'I%d' % v
    return 'B' + v.hex()
for line in open(sys.argv[1]):
    f = line.split()
    print(enc(ops[f[0]]([bytes.fromhex(x[1:]) for x in f[1:]])))
)PY";

std::vector<std::string> run_python(const std::vector<std::vector<std::string>> &rows)
{
    const char *dir = getenv("KP_TEST_TMP");
    if (dir && *dir)
        mkdir(dir, 0700);
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/str_search_XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << tmpl;
        return {};
    }
    std::string body;
    for (const auto &row : rows) {
        body += row[0];
        for (size_t k = 1; k < row.size(); k++)
            body += " x" + enc_bytes(row[k]).substr(1);
        body += "\n";
    }
    bool written = write(fd, body.data(), body.size()) == ssize_t(body.size());
    close(fd);
    std::vector<std::string> out;
    std::string script = tmpl + ".py";
    FILE *s = fopen(script.c_str(), "w");
    if (written && s) {
        fputs(py_script, s);
        fclose(s);
        FILE *p = popen(("python3 " + script + " " + tmpl + " 2>/dev/null").c_str(), "r");
        if (p) {
            std::string line;
            int ch;
            while ((ch = fgetc(p)) != EOF) {
                if (ch == '\n') {
                    out.push_back(line);
                    line.clear();
                } else {
                    line += char(ch);
                }
            }
            pclose(p);
        }
    }
    unlink(script.c_str());
    unlink(tmpl.c_str());
    return out;
}

using Op = std::function<std::string(const std::vector<std::string> &)>;

// Our side of each operation, on a writable copy with room to spare.
std::map<std::string, Op> our_ops()
{
    auto inplace = [](char *(*fn)(char *)) {
        return [fn](const std::vector<std::string> &a) {
            std::string buf = a[1];
            fn(buf.data());
            return enc_bytes(buf.c_str());
        };
    };
    std::map<std::string, Op> m;
    m["replace"] = [](const auto &a) {
        std::string dup = enc_heap(str_replace_dup(a[1].c_str(), a[2].c_str(), a[3].c_str()));
        // The same through a caller's buffer that also holds the source.
        std::vector<char> buf(a[1].size() * 4 + 64);
        memcpy(buf.data(), a[1].c_str(), a[1].size() + 1);
        char *r =
            str_replace_buf(buf.data(), a[2].c_str(), a[3].c_str(), buf.data(), u32(buf.size()));
        std::string inplace = r ? enc_bytes(r) : "N";
        return dup == inplace ? dup : "mismatch " + dup + " " + inplace;
    };
    m["replace_max"] = [](const auto &a) {
        return enc_heap(str_replace_imp(a[1].c_str(), a[2].c_str(), a[3].c_str(),
                                        u32(atoi(a[4].c_str())), nullptr, 0));
    };
    m["rstr"] = [](const auto &a) {
        return enc_pos(a[1].c_str(), str_rstr(a[1].c_str(), a[2].c_str()));
    };
    m["istr"] = [](const auto &a) {
        return enc_pos(a[1].c_str(), str_istr(a[1].c_str(), a[2].c_str()));
    };
    m["find_word"] = [](const auto &a) {
        return enc_pos(a[1].c_str(), str_find_word(a[1].c_str(), a[2].c_str()));
    };
    m["ifind_word"] = [](const auto &a) {
        return enc_pos(a[1].c_str(), str_ifind_word(a[1].c_str(), a[2].c_str()));
    };
    m["trim"] = inplace(str_trim);
    m["trim_quote"] = inplace(str_trim_quote_chars);
    m["reverse"] = inplace(str_reverse);
    m["lower"] = inplace(str_tolower);
    m["upper"] = inplace(str_toupper);
    m["rtrim_set"] = [](const auto &a) {
        std::string buf = a[1];
        return enc_bytes(str_rtrim_set(buf.data(), a[2].c_str()));
    };
    m["del_chrs"] = [](const auto &a) {
        std::string buf = a[1];
        return enc_bytes(str_del_chrs(buf.data(), a[2].c_str()));
    };
    m["squeeze"] = [](const auto &a) {
        std::string buf = a[1];
        return enc_bytes(str_squeeze_chr(buf.data(), a[2][0]));
    };
    m["to_crlf"] = [](const auto &a) { return enc_heap(str_to_crlf_dup(a[1].c_str())); };
    m["count_any"] = [](const auto &a) {
        return enc_int(str_count_any_chr(a[1].c_str(), a[2].c_str()));
    };
    m["find_any"] = [](const auto &a) {
        return enc_pos(a[1].c_str(), str_find_any_chr(a[1].c_str(), a[2].c_str()));
    };
    m["last_any"] = [](const auto &a) {
        return enc_pos(a[1].c_str(), str_last_any_chr(a[1].c_str(), a[2].c_str()));
    };
    m["istarts"] = [](const auto &a) {
        return enc_int(str_istarts_with(a[1].c_str(), a[2].c_str()));
    };
    m["iends"] = [](const auto &a) { return enc_int(str_iends_with(a[1].c_str(), a[2].c_str())); };
    m["del_range"] = [](const auto &a) {
        u32 pos = u32(atoi(a[2].c_str())), n = u32(atoi(a[3].c_str()));
        std::string buf = a[1];
        std::string moved(a[1].size() + 1, 'Q');
        std::string in_place = enc_bytes(str_del_range(buf.data(), pos, n));
        std::string copied = enc_bytes(str_copy_del_range(moved.data(), a[1].c_str(), pos, n));
        return in_place == copied ? in_place : "mismatch " + in_place + " " + copied;
    };
    m["list_find"] = [](const auto &a) {
        return enc_int(str_list_find(a[1].c_str(), a[2].c_str(), ','));
    };
    m["list_ifind"] = [](const auto &a) {
        return enc_int(str_list_ifind(a[1].c_str(), a[2].c_str(), ','));
    };
    m["del_first"] = [](const auto &a) {
        std::string buf = a[1];
        int r = str_del_first_substr(buf.data(), a[2].c_str());
        bool changed = buf.c_str() != a[1];
        return r == int(changed) ? enc_bytes(buf.c_str()) : "bad result " + std::to_string(r);
    };
    return m;
}

std::string rand_text(std::mt19937 &g, const std::string &alphabet, size_t min, size_t max)
{
    size_t n = std::uniform_int_distribution<size_t>(min, max)(g);
    std::string s;
    for (size_t k = 0; k < n; k++)
        s += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(g)];
    return s;
}

void expect_uniform(const std::vector<u64> &counts, const std::string &what)
{
    u64 total = 0;
    for (u64 c : counts)
        total += c;
    double expected = double(total) / double(counts.size());
    double chi2 = 0;
    for (u64 c : counts)
        chi2 += (double(c) - expected) * (double(c) - expected) / expected;
    double df = double(counts.size() - 1);
    EXPECT_LT(chi2, df + 8 * std::sqrt(2 * df)) << what;
}

} // namespace

TEST(StrSearch, DifferentialAgainstPython)
{
    std::mt19937 g(20240611);
    const std::string text_chars = "aAbB_ -.,'\"\r\n\t\v\xc3\xa9";
    const std::string sub_chars = "aAb_ .";
    std::vector<std::vector<std::string>> rows;
    auto text = [&] { return rand_text(g, text_chars, 0, 14); };
    auto sub = [&] { return rand_text(g, sub_chars, 1, 3); };
    for (int k = 0; k < 150; k++) {
        rows.push_back({"replace", text(), sub(), rand_text(g, sub_chars, 0, 4)});
        rows.push_back({"replace_max", text(), sub(), rand_text(g, sub_chars, 0, 4),
                        std::to_string(1 + k % 3)});
        rows.push_back({"rstr", text(), rand_text(g, sub_chars, 0, 3)});
        rows.push_back({"istr", text(), rand_text(g, sub_chars, 0, 3)});
        rows.push_back({"find_word", rand_text(g, sub_chars, 0, 14), sub()});
        rows.push_back({"ifind_word", rand_text(g, sub_chars, 0, 14), sub()});
        rows.push_back({"trim", text()});
        rows.push_back({"trim_quote", text()});
        rows.push_back({"rtrim_set", text(), rand_text(g, text_chars, 0, 4)});
        rows.push_back({"del_chrs", text(), rand_text(g, text_chars, 0, 4)});
        rows.push_back({"squeeze", text(), rand_text(g, "a -", 1, 1)});
        rows.push_back({"to_crlf", rand_text(g, "ab\r\n", 0, 14)});
        rows.push_back({"count_any", text(), rand_text(g, text_chars, 0, 4)});
        rows.push_back({"find_any", text(), rand_text(g, text_chars, 0, 4)});
        rows.push_back({"last_any", text(), rand_text(g, text_chars, 0, 4)});
        rows.push_back({"istarts", text(), rand_text(g, sub_chars, 0, 4)});
        rows.push_back({"iends", text(), rand_text(g, sub_chars, 0, 4)});
        rows.push_back({"del_range", text(), std::to_string(k % 17), std::to_string(k % 5)});
        rows.push_back({"list_find", rand_text(g, "aA", 0, 2), rand_text(g, "aA,", 0, 8)});
        rows.push_back({"list_ifind", rand_text(g, "aA", 0, 2), rand_text(g, "aA,", 0, 8)});
        rows.push_back({"del_first", text(), sub()});
        rows.push_back({"reverse", text()});
        rows.push_back({"lower", text()});
        rows.push_back({"upper", text()});
    }
    if (system("python3 -c '' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 not available";
    std::vector<std::string> want = run_python(rows);
    ASSERT_EQ(want.size(), rows.size());
    auto ops = our_ops();
    for (size_t k = 0; k < rows.size(); k++) {
        ASSERT_TRUE(ops.count(rows[k][0])) << rows[k][0];
        std::string got = ops[rows[k][0]](rows[k]);
        std::string args;
        for (size_t i = 1; i < rows[k].size(); i++)
            args += " " + enc_bytes(rows[k][i]);
        EXPECT_EQ(got, want[k]) << rows[k][0] << args;
    }
}

TEST(StrSearch, Comparisons)
{
    struct {
        int (*fn)(const char *, const char *);
        const char *a, *b;
        int want;
    } cases[] = {
        {str_iequal, "Hello", "hELLO", 1},
        {str_iequal, "Hello", "Hell", 0},
        {str_iequal, "\xc3\xa9", "\xc3\x89", 0}, // no folding beyond ASCII
        {str_iequal, nullptr, "a", 0},
        {str_starts_with, "GET /x", "GET", 1},
        {str_starts_with, "GET /x", "get", 0},
        {str_starts_with, "abc", "", 1},
        {str_istarts_with, "GET /x", "get", 1},
        {str_istarts_with, "GET /x", "get /x", 0}, // the text's side ends at its blank
        {str_istarts_with, "GET", "get", 1},
        {str_istarts_with, "GE", "get", 0},
        {str_istarts_with, "/My Files/a.doc", "/my", 1},
        {str_istarts_with, "/My Files/a.doc", "/my files", 0},
        {str_ends_with, "a.tar.gz", ".gz", 1},
        {str_ends_with, "a.tar.gz", ".GZ", 0},
        {str_ends_with, "gz", "a.gz", 0},
        {str_iends_with, "IMAGE.VMDK", ".vmdk", 1},
        {str_iends_with, "IMAGE .VMDK", "e .vmdk", 0}, // a blank in the tail
        {str_iends_with, "x.vmdk", "x.vmdk", 1},
        {str_iends_with, "vmdk", ".vmdk", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.a, c.b), c.want) << (c.a ? c.a : "(null)") << " / " << c.b;

    EXPECT_EQ(str_is_enclosed("[a]", '[', ']'), 1);
    EXPECT_EQ(str_is_enclosed("[]", '[', ']'), 1);
    EXPECT_EQ(str_is_enclosed("[", '[', '['), 0);
    EXPECT_EQ(str_is_enclosed("[a)", '[', ']'), 0);
    EXPECT_EQ(str_is_all_chr("---", '-'), 1);
    EXPECT_EQ(str_is_all_chr("-+-", '-'), 0);
    EXPECT_EQ(str_is_all_chr("", '-'), 0);
}

// Equal texts only: a shared prefix, a longer or shorter text, a NULL.
TEST(StrSearch, ConstantTimeEqualityOfSecrets)
{
    struct {
        const char *a, *b;
        int eq;
    } rows[] = {
        {"5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8", "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8", 1},
        {"5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8", "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd9", 0},
        {"abc", "abcd", 0},
        {"abcd", "abc", 0},
        {"", "", 1},
        {"", "a", 0},
        {"a", "", 0},
        {nullptr, "", 0},
        {"", nullptr, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(str_ct_equal(r.a, r.b), r.eq)
            << (r.a ? r.a : "NULL") << " / " << (r.b ? r.b : "NULL");
}

TEST(StrSearch, SearchVectors)
{
    const char *t = "my_name name";
    EXPECT_EQ(str_find_word(t, "name"), t + 8);
    const char *u = "NAME_x Name";
    EXPECT_EQ(str_ifind_word(u, "name"), u + 7);
    EXPECT_EQ(str_find_word("names", "name"), nullptr);
    EXPECT_EQ(str_find_word("a", ""), nullptr);

    const char *abc = "abc";
    EXPECT_EQ(str_find_any_chr(abc, "cb"), abc + 2); // set order, not text order
    EXPECT_EQ(str_find_any_chr(abc, "xyz"), nullptr);
    const char *hw = "Hello World";
    EXPECT_EQ(str_istr(hw, "WORLD"), hw + 6);
    EXPECT_EQ(str_istr(hw, ""), hw);
    EXPECT_EQ(str_istr("ab", "abc"), nullptr);
    const char *r = "abcabc";
    EXPECT_EQ(str_rstr(r, "bc"), r + 4);
    EXPECT_EQ(str_rstr(r, "x"), nullptr);

    const char *n = "a,b,c,d";
    EXPECT_EQ(str_nth_chr(n, ',', 1), n + 1);
    EXPECT_EQ(str_nth_chr(n, ',', 3), n + 5);
    EXPECT_EQ(str_nth_chr(n, ',', 4), nullptr);
    EXPECT_EQ(str_nth_chr(n, ',', 0), nullptr);
    EXPECT_EQ(str_count_chr(n, ','), 3u);
    EXPECT_EQ(str_count_any_chr(n, "ab"), 2u);

    EXPECT_EQ(str_list_find("md5", "sha1|md5|crc", '|'), 0);
    EXPECT_EQ(str_list_find("MD5", "sha1|md5|crc", '|'), -1);
    EXPECT_EQ(str_list_ifind("MD5", "sha1|md5|crc", '|'), 0);
    EXPECT_EQ(str_list_find("md", "sha1|md5|crc", '|'), -1);

    const char zz[] = "alpha\0beta\0gamma\0";
    EXPECT_EQ(str_zz_index(zz, "alpha"), 0);
    EXPECT_EQ(str_zz_index(zz, "gamma"), 2);
    EXPECT_EQ(str_zz_index(zz, "delta"), -1);
    EXPECT_EQ(str_zz_index("", "a"), -1);

    const char bom[] = "\xEF\xBB\xBFkey=1";
    EXPECT_STREQ(str_skip_utf8_bom(bom), "key=1");
    EXPECT_STREQ(str_skip_utf8_bom("key=1"), "key=1");
    EXPECT_STREQ(str_skip_utf8_bom("\xEF\xBB"), "\xEF\xBB");
    const char *w = "word\tnext";
    EXPECT_EQ(str_word_end(w), w + 4);
    const char *wd = "word";
    EXPECT_EQ(str_word_end(wd), wd + 4);
}

TEST(StrSearch, CharacterClasses)
{
    for (int c = 0; c < 256; c++) {
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        EXPECT_EQ(str_is_space_chr(c), int(space)) << c;
        EXPECT_EQ(str_is_quote_chr(c), int(c == '\'' || c == '"')) << c;
    }
    struct {
        int (*fn)(const char *);
        const char *text;
        int want;
    } cases[] = {
        {str_is_digits, "0123456789", 1},
        {str_is_digits, "", 1},
        {str_is_digits, "12a", 0},
        {str_is_digits, "-1", 0},
        {str_has_two_colons, "host:80", 0},
        {str_has_two_colons, "::1", 1},
        {str_has_two_colons, "fe80::1:2", 1},
        {str_is_clean_name, nullptr, 1},
        {str_is_clean_name, "disk-01_a.img", 1},
        {str_is_url_key_clean, "disk-01_a.img", 1},
        {str_is_url_val_clean, "a=b;c/d", 1},
        {str_is_url_val_clean, "a&b", 0},
        {str_is_url_key_clean, "a&b", 0},
        {str_is_url_key_clean, "a=b", 0},
        {str_is_clean_name, "a&b=c", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.text), c.want) << (c.text ? c.text : "(null)");
    for (char bad : std::string(";/\\\"'?:@# ")) {
        std::string name = std::string("ab") + bad + "c";
        EXPECT_EQ(str_is_clean_name(name.c_str()), 0) << name;
        EXPECT_EQ(str_is_url_key_clean(name.c_str()), 0) << name;
    }
}

TEST(StrSearch, InPlaceEdits)
{
    struct {
        std::function<char *(char *)> fn;
        const char *in, *want;
    } cases[] = {
        {str_trim, " \xc3\xa9 ", "\xc3\xa9"},
        {str_trim, "\x80 x \x80", "\x80 x \x80"}, // high bytes are never trimmed and stop it
        {str_trim_quote_chars, "'\"a'b\"'", "a'b"},
        {[](char *t) { return str_trim_chr(t, '/'); }, "//a/b//", "a/b"},
        {str_rtrim_blank, "a \t\v\f\r\n", "a \t\v\f\r\n"},
        {str_rtrim_blank, "a\r\n \t", "a\r\n"},
        {[](char *t) { return str_rtrim_chr(t, '0'); }, "1.500", "1.5"},
        {[](char *t) { return str_del_chr(t, '-'); }, "a-b--c", "abc"},
        {[](char *t) { return str_del_each_chr(t, "-_"); }, "a-b_c", "abc"},
        {[](char *t) { return str_rdelchar(t, '.'); }, "a.b.c", "a.bc"},
        {[](char *t) { return str_rdelchar(t, 'x'); }, "a.b.c", "a.b.c"},
        {[](char *t) { return str_squeeze_chr(t, '/'); }, "//a///b/", "/a/b/"},
        {str_strip_ends, "[abc]", "abc"},
        {str_strip_ends, "ab", ""},
        {str_strip_ends, "a", ""},
        {[](char *t) { return str_strip_pair(t, '"', '"'); }, "\"quoted\"", "quoted"},
        {[](char *t) { return str_strip_pair(t, '"', '"'); }, "\"half", "\"half"},
        {[](char *t) { return str_cut_suffix(t, ".tmp"); }, "file.tmp", "file"},
        {[](char *t) { return str_cut_suffix(t, ".tmp"); }, "file.TMP", "file.TMP"},
        {[](char *t) { return str_del_range(t, 1, 2); }, "abcdef", "adef"},
        {[](char *t) { return str_del_range(t, 4, 100); }, "abcdef", "abcd"},
        {[](char *t) { return str_del_range(t, 6, 1); }, "abcdef", "abcdef"},
        {[](char *t) { return str_del_range(t, 0xFFFFFFFF, 0xFFFFFFFF); }, "abc", "abc"},
        {[](char *t) { return str_del_range(t, 1, 0xFFFFFFFF); }, "abc", "a"},
        {str_reverse, "abcd", "dcba"},
        {str_reverse, "abc", "cba"},
        {str_tolower, "MiXeD\xc3\x89", "mixed\xc3\x89"},
        {str_toupper, "MiXeD\xc3\xa9", "MIXED\xc3\xa9"},
        {[](char *t) { return str_replace_chr(t, '\\', '/'); }, "a\\b\\c", "a/b/c"},
        {[](char *t) { return str_replace_chr_n(t, 1, '\\', '/'); }, "a\\b\\c", "a/b\\c"},
        {[](char *t) { return str_set_last_chr(t, '/'); }, "dir\\", "dir/"},
        {[](char *t) { return str_set_last_chr(t, '/'); }, "", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        EXPECT_EQ(c.fn(buf.data()), buf.data());
        EXPECT_STREQ(buf.c_str(), c.want) << c.in;
    }

    char sub[] = "one two one";
    EXPECT_EQ(str_del_first_substr(sub, "one "), 1);
    EXPECT_STREQ(sub, "two one");
    EXPECT_EQ(str_del_first_substr(sub, "three"), 0);
    EXPECT_EQ(str_del_first_substr(sub, ""), 0);

    wchar_t wide[] = L"a\\b\\c";
    EXPECT_EQ(str_replace_wchr(wide, L'\\', L'/'), wide);
    EXPECT_STREQ(wide, L"a/b/c");
}

TEST(StrSearch, WipeClearsTheWholeText)
{
    char secret[] = "hunter2\0tail";
    EXPECT_EQ(str_wipe(secret), secret);
    for (size_t k = 0; k < 7; k++)
        EXPECT_EQ(secret[k], 0) << k;
    EXPECT_STREQ(secret + 8, "tail"); // only the text's own length
    EXPECT_EQ(str_wipe(nullptr), nullptr);
}

TEST(StrSearch, AddChrNotExistTail)
{
    struct {
        const char *in;
        u32 size;
        char c;
        int ret;
        const char *want;
    } cases[] = {
        {"dir", 8, '/', 0, "dir/"},
        {"dir/", 8, '/', 0, "dir/"},
        {"", 8, '/', 0, "/"},
        {"abcd", 5, '/', 0, "abc/"}, // fills the buffer: the last character gives way
        {"abcdef", 5, '/', 0, "abc/"},
        {"", 2, '/', 0, "/"},
        {"", 1, '/', -1, ""}, // a one-byte buffer holds no character
        {"a", 1, '/', -1, "a"},
    };
    for (const auto &c : cases) {
        char buf[16];
        strcpy(buf, c.in);
        LogCapture cap;
        EXPECT_EQ(str_add_chr_not_exist_tail(buf, c.size, c.c), c.ret) << c.in << " " << c.size;
        EXPECT_STREQ(buf, c.want) << c.in << " " << c.size;
        EXPECT_EQ(cap.contains(LOG_ERR, "pal", "chk_assert failed"), c.ret != 0) << cap.dump();
    }
    char buf[4] = "a";
    LogCapture cap;
    EXPECT_EQ(str_add_chr_not_exist_tail(buf, 0, '/'), -1);
    EXPECT_TRUE(cap.contains("len+1 <= slen || slen >= 2")) << cap.dump();
}

TEST(StrSearch, Builders)
{
    char buf[16] = "world";
    EXPECT_EQ(str_prepend(buf, sizeof(buf), "hello "), 0);
    EXPECT_STREQ(buf, "hello world");
    {
        LogCapture cap;
        EXPECT_EQ(str_prepend(buf, sizeof(buf), "bigger "), -1);
        EXPECT_STREQ(buf, "hello world");
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "overflow"));
    }
    char exact[8] = "cd";
    EXPECT_EQ(str_prepend(exact, sizeof(exact), "abcde"), 0);
    EXPECT_STREQ(exact, "abcdecd");
    char self[16] = "xy";
    EXPECT_EQ(str_prepend(self, sizeof(self), self), 0);
    EXPECT_STREQ(self, "xyxy");

    char *s = str_concat_dup("ab", "cd");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abcd");
    os_free(s);
    s = str_concat_dup("ab", nullptr);
    EXPECT_STREQ(s, "ab");
    os_free(s);
    EXPECT_EQ(str_concat_dup(nullptr, "cd"), nullptr);
    s = str_add_chr_dup("ab", '/');
    EXPECT_STREQ(s, "ab/");
    os_free(s);
    EXPECT_EQ(str_add_chr_dup("ab", 0), nullptr);
    EXPECT_EQ(str_add_chr_dup(nullptr, '/'), nullptr);

    s = str_replace_dup("a.b.c", ".", "::");
    EXPECT_STREQ(s, "a::b::c");
    os_free(s);
    s = str_replace_imp("aaaa", "aa", "b", 0, nullptr, 0);
    EXPECT_STREQ(s, "bb"); // non-overlapping
    os_free(s);
    s = str_to_crlf_dup("a\nb\r\nc\rd\n\r");
    EXPECT_STREQ(s, "a\r\nb\r\nc\r\nd\r\n\r\n");
    os_free(s);

    // A caller's buffer: the result and its NUL must fit.
    char out[8];
    EXPECT_STREQ(str_replace_buf("a.b.c", ".", "-", out, 6), "a-b-c");
    LogCapture cap;
    EXPECT_EQ(str_replace_buf("a.b.c", ".", "::", out, 7), nullptr);
    EXPECT_STREQ(str_replace_buf("a.b.c", ".", "::", out, 8), "a::b::c");
    EXPECT_EQ(str_replace_dup("abc", "", "x"), nullptr);
}

TEST(StrSearch, CopyFromMem)
{
    char out[8];
    EXPECT_STREQ(str_copy_from_mem(out, sizeof(out), "abc\0def", 3), "abc");
    {
        LogCapture cap;
        EXPECT_STREQ(str_copy_from_mem(out, sizeof(out), "0123456789", 10), "0123456");
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "len >= bsize len=10 bsize=8")) << cap.dump();
    }
    {
        LogCapture cap;
        EXPECT_STREQ(str_copy_from_mem(out, sizeof(out), "01234567", 8), "0123456");
        EXPECT_TRUE(cap.contains("len >= bsize len=8 bsize=8"));
    }
    // A zero-sized buffer receives nothing, not even a NUL.
    out[0] = 'Q';
    LogCapture cap;
    EXPECT_EQ(str_copy_from_mem(out, 0, "abc", 3), out);
    EXPECT_EQ(out[0], 'Q');
    EXPECT_TRUE(cap.contains("len >= bsize len=3 bsize=0"));
}

TEST(StrSearch, CmpShowDbg)
{
    LogCapture cap;
    EXPECT_EQ(str_cmp_show_dbg("abcd", "abXd"), 0);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "off="), 1u);
    EXPECT_TRUE(cap.contains("off=2 c=X"));
    cap.clear();
    // A shorter b: the difference at its NUL is shown and nothing beyond it is read.
    std::string shorter = "ab";
    EXPECT_EQ(str_cmp_show_dbg("abcdef", shorter.c_str()), 0);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "off="), 1u) << cap.dump();
    EXPECT_TRUE(cap.contains("off=2 c="));
}

TEST(StrSearch, RandPasswdVector)
{
    const std::string never = "012ilozIOZ";
    for (int round = 0; round < 500; round++) {
        char pw[9];
        ASSERT_EQ(str_rand_passwd(pw, sizeof(pw), nullptr, 0x7), pw);
        std::string s = pw;
        ASSERT_EQ(s.size(), 8u);
        EXPECT_NE(s.find_first_of("0123456789"), std::string::npos) << s;
        EXPECT_NE(s.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << s;
        EXPECT_NE(s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << s;
        EXPECT_EQ(s.find_first_of(never), std::string::npos) << s;
        EXPECT_EQ(s.find_first_of("!$&()*+,-._~"), std::string::npos) << s;
    }
}

TEST(StrSearch, RandPasswdExtraAndLimits)
{
    char pw[16];
    EXPECT_STREQ(str_rand_passwd(pw, 6, "#", STR_PASSWD_EXTRA), "#####");
    ASSERT_EQ(str_rand_passwd(pw, 3, "#", STR_PASSWD_DIGITS | STR_PASSWD_EXTRA), pw);
    EXPECT_TRUE(strchr(pw, '#') && strpbrk(pw, "3456789")) << pw;
    ASSERT_EQ(str_rand_passwd(pw, 5, nullptr, 0xF), pw);
    EXPECT_TRUE(strpbrk(pw, "!$&()*+,-._~")) << pw;

    memset(pw, 'Q', sizeof(pw));
    EXPECT_EQ(str_rand_passwd(pw, 1, nullptr, 0x7), pw);
    EXPECT_EQ(pw[0], 'Q');

    // Requests that no text can meet fail at once instead of drawing for ever.
    struct {
        u32 size;
        const char *extra;
        u32 classes;
    } impossible[] = {{3, nullptr, 0x7}, {2, nullptr, 0x3},  {5, nullptr, 0x1F},
                      {8, nullptr, 0},   {8, nullptr, 0x10}, {8, "", 0x11}};
    for (const auto &c : impossible) {
        LogCapture cap;
        EXPECT_EQ(str_rand_passwd(pw, c.size, c.extra, c.classes), nullptr)
            << c.size << " 0x" << std::hex << c.classes;
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "classes=0x")) << cap.dump();
    }
}

TEST(StrSearch, RandPasswdIsUniformOverItsAlphabet)
{
    // Long passwords, so that the redraw for a missing class barely shapes the counts.
    const std::string alphabet = "3456789abcdefghjkmnpqrstuvwxyABCDEFGHJKLMNPQRSTUVWXY!$&()*+,-._~";
    std::vector<u64> counts(alphabet.size());
    char pw[129];
    for (int round = 0; round < 3000; round++) {
        ASSERT_EQ(str_rand_passwd(pw, sizeof(pw), nullptr, 0xF), pw);
        for (const char *p = pw; *p; p++) {
            size_t at = alphabet.find(*p);
            ASSERT_NE(at, std::string::npos) << *p;
            counts[at]++;
        }
    }
    expect_uniform(counts, "password characters");

    // A character that the extra text repeats is not drawn more often.
    std::vector<u64> dup(2);
    for (int round = 0; round < 2000; round++) {
        ASSERT_EQ(str_rand_passwd(pw, 33, "aaaab", STR_PASSWD_EXTRA), pw);
        for (const char *p = pw; *p; p++)
            dup[*p == 'a' ? 0 : 1]++;
    }
    expect_uniform(dup, "extra text");
}

TEST(StrSearchDeathTest, FatalContracts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(str_istr(nullptr, "a"), "pstr!=NULL");
    EXPECT_DEATH(str_istr("a", nullptr), "psubstr!=NULL");
    EXPECT_DEATH(str_rstr(nullptr, "a"), "dst");
    EXPECT_DEATH(str_rstr("a", nullptr), "src");
    EXPECT_DEATH(str_rdelchar(nullptr, 'a'), "assert failed");
}
