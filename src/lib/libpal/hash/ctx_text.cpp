#include <string_view>

#include "libpal/hash/hash_internal.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "liblog/log.h"

namespace hash_internal
{

namespace
{

// Longest text of any form (SHA-512: 554 with NUL) with room to spare.
constexpr u32 kTextMax = 640;

u64 field_get(const ctx_field &f, u32 i)
{
    switch (f.bits) {
    case 8:
        return static_cast<const u8 *>(f.p)[i];
    case 32:
        return static_cast<const u32 *>(f.p)[i];
    default:
        return static_cast<const u64 *>(f.p)[i];
    }
}

void field_set(const ctx_field &f, u32 i, u64 v)
{
    switch (f.bits) {
    case 8:
        static_cast<u8 *>(f.p)[i] = u8(v);
        break;
    case 32:
        static_cast<u32 *>(f.p)[i] = u32(v);
        break;
    default:
        static_cast<u64 *>(f.p)[i] = v;
        break;
    }
}

// A field is hex digits only (either case), and without its leading zeros
// no wider than the field.
bool field_parse(std::string_view s, u8 bits, u64 *v)
{
    char copy[32];
    if (s.empty() || s.size() >= sizeof(copy))
        return false;
    memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    if (!str_check_chars(copy, STR_CHK_HEX))
        return false;
    size_t lead = s.find_first_not_of('0');
    size_t digits = lead == std::string_view::npos ? 0 : s.size() - lead;
    if (digits > bits / 4u)
        return false;
    *v = str_ato64x(copy);
    return true;
}

} // namespace

int ctx_text_write(const ctx_field *f, size_t nf, char *out, u32 size)
{
    char buf[kTextMax];
    u32 len = 0;
    buf[0] = '\0';
    for (size_t k = 0; k < nf; k++) {
        for (u32 i = 0; i < f[k].count; i++) {
            // At most 17 characters per field: the buffer is sized for the longest form.
            int n = f[k].bits == 64
                        ? strcat_printf(buf + len, kTextMax - len, "%llx,",
                                        (unsigned long long)field_get(f[k], i))
                        : strcat_printf(buf + len, kTextMax - len, "%x,", u32(field_get(f[k], i)));
            len += u32(n);
        }
    }
    if (len > 0)
        buf[--len] = '\0';
    if (!out || len + 1 > size) {
        if (out && size > 0)
            out[0] = '\0';
        LOGE("hash state text needs %u bytes, buffer has %u\n", len + 1, size);
        return -1;
    }
    memcpy(out, buf, len + 1);
    return 0;
}

int ctx_text_read(const char *text, const ctx_field *f, size_t nf)
{
    if (!text)
        return -1;
    u32 want = 0;
    for (size_t k = 0; k < nf; k++)
        want += f[k].count;
    std::string_view rest(text);
    size_t k = 0;
    u32 i = 0, got = 0;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        if (got < want) {
            u64 v = 0;
            if (!field_parse(piece, f[k].bits, &v)) {
                LOGE("hash state text: bad field %u [%.*s]\n", got,
                     int(piece.size() > 20 ? 20 : piece.size()), piece.data());
                return -1;
            }
            field_set(f[k], i, v);
            if (++i == f[k].count) {
                k++;
                i = 0;
            }
        }
        got++;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return got == want ? 0 : -1;
}

} // namespace hash_internal
