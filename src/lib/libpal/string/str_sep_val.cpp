#include "libpal/string/str_sep_val.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_vector.h"

namespace
{

enum class FieldType { u64_dec, u64_hex, u32_dec, u32_hex, i32_dec, str, estr, unknown };

FieldType field_type(const char *name)
{
    static const struct {
        const char *name;
        FieldType type;
    } rows[] = {
        {"u64", FieldType::u64_dec}, {"x64", FieldType::u64_hex}, {"u32", FieldType::u32_dec},
        {"x32", FieldType::u32_hex}, {"int", FieldType::i32_dec}, {"str", FieldType::str},
        {"estr", FieldType::estr},
    };
    for (const auto &r : rows) {
        if (strcmp(r.name, name) == 0)
            return r.type;
    }
    return FieldType::unknown;
}

struct VectorGuard {
    str_vector_t v;
    VectorGuard() { str_vector_init(&v, 0); }
    ~VectorGuard() { str_vector_clear(&v); }
    VectorGuard(const VectorGuard &) = delete;
    VectorGuard &operator=(const VectorGuard &) = delete;
};

// The size checks keep their expression texts exactly as logged.
// clang-format off
int check_u64(size_t vlen)
{
    chk_assert(vlen==sizeof(uint64_t));
    return 0;
}

int check_u32(size_t vlen)
{
    chk_assert(vlen==sizeof(uint32_t));
    return 0;
}

int check_int(size_t vlen)
{
    chk_assert(vlen==sizeof(int));
    return 0;
}
// clang-format on

int invalid_type(const char *type)
{
    LOGE("invalid param [%s]", type);
    os_set_errno_from_verr(VERR_INVALID_PARAMETER);
    return -1;
}

} // namespace

int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int with_lens, const char *types,
                          va_list va)
{
    if (!text || !seps || !types) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    VectorGuard fields, names;
    if (str_split_inplace(text, seps, &fields.v) != 0 || str_split(types, "|", &names.v) != 0)
        return -1;
    u32 n = fields.v.count < names.v.count ? fields.v.count : names.v.count;

    for (u32 i = 0; i < n; i++) {
        char *field = fields.v.items[i];
        const char *type = names.v.items[i];
        void *target = va_arg(va, void *);
        size_t vlen = with_lens ? va_arg(va, size_t) : 0;
        if (!target) {
            os_set_errno_from_verr(VERR_INVALID_PARAMETER);
            return -1;
        }
        switch (field_type(type)) {
        case FieldType::u64_dec:
        case FieldType::u64_hex:
            if (with_lens && check_u64(vlen) != 0)
                return -1;
            *static_cast<u64 *>(target) =
                field_type(type) == FieldType::u64_dec ? str_ato64u(field) : str_ato64x(field);
            break;
        case FieldType::u32_dec:
        case FieldType::u32_hex:
            if (with_lens && check_u32(vlen) != 0)
                return -1;
            *static_cast<u32 *>(target) =
                field_type(type) == FieldType::u32_dec ? str_ato32u(field) : str_ato32x(field);
            break;
        case FieldType::i32_dec:
            if (with_lens && check_int(vlen) != 0)
                return -1;
            *static_cast<i32 *>(target) = str_atoi(field);
            break;
        case FieldType::str: {
            char *val = copy ? os_strdup(field) : field;
            if (!val)
                return -1;
            *static_cast<char **>(target) = val;
            break;
        }
        case FieldType::estr: {
            char *val = copy ? str_unescape_cstr_dup(field, NULL) : str_unescape_cstr(field, NULL);
            if (!val)
                return -1;
            *static_cast<char **>(target) = val;
            break;
        }
        case FieldType::unknown:
            return invalid_type(type);
        }
    }
    return int(n);
}

int str_scanf_sep_val(char *text, const char *seps, int with_lens, const char *types, ...)
{
    va_list va;
    va_start(va, types);
    int rc = str_scanf_sep_val_imp(text, 0, seps, with_lens, types, va);
    va_end(va);
    return rc;
}

int str_scanf_sep_val_alloc(const char *text, const char *seps, int with_lens, const char *types,
                            ...)
{
    if (!text) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    std::unique_ptr<char, decltype(&os_free)> copy(os_strdup(text), os_free);
    if (!copy)
        return -1;
    va_list va;
    va_start(va, types);
    int rc = str_scanf_sep_val_imp(copy.get(), 1, seps, with_lens, types, va);
    va_end(va);
    return rc;
}

int str_sprintf_sep_val_imp(char *out, u32 size, const char *seps, const char *types, va_list va)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        if (size)
            out[0] = '\0';
        if (!seps || !types) {
            os_set_errno_from_verr(VERR_INVALID_PARAMETER);
            return -1;
        }
        VectorGuard names;
        if (str_split(types, "|", &names.v) != 0)
            return -1;
        std::string rec;
        char num[32];
        for (u32 i = 0; i < names.v.count; i++) {
            const char *type = names.v.items[i];
            if (i)
                rec.append(seps);
            switch (field_type(type)) {
            case FieldType::u64_dec:
                snprintf(num, sizeof(num), "%llu", (unsigned long long)va_arg(va, u64));
                rec.append(num);
                break;
            case FieldType::u64_hex:
                snprintf(num, sizeof(num), "%llx", (unsigned long long)va_arg(va, u64));
                rec.append(num);
                break;
            case FieldType::u32_dec:
                snprintf(num, sizeof(num), "%u", va_arg(va, unsigned));
                rec.append(num);
                break;
            case FieldType::u32_hex:
                snprintf(num, sizeof(num), "%x", va_arg(va, unsigned));
                rec.append(num);
                break;
            case FieldType::i32_dec:
                snprintf(num, sizeof(num), "%d", va_arg(va, int));
                rec.append(num);
                break;
            case FieldType::str: {
                const char *s = va_arg(va, const char *);
                rec.append(s ? s : "");
                break;
            }
            case FieldType::estr:
            case FieldType::unknown:
                return invalid_type(type);
            }
        }
        if (rec.size() + 1 > size) {
            // The text itself stays out of the log: lists and records carry secrets.
            LOGE("buf_size=%u need_size=%llu\n", size, (unsigned long long)(rec.size() + 1));
            errno = ERANGE;
            return -1;
        }
        memcpy(out, rec.c_str(), rec.size() + 1);
        return int(names.v.count);
    });
}

int str_sprintf_sep_val(char *out, u32 size, const char *seps, const char *types, ...)
{
    va_list va;
    va_start(va, types);
    int rc = str_sprintf_sep_val_imp(out, size, seps, types, va);
    va_end(va);
    return rc;
}
