#include "libpal/string/str_num.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"

namespace
{

// Private copy of the caller's text: at most 4095 characters and the NUL.
constexpr u32 SCRATCH_SIZE = 4096;

#define PARSE_LOG(level, func, fmt, ...)                                                           \
    log_write(nullptr, (level), KP_LOG_TAG, __FILE__, __LINE__, (func), fmt, __VA_ARGS__)

// A NULL text is refused like any bad text: the parsers read request
// fields. Like every refusal here it is one log line and no stack dump.
void null_text(const char *func)
{
    pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, func, "s!=NULL", 1);
}

// The caller's text trimmed into buf (SCRATCH_SIZE bytes). False (logged
// once, as an overflow) when it is longer than the scratch holds.
bool scratch_copy(char *buf, const char *s, const char *func)
{
    size_t n = strnlen(s, SCRATCH_SIZE);
    if (n >= SCRATCH_SIZE) {
        PARSE_LOG(LOG_ERR, func, "overflow [%.31s...]", s);
        return false;
    }
    memcpy(buf, s, n + 1);
    str_trim(buf);
    return true;
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Optional sign, then decimal digits. The magnitude is accumulated unsigned
// and checked before each step, so no value wraps.
template <typename T> T parse_signed(const char *s, const char *func)
{
    using U = std::make_unsigned_t<T>;
    if (s == NULL) {
        null_text(func);
        return 0;
    }
    char buf[SCRATCH_SIZE];
    if (!scratch_copy(buf, s, func))
        return 0;
    if (buf[0] == '\0') {
        PARSE_LOG(LOG_WARN, func, "null str [%s]", s);
        return 0;
    }
    const char *p = buf;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
    }
    if (!str_check_chars(p, STR_CHK_DIGIT)) {
        PARSE_LOG(LOG_WARN, func, "illegal char [%s]", buf);
        return 0;
    }
    const U limit = neg ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
    U v = 0;
    for (; *p != '\0'; p++) {
        U d = U(*p - '0');
        if (v > (limit - d) / 10) {
            PARSE_LOG(LOG_ERR, func, "overflow [%s]", buf);
            return 0;
        }
        v = U(v * 10 + d);
    }
    if (!neg)
        return T(v);
    // v is 1 .. 2^(w-1) here: -(v-1)-1 reaches the minimum without overflow.
    return v == 0 ? T(0) : T(-T(v - 1) - 1);
}

// Digits from the last to the first, each adding digit * base^k. A non-zero
// digit at a place beyond the width stops the walk with the lower places'
// value ("overlimit"); a sum beyond the width gives 0 ("overflow").
template <typename U> U parse_unsigned(const char *s, unsigned base, const char *func)
{
    if (s == NULL) {
        null_text(func);
        return 0;
    }
    char buf[SCRATCH_SIZE];
    if (!scratch_copy(buf, s, func))
        return 0;
    if (!str_check_chars(buf, base == 16 ? STR_CHK_HEX : STR_CHK_DIGIT)) {
        PARSE_LOG(LOG_WARN, func, "illegal char [%s]", buf);
        return 0;
    }
    if (buf[0] == '\0') {
        PARSE_LOG(LOG_WARN, func, "null str [%s]", s);
        return 0;
    }
    if (base == 16) {
        for (char *q = buf; *q != '\0'; q++) {
            if (*q >= 'A' && *q <= 'F')
                *q = char(*q - 'A' + 'a');
        }
    }
    const u64 max = std::numeric_limits<U>::max();
    u64 sum = 0;
    u64 place = 1;
    bool place_fits = true;
    for (size_t i = strlen(buf); i-- > 0;) {
        char c = buf[i];
        u64 d = is_digit((unsigned char)c) ? u64(c - '0') : u64(c - 'a' + 10);
        if (d != 0) {
            if (!place_fits) {
                PARSE_LOG(LOG_ERR, func, "overlimit [%s]", buf);
                return U(sum);
            }
            if (place > max / d || sum > max - d * place) {
                PARSE_LOG(LOG_ERR, func, "overflow [%s]", buf);
                return 0;
            }
            sum += d * place;
        }
        if (place_fits) {
            if (place > max / base)
                place_fits = false;
            else
                place *= base;
        }
    }
    return U(sum);
}

} // namespace

int str_check_chars(const char *s, u32 mask)
{
    if (s == NULL)
        return 0;
    for (; *s != '\0'; s++) {
        unsigned char c = (unsigned char)*s;
        bool ok = ((mask & STR_CHK_ALPHA) && is_alpha(c)) ||
                  ((mask & STR_CHK_DIGIT) && is_digit(c)) || ((mask & STR_CHK_HEX) && is_hex(c));
        if (!ok)
            return 0;
    }
    return 1;
}

i32 str_atoi(const char *s)
{
    return parse_signed<i32>(s, __func__);
}

i64 str_atoll(const char *s)
{
    return parse_signed<i64>(s, __func__);
}

u64 str_ato64u(const char *s)
{
    return parse_unsigned<u64>(s, 10, __func__);
}

u32 str_ato32u(const char *s)
{
    return parse_unsigned<u32>(s, 10, __func__);
}

u16 str_ato16u(const char *s)
{
    return parse_unsigned<u16>(s, 10, __func__);
}

u8 str_ato8u(const char *s)
{
    return parse_unsigned<u8>(s, 10, __func__);
}

u64 str_ato64x(const char *s)
{
    return parse_unsigned<u64>(s, 16, __func__);
}

u32 str_ato32x(const char *s)
{
    return parse_unsigned<u32>(s, 16, __func__);
}

u16 str_ato16x(const char *s)
{
    return parse_unsigned<u16>(s, 16, __func__);
}

u8 str_ato8x(const char *s)
{
    return parse_unsigned<u8>(s, 16, __func__);
}
