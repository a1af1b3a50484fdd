// The line editor's parts that need no terminal: key decoding, editing on a
// buffer, the history ring and its patterns, the completion store. The
// terminal loop (line_editor.cpp) puts them together.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "libline/line.h"

namespace line
{

// Key codes: a plain byte is itself; named keys sit above the byte range;
// Alt and Ctrl are flags on either.
enum : int {
    KEY_BACKSPACE = 8,
    KEY_TAB = 9,
    KEY_ESC = 27,
    KEY_UP = 0x1001,
    KEY_DOWN,
    KEY_RIGHT,
    KEY_LEFT,
    KEY_HOME,
    KEY_END,
    KEY_INSERT,
    KEY_DELETE,
    KEY_PGUP,
    KEY_PGDN,
    KEY_F1,
    KEY_F2,
    KEY_F3,
    KEY_F4,
    KEY_NONE = 0x1fff, // an escape sequence that names no key
    KEY_ALT = 0x10000,
    KEY_CTRL = 0x20000,
};

inline constexpr int ctrl(char c)
{
    return c & 0x1f;
}

struct keypress_t {
    int code; // KEY_NONE for an unknown sequence, -1 at end of input
    bool seq; // came from an escape sequence (unbound ones are ignored)
};

// Reads one byte (0-255), or -1 at end of input.
struct byte_source {
    virtual int next() = 0;
    virtual ~byte_source() = default;
};

// Decodes one key from the bytes of src.
keypress_t key_decode(byte_source &src);

// Bytes from a string, for tests and replays; -1 once they are used up.
struct string_source : byte_source {
    std::string_view s;
    size_t at = 0;
    explicit string_source(std::string_view v) : s(v) {}
    int next() override { return at < s.size() ? (unsigned char)s[at++] : -1; }
};

// ---- editing on a caller's buffer -------------------------------------

inline constexpr int CUT_SIZE = 4096;
inline constexpr int DELIM_SIZE = 64;

// Process-wide editor settings shared by the editing operations.
struct shared_t {
    char cut[CUT_SIZE] = "";
    char delims[DELIM_SIZE] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
};
shared_t &shared();

// One line being edited in buf (size bytes, always NUL-terminated).
struct edit_t {
    char *buf;
    int size;
    int len;
    int pos;
};

// Starts an edit on buf, keeping its text (cut to size - 1) when keep.
void edit_init(edit_t &e, char *buf, int size, bool keep);
bool is_delim(char c);

bool edit_insert(edit_t &e, char c);             // false when the line is full
void edit_set(edit_t &e, std::string_view text); // replaces the line, cursor at its end
void edit_left(edit_t &e);
void edit_right(edit_t &e);
void edit_word_left(edit_t &e);
void edit_word_right(edit_t &e);
void edit_backspace(edit_t &e);
void edit_delete(edit_t &e);
void edit_upper_word(edit_t &e);
void edit_lower_word(edit_t &e);
void edit_capitalize_word(edit_t &e);
void edit_delete_blanks(edit_t &e);
void edit_transpose(edit_t &e);
// Cuts [from, to) into the cut buffer; the cursor goes to from.
void edit_cut(edit_t &e, int from, int to);
void edit_cut_to_end(edit_t &e);
void edit_cut_to_start(edit_t &e);
void edit_cut_line(edit_t &e);
void edit_cut_word_left(edit_t &e);
void edit_cut_word_right(edit_t &e);
void edit_cut_to_blank(edit_t &e);
bool edit_paste(edit_t &e); // false when the result would not fit
// Applies an editing key (moves, case changes, cuts, paste, Alt-R); false
// when k is no such key.
bool edit_apply_key(edit_t &e, int k);
// Drops one trailing blank (the accepted form of a line).
void edit_accept_trim(edit_t &e);

// ---- history ------------------------------------------------------------

inline constexpr int HIST_SLOTS = 256;
inline constexpr int HIST_LINE = 4096;

void history_add(const char *line);
u32 history_count();
// A copy of the line in a slot (0-255, slot count % 256 is the oldest kept);
// "" for an empty slot.
std::string history_slot(int slot);

// Patterns of a search: lower-case, at most 16.
struct patterns_t {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
};
patterns_t patterns_parse(const char *text);
bool patterns_match(const patterns_t &p, const char *line);

// ---- completion -----------------------------------------------------------

inline constexpr int COMP_MAX = 1024;
inline constexpr int COMP_WORD = 64;
inline constexpr int COMP_HELP = 256;
inline constexpr int COMP_HINT = 128;

struct candidate_t {
    char word[COMP_WORD];
    u32 word_color;
    char help[COMP_HELP];
    u32 help_color;
};

} // namespace line

struct line_completion_t {
    int count = 0;
    line::candidate_t cand[line::COMP_MAX];
    char hint[line::COMP_HINT] = "";
    u32 hint_color = 0;
};

namespace line
{

void completion_reset(line_completion_t &store);
// The longest common prefix of all candidate words.
std::string completion_prefix(const line_completion_t &store);
// Tab on the line in e: replaces the longest end of the line that begins the
// first candidate by the common prefix, a blank after a single candidate.
// false when the line stays as it was.
bool completion_apply(edit_t &e, const line_completion_t &store);

// ---- output and paging -------------------------------------------------------

// Starts a new listing: the pager counts its rows from 0.
void paging_reset();

// ---- output -----------------------------------------------------------------

// The select-graphic-rendition text of a colour word ("" for none).
std::string color_seq(u32 color);
// Length of text as shown (escape sequences take no room).
int visible_len(const char *text);

// Where the cursor of a line drawn after a prompt sits.
struct place_t {
    int row;
    int col;
};
inline place_t place_of(int plen, int pos, int cols)
{
    return place_t{(plen + pos) / cols, (plen + pos) % cols};
}

} // namespace line
