// The history ring (process-wide, lost at exit) and its search patterns.
#include <ctype.h>
#include <string.h>

#include "line_internal.h"

namespace line
{

namespace
{

struct history_t {
    char slot[HIST_SLOTS][HIST_LINE];
    u32 count;
};

history_t &hist()
{
    static history_t h;
    return h;
}

constexpr size_t PATTERNS_MAX = 16;

std::string lower(std::string_view s)
{
    std::string r(s);
    for (char &c : r)
        c = (char)tolower((unsigned char)c);
    return r;
}

} // namespace

void history_add(const char *line)
{
    history_t &h = hist();
    if (line == nullptr || line[0] == '\0' || strcmp(line, "history") == 0)
        return;
    if (h.count > 0 && strncmp(h.slot[(h.count - 1) % HIST_SLOTS], line, HIST_LINE - 1) == 0)
        return;
    char *dst = h.slot[h.count % HIST_SLOTS];
    size_t n = strnlen(line, HIST_LINE - 1);
    memcpy(dst, line, n);
    dst[n] = '\0';
    h.count++;
}

u32 history_count()
{
    return hist().count;
}

const char *history_slot(int slot)
{
    return hist().slot[((unsigned)slot) % HIST_SLOTS];
}

patterns_t patterns_parse(const char *text)
{
    patterns_t p;
    if (text == nullptr)
        return p;
    std::string_view s(text);
    size_t i = 0, found = 0;
    while (found < PATTERNS_MAX) {
        while (i < s.size() && s[i] == ' ')
            i++;
        if (i >= s.size())
            break;
        bool exclude = false;
        std::string_view word;
        size_t q = i;
        if (s[q] == '-' && q + 1 < s.size() && s[q + 1] == '"') {
            exclude = true;
            q++;
        }
        if (s[q] == '"') {
            size_t end = s.find('"', q + 1);
            if (end == std::string_view::npos)
                end = s.size();
            word = s.substr(q + 1, end - q - 1);
            i = end < s.size() ? end + 1 : end;
        } else {
            size_t end = s.find(' ', i);
            if (end == std::string_view::npos)
                end = s.size();
            word = s.substr(i, end - i);
            i = end;
            if (!word.empty() && word[0] == '-') {
                exclude = true;
                word.remove_prefix(1);
            }
        }
        found++;
        if (word.empty())
            continue;
        (exclude ? p.exclude : p.include).push_back(lower(word));
    }
    return p;
}

bool patterns_match(const patterns_t &p, const char *line)
{
    std::string l = lower(std::string_view(line, strnlen(line, HIST_LINE - 1)));
    for (const std::string &w : p.include)
        if (l.find(w) == std::string::npos)
            return false;
    for (const std::string &w : p.exclude)
        if (l.find(w) != std::string::npos)
            return false;
    return true;
}

} // namespace line

using namespace line;

int line_history_show(FILE *out, const char *patterns, int with_numbers, int select, int paging)
{
    patterns_t p = patterns_parse(patterns);
    history_t &h = hist();
    int matches = 0;
    bool stopped = false;
    if (paging)
        paging_reset();
    for (u32 i = 0; i < HIST_SLOTS; i++) {
        u32 slot = (h.count + i) % HIST_SLOTS;
        const char *l = h.slot[slot];
        if (l[0] == '\0' || !patterns_match(p, l))
            continue;
        matches++;
        if (select > 0) {
            if (matches == select)
                return (int)slot + 1;
            continue;
        }
        if (out == nullptr || stopped)
            continue;
        int n = with_numbers ? fprintf(out, "%4d  %s\n", matches, l) : fprintf(out, "%s\n", l);
        if (paging && line_paging_check(n > 0 ? n - 1 : 0) == 1)
            stopped = true;
    }
    if (out != nullptr)
        fflush(out);
    return select > 0 ? 0 : matches;
}

void line_history_list(void)
{
    line_history_show(stdout, nullptr, 1, 0, 0);
}

void line_history_clear(void)
{
    history_t &h = hist();
    for (auto &s : h.slot)
        s[0] = '\0';
    h.count = 0;
}
