// The record line, the entry filter and the open text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "librdir/rdir.h"

namespace
{

os_dirent_t entry(const char *name, u32 type, const char *target = "")
{
    os_dirent_t e{};
    e.stat.type = type;
    e.stat.mode = 0100644;
    e.stat.uid = 1000;
    e.stat.gid = 100;
    e.stat.size = 1048576;
    e.stat.ctime.sec = 0x65000003;
    e.stat.mtime.sec = 0x65000002;
    e.stat.atime.sec = 0x65000001;
    e.stat.nlink = 2;
    e.stat.ino = 0xabcdef;
    e.stat.dev = 0x801;
    snprintf(e.name, sizeof e.name, "%s", name);
    snprintf(e.link_target, sizeof e.link_target, "%s", target);
    return e;
}

std::string fmt(const os_dirent_t &e, int admin = 0)
{
    rdir_line_t l{};
    const int n = rdir_format_entry(&e, admin, &l);
    std::string s = n >= 0 ? std::string(l.data, l.len) : "<fail>";
    rdir_line_free(&l);
    return s;
}

TEST(RdirRecord, SeventeenFieldsEscapedWhereNamesCouldBreakTheLine)
{
    const std::string tail = "\t65000003\t65000002\t65000001\t1000\t100\t2\t0\tabcdef\t801\t\t\n";
    struct {
        os_dirent_t e;
        std::string want;
    } cases[] = {
        {entry("plain", 2), "plain\t\t2\t81a4\t80\t1048576" + tail},
        {entry("a\tb", 2), "a\\tb\t\t2\t81a4\t80\t1048576" + tail},
        {entry("n\nl\\x\r", 2), "n\\nl\\\\x\\r\t\t2\t81a4\t80\t1048576" + tail},
        // A link is listed with size 0 and its target.
        {entry("big", 0x102, "/data/1mb"), "big\t/data/1mb\t102\t81a4\t80\t0" + tail},
        {entry("t", 0x102, "x\ty"), "t\tx\\ty\t102\t81a4\t80\t0" + tail},
    };
    for (auto &c : cases)
        EXPECT_EQ(fmt(c.e), c.want);
}

TEST(RdirRecord, AttributesOfOtherNamespacesOnlyForAdmins)
{
    os_dirent_t e = entry("f", 2);
    std::string x = "security.selinux\tX\t10\nuser.a\tX\t3\n";
    e.xattr = x.data();
    auto field16 = [](const std::string &line) {
        size_t p = 0;
        for (int i = 0; i < 15; i++)
            p = line.find('\t', p) + 1;
        return line.substr(p, line.find('\t', p) - p);
    };
    EXPECT_EQ(field16(fmt(e, 0)), "user.a\\tX\\t3\\n");
    EXPECT_EQ(field16(fmt(e, 1)), "security.selinux\\tX\\t10\\nuser.a\\tX\\t3\\n");
}

TEST(RdirFilter, IncludeKeepsTheWayExcludeDropsBelowCaseIgnored)
{
    struct {
        const char *fil, *fel, *dil, *del;
        const char *rel;
        const char *name;
        int is_dir;
        int keep;
    } cases[] = {
        {"", "", "/x/y/", "", "", "x", 1, 1},
        {"", "", "/x/y/", "", "/x", "y", 1, 1},
        {"", "", "/x/y/", "", "", "z", 1, 0},
        {"", "", "/x/y/", "", "", "f.txt", 0, 1}, // files have rules of their own
        {"", "*.TMP", "", "", "/a", "b.tmp", 0, 0},
        {"", "*.TMP", "", "", "/a", "b.txt", 0, 1},
        {"*.c|*.h", "", "", "", "", "m.H", 0, 1},
        {"*.c|*.h", "", "", "", "", "m.o", 0, 0},
        {"*.c", "/gen/*", "", "", "/gen", "x.c", 0, 0},
        // An excluded folder does not take its parents with it.
        {"", "", "", "/x/y/", "", "x", 1, 1},
        {"", "", "", "/x/y/", "/x", "y", 1, 0},
        {"", "", "", "/x/y/", "/x/y", "z", 1, 0},
        {"", "", "", "", "", ".", 1, 0},
        {"", "", "", "", "", "..", 1, 0},
    };
    for (const auto &c : cases) {
        rdir_filter_t *f = rdir_filter_new(c.fil, c.fel, c.dil, c.del);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(rdir_entry_keep(f, c.rel, c.name, c.is_dir, 1), c.keep)
            << c.rel << "/" << c.name << " fil=" << c.fil << " fel=" << c.fel << " dil=" << c.dil
            << " del=" << c.del;
        rdir_filter_free(f);
    }
}

TEST(RdirOpenText, FieldsAndTheirCount)
{
    struct {
        std::string text;
        int fields;
        const char *root;
        u32 flags;
        u32 wait;
        const char *dil;
    } cases[] = {
        {"/a\\tb\t200\t0\t\t\t/x/\\t/y/\t\t\tmd5\t100", 10, "/a\tb", 0x200, 0, "/x/\t/y/"},
        {"/r\t1\t500\t\t\t\t\t", 8, "/r", 1, 500, ""},
        {"/r\t1\t500\t\t\t\t", -1, nullptr, 0, 0, nullptr},
    };
    for (auto &c : cases) {
        rdir_open_text_t ot;
        std::string t = c.text;
        const int r = rdir_parse_open_text(t.data(), &ot);
        EXPECT_EQ(r < 0 ? -1 : r, c.fields) << c.text;
        if (r < 0)
            continue;
        EXPECT_STREQ(ot.root, c.root);
        EXPECT_EQ(ot.p.flags, c.flags);
        EXPECT_EQ(ot.p.wait_ms, c.wait);
        EXPECT_STREQ(ot.p.dil, c.dil);
    }
}

} // namespace

#include "libpal/value/dvar.h"

namespace
{

TEST(RdirSettings, NamedVariablesTakeWholeNumbersFromOne)
{
    dvar_mgr_t *reg = dvar_mgr_new();
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(rdir_dvar_register(reg), 0);
    ASSERT_EQ(rdir_dvar_register(reg), 0) << "twice is once";
    char reply[DVAR_REPLY_SIZE];
    char value[DVAR_VALUE_SIZE];
    struct {
        const char *value;
        int ok;
    } cases[] = {{"7", 1}, {"0", 0}, {"-1", 0}, {"", 0}, {"12x", 0}, {"4294967296", 0}};
    for (const auto &c : cases) {
        const int r = dvar_mgr_set(reg, "rdir.max_depth", c.value, reply);
        EXPECT_EQ(r == 0, c.ok == 1) << c.value;
    }
    ASSERT_EQ(dvar_mgr_get(dvar_mgr_find(reg, "rdir.max_depth"), value), 0);
    EXPECT_STREQ(value, "7");
    rdir_limits_t l;
    rdir_limits_get(&l);
    EXPECT_EQ(l.max_depth, 7u);
    EXPECT_EQ(l.queue_bytes, RDIR_QUEUE_BYTES_DEF) << "the others stay";
    rdir_limits_reset();
    dvar_mgr_free(reg);
}

} // namespace
