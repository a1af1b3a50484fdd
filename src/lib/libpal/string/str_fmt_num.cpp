// Number literals for rules and settings: C-style integers with base
// prefixes and U/L suffixes, decimal and binary floating forms.
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_search.h"

namespace
{

constexpr size_t TEXT_MAX = 8192;   // the literal's text, NUL included
constexpr size_t DIGITS_MAX = 1024; // characters of one literal

double strtod_c(const char *text)
{
    static locale_t c_loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c_loc ? strtod_l(text, NULL, c_loc) : strtod(text, NULL);
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

bool is_dec(char c)
{
    return c >= '0' && c <= '9';
}

// Length of the run of digits of `base` at p.
size_t digit_run(const char *p, int base)
{
    size_t n = 0;
    while (digit_value(p[n]) < base)
        n++;
    return n;
}

struct reader {
    value2_t *out;
    const char *text; // trimmed copy, for messages
    int verbose;

    value2_t *fail(const char *fmt)
    {
        if (verbose) {
            LOGE(fmt, text);
        }
        value2_set_u64(out, 0);
        return out;
    }
};

// Exponent behind 'p': optional sign and decimal digits. Large exponents are
// clamped; they only push the value to infinity or zero.
bool read_exponent(const char *&p, long &exp)
{
    int sign = 1;
    if (*p == '+' || *p == '-') {
        sign = *p == '-' ? -1 : 1;
        p++;
    }
    if (!is_dec(*p))
        return false;
    long e = 0;
    for (; is_dec(*p); p++) {
        if (e < 100000)
            e = e * 10 + (*p - '0');
    }
    exp = sign * e;
    return true;
}

} // namespace

value2_t *str_parse_all_number_imp(value2_t *out, const char *text, int base, int verbose)
{
    return pl_nothrow<value2_t *>(out, [&]() -> value2_t * {
        if (!out)
            return NULL;
        value2_set_u64(out, 0);
        if (!text)
            return out;
        size_t len = strlen(text);
        std::string copy(text, len < TEXT_MAX ? len : TEXT_MAX - 1);
        reader rd{out, copy.c_str(), verbose};
        if (len >= TEXT_MAX)
            return rd.fail("[%s] number too long\n");
        str_trim(copy.data());
        copy.resize(strlen(copy.c_str()));
        rd.text = copy.c_str();

        const char *p = copy.c_str();
        if (base == 0)
            base = (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? 16
                   : (p[0] == '0' && p[1] == 'b')                ? 2
                                                                 : 10;
        if (base < 2 || base > 16)
            base = 10;
        bool negative = false;
        if (*p == '-') {
            negative = true;
            p++;
        }
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p[0] == '0' && p[1] == 'b' && base != 16) {
            // In base 16 "0b1" is the hexadecimal number B1.
            base = 2;
            p += 2;
        }

        const char *digits = p;
        size_t ndigits = digit_run(p, base);
        if (ndigits > DIGITS_MAX)
            return rd.fail("[%s] number too long\n");
        p += ndigits;

        if (base == 10 && (*p == '.' || ((*p == 'e' || *p == 'E') && ndigits))) {
            const char *q = p;
            if (*q == '.')
                q += 1 + digit_run(q + 1, 10);
            if (*q == 'e' || *q == 'E') {
                const char *e = q + 1;
                if (*e == '+' || *e == '-')
                    e++;
                if (is_dec(*e))
                    q = e + digit_run(e, 10);
            }
            if (size_t(q - digits) > DIGITS_MAX)
                return rd.fail("[%s] number too long\n");
            value2_set_double(out, strtod_c(std::string(digits, q).c_str()));
        } else if ((base == 16 || base == 2) && (*p == '.' || *p == 'p' || *p == 'P')) {
            size_t nfrac = 0;
            const char *frac = p;
            if (*p == '.') {
                frac = p + 1;
                nfrac = digit_run(frac, base);
                p = frac + nfrac;
            }
            if (ndigits + nfrac > DIGITS_MAX)
                return rd.fail("[%s] number too long\n");
            if (*p != 'p' && *p != 'P')
                return rd.fail("[%s] exponent\n");
            p++;
            long exp = 0;
            if (!read_exponent(p, exp))
                return rd.fail("[%s] exponent digits\n");
            double v;
            if (base == 16) {
                // strtod rounds a long hexadecimal mantissa correctly.
                std::string hex = "0x" + std::string(digits, ndigits) + "." +
                                  std::string(frac, nfrac) + "p" + std::to_string(exp);
                v = strtod_c(hex.c_str());
            } else {
                double m = 0;
                for (size_t i = 0; i < ndigits; i++)
                    m = m * 2 + (digits[i] - '0');
                for (size_t i = 0; i < nfrac; i++)
                    m = m * 2 + (frac[i] - '0');
                v = std::ldexp(m, int(exp - long(nfrac)));
            }
            value2_set_double(out, v);
        } else {
            // A decimal literal with a leading 0 is octal; its digits were taken
            // as decimal ones, so an 8 or 9 among them is reported here.
            int read_base = (base == 10 && ndigits > 1 && digits[0] == '0') ? 8 : base;
            u64 v = 0;
            bool overflow = false;
            for (size_t i = 0; i < ndigits; i++) {
                int d = digit_value(digits[i]);
                if (d >= read_base)
                    return rd.fail("[%s] invalid digit\n");
                overflow |= __builtin_mul_overflow(v, u64(read_base), &v);
                overflow |= __builtin_add_overflow(v, u64(d), &v);
            }
            if (overflow)
                return rd.fail("[%s] integer constant overflow");

            if (v <= 0x7FFFFFFFull)
                value2_set_i32(out, i32(v));
            else if (v <= 0xFFFFFFFFull)
                value2_set_u32(out, u32(v));
            else if (v <= u64(INT64_MAX))
                value2_set_i64(out, i64(v));
            else
                value2_set_u64(out, v);

            int nu = 0;
            int nl = 0;
            for (;; p++) {
                if (*p == 'u' || *p == 'U') {
                    if (++nu > 1)
                        return rd.fail("[%s] invalid suffix\n");
                    if (out->type == VALUE2_I32)
                        out->type = VALUE2_U32;
                    else if (out->type == VALUE2_I64)
                        out->type = VALUE2_U64;
                } else if (*p == 'l' || *p == 'L') {
                    if (++nl > 2)
                        return rd.fail("[%s] invalid suffix\n");
                    if (nl == 2) {
                        if (out->type == VALUE2_I32)
                            value2_set_i64(out, out->v.i32_val);
                        else if (out->type == VALUE2_U32)
                            value2_set_u64(out, out->v.u32_val);
                    }
                } else {
                    break;
                }
            }
        }

        if (negative && value2_minus(out) == -2 && verbose)
            LOGE("overflow [%s]", rd.text);
        return out;
    });
}

u64 str_parse_number_u64(const char *text)
{
    value2_t v;
    return value2_get_u64(str_parse_all_number_imp(&v, text, 10, 0));
}

i32 str_parse_number_i32(const char *text)
{
    value2_t v;
    return i32(value2_get_i64(str_parse_all_number_imp(&v, text, 10, 0)));
}

u32 str_parse_number_u32(const char *text)
{
    value2_t v;
    return u32(value2_get_u64(str_parse_all_number_imp(&v, text, 10, 0)));
}

u64 str_parse_number_hex(const char *text)
{
    value2_t v;
    return value2_get_u64(str_parse_all_number_imp(&v, text, 16, 0));
}
