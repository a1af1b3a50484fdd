// The candidates the shell offers the line editor for a line typed so far.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libline/line.h"
#include "libsh/libsh.h"
#include "libsh/sh_internal.h"

namespace
{

struct Candidate {
    std::string word;
    u32 color;
    std::string help;
    u32 help_color;
    bool operator==(const Candidate &) const = default;
};

std::vector<Candidate> g_seen;

void record(line_completion_t *, const char *word, u32 color, const char *help, u32 help_color)
{
    g_seen.push_back({word, color, help ? help : "", help_color});
}

std::vector<std::string> words_for(const char *line)
{
    g_seen.clear();
    // The store is the editor's; the recorder never touches it.
    libsh_complete(line, reinterpret_cast<line_completion_t *>(&g_seen));
    std::vector<std::string> w;
    for (const Candidate &c : g_seen)
        w.push_back(c.word);
    return w;
}

class CompleteTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        libsh_opts_t opts = {"kpmo>"};
        ASSERT_EQ(libsh_init(&opts), 0);
        static dvar_t mode = {"ct.mode",
                              DVAR_KIND_ENUM,
                              "fast|slow|safe",
                              "a test option",
                              [](const char *, char *) { return 0; },
                              nullptr,
                              {}};
        ASSERT_EQ(libsh_dvar_add(&mode), 0);
    }
    void SetUp() override { g_sh_comp_add.store(record); }
    void TearDown() override { g_sh_comp_add.store(line_completion_add); }
};

TEST_F(CompleteTest, CommandNamesByPrefix)
{
    using V = std::vector<std::string>;
    struct Case {
        const char *line;
        V words;
    };
    const Case cases[] = {
        {"sh", V{"show"}},
        {"s", V{"show", "set", "source", "system2", "system3"}},
        {"un", V{"unalias", "unset"}},
        {"zz", V{}},
        {"", V{"show", "set", "call", "pwd", "alias", "unalias", "unset", "echo", "env", "source",
               "system2", "system3", "exit", "quit", "help", "?"}},
        // A word that is no command, followed by more: nothing.
        {"zz x", V{}},
        // A command without a completion function: nothing.
        {"pwd ", V{}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(words_for(c.line), c.words) << "[" << c.line << "]";
    // Colours: the first eight rows of the table differ from the rest; help
    // colours alternate by row.
    words_for("");
    ASSERT_EQ(g_seen.size(), 16u);
    EXPECT_EQ(g_seen[0], (Candidate{"show", 0x84, "Show the status of the program", 7}));
    EXPECT_EQ(g_seen[1].help_color, 8u);
    EXPECT_EQ(g_seen[7].color, 0x84u);
    EXPECT_EQ(g_seen[8], (Candidate{"env", 0x87, "Display all variables", 7}));
}

TEST_F(CompleteTest, RegistryNamesAndOptionValues)
{
    using V = std::vector<std::string>;
    struct Case {
        const char *line;
        V words;
    };
    const Case cases[] = {
        {"show ", V{"info", "memory", "llog", "dvar"}},
        {"show m", V{"memory"}},
        {"show memory ", V{}},
        {"call t", V{"thread_except", "tlog"}},
        {"set ct", V{"ct.mode"}},
        {"set ct.mode ", V{"fast", "slow", "safe"}},
        {"set ct.mode s", V{"slow", "safe"}},
        {"set log.level ", V{"verb", "dbg", "info", "noti", "warn", "err", "crit"}},
        {"set nosuch ", V{}},
        {"set ct.mode fast ", V{}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(words_for(c.line), c.words) << "[" << c.line << "]";
    }
    // A single name with an empty prefix comes first without colour too.
    g_seen.clear();
    const char *one[] = {"only"};
    libsh_complete_list(reinterpret_cast<line_completion_t *>(&g_seen), "", one, nullptr, 1);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0], (Candidate{"only", 0, "", 0}));
    EXPECT_EQ(g_seen[1], (Candidate{"only", 0x86, "", 0}));
}

} // namespace
