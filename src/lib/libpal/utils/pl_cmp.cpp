#include "libpal/utils/pl_cmp.h"

#include <cstring>
#include <strings.h>

#include "liblog/log.h"
#include "libpal/basic/verr.h"

namespace
{

template <typename T> int three_way(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Values passed in the argument word itself.
template <typename T> T word(const void *p)
{
    return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}

template <typename T> T deref(const void *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

const char *strp(const void *p)
{
    return deref<const char *>(p);
}

// The string at the start of the record an element points to.
const char *recp(const void *p)
{
    return deref<const char *>(deref<const void *>(p));
}

} // namespace

int cmp_sign(int r)
{
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int cmp_u64(const void *a, const void *b)
{
    return three_way(word<u64>(a), word<u64>(b));
}
int cmp_u64_desc(const void *a, const void *b)
{
    return cmp_u64(b, a);
}
int cmp_u64p(const void *a, const void *b)
{
    return three_way(deref<u64>(a), deref<u64>(b));
}
int cmp_u64p_desc(const void *a, const void *b)
{
    return cmp_u64p(b, a);
}

int cmp_u8(const void *a, const void *b)
{
    return three_way(word<u32>(a) & 0xFFu, word<u32>(b) & 0xFFu);
}
int cmp_u8_desc(const void *a, const void *b)
{
    return cmp_u8(b, a);
}
int cmp_u8p(const void *a, const void *b)
{
    return three_way(deref<u8>(a), deref<u8>(b));
}
int cmp_u8p_desc(const void *a, const void *b)
{
    return cmp_u8p(b, a);
}

int cmp_i32(const void *a, const void *b)
{
    return three_way(static_cast<i32>(word<u32>(a)), static_cast<i32>(word<u32>(b)));
}
int cmp_i32_desc(const void *a, const void *b)
{
    return cmp_i32(b, a);
}
int cmp_i32p(const void *a, const void *b)
{
    return three_way(deref<i32>(a), deref<i32>(b));
}
int cmp_i32p_desc(const void *a, const void *b)
{
    return cmp_i32p(b, a);
}

int cmp_u32(const void *a, const void *b)
{
    return three_way(word<u32>(a), word<u32>(b));
}
int cmp_u32_desc(const void *a, const void *b)
{
    return cmp_u32(b, a);
}
int cmp_u32p(const void *a, const void *b)
{
    return three_way(deref<u32>(a), deref<u32>(b));
}
int cmp_u32p_desc(const void *a, const void *b)
{
    return cmp_u32p(b, a);
}

int cmp_u16p(const void *a, const void *b)
{
    return three_way(deref<u16>(a), deref<u16>(b));
}
int cmp_u16p_desc(const void *a, const void *b)
{
    return cmp_u16p(b, a);
}

int cmp_ptrp(const void *a, const void *b)
{
    return three_way(deref<uintptr_t>(a), deref<uintptr_t>(b));
}
int cmp_ptrp_desc(const void *a, const void *b)
{
    return cmp_ptrp(b, a);
}

int cmp_i64(const void *a, const void *b)
{
    return three_way(word<i64>(a), word<i64>(b));
}
int cmp_i64_desc(const void *a, const void *b)
{
    return cmp_i64(b, a);
}
int cmp_i64p(const void *a, const void *b)
{
    return three_way(deref<i64>(a), deref<i64>(b));
}
int cmp_i64p_desc(const void *a, const void *b)
{
    return cmp_i64p(b, a);
}

int cmp_double(double a, double b)
{
    if (a == b)
        return 0;
    return a > b ? 1 : -1;
}

int cmp_str(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int cmp_str_desc(const void *a, const void *b)
{
    return cmp_sign(cmp_str(b, a));
}
int cmp_str_case(const void *a, const void *b)
{
    return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int cmp_str_case_desc(const void *a, const void *b)
{
    return cmp_sign(cmp_str_case(b, a));
}
int cmp_strp(const void *a, const void *b)
{
    return strcmp(strp(a), strp(b));
}
int cmp_strp_desc(const void *a, const void *b)
{
    return cmp_sign(cmp_strp(b, a));
}
int cmp_strp_case(const void *a, const void *b)
{
    return strcasecmp(strp(a), strp(b));
}
int cmp_strp_case_desc(const void *a, const void *b)
{
    return cmp_sign(cmp_strp_case(b, a));
}
int cmp_recp(const void *a, const void *b)
{
    return strcmp(recp(a), recp(b));
}
int cmp_recp_desc(const void *a, const void *b)
{
    return cmp_sign(cmp_recp(b, a));
}
int cmp_recp_case(const void *a, const void *b)
{
    return strcasecmp(recp(a), recp(b));
}
int cmp_recp_case_desc(const void *a, const void *b)
{
    return cmp_sign(cmp_recp_case(b, a));
}

int cmp2_strp(const void *key, const void *elem)
{
    return strcmp(static_cast<const char *>(key), strp(elem));
}
int cmp2_u8p(const void *key, const void *elem)
{
    return three_way(static_cast<u8>(word<uintptr_t>(key)), deref<u8>(elem));
}
int cmp2_u16p(const void *key, const void *elem)
{
    return three_way(static_cast<u16>(word<uintptr_t>(key)), deref<u16>(elem));
}
int cmp2_i32p(const void *key, const void *elem)
{
    return three_way(static_cast<i32>(word<u32>(key)), deref<i32>(elem));
}
int cmp2_u32p(const void *key, const void *elem)
{
    return three_way(word<u32>(key), deref<u32>(elem));
}
int cmp2_u64p(const void *key, const void *elem)
{
    return three_way(word<u64>(key), deref<u64>(elem));
}
int cmp2_ptrp(const void *key, const void *elem)
{
    return three_way(word<uintptr_t>(key), deref<uintptr_t>(elem));
}

const cmp_val_row_t cmp_val_asc_table[10] = {
    {CMP_VT_STR, cmp_str}, {CMP_VT_STRP, cmp_strp}, {CMP_VT_U8, cmp_u8},   {CMP_VT_U8P, cmp_u8p},
    {CMP_VT_I32, cmp_i32}, {CMP_VT_I32P, cmp_i32p}, {CMP_VT_U64, cmp_u64}, {CMP_VT_U64P, cmp_u64p},
    {CMP_VT_U32, cmp_u32}, {CMP_VT_U32P, cmp_u32p},
};

const cmp_val_row_t cmp_val_desc_table[10] = {
    {CMP_VT_STR, cmp_str_desc},   {CMP_VT_STRP, cmp_strp_desc}, {CMP_VT_U8, cmp_u8_desc},
    {CMP_VT_U8P, cmp_u8p_desc},   {CMP_VT_I32, cmp_i32_desc},   {CMP_VT_I32P, cmp_i32p_desc},
    {CMP_VT_U64, cmp_u64_desc},   {CMP_VT_U64P, cmp_u64p_desc}, {CMP_VT_U32, cmp_u32_desc},
    {CMP_VT_U32P, cmp_u32p_desc},
};

const cmp_val_row_t cmp2_val_find_table[5] = {
    {CMP_VT_STRP, cmp2_strp}, {CMP_VT_U8P, cmp2_u8p},   {CMP_VT_I32P, cmp2_i32p},
    {CMP_VT_U64P, cmp2_u64p}, {CMP_VT_U32P, cmp2_u32p},
};

template <size_t N> static pl_cmp_fn table_find(const cmp_val_row_t (&table)[N], u32 code)
{
    for (const cmp_val_row_t &row : table)
        if (row.code == code)
            return row.proc;
    return nullptr;
}

pl_cmp_fn cmp_val_get_proc(u32 code, int descending)
{
    pl_cmp_fn proc = table_find(descending ? cmp_val_desc_table : cmp_val_asc_table, code);
    if (!proc) {
        LOGE("val_type=%d not support\n", static_cast<int>(code));
        pl_dump_stack();
    }
    return proc;
}

pl_cmp_fn cmp2_val_get_find_proc(u32 code)
{
    pl_cmp_fn proc = table_find(cmp2_val_find_table, code);
    if (!proc) {
        LOGE("val_type=%d not support\n", static_cast<int>(code));
        pl_dump_stack();
    }
    return proc;
}

pl_cmp_fn cmp_str_get_proc(u32 flags)
{
    return (flags & CMP_F_NOCASE) ? cmp_str_case : cmp_str;
}

pl_cmp_fn cmp_strp_get_proc(u32 flags, pl_cmp_fn given, int descending)
{
    if (given)
        return given;
    bool nocase = (flags & CMP_F_NOCASE) != 0;
    // Pointer elements are whole addresses here, not their low 32 bits.
    if (flags & CMP_F_ADDR)
        return descending ? cmp_ptrp_desc : cmp_ptrp;
    if (flags & CMP_F_REC_STR) {
        if (nocase)
            return descending ? cmp_recp_case_desc : cmp_recp_case;
        return descending ? cmp_recp_desc : cmp_recp;
    }
    if (nocase)
        return descending ? cmp_strp_case_desc : cmp_strp_case;
    return descending ? cmp_strp_desc : cmp_strp;
}

pl_cmp_fn cmp_key_get_proc(u32 flags, pl_cmp_fn given)
{
    if (given)
        return given;
    if (flags & (CMP_F_KEY_STR | CMP_F_KEY_STR2))
        return cmp_str;
    return cmp_u32;
}
