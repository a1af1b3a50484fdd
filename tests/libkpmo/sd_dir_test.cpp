// The listing line writer: exact lines of both widths, whole lines or none
// at the buffer's edge, and names that would split a line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libkpmo/cmd_dir/sd_dir.h"

namespace
{

os_dirent_t make_entry(const char *name, const char *target)
{
    os_dirent_t e{};
    e.stat.type = 0x102;
    e.stat.mode = 0120777;
    e.stat.uid = 1000;
    e.stat.gid = 100;
    e.stat.atime = {1700000001, 11, 0};
    e.stat.mtime = {1700000002, 22, 0};
    e.stat.ctime = {1700000003, 33, 0};
    e.stat.size = 7;
    e.stat.nlink = 1;
    e.stat.dev = 64768;
    e.stat.rdev = 0;
    e.stat.ino = 123456;
    e.stat.blksize = 4096;
    e.stat.blocks = 0;
    snprintf(e.name, sizeof(e.name), "%s", name);
    snprintf(e.link_target, sizeof(e.link_target), "%s", target);
    return e;
}

TEST(SdDirentPrintf, LinesOfBothWidthsWholeOrNotAtAll)
{
    const std::string short_line =
        "258\t41471\t1000\t100\t1700000001\t1700000002\t1700000003\t7\tlnk\ta.txt\n";
    const std::string long_line = "258\t41471\t1000\t100\t1700000001\t1700000002\t1700000003\t7\t11"
                                  "\t22\t33\t1\t64768\t0\t123456\t4096\t0\tlnk\ta.txt\n";
    const std::string odd_line =
        "258\t41471\t1000\t100\t1700000001\t1700000002\t1700000003\t7\ta\\tb\\nc\\\\d\tt\\rx\n";
    struct {
        const char *name;
        const char *target;
        int long_lines;
        const std::string &want;
    } cases[] = {
        {"lnk", "a.txt", 0, short_line},
        {"lnk", "a.txt", 1, long_line},
        // Separators travel escaped, and so does a backslash.
        {"a\tb\nc\\d", "t\rx", 0, odd_line},
    };
    for (const auto &c : cases) {
        const os_dirent_t e = make_entry(c.name, c.target);
        const u32 need = (u32)c.want.size() + 1;
        for (u32 size : {need + 100, need, need - 1, 1u}) {
            char buf[1024];
            memset(buf, 'Z', sizeof(buf));
            const int n = sd_dirent_printf(&e, c.long_lines, buf, size);
            if (size >= need) {
                EXPECT_EQ(n, (int)c.want.size()) << size;
                EXPECT_EQ(std::string(buf), c.want);
            } else {
                EXPECT_EQ(n, -1) << "a cut line is never written, size " << size;
                EXPECT_STREQ(buf, "");
            }
            EXPECT_EQ(buf[size], 'Z') << "nothing past the buffer";
        }
    }
}

// The name and target fields of a line: each field names one entry only,
// and names without a separator or a backslash go as they are.
TEST(SdDirentPrintf, EscapedFieldsAreOneToOne)
{
    const std::string head = "258\t41471\t1000\t100\t1700000001\t1700000002\t1700000003\t7\t";
    struct {
        const char *name;
        const char *target;
        const char *fields;
    } cases[] = {
        {"a\tb", "x\ty", "a\\tb\tx\\ty"},
        {"a\\tb", "x\\ty", "a\\\\tb\tx\\\\ty"},
        {"b\\s", "", "b\\\\s\t"},
        {"\\", "\\", "\\\\\t\\\\"},
        {"ends\\", "t\\\x01", "ends\\\\\tt\\\\\\\x01"},
        {"plain \x01\xff\xfe name", "../up \x7f", "plain \x01\xff\xfe name\t../up \x7f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const os_dirent_t e = make_entry(c.name, c.target);
        char buf[1024];
        ASSERT_GT(sd_dirent_printf(&e, 0, buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), head + c.fields + "\n");
    }
}

TEST(SdDirentPrintf, LongestNameAndTargetFit)
{
    std::string name(OS_DIRENT_NAME_SIZE - 1, '\t');
    std::string target(OS_DIRENT_TARGET_SIZE - 1, '\n');
    const os_dirent_t e = make_entry(name.c_str(), target.c_str());
    static char buf[32768];
    const int n = sd_dirent_printf(&e, 1, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    const std::string line(buf);
    EXPECT_EQ(line.find('\n'), (size_t)n - 1) << "one line, whatever the name";
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        const size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            break;
        at = tab + 1;
    }
    ASSERT_EQ(fields.size(), 19u);
    std::string esc_name, esc_target;
    for (size_t i = 0; i < name.size(); i++)
        esc_name += "\\t";
    for (size_t i = 0; i < target.size(); i++)
        esc_target += "\\n";
    EXPECT_EQ(fields[17], esc_name);
    EXPECT_EQ(fields[18], esc_target + "\n");
}

} // namespace
