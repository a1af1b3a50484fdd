// Level names, prefix-flag tags and the level pickers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "liblog/log.h"
#include "libpal/basic/pl_sys.h"
#include "log_internal.h"

namespace
{

// Rows in id order.
const id_name_t k_level_names[] = {
    {2, "crit"}, {3, "err"}, {4, "warn"}, {5, "noti"}, {6, "info"}, {7, "dbg"}, {8, "verb"},
};
const id_name_t k_level_prefixes[] = {
    {2, "CRIT"}, {3, "ERROR"}, {4, "WARN"}, {5, "NOTI"}, {6, "INFO"}, {7, "DEBUG"}, {8, "VERB"},
};
const id_name_t k_level_web_names[] = {
    {2, "error"}, {3, "error"}, {4, "warning"}, {5, "warning"},
    {6, "info"},  {7, "debug"}, {8, "debug"},
};

// what: NULL for no line about an unknown name.
int level_by_name(const char *name, const id_name_t *table, const char *what)
{
    if (!name)
        return -1;
    for (u32 i = 0; i < 7; i++)
        if (strcmp(table[i].name, name) == 0)
            return table[i].id;
    if (what)
        log_stderr_printf("error: invalid %s [%s]\n", what, name);
    return -1;
}

// The name of a level word's low byte; "unkown(%d)" for another value. The
// logger links nothing of libpal (whose every module logs through it), so
// it keeps this lookup to itself.
const char *level_word(u32 level, const id_name_t *table)
{
    const i32 id = i32(level & LOG_LEVEL_MASK);
    for (u32 i = 0; i < 7; i++)
        if (table[i].id == id)
            return table[i].name;
    thread_local char buf[32];
    snprintf(buf, sizeof(buf), "unkown(%d)", id);
    return buf;
}

} // namespace

int log_level_from_name(const char *name)
{
    return level_by_name(name, k_level_names, "level");
}

int log_level_find(const char *name)
{
    return level_by_name(name, k_level_names, nullptr);
}

int log_prefix_to_level(const char *name)
{
    return level_by_name(name, k_level_prefixes, "prefix");
}

const char *log_level_name(u32 level)
{
    return level_word(level, k_level_names);
}

const char *log_level_prefix(u32 level)
{
    return level_word(level, k_level_prefixes);
}

const char *log_level_web_name(u32 level)
{
    return level_word(level, k_level_web_names);
}

const char *log_level_syslog_name(u32 level)
{
    return level_word(level, k_level_web_names);
}

const char *log_level_help(void)
{
    static char help[128];
    static const bool made = [] {
        snprintf(help, sizeof(help),
                 "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\n"
                 "log.crit=%d",
                 8, 7, 6, 5, 4, 3, 2);
        return true;
    }();
    (void)made;
    return help;
}

u32 log_flags_2_int(const char *tags)
{
    u32 flags = LOG_PF_COLOUR;
    if (!tags)
        return flags;
    std::string_view rest(tags);
    while (!rest.empty()) {
        size_t bar = rest.find('|');
        std::string_view tag = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (tag.empty())
            continue;
        if (tag == "no_colour")
            flags &= ~LOG_PF_COLOUR;
        else if (tag == "time")
            flags |= LOG_PF_TIME;
        else if (tag == "time_ms")
            flags = (flags | LOG_PF_TIME_MS) & ~LOG_PF_TIME;
        else if (tag == "func")
            flags |= LOG_PF_FUNC;
        else if (tag == "tid")
            flags |= LOG_PF_TID;
        else if (tag == "tid_name")
            flags |= LOG_PF_TID_NAME;
        else if (tag == "file")
            flags |= LOG_PF_FILE | LOG_PF_FILE_CUT;
        else
            log_stderr_printf("Invalid tags: [%.*s]\n", int(tag.size()), tag.data());
    }
    return flags;
}

char *log_flags_2_str(u32 flags, char *buf, u32 size)
{
    if (!buf || size == 0)
        return buf;
    // time_ms before time: read in this order, both stay set.
    const struct {
        u32 bits;
        const char *tag;
    } k_tags[] = {
        {LOG_PF_TIME_MS, "time_ms"}, {LOG_PF_TIME, "time"},
        {LOG_PF_TID, "tid"},         {LOG_PF_TID_NAME, "tid_name"},
        {LOG_PF_FUNC, "func"},       {LOG_PF_FILE | LOG_PF_FILE_CUT, "file"},
    };
    buf[0] = '\0';
    size_t n = 0;
    auto add = [&](const char *tag) {
        const int w = snprintf(buf + n, size - n, "%s%s", n ? "|" : "", tag);
        if (w > 0)
            n = std::min(n + size_t(w), size_t(size - 1));
    };
    for (const auto &t : k_tags)
        if ((flags & t.bits) == t.bits)
            add(t.tag);
    if (!(flags & LOG_PF_COLOUR))
        add("no_colour");
    return buf;
}

int log_level_by_result(int sw, int failed, int switched_level, int default_level)
{
    if (failed)
        return LOG_ERR;
    return sw ? switched_level : default_level;
}

int log_level_by_elapsed(int sw, int failed, u64 *stamp, int timed_level, int default_level)
{
    if (!sw)
        return failed ? LOG_ERR : default_level;
    u64 elapsed = 0;
    if (stamp) {
        elapsed = log_now_ms() - *stamp;
        *stamp = elapsed;
    }
    if (failed)
        return LOG_ERR;
    return elapsed >= 3000 ? LOG_WARN : timed_level;
}
