// The history ring and its search patterns.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_internal.h"

using namespace line;

namespace
{

std::string listing(const char *patterns, int numbers)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    line_history_show(f, patterns, numbers, 0, 0);
    fclose(f);
    std::string r(text, size);
    free(text);
    return r;
}

class LineHistory : public testing::Test
{
  protected:
    void SetUp() override { line_history_clear(); }
    void TearDown() override { line_history_clear(); }
};

TEST_F(LineHistory, StoresDistinctLines)
{
    for (const char *l : {"ls", "ls", "", "history", "pwd", "ls"})
        history_add(l);
    EXPECT_EQ(history_count(), 3u);
    EXPECT_EQ(listing(nullptr, 1), "   1  ls\n   2  pwd\n   3  ls\n");
    EXPECT_EQ(listing("", 0), "ls\npwd\nls\n");
}

TEST_F(LineHistory, KeepsTheNewest256)
{
    for (int i = 1; i <= 300; i++)
        history_add(("line " + std::to_string(i)).c_str());
    EXPECT_EQ(history_count(), 300u);
    std::string l = listing(nullptr, 0);
    EXPECT_EQ(l.substr(0, 8), "line 45\n");
    EXPECT_NE(l.find("line 300\n"), std::string::npos);
    EXPECT_EQ(l.find("line 44\n"), std::string::npos);
    // The oldest line kept sits where the next one will go.
    EXPECT_EQ(history_slot(300 % HIST_SLOTS), "line 45");
    EXPECT_EQ(history_slot(299 % HIST_SLOTS), "line 300");
}

TEST_F(LineHistory, LongLinesAreCut)
{
    std::string big(5000, 'x');
    history_add(big.c_str());
    EXPECT_EQ(history_slot(0).size(), (size_t)HIST_LINE - 1);
    // The same first 4095 characters count as the newest line again.
    history_add((big + "y").c_str());
    EXPECT_EQ(history_count(), 1u);
}

TEST_F(LineHistory, PatternsChooseLines)
{
    for (const char *l : {"ls /var", "ls /tmp/x", "cat /TMP/a", "SELECT a FROM t WHERE b",
                          "select a from t where b order by c", "select x from t where y limit 3",
                          "echo \"quoted\""})
        history_add(l);
    struct {
        const char *patterns;
        const char *want;
    } k[] = {
        {"ls -tmp", "ls /var\n"},
        {"tmp", "ls /tmp/x\ncat /TMP/a\n"},
        {"  TMP   cat  ", "cat /TMP/a\n"},
        {"\"select a\" where -\"order by\" -limit", "SELECT a FROM t WHERE b\n"},
        {"-\"from t\" -ls", "cat /TMP/a\necho \"quoted\"\n"},
        {"\"quoted", "echo \"quoted\"\n"},
        {"nothing", ""},
        {"-", "ls /var\nls /tmp/x\ncat /TMP/a\nSELECT a FROM t WHERE b\n"
              "select a from t where b order by c\nselect x from t where y limit 3\n"
              "echo \"quoted\"\n"},
    };
    for (auto &c : k)
        EXPECT_EQ(listing(c.patterns, 0), c.want) << c.patterns;
}

TEST_F(LineHistory, SelectFindsTheNumberedMatch)
{
    for (const char *l : {"ls a", "pwd", "ls b", "ls c"})
        history_add(l);
    EXPECT_EQ(line_history_show(nullptr, "ls", 0, 0, 0), 3);
    int slot = line_history_show(nullptr, "ls", 0, 2, 0);
    ASSERT_GT(slot, 0);
    EXPECT_EQ(history_slot(slot - 1), "ls b");
    EXPECT_EQ(line_history_show(nullptr, "ls", 0, 4, 0), 0);
}

TEST_F(LineHistory, AtMostSixteenPatterns)
{
    std::string p;
    for (int i = 0; i < 16; i++)
        p += "a ";
    patterns_t parsed = patterns_parse((p + "zzz").c_str());
    EXPECT_EQ(parsed.include.size(), 16u);
    history_add("a");
    EXPECT_EQ(listing((p + "zzz").c_str(), 0), "a\n");
}

TEST_F(LineHistory, ListsWhileAnotherThreadAdds)
{
    constexpr int PER_THREAD = 500;
    auto adder = [](char tag) {
        for (int i = 0; i < PER_THREAD; i++)
            history_add((std::string(1, tag) + std::to_string(i)).c_str());
    };
    std::thread a(adder, 'a'), b(adder, 'b');
    const std::regex row(R"( *\d+  [ab]\d+)");
    int listings = 0;
    while (history_count() < 2 * PER_THREAD || listings < 10) {
        std::string l = listing(nullptr, 1);
        std::istringstream in(l);
        std::string r;
        int rows = 0;
        while (std::getline(in, r)) {
            ASSERT_TRUE(std::regex_match(r, row)) << r;
            rows++;
        }
        ASSERT_LE(rows, HIST_SLOTS);
        listings++;
    }
    a.join();
    b.join();
    EXPECT_EQ(history_count(), 2u * PER_THREAD);
}

TEST(LineTerminal, OffATerminalTheCursorIsUnknown)
{
    // The test's standard input is no terminal under ctest.
    if (isatty(STDIN_FILENO))
        GTEST_SKIP() << "standard input is a terminal";
    int row = 7, col = 7;
    EXPECT_EQ(line_cursor_get(&row, &col), -1);
    EXPECT_EQ(row, 7);
    int rows = 0, cols = 0;
    line_screen_get(&rows, &cols);
    EXPECT_GE(rows, 2);
    EXPECT_GE(cols, 2);
}

TEST(LinePaging, SetReturnsThePreviousState)
{
    EXPECT_EQ(line_paging_set(0), 1); // on by default
    EXPECT_EQ(line_paging_set(0), 0);
    // Off, or off a terminal, nothing pauses.
    EXPECT_EQ(line_paging_check(100000), 0);
    EXPECT_EQ(line_paging_set(1), 0);
    EXPECT_EQ(line_paging_set(1), 1);
}

} // namespace
