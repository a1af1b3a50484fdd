// The completion store the shell fills, the common prefix, and the listing
// of candidates.
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "line_internal.h"

namespace line
{

namespace
{

void copy_bounded(char *dst, size_t size, const char *src)
{
    size_t n = src == nullptr ? 0 : strnlen(src, size - 1);
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

void completion_reset(line_completion_t &store)
{
    store.count = 0;
    store.hint[0] = '\0';
    store.hint_color = 0;
}

std::string completion_prefix(const line_completion_t &store)
{
    if (store.count == 0)
        return {};
    std::string_view first(store.cand[0].word);
    size_t n = first.size();
    for (int i = 1; i < store.count && n > 0; i++) {
        const char *w = store.cand[i].word;
        size_t k = 0;
        while (k < n && w[k] == first[k])
            k++;
        n = k;
    }
    return std::string(first.substr(0, n));
}

bool completion_apply(edit_t &e, const line_completion_t &store)
{
    if (store.count == 0)
        return false;
    std::string prefix = completion_prefix(store);
    if (prefix.empty())
        return false;
    std::string_view first(store.cand[0].word);
    std::string_view line(e.buf, (size_t)e.len);
    size_t keep = 0; // length of the end of the line that begins the first candidate
    for (size_t n = std::min(line.size(), first.size()); n > 0; n--) {
        if (line.substr(line.size() - n) == first.substr(0, n)) {
            keep = n;
            break;
        }
    }
    std::string result(line.substr(0, line.size() - keep));
    result += prefix;
    if (store.count == 1)
        result += ' ';
    if (result.size() > (size_t)e.size - 1)
        return false;
    edit_set(e, result);
    return true;
}

std::string color_seq(u32 color)
{
    std::string s = "\x1b[m";
    char b[16];
    u32 fg = color & 0x7f, bg = (color >> 8) & 0x7f;
    if (fg != 0) {
        snprintf(b, sizeof b, "\x1b[%um", (color & 0x80) ? 89 + fg : 29 + fg);
        s += b;
    }
    if (bg != 0) {
        snprintf(b, sizeof b, "\x1b[%um", (color & 0x8000) ? 99 + bg : 39 + bg);
        s += b;
    }
    if (color & 0x10000)
        s += "\x1b[4m";
    return s;
}

int visible_len(const char *text)
{
    int n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\x1b' && p[1] == '[') {
            p += 2;
            while (*p != '\0' && !(*p >= 0x40 && *p <= 0x7e))
                p++;
            if (*p == '\0')
                break;
            continue;
        }
        if ((unsigned char)*p >= 32)
            n++;
    }
    return n;
}

} // namespace line

using namespace line;

void line_completion_add(line_completion_t *store, const char *word, u32 word_color,
                         const char *help, u32 help_color)
{
    if (store == nullptr || word == nullptr || store->count >= COMP_MAX)
        return;
    candidate_t &c = store->cand[store->count++];
    copy_bounded(c.word, sizeof c.word, word);
    copy_bounded(c.help, sizeof c.help, help);
    c.word_color = word_color;
    c.help_color = help_color;
}

void line_completion_add2(line_completion_t *store, const char *word, const char *help)
{
    line_completion_add(store, word, 0, help, 0);
}

void line_hint_set(line_completion_t *store, const char *text)
{
    line_hint_set_color(store, text, 0);
}

void line_hint_set_color(line_completion_t *store, const char *text, u32 color)
{
    if (store == nullptr)
        return;
    copy_bounded(store->hint, sizeof store->hint, text);
    store->hint_color = color;
}
