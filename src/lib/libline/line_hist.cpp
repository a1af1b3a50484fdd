// The history ring (process-wide, lost at exit) and its search patterns.
#include <ctype.h>
#include <string.h>

#include <mutex>

#include "line_internal.h"

namespace line
{

namespace
{

// The console adds lines while a shell command of another session may list
// them: every access holds the lock, and listings print from a copy.
struct history_t {
    std::mutex lock;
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
    std::lock_guard<std::mutex> g(h.lock);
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
    history_t &h = hist();
    std::lock_guard<std::mutex> g(h.lock);
    return h.count;
}

std::string history_slot(int slot)
{
    history_t &h = hist();
    std::lock_guard<std::mutex> g(h.lock);
    return h.slot[((unsigned)slot) % HIST_SLOTS];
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
    std::vector<std::string> lines; // the matches, oldest first
    {
        std::lock_guard<std::mutex> g(h.lock);
        for (u32 i = 0; i < HIST_SLOTS; i++) {
            u32 slot = (h.count + i) % HIST_SLOTS;
            const char *l = h.slot[slot];
            if (l[0] == '\0' || !patterns_match(p, l))
                continue;
            if (select > 0 && (int)lines.size() + 1 == select)
                return (int)slot + 1;
            lines.emplace_back(select > 0 ? "" : l);
        }
    }
    if (select > 0)
        return 0;
    int matches = (int)lines.size();
    if (out == nullptr)
        return matches;
    if (paging)
        paging_reset();
    for (int i = 0; i < matches; i++) {
        const char *l = lines[(size_t)i].c_str();
        int n = with_numbers ? fprintf(out, "%4d  %s\n", i + 1, l) : fprintf(out, "%s\n", l);
        // A stop from the pager ends the listing; the count stays that of all matches.
        if (paging && line_paging_check(n > 0 ? n - 1 : 0) == 1)
            break;
    }
    fflush(out);
    return matches;
}

void line_history_list(void)
{
    line_history_show(stdout, nullptr, 1, 0, 0);
}

void line_history_clear(void)
{
    history_t &h = hist();
    std::lock_guard<std::mutex> g(h.lock);
    for (auto &s : h.slot)
        s[0] = '\0';
    h.count = 0;
}
