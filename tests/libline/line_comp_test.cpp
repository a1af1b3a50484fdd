// The completion store and what Tab makes of the line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "line_internal.h"

using namespace line;

namespace
{

struct tab_case {
    const char *line;
    std::vector<const char *> words;
    const char *want;
};

TEST(LineCompletion, TabCompletesTheLine)
{
    const tab_case k[] = {
        {"sh", {"show"}, "show "},
        {"s", {"show", "set", "system"}, "s"},
        {"sy", {"system", "sync"}, "sy"},
        {"sys", {"system", "systemd"}, "system"},
        {"set ", {"log.level", "log.file"}, "set log."},
        {"set log.l", {"log.level"}, "set log.level "},
        {"set log.level ", {"debug"}, "set log.level debug "},
        {"", {"a", "b"}, ""},
        {"x", {}, "x"},
    };
    auto store = std::make_unique<line_completion_t>();
    for (const tab_case &c : k) {
        completion_reset(*store);
        for (const char *w : c.words)
            line_completion_add2(store.get(), w, nullptr);
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.line);
        edit_t e;
        edit_init(e, buf, sizeof buf, true);
        completion_apply(e, *store);
        EXPECT_STREQ(buf, c.want) << c.line;
        EXPECT_EQ(e.pos, e.len) << c.line;
    }
}

TEST(LineCompletion, ResultMustFitTheBuffer)
{
    auto store = std::make_unique<line_completion_t>();
    completion_reset(*store);
    line_completion_add2(store.get(), "shutdown", nullptr);
    char buf[9] = "sh";
    edit_t e;
    edit_init(e, buf, sizeof buf, true);
    EXPECT_FALSE(completion_apply(e, *store)); // "shutdown " needs 10 bytes
    EXPECT_STREQ(buf, "sh");
}

TEST(LineCompletion, StoreBoundsItsFields)
{
    auto store = std::make_unique<line_completion_t>();
    completion_reset(*store);
    std::string word(100, 'w'), help(400, 'h'), hint(200, 'i');
    line_completion_add(store.get(), word.c_str(), 0x84, help.c_str(), 7);
    line_hint_set(store.get(), hint.c_str());
    ASSERT_EQ(store->count, 1);
    EXPECT_EQ(strlen(store->cand[0].word), (size_t)COMP_WORD - 1);
    EXPECT_EQ(strlen(store->cand[0].help), (size_t)COMP_HELP - 1);
    EXPECT_EQ(strlen(store->hint), (size_t)COMP_HINT - 1);
    EXPECT_EQ(store->cand[0].word_color, 0x84u);
    for (int i = 0; i < COMP_MAX + 10; i++)
        line_completion_add2(store.get(), "x", nullptr);
    EXPECT_EQ(store->count, COMP_MAX);
    line_completion_add(nullptr, "x", 0, nullptr, 0);
    line_hint_set(nullptr, "x");
}

TEST(LineCompletion, ColourWords)
{
    struct {
        u32 color;
        const char *want;
    } k[] = {
        {0, "\x1b[m"},
        {3, "\x1b[m\x1b[32m"},
        {0x83, "\x1b[m\x1b[92m"},
        {0x0402, "\x1b[m\x1b[31m\x1b[43m"},
        {0x8400, "\x1b[m\x1b[103m"},
        {0x10000 | 7, "\x1b[m\x1b[36m\x1b[4m"},
    };
    for (auto &c : k)
        EXPECT_EQ(color_seq(c.color), c.want) << c.color;
    EXPECT_EQ(visible_len("\x1b[32mdemo> \x1b[m"), 6);
    EXPECT_EQ(visible_len("abc"), 3);
}

} // namespace
