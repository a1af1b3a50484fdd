// Editing operations on a buffer: text, cursor and cut buffer after each.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "line_internal.h"

using namespace line;

namespace
{

struct edit_case {
    const char *name;
    const char *text;
    int pos;
    std::function<void(edit_t &)> op;
    const char *want;
    int want_pos;
};

void at_start(edit_t &e)
{
    e.pos = 0;
}

const std::vector<edit_case> &cases()
{
    static const std::vector<edit_case> c = {
        {"upper word at its start", "hello world", 0, edit_upper_word, "HELLO world", 5},
        {"upper from a delimiter", "hello world", 5, edit_upper_word, "hello WORLD", 11},
        {"lower word", "HELLO WORLD", 6, edit_lower_word, "HELLO world", 11},
        {"capitalize only the first letter", "hello world", 0, edit_capitalize_word, "Hello world",
         5},
        {"capitalize inside a word", "hello world", 2, edit_capitalize_word, "heLlo world", 5},
        {"word left from the end", "ls -l /tmp", 10, edit_word_left, "ls -l /tmp", 7},
        {"word left over delimiters", "one  two", 5, edit_word_left, "one  two", 0},
        {"word right", "one two three", 0, edit_word_right, "one two three", 3},
        {"word right over delimiters", "one two three", 3, edit_word_right, "one two three", 7},
        {"backspace", "abc", 2, edit_backspace, "ac", 1},
        {"backspace at start", "abc", 0, edit_backspace, "abc", 0},
        {"delete under cursor", "abc", 1, edit_delete, "ac", 1},
        {"delete at end", "abc", 3, edit_delete, "abc", 3},
        {"blanks around cursor", "a   b", 2, edit_delete_blanks, "ab", 1},
        {"transpose inside a word", "abcd", 1, edit_transpose, "bacd", 2},
        {"transpose at the end of a word", "ab cd", 2, edit_transpose, "ba cd", 2},
        {"transpose at the end of the line", "abcd", 4, edit_transpose, "abdc", 4},
        {"transpose leaves delimiters", "a b", 1, edit_transpose, "a b", 1},
        {"cut to end", "hello world", 5, edit_cut_to_end, "hello", 5},
        {"cut to start", "hello world", 6, edit_cut_to_start, "world", 0},
        {"cut line", "hello world", 3, edit_cut_line, "", 0},
        {"cut word left", "cat /var/log", 12, edit_cut_word_left, "cat /var/", 9},
        {"cut word right", "cat /var/log", 3, edit_cut_word_right, "cat/log", 3},
        {"cut to blank", "cat /var/log", 12, edit_cut_to_blank, "cat ", 4},
        {"cut to blank over blanks", "cat /var  ", 10, edit_cut_to_blank, "cat ", 4},
        {"accept drops one blank", "ab  ", 4, edit_accept_trim, "ab ", 3},
        {"accept keeps other text", "ab", 2, edit_accept_trim, "ab", 2},
        {"home", "abc", 2, at_start, "abc", 0},
    };
    return c;
}

TEST(LineEdit, OperationsOnText)
{
    for (const edit_case &c : cases()) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.text);
        edit_t e;
        edit_init(e, buf, sizeof buf, true);
        e.pos = c.pos;
        c.op(e);
        EXPECT_STREQ(buf, c.want) << c.name;
        EXPECT_EQ(e.len, (int)strlen(c.want)) << c.name;
        EXPECT_EQ(e.pos, c.want_pos) << c.name;
    }
}

TEST(LineEdit, CutThenPasteRestores)
{
    using op_t = void (*)(edit_t &);
    struct {
        int pos;
        op_t cut;
    } k[] = {{5, edit_cut_to_end},     {0, edit_cut_line},       {6, edit_cut_to_start},
             {11, edit_cut_word_left}, {0, edit_cut_word_right}, {11, edit_cut_to_blank}};
    for (auto &c : k) {
        char buf[32] = "hello world";
        edit_t e;
        edit_init(e, buf, sizeof buf, true);
        e.pos = c.pos;
        c.cut(e);
        EXPECT_STRNE(buf, "hello world");
        EXPECT_TRUE(edit_paste(e));
        EXPECT_STREQ(buf, "hello world");
    }
}

TEST(LineEdit, FullLineTakesNoMore)
{
    char buf[8];
    edit_t e;
    edit_init(e, buf, sizeof buf, false);
    for (char c : std::string("abcdefghij"))
        edit_insert(e, c);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_FALSE(edit_insert(e, 'x'));
    // A paste that would not fit leaves the line as it is.
    snprintf(shared().cut, CUT_SIZE, "xy");
    e.pos = 2;
    edit_backspace(e);
    EXPECT_FALSE(edit_paste(e));
    EXPECT_STREQ(buf, "acdefg");
    EXPECT_TRUE(edit_insert(e, 'b'));
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(LineEdit, InitialTextIsCutToTheBuffer)
{
    // No terminating NUL within size: the start must not read past it.
    char buf[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    edit_t e;
    edit_init(e, buf, sizeof buf, true);
    EXPECT_EQ(e.len, 5);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(e.pos, 5);
    char empty[4] = "xyz";
    edit_init(e, empty, sizeof empty, false);
    EXPECT_STREQ(empty, "");
}

TEST(LineEdit, CutBufferHoldsAtMost4095)
{
    std::vector<char> buf(6000);
    edit_t e;
    edit_init(e, buf.data(), (int)buf.size(), false);
    for (int i = 0; i < 5000; i++)
        edit_insert(e, (char)('a' + i % 26));
    edit_cut_line(e);
    EXPECT_EQ(strlen(shared().cut), (size_t)CUT_SIZE - 1);
    EXPECT_EQ(e.len, 0);
}

TEST(LineEdit, DelimitersAreASetting)
{
    char buf[32] = "a.b c";
    edit_t e;
    edit_init(e, buf, sizeof buf, true);
    edit_word_left(e);
    EXPECT_EQ(e.pos, 4);
    line_delimiter_set(" ");
    e.pos = 3;
    edit_word_left(e);
    EXPECT_EQ(e.pos, 0);
    line_delimiter_set(" !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    e.pos = 3;
    edit_word_left(e);
    EXPECT_EQ(e.pos, 2);
}

// Any key sequence on any buffer size keeps the line a NUL-terminated text
// of printable characters inside the buffer, and the cursor on it (ASan
// watches the buffer's edges: it is allocated to its exact size).
TEST(LineEdit, RandomKeysKeepTheLineInItsBuffer)
{
    const int keys[] = {ctrl('B'),
                        KEY_LEFT,
                        ctrl('F'),
                        KEY_RIGHT,
                        KEY_ALT | 'b',
                        KEY_ALT | KEY_LEFT,
                        KEY_CTRL | KEY_LEFT,
                        KEY_ALT | 'f',
                        KEY_CTRL | KEY_RIGHT,
                        ctrl('A'),
                        KEY_HOME,
                        ctrl('E'),
                        KEY_END,
                        KEY_BACKSPACE,
                        KEY_DELETE,
                        KEY_ALT | 'u',
                        KEY_ALT | 'l',
                        KEY_ALT | 'c',
                        KEY_ALT | '\\',
                        ctrl('T'),
                        ctrl('K'),
                        KEY_CTRL | KEY_END,
                        ctrl('U'),
                        KEY_ALT | KEY_HOME,
                        ctrl('X'),
                        KEY_ALT | KEY_BACKSPACE,
                        ctrl('_'),
                        KEY_ALT | 'd',
                        KEY_CTRL | KEY_DELETE,
                        ctrl('W'),
                        ctrl('Y'),
                        ctrl('V'),
                        KEY_INSERT,
                        KEY_ALT | 'r'};
    std::mt19937 rng(20261215);
    for (int size = 2; size <= 40; size++) {
        auto buf = std::make_unique<char[]>((size_t)size);
        buf[0] = '\0';
        edit_t e;
        edit_init(e, buf.get(), size, true);
        for (int step = 0; step < 3000; step++) {
            int r = (int)(rng() % 100);
            if (r < 45) {
                edit_insert(e, " a-b.C/d"[rng() % 8]);
            } else {
                EXPECT_TRUE(edit_apply_key(e, keys[rng() % (sizeof keys / sizeof keys[0])]));
            }
            ASSERT_LE(e.len, size - 1);
            ASSERT_EQ((int)strlen(buf.get()), e.len);
            ASSERT_GE(e.pos, 0);
            ASSERT_LE(e.pos, e.len);
            ASSERT_LT(strlen(shared().cut), (size_t)CUT_SIZE);
        }
    }
    EXPECT_FALSE(edit_apply_key(*std::make_unique<edit_t>(), 'a'));
}

} // namespace
