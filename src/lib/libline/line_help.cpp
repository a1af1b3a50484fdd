// The texts of the F1 help.
#include <stdio.h>
#include <string.h>

#include <string>

#include "line_help.h"
#include "libline/line.h"
#include "line_internal.h"

namespace line
{

namespace
{

struct help_row_t {
    const char *keys;
    const char *help; // "" on a continuation row
};

struct help_section_t {
    const char *title;
    const help_row_t *rows;
    size_t n;
};

const help_row_t k_misc[] = {
    {"F1", "Show edit shortcuts help."},
    {"Ctrl-^", "Enter keyboard debugging mode."},
};

const help_row_t k_move[] = {
    {"Ctrl-B, Left", "Move back a character."},
    {"Ctrl-F, Right", "Move forward a character."},
    {"Up", "Move cursor to up line. (For multiple lines)"},
    {"  Esc+Up, Ctrl-Up,", "(Ctrl-Up, Alt-Up only supports Windows/Xterm)"},
    {"  Alt-Up", ""},
    {"Down", "Move cursor to down line. (For multiple lines)"},
    {"  Esc+Down, Ctrl-Down,", "(Ctrl-Down, Alt-Down only support Windows/Xterm)"},
    {"  Alt-Down", ""},
    {"Alt-B, Esc+Left,", "Move back a word."},
    {"  Ctrl-Left, Alt-Left", ""},
    {"Alt-F, Esc+Right,", "Move forward a word."},
    {"  Ctrl-Right, Alt-Right", ""},
    {"Ctrl-A, Home", "Move cursor to start of line."},
    {"Ctrl-E, End", "Move cursor to end of line."},
    {"Ctrl-L", "Clear screen and redisplay line."},
};

const help_row_t k_edit[] = {
    {"Ctrl-H, Backspace", "Delete character before cursor."},
    {"Ctrl-D, Delete", "Delete character under cursor."},
    {"Alt-U", "Uppercase current or following word."},
    {"Alt-L", "Lowercase current or following word."},
    {"Alt-C", "Capitalize current or following word."},
    {"Alt-\\", "Delete whitespace around cursor."},
    {"Ctrl-T", "Transpose character."},
};

const help_row_t k_cut[] = {
    {"Ctrl-K, Esc+End,", "Cut from cursor to end of line."},
    {"  Ctrl-End, Alt-End", ""},
    {"Ctrl-U, Esc+Home,", "Cut from start of line to cursor."},
    {"  Ctrl-Home, Alt-Home", ""},
    {"Ctrl-X", "Cut whole line."},
    {"Alt-Backspace,", "Cut word to left of cursor."},
    {"  Esc+Backspace,", ""},
    {"  Ctrl-Backspace", ""},
    {"Alt-D, Esc+Delete,", "Cut word following cursor."},
    {"  Alt-Delete,", ""},
    {"  Ctrl-Delete", ""},
    {"Ctrl-W", "Cut to left till whitespace (not word)."},
    {"Ctrl-Y, Ctrl-V, Insert", "Paste last cut text."},
};

const help_row_t k_complete[] = {
    {"Tab, Ctrl-I", "Autocomplete."},
    {"Alt-=, Alt-?", "List possible completions."},
};

const help_row_t k_history[] = {
    {"Ctrl-P, Up", "Fetch previous line in history."},
    {"Ctrl-N, Down", "Fetch next line in history."},
    {"Alt-<, Page Up", "Move to first line in history."},
    {"Alt->, Page Down", "Move to end of input history."},
    {"Ctrl-R, Ctrl-S", "Search history."},
    {"F4", "Search history with current input."},
    {"F1", "Show search help when in search mode."},
    {"F2", "Show history."},
    {"F3", "Clear history (need confirm)."},
};

const help_row_t k_control[] = {
    {"Enter, Ctrl-J, Ctrl-M", "EOL and accept line."},
    {"Ctrl-C, Ctrl-G", "EOF and abort line."},
    {"Ctrl-D", "EOF if line is empty."},
    {"Alt-R", "Revert line."},
    {"Ctrl-Z", "Suspend Job. (Linux Only, fg will resume edit)"},
};

#define SECTION(t, r)                                                                              \
    {                                                                                              \
        t, r, sizeof(r) / sizeof((r)[0])                                                           \
    }
const help_section_t k_sections[] = {
    SECTION(" Misc Commands", k_misc),         SECTION(" Move Commands", k_move),
    SECTION(" Edit Commands", k_edit),         SECTION(" Cut&Paste Commands", k_cut),
    SECTION(" Complete Commands", k_complete), SECTION(" History Commands", k_history),
    SECTION(" Control Commands", k_control),
};
#undef SECTION

const char *const k_notes[] = {
    "* If the Alt key does not work, press Esc first and then the key: Esc B is Alt-B.",
    "* In a line of several rows Up and Down move the cursor between the rows; "
    "use Ctrl-P and Ctrl-N for the history there.",
};

const char *const k_pattern_help[] = {
    "Patterns are separated by ' ', patter match is case insensitive:",
    "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)",
    "    select:   choose line including 'select'",
    "    -select:  choose line excluding 'select'",
    "    \"select from\":  choose line including 'select from'",
    "    -\"select from\": choose line excluding 'select from'",
    "Example:",
    "    \"select from\" where -\"order by\" -limit",
    "      choose lines including 'select from' and 'where',",
    "      and excluding 'order by' and 'limit'",
};

constexpr int KEYS_W = 25;
constexpr int HELP_W = 50;

// false when the pager was told to stop.
bool put(const std::string &l)
{
    fwrite(l.data(), 1, l.size(), stdout);
    fputc('\n', stdout);
    return line_paging_check((int)l.size()) != 1;
}

std::string cell(const char *text, int width)
{
    std::string s = " ";
    s += text;
    if ((int)s.size() < width)
        s.append((size_t)width - s.size(), ' ');
    return s;
}

} // namespace

void help_print(bool pattern)
{
    paging_reset();
    if (pattern) {
        for (const char *l : k_pattern_help)
            if (!put(l))
                break;
        fflush(stdout);
        return;
    }
    std::string rule = "+" + std::string(KEYS_W, '-') + "+" + std::string(HELP_W, '-') + "+";
    for (const help_section_t &s : k_sections) {
        if (!put(s.title) || !put(rule))
            goto done;
        for (size_t i = 0; i < s.n; i++)
            if (!put("|" + cell(s.rows[i].keys, KEYS_W) + "|" + cell(s.rows[i].help, HELP_W) + "|"))
                goto done;
        if (!put(rule))
            goto done;
    }
    for (const char *l : k_notes)
        if (!put(l))
            break;
done:
    fflush(stdout);
}

} // namespace line
