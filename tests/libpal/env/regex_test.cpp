// Regular expressions: a table of matches checked against grep -E (the same
// C library engine), and the replace-all.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/regex/os_regex.h"
#include "support/log_capture.h"

namespace
{

// 1 when grep -E finds the pattern in the one-line text, 0 otherwise.
int grep_match(const char *pattern, const char *text, bool icase)
{
    std::string cmd = std::string("printf '%s' '") + text + "' | grep -qE" + (icase ? "i" : "") +
                      " -e '" + pattern + "'";
    return system(cmd.c_str()) == 0 ? 1 : 0;
}

std::string replace(const char *text, const char *pattern, const char *repl)
{
    char *r = cns_reg(text, pattern, repl);
    if (!r)
        return "<null>";
    std::string s = r;
    os_free(r);
    return s;
}

} // namespace

TEST(Regex, MatchesLikeGrep)
{
    struct Case {
        const char *pattern;
        const char *text;
        int icase;
        int want;
    } cases[] = {
        {"^ab", "xab", 0, 0},
        {"ab", "XAB", 1, 1},
        {"ab", "XAB", 0, 0},
        {"a.c", "abc", 0, 1},
        {"^[0-9]+$", "12345", 0, 1},
        {"^[0-9]+$", "12a45", 0, 0},
        {"(foo|bar)baz", "barbaz", 0, 1},
        {"x{2,3}", "axxb", 0, 1},
        {"x{4}", "axxxb", 0, 0},
        {"\\.log$", "kp.log", 0, 1},
        {"\\.log$", "kp.logs", 0, 0},
    };
    bool have_grep = system("grep -V >/dev/null 2>&1") == 0;
    for (const auto &c : cases) {
        EXPECT_EQ(regmatch_imp(c.pattern, c.text, c.icase), c.want) << c.pattern << " " << c.text;
        if (have_grep) {
            EXPECT_EQ(grep_match(c.pattern, c.text, c.icase), c.want) << c.pattern;
        }
        EXPECT_EQ(c.icase ? os_regmatch_icase(c.text, c.pattern) : os_regmatch(c.text, c.pattern),
                  c.want);
    }
    // Newline-sensitive: '^' matches after a line break.
    EXPECT_EQ(os_regmatch("one\ntwo", "^two"), 1);
    EXPECT_EQ(os_regmatch("one\ntwo", "one.two"), 0);
}

TEST(Regex, BadPattern)
{
    LogCapture cap;
    EXPECT_EQ(regmatch_imp("(", "x(", 0), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "regcomp")) << cap.dump();
    cap.clear();
    EXPECT_EQ(cns_reg("abc", "(", "x"), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", ": regex '('")) << cap.dump();
}

TEST(Regex, ReplaceAll)
{
    struct Case {
        const char *text, *pattern, *repl, *want;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"a-b-c", "x", "+", "a-b-c"},
        {"aaa", "a", "aa", "aaaaaa"},  // replaced text is not searched again
        {"aaa", "^a", "b", "baa"},     // '^' only at the start of the text
        {"abc", "b*", "", "ac"},       // empty matches end (as python re.sub)
        {"abc", "x*", "-", "-a-b-c-"}, // empty match at every place
        {"same", "s", "s", "same"},    // equal pattern and replacement
        {"k=v; k=w", "k=[a-z]", "K", "K; K"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(replace(c.text, c.pattern, c.repl), c.want) << c.text << " " << c.pattern;
}
