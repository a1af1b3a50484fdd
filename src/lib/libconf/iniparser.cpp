#include "libconf/iniparser.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "libconf/conf.h"
#include "libconf/conf_internal.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_search.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/vfile/kpfile.h"

ini_dat_decode_fn ini_dat_decode_hook = nullptr;

namespace
{

constexpr int k_line = INIPARSER_LINE_SIZE;
constexpr char k_bom[] = "\xEF\xBB\xBF";

int default_error(const char *fmt, ...) PL_PRINTF(1, 2);
int default_error(const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    const int r = vfprintf(stderr, fmt, va);
    va_end(va);
    return r;
}

iniparser_error_fn g_error = default_error;

// The reader's blanks: what str_trim and the line-end strip remove.
bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Key name of a setting of section s, or NULL when key is no such setting.
const char *setting_name(const char *key, const char *s, size_t slen)
{
    if (strncmp(key, s, slen) != 0 || key[slen] != DICTIONARY_SEP)
        return nullptr;
    return key + slen + 1;
}

bool is_section_key(const char *key)
{
    return strchr(key, DICTIONARY_SEP) == nullptr;
}

// How the writer puts a setting: with a blank before the name or not, and
// the value's quote (0 none, -1 no form keeps the value).
struct setting_form_t {
    bool lead;
    int quote;
};

setting_form_t setting_form(const char *name, const char *val)
{
    setting_form_t f{};
    // At the start of a text the reader drops a byte-order mark as the
    // text's own: a name that starts with one goes after a blank, which the
    // reader trims.
    f.lead = strncmp(name, k_bom, sizeof(k_bom) - 1) == 0;
    f.quote = iniparser_value_quote(val);
    // "[key=value]" would read back as a section header: the quotes end the
    // line with something else.
    const size_t n = val ? strlen(val) : 0;
    if (f.quote == 0 && name[0] == '[' && n > 0 && val[n - 1] == ']') {
        if (!strchr(val, '"'))
            f.quote = '"';
        else if (!strchr(val, '\''))
            f.quote = '\'';
    }
    return f;
}

int append_setting(str_buf_t *b, const char *name, const char *val, const char *comment)
{
    if (comment && str_buf_append_cstr(b, comment) != 0)
        return -1;
    if (!val)
        val = "";
    const setting_form_t f = setting_form(name, val);
    if (f.lead && str_buf_append_char(b, ' ') != 0)
        return -1;
    // A value that no form keeps is written as it stands: the reader still
    // takes the line back, if not the same value.
    const char quote[2] = {f.quote > 0 ? char(f.quote) : '\0', '\0'};
    if (str_buf_append_cstr(b, name) != 0 || str_buf_append_char(b, '=') != 0 ||
        str_buf_append_cstr(b, quote) != 0 || str_buf_append_cstr(b, val) != 0 ||
        str_buf_append_cstr(b, quote) != 0 || str_buf_append_char(b, '\n') != 0)
        return -1;
    return 0;
}

// Comment (or, for every section but the first, an empty line) and
// "[name]" of a section.
int append_header(str_buf_t *b, const char *s, size_t slen, const char *comment, int i)
{
    if (comment) {
        if (str_buf_append_cstr(b, comment) != 0)
            return -1;
    } else if (i > 0 && str_buf_append_char(b, '\n') != 0) {
        return -1;
    }
    if (str_buf_append_char(b, '[') != 0 || str_buf_append(b, s, u32(slen)) != 0 ||
        str_buf_append_cstr(b, "]\n") != 0)
        return -1;
    return 0;
}

// The whole file layout in time linear in the slots: every setting is
// chained to its section once, and the sections are then written in store
// order with their chains.
struct layout_t {
    static constexpr u32 none = UINT32_MAX;
    const dictionary_t *d;
    // Per slot: first and last setting of the section entry in the slot,
    // and the setting that follows this one in its chain.
    u32 *head = nullptr;
    u32 *last = nullptr;
    u32 *next = nullptr;
    u32 top[2] = {none, none};    // settings of the empty section name
    u32 orphan[2] = {none, none}; // settings whose section has no entry

    explicit layout_t(const dictionary_t *dict) : d(dict) {}
    ~layout_t()
    {
        os_free(head);
        os_free(last);
        os_free(next);
    }
    layout_t(const layout_t &) = delete;
    layout_t &operator=(const layout_t &) = delete;

    void chain(u32 *first, u32 *tail, u32 slot)
    {
        if (*first == none)
            *first = slot;
        else
            next[*tail] = slot;
        *tail = slot;
    }

    bool build()
    {
        const u32 n = d->size;
        head = static_cast<u32 *>(os_malloc(n * u32(sizeof(u32))));
        last = static_cast<u32 *>(os_malloc(n * u32(sizeof(u32))));
        next = static_cast<u32 *>(os_malloc(n * u32(sizeof(u32))));
        if (!head || !last || !next)
            return false;
        memset(head, 0xff, n * sizeof(u32));
        memset(last, 0xff, n * sizeof(u32));
        memset(next, 0xff, n * sizeof(u32));
        for (u32 i = 0; i < n; i++) {
            const char *k = d->key[i];
            const char *sep = k ? strchr(k, DICTIONARY_SEP) : nullptr;
            if (!sep)
                continue;
            const u32 slen = u32(sep - k);
            const i32 e = slen ? dictionary_find_len(d, k, slen) : -1;
            if (slen == 0)
                chain(&top[0], &top[1], i);
            else if (e >= 0)
                chain(&head[e], &last[e], i);
            else
                chain(&orphan[0], &orphan[1], i);
        }
        return true;
    }

    // A chain's settings; their names start `skip` bytes into the key.
    int settings(str_buf_t *b, u32 from, size_t skip)
    {
        for (u32 j = from; j != none; j = next[j]) {
            if (append_setting(b, d->key[j] + skip, d->val[j], d->comment[j]) != 0)
                return -1;
        }
        return 0;
    }

    int write(str_buf_t *b)
    {
        // Keys above the first section line come first, without a header.
        if (settings(b, top[0], 1) != 0)
            return -1;
        int nsec = 0;
        for (u32 i = 0; i < d->size; i++) {
            const char *k = d->key[i];
            if (!k || !*k || strchr(k, DICTIONARY_SEP))
                continue;
            const size_t slen = strlen(k);
            if (append_header(b, k, slen, d->comment[i], nsec++) != 0 ||
                settings(b, head[i], slen + 1) != 0)
                return -1;
        }
        // Settings whose section has no entry of its own (made through the
        // dictionary directly) get a header after the others rather than
        // being lost. Rare: grouped by walking their chain.
        for (u32 j = orphan[0]; j != none; j = next[j]) {
            const char *k = d->key[j];
            const size_t slen = size_t(strchr(k, DICTIONARY_SEP) - k);
            bool seen = false;
            for (u32 o = orphan[0]; o != j && !seen; o = next[o])
                seen = strncmp(d->key[o], k, slen + 1) == 0;
            if (seen)
                continue;
            if (append_header(b, k, slen, nullptr, nsec++) != 0)
                return -1;
            for (u32 o = j; o != none; o = next[o]) {
                if (strncmp(d->key[o], k, slen + 1) == 0 &&
                    append_setting(b, d->key[o] + slen + 1, d->val[o], d->comment[o]) != 0)
                    return -1;
            }
        }
        if (d->tail)
            return str_buf_append_cstr(b, d->tail);
        return nsec > 0 ? str_buf_append_char(b, '\n') : 0;
    }
};

// Reader state of one load; owns what it built until it is handed out.
struct reader_t {
    dictionary_t *d = dictionary_new(0);
    str_buf_t *pending = str_buf_new(); // comment and blank lines waiting for the next entry
    char section[k_line] = "";
    int lineno = 0;
    int start = 0;         // line where the current line began (continuations)
    const char *name = ""; // the file, or "[str]", in reports
    bool strict = false;   // INIPARSER_STRICT
    // Under a header that names no section: a strict load drops the
    // settings until the next header.
    bool unnamed = false;

    reader_t() = default;
    ~reader_t()
    {
        dictionary_del(d);
        str_buf_destroy(pending);
    }
    reader_t(const reader_t &) = delete;
    reader_t &operator=(const reader_t &) = delete;
};

// Read-only streams: a failed close loses nothing.
using stream_ptr = pl_unique<kpfile_t, kpclose>;

// A name the file gives again: the line of its first time is kept for the
// callers that must not take the file's last word for its meaning.
int note_repeat(dictionary_t *d, const char *key, u32 first)
{
    if (!d->repeats && !(d->repeats = dictionary_new(0)))
        return -1;
    if (dictionary_get_line(d->repeats, key) != 0)
        return 0;
    const int rc = dictionary_set(d->repeats, key, nullptr);
    return rc == 0 ? dictionary_set_line(d->repeats, key, first) : rc;
}

int store(reader_t *r, const char *key, const char *val)
{
    const u32 first = dictionary_get_line(r->d, key);
    int rc = dictionary_set_with_comment(r->d, key, val, str_buf_cstr(r->pending));
    if (rc == 0)
        rc = dictionary_set_line(r->d, key, u32(r->start));
    if (rc == 0 && first != 0)
        rc = note_repeat(r->d, key, first);
    str_buf_reset(r->pending);
    return rc;
}

// The name characters a line begins with (see conf_line_fault_t).
std::string_view leading_word(const char *work)
{
    size_t n = 0;
    while (work[n] != '\0' && (isalnum(static_cast<unsigned char>(work[n])) || work[n] == '_' ||
                               work[n] == '-' || work[n] == '.'))
        n++;
    return std::string_view(work, n);
}

// A line that begins "key =": a setting of its own, not text that goes on.
bool is_setting_line(const char *text)
{
    while (is_blank(*text))
        text++;
    const std::string_view key = leading_word(text);
    if (key.empty())
        return false;
    text += key.size();
    while (*text == ' ' || *text == '\t')
        text++;
    return *text == '=';
}

// Kept for the caller, who judges the file; a lenient load also warns, once
// per line: a user mends the file by this line. The text is not shown, as
// it may hold a password. line: where the fault is (0: where the current
// line began); joined: the text a continuation takes in. 0, or -1 when
// memory ran out.
int note_fault(reader_t *r, u32 kind, const char *work, int line = 0, const char *joined = "")
{
    if (line == 0)
        line = r->start;
    const bool warn = !r->strict && kind != CONF_FAULT_NO_SECTION;
    if (warn && kind == CONF_FAULT_COMMENT_CONTINUED)
        LOGW("%s:%d: a comment that ends in '\\' takes in the next line; remove the '\\'\n",
             r->name, line);
    else if (warn && kind == CONF_FAULT_VALUE_CONTINUED)
        LOGW("%s:%d: a line that ends in '\\' takes in the setting of the next line; remove the "
             "'\\'\n",
             r->name, line);
    else if (warn)
        LOGW("%s:%d: not a [section], a key = value line or a comment: ignored\n", r->name, line);
    dictionary_t *d = r->d;
    auto *grown = static_cast<conf_line_fault_t *>(
        os_realloc_array(d->faults, d->nfaults + 1, u32(sizeof(conf_line_fault_t))));
    if (!grown)
        return -1;
    d->faults = grown;
    const std::string_view word = leading_word(work);
    const std::string_view next = leading_word(joined);
    const bool in_section = kind == CONF_FAULT_SYNTAX || kind == CONF_FAULT_COMMENT_CONTINUED ||
                            kind == CONF_FAULT_VALUE_CONTINUED;
    conf_line_fault_t &f = d->faults[d->nfaults];
    f.line = u32(line);
    f.kind = kind;
    f.section = os_strdup(r->unnamed || !in_section ? "" : r->section);
    f.word = os_strndup(word.data(), u32(word.size()));
    f.joined = os_strndup(next.data(), u32(next.size()));
    d->nfaults++;
    return f.section && f.word && f.joined ? 0 : -1;
}

// The piece read at `from` continues the line before it, which ended in a
// '\' on line `at`. A comment that goes on takes its next line in (noted
// once per comment: *noted), and any other line takes in a setting that
// stands on the next line: the reader would not see either. 0, or -1 when
// memory ran out.
int judge_continuation(reader_t *r, const char *line, int from, int at, bool *noted)
{
    const char *head = line;
    while (is_blank(*head))
        head++;
    const char *piece = line + from;
    while (is_blank(*piece))
        piece++;
    if (*head == '#' || *head == ';') {
        if (*noted)
            return 0;
        *noted = true;
        return note_fault(r, CONF_FAULT_COMMENT_CONTINUED, "", at, piece);
    }
    if (!is_setting_line(piece))
        return 0;
    return note_fault(r, CONF_FAULT_VALUE_CONTINUED, head, at, piece);
}

// Value line: key and value, or false for a syntax error. Quoted forms are
// tried first; what follows a closing quote is ignored.
bool split_value_line(const char *work, char *key, char *val)
{
    if (sscanf(work, "%1023[^=] = \"%1023[^\"]\"", key, val) == 2 ||
        sscanf(work, "%1023[^=] = '%1023[^']'", key, val) == 2) {
        str_trim(key);
        return true;
    }
    if (sscanf(work, "%1023[^=] = %1023[^;#]", key, val) == 2) {
        str_trim(key);
        str_trim(val);
        if (strcmp(val, "\"\"") == 0 || strcmp(val, "''") == 0)
            val[0] = '\0';
        return true;
    }
    if (sscanf(work, "%1023[^=] = %1023[;#]", key, val) == 2 ||
        sscanf(work, "%1023[^=] %1023[=]", key, val) == 2) {
        str_trim(key);
        val[0] = '\0';
        return true;
    }
    return false;
}

// One whole line, its line end and trailing blanks removed. 0, or -1 when
// memory ran out.
int handle_line(reader_t *r, const char *line)
{
    char work[k_line];
    snprintf(work, sizeof(work), "%s", line);
    str_trim(work);
    const size_t wl = strlen(work);
    if (wl == 0)
        return str_buf_append_char(r->pending, '\n');
    if (work[0] == '#' || work[0] == ';') {
        if (str_buf_append_cstr(r->pending, line) != 0)
            return -1;
        return str_buf_append_char(r->pending, '\n');
    }
    if (work[0] == '[' && work[wl - 1] == ']') {
        char name[k_line] = "";
        if (sscanf(work, "[%1023[^]]", name) == 1)
            str_trim(name);
        // "[]" names nothing, and a TAB would make the entry a setting (the
        // TAB joins section and key): the pending comment carries on, and in
        // a lenient load the section too.
        const bool empty = name[0] == '\0';
        if (empty || strchr(name, DICTIONARY_SEP)) {
            const int rc =
                note_fault(r, empty ? CONF_FAULT_NO_SECTION : CONF_FAULT_SECTION_TAB, "");
            r->unnamed = r->strict;
            return rc;
        }
        r->unnamed = false;
        memcpy(r->section, name, strlen(name) + 1);
        return store(r, r->section, nullptr);
    }
    char key[k_line];
    char val[k_line];
    if (!split_value_line(work, key, val))
        return note_fault(r, CONF_FAULT_SYNTAX, work);
    // Nobody's settings: their header names no section.
    if (r->unnamed) {
        str_buf_reset(r->pending);
        return 0;
    }
    char full[2 * k_line + 2];
    snprintf(full, sizeof(full), "%s%c%s", r->section, DICTIONARY_SEP, key);
    return store(r, full, val);
}

dictionary_t *load_dat(const char *path)
{
    // Nothing can decode it: the file need not be read.
    const ini_dat_decode_fn decode = ini_dat_decode_hook;
    if (!decode)
        return nullptr;
    u32 len = 0;
    // os_cat_bin bounds the read (OS_CAT_MAX_SIZE).
    char *buf = os_cat_bin(path, &len);
    dictionary_t *d = nullptr;
    if (buf && len > 1 && decode(buf, len) == 0) {
        buf[len - 1] = '\0';
        d = iniparser_load_string(buf);
    }
    os_free(buf);
    return d;
}

dictionary_t *read_all(kpfile_t *f, const char *name, u32 flags)
{
    if (!f)
        return nullptr;
    reader_t r;
    r.name = name ? name : "[str]";
    r.strict = (flags & INIPARSER_STRICT) != 0;
    if (!r.d || !r.pending) {
        LOGE("memory allocation failure\n");
        return nullptr;
    }
    char line[k_line] = {};
    int last = 0;         // where the next read goes: past the text a '\' continues
    int continued_at = 0; // the line that ends in that '\'
    bool noted = false;   // the continued comment's fault
    bool failed = false;
    bool oom = false;
    for (;;) {
        if (!kpgets(line + last, u32(k_line - last), f)) {
            // A continuation that meets the end of the input is a line of
            // its own, without the '\' and, as any line, without trailing
            // blanks (a comment is kept as written, and would change on the
            // next load).
            if (last > 0) {
                line[last] = '\0';
                oom = judge_continuation(&r, line, last, continued_at, &noted) != 0;
                int len = last;
                line[len--] = '\0';
                while (len >= 0 && (is_blank(line[len]) || line[len] == '\\'))
                    line[len--] = '\0';
                oom = oom || handle_line(&r, line) != 0;
            }
            break;
        }
        r.lineno++;
        if (last == 0)
            r.start = r.lineno;
        else if (judge_continuation(&r, line, last, continued_at, &noted) != 0) {
            oom = true;
            break;
        }
        int len = int(strlen(line)) - 1;
        if (len <= 0) {
            if (str_buf_append_char(r.pending, '\n') != 0) {
                oom = true;
                break;
            }
            continue;
        }
        if (line[len] != '\n' && !kpeof(f)) {
            LOGE("%s:%d: line longer than %d characters: not read\n", r.name, r.start, k_line - 2);
            failed = true;
            break;
        }
        while (len >= 0 && is_blank(line[len]))
            line[len--] = '\0';
        if (len >= 0 && line[len] == '\\') {
            LOGD("null_line_3\n");
            last = len;
            continued_at = r.lineno;
            continue;
        }
        const int rc = handle_line(&r, line);
        memset(line, 0, sizeof(line));
        last = 0;
        noted = false;
        if (rc != 0) {
            oom = true;
            break;
        }
    }
    // Neither a read error nor a lack of memory is the end of the file: half
    // a configuration saved later would lose the rest.
    if (!failed && !oom && kperror(f)) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "%s: read error after line (%d): ", r.name, r.lineno);
        failed = true;
    }
    if (!failed && !oom && str_buf_cstr(r.pending) &&
        dictionary_set_tail_comment(r.d, str_buf_cstr(r.pending)) != 0)
        oom = true;
    if (oom) {
        LOGE("memory allocation failure\n");
        failed = true;
    }
    if (failed)
        return nullptr;
    return std::exchange(r.d, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------
// Reader

dictionary_t *iniparser_load_all(kpfile_t *f)
{
    return conf_no_throw<dictionary_t *>(nullptr, [&] { return read_all(f, nullptr, 0); });
}

dictionary_t *iniparser_load(const char *path)
{
    return iniparser_load_flags(path, 0, nullptr);
}

dictionary_t *iniparser_load_flags(const char *path, u32 flags, struct stat *st)
{
    if (st)
        memset(st, 0, sizeof(*st));
    return conf_no_throw<dictionary_t *>(nullptr, [&]() -> dictionary_t * {
        if (!path)
            return nullptr;
        if (pl_glob_imatch_list(path, "*.dat"))
            return load_dat(path);
        stream_ptr f(kpopen_with_drv(path, "r", drv_file_ops_init()));
        if (!f) {
            g_error("iniparser: cannot open %s\n", path);
            return nullptr;
        }
        // The file as it was read, not what its name may lead to later.
        if (st && fstat(kpfileno(f.get()), st) != 0) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "%s: fstat: ", path);
            return nullptr;
        }
        return read_all(f.get(), path, flags);
    });
}

dictionary_t *iniparser_load_string(const char *text)
{
    return conf_no_throw<dictionary_t *>(nullptr, [&]() -> dictionary_t * {
        stream_ptr f(text ? kpopen_str(text) : nullptr);
        if (!f) {
            g_error("iniparser: cannot open [str]\n");
            return nullptr;
        }
        return read_all(f.get(), nullptr, 0);
    });
}

void iniparser_set_error_callback(iniparser_error_fn fn)
{
    g_error = fn ? fn : default_error;
}

// ---------------------------------------------------------------------------
// Writer

int iniparser_value_quote(const char *val)
{
    if (!val || !*val)
        return 0;
    if (strpbrk(val, "\r\n"))
        return -1;
    const size_t n = strlen(val);
    const bool needs = is_blank(val[0]) || is_blank(val[n - 1]) || val[0] == '"' ||
                       val[0] == '\'' || val[n - 1] == '\\' || strpbrk(val, ";#");
    if (!needs)
        return 0;
    if (!strchr(val, '"'))
        return '"';
    if (!strchr(val, '\''))
        return '\'';
    return -1;
}

i64 iniparser_setting_len(const char *key, const char *val)
{
    if (!key)
        return -1;
    const setting_form_t f = setting_form(key, val);
    if (f.quote < 0)
        return -1;
    return i64(f.lead) + i64(strlen(key)) + 1 + i64(val ? strlen(val) : 0) + (f.quote ? 2 : 0);
}

int iniparser_dumpsection_ini(const dictionary_t *d, const char *s, int i, str_buf_t *b)
{
    if (!d || !s || !b)
        return -1;
    const size_t slen = strlen(s);
    if (*s && append_header(b, s, slen, dictionary_get_comment(d, s), i) != 0)
        return -1;
    for (u32 j = 0; j < d->size; j++) {
        const char *name = d->key[j] ? setting_name(d->key[j], s, slen) : nullptr;
        if (name && append_setting(b, name, d->val[j], d->comment[j]) != 0)
            return -1;
    }
    return 0;
}

char *iniparser_dump_ini_text(const dictionary_t *d)
{
    if (!d)
        return nullptr;
    layout_t l(d);
    str_buf_t *b = str_buf_new();
    if (!b || !l.build() || l.write(b) != 0) {
        str_buf_destroy(b);
        return nullptr;
    }
    return str_buf_free_str(b);
}

int iniparser_dump_ini(const dictionary_t *d, FILE *f)
{
    if (!f)
        return -1;
    char *text = iniparser_dump_ini_text(d);
    if (!text)
        return -1;
    const size_t n = strlen(text);
    const int rc = fwrite(text, 1, n, f) == n ? 0 : -1;
    os_free(text);
    return rc;
}

void iniparser_dumpsection_file(const dictionary_t *d, const char *s, FILE *f)
{
    if (!f)
        return;
    str_buf_t *b = str_buf_new();
    if (!b)
        return;
    if (iniparser_dumpsection_ini(d, s, 0, b) == 0 && b->len)
        fwrite(b->data, 1, b->len, f);
    str_buf_destroy(b);
}

void iniparser_dump(const dictionary_t *d, FILE *f)
{
    if (!d || !f)
        return;
    for (u32 i = 0; i < d->size; i++) {
        if (!d->key[i])
            continue;
        if (d->val[i])
            fprintf(f, "[%s]=[%s]\n", d->key[i], d->val[i]);
        else
            fprintf(f, "[%s]=UNDEF\n", d->key[i]);
    }
}

// ---------------------------------------------------------------------------
// Access

int iniparser_getnsec(const dictionary_t *d)
{
    if (!d)
        return -1;
    int n = 0;
    for (u32 i = 0; i < d->size; i++)
        n += d->key[i] && is_section_key(d->key[i]);
    return n;
}

const char *iniparser_getsecname(const dictionary_t *d, int n)
{
    if (!d || n < 0)
        return nullptr;
    for (u32 i = 0; i < d->size; i++) {
        if (d->key[i] && is_section_key(d->key[i]) && n-- == 0)
            return d->key[i];
    }
    return nullptr;
}

int iniparser_getsecnkeys(const dictionary_t *d, const char *s)
{
    if (dictionary_find(d, s) < 0)
        return 0;
    const size_t slen = strlen(s);
    int n = 0;
    for (u32 i = 0; i < d->size; i++)
        n += d->key[i] && setting_name(d->key[i], s, slen);
    return n;
}

const char **iniparser_getseckeys(const dictionary_t *d, const char *s, const char **keys)
{
    if (!keys || dictionary_find(d, s) < 0)
        return nullptr;
    const size_t slen = strlen(s);
    u32 n = 0;
    for (u32 i = 0; i < d->size; i++) {
        const char *name = d->key[i] ? setting_name(d->key[i], s, slen) : nullptr;
        if (name)
            keys[n++] = name;
    }
    return keys;
}

const char *iniparser_getstring(const dictionary_t *d, const char *key, const char *def)
{
    return dictionary_get(d, key, def);
}

int iniparser_find_entry(const dictionary_t *d, const char *key)
{
    return dictionary_find(d, key) >= 0 ? 1 : 0;
}

int iniparser_set(dictionary_t *d, const char *key, const char *val)
{
    return dictionary_set(d, key, val);
}

void iniparser_unset(dictionary_t *d, const char *key)
{
    // An absent key is as good as removed: nothing to report.
    (void)dictionary_unset(d, key);
}

int iniparser_delsection(dictionary_t *d, const char *s)
{
    return dictionary_secdel(d, s);
}

int iniparser_renamesection(dictionary_t *d, const char *s, const char *t)
{
    return dictionary_secrename(d, s, t);
}

void iniparser_freedict(dictionary_t *d)
{
    dictionary_del(d);
}

long iniparser_getlongint(const dictionary_t *d, const char *key, long notfound)
{
    const char *v = dictionary_get(d, key, nullptr);
    return v ? strtol(v, nullptr, 0) : notfound;
}

int iniparser_getint(const dictionary_t *d, const char *key, int notfound)
{
    return int(iniparser_getlongint(d, key, notfound));
}

double iniparser_getdouble(const dictionary_t *d, const char *key, double notfound)
{
    const char *v = dictionary_get(d, key, nullptr);
    return v ? atof(v) : notfound;
}

int iniparser_getboolean(const dictionary_t *d, const char *key, int notfound)
{
    const char *v = dictionary_get(d, key, nullptr);
    if (!v)
        return notfound;
    switch (v[0]) {
    case 'y':
    case 'Y':
    case '1':
    case 't':
    case 'T':
        return 1;
    case 'n':
    case 'N':
    case '0':
    case 'f':
    case 'F':
        return 0;
    default:
        return notfound;
    }
}
