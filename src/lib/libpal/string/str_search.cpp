#include "libpal/string/str_search.h"

#include <cstring>

#include "libpal/basic/verr.h"
#include "libpal/string/str_internal.h"

namespace
{

// The literal texts of these assertions are the ones every log reader knows.
[[noreturn]] void assert_fail(const char *expr, int line, const char *func)
{
    pl_assert_log(KP_LOG_TAG, __FILE__, line, func, expr, 0);
    pl_assert_abort();
}

} // namespace

char *str_trim_imp(char *text, int (*test)(int c), char c)
{
    if (text == NULL)
        return text;
    auto trims = [&](unsigned char ch) {
        return ch != '\0' && ch < 0x80 && ((test != NULL && test(ch)) || ch == (unsigned char)c);
    };
    size_t len = strlen(text);
    while (len > 0 && trims((unsigned char)text[len - 1]))
        len--;
    text[len] = '\0';
    size_t start = 0;
    while (start < len && trims((unsigned char)text[start]))
        start++;
    if (start > 0)
        memmove(text, text + start, len - start + 1);
    return text;
}

char *str_trim(char *text)
{
    return str_trim_imp(
        text, [](int c) { return int(str_is_trim_chr(char(c))); }, '\0');
}

char *str_get_head(const char *text, char *out, u32 size)
{
    if (text == NULL)
        assert_fail("info!=NULL", __LINE__, __func__);
    if (out == NULL)
        assert_fail("buf!=NULL", __LINE__, __func__);
    if (size == 0)
        assert_fail("blen>0", __LINE__, __func__);
    u32 o = 0;
    for (u32 i = 0; i + 1 < size && text[i] != '\0'; i++) {
        if (text[i] != '\r' && text[i] != '\n')
            out[o++] = text[i];
    }
    out[o] = '\0';
    return out;
}
