// The byte-order codec: fixed-width values in both orders, and the bounded
// readers and writers that parsers of outside input go through.
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "libpal/basic/pl_coding.h"

namespace
{

struct coding_case {
    int width; // bytes
    u64 value;
    std::array<u8, 8> le;
    std::array<u8, 8> be;
};

const coding_case k_cases[] = {
    {2, 0x0000, {0, 0}, {0, 0}},
    {2, 0x0102, {0x02, 0x01}, {0x01, 0x02}},
    {2, 0xFFFE, {0xFE, 0xFF}, {0xFF, 0xFE}},
    {4, 0x00000000, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {4, 0x01020304, {0x04, 0x03, 0x02, 0x01}, {0x01, 0x02, 0x03, 0x04}},
    {4, 0x80000001, {0x01, 0x00, 0x00, 0x80}, {0x80, 0x00, 0x00, 0x01}},
    {4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
    {8, 0x0102030405060708ULL, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {8, 0x8000000000000000ULL, {0, 0, 0, 0, 0, 0, 0, 0x80}, {0x80, 0, 0, 0, 0, 0, 0, 0}},
    {8, 0x00000000000000FFULL, {0xFF, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0xFF}},
};

// Reads through the bounded form; NULL on failure, *v set otherwise.
const u8 *read(int width, bool big, const u8 *p, const u8 *limit, u64 *v)
{
    const u8 *next;
    switch (width) {
    case 2: {
        u16 x = 0x5A5A;
        next = big ? pl_read_be16(p, limit, &x) : pl_read_le16(p, limit, &x);
        *v = x;
        break;
    }
    case 4: {
        u32 x = 0x5A5A5A5A;
        next = big ? pl_read_be32(p, limit, &x) : pl_read_le32(p, limit, &x);
        *v = x;
        break;
    }
    default: {
        u64 x = 0x5A5A5A5A5A5A5A5AULL;
        next = big ? pl_read_be64(p, limit, &x) : pl_read_le64(p, limit, &x);
        *v = x;
    }
    }
    return next;
}

u8 *write(int width, bool big, u8 *p, const u8 *limit, u64 v)
{
    switch (width) {
    case 2:
        return big ? pl_write_be16(p, limit, u16(v)) : pl_write_le16(p, limit, u16(v));
    case 4:
        return big ? pl_write_be32(p, limit, u32(v)) : pl_write_le32(p, limit, u32(v));
    default:
        return big ? pl_write_be64(p, limit, v) : pl_write_le64(p, limit, v);
    }
}

} // namespace

TEST(coding, fixed_values_in_both_orders)
{
    for (const auto &c : k_cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " value " << std::hex
                                            << c.value << (big ? " be" : " le"));
            const u8 *bytes = big ? c.be.data() : c.le.data();
            // Unaligned on purpose: wire frames put values anywhere.
            u8 buf[1 + 8] = {};
            std::memcpy(buf + 1, bytes, c.width);
            EXPECT_EQ(pl_get_uint(buf + 1, c.width, big), c.value);

            u8 out[1 + 8 + 1];
            std::memset(out, 0xCC, sizeof(out));
            pl_put_uint(out + 1, c.width, big, c.value);
            EXPECT_EQ(std::memcmp(out + 1, bytes, c.width), 0);
            EXPECT_EQ(out[0], 0xCC);
            EXPECT_EQ(out[1 + c.width], 0xCC);
        }
    }
}

TEST(coding, one_byte_numbers_have_no_order)
{
    for (bool big : {false, true}) {
        u8 out[3] = {0xCC, 0xCC, 0xCC};
        pl_put_uint(out + 1, 1, big, 0x1AB);
        EXPECT_EQ(out[0], 0xCC);
        EXPECT_EQ(out[1], 0xAB);
        EXPECT_EQ(out[2], 0xCC);
        EXPECT_EQ(pl_get_uint(out + 1, 1, big), 0xABu);
    }
}

TEST(coding, bounded_reads_and_writes_take_exactly_their_width)
{
    for (const auto &c : k_cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << (big ? " be" : " le"));
            const u8 *bytes = big ? c.be.data() : c.le.data();
            u64 v = 0;
            const u8 *next = read(c.width, big, bytes, bytes + c.width, &v);
            EXPECT_EQ(next, bytes + c.width);
            EXPECT_EQ(v, c.value);

            u8 out[8];
            u8 *end = write(c.width, big, out, out + c.width, c.value);
            EXPECT_EQ(end, out + c.width);
            EXPECT_EQ(std::memcmp(out, bytes, c.width), 0);
        }
    }
}

TEST(coding, short_input_fails_and_leaves_output_alone)
{
    const u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int width : {2, 4, 8}) {
        for (bool big : {false, true}) {
            for (int avail = 0; avail < width; ++avail) {
                SCOPED_TRACE(testing::Message()
                             << "width " << width << " avail " << avail << (big ? " be" : " le"));
                u64 v = 0;
                EXPECT_EQ(read(width, big, src, src + avail, &v), nullptr);
                EXPECT_EQ(v & 0xFF, 0x5Au) << "output was written";

                u8 out[8];
                std::memset(out, 0xCC, sizeof(out));
                EXPECT_EQ(write(width, big, out, out + avail, 0), nullptr);
                for (u8 b : out)
                    EXPECT_EQ(b, 0xCC);
            }
        }
    }
}

TEST(coding, a_failed_read_fails_every_later_one)
{
    // A frame of {u16 type, u32 length} cut after three bytes.
    const u8 frame[] = {0x00, 0x07, 0x00};
    const u8 *limit = frame + sizeof(frame);
    u16 type = 0;
    u32 len = 0;
    const u8 *p = pl_read_be16(frame, limit, &type);
    EXPECT_EQ(type, 7);
    p = pl_read_be32(p, limit, &len);
    EXPECT_EQ(p, nullptr);
    u8 tail = 0;
    EXPECT_EQ(pl_read_u8(p, limit, &tail), nullptr);
    const u8 *bytes = nullptr;
    EXPECT_EQ(pl_read_bytes(p, limit, 0, &bytes), nullptr);
}

TEST(coding, byte_runs)
{
    const u8 src[] = {'a', 'b', 'c', 'd'};
    const u8 *limit = src + sizeof(src);
    const u8 *got = nullptr;
    EXPECT_EQ(pl_read_bytes(src, limit, 4, &got), limit);
    EXPECT_EQ(got, src);
    EXPECT_EQ(pl_read_bytes(src + 1, limit, 4, &got), nullptr);
    EXPECT_EQ(pl_read_bytes(limit, limit, 0, &got), limit);
    // A position past the limit (a caller's bad arithmetic) is refused too.
    EXPECT_EQ(pl_read_bytes(limit + 1, limit, 0, &got), nullptr);

    u8 out[4] = {};
    EXPECT_EQ(pl_write_bytes(out, out + 4, src, 4), out + 4);
    EXPECT_EQ(std::memcmp(out, src, 4), 0);
    EXPECT_EQ(pl_write_bytes(out, out + 3, src, 4), nullptr);
    EXPECT_EQ(pl_write_u8(out + 4, out + 4, 1), nullptr);
}

TEST(coding, a_record_round_trips)
{
    u8 buf[15];
    const u8 *limit = buf + sizeof(buf);
    u8 *w = pl_write_u8(buf, limit, 0xA5);
    w = pl_write_le16(w, limit, 0xBEEF);
    w = pl_write_be32(w, limit, 0xDEADBEEF);
    w = pl_write_le64(w, limit, 0x0123456789ABCDEFULL);
    ASSERT_EQ(w, limit);

    u8 a;
    u16 b;
    u32 c;
    u64 d;
    const u8 *r = pl_read_u8(buf, limit, &a);
    r = pl_read_le16(r, limit, &b);
    r = pl_read_be32(r, limit, &c);
    r = pl_read_le64(r, limit, &d);
    ASSERT_EQ(r, limit);
    EXPECT_EQ(a, 0xA5);
    EXPECT_EQ(b, 0xBEEF);
    EXPECT_EQ(c, 0xDEADBEEFu);
    EXPECT_EQ(d, 0x0123456789ABCDEFULL);
    EXPECT_EQ(buf[3], 0xDE); // big-endian field starts with its high byte
}
