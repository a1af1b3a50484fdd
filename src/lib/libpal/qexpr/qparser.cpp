#include <cstdarg>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qexpr_internal.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace
{

// Ended by an empty row; the case-insensitive codes have no name.
const id_name_t k_ops[] = {
    {QEXPR_OP_EQ, "=="},
    {QEXPR_OP_NE, "!="},
    {QEXPR_OP_LT, "<"},
    {QEXPR_OP_LE, "<="},
    {QEXPR_OP_GT, ">"},
    {QEXPR_OP_GE, ">="},
    {QEXPR_OP_FIND, "find"},
    {QEXPR_OP_NFIND, "!find"},
    {QEXPR_OP_GFIND, "gfind"},
    {QEXPR_OP_NGFIND, "!gfind"},
    {QEXPR_OP_FINDHEX, "findhex"},
    {QEXPR_OP_NFINDHEX, "!findhex"},
    {QEXPR_OP_STARTS, "startswith"},
    {QEXPR_OP_NSTARTS, "!startswith"},
    {QEXPR_OP_ENDS, "endswith"},
    {QEXPR_OP_NENDS, "!endswith"},
    {QEXPR_OP_GLOB, "glob"},
    {QEXPR_OP_NGLOB, "!glob"},
    {QEXPR_OP_MATCH, "match"},
    {QEXPR_OP_NMATCH, "!match"},
    {0, nullptr},
};
constexpr u32 k_op_rows = sizeof(k_ops) / sizeof(k_ops[0]) - 1;

int char_err(char *errbuf, int line, int col, char c, const char *what)
{
    qexpr_set_err(errbuf, "%d:%d [%c-0x%2x] %s", line, col, c, unsigned(u8(c)), what);
    return -1;
}

const char k_var_start[] = "error: Var must start with letter or underscore";

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}
bool is_op_char(char c)
{
    return c != '\0' && std::strchr("=!<>", c) != nullptr;
}

// One rule being collected.
struct scratch_t {
    u8 enabled = 1;
    u32 prefix = 0;
    u32 quote = 0; // 0 none, 1 '"', 2 '\''
    int line = 1;
    u32 name_len = 0;
    u32 op_len = 0;
    u32 value_len = 0;
    char name[QEXPR_NAME_MAX + 1] = {};
    char op[QEXPR_OP_MAX + 1] = {};
    char value[QEXPR_VALUE_MAX + 1] = {};

    void start(int at_line)
    {
        *this = scratch_t{};
        line = at_line;
    }
};

bool append(char *field, u32 *len, u32 max, char c)
{
    if (*len >= max)
        return false;
    field[(*len)++] = c;
    field[*len] = '\0';
    return true;
}

// Looks up the operator, decodes the value and hands the rule on.
int expr_check(const scratch_t &sc, qexpr_rule_fn fn, void *arg, char *errbuf)
{
    u32 opcode = 0;
    if (sc.prefix != QEXPR_PREFIX_CMD) {
        i32 code = qexpr_opcode_from_name(sc.op);
        if (code < 0) {
            qexpr_set_err(errbuf, "%d:0 opcode=[%s] Unsupported", sc.line, sc.op);
            return -1;
        }
        opcode = u32(code);
    }
    pl_unique<char, os_free> decoded(str_unescape_cstr_dup(sc.value, nullptr));
    if (!decoded)
        LOGD("avg2=%s escape fail\n", sc.value);
    const char *value = decoded ? decoded.get() : sc.value;
    int expand = sc.prefix != QEXPR_PREFIX_CMD && sc.quote != 2;
    if (fn == nullptr)
        return 0;
    int r = fn(arg, sc.enabled, sc.name, opcode, value, expand, sc.prefix);
    if (r == -2)
        qexpr_set_err(errbuf, "var [%s] does not exist", sc.name);
    else if (r < 0)
        qexpr_set_err(errbuf, "expr malloc failed");
    return r;
}

int normalize_cb(void *arg, u8 enabled, const char *name, u32 opcode, const char *value, int,
                 u32 prefix)
{
    return qexpr_rule_line(static_cast<str_buf_t *>(arg), enabled, name, opcode, value, prefix, 1);
}

char *read_rules(const char *path, char *errbuf)
{
    char *text = os_cat(path);
    if (text == nullptr && errbuf != nullptr)
        qexpr_set_err(errbuf, "file open failed");
    return text;
}

} // namespace

void qexpr_set_err(char *errbuf, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    str_vsprintf_s2(errbuf, QEXPR_ERRBUF_SIZE, fmt, va);
    va_end(va);
}

i32 qexpr_opcode_from_name(const char *name)
{
    return id_name_to_id(name, k_ops, k_op_rows);
}

const char *qexpr_opcode_name(u32 code)
{
    return id_name_find(i32(code), k_ops, k_op_rows);
}

int qexpr_tokenize(const char *text, qexpr_rule_fn fn, void *arg, char *errbuf)
{
    char local[QEXPR_ERRBUF_SIZE];
    if (errbuf == nullptr)
        errbuf = local;
    errbuf[0] = '\0';
    if (text == nullptr)
        text = "";

    scratch_t sc;
    int state = 0;
    int line = 1;
    int col = 0;
    int r = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        ++col;
        switch (state) {
        case 0:
            if (is_blank(c) || c == '\r')
                break;
            if (c == '\n') {
                ++line;
                break;
            }
            if (c == '#') {
                state = 2;
                break;
            }
            if (c == '\'') {
                state = 3;
                break;
            }
            sc.start(line);
            if (c == '!') {
                sc.prefix = QEXPR_PREFIX_NOT;
                state = 1;
            } else if (c == '@') {
                sc.prefix = QEXPR_PREFIX_CMD;
                state = 1;
            } else if (c == '~') {
                sc.enabled = 0;
                state = 4;
            } else if (is_letter(c) || c == '_') {
                append(sc.name, &sc.name_len, QEXPR_NAME_MAX, c);
                state = 5;
            } else {
                return char_err(errbuf, line, col, c, k_var_start);
            }
            break;
        case 1:
            if (is_blank(c))
                break;
            if (!is_letter(c) && c != '_')
                return char_err(errbuf, line, col, c, k_var_start);
            append(sc.name, &sc.name_len, QEXPR_NAME_MAX, c);
            state = 5;
            break;
        case 2:
            if (c == '\n') {
                ++line;
                state = 0;
            } else if (c == ';') {
                state = 0;
            }
            break;
        case 3:
            if (c == '\'')
                state = 0;
            else if (c == '\n')
                ++line;
            break;
        case 4:
            if (is_blank(c))
                break;
            if (c == '!') {
                sc.prefix = QEXPR_PREFIX_NOT;
                state = 1;
            } else if (c == '@') {
                sc.prefix = QEXPR_PREFIX_CMD;
                state = 1;
            } else if (is_letter(c) || c == '_') {
                append(sc.name, &sc.name_len, QEXPR_NAME_MAX, c);
                state = 5;
            } else {
                return char_err(errbuf, line, col, c, "error:  ban_cmd character cannot appear");
            }
            break;
        case 5:
            if (is_letter(c) || is_digit(c) || (c != '\0' && std::strchr(".@_-", c) != nullptr)) {
                if (!append(sc.name, &sc.name_len, QEXPR_NAME_MAX, c))
                    return char_err(errbuf, line, col, c, "error: name too long");
            } else if (c == '\r') {
            } else if (c == ' ') {
                state = sc.prefix == QEXPR_PREFIX_CMD ? 8 : 6;
            } else if (is_op_char(c)) {
                append(sc.op, &sc.op_len, QEXPR_OP_MAX, c);
                state = 7;
            } else {
                return char_err(errbuf, line, col, c, "syntax error=2");
            }
            break;
        case 6:
            if (is_blank(c))
                break;
            if (!is_op_char(c) && !is_letter(c))
                return char_err(errbuf, line, col, c, "syntax error=3");
            append(sc.op, &sc.op_len, QEXPR_OP_MAX, c);
            state = 7;
            break;
        case 7:
            if (is_blank(c)) {
                state = 8;
            } else if (is_op_char(c) ||
                       ((is_letter(c) || is_digit(c)) && std::strchr("=<>", sc.op[0]) == nullptr)) {
                if (!append(sc.op, &sc.op_len, QEXPR_OP_MAX, c))
                    return char_err(errbuf, line, col, c, "error: operator too long");
            } else if (is_letter(c) || is_digit(c)) {
                append(sc.value, &sc.value_len, QEXPR_VALUE_MAX, c);
                state = 9;
            } else {
                return char_err(errbuf, line, col, c, "syntax error=4");
            }
            break;
        case 8:
            if (c == '"') {
                sc.quote = 1;
            } else if (c == '\'') {
                sc.quote = 2;
            } else if (is_blank(c) && sc.quote != 1) {
            } else if (c == '\r' || c == '\n') {
                return char_err(errbuf, line, col, c, "syntax error=5");
            } else {
                append(sc.value, &sc.value_len, QEXPR_VALUE_MAX, c);
                state = 9;
            }
            break;
        case 9:
            if (sc.quote != 0) {
                if (c == (sc.quote == 1 ? '"' : '\'')) {
                    state = 10;
                    r = expr_check(sc, fn, arg, errbuf);
                } else if (!append(sc.value, &sc.value_len, QEXPR_VALUE_MAX, c)) {
                    return char_err(errbuf, line, col, c, "error: value too long");
                }
            } else if (is_blank(c) || c == '\r') {
                state = 10;
                r = expr_check(sc, fn, arg, errbuf);
            } else if (c == ';' || c == '\n' || c == '#') {
                if (c == '\n')
                    ++line;
                state = c == '#' ? 2 : 0;
                r = expr_check(sc, fn, arg, errbuf);
            } else if (!append(sc.value, &sc.value_len, QEXPR_VALUE_MAX, c)) {
                return char_err(errbuf, line, col, c, "error: value too long");
            }
            if (r < 0)
                return r;
            break;
        case 10:
            if (is_blank(c) || c == '\r')
                break;
            if (c == ';' || c == '\n') {
                if (c == '\n')
                    ++line;
                state = 0;
            } else if (c == '#') {
                state = 2;
            } else {
                return char_err(errbuf, line, col, c, "syntax error=6");
            }
            break;
        }
        if (c == '\n')
            col = 0;
    }
    switch (state) {
    case 9:
        return expr_check(sc, fn, arg, errbuf);
    case 0:
    case 2:
    case 10:
        return 0;
    default:
        qexpr_set_err(errbuf, "%d:0 mode=%d Incomplete expression error", line, state);
        return -1;
    }
}

int qexpr_rule_line(str_buf_t *out, u8 enabled, const char *var, u32 opcode, const char *value,
                    u32 prefix, int normalize)
{
    if (value == nullptr)
        value = "";
    const char *off = enabled ? "" : "~ ";
    const bool spaced = std::strchr(value, ' ') != nullptr;
    int r;
    if (prefix == QEXPR_PREFIX_CMD && normalize && spaced)
        return str_buf_printf(out, "%s@ %s \"%s\"\n", off, var, value) < 0 ? -1 : 0;
    pl_unique<char, os_free> esc(str_escape_tab_dup(value));
    if (!esc)
        return -1;
    if (prefix == QEXPR_PREFIX_CMD)
        r = str_buf_printf(out, spaced ? "%s@ %s '%s'\n" : "%s@ %s %s\n", off, var, esc.get());
    else
        r = str_buf_printf(out, spaced ? "%s%s%s %s \"%s\"\n" : "%s%s%s %s %s\n", off,
                           prefix == QEXPR_PREFIX_NOT ? "!" : "", var, qexpr_opcode_name(opcode),
                           esc.get());
    return r < 0 ? -1 : 0;
}

int qparser_check(const char *text, char *errbuf)
{
    return qexpr_tokenize(text, nullptr, nullptr, errbuf);
}

int qparser_check_file(const char *path, char *errbuf)
{
    pl_unique<char, os_free> text(read_rules(path, errbuf));
    return text ? qparser_check(text.get(), errbuf) : -1;
}

char *qparser_normalize(const char *text, char *errbuf)
{
    str_buf_t *out = str_buf_new();
    if (out == nullptr)
        return nullptr;
    if (qexpr_tokenize(text, normalize_cb, out, errbuf) < 0) {
        str_buf_destroy(out);
        return nullptr;
    }
    return str_buf_free_str(out);
}

char *qparser_normalize_file(const char *path, char *errbuf)
{
    pl_unique<char, os_free> text(read_rules(path, errbuf));
    return text ? qparser_normalize(text.get(), errbuf) : nullptr;
}
