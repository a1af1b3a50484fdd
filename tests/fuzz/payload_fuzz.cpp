// A request body from a peer through the schema parses a handler runs: a read
// request's schema, then a schema with nested containers. Every attribute a
// parse hands out must lie inside the input and be read whole; what was
// parsed must build again into a message that parses the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libpack/blobmsg.h"

namespace
{

const uint8_t *g_begin;
const uint8_t *g_end;

// Reads every byte of the attribute's data, so ASan sees any overrun.
u32 touch(const blob_attr_t *a)
{
    const auto *p = reinterpret_cast<const uint8_t *>(a);
    const u32 raw = blob_raw_len(a);
    if (p < g_begin || raw > static_cast<size_t>(g_end - p))
        abort();
    const uint8_t *d = static_cast<const uint8_t *>(blobmsg_data(a));
    const u32 n = blobmsg_data_len(a);
    if (d < p || d + n > p + raw)
        abort();
    u32 sum = 0;
    for (u32 i = 0; i < n; i++)
        sum += d[i];
    if (blobmsg_type(a) == BLOBMSG_TYPE_STRING && strlen(blobmsg_get_string(a)) >= n)
        abort();
    return sum;
}

u32 walk(const blob_attr_t *container, int depth)
{
    u32 sum = 0;
    blob_attr_t *cur;
    u32 rem;
    blobmsg_for_each_attr(cur, container, rem)
    {
        if (!blobmsg_check_attr(cur, false))
            continue;
        sum += touch(cur);
        const int t = blobmsg_type(cur);
        if (depth < 8 && (t == BLOBMSG_TYPE_TABLE || t == BLOBMSG_TYPE_ARRAY)) {
            (void)blobmsg_check_array(cur, BLOBMSG_TYPE_UNSPEC);
            sum += walk(cur, depth + 1);
        }
    }
    return sum;
}

// Builds a message of the slots' copies and parses it with the same schema:
// every slot must come back with the same type and data.
void rebuild(const blobmsg_policy_t *policy, int n, blob_attr_t **tb)
{
    blob_buf_t b{};
    if (blob_buf_init(&b, BLOBMSG_TYPE_TABLE) != 0)
        abort();
    for (int i = 0; i < n; i++)
        if (tb[i] && blobmsg_add_blob(&b, policy[i].name, tb[i]) != 0)
            abort();
    blob_attr_t *again[8];
    if (blobmsg_parse_opt(policy, n, again, blobmsg_buf_data(&b), blobmsg_buf_len(&b)) != 0)
        abort();
    for (int i = 0; i < n; i++) {
        if (!tb[i] != !again[i])
            abort();
        if (tb[i] &&
            (blobmsg_type(tb[i]) != blobmsg_type(again[i]) ||
             blobmsg_data_len(tb[i]) != blobmsg_data_len(again[i]) ||
             memcmp(blobmsg_data(tb[i]), blobmsg_data(again[i]), blobmsg_data_len(tb[i])) != 0))
            abort();
    }
    blob_buf_free(&b);
}

const blobmsg_policy_t pread_policy[] = {
    {"fd", BLOBMSG_TYPE_INT64},
    {"len", BLOBMSG_TYPE_INT32},
    {"offset", BLOBMSG_TYPE_INT64},
};

const blobmsg_policy_t nested_policy[] = {
    {"path", BLOBMSG_TYPE_STRING}, {"st", BLOBMSG_TYPE_TABLE},   {"names", BLOBMSG_TYPE_ARRAY},
    {"data", BLOBMSG_TYPE_BINARY}, {"any", BLOBMSG_TYPE_UNSPEC},
};

const blobmsg_policy_t stat_policy[] = {
    {"size", BLOBMSG_TYPE_INT64},
    {"mode", BLOBMSG_TYPE_INT32},
    {"name", BLOBMSG_TYPE_STRING},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > BLOB_ATTR_MAX_LEN)
        return 0;
    g_begin = data;
    g_end = data + size;
    const u32 len = static_cast<u32>(size);
    volatile u32 sum = 0;

    blob_attr_t *tb[8];
    if (blobmsg_parse(pread_policy, 3, tb, data, len) == 0) {
        sum = sum + static_cast<u32>(blobmsg_get_u64(tb[0]) + blobmsg_get_u32(tb[1]) +
                                     blobmsg_get_u64(tb[2]));
    }
    for (int i = 0; i < 3; i++)
        if (tb[i])
            sum = sum + touch(tb[i]);
    rebuild(pread_policy, 3, tb);

    const int n = static_cast<int>(PL_ARRAY_SIZE(nested_policy));
    (void)blobmsg_parse_opt(nested_policy, n, tb, data, len);
    for (int i = 0; i < n; i++)
        if (tb[i])
            sum = sum + touch(tb[i]);
    rebuild(nested_policy, n, tb);
    if (tb[1]) {
        blob_attr_t *st[3];
        if (blobmsg_parse_opt(stat_policy, 3, st, blobmsg_data(tb[1]), blobmsg_data_len(tb[1])) ==
            0)
            for (blob_attr_t *a : st)
                if (a)
                    sum = sum + touch(a);
        sum = sum + walk(tb[1], 0);
    }
    if (tb[2]) {
        const blobmsg_policy_t items[] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, 0}};
        blob_attr_t *it[2];
        if (blobmsg_parse_array(items, 2, it, blobmsg_data(tb[2]), blobmsg_data_len(tb[2])) == 0)
            for (blob_attr_t *a : it)
                if (a)
                    sum = sum + touch(a);
        (void)blobmsg_check_array(tb[2], BLOBMSG_TYPE_STRING);
        sum = sum + walk(tb[2], 0);
    }

    // The input as a root attribute of unnamed members.
    if (size >= sizeof(blob_attr_t) &&
        blob_raw_len(reinterpret_cast<const blob_attr_t *>(data)) <= size) {
        blob_attr_t *slots[10];
        const blob_attr_info_t info[10] = {
            {},
            {BLOB_ATTR_NESTED, 0, 0, nullptr},
            {BLOB_ATTR_NESTED, 0, 0, nullptr},
            {BLOB_ATTR_BINARY, 0, 64, nullptr},
            {BLOB_ATTR_STRING, 0, 0, nullptr},
            {BLOB_ATTR_INT64, 0, 0, nullptr},
            {BLOB_ATTR_INT32, 0, 0, nullptr},
            {BLOB_ATTR_INT16, 0, 0, nullptr},
            {BLOB_ATTR_INT8, 0, 0, nullptr},
            {},
        };
        (void)blob_parse(reinterpret_cast<const blob_attr_t *>(data), slots, info, 10);
        for (int i = 4; i < 9; i++)
            if (slots[i]) {
                const uint8_t *d = static_cast<const uint8_t *>(blob_data(slots[i]));
                if (d + blob_len(slots[i]) > g_end)
                    abort();
                sum = sum + d[blob_len(slots[i]) - 1];
            }
    }
    (void)sum;
    return 0;
}
