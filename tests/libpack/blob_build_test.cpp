// Building payloads: attribute layouts byte for byte, storage growth, trimmed
// binary fields, string buffers, nesting and the 24-bit length limit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpack/blobmsg.h"
#include "libpack/pack_util.h"

using namespace pack_test;

namespace
{

struct buf_guard {
    blob_buf_t b{};
    ~buf_guard() { blob_buf_free(&b); }
};

struct layout_case {
    const char *label;
    std::function<int(blob_buf_t *)> add;
    const char *root_hex; // the whole root, padding included
};

TEST(BlobBuild, AttributeLayouts)
{
    const layout_case cases[] = {
        {"int64 fd is 20 bytes",
         [](blob_buf_t *b) { return blobmsg_add_u64(b, "fd", 0x0102030405060708ull); },
         "02000018 85000014 0002 6664 00000000 0102030405060708"},
        {"empty name: data at 8",
         [](blob_buf_t *b) { return blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "", "ab", 2); },
         "02000010 8300000a 0000 00 00 6162 0000"},
        {"name of 9: data at 16",
         [](blob_buf_t *b) { return blobmsg_add_u32(b, "123456789", 0xfffffffe); },
         "02000018 86000014 0009 313233343536373839 00 fffffffe"},
        {"string with its NUL, padded",
         [](blob_buf_t *b) { return blobmsg_add_string(b, "s", "hi"); },
         "02000010 8400000b 0001 73 00 686900 00"},
        {"NULL string is the empty one",
         [](blob_buf_t *b) { return blobmsg_add_string(b, "s", nullptr); },
         "02000010 84000009 0001 73 00 00 000000"},
        {"int16 and int8",
         [](blob_buf_t *b) {
             return blobmsg_add_u16(b, "a", 0xbeef) | blobmsg_add_u8(b, "b", 0x7f);
         },
         "0200001c 8700000a 0001 61 00 beef 0000 88000009 0001 62 00 7f 000000"},
        {"negative int32 is big-endian two's complement",
         [](blob_buf_t *b) { return blobmsg_add_i32(b, "errno", -2); },
         "02000014 86000010 0005 6572726e6f 00 fffffffe"},
        {"printf is a string",
         [](blob_buf_t *b) { return blobmsg_printf(b, "p", "%d-%s", 7, "x"); },
         "02000010 8400000c 0001 70 00 372d7800"},
        {"unnamed u32", [](blob_buf_t *b) { return blob_put_u32(b, 6, 0x11223344) ? 0 : -1; },
         "0200000c 06000008 11223344"},
        {"copy of another attribute's data under a new name",
         [](blob_buf_t *b) {
             const bytes_t a = named(BLOBMSG_TYPE_INT32, "x", be(5, 4));
             return blobmsg_add_blob(b, "yy", reinterpret_cast<const blob_attr_t *>(a.data()));
         },
         "02000014 86000010 0002 7979 0000 0000 00000005"},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.label);
        buf_guard g;
        ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
        ASSERT_EQ(c.add(&g.b), 0);
        EXPECT_EQ(hex(root_bytes(g.b)), hex(unhex(c.root_hex)));
    }
}

TEST(BlobBuild, StorageGrowsIn256ByteStepsAndIsReused)
{
    buf_guard g;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(g.b.buflen, 256u);
    std::string data(300, 'x');
    ASSERT_NE(blob_put(&g.b, BLOBMSG_TYPE_BINARY, data.data(), 300), nullptr);
    EXPECT_EQ(g.b.buflen, 512u);
    EXPECT_EQ(blob_raw_len(static_cast<blob_attr_t *>(g.b.buf)), 4u + 304u);

    // The next message starts over in the same storage, which keeps its size.
    void *const storage = g.b.buf;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(g.b.buf, storage);
    EXPECT_EQ(g.b.buflen, 512u);
    EXPECT_EQ(blob_raw_len(static_cast<blob_attr_t *>(g.b.buf)), 4u);

    blob_buf_free(&g.b);
    EXPECT_EQ(g.b.buflen, 0u);
    EXPECT_EQ(g.b.buf, nullptr);
}

TEST(BlobBuild, BinaryBufferIsTrimmedInPlace)
{
    buf_guard g;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_u32(&g.b, "len", 5), 0);
    void *data = nullptr;
    blob_attr_t *attr = blobmsg_alloc_binary_buffer(&g.b, "data", 100, &data);
    ASSERT_NE(attr, nullptr);
    memset(data, 0xAA, 100);
    memcpy(data, "hello", 5);
    EXPECT_EQ(blobmsg_set_binary_len(&g.b, attr, 101), -1);
    ASSERT_EQ(blobmsg_set_binary_len(&g.b, attr, 5), 0);
    ASSERT_EQ(blobmsg_add_u8(&g.b, "after", 1), 0);

    // The trimmed field is followed directly by the next one; its padding is
    // zero, not the bytes the producer left there.
    EXPECT_EQ(hex(root_bytes(g.b)), hex(unhex("02000038"
                                              "86000010 0003 6c656e 00 0000 00000005"
                                              "83000011 0004 64617461 00 00 68656c6c6f 000000"
                                              "8800000d 0005 6166746572 00 01 000000")));
}

TEST(BlobBuild, StringBufferGrowsAndCompletes)
{
    buf_guard g;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    char *s = blobmsg_alloc_string_buffer(&g.b, "s", 4);
    ASSERT_NE(s, nullptr);
    // Not counted yet.
    EXPECT_EQ(blob_raw_len(static_cast<blob_attr_t *>(g.b.buf)), 4u);
    const std::string long_text(600, 'q');
    s = blobmsg_realloc_string_buffer(&g.b, 601);
    ASSERT_NE(s, nullptr);
    memcpy(s, long_text.c_str(), 601);
    blobmsg_add_string_buffer(&g.b);

    buf_guard ref;
    ASSERT_EQ(blob_buf_init(&ref.b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_string(&ref.b, "s", long_text.c_str()), 0);
    EXPECT_EQ(hex(root_bytes(g.b)), hex(root_bytes(ref.b)));

    // A text shorter than its room counts only its own bytes.
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    s = blobmsg_alloc_string_buffer(&g.b, "s", 64);
    strcpy(s, "hi");
    blobmsg_add_string_buffer(&g.b);
    EXPECT_EQ(hex(root_bytes(g.b)), hex(unhex("02000010 8400000b 0001 73 00 686900 00")));
}

TEST(BlobBuild, NestedContainersCountTheirMembersOnce)
{
    buf_guard g;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    void *t = blobmsg_open_table(&g.b, "t");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(blobmsg_add_u8(&g.b, "x", 0xff), 0);
    void *a = blobmsg_open_array(&g.b, "a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(blobmsg_add_u32(&g.b, nullptr, 7), 0);
    ASSERT_EQ(blobmsg_add_string(&g.b, "", "z"), 0);
    blobmsg_close_array(&g.b, a);
    blobmsg_close_table(&g.b, t);
    ASSERT_EQ(blobmsg_add_u8(&g.b, "end", 1), 0);
    // The same bytes as the Python peer's encoding of these fields.
    EXPECT_EQ(hex(root_bytes(g.b)), hex(unhex("02000048"
                                              "82000034 0001 74 00"
                                              "/ 88000009 0001 78 00 ff 000000"
                                              "/ 81000020 0001 61 00"
                                              "/ / 8600000c 0000 00 00 00000007"
                                              "/ / 8400000a 0000 00 00 7a00 0000"
                                              "8800000d 0003 656e64 000000 01 000000")));

    // Unnamed nesting: the container holds the unnamed members.
    ASSERT_EQ(blob_buf_init(&g.b, 0), 0);
    void *c = blob_nest_start(&g.b, 1);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(blob_put_u8(&g.b, 8, 3), nullptr);
    blob_nest_end(&g.b, c);
    EXPECT_EQ(hex(root_bytes(g.b)), hex(unhex("00000010 0100000c 08000005 03000000")));
}

TEST(BlobBuild, NoAppendPassesThe24BitLength)
{
    buf_guard g;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    // Root word 4 + field word 4 + name header 4 ("d") + data: the largest
    // padded root is 0xFFFFFC.
    const u32 most = 0xFFFFFC - 12;
    EXPECT_EQ(blobmsg_alloc_binary_data(&g.b, "d", most + 1), nullptr);
    EXPECT_EQ(blob_raw_len(static_cast<blob_attr_t *>(g.b.buf)), 4u);
    ASSERT_NE(blobmsg_alloc_binary_data(&g.b, "d", most), nullptr);
    const auto *root = static_cast<const blob_attr_t *>(g.b.buf);
    EXPECT_EQ(blob_raw_len(root), 0xFFFFFCu);
    const bytes_t before(static_cast<const uint8_t *>(g.b.buf), 16);

    // Every kind of append is refused now; nothing wraps or changes.
    EXPECT_EQ(blobmsg_add_u8(&g.b, "x", 1), -1);
    EXPECT_EQ(blob_put_u8(&g.b, 8, 1), nullptr);
    EXPECT_EQ(blobmsg_open_table(&g.b, "t"), nullptr);
    EXPECT_EQ(blobmsg_printf(&g.b, "p", "%s", "text"), -1);
    EXPECT_EQ(blobmsg_alloc_string_buffer(&g.b, "s", 1), nullptr);
    EXPECT_EQ(blob_raw_len(root), 0xFFFFFCu);
    EXPECT_EQ(hex(before), hex(static_cast<const uint8_t *>(g.b.buf), 16));

    // A name longer than its 16-bit length field can say is refused, not cut.
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    const std::string long_name(0x10000, 'n');
    EXPECT_EQ(blobmsg_add_u8(&g.b, long_name.c_str(), 1), -1);
    EXPECT_EQ(blobmsg_add_u8(&g.b, long_name.c_str() + 1, 1), 0);

    // A single attribute above the 24 bits is refused as well.
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(blobmsg_add_field(&g.b, BLOBMSG_TYPE_BINARY, "d", nullptr, 0x1000000), -1);
    EXPECT_EQ(blob_raw_len(static_cast<blob_attr_t *>(g.b.buf)), 4u);
}

int refuse_grow(blob_buf_t *, int)
{
    return 0;
}

TEST(BlobBuild, FailedGrowthKeepsTheMessage)
{
    blob_buf_t b{};
    b.grow = refuse_grow;
    EXPECT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), -1);
    EXPECT_EQ(b.buf, nullptr);

    buf_guard g;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_u32(&g.b, "a", 1), 0);
    const bytes_t before = root_bytes(g.b);
    g.b.grow = refuse_grow;
    EXPECT_EQ(
        blobmsg_add_field(&g.b, BLOBMSG_TYPE_BINARY, "big", std::string(400, 'b').data(), 400), -1);
    EXPECT_EQ(blobmsg_alloc_binary_buffer(&g.b, "big", 400, nullptr), nullptr);
    EXPECT_EQ(hex(root_bytes(g.b)), hex(before));
    // What still fits goes in.
    EXPECT_EQ(blobmsg_add_u32(&g.b, "b", 2), 0);
}

TEST(BlobBuild, RawCopiesDuplicatesAndEquality)
{
    const bytes_t a = named(BLOBMSG_TYPE_STRING, "k", text("v"));
    const auto *attr = reinterpret_cast<const blob_attr_t *>(a.data());
    buf_guard g;
    ASSERT_EQ(blob_buf_init(&g.b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(blob_put_raw(&g.b, nullptr, 8), nullptr);
    EXPECT_EQ(blob_put_raw(&g.b, attr, 3), nullptr);
    EXPECT_EQ(blob_put_raw(&g.b, attr, blob_raw_len(attr) + 1), nullptr); // its word disagrees
    blob_attr_t *copy = blob_put_raw(&g.b, attr, blob_raw_len(attr));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(hex(root_bytes(g.b)), hex(unhex("02000010") + a));

    blob_attr_t *dup = blob_memdup(attr);
    ASSERT_NE(dup, nullptr);
    const bytes_t other = named(BLOBMSG_TYPE_STRING, "k", text("w"));
    const bytes_t longer = named(BLOBMSG_TYPE_STRING, "k", text("vvvvv"));
    struct {
        const blob_attr_t *x, *y;
        bool equal;
    } eq[] = {
        {nullptr, nullptr, true},
        {attr, nullptr, false},
        {nullptr, attr, false},
        {attr, dup, true},
        {attr, copy, true},
        {attr, reinterpret_cast<const blob_attr_t *>(other.data()), false},
        {attr, reinterpret_cast<const blob_attr_t *>(longer.data()), false},
    };
    for (size_t i = 0; i < PL_ARRAY_SIZE(eq); i++)
        EXPECT_EQ(blob_attr_equal(eq[i].x, eq[i].y), eq[i].equal) << "row " << i;
    os_free(dup);
}

} // namespace
