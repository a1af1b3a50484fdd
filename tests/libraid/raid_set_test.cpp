// RAID sets over in-memory members: mapping vectors, the member array's
// rules, sector bridging, and what a failing member may and may not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "raid_fake.h"

namespace
{

using raid_fake::set_t;

std::vector<u8> pattern(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = (u8)rng();
    return v;
}

TEST(RaidMap, LevelVectors)
{
    struct row_t {
        i32 level, layout, type, n, chunk;
        u64 x;
        i32 member;
        u64 msector;
        i32 parity, q;
    } rows[] = {
        // RAID5 left-symmetric over 3, chunk 1 sector.
        {5, 2, 0, 3, 1, 0, 0, 0, 2, -1},
        {5, 2, 0, 3, 1, 1, 1, 0, 2, -1},
        {5, 2, 0, 3, 1, 2, 2, 1, 1, -1},
        {5, 2, 0, 3, 1, 3, 0, 1, 1, -1},
        // RAID6 left-symmetric over 4: P3 Q0 data 1,2; then P2 Q3 data 0,1.
        {6, 2, 0, 4, 1, 0, 1, 0, 3, 0},
        {6, 2, 0, 4, 1, 1, 2, 0, 3, 0},
        {6, 2, 0, 4, 1, 2, 0, 1, 2, 3},
        {6, 2, 0, 4, 1, 3, 1, 1, 2, 3},
        // Raw RAID10: sectors alternate between the mirror pairs whatever
        // the chunk; sector 5 of 4 members is on member 2 (copy 3), sector 2.
        {10, 0, 0, 4, 1024, 5, 2, 2, 3, -1},
        {10, 0, 0, 4, 2, 2, 0, 1, 1, -1},
        {10, 0, 0, 6, 1024, 7, 2, 2, 3, -1},
        // md RAID10 near 2 over 4 keeps md's chunks: chunk 2 of 2 sectors on
        // members 0 and 1 of the second row, chunk 1 on members 2 and 3.
        {10, RAID10_LAYOUT_NEAR2, 1, 4, 2, 5, 0, 3, 1, -1},
        {10, RAID10_LAYOUT_NEAR2, 1, 4, 2, 2, 2, 0, 3, -1},
        // RAID0 over 3.
        {0, 0, 0, 3, 1, 4, 1, 1, -1, -1},
        {0, 0, 0, 3, 4, 13, 0, 5, -1, -1},
    };
    for (const row_t &w : rows) {
        SCOPED_TRACE("level " + std::to_string(w.level) + " type " + std::to_string(w.type) +
                     " x " + std::to_string(w.x));
        raid_ctx_t r{};
        r.type = w.type;
        r.level = w.level;
        r.layout = w.layout;
        r.ndisks = w.n;
        r.chunk = w.chunk;
        r.r10_near = 2;
        r.r10_far = 1;
        raid_seg_t s;
        const int rc = w.level == 0   ? raid0_map(&r, w.x, &s)
                       : w.level == 5 ? raid45_map(&r, 5, w.x, &s)
                       : w.level == 6 ? raid6_map(&r, w.x, &s)
                                      : raid10_map(&r, w.x, &s);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(s.member, w.member);
        EXPECT_EQ(s.msector, w.msector);
        EXPECT_EQ(s.parity, w.parity);
        EXPECT_EQ(s.q, w.q);
        EXPECT_GE(s.count, 1);
    }
    EXPECT_EQ(gf256_mul(0x80, 2), 0x1D);
    EXPECT_EQ(gf256_mul(3, 3), 5);
}

TEST(RaidSet, JbodConcatenatesAndFailsPastTheEnd)
{
    auto a = raid_fake::add("j0", 100 * 512), b = raid_fake::add("j1", 50 * 512);
    set_t s;
    ASSERT_NE(s.open("jbod", {"j0", "j1"}), nullptr) << s.msg();
    EXPECT_EQ(raid_get_size(s.r), 150u * 512);
    std::vector<u8> w = pattern(512, 1);
    ASSERT_EQ(raid_write(s.r, 120, 1, w.data()), 0);
    EXPECT_EQ(0, memcmp(b->data.data() + 20 * 512, w.data(), 512));
    std::vector<u8> buf(512);
    EXPECT_EQ(raid_read(s.r, 150, buf.data(), 1), -1);
}

TEST(RaidSet, ByteIoBouncesHeadAndTail)
{
    auto a = raid_fake::add("b0", 64 * 512);
    a->data = pattern(a->data.size(), 2);
    set_t s;
    ASSERT_NE(s.open("raid0", {"b0"}), nullptr) << s.msg();
    std::vector<u8> buf(1000);
    EXPECT_EQ(raid_pread(s.r, buf.data(), 1000, 100), 1000);
    EXPECT_EQ(0, memcmp(buf.data(), a->data.data() + 100, 1000));
    std::vector<u8> w = pattern(777, 3);
    EXPECT_EQ(raid_pwrite(s.r, w.data(), 777, 1001), 777);
    EXPECT_EQ(0, memcmp(a->data.data() + 1001, w.data(), 777));
    // Past the end is an error, not a short success.
    EXPECT_EQ(raid_pread(s.r, buf.data(), 1000, 64 * 512 - 10), -1);
}

// Which lists the member array opens and what it says when it refuses.
TEST(RaidSet, MemberArrayRules)
{
    for (int i = 0; i < 4; i++)
        raid_fake::add("m" + std::to_string(i), 64 * 512);
    raid_fake::add("m4k", 64 * 512, 4096);
    struct row_t {
        const char *type;
        std::vector<std::string> list;
        const char *error; // nullptr: opens
    } rows[] = {
        {"raid5_ls", {"m0", "RAID://SLOT/MISSING", "m2"}, nullptr},
        {"raid5_ls",
         {"m0", RAID_MISSING_NAME, RAID_MISSING_NAME},
         "missing disks=2 exceeds limit=1 for raid5"},
        {"raid1", {"m0", RAID_MISSING_NAME, RAID_MISSING_NAME}, nullptr},
        {"raid6_ls", {"m0", RAID_MISSING_NAME, RAID_MISSING_NAME, "m3"}, nullptr},
        {"raid10",
         {RAID_MISSING_NAME, RAID_MISSING_NAME, "m2", "m3"},
         "raid10 degraded invalid, mirror pair 0 lost 2 disks"},
        {"raid10", {RAID_MISSING_NAME, "m1", RAID_MISSING_NAME, "m3"}, nullptr},
        {"raid0", {"m0", "m4k"}, "idx=1 sector_size mismatch: 512 != 4096"},
        {"jbod", {"m0", "m4k"}, nullptr},
        {"raid0", {"m0", "nosuch"}, "no such fake"},
        {"raid0", {}, "no disk list"},
    };
    for (const row_t &w : rows) {
        set_t s;
        s.p.want_disk_info = 1;
        raid_ctx_t *r = s.open(w.type, w.list);
        if (w.error == nullptr) {
            EXPECT_NE(r, nullptr) << w.type << ": " << s.msg();
        } else {
            EXPECT_EQ(r, nullptr) << w.type;
            EXPECT_NE(s.msg().find(w.error), std::string::npos) << w.type << ": " << s.msg();
        }
    }
    set_t s;
    s.p.want_disk_info = 1;
    ASSERT_NE(s.open("raid5_ls", {"m0", "raid://slot/Missing", "m2"}), nullptr);
    EXPECT_STREQ(s.p.disk_info, "32768\t512\tm0\tOK\n\t\tMISSING\t\n32768\t512\tm2\tOK\n");
}

// 512-byte array sectors on a member of 4096-byte sectors: whole device
// sectors only, and nothing beyond what the request covers.
TEST(RaidSet, LargeSectorMembersSplitHeadMiddleTail)
{
    auto d = raid_fake::add("k0", 64 * 512, 4096);
    d->data = pattern(d->data.size(), 4);
    set_t s;
    ASSERT_NE(s.open("jbod", {"k0"}), nullptr) << s.msg();
    std::vector<u8> buf(20 * 512);
    ASSERT_EQ(disk_array_read(s.r, 0, 1, buf.data(), 2), 0);
    EXPECT_EQ(d->reads, (std::vector<std::pair<u64, u32>>{{0, 4096}}));
    EXPECT_EQ(0, memcmp(buf.data(), d->data.data() + 512, 1024));
    d->reads.clear();
    ASSERT_EQ(disk_array_read(s.r, 0, 6, buf.data(), 20), 0);
    EXPECT_EQ(d->reads, (std::vector<std::pair<u64, u32>>{{0, 4096}, {4096, 8192}, {12288, 4096}}));
    EXPECT_EQ(0, memcmp(buf.data(), d->data.data() + 6 * 512, 20 * 512));
    std::vector<u8> w = pattern(3 * 512, 5);
    std::vector<u8> before = d->data;
    ASSERT_EQ(disk_array_write(s.r, 0, 7, w.data(), 3), 0);
    memcpy(before.data() + 7 * 512, w.data(), w.size());
    EXPECT_EQ(d->data, before);
}

// A member that fails a write is left out from then on: a later read may
// not return what it held before as current data.
TEST(RaidSet, FailedMirrorWriteNeverReadsStale)
{
    for (const char *type : {"raid1", "raid10"}) {
        SCOPED_TRACE(type);
        std::vector<std::shared_ptr<raid_fake::disk_t>> d;
        for (int i = 0; i < 4; i++)
            d.push_back(raid_fake::add("s" + std::to_string(i), 64 * 512));
        set_t s;
        const bool r10 = strcmp(type, "raid10") == 0;
        std::vector<std::string> names = {"s0", "s1"};
        if (r10)
            names = {"s0", "s1", "s2", "s3"};
        ASSERT_NE(s.open(type, names, 1024), nullptr) << s.msg();
        std::vector<u8> old = pattern(8 * 512, 6), neu = pattern(8 * 512, 7), buf(8 * 512);
        ASSERT_EQ(raid_write(s.r, 0, 8, old.data()), 0);
        d[0]->write_err = -5; // an ordinary I/O error on the first copy
        ASSERT_EQ(raid_write(s.r, 0, 8, neu.data()), 0) << s.msg();
        d[0]->write_err = 0;
        ASSERT_EQ(raid_read(s.r, 0, buf.data(), 8), 0) << s.msg();
        EXPECT_EQ(buf, neu);
        // Both copies failing fails the write.
        d[1]->write_err = -5;
        EXPECT_EQ(raid_write(s.r, 0, 8, old.data()), -1);
    }
}

// A raw RAID10 set lies on its members as raw sets were written: array
// sector x on pair x mod pairs at member sector x / pairs, both members of
// the pair alike, the chunk size unused; the smallest member bounds it.
TEST(RaidSet, RawRaid10AlternatesSectorsBetweenPairs)
{
    std::vector<std::shared_ptr<raid_fake::disk_t>> d;
    const u64 sizes[] = {40, 41, 48, 40, 44, 40}; // sectors
    std::vector<std::string> names;
    for (int i = 0; i < 6; i++) {
        names.push_back("t" + std::to_string(i));
        d.push_back(raid_fake::add(names.back(), sizes[i] * 512));
    }
    set_t s;
    ASSERT_NE(s.open("raid10", names, 65536), nullptr) << s.msg();
    ASSERT_EQ(raid_get_size(s.r), 40u * 3 * 512);
    const std::vector<u8> img = pattern(40 * 3 * 512, 11);
    // Odd offsets and lengths: runs that start and end inside sectors.
    for (u32 off = 0; off < img.size(); off += 7 * 512 + 100) {
        const u32 n = std::min<u32>(7 * 512 + 100, (u32)img.size() - off);
        ASSERT_EQ(raid_pwrite(s.r, img.data() + off, n, off), (int)n) << s.msg();
    }
    for (u64 x = 0; x < 120; x++) {
        const u64 pair = x % 3, ms = x / 3;
        for (u64 m : {2 * pair, 2 * pair + 1})
            ASSERT_EQ(0, memcmp(d[m]->data.data() + ms * 512, img.data() + x * 512, 512))
                << "sector " << x << " member " << m;
    }
    // Read whole: one run from the first member of each pair, not a read
    // per sector.
    for (auto &m : d)
        m->reads.clear();
    std::vector<u8> back(img.size());
    ASSERT_EQ(raid_pread(s.r, back.data(), (u32)back.size(), 0), (int)back.size());
    EXPECT_EQ(back, img);
    for (size_t m = 0; m < d.size(); m++)
        EXPECT_EQ(d[m]->reads.size(), m % 2 == 0 ? 1u : 0u) << "member " << m;
    // The first member of a pair gone, of another failing a read: their
    // sectors come from the mirrors; only the gone one is closed.
    d[0]->read_err = -102;
    d[2]->read_err = -5;
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(raid_pread(s.r, back.data(), (u32)back.size(), 0), (int)back.size()) << s.msg();
    EXPECT_EQ(back, img);
    EXPECT_EQ(s.r->disks[0], nullptr);
    EXPECT_NE(s.r->disks[2], nullptr);
    set_t odd;
    EXPECT_EQ(odd.open("raid10", {"t0", "t1", "t2"}), nullptr);
    EXPECT_EQ(odd.msg(), "RAID10 requires even disks");
}

TEST(RaidSet, ParityWriteFailureLeavesTheSetDegraded)
{
    std::vector<std::shared_ptr<raid_fake::disk_t>> d;
    for (int i = 0; i < 3; i++)
        d.push_back(raid_fake::add("p" + std::to_string(i), 64 * 512));
    set_t s;
    ASSERT_NE(s.open("raid5_ls", {"p0", "p1", "p2"}, 1024), nullptr) << s.msg();
    std::vector<u8> w = pattern(512, 8), buf(512);
    d[2]->write_err = -5; // the parity of stripe 0
    EXPECT_EQ(raid_write(s.r, 0, 1, w.data()), -1);
    d[2]->write_err = 0;
    EXPECT_EQ(raid_write(s.r, 0, 1, w.data()), -1);
    EXPECT_NE(s.msg().find("raid5 degraded write not supported, missing disks=1"),
              std::string::npos)
        << s.msg();
    ASSERT_EQ(raid_read(s.r, 0, buf.data(), 1), 0);
    EXPECT_EQ(buf, w);
}

TEST(RaidSet, GoneMemberIsClosedOrdinaryErrorIsNot)
{
    std::vector<std::shared_ptr<raid_fake::disk_t>> d;
    for (int i = 0; i < 3; i++)
        d.push_back(raid_fake::add("g" + std::to_string(i), 64 * 512));
    set_t s;
    ASSERT_NE(s.open("raid5_ls", {"g0", "g1", "g2"}, 1024), nullptr) << s.msg();
    std::vector<u8> w = pattern(4 * 512, 9), buf(4 * 512);
    ASSERT_EQ(raid_write(s.r, 0, 4, w.data()), 0);
    d[0]->read_err = -5;
    EXPECT_EQ(raid_read(s.r, 0, buf.data(), 4), -1);
    EXPECT_NE(s.r->disks[0], nullptr);
    d[0]->read_err = -102;
    EXPECT_EQ(raid_read(s.r, 0, buf.data(), 4), -1);
    EXPECT_EQ(s.r->disks[0], nullptr);
    // From now on member 0 is rebuilt from the others.
    ASSERT_EQ(raid_read(s.r, 0, buf.data(), 4), 0) << s.msg();
    EXPECT_EQ(buf, w);
}

TEST(RaidConf, TypesAndDefaults)
{
    raid_param_t p{};
    verror_t err{};
    p.verror = &err;
    ASSERT_EQ(raid_init_option("RAID5_LS", &p), 0);
    EXPECT_EQ(p.level, 5);
    EXPECT_EQ(p.layout, 2);
    EXPECT_EQ(raid_init_option("raid5_left-symmetric (default)", &p), -1);
    EXPECT_STREQ(verror_msg(&err), "invalid raid option: [raid5_left-symmetric (default)]");
    EXPECT_STREQ(raid_type_short_name("RAID5_left-symmetric (default)"), "raid5_ls");
    EXPECT_STREQ(raid_type_names(), "jbod|raid0|raid1|raid10|raid4|raid5_ls|raid5_la|raid5_ra|"
                                    "raid5_rs|raid6_ls|raid6_la|raid6_ra|raid6_rs");

    struct row_t {
        const char *text;
        int rc;
        i32 chunk;
        const char *error;
    } rows[] = {
        {"[base]\ntype=raid_raw\n[raid_conf]\ntype=raid4\n[raid_dlist]\n0=a\n", 0, 524288, ""},
        {"[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\nchunk=64K\n[raid_dlist]\n0=a\n", 0, 65536,
         ""},
        {"[base]\ntype=raid_raw\n[raid_dlist]\n0=a\n", -1, 0, "invalid raid option: []"},
        {"[base]\ntype=raid_other\n", -1, 0, "unknown raid type [raid_other]"},
    };
    for (const row_t &w : rows) {
        raid_param_t q{};
        verror_t e{};
        q.verror = &e;
        conf_t *c = conf_open_string(w.text, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(raid_init_type_conf(c, "/x/y.conf", conf_get(c, "base", "type", ""), &q), w.rc);
        if (w.rc == 0) {
            EXPECT_EQ(q.chunk, w.chunk);
            EXPECT_STREQ(q.work_dir, "/x");
        }
        EXPECT_STREQ(verror_msg(&e), w.rc == 0 ? verr2str(0) : w.error);
        raid_param_free_disks(&q);
        conf_close(c);
    }
}

TEST(RaidConf, OpenedSetKeepsFlagsAndDescribesItself)
{
    raid_fake::add("i0", 64 * 512);
    raid_fake::add("i1", 64 * 512);
    raid_fake::add("i2", 64 * 512);
    set_t s;
    s.p.flags = OS_PF_RW | OS_PF_TRUNC;
    ASSERT_NE(s.open("raid4", {"i0", "i1", "i2"}, 0), nullptr) << s.msg();
    EXPECT_EQ(s.r->flags, OS_PF_RW);
    EXPECT_EQ(s.r->chunk, 64);
    char text[256];
    raid_info_text(s.r, text, sizeof(text));
    EXPECT_STREQ(text, "raw raid4 chunk=32K disks=3");
}

} // namespace
