#include "libbsv/bsv_value.h"

#include <cstring>
#include <string_view>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/verr.h"
#include "liblog/log.h"

namespace
{

constexpr bool k_host_big = !PL_HOST_LITTLE_ENDIAN;

struct type_row_t {
    int id;
    const char *str;
    int big;
};

const type_row_t k_types[] = {
    {BSV_TYPE_LOG_LE, BSV_LOG_TYPE_STR, 0},         {BSV_TYPE_LOG_BE, BSV_LOG_TYPE_STR, 1},
    {BSV_TYPE_KLOG, BSV_KLOG_TYPE_STR, 0},          {BSV_TYPE_SESSION_LE, BSV_SESSION_TYPE_STR, 0},
    {BSV_TYPE_SESSION_BE, BSV_SESSION_TYPE_STR, 1},
};

const type_row_t *type_row(int id)
{
    for (const type_row_t &r : k_types)
        if (r.id == id)
            return &r;
    LOGE("type=%d error: not found\n", id);
    return nullptr;
}

bool kind_of(std::string_view t, u32 *type, i32 *size)
{
    static const struct {
        const char *name;
        u32 type;
        i32 size;
    } k_kinds[] = {{"u8", VALUE_TYPE_U8, 1},
                   {"u16", VALUE_TYPE_U16, 2},
                   {"u32", VALUE_TYPE_U32, 4},
                   {"u64", VALUE_TYPE_U64, 8},
                   {"str", VALUE_TYPE_STRING, -1}};
    for (const auto &k : k_kinds)
        if (t == k.name) {
            *type = k.type;
            *size = k.size;
            return true;
        }
    return false;
}

// One pass over the type string: counts the fields and, with `val`, fills
// them. Returns the count or -1 (logged).
int parse_fields(const char *type_str, bsv_field_t *val, i32 *first_str)
{
    int n = 0;
    i32 off = 0;
    bool str_seen = false;
    std::string_view rest(type_str);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t dash = item.rfind('-');
        if (dash == std::string_view::npos) {
            LOGE("buf=[%s] info=[%.*s] error\n", type_str, int(item.size()), item.data());
            return -1;
        }
        const std::string_view names = item.substr(0, dash);
        const std::string_view kind = item.substr(dash + 1);
        u32 type = 0;
        i32 size = 0;
        if (!kind_of(kind, &type, &size)) {
            LOGE("type=[%.*s] error\n", int(kind.size()), kind.data());
            return -1;
        }
        // Numbers after a text would have no fixed offset.
        if ((type != VALUE_TYPE_STRING && (str_seen || names.find('|') != names.npos)) ||
            names.empty()) {
            LOGE("buf=[%s] info=[%.*s] error\n", type_str, int(item.size()), item.data());
            return -1;
        }
        std::string_view left = names;
        while (true) {
            const size_t bar = left.find('|');
            const std::string_view name = left.substr(0, bar);
            if (name.empty() || name.size() >= BSV_FIELD_NAME_SIZE) {
                LOGE("buf=[%s] info=[%.*s] error\n", type_str, int(item.size()), item.data());
                return -1;
            }
            if (val) {
                bsv_field_t &f = val[n];
                memcpy(f.name, name.data(), name.size());
                f.name[name.size()] = '\0';
                f.type = type;
                f.size = size;
                if (type != VALUE_TYPE_STRING) {
                    f.offset = off;
                    off += size;
                } else {
                    f.offset = str_seen ? -1 : off;
                    if (!str_seen)
                        *first_str = n;
                }
            }
            if (type == VALUE_TYPE_STRING)
                str_seen = true;
            ++n;
            if (bar == std::string_view::npos)
                break;
            left = left.substr(bar + 1);
        }
    }
    return n;
}

bool index_ok(const bsv_value_t *ctx, int idx)
{
    return idx >= 0 && idx < ctx->count_idx;
}

// Reads a number field; false when it lies outside the record.
bool read_num(const bsv_value_t *ctx, const u8 *rec, u32 len, int idx, u64 *out)
{
    const bsv_field_t &f = ctx->val[idx];
    if (rec == nullptr || f.offset < 0 || u64(f.offset) + u64(f.size) > len) {
        *out = 0;
        return false;
    }
    const u8 *p = rec + f.offset;
    const bool big = ctx->swap ? !k_host_big : k_host_big;
    *out = pl_get_uint(p, f.size, big);
    return true;
}

// The text of a string field; NULL when it has no NUL inside the record.
const char *read_str(bsv_value_t *ctx, const u8 *rec, u32 len, int idx)
{
    const i32 off = bsv_value_str_offset(ctx, rec, len, idx);
    if (off < 0 || u32(off) >= len)
        return nullptr;
    if (memchr(rec + off, '\0', len - u32(off)) == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(rec + off);
}

} // namespace

bsv_value_t *bsv_value_init(const char *type_str, int big_endian)
{
    LOGV("==>\n");
    if (type_str == nullptr) {
        LOGD("value_get_info failed\n");
        return nullptr;
    }
    i32 first_str = -1;
    const int n = parse_fields(type_str, nullptr, &first_str);
    if (n <= 0) {
        LOGD("value_get_info failed\n");
        return nullptr;
    }
    auto *ctx = static_cast<bsv_value_t *>(os_calloc(1, sizeof(bsv_value_t)));
    if (ctx == nullptr)
        return nullptr;
    ctx->val = static_cast<bsv_field_t *>(os_calloc(u32(n), sizeof(bsv_field_t)));
    ctx->type_str = os_strdup(type_str);
    ctx->by_name = str_map_new(STR_MAP_KEY_IN);
    ctx->count_idx = n;
    ctx->first_str = n;
    ctx->swap = (big_endian != 0) != k_host_big ? 1 : 0;
    if (ctx->val == nullptr || ctx->type_str == nullptr || ctx->by_name == nullptr ||
        parse_fields(type_str, ctx->val, &ctx->first_str) != n) {
        LOGD("value_get_info failed\n");
        bsv_value_exit(ctx);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        // The index + 1, so that no field maps to a NULL value.
        void *idx = reinterpret_cast<void *>(uintptr_t(i) + 1);
        if (str_map_find(ctx->by_name, ctx->val[i].name) < 0 &&
            str_map_add(ctx->by_name, ctx->val[i].name, idx) != 0) {
            bsv_value_exit(ctx);
            return nullptr;
        }
    }
    str_map_sort(ctx->by_name);
    return ctx;
}

bsv_value_t *bsv_type_open_value(int type_id)
{
    const type_row_t *r = type_row(type_id);
    return r ? bsv_value_init(r->str, r->big) : nullptr;
}

int bsv_type_get_os_endian(int type_id)
{
    const type_row_t *r = type_row(type_id);
    return r ? r->big : 0;
}

void bsv_value_exit(bsv_value_t *ctx)
{
    pl_assert_msg(ctx != nullptr, "ctx!=NULL");
    str_map_free(ctx->by_name);
    os_free(ctx->type_str);
    os_free(ctx->val);
    os_free(ctx);
}

int bsv_value_get_count(const bsv_value_t *ctx)
{
    pl_assert_msg(ctx != nullptr, "ctx!=NULL");
    return ctx->count_idx;
}

const bsv_field_t *bsv_value_get_name(const bsv_value_t *ctx, int idx)
{
    pl_assert_msg(ctx != nullptr, "ctx!=NULL");
    chk_assert_msg(index_ok(ctx, idx), "idx<ctx->count_idx", nullptr);
    return &ctx->val[idx];
}

i32 bsv_value_str_offset(bsv_value_t *ctx, const void *rec, u32 len, int idx)
{
    if (ctx == nullptr || rec == nullptr || !index_ok(ctx, idx) ||
        ctx->val[idx].type != VALUE_TYPE_STRING)
        return -1;
    const u8 *base = static_cast<const u8 *>(rec);
    // Walked afresh every time: a reader hands out different records at one
    // address, so offsets kept from an earlier walk would be stale.
    ctx->base = base;
    i32 off = ctx->val[ctx->first_str].offset;
    for (int i = ctx->first_str; i < idx; ++i) {
        if (off < 0 || u32(off) >= len)
            return -1;
        const void *nul = memchr(base + off, '\0', len - u32(off));
        if (nul == nullptr)
            return -1;
        off = i32(static_cast<const u8 *>(nul) - base) + 1;
        ctx->val[i + 1].offset = off;
    }
    if (off < 0 || u32(off) > len)
        return -1;
    return off;
}

int bsv_value_get(bsv_value_t *ctx, const void *rec, u32 len, int idx, bsv_val_t *out)
{
    pl_assert_msg(ctx != nullptr, "ctx!=NULL");
    if (out)
        *out = {};
    chk_assert_msg(index_ok(ctx, idx), "idx<ctx->count_idx", -1);
    if (out == nullptr)
        return -1;
    const u8 *p = static_cast<const u8 *>(rec);
    if (ctx->val[idx].type == VALUE_TYPE_STRING) {
        out->str = read_str(ctx, p, len, idx);
        return out->str ? 0 : -1;
    }
    u64 v = 0;
    if (!read_num(ctx, p, len, idx, &v))
        return -1;
    out->high = u32(v >> 32);
    out->low = u32(v);
    return 0;
}

namespace
{

u64 get_num(bsv_value_t *ctx, const void *rec, u32 len, int idx, int *ok)
{
    u64 v = 0;
    *ok = read_num(ctx, static_cast<const u8 *>(rec), len, idx, &v) ? 1 : 0;
    return v;
}

} // namespace

// The getters repeat their checks rather than share them: a checking
// assertion names the function that was misused.
#define BSV_NUM_GETTER(name, T)                                                                    \
    T name(bsv_value_t *ctx, const void *rec, u32 len, int idx)                                    \
    {                                                                                              \
        pl_assert_msg(ctx != nullptr, "ctx!=NULL");                                                \
        chk_assert_msg(index_ok(ctx, idx), "idx < ctx->count_idx", 0);                             \
        chk_assert_msg(ctx->val[idx].type != VALUE_TYPE_STRING,                                    \
                       "ctx->val[idx].type!=VALUE_TYPE_STRING", 0);                                \
        int ok;                                                                                    \
        return T(get_num(ctx, rec, len, idx, &ok));                                                \
    }

BSV_NUM_GETTER(bsv_value_get_u8, u8)
BSV_NUM_GETTER(bsv_value_get_u16, u16)
BSV_NUM_GETTER(bsv_value_get_u32, u32)
BSV_NUM_GETTER(bsv_value_get_u64, u64)

const char *bsv_value_get_str(bsv_value_t *ctx, const void *rec, u32 len, int idx)
{
    pl_assert_msg(ctx != nullptr, "ctx!=NULL");
    chk_assert_msg(index_ok(ctx, idx), "idx < ctx->count_idx", nullptr);
    chk_assert_msg(ctx->val[idx].type == VALUE_TYPE_STRING, "ctx->val[idx].type==VALUE_TYPE_STRING",
                   nullptr);
    return read_str(ctx, static_cast<const u8 *>(rec), len, idx);
}

int bsv_value_get_by_name(bsv_value_t *ctx, const void *rec, u32 len, const char *name,
                          value2_t *out)
{
    if (ctx == nullptr || name == nullptr || out == nullptr)
        return -1;
    const uintptr_t v = reinterpret_cast<uintptr_t>(str_map_get(ctx->by_name, name));
    if (v == 0)
        return -1;
    const int idx = int(v - 1);
    const bsv_field_t &f = ctx->val[idx];
    out->type = i32(f.type);
    out->v.u64_val = 0;
    if (f.type == VALUE_TYPE_STRING) {
        out->v.str = read_str(ctx, static_cast<const u8 *>(rec), len, idx);
        return out->v.str ? 0 : -1;
    }
    int ok;
    const u64 n = get_num(ctx, rec, len, idx, &ok);
    if (!ok)
        return -1;
    switch (f.size) {
    case 1: {
        const u8 x = u8(n);
        memcpy(&out->v, &x, sizeof(x));
        break;
    }
    case 2: {
        const u16 x = u16(n);
        memcpy(&out->v, &x, sizeof(x));
        break;
    }
    case 4: {
        const u32 x = u32(n);
        memcpy(&out->v, &x, sizeof(x));
        break;
    }
    default:
        out->v.u64_val = n;
        break;
    }
    return 0;
}
