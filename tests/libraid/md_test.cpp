// md sets on member files: superblocks written here read back by mdadm
// --examine, and data laid out by an independent Python model of md's
// layouts read and written through the set (parity checked by the model).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "raid_fake.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

constexpr u64 MiB = 1 << 20;

std::vector<std::string> make_members(const kp_test::TempDir &dir, const std::string &stem, int n,
                                      u64 bytes)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        const std::string p = dir / (stem + std::to_string(i));
        std::ofstream(p).close();
        EXPECT_EQ(truncate(p.c_str(), (off_t)bytes), 0);
        out.push_back(p);
    }
    return out;
}

struct md_set_t {
    verror_t err{};
    raid_param_t p{};
    std::vector<std::string> names;
    std::vector<char *> argv;
    void set(const std::vector<std::string> &list)
    {
        names = list;
        argv.clear();
        for (auto &n : names)
            argv.push_back(n.data());
        argv.push_back(nullptr);
        p.disks = argv.data();
        p.verror = &err;
    }
    int create(const char *type, i32 layout, i32 chunk, const std::vector<std::string> &list)
    {
        set(list);
        p.flags = OS_PF_RW;
        p.chunk = chunk;
        if (raid_init_option(type, &p) < 0)
            return -1;
        if (layout >= 0)
            p.layout = layout;
        return mdadm_create(&p);
    }
    raid_ctx_t *open(const std::vector<std::string> &list, u32 flags = OS_PF_RW)
    {
        set(list);
        p.type = 1;
        p.flags = flags;
        return raid_open(&p);
    }
    std::string msg() const { return verror_msg(&err); }
};

std::vector<u8> read_all(raid_ctx_t *r)
{
    std::vector<u8> out(raid_get_size(r));
    const u32 step = 192 * 1024 + 512; // not a multiple of any chunk
    for (u64 off = 0; off < out.size(); off += step) {
        const u32 n = (u32)std::min<u64>(step, out.size() - off);
        EXPECT_EQ(raid_pread(r, out.data() + off, n, (i64)off), (int)n) << off;
    }
    return out;
}

std::vector<u8> load(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

void save(const std::string &path, const std::vector<u8> &data)
{
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (long)data.size());
}

kp_test::run_result_t model(const char *op, const std::string &image,
                            const std::vector<std::string> &members)
{
    std::vector<std::string> cmd = {"python3", KP_MD_MODEL, op, image};
    cmd.insert(cmd.end(), members.begin(), members.end());
    return kp_test::run(cmd);
}

struct md_case_t {
    const char *type;
    i32 layout; // -1: the table's
    int n;
    const char *level_text, *layout_text;   // as mdadm --examine prints them
    std::vector<std::vector<int>> degraded; // member sets to leave out
};

const md_case_t k_cases[] = {
    {"raid0", -1, 3, "raid0", nullptr, {}},
    {"raid1", -1, 2, "raid1", nullptr, {{0}, {1}}},
    {"raid4", -1, 3, "raid4", nullptr, {{0}, {2}}},
    {"raid5_la", -1, 4, "raid5", "left-asymmetric", {{1}}},
    {"raid5_ra", -1, 4, "raid5", "right-asymmetric", {{2}}},
    {"raid5_ls", -1, 4, "raid5", "left-symmetric", {{0}, {3}}},
    {"raid5_rs", -1, 4, "raid5", "right-symmetric", {{1}}},
    {"raid6_la", -1, 5, "raid6", "left-asymmetric", {{0}, {1, 3}}},
    {"raid6_ra", -1, 5, "raid6", "right-asymmetric", {{4}, {0, 2}}},
    {"raid6_ls", -1, 5, "raid6", "left-symmetric", {{2}, {0, 1}, {3, 4}}},
    {"raid6_rs", -1, 5, "raid6", "right-symmetric", {{1, 4}}},
    {"raid10", -1, 4, "raid10", "near=2", {{0}, {1, 2}}},
    {"raid10", 0x201, 4, "raid10", "far=2", {{0}, {1, 3}}},
    {"raid10", 0x10201, 4, "raid10", "offset=2", {{3}, {0, 2}}},
    {"jbod", -1, 3, "linear", nullptr, {}},
};

std::string examine(const std::string &member)
{
    auto r = kp_test::run({"mdadm", "--examine", member});
    EXPECT_TRUE(r.exited(0)) << r.out;
    return r.out;
}

bool has_line(const std::string &text, const std::string &key, const std::string &value)
{
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        const size_t eol = text.find('\n', at);
        const std::string line = text.substr(at, eol - at);
        if (line.find(" : ") != std::string::npos && line.find(value) != std::string::npos)
            return true;
        at = eol;
    }
    return false;
}

class MdLayout : public ::testing::TestWithParam<md_case_t>
{
};

TEST_P(MdLayout, MatchesMdadmAndTheModel)
{
    const md_case_t &c = GetParam();
    kp_test::TempDir dir("md");
    auto members = make_members(dir, "m", c.n, 3 * MiB);
    md_set_t mk;
    ASSERT_EQ(mk.create(c.type, c.layout, 4096, members), 0) << mk.msg();

    // mdadm reads back what was written.
    for (int i = 0; i < c.n; i++) {
        const std::string ex = examine(members[(size_t)i]);
        EXPECT_TRUE(has_line(ex, "Raid Level", c.level_text)) << ex;
        EXPECT_TRUE(has_line(ex, "Raid Devices", std::to_string(c.n))) << ex;
        EXPECT_TRUE(has_line(ex, "Data Offset", "2048 sectors")) << ex;
        EXPECT_TRUE(has_line(ex, "Super Offset", "8 sectors")) << ex;
        EXPECT_TRUE(has_line(ex, "Device Role", "Active device " + std::to_string(i))) << ex;
        EXPECT_TRUE(has_line(ex, "Checksum", "correct")) << ex;
        if (c.layout_text != nullptr) {
            EXPECT_TRUE(has_line(ex, "Layout", c.layout_text)) << ex;
        }
        if (strcmp(c.level_text, "raid1") != 0 && strcmp(c.level_text, "linear") != 0) {
            EXPECT_TRUE(has_line(ex, "Chunk Size", "4K")) << ex;
        }
    }

    // Data placed by the model reads back byte for byte.
    const std::string image = dir / "image";
    auto m = model("fill", image, members);
    ASSERT_TRUE(m.exited(0)) << m.out;
    std::vector<u8> want = load(image);
    md_set_t s;
    raid_ctx_t *r = s.open(members);
    ASSERT_NE(r, nullptr) << s.msg();
    EXPECT_EQ(raid_get_size(r), want.size());
    EXPECT_TRUE(read_all(r) == want);

    // Writes through the set, unaligned, leave members the model accepts
    // (copies equal, P and Q right).
    std::mt19937 rng(c.n * 131 + c.layout);
    for (int k = 0; k < 12; k++) {
        const u32 len = 1 + rng() % 70000;
        const u64 off = rng() % (want.size() - len);
        std::vector<u8> w(len);
        for (auto &b : w)
            b = (u8)rng();
        ASSERT_EQ(raid_pwrite(r, w.data(), len, (i64)off), (int)len) << s.msg();
        memcpy(want.data() + off, w.data(), len);
    }
    ASSERT_EQ(raid_sync(r), 0);
    raid_close(r);
    save(image, want);
    m = model("check", image, members);
    EXPECT_TRUE(m.exited(0)) << m.out;

    // Degraded: the missing members rebuilt from the others; parity sets
    // refuse writes.
    for (const auto &gone : c.degraded) {
        std::vector<std::string> list = members;
        for (int g : gone)
            list[(size_t)g] = RAID_MISSING_NAME;
        md_set_t d;
        raid_ctx_t *dr = d.open(list);
        ASSERT_NE(dr, nullptr) << d.msg();
        EXPECT_EQ(dr->ndisks, c.n);
        EXPECT_TRUE(read_all(dr) == want) << "without member " << gone[0];
        if (dr->level == 4 || dr->level == 5 || dr->level == 6) {
            EXPECT_EQ(raid_pwrite(dr, want.data(), 512, 0), -1);
            EXPECT_NE(d.msg().find("degraded write not supported"), std::string::npos);
        }
        raid_close(dr);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MdLayout, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<md_case_t> &i) {
                             return std::to_string(i.index) + "_" + i.param.type;
                         });

// Superblocks found in each place md puts them, and what disqualifies one.
TEST(MdProbe, PlacesVersionsAndRefusals)
{
    kp_test::TempDir dir("mdp");
    auto members = make_members(dir, "p", 3, 3 * MiB);
    md_set_t mk;
    ASSERT_EQ(mk.create("raid5_ls", -1, 65536, members), 0) << mk.msg();
    auto m = model("fill", dir / "image", members);
    ASSERT_TRUE(m.exited(0)) << m.out;
    const std::vector<u8> want = load(dir / "image");
    {
        md_set_t s;
        raid_ctx_t *r = s.open(members);
        ASSERT_NE(r, nullptr) << s.msg();
        raid_info_t info;
        raid_get_info(r, &info);
        EXPECT_STREQ(info.meta, "mdadm_1.2");
        EXPECT_STREQ(info.level, "raid5_ls");
        EXPECT_EQ(r->off[1], 2048u);
        EXPECT_EQ(r->blocks[1], 3 * MiB / 512 - 2048);
        raid_close(r);
    }
    // Two names for a set of three: one member missing, still readable.
    {
        md_set_t s;
        raid_ctx_t *r = s.open({members[0], members[2]});
        ASSERT_NE(r, nullptr) << s.msg();
        EXPECT_EQ(r->ndisks, 3);
        EXPECT_TRUE(read_all(r) == want);
        raid_close(r);
    }
    // A placeholder first: the geometry comes from the next member.
    {
        md_set_t s;
        raid_ctx_t *r = s.open({RAID_MISSING_NAME, members[1], members[2]});
        ASSERT_NE(r, nullptr) << s.msg();
        EXPECT_EQ(r->level, 5);
        raid_close(r);
    }
    // A stale 0.90 superblock near the end does not hide the 1.2 one.
    {
        std::vector<u8> d = load(members[0]);
        const std::vector<u8> keep = d;
        const u64 at = (d.size() & ~65535ull) - 65536;
        u32 w[1024] = {};
        w[0] = MDADM_SB_MAGIC;
        w[2] = 90;
        w[7] = 1;
        w[8] = 100;
        w[10] = 2;
        w[995] = 0;
        memcpy(d.data() + at, w, sizeof(w));
        save(members[0], d);
        md_set_t s;
        raid_ctx_t *r = s.open(members);
        ASSERT_NE(r, nullptr) << s.msg();
        EXPECT_EQ(r->meta, 12);
        raid_close(r);
        save(members[0], keep);
    }
    // Versions 1.1 (at 0) and 1.0 (near the end) on the same data.
    for (int meta : {11, 10}) {
        for (const auto &p : members) {
            std::vector<u8> d = load(p);
            const u64 end = (d.size() - 8192) & ~4095ull;
            const u64 to = meta == 11 ? 0 : end;
            for (u64 from : std::vector<u64>{4096, 0, end}) {
                u32 magic;
                memcpy(&magic, d.data() + from, 4);
                if (magic == MDADM_SB_MAGIC && from != to) {
                    memcpy(d.data() + to, d.data() + from, 4096);
                    memset(d.data() + from, 0, 4096);
                    break;
                }
            }
            if (meta == 10) {
                // The data area ends before the superblock: one chunk less.
                u8 *sb = d.data() + to;
                u64 size;
                memcpy(&size, sb + 80, 8);
                size -= 128;
                memcpy(sb + 80, &size, 8);
                memcpy(sb + 136, &size, 8);
                const u32 cs = mdadm_sb1_csum(sb);
                memcpy(sb + 216, &cs, 4);
            }
            save(p, d);
        }
        md_set_t s;
        raid_ctx_t *r = s.open(members);
        ASSERT_NE(r, nullptr) << meta << ": " << s.msg();
        EXPECT_EQ(r->meta, meta);
        std::vector<u8> part = want;
        part.resize(raid_get_size(r));
        EXPECT_EQ(part.size(), want.size() - (meta == 10 ? 128 * 512 * 2 : 0));
        EXPECT_TRUE(read_all(r) == part) << meta;
        raid_close(r);
    }
    // A checksum off by one is no superblock; members that disagree in
    // chunk do not make a set.
    {
        std::vector<u8> d = load(members[1]);
        const u64 at = (d.size() - 8192) & ~4095ull;
        d[at + 216] ^= 1;
        save(members[1], d);
        md_set_t s;
        EXPECT_EQ(s.open(members), nullptr);
        EXPECT_EQ(s.msg(), "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)");
        d[at + 216] ^= 1;
        d[at + 88] = 16; // chunk 16 sectors
        u8 *sb = d.data() + at;
        u32 cs = mdadm_sb1_csum(sb);
        memcpy(sb + 216, &cs, 4);
        save(members[1], d);
        md_set_t t;
        EXPECT_EQ(t.open(members), nullptr);
        EXPECT_EQ(t.msg(), "mdadm chunk not match");
    }
}

// md RAID0 over members of different sizes: a zone per member size, each
// striped over the members that reach into it, in both of md's layouts
// (the Python model places every sector on its own). The superblocks are
// those mdadm writes for such a set: each member's own data size, the
// RAID0 layout feature bit and the layout word.
TEST(MdRaid0, ZonesOfUnequalMembers)
{
    kp_test::TempDir dir("mdz");
    // Data sizes of 17, 32 (and 10 sectors) and 48 chunks: zones of 3, 2
    // and 1 members. The first zone's odd 51 chunks make the layouts place
    // the second zone's chunks on different members.
    const u64 bytes[] = {2 * MiB + 64 * 1024, 3 * MiB + 5 * 1024, 4 * MiB};
    std::vector<std::string> members;
    for (int i = 0; i < 3; i++)
        members.push_back(make_members(dir, "z" + std::to_string(i) + "_", 1, bytes[i])[0]);
    md_set_t mk;
    ASSERT_EQ(mk.create("raid0", -1, 65536, members), 0) << mk.msg();
    auto restamp = [&](u32 features, u32 layout) {
        for (size_t i = 0; i < members.size(); i++) {
            std::vector<u8> d = load(members[i]);
            u8 *sb = d.data() + 4096;
            const u64 dsize = bytes[i] / 512 - 2048;
            memcpy(sb + 8, &features, 4);
            memcpy(sb + 76, &layout, 4);
            memcpy(sb + 136, &dsize, 8);
            const u32 cs = mdadm_sb1_csum(sb);
            memcpy(sb + 216, &cs, 4);
            save(members[i], d);
        }
    };
    // Listed out of role order: the zones follow the roles.
    const std::vector<std::string> listed = {members[2], members[0], members[1]};
    for (u32 layout : {RAID0_ORIG_LAYOUT, RAID0_ALT_LAYOUT}) {
        SCOPED_TRACE(layout);
        restamp(MDADM_FEATURE_RAID0_LAYOUT, layout);
        auto m = model("fill", dir / "image", members);
        ASSERT_TRUE(m.exited(0)) << m.out;
        const std::vector<u8> want = load(dir / "image");
        ASSERT_EQ(want.size(), (2176u + 4096 + 6144) * 512);
        md_set_t s;
        raid_ctx_t *r = s.open(listed);
        ASSERT_NE(r, nullptr) << s.msg();
        EXPECT_EQ(r->nzones, 3);
        EXPECT_TRUE(read_all(r) == want);
        // Written here in runs that cross chunks and zones, checked there.
        std::mt19937 rng(layout);
        std::vector<u8> img(want.size());
        for (auto &b : img)
            b = (u8)rng();
        const u32 step = 300 * 1024 + 100;
        for (u64 off = 0; off < img.size(); off += step) {
            const u32 n = (u32)std::min<u64>(step, img.size() - off);
            ASSERT_EQ(raid_pwrite(r, img.data() + off, n, (i64)off), (int)n) << s.msg();
        }
        raid_close(r);
        save(dir / "image", img);
        auto c = model("check", dir / "image", members);
        EXPECT_TRUE(c.exited(0)) << c.out;
    }
    // Without the feature bit the layout word means nothing: md will not
    // guess how a set of more than one zone lies, and neither does the set.
    restamp(0, RAID0_ORIG_LAYOUT);
    md_set_t s;
    EXPECT_EQ(s.open(listed), nullptr);
    EXPECT_EQ(s.msg(),
              "raid0 of 3 zones needs the original or alternate layout, superblock has -1");
}

TEST(MdProbe, Version090Mirror)
{
    kp_test::TempDir dir("md90");
    auto members = make_members(dir, "v", 2, 1 * MiB);
    std::vector<u8> data(256 * 1024);
    std::mt19937 rng(90);
    for (auto &b : data)
        b = (u8)rng();
    for (int i = 0; i < 2; i++) {
        std::vector<u8> d = load(members[(size_t)i]);
        memcpy(d.data(), data.data(), data.size());
        u32 w[1024] = {};
        w[0] = MDADM_SB_MAGIC;
        w[2] = 90;
        w[7] = 1;
        w[8] = (u32)(data.size() / 1024);
        w[10] = 2;
        w[65] = 65536;
        w[992] = (u32)i;
        w[995] = (u32)i;
        memcpy(d.data() + (d.size() & ~65535ull) - 65536, w, sizeof(w));
        save(members[(size_t)i], d);
    }
    md_set_t s;
    raid_ctx_t *r = s.open(members);
    ASSERT_NE(r, nullptr) << s.msg();
    EXPECT_EQ(r->meta, 90);
    EXPECT_TRUE(read_all(r) == data);
    raid_close(r);
}

// md linear over 0.90 superblocks, as mdadm writes them: no size in the
// superblock; each member gives all its space before the superblock.
TEST(MdProbe, Version090LinearTakesTheSpaceBeforeTheSuperblock)
{
    kp_test::TempDir dir("md90l");
    const u64 bytes[] = {1 * MiB, 1 * MiB + 512 * 1024 + 4096};
    std::vector<u8> want;
    std::vector<std::string> members;
    std::mt19937 rng(91);
    for (int i = 0; i < 2; i++) {
        members.push_back(make_members(dir, "l" + std::to_string(i) + "_", 1, bytes[i])[0]);
        std::vector<u8> d(bytes[i]);
        for (auto &b : d)
            b = (u8)rng();
        const u64 at = (d.size() & ~65535ull) - 65536;
        want.insert(want.end(), d.begin(), d.begin() + (long)at);
        u32 w[1024] = {};
        w[0] = MDADM_SB_MAGIC;
        w[2] = 90;
        w[7] = 0xFFFFFFFFu; // linear
        w[10] = 2;
        w[992] = (u32)i;
        w[995] = (u32)i;
        memcpy(d.data() + at, w, sizeof(w));
        save(members[(size_t)i], d);
    }
    md_set_t s;
    raid_ctx_t *r = s.open(members);
    ASSERT_NE(r, nullptr) << s.msg();
    EXPECT_EQ(r->level, RAID_LEVEL_JBOD);
    EXPECT_EQ(raid_get_size(r), (960u + 1472) * 1024);
    EXPECT_TRUE(read_all(r) == want);
    raid_close(r);
}

// Creation refuses what md could not assemble, before writing anything.
TEST(MdCreate, Refusals)
{
    raid_fake::add("c0", 4 * MiB);
    raid_fake::add("c1", 4 * MiB, 4096);
    raid_fake::add("c2", 4 * MiB);
    raid_fake::add("tiny", 2056 * 512);
    struct row_t {
        const char *type;
        std::vector<std::string> list;
        const char *error;
    } rows[] = {
        {"raid5_ls", {"c0", "c1", "c2"}, "sector size mismatch idx=1 ssize=4096 != 512"},
        {"raid5_ls", {"c0", "c2"}, "RAID5 requires at least 3 disks"},
        {"raid6_ls", {"c0", "c2", "c0"}, "RAID6 requires at least 4 disks"},
        {"raid10", {"c0", "c2", "c0"}, "RAID10 requires even disks"},
        {"raid1", {"c0", "tiny"}, "disk too small for metadata1.2 idx=1"},
    };
    for (const row_t &w : rows) {
        md_set_t s;
        s.p.ops = raid_fake::ops();
        EXPECT_EQ(s.create(w.type, -1, 65536, w.list), -1);
        EXPECT_EQ(s.msg(), w.error);
    }
    for (const char *n : {"c0", "c2"}) {
        const auto &d = raid_fake::disks()[n]->data;
        EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](u8 b) { return b == 0; })) << n;
    }
}

} // namespace
