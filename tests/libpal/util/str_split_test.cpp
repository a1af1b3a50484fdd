#include "libpal/string/str_split.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "libpal/string/str_vector.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

using Fields = std::vector<std::string>;

// A vector that frees itself.
struct Vec {
    str_vector_t v;
    explicit Vec(u32 flags = 0) { str_vector_init(&v, flags); }
    ~Vec() { str_vector_clear(&v); }
    Fields fields() const
    {
        Fields r;
        for (u32 i = 0; i < v.count; i++)
            r.push_back(v.items[i]);
        EXPECT_EQ(v.items ? v.items[v.count] : nullptr, nullptr);
        return r;
    }
};

std::string unhex(const std::string &h)
{
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

// Lines of python3 output, each a list of blank-separated words.
std::vector<Fields> run_python(const std::string &script)
{
    kp_test::TempDir dir("str_split");
    const std::string path = dir / "script.py";
    if (!kp_test::write_file(path, script))
        return {};
    return kp_test::sh_word_rows("python3 '" + path + "' 2>/dev/null");
}

bool have_python()
{
    return system("python3 -c '' 2>/dev/null") == 0;
}

// Fields written as 'x' and their hex, from word `from` of a python row on.
Fields unhex_fields(const Fields &row, size_t from)
{
    Fields r;
    for (size_t k = from; k < row.size(); k++)
        r.push_back(unhex(row[k].substr(1)));
    return r;
}

} // namespace

TEST(StrSplit, KeepsEmptyFieldsUnlessTheVectorSkipsThem)
{
    struct {
        const char *text;
        const char *seps;
        u32 flags;
        Fields want;
    } rows[] = {
        {"a,,b", ",", 0, {"a", "", "b"}},
        {"a,,b", ",", STR_VEC_NO_EMPTY, {"a", "b"}},
        {"", ",", 0, {""}},
        {"", ",", STR_VEC_NO_EMPTY, {}},
        {"abc", ",", 0, {"abc"}},
        {",", ",", 0, {"", ""}},
        {"a;b,c", ",;", 0, {"a", "b", "c"}},
        {"x,y,x,z,y", ",", STR_VEC_UNIQUE, {"x", "y", "z"}},
        {"x,,y,,x", ",", STR_VEC_UNIQUE | STR_VEC_NO_EMPTY | STR_VEC_OWN, {"x", "y"}},
    };
    for (const auto &r : rows) {
        Vec v(r.flags);
        ASSERT_EQ(str_split(r.text, r.seps, &v.v), 0);
        EXPECT_EQ(v.fields(), r.want) << r.text << " flags " << r.flags;
        std::string buf = r.text;
        ASSERT_EQ(str_split_inplace(buf.data(), r.seps, &v.v), 0);
        EXPECT_EQ(v.fields(), r.want) << r.text << " in place";
    }
}

TEST(StrSplit, MaxFieldsAndWholeStringSeparators)
{
    struct {
        const char *text;
        u32 max;
        Fields want;
    } rows[] = {
        {"a,b,c,d", 0, {"a", "b", "c", "d"}},
        {"a,b,c,d", 1, {"a,b,c,d"}},
        {"a,b,c,d", 2, {"a", "b,c,d"}},
        {"a,b,c,d", 4, {"a", "b", "c", "d"}},
        {"a,b,c,d", 9, {"a", "b", "c", "d"}},
        {"a,", 2, {"a", ""}},
        {"", 3, {""}},
    };
    for (const auto &r : rows) {
        Vec v;
        ASSERT_EQ(str_split_max(r.text, ",", r.max, &v.v), 0);
        EXPECT_EQ(v.fields(), r.want) << r.text << " max " << r.max;
        std::string buf = r.text;
        ASSERT_EQ(str_split_n_inplace(buf.data(), ",", r.max, &v.v), 0);
        EXPECT_EQ(v.fields(), r.want) << r.text << " max " << r.max;
    }
    Vec v;
    ASSERT_EQ(str_split_copy_imp("a::b:c::", "::", 0, STR_SPLIT_SEP_STR, &v.v), 0);
    EXPECT_EQ(v.fields(), (Fields{"a", "b:c", ""}));
    ASSERT_EQ(str_split_copy_imp("a::b::c", "::", 2, STR_SPLIT_SEP_STR, &v.v), 0);
    EXPECT_EQ(v.fields(), (Fields{"a", "b::c"}));
}

TEST(StrSplit, VectorIsReusedAndKeepsOwnedCopies)
{
    Vec v(STR_VEC_OWN);
    ASSERT_EQ(str_split("a,b", ",", &v.v), 0);
    Fields first = v.fields();
    std::string longer(5000, 'x');
    longer += ",y";
    ASSERT_EQ(str_split(longer.c_str(), ",", &v.v), 0);
    EXPECT_EQ(v.fields(), (Fields{std::string(5000, 'x'), "y"}));
    ASSERT_EQ(str_split("p", ",", &v.v), 0);
    EXPECT_EQ(v.fields(), (Fields{"p"}));
    EXPECT_EQ(first, (Fields{"a", "b"}));
}

// Splitting a text that the vector itself holds (one of its items, owned or
// pointing into its private copy) gives what splitting a copy gives: the
// restart must not free or overwrite the text before it is read. ASan
// catches the use after free and the overlapping copy this guards against.
TEST(StrSplit, TextHeldByTheVectorItself)
{
    using SplitFn = int (*)(const char *, str_vector_t *);
    struct {
        const char *name;
        SplitFn split;
    } forms[] = {
        {"split", [](const char *t, str_vector_t *v) { return str_split(t, ";", v); }},
        {"max", [](const char *t, str_vector_t *v) { return str_split_max(t, ";", 2, v); }},
        {"escape",
         [](const char *t, str_vector_t *v) { return str_split_escape(t, ";", "\"", v); }},
        {"sep_str",
         [](const char *t, str_vector_t *v) {
             return str_split_copy_imp(t, ";", 0, STR_SPLIT_SEP_STR, v);
         }},
    };
    const char *first = "head,p;q;\"r;s\";tail-of-a-longer-item,b;c";
    for (const auto &f : forms) {
        for (u32 flags : {0u, STR_VEC_OWN}) {
            for (u32 item = 0; item < 3; item++) {
                SCOPED_TRACE(std::string(f.name) + " flags " + std::to_string(flags) + " item " +
                             std::to_string(item));
                Vec v(flags);
                ASSERT_EQ(str_split(first, ",", &v.v), 0);
                ASSERT_GT(v.v.count, item);
                const std::string copy = v.v.items[item];
                Vec want;
                ASSERT_EQ(f.split(copy.c_str(), &want.v), 0);
                ASSERT_EQ(f.split(v.v.items[item], &v.v), 0);
                EXPECT_EQ(v.fields(), want.fields());
            }
        }
    }
}

TEST(StrSplit, InPlaceSplitOfAnOwnedItemIsRefused)
{
    Vec v(STR_VEC_OWN);
    ASSERT_EQ(str_split("a;b,c", ",", &v.v), 0);
    LogCapture cap;
    EXPECT_EQ(str_split_inplace(v.v.items[0], ";", &v.v), -1);
    EXPECT_EQ(v.fields(), (Fields{"a;b", "c"}));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "item of the vector")) << cap.dump();

    // Without ownership the items live in the private copy, which a split
    // in place keeps: cutting one of them there is allowed.
    Vec plain;
    ASSERT_EQ(str_split("a;b,c", ",", &plain.v), 0);
    EXPECT_EQ(str_split_inplace(plain.v.items[0], ";", &plain.v), 0);
    EXPECT_EQ(plain.fields(), (Fields{"a", "b"}));
}

// Splits agree with python's re.split over random texts and separator sets.
TEST(StrSplit, MatchesPythonReSplit)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    auto rows = run_python(R"PY(
import random, re
rnd = random.Random(1170)
for _ in range(3000):
    text = ''.join(rnd.choice('ab,;:') for _ in range(rnd.randint(0, 12)))
    seps = rnd.choice([',', ',;', ';:,', '::'])
    mx = rnd.randint(0, 4)
    if seps == '::':
        f = text.split('::', mx - 1) if mx else text.split('::')
    else:
        f = re.split('[' + re.escape(seps) + ']', text, maxsplit=max(mx - 1, 0) if mx else 0)
        if mx == 1:
            f = [text]
    print(' '.join(['x' + text.encode().hex(), 'x' + seps.encode().hex(), str(mx)] +
                   ['x' + x.encode().hex() for x in f]))
)PY");
    ASSERT_EQ(rows.size(), 3000u);
    for (const auto &row : rows) {
        std::string text = unhex(row[0].substr(1));
        std::string seps = unhex(row[1].substr(1));
        u32 mx = u32(std::stoul(row[2]));
        Fields want = unhex_fields(row, 3);
        Vec v;
        u32 flags = seps == "::" ? STR_SPLIT_SEP_STR : 0;
        ASSERT_EQ(str_split_copy_imp(text.c_str(), seps.c_str(), mx, flags, &v.v), 0);
        EXPECT_EQ(v.fields(), want) << "[" << text << "] seps [" << seps << "] max " << mx;
    }
}

TEST(StrSplit, QuoteAwareSplit)
{
    struct {
        const char *text;
        const char *quotes;
        int rc;
        Fields want;
    } rows[] = {
        {"a,\"b,c\",d", "\"", 0, {"a", "b,c", "d"}},
        {"a,\"b,c\",d\"", "\"", -1, {}},
        {"a,'b,c',\"d,e\"", "\"'", 0, {"a", "b,c", "d,e"}},
        {"a,b", "\"", 0, {"a", "b"}},
        {"a,b", NULL, 0, {"a", "b"}},
        {"a,,b,", "\"", 0, {"a", "", "b", ""}}, // no quotes: a plain split
        {"\"a\",,b,", "\"", 0, {"a", "", "b"}}, // an empty last field is left out
        {"x\"a,b\"y,z", "\"", 0, {"x\"a,b\"y", "z"}},
        {"\"\"\"\"", "\"", 0, {"\"\""}},
        // An empty quoted text closes again: the separator behind it counts.
        {"set a \"\",show x", "\"", 0, {"set a \"\"", "show x"}},
        {"'',x", "'", 0, {"", "x"}},
        {"\"say \"\"hi\"\"\",x", "\"", 0, {"say \"\"hi\"\"", "x"}},
        // Quote kinds are counted together: an apostrophe inside double
        // quotes unbalances the text.
        {"echo \"it's\"", "\"'", -1, {}},
    };
    for (const auto &r : rows) {
        LogCapture cap;
        Vec v;
        EXPECT_EQ(str_split_escape(r.text, ",", r.quotes, &v.v), r.rc) << r.text;
        if (r.rc == 0) {
            EXPECT_EQ(v.fields(), r.want) << r.text;
        }
        // Unpaired quotes are the caller's to tell: a console prints one
        // line of its own, and a log line here would stand before it.
        EXPECT_EQ(cap.size(), 0u) << r.text << "\n" << cap.dump();
    }
    Vec skip(STR_VEC_NO_EMPTY);
    ASSERT_EQ(str_split_escape("a,,\"b c\"", ",", "\"", &skip.v), 0);
    EXPECT_EQ(skip.fields(), (Fields{"a", "b c"}));
}

// Where fields are plain or wholly quoted, the split is the one python's csv
// reader gives.
TEST(StrSplit, QuoteAwareSplitMatchesPythonCsv)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    auto rows = run_python(R"PY(
import csv, random
rnd = random.Random(1171)
for _ in range(2000):
    fields = []
    for i in range(rnd.randint(1, 5)):
        if rnd.random() < 0.5:
            fields.append('"' + ''.join(rnd.choice('ab ,') for _ in range(rnd.randint(1, 5))) + '"')
        else:
            fields.append(''.join(rnd.choice('ab ') for _ in range(rnd.randint(0 if i else 1, 4))))
    if fields[-1] == '':
        fields[-1] = 'z'
    line = ','.join(fields)
    got = next(csv.reader([line]))
    print(' '.join(['x' + line.encode().hex()] + ['x' + x.encode().hex() for x in got]))
)PY");
    ASSERT_EQ(rows.size(), 2000u);
    for (const auto &row : rows) {
        std::string line = unhex(row[0].substr(1));
        Fields want = unhex_fields(row, 1);
        Vec v;
        ASSERT_EQ(str_split_escape(line.c_str(), ",", "\"", &v.v), 0) << line;
        EXPECT_EQ(v.fields(), want) << "[" << line << "]";
    }
}

TEST(StrSplit, RejoinNeverGrowsTheText)
{
    char same[] = "a;b;;c";
    EXPECT_EQ(str_rejoin_sep(same, ";"), 0);
    EXPECT_STREQ(same, "a;b;;c");
    char mixed[] = "a,b;c";
    EXPECT_EQ(str_rejoin_sep(mixed, ";"), 0);
    EXPECT_STREQ(mixed, "a,b;c");

    LogCapture cap;
    char lines[] = "a\nb\nc";
    EXPECT_EQ(str_rejoin_sep(lines, "\r\n"), -1);
    EXPECT_STREQ(lines, "a\nb\nc");
    char none[] = "abc";
    EXPECT_EQ(str_rejoin_sep(none, "\r\n"), 0);
    EXPECT_STREQ(none, "abc");
}
