// Value descriptors: the type-string grammar and the bounded field getters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_unique.h"
#include "libbsv/bsv_value.h"
#include "support/log_capture.h"

namespace
{

using Desc = pl_unique<bsv_value_t, bsv_value_exit>;

TEST(BsvValue, FixedFieldsLieBackToBackAndOnlyTheFirstTextHasAnOffset)
{
    Desc d(bsv_value_init("a-u8,b-u16,c-u32,d-u64,e|f-str", 0));
    ASSERT_TRUE(d);
    ASSERT_EQ(bsv_value_get_count(d.get()), 6);
    const struct {
        const char *name;
        u32 type;
        i32 size;
        i32 offset;
    } want[] = {{"a", VALUE_TYPE_U8, 1, 0},       {"b", VALUE_TYPE_U16, 2, 1},
                {"c", VALUE_TYPE_U32, 4, 3},      {"d", VALUE_TYPE_U64, 8, 7},
                {"e", VALUE_TYPE_STRING, -1, 15}, {"f", VALUE_TYPE_STRING, -1, -1}};
    for (int i = 0; i < 6; ++i) {
        const bsv_field_t *f = bsv_value_get_name(d.get(), i);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->name, want[i].name) << i;
        EXPECT_EQ(f->type, want[i].type) << i;
        EXPECT_EQ(f->size, want[i].size) << i;
        EXPECT_EQ(f->offset, want[i].offset) << i;
    }
}

TEST(BsvValue, MalformedTypeStringsAreRefusedWithTheirReason)
{
    const struct {
        const char *text;
        const char *log;
    } cases[] = {
        {"a-u8,bu16", "buf=[a-u8,bu16] info=[bu16] error"},
        {"a-u8,b-u24", "type=[u24] error"},
        {"a|b-u8", "info=[a|b-u8] error"},
        {"a-str,b-u8", "info=[b-u8] error"},
        {"-u8", "info=[-u8] error"},
        {"abcdefghijabcdefghijabcdefghijab-u8", "error"},
        {"", "value_get_info failed"},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        EXPECT_EQ(bsv_value_init(c.text, 0), nullptr) << c.text;
        EXPECT_TRUE(cap.contains(0, "bsv", c.log)) << c.text << "\n" << cap.dump();
    }
}

TEST(BsvValue, GetterMisuseLogsTheAssertionAndGivesZero)
{
    Desc d(bsv_value_init("n-u32,s-str", 0));
    ASSERT_TRUE(d);
    const u8 rec[] = {1, 0, 0, 0, 'h', 'i', 0};
    {
        LogCapture cap;
        EXPECT_EQ(bsv_value_get_u32(d.get(), rec, sizeof(rec), 1), 0u);
        EXPECT_TRUE(cap.contains(0, "bsv",
                                 "expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed"))
            << cap.dump();
    }
    {
        LogCapture cap;
        EXPECT_EQ(bsv_value_get_str(d.get(), rec, sizeof(rec), 0), nullptr);
        EXPECT_TRUE(cap.contains("expr[ctx->val[idx].type==VALUE_TYPE_STRING]: chk_assert failed"))
            << cap.dump();
    }
    {
        LogCapture cap;
        EXPECT_EQ(bsv_value_get_u8(d.get(), rec, sizeof(rec), 2), 0u);
        EXPECT_TRUE(cap.contains("expr[idx < ctx->count_idx]: chk_assert failed")) << cap.dump();
        bsv_val_t v;
        EXPECT_EQ(bsv_value_get(d.get(), rec, sizeof(rec), 7, &v), -1);
        EXPECT_TRUE(cap.contains("expr[idx<ctx->count_idx]: chk_assert failed")) << cap.dump();
    }
    EXPECT_EQ(bsv_value_get_u32(d.get(), rec, sizeof(rec), 0), 1u);
    EXPECT_STREQ(bsv_value_get_str(d.get(), rec, sizeof(rec), 1), "hi");
}

// Every field read stays inside the length it is given: the record is cut
// after each byte in turn, and each field reads only while wholly inside.
TEST(BsvValue, EveryReadStopsAtTheRecordEnd)
{
    Desc d(bsv_value_init("a-u8,b-u16,s|t|u-str", 0));
    ASSERT_TRUE(d);
    const std::vector<u8> full = {7, 0x34, 0x12, 'x', 0, 'y', 'z', 0, 'w', 0};
    for (u32 len = 0; len <= full.size(); ++len) {
        // A heap copy of exactly len bytes: ASan sees a read past it.
        std::vector<u8> rec(full.begin(), full.begin() + len);
        const u8 *p = rec.empty() ? nullptr : rec.data();
        u8 dummy = 0;
        if (!p)
            p = &dummy;
        EXPECT_EQ(bsv_value_get_u8(d.get(), p, len, 0), len >= 1 ? 7 : 0) << len;
        EXPECT_EQ(bsv_value_get_u16(d.get(), p, len, 1), len >= 3 ? 0x1234 : 0) << len;
        const char *s = bsv_value_get_str(d.get(), p, len, 2);
        const char *t = bsv_value_get_str(d.get(), p, len, 3);
        const char *u = bsv_value_get_str(d.get(), p, len, 4);
        EXPECT_EQ(s != nullptr, len >= 5) << len;
        EXPECT_EQ(t != nullptr, len >= 8) << len;
        EXPECT_EQ(u != nullptr, len >= 10) << len;
        if (u) {
            EXPECT_STREQ(u, "w");
        }
    }
}

// A reader hands out different records at one buffer address: the second
// record's texts must not be read at the first one's offsets.
TEST(BsvValue, TextOffsetsFollowEachRecordAtTheSameAddress)
{
    Desc d(bsv_value_init("s|t-str", 0));
    ASSERT_TRUE(d);
    char buf[16];
    memcpy(buf, "a\0bb", 5);
    EXPECT_STREQ(bsv_value_get_str(d.get(), buf, 5, 1), "bb");
    memcpy(buf, "aaaa\0c", 7);
    EXPECT_STREQ(bsv_value_get_str(d.get(), buf, 7, 1), "c");
}

TEST(BsvValue, BothByteOrdersReadTheSameNumbers)
{
    // A type-2 log record written by hand in big-endian order.
    const u8 be[] = {0,   0,    0,    0,    0x5f, 0x5e, 0x10, 0x00, // sec
                     0,   0x03, 0xd0, 0x90,                         // usec 250000
                     0,   0,    0x30, 0x39,                         // pid 12345
                     0,   0,    0x01, 0x02,                         // tid 258
                     6,                                             // level
                     't', 0,    'w',  0,    'f',  '.',  'c',  0,
                     '9', 0,    'f',  'n',  0,    'm',  'e',  0};
    Desc d(bsv_type_open_value(BSV_TYPE_LOG_BE));
    ASSERT_TRUE(d);
    EXPECT_EQ(bsv_value_get_u64(d.get(), be, sizeof(be), 0), 0x5f5e1000u);
    EXPECT_EQ(bsv_value_get_u32(d.get(), be, sizeof(be), 1), 250000u);
    EXPECT_EQ(bsv_value_get_u32(d.get(), be, sizeof(be), 2), 12345u);
    EXPECT_EQ(bsv_value_get_u32(d.get(), be, sizeof(be), 3), 258u);
    EXPECT_EQ(bsv_value_get_u8(d.get(), be, sizeof(be), 4), 6u);
    EXPECT_STREQ(bsv_value_get_str(d.get(), be, sizeof(be), 8), "9");
    EXPECT_STREQ(bsv_value_get_str(d.get(), be, sizeof(be), 10), "me");
    bsv_val_t v;
    ASSERT_EQ(bsv_value_get(d.get(), be, sizeof(be), 0, &v), 0);
    EXPECT_EQ(v.high, 0u);
    EXPECT_EQ(v.low, 0x5f5e1000u);

    // A type-6 session record: the big-endian twin of the session type.
    const u8 s6[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00, // sid
                     0,    0,    0,    0,    0x60, 0,    0,    1,    // bid
                     0,    0,    0,    0,    0x60, 0,    0,    2,    // stime
                     0x01, 0x08, 0x0c, 0x00,                         // ver_id
                     0,    1,    2,    40,   0,    2,                // app, os, arch, type
                     'h',  0,    0xde, 0xad};
    Desc s(bsv_type_open_value(BSV_TYPE_SESSION_BE));
    ASSERT_TRUE(s);
    EXPECT_EQ(bsv_value_get_u64(s.get(), s6, sizeof(s6), 0), 0x0011223344550000u);
    EXPECT_EQ(bsv_value_get_u64(s.get(), s6, sizeof(s6), 2), 0x60000002u);
    EXPECT_EQ(bsv_value_get_u32(s.get(), s6, sizeof(s6), 3), 0x01080C00u);
    EXPECT_EQ(bsv_value_get_u16(s.get(), s6, sizeof(s6), 4), 1u);
    EXPECT_EQ(bsv_value_get_u8(s.get(), s6, sizeof(s6), 6), 40u);
    EXPECT_EQ(bsv_value_get_u16(s.get(), s6, sizeof(s6), 7), 2u);
    EXPECT_STREQ(bsv_value_get_str(s.get(), s6, sizeof(s6), 8), "h");
    EXPECT_EQ(bsv_value_str_offset(s.get(), s6, sizeof(s6), 9), 36);
    // The data of a session has no NUL of its own: not a text.
    EXPECT_EQ(bsv_value_get_str(s.get(), s6, sizeof(s6), 9), nullptr);
}

TEST(BsvValue, TypeTableAndByteOrders)
{
    const struct {
        int id;
        bool known;
        int big;
    } cases[] = {{1, true, 0}, {2, true, 1},  {3, true, 0},  {5, true, 0},
                 {6, true, 1}, {4, false, 0}, {7, false, 0}, {0, false, 0}};
    for (const auto &c : cases) {
        LogCapture cap;
        EXPECT_EQ(bsv_type_get_os_endian(c.id), c.big) << c.id;
        bsv_value_t *v = bsv_type_open_value(c.id);
        EXPECT_EQ(v != nullptr, c.known) << c.id;
        if (v)
            bsv_value_exit(v);
        EXPECT_EQ(
            cap.contains(LOG_ERR, "bsv", "type=" + std::to_string(c.id) + " error: not found"),
            !c.known)
            << c.id;
    }
}

TEST(BsvValue, ByNameFillsTheCellInTheFieldsOwnWidth)
{
    Desc d(bsv_value_init("a-u8,b-u16,c-u32,d-u64,s-str", 0));
    ASSERT_TRUE(d);
    const u8 rec[] = {0xAB, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1,   2,
                      3,    4,    5,    6,    7,    8,    'o',  'k', 0};
    value2_t v;
    ASSERT_EQ(bsv_value_get_by_name(d.get(), rec, sizeof(rec), "a", &v), 0);
    EXPECT_EQ(v.type, VALUE_TYPE_U8);
    EXPECT_EQ(v.v.u64_val, 0xABu);
    ASSERT_EQ(bsv_value_get_by_name(d.get(), rec, sizeof(rec), "c", &v), 0);
    EXPECT_EQ(v.type, VALUE_TYPE_U32);
    EXPECT_EQ(v.v.u32_val, 0x12345678u);
    ASSERT_EQ(bsv_value_get_by_name(d.get(), rec, sizeof(rec), "d", &v), 0);
    EXPECT_EQ(v.v.u64_val, 0x0807060504030201u);
    ASSERT_EQ(bsv_value_get_by_name(d.get(), rec, sizeof(rec), "s", &v), 0);
    EXPECT_EQ(v.type, VALUE_TYPE_STRING);
    EXPECT_STREQ(v.v.str, "ok");
    EXPECT_EQ(bsv_value_get_by_name(d.get(), rec, sizeof(rec), "zz", &v), -1);
    EXPECT_EQ(bsv_value_get_by_name(d.get(), rec, 5, "d", &v), -1);
}

} // namespace
