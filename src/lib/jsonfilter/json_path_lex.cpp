// The tokens of the path language.
#include <regex.h>

#include <cstring>

#include "jsonfilter/json_path.h"
#include "libpal/string/str_hex.h"

namespace
{

// Appends a code point as UTF-8 (1 to 3 bytes; 0 writes nothing).
bool put_utf8(char *text, int *len, unsigned cp)
{
    char b[3];
    int n;
    if (cp == 0)
        return true;
    if (cp < 0x80) {
        b[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (char)(0xC0 | (cp >> 6));
        b[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else {
        b[0] = (char)(0xE0 | (cp >> 12));
        b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    }
    if (*len + n > JP_TEXT_MAX)
        return false;
    memcpy(text + *len, b, (size_t)n);
    *len += n;
    return true;
}

// A String or Regexp body from just after the opening delimiter. Returns 0
// with *pos after the closing delimiter, or an error code with *pos at it.
int lex_quoted(const char *s, int *pos, char quote, bool regexp, char *text, int *len)
{
    int start = *pos - 1;
    int i = *pos;
    *len = 0;
    for (;;) {
        char c = s[i];
        if (c == '\0') {
            *pos = start;
            return JP_ERR_UNTERMINATED;
        }
        if (c == quote) {
            i++;
            break;
        }
        char out[2];
        int nout = 1;
        if (c != '\\') {
            out[0] = c;
            i++;
        } else {
            int esc = i;
            char e = s[i + 1];
            i += 2;
            switch (e) {
            case '\0':
                *pos = start;
                return JP_ERR_UNTERMINATED;
            case 'a':
                out[0] = 7;
                break;
            case 'b':
                out[0] = 8;
                break;
            case 'e':
                out[0] = 27;
                break;
            case 'f':
                out[0] = 12;
                break;
            case 'n':
                out[0] = 10;
                break;
            case 'r':
                out[0] = 13;
                break;
            case 't':
                out[0] = 9;
                break;
            case 'v':
                out[0] = 11;
                break;
            case 'x': {
                int h = str_hex_val_table(s[i]);
                int l = h < 0 ? -1 : str_hex_val_table(s[i + 1]);
                if (l < 0) {
                    *pos = esc;
                    return JP_ERR_INVALID;
                }
                out[0] = (char)(h << 4 | l);
                i += 2;
                break;
            }
            case 'u': {
                unsigned cp = 0;
                for (int k = 0; k < 4; k++) {
                    int h = str_hex_val_table(s[i + k]);
                    if (h < 0) {
                        *pos = esc;
                        return JP_ERR_INVALID;
                    }
                    cp = cp << 4 | (unsigned)h;
                }
                i += 4;
                if (!put_utf8(text, len, cp)) {
                    *pos = esc;
                    return JP_ERR_TOO_LONG;
                }
                continue;
            }
            default:
                if (e >= '0' && e <= '7') {
                    int v = e - '0';
                    for (int k = 0; k < 2 && s[i] >= '0' && s[i] <= '7'; k++)
                        v = v * 8 + (s[i++] - '0');
                    if (v > 255) {
                        *pos = esc;
                        return JP_ERR_INVALID;
                    }
                    out[0] = (char)v;
                } else if (regexp) {
                    // The pattern needs \. and \/ as written.
                    out[0] = '\\';
                    out[1] = e;
                    nout = 2;
                } else {
                    out[0] = e;
                }
                break;
            }
        }
        if (*len + nout > JP_TEXT_MAX) {
            *pos = i - 1;
            return JP_ERR_TOO_LONG;
        }
        memcpy(text + *len, out, (size_t)nout);
        *len += nout;
    }
    text[*len] = '\0';
    *pos = i;
    return 0;
}

bool is_label_start(char c)
{
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_label_char(char c)
{
    return is_label_start(c) || (c >= '0' && c <= '9');
}

} // namespace

int jp_get_token(const char *s, int *pos, char *text, int *len, int64_t *num)
{
    *len = 0;
    *num = 0;
    text[0] = '\0';
    int i = *pos;
    while (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')
        i++;
    *pos = i;
    char c = s[i], d = c ? s[i + 1] : '\0';
    static const struct {
        char a, b;
        int tok;
    } twos[] = {{'<', '=', JP_T_LE},
                {'>', '=', JP_T_GE},
                {'!', '=', JP_T_NE},
                {'&', '&', JP_T_AND},
                {'|', '|', JP_T_OR}};
    for (const auto &t : twos)
        if (c == t.a && d == t.b) {
            *pos = i + 2;
            return t.tok;
        }
    static const char ones[] = ".[](),$@<>=~!*";
    static const int ones_tok[] = {JP_T_DOT,   JP_T_BROPEN, JP_T_BRCLOSE, JP_T_POPEN,   JP_T_PCLOSE,
                                   JP_T_UNION, JP_T_ROOT,   JP_T_THIS,    JP_T_LT,      JP_T_GT,
                                   JP_T_EQ,    JP_T_MATCH,  JP_T_NOT,     JP_T_WILDCARD};
    if (c == '\0')
        return JP_T_EOF;
    if (const char *p = strchr(ones, c)) {
        *pos = i + 1;
        return ones_tok[p - ones];
    }
    if (c == '/') {
        *pos = i + 1;
        int rc = lex_quoted(s, pos, '/', true, text, len);
        if (rc)
            return rc;
        int flags = REG_NEWLINE | REG_NOSUB;
        for (;; ++*pos) {
            char f = s[*pos];
            if (f == 'i')
                flags |= REG_ICASE;
            else if (f == 's')
                flags &= ~REG_NEWLINE;
            else if (f == 'e')
                flags |= REG_EXTENDED;
            else
                break;
        }
        *num = flags;
        return JP_T_REGEXP;
    }
    if (c == '\'' || c == '"') {
        *pos = i + 1;
        int rc = lex_quoted(s, pos, c, false, text, len);
        return rc ? rc : JP_T_STRING;
    }
    if (is_label_start(c)) {
        int n = 0;
        while (is_label_char(s[i + n])) {
            if (n == JP_TEXT_MAX) {
                *pos = i + JP_TEXT_MAX;
                return JP_ERR_TOO_LONG;
            }
            text[n] = s[i + n];
            n++;
        }
        text[n] = '\0';
        *len = n;
        *pos = i + n;
        if (!strcmp(text, "true") || !strcmp(text, "false")) {
            *num = text[0] == 't';
            return JP_T_BOOL;
        }
        return JP_T_LABEL;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        int k = i + (c == '-');
        if (s[k] < '0' || s[k] > '9')
            return JP_ERR_INVALID;
        // Accumulated negative so that the most negative value fits.
        int64_t v = 0;
        for (; s[k] >= '0' && s[k] <= '9'; k++) {
            int dgt = s[k] - '0';
            if (v < (INT64_MIN + dgt) / 10)
                return JP_ERR_INVALID;
            v = v * 10 - dgt;
        }
        if (c != '-') {
            if (v == INT64_MIN)
                return JP_ERR_INVALID;
            v = -v;
        }
        *num = v;
        *pos = k;
        return JP_T_NUMBER;
    }
    return JP_ERR_CHAR;
}
