// Editing operations on the caller's buffer; every one keeps the text
// NUL-terminated within size and the cursor within the line.
#include <ctype.h>
#include <string.h>

#include <algorithm>

#include "line_internal.h"

namespace line
{

shared_t &shared()
{
    static shared_t s;
    return s;
}

bool is_delim(char c)
{
    return c != '\0' && strchr(shared().delims, c) != nullptr;
}

namespace
{

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int word_start_before(const edit_t &e, int p)
{
    while (p > 0 && is_delim(e.buf[p - 1]))
        p--;
    while (p > 0 && !is_delim(e.buf[p - 1]))
        p--;
    return p;
}

int word_end_after(const edit_t &e, int p)
{
    while (p < e.len && is_delim(e.buf[p]))
        p++;
    while (p < e.len && !is_delim(e.buf[p]))
        p++;
    return p;
}

void remove_range(edit_t &e, int from, int to)
{
    memmove(e.buf + from, e.buf + to, (size_t)(e.len - to + 1));
    e.len -= to - from;
}

template <class F> void change_word(edit_t &e, F f)
{
    int p = e.pos;
    while (p < e.len && is_delim(e.buf[p]))
        p++;
    while (p < e.len && !is_delim(e.buf[p])) {
        e.buf[p] = f(e.buf[p]);
        p++;
    }
    e.pos = p;
}

} // namespace

void edit_init(edit_t &e, char *buf, int size, bool keep)
{
    e.buf = buf;
    e.size = size;
    e.len = keep ? (int)strnlen(buf, (size_t)size - 1) : 0;
    // Only printable text is kept: the line is drawn as it stands.
    for (int i = 0; i < e.len; i++)
        if ((unsigned char)buf[i] < 32 || (unsigned char)buf[i] > 126)
            buf[i] = ' ';
    buf[e.len] = '\0';
    e.pos = e.len;
}

bool edit_insert(edit_t &e, char c)
{
    if (e.len >= e.size - 1)
        return false;
    memmove(e.buf + e.pos + 1, e.buf + e.pos, (size_t)(e.len - e.pos + 1));
    e.buf[e.pos++] = c;
    e.len++;
    return true;
}

void edit_set(edit_t &e, std::string_view text)
{
    size_t n = std::min(text.size(), (size_t)e.size - 1);
    memcpy(e.buf, text.data(), n);
    e.buf[n] = '\0';
    e.len = e.pos = (int)n;
}

void edit_left(edit_t &e)
{
    if (e.pos > 0)
        e.pos--;
}

void edit_right(edit_t &e)
{
    if (e.pos < e.len)
        e.pos++;
}

void edit_word_left(edit_t &e)
{
    e.pos = word_start_before(e, e.pos);
}

void edit_word_right(edit_t &e)
{
    e.pos = word_end_after(e, e.pos);
}

void edit_backspace(edit_t &e)
{
    if (e.pos == 0)
        return;
    remove_range(e, e.pos - 1, e.pos);
    e.pos--;
}

void edit_delete(edit_t &e)
{
    if (e.pos < e.len)
        remove_range(e, e.pos, e.pos + 1);
}

void edit_upper_word(edit_t &e)
{
    change_word(e, [](char c) { return (char)toupper((unsigned char)c); });
}

void edit_lower_word(edit_t &e)
{
    change_word(e, [](char c) { return (char)tolower((unsigned char)c); });
}

void edit_capitalize_word(edit_t &e)
{
    bool first = true;
    change_word(e, [&first](char c) {
        char r = first ? (char)toupper((unsigned char)c) : c;
        first = false;
        return r;
    });
}

void edit_delete_blanks(edit_t &e)
{
    int from = e.pos, to = e.pos;
    while (from > 0 && is_blank(e.buf[from - 1]))
        from--;
    while (to < e.len && is_blank(e.buf[to]))
        to++;
    remove_range(e, from, to);
    e.pos = from;
}

void edit_transpose(edit_t &e)
{
    if (e.pos == 0 || e.len < 2)
        return;
    if (e.pos < e.len && !is_delim(e.buf[e.pos])) {
        if (!is_delim(e.buf[e.pos - 1])) {
            std::swap(e.buf[e.pos - 1], e.buf[e.pos]);
            e.pos++;
        }
        return;
    }
    if (e.pos >= 2 && !is_delim(e.buf[e.pos - 1]) && !is_delim(e.buf[e.pos - 2]))
        std::swap(e.buf[e.pos - 2], e.buf[e.pos - 1]);
}

void edit_cut(edit_t &e, int from, int to)
{
    from = std::clamp(from, 0, e.len);
    to = std::clamp(to, from, e.len);
    if (from == to)
        return;
    size_t n = std::min((size_t)(to - from), (size_t)CUT_SIZE - 1);
    memcpy(shared().cut, e.buf + from, n);
    shared().cut[n] = '\0';
    remove_range(e, from, to);
    e.pos = from;
}

void edit_cut_to_end(edit_t &e)
{
    edit_cut(e, e.pos, e.len);
}

void edit_cut_to_start(edit_t &e)
{
    edit_cut(e, 0, e.pos);
}

void edit_cut_line(edit_t &e)
{
    edit_cut(e, 0, e.len);
}

void edit_cut_word_left(edit_t &e)
{
    edit_cut(e, word_start_before(e, e.pos), e.pos);
}

void edit_cut_word_right(edit_t &e)
{
    edit_cut(e, e.pos, word_end_after(e, e.pos));
}

void edit_cut_to_blank(edit_t &e)
{
    int p = e.pos;
    while (p > 0 && is_blank(e.buf[p - 1]))
        p--;
    while (p > 0 && !is_blank(e.buf[p - 1]))
        p--;
    edit_cut(e, p, e.pos);
}

bool edit_paste(edit_t &e)
{
    const char *cut = shared().cut;
    int n = (int)strlen(cut);
    if (n == 0 || e.len + n > e.size - 1)
        return false;
    memmove(e.buf + e.pos + n, e.buf + e.pos, (size_t)(e.len - e.pos + 1));
    memcpy(e.buf + e.pos, cut, (size_t)n);
    e.len += n;
    e.pos += n;
    return true;
}

void edit_accept_trim(edit_t &e)
{
    if (e.len > 0 && e.buf[e.len - 1] == ' ') {
        e.buf[--e.len] = '\0';
        e.pos = std::min(e.pos, e.len);
    }
}

} // namespace line
