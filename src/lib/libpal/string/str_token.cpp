#include "libpal/string/str_token.h"

#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/safe_alloc.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"

namespace
{

bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

bool is_blank_tab(char c)
{
    return c == ' ' || c == '\t';
}

// Receives the arguments of a command line one character at a time; counts
// them, and stores them when given room.
struct ArgSink {
    char **argv;
    char *strings;
    size_t argc = 0;
    size_t bytes = 0;

    void put(char c)
    {
        if (strings)
            strings[bytes] = c;
        bytes++;
    }
    void begin()
    {
        if (argv)
            argv[argc] = strings + bytes;
    }
    void end()
    {
        put('\0');
        argc++;
    }
};

void cmdline_split(const char *p, ArgSink &sink)
{
    // The program name: quotes only group, backslashes are plain.
    bool inq = false;
    sink.begin();
    for (; *p; p++) {
        if (is_quote(*p)) {
            inq = !inq;
            continue;
        }
        if (!inq && is_blank_tab(*p))
            break;
        sink.put(*p);
    }
    sink.end();

    inq = false;
    for (;;) {
        while (is_blank_tab(*p))
            p++;
        if (!*p)
            break;
        sink.begin();
        for (;;) {
            bool copy = true;
            size_t slashes = 0;
            while (*p == '\\') {
                p++;
                slashes++;
            }
            if (is_quote(*p)) {
                if (slashes % 2 == 0) {
                    if (inq && is_quote(p[1]))
                        p++; // the second quote is taken literally
                    else {
                        copy = false;
                        inq = !inq;
                    }
                }
                slashes /= 2;
            }
            while (slashes--)
                sink.put('\\');
            if (!*p || (!inq && is_blank_tab(*p)))
                break;
            if (copy)
                sink.put(*p);
            p++;
        }
        sink.end();
    }
}

} // namespace

char *str_ctok(const char *text, const char *seps, char *out, u32 size)
{
    size_t n = strcspn(text, seps);
    if (n + 1 > size) {
        char head[32];
        LOGE("need_len=%d req_len=%d head=[%s]\n", int(n + 1), int(size),
             str_get_head(text, head, sizeof(head)));
        if (size)
            out[0] = '\0';
        return NULL;
    }
    memcpy(out, text, n);
    out[n] = '\0';
    return const_cast<char *>(text + n);
}

char *str_get_field(const char *text, const char *seps, u32 n, char *out, u32 size)
{
    if (size)
        out[0] = '\0';
    const char *p = text;
    for (u32 i = 0; i < n; i++) {
        p += strcspn(p, seps);
        if (!*p)
            return NULL;
        p++;
    }
    return str_ctok(p, seps, out, size) ? out : NULL;
}

int str_get_key_and_val(const char *text, const char *seps, char *key, u32 ksize, char *val,
                        u32 vsize)
{
    if (!str_get_field(text, seps, 0, key, ksize))
        return -1;
    if (!str_get_field(text, seps, 1, val, vsize)) {
        if (ksize)
            key[0] = '\0';
        return -1;
    }
    return 0;
}

char *str_tok_nth(char *text, const char *seps, u32 n)
{
    char *save = NULL;
    char *tok = strtok_r(text, seps, &save);
    for (u32 i = 0; tok && i < n; i++)
        tok = strtok_r(NULL, seps, &save);
    return tok;
}

char *str_tok_nth_dup(const char *text, const char *seps, u32 n)
{
    char *copy = os_strdup(text);
    if (!copy)
        return NULL;
    char *tok = str_tok_nth(copy, seps, n);
    char *res = tok ? os_strdup(tok) : NULL;
    os_free(copy);
    return res;
}

int str_tok_find(const char *text, const char *seps, const char *word)
{
    const char *p = text;
    for (;;) {
        size_t n = strcspn(p, seps);
        if (n && str_trim_view(std::string_view(p, n)) == word)
            return 0;
        if (!p[n])
            return -1;
        p += n + 1;
    }
}

char *str_sep_str(char **text, const char *delim)
{
    if (!text || !*text || !delim || !*delim)
        return NULL;
    char *tok = *text;
    char *hit = strstr(tok, delim);
    if (hit) {
        *hit = '\0';
        *text = hit + strlen(delim);
    } else {
        *text = NULL;
    }
    return tok;
}

char *str_substr_buf(const char *srcstr, u32 start, u32 length, char *out, u32 size)
{
    pl_assert(srcstr != NULL);
    pl_assert(length > 0);
    if (!size)
        return out;
    size_t len = strlen(srcstr);
    out[0] = '\0';
    if (start >= len)
        return out;
    size_t n = len - start;
    if (n > length)
        n = length;
    if (n > size - 1)
        n = size - 1;
    memcpy(out, srcstr + start, n);
    out[n] = '\0';
    return out;
}

char *str_substr(const char *text, u32 start, u32 len)
{
    size_t tlen = strlen(text);
    if (start >= tlen)
        return NULL;
    size_t n = tlen - start;
    if (n > len)
        n = len;
    return os_strndup(text + start, u32(n));
}

char *str_get_sep_max_substr_buf(const char *text, const char *sep, char *out, u32 blen)
{
    // clang-format off
    pl_assert(blen>=2);
    // clang-format on
    size_t len = strnlen(text, blen);
    if (len < blen) {
        memcpy(out, text, len + 1);
        return out;
    }
    std::string_view head(text, blen - 1);
    size_t cut = head.size();
    if (sep && *sep) {
        size_t at = head.rfind(sep);
        if (at != std::string_view::npos)
            cut = at;
    }
    memcpy(out, text, cut);
    out[cut] = '\0';
    return out;
}

int str_bool_parse(const char *text)
{
    if (!text)
        return -1;
    char word[16];
    // A configuration value, not a caller's mistake: logged, never a dump.
    const size_t len = strlen(text);
    if (len >= sizeof(word)) {
        LOGE("buf_size=%u need_size=%zu head=[%.15s]\n", u32(sizeof(word)), len + 1, text);
        return -1;
    }
    memcpy(word, text, len + 1);
    str_tolower(word);
    if (str_list_find(word, STR_BOOL_TRUE_WORDS, ',') == 0)
        return 1;
    if (str_list_find(word, STR_BOOL_FALSE_WORDS, ',') == 0)
        return 0;
    return -1;
}

int str_check_name(const char *name, u32 rules, str_name_reason_t *reason)
{
    static const struct {
        u32 rule;
        const char *set;
    } sets[] = {
        {STR_NAME_CLEAN, ";/\\\"'?:@# "},
        {STR_NAME_NO_AMP_EQ, "&="},
        {STR_NAME_NO_AMP, "&"},
        {STR_NAME_NO_BRACKETS, "[]"},
    };
    if (reason)
        (*reason)[0] = '\0';
    if ((rules & STR_NAME_NOT_EMPTY) && (!name || !*name)) {
        if (reason)
            str_sprintf_s2(*reason, sizeof(*reason), "Can't be empty");
        return 0;
    }
    if (!name)
        return 1;
    for (const auto &s : sets) {
        if ((rules & s.rule) && strpbrk(name, s.set)) {
            if (reason)
                str_sprintf_s2(*reason, sizeof(*reason), "Can't Contain [%s]", s.set);
            return 0;
        }
    }
    return 1;
}

char *str_cut_first_word(char *line)
{
    if (!line || !*line)
        return NULL;
    char *end;
    if (line[0] == '"') {
        end = strchr(line + 1, '"');
        if (!end)
            return NULL;
        end++;
    } else {
        end = strchr(line, ' ');
    }
    if (!end || !*end)
        return NULL;
    *end = '\0';
    return end;
}

char *str_get_first_word(const char *line, char *out, u32 size)
{
    if (!size)
        return out;
    size_t n = strcspn(line, " ");
    if (n > size - 1)
        n = size - 1;
    memcpy(out, line, n);
    out[n] = '\0';
    return out;
}

char *str_replace_first_word(const char *line, const char *word, char *out, u32 size)
{
    if (str_safecopy(out, size, word) != 0)
        return out;
    const char *rest = strchr(line, ' ');
    if (rest)
        str_safecat(out, size, rest);
    return out;
}

int str_join_args(int argc, char *const *argv, char *out, u32 size)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        std::string s;
        for (int i = 0; i < argc; i++) {
            const char *a = argv[i] ? argv[i] : "";
            if (strchr(a, ' '))
                s.append("\"").append(a).append("\"");
            else
                s.append(a);
            s.push_back(' ');
        }
        return str_safecopy(out, size, s.c_str()) == 0 ? 0 : -1;
    });
}

int str_cmdline_parse(const char *line, char **argv, char *strings, u32 *argc, u32 *bytes)
{
    if (!line || (argv && !strings))
        return -1;
    ArgSink sink{argv, argv ? strings : NULL};
    cmdline_split(line, sink);
    if (argv)
        argv[sink.argc] = NULL;
    sink.argc++;
    if (sink.argc > UINT32_MAX || sink.bytes > UINT32_MAX)
        return -1;
    if (argc)
        *argc = u32(sink.argc);
    if (bytes)
        *bytes = u32(sink.bytes);
    return 0;
}

char **str_cmdline_to_argv(const char *line, u32 *argc)
{
    if (!line)
        return NULL;
    // Counting never writes, so a line too long to count cannot be stored.
    ArgSink count{NULL, NULL};
    cmdline_split(line, count);
    u64 slots = u64(count.argc) + 1;
    u64 total = slots * sizeof(char *) + count.bytes;
    if (total > UINT32_MAX) {
        LOGE("command line too long: %llu bytes\n", (unsigned long long)total);
        return NULL;
    }
    char **block = static_cast<char **>(os_malloc(u32(total)));
    if (!block)
        return NULL;
    char *strings = reinterpret_cast<char *>(block + slots);
    ArgSink fill{block, strings};
    cmdline_split(line, fill);
    block[fill.argc] = NULL;
    if (argc)
        *argc = u32(slots);
    return block;
}
