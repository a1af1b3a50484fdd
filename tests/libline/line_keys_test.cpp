// Key decoding from the bytes terminals send.
#include <gtest/gtest.h>

#include "line_internal.h"

using namespace line;

namespace
{

struct key_case {
    const char *bytes;
    int code;
    bool seq;
};

const key_case k_keys[] = {
    {"a", 'a', false},
    {"\x01", ctrl('A'), false},
    {"\x7f", KEY_BACKSPACE, false},
    {"\x08", KEY_BACKSPACE, false},
    {"\x1e", 30, false},
    {"\x1b[A", KEY_UP, true},
    {"\x1b[B", KEY_DOWN, true},
    {"\x1b[C", KEY_RIGHT, true},
    {"\x1b[D", KEY_LEFT, true},
    {"\x1b[H", KEY_HOME, true},
    {"\x1b[F", KEY_END, true},
    {"\x1b[1~", KEY_HOME, true},
    {"\x1b[2~", KEY_INSERT, true},
    {"\x1b[3~", KEY_DELETE, true},
    {"\x1b[4~", KEY_END, true},
    {"\x1b[5~", KEY_PGUP, true},
    {"\x1b[6~", KEY_PGDN, true},
    {"\x1b[0~", KEY_NONE, true},
    {"\x1b[1;5A", KEY_CTRL | KEY_UP, true},
    {"\x1b[1;3D", KEY_ALT | KEY_LEFT, true},
    {"\x1b[1;5H", KEY_CTRL | KEY_HOME, true},
    {"\x1b[1;5F", KEY_CTRL | KEY_END, true},
    {"\x1b[3;5~", KEY_CTRL | KEY_DELETE, true},
    {"\x1b[1;2A", KEY_NONE, true}, // Shift is no modifier of ours
    {"\x1b[2x", '2', true},
    {"\x1b[[A", KEY_F1, true},
    {"\x1b[[D", KEY_F4, true},
    {"\x1bOP", KEY_F1, true},
    {"\x1bOS", KEY_F4, true},
    {"\x1bOA", KEY_CTRL | KEY_UP, true},
    {"\x1bOD", KEY_CTRL | KEY_LEFT, true},
    {"\x1bOx", KEY_NONE, true},
    {"\x1b[Z", KEY_NONE, true},
    {"\x1b\x1b[A", KEY_ALT | KEY_UP, true},
    {"\x1b\x1b[3~", KEY_ALT | KEY_DELETE, true},
    {"\x1b\x1b[H", KEY_ALT | KEY_HOME, true},
    {"\x1b\x1b\x7f", KEY_ALT | KEY_BACKSPACE, true},
    {"\x1b\x1b"
     "x",
     KEY_ALT | 'x', true},
    {"\x1b\x1b[5~", KEY_PGUP, true},
    {"\x1b"
     "b",
     KEY_ALT | 'b', true},
    {"\x1b\x7f", KEY_ALT | KEY_BACKSPACE, true},
    {"\x1b<", KEY_ALT | '<', true},
};

TEST(LineKeys, DecodesEachSequenceWhole)
{
    for (const key_case &c : k_keys) {
        std::string bytes = std::string(c.bytes) + "z";
        string_source src(bytes);
        keypress_t k = key_decode(src);
        EXPECT_EQ(k.code, c.code) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(k.seq, c.seq) << testing::PrintToString(std::string(c.bytes));
        // The sequence is consumed exactly: the next key is the trailing z.
        EXPECT_EQ(key_decode(src).code, 'z') << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(LineKeys, EndOfInputInsideASequence)
{
    for (const char *cut : {"", "\x1b", "\x1b[", "\x1b[1", "\x1b[1;", "\x1b[1;5", "\x1bO", "\x1b[[",
                            "\x1b\x1b", "\x1b\x1b["}) {
        string_source src(cut);
        EXPECT_EQ(key_decode(src).code, -1) << testing::PrintToString(std::string(cut));
    }
}

} // namespace
