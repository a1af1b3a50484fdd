// The registry of record types and its readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libbsv/bsv.h"

namespace
{

// A record of the log type with a recognisable level byte.
std::string log_record(u8 level)
{
    std::string r(21, '\0');
    r[20] = char(level);
    r += std::string("t\0n\0f\0"
                     "1\0fn\0m\0",
                     12);
    return r;
}

bsv_type_t *log_type_of(bsv_reader_t *rd)
{
    return rd->type;
}

TEST(BsvReg, UnknownNameIsRefusedWithItsReason)
{
    char err[BSV_ERR_SIZE] = "";
    EXPECT_EQ(bsv_open("nosuch", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    EXPECT_EQ(bsv_open("logx?bsv_rbuf_size=64k", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
}

// 64 KiB of 1472-byte blocks (each with its 2-byte length) hold 44 records:
// the 45th and later push the oldest out.
TEST(BsvReg, RingSizeComesFromTheQuery)
{
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *rd = bsv_open("log?bsv_rbuf_size=64k", err);
    ASSERT_NE(rd, nullptr) << err;
    const std::string rec = log_record(6);
    for (int i = 0; i < 50; ++i)
        bsv_type_write(log_type_of(rd), rec.data(), u32(rec.size()));
    rbuf_stat_t st;
    ASSERT_EQ(bsv_ring_stats(rd, &st), 0);
    EXPECT_EQ(st.writes, 50u);
    EXPECT_EQ(st.drops, 6u);

    bsv_type_info_t info;
    ASSERT_EQ(bsv_get_type_info(rd, &info), 0);
    EXPECT_EQ(info.block_size, 1472u);
    EXPECT_EQ(info.type_id, bsv_get_log_type());
    EXPECT_STREQ(info.type_str, BSV_LOG_TYPE_STR);
    EXPECT_EQ(bsv_close(rd), 0);

    EXPECT_EQ(bsv_open("log?bsv_rbuf_size=2g", err), nullptr);
    EXPECT_STREQ(err, "bsv_rbuf_size out of range");
}

TEST(BsvReg, StoppedReaderReceivesNothingAndTheNinthReaderIsOutsideTheSlots)
{
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *rd[9];
    for (auto &r : rd) {
        r = bsv_open("log?bsv_rbuf_size=16k", err);
        ASSERT_NE(r, nullptr) << err;
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bsv_reader_exists(rd[i]), 0) << i;
    EXPECT_EQ(bsv_reader_exists(rd[8]), -1);
    bsv_reader_stop(rd[1]);

    const std::string rec = log_record(5);
    bsv_type_write(log_type_of(rd[0]), rec.data(), u32(rec.size()));
    char buf[4096];
    EXPECT_EQ(bsv_read_raw(rd[0], buf, sizeof(buf)), int(rec.size() + 2));
    EXPECT_EQ(memcmp(buf + 2, rec.data(), rec.size()), 0);
    EXPECT_EQ(bsv_read_raw(rd[1], buf, sizeof(buf)), 0);
    EXPECT_EQ(bsv_read_raw(rd[8], buf, sizeof(buf)), 0);
    bsv_reader_start(rd[1]);
    bsv_type_write(log_type_of(rd[0]), rec.data(), u32(rec.size()));
    EXPECT_EQ(bsv_read_raw(rd[1], buf, sizeof(buf)), int(rec.size() + 2));

    for (auto &r : rd)
        EXPECT_EQ(bsv_close(r), 0);
    // A freed slot takes the next reader.
    bsv_reader_t *again = bsv_open("log", err);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(bsv_reader_exists(again), 0);
    bsv_close(again);
}

TEST(BsvReg, EightTypesAtMost)
{
    static bsv_type_t types[BSV_TYPE_MAX];
    static char names[BSV_TYPE_MAX][8];
    bsv_reg_log();
    int placed = 0;
    for (int i = 0; i < BSV_TYPE_MAX; ++i) {
        snprintf(names[i], sizeof(names[i]), "t%d", i);
        types[i] = {};
        types[i].name = names[i];
        types[i].type_str = "n-u32";
        types[i].type_id = 100 + i;
        types[i].block_size = 64;
        types[i].max_readers = 2;
        if (bsv_type_register(&types[i]) == 0)
            ++placed;
    }
    // The log type holds one slot.
    EXPECT_EQ(placed, BSV_TYPE_MAX - 1);
    EXPECT_EQ(bsv_type_register(&types[0]), 0); // already there
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *rd = bsv_open("t3", err);
    ASSERT_NE(rd, nullptr) << err;
    const u32 n = 7;
    bsv_type_write(&types[3], &n, sizeof(n));
    u8 buf[128];
    EXPECT_EQ(bsv_read_raw(rd, buf, sizeof(buf)), 6);

    // Exit closes every reader and empties the registry; the log type comes
    // back on its next use.
    bsv_exit();
    EXPECT_EQ(bsv_reader_exists(rd), -1);
    EXPECT_EQ(bsv_open("t3", err), nullptr);
    bsv_reader_t *lr = bsv_open("log", err);
    ASSERT_NE(lr, nullptr) << err;
    bsv_close(lr);
}

} // namespace

namespace
{

// The filter reads the record's own fields: level 7 is dropped, the rest kept.
TEST(BsvReg, FilterDropsRecordsByTheirFields)
{
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *rd = bsv_open("log?bsv_rbuf_size=64k", err);
    ASSERT_NE(rd, nullptr) << err;
    bsv_reader_t *all = bsv_open("log?bsv_rbuf_size=64k", err);
    ASSERT_NE(all, nullptr) << err;
    ASSERT_EQ(bsv_set_filter(rd, "!level == 7", err), 0) << err;
    for (u8 level : {6, 7, 3, 7, 8}) {
        const std::string rec = log_record(level);
        bsv_type_write(rd->type, rec.data(), u32(rec.size()));
    }
    auto levels = [](bsv_reader_t *r) {
        std::string got;
        char buf[8192];
        const int n = bsv_read_raw(r, buf, sizeof(buf));
        rbuf_blocks_cursor_t cur = {buf, u32(n > 0 ? n : 0), 0};
        u32 len = 0;
        while (const void *p = rbuf_blocks_next(&cur, &len))
            got += std::to_string(static_cast<const u8 *>(p)[20]) + " ";
        return got;
    };
    EXPECT_EQ(levels(rd), "6 3 8 ");
    EXPECT_EQ(levels(all), "6 7 3 7 8 ");

    // A malformed rule keeps the reason and leaves the reader working.
    EXPECT_EQ(bsv_set_filter(rd, "level =~= 7", err), -1);
    EXPECT_NE(err[0], '\0');
    bsv_close(rd);
    bsv_close(all);
}

} // namespace

namespace
{

// A filter whose rule names no field of the record logs about it while the
// writer holds the registry: that message must not come back into the
// registry (it would wait for itself).
TEST(BsvReg, MessagesLoggedWhileWritingDoNotReenter)
{
    ASSERT_EQ(bsv_log_attach(), 0);
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *rd = bsv_open("log", err);
    ASSERT_NE(rd, nullptr) << err;
    ASSERT_EQ(bsv_set_filter(rd, "nosuch == 1", err), 0) << err;
    const std::string rec = log_record(4);
    EXPECT_EQ(bsv_type_write(rd->type, rec.data(), u32(rec.size())), 0);
    bsv_close(rd);
}

} // namespace
