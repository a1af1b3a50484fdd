// Parsing payloads from a peer: one table of edge cases against a request
// schema, the attribute check, positional and nested parses, blob_parse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpack/pack_util.h"

using namespace pack_test;

namespace
{

enum { FD, LEN, OFFSET, N_PREAD };
const blobmsg_policy_t pread_policy[N_PREAD] = {
    {"fd", BLOBMSG_TYPE_INT64},
    {"len", BLOBMSG_TYPE_INT32},
    {"offset", BLOBMSG_TYPE_INT64},
};

const bytes_t fd_ok = named(BLOBMSG_TYPE_INT64, "fd", be(7, 8));
const bytes_t len_ok = named(BLOBMSG_TYPE_INT32, "len", be(4096, 4));
const bytes_t off_ok = named(BLOBMSG_TYPE_INT64, "offset", be(0x100000000ull, 8));

struct parse_case {
    const char *label;
    bytes_t data;
    int strict;         // blobmsg_parse
    int opt;            // blobmsg_parse_opt
    const char *filled; // slots filled after the strict parse, "f", "l", "o"
};

std::string filled(blob_attr_t *const tb[N_PREAD])
{
    std::string s;
    if (tb[FD])
        s += 'f';
    if (tb[LEN])
        s += 'l';
    if (tb[OFFSET])
        s += 'o';
    return s;
}

TEST(BlobParse, RequestSchemaEdgeCases)
{
    bytes_t fd_bad_string = named(BLOBMSG_TYPE_STRING, "fd", text("x", false));
    bytes_t trunc = len_ok;
    trunc[3] = 0x20; // claims 32 bytes where 16 remain
    bytes_t short_len = named(BLOBMSG_TYPE_INT32, "len", {}, 5);
    short_len.resize(8);
    const parse_case cases[] = {
        {"whole request", fd_ok + len_ok + off_ok, 0, 0, "flo"},
        {"any order", off_ok + fd_ok + len_ok, 0, 0, "flo"},
        {"empty payload", {}, -1, 0, ""},
        {"missing row", fd_ok + len_ok, -1, 0, "fl"},
        {"first of two of a name wins",
         fd_ok + named(BLOBMSG_TYPE_INT64, "fd", be(9, 8)) + len_ok + off_ok, 0, 0, "flo"},
        {"int64 under an int32 row is not taken",
         fd_ok + named(BLOBMSG_TYPE_INT64, "len", be(1, 8)) + off_ok, -1, 0, "fo"},
        {"int32 of 8 bytes fails the check",
         fd_ok + named(BLOBMSG_TYPE_INT32, "len", be(1, 8)) + off_ok, -1, -1, "f"},
        {"a failed check ends the scan after the rows were filled",
         fd_ok + len_ok + off_ok + named(BLOBMSG_TYPE_INT32, "len", be(1, 2)), 0, -1, "flo"},
        {"other names and unnamed attributes are ignored",
         named(BLOBMSG_TYPE_INT64, "fdx", be(1, 8)) + unnamed(BLOBMSG_TYPE_INT64, be(1, 8)) +
             named(BLOBMSG_TYPE_INT64, "FD", be(1, 8)) + fd_ok + len_ok + off_ok,
         0, 0, "flo"},
        {"last attribute claims more than remains", fd_ok + off_ok + trunc, -1, 0, "fo"},
        {"payload length not a multiple of 4 ends the walk",
         fd_ok + off_ok + bytes_t(len_ok.begin(), len_ok.end() - 2), -1, 0, "fo"},
        {"padded length below 4 ends the walk", fd_ok + unhex("00000000") + len_ok + off_ok, -1, 0,
         "f"},
        {"named attribute without room for its name length", fd_ok + short_len + off_ok, -1, -1,
         "f"},
        {"name runs to the end of the attribute: its NUL would be outside",
         fd_ok + named(BLOBMSG_TYPE_INT32, "len", {}, 9) + off_ok, -1, -1, "f"},
        {"name length past the raw length",
         fd_ok + named(BLOBMSG_TYPE_INT32, "len", be(1, 4), -1, 200) + off_ok, -1, 0, "fo"},
        {"string row given a string without NUL", fd_bad_string + len_ok + off_ok, -1, 0, "lo"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.label);
        blob_attr_t *tb[N_PREAD];
        // Parse from a copy of exactly the given bytes, so ASan sees a read
        // past them.
        std::vector<uint8_t> copy(c.data.begin(), c.data.end());
        const void *p = copy.empty() ? nullptr : copy.data();
        EXPECT_EQ(blobmsg_parse_opt(pread_policy, N_PREAD, tb, p, static_cast<u32>(copy.size())),
                  c.opt);
        EXPECT_EQ(blobmsg_parse(pread_policy, N_PREAD, tb, p, static_cast<u32>(copy.size())),
                  c.strict);
        EXPECT_EQ(filled(tb), c.filled);
        if (tb[FD]) {
            EXPECT_EQ(blobmsg_get_u64(tb[FD]), 7u);
        }
    }
}

TEST(BlobParse, ValuesOfAWholeRequest)
{
    const bytes_t req = off_ok + fd_ok + len_ok;
    blob_attr_t *tb[N_PREAD];
    ASSERT_EQ(blobmsg_parse(pread_policy, N_PREAD, tb, req.data(), static_cast<u32>(req.size())),
              0);
    EXPECT_EQ(blobmsg_get_u64(tb[FD]), 7u);
    EXPECT_EQ(blobmsg_get_u32(tb[LEN]), 4096u);
    EXPECT_EQ(blobmsg_get_u64(tb[OFFSET]), 0x100000000ull);
    EXPECT_EQ(std::string(blobmsg_name(tb[OFFSET])), "offset");
    EXPECT_EQ(blobmsg_data_len(tb[OFFSET]), 8u);

    // Bytes that lie at an odd address parse the same.
    std::vector<uint8_t> odd(req.size() + 1);
    memcpy(odd.data() + 1, req.data(), req.size());
    ASSERT_EQ(
        blobmsg_parse(pread_policy, N_PREAD, tb, odd.data() + 1, static_cast<u32>(req.size())), 0);
    EXPECT_EQ(blobmsg_get_u64(tb[OFFSET]), 0x100000000ull);
}

TEST(BlobParse, EmptySchemaAndAnyTypeRows)
{
    blob_attr_t *none[1];
    EXPECT_EQ(blobmsg_parse(pread_policy, 0, none, nullptr, 0), 0);

    const blobmsg_policy_t any[] = {{"len", BLOBMSG_TYPE_UNSPEC}, {nullptr, BLOBMSG_TYPE_INT32}};
    blob_attr_t *tb[2];
    const bytes_t len64 = named(BLOBMSG_TYPE_INT64, "len", be(1, 8));
    EXPECT_EQ(blobmsg_parse_opt(any, 2, tb, len64.data(), static_cast<u32>(len64.size())), 0);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_EQ(blobmsg_type(tb[0]), BLOBMSG_TYPE_INT64);
    EXPECT_EQ(tb[1], nullptr); // a row without a name takes nothing
    // A row of any type still checks what it takes: type 9 never passes.
    const bytes_t t9 = named(9, "len", be(1, 4));
    EXPECT_EQ(blobmsg_parse_opt(any, 1, tb, t9.data(), static_cast<u32>(t9.size())), -1);
    EXPECT_EQ(tb[0], nullptr);
}

struct check_case {
    const char *label;
    bytes_t attr;
    bool with_name, without_name;
};

TEST(BlobParse, AttributeCheck)
{
    const check_case cases[] = {
        {"int64", named(BLOBMSG_TYPE_INT64, "fd", be(1, 8)), true, true},
        {"empty name", named(BLOBMSG_TYPE_INT32, "", be(1, 4)), false, true},
        {"string", named(BLOBMSG_TYPE_STRING, "s", text("abc")), true, true},
        {"string of 0 bytes", named(BLOBMSG_TYPE_STRING, "s", {}), false, false},
        {"string without NUL", named(BLOBMSG_TYPE_STRING, "s", text("abc", false)), false, false},
        {"int32 of 8 bytes", named(BLOBMSG_TYPE_INT32, "n", be(1, 8)), false, false},
        {"int16", named(BLOBMSG_TYPE_INT16, "n", be(1, 2)), true, true},
        {"int8 of 2 bytes", named(BLOBMSG_TYPE_INT8, "n", be(1, 2)), false, false},
        {"binary of 0 bytes", named(BLOBMSG_TYPE_BINARY, "b", {}), true, true},
        {"type 0 of any length", named(BLOBMSG_TYPE_UNSPEC, "u", text("xyz", false)), true, true},
        {"type 9", named(9, "x", be(1, 4)), false, false},
        {"type 127", named(127, "x", {}), false, false},
        {"table holding junk", named(BLOBMSG_TYPE_TABLE, "t", text("xy", false)), true, true},
        {"name without NUL", named(BLOBMSG_TYPE_BINARY, "abXX", be(0x41424344, 4), -1, 2), false,
         false},
        // Raw 10, N 4: the name fits before the raw end but its padding does
        // not, so the data offset (12) would pass the attribute.
        {"data offset past the raw length", named(BLOBMSG_TYPE_BINARY, "abcd", {}, 10), false,
         false},
        {"raw length 5", named(BLOBMSG_TYPE_BINARY, "", {}, 5), false, false},
        {"raw length 3", unhex("83000003 00000000"), false, false},
        {"unnamed int32", unnamed(BLOBMSG_TYPE_INT32, be(1, 4)), false, true},
        {"unnamed int32 of 2 bytes", unnamed(BLOBMSG_TYPE_INT32, be(1, 2)), false, false},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> copy(c.attr.begin(), c.attr.end());
        const auto *a = reinterpret_cast<const blob_attr_t *>(copy.data());
        EXPECT_EQ(blobmsg_check_attr(a, true), c.with_name);
        EXPECT_EQ(blobmsg_check_attr(a, false), c.without_name);
        if (c.without_name) {
            // A passing attribute's data lies inside it.
            EXPECT_LE(blobmsg_data_offset(a) + blobmsg_data_len(a), blob_raw_len(a));
        }
    }
    const bytes_t ok = named(BLOBMSG_TYPE_INT64, "fd", be(1, 8));
    const auto *a = reinterpret_cast<const blob_attr_t *>(ok.data());
    EXPECT_TRUE(blobmsg_check_attr_len(a, true, 20));
    EXPECT_FALSE(blobmsg_check_attr_len(a, true, 19));
}

// A built message with a table and an array, parsed level by level.
TEST(BlobParse, NestedContainers)
{
    blob_buf_t b{};
    ASSERT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    void *t = blobmsg_open_table(&b, "stat");
    blobmsg_add_u64(&b, "size", 12345);
    blobmsg_add_string(&b, "name", "a.txt");
    blobmsg_close_table(&b, t);
    void *a = blobmsg_open_array(&b, "list");
    blobmsg_add_u32(&b, nullptr, 1);
    blobmsg_add_u32(&b, nullptr, 2);
    blobmsg_add_u32(&b, nullptr, 3);
    blobmsg_close_array(&b, a);

    const blobmsg_policy_t top[] = {{"stat", BLOBMSG_TYPE_TABLE}, {"list", BLOBMSG_TYPE_ARRAY}};
    blob_attr_t *tb[2];
    ASSERT_EQ(blobmsg_parse(top, 2, tb, blobmsg_buf_data(&b), blobmsg_buf_len(&b)), 0);

    const blobmsg_policy_t inner[] = {{"name", BLOBMSG_TYPE_STRING}, {"size", BLOBMSG_TYPE_INT64}};
    blob_attr_t *st[2];
    ASSERT_EQ(blobmsg_parse(inner, 2, st, blobmsg_data(tb[0]), blobmsg_data_len(tb[0])), 0);
    EXPECT_STREQ(blobmsg_get_string(st[0]), "a.txt");
    EXPECT_EQ(blobmsg_get_u64(st[1]), 12345u);

    EXPECT_TRUE(blobmsg_check_array(tb[1], BLOBMSG_TYPE_INT32));
    EXPECT_FALSE(blobmsg_check_array(tb[1], BLOBMSG_TYPE_INT64));
    EXPECT_TRUE(blobmsg_check_array(tb[0], BLOBMSG_TYPE_UNSPEC));
    EXPECT_FALSE(blobmsg_check_array(tb[0], BLOBMSG_TYPE_STRING)); // "size" is not one
    EXPECT_FALSE(blobmsg_check_array(st[0], BLOBMSG_TYPE_UNSPEC)); // not a container

    const blobmsg_policy_t pos[] = {{nullptr, BLOBMSG_TYPE_INT32}, {nullptr, BLOBMSG_TYPE_UNSPEC}};
    blob_attr_t *items[2];
    ASSERT_EQ(blobmsg_parse_array(pos, 2, items, blobmsg_data(tb[1]), blobmsg_data_len(tb[1])), 0);
    EXPECT_EQ(blobmsg_get_u32(items[0]), 1u);
    EXPECT_EQ(blobmsg_get_u32(items[1]), 2u);

    std::vector<u32> seen;
    blob_attr_t *cur;
    u32 rem;
    blobmsg_for_each_attr(cur, tb[1], rem) seen.push_back(blobmsg_get_u32(cur));
    EXPECT_EQ(seen, (std::vector<u32>{1, 2, 3}));
    blob_buf_free(&b);

    // An array member of the wrong size fails the positional parse.
    const bytes_t bad = named(BLOBMSG_TYPE_INT32, "", be(1, 2));
    EXPECT_EQ(blobmsg_parse_array(pos, 2, items, bad.data(), static_cast<u32>(bad.size())), -1);
}

bool even_only(const blob_attr_info_t *, const blob_attr_t *attr)
{
    return blob_get_u8(attr) % 2 == 0;
}

TEST(BlobParse, UnnamedAttributesByType)
{
    // Slots by type: 1 int8 (even values only), 2 string up to 4 bytes, 3 any.
    const blob_attr_info_t info[4] = {
        {},
        {BLOB_ATTR_INT8, 0, 0, even_only},
        {BLOB_ATTR_STRING, 0, 4, nullptr},
        {},
    };
    const bytes_t members = unnamed(1, be(2, 1)) + unnamed(1, be(3, 1)) +
                            unnamed(2, text("toolong")) + unnamed(2, text("ok")) +
                            unnamed(3, text("x", false)) + unnamed(3, text("y", false)) +
                            unnamed(7, be(1, 1));
    bytes_t container = unnamed(0, members);
    blob_attr_t *tb[4];
    EXPECT_EQ(blob_parse(reinterpret_cast<blob_attr_t *>(container.data()), tb, info, 4), 3);
    EXPECT_EQ(tb[0], nullptr);
    ASSERT_NE(tb[1], nullptr);
    EXPECT_EQ(blob_get_u8(tb[1]), 2u); // the odd one failed its row
    ASSERT_NE(tb[2], nullptr);
    EXPECT_STREQ(blob_get_string(tb[2]), "ok");
    ASSERT_NE(tb[3], nullptr);
    EXPECT_EQ(blob_get_u8(tb[3]), 'y'); // the later one replaced the earlier
    // Without rows every member counts; type 7 is past max.
    EXPECT_EQ(blob_parse(reinterpret_cast<blob_attr_t *>(container.data()), tb, nullptr, 4), 3);
    EXPECT_STREQ(blob_get_string(tb[2]), "ok");
}

} // namespace
