// Multi-file lists on names that already stand: a hard link that fails
// leaves the new name as it was, and a folder is never made through a link
// standing at its name.
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "librdir/mfile.h"
#include "local_access.h"
#include "support/test_util.h"

namespace
{

using kp_test::local_rules;
using kp_test::TempDir;

// What a name is: its own object, a link not followed.
struct entry_t {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    bool operator==(const entry_t &) const = default;
};

std::ostream &operator<<(std::ostream &o, const entry_t &e)
{
    if (!e.exists)
        return o << "(none)";
    return o << "ino " << e.ino << " mode " << std::oct << e.mode << std::dec;
}

entry_t look(const std::string &p)
{
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino, st.st_mode};
}

std::set<std::string> names(const std::string &dir)
{
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.insert(e->d_name);
    closedir(d);
    return out;
}

std::string link_text(const std::string &p)
{
    char b[4096];
    const ssize_t n = readlink(p.c_str(), b, sizeof b);
    return n < 0 ? "" : std::string(b, (size_t)n);
}

void mkfile(const std::string &p, const std::string &bytes)
{
    ASSERT_TRUE(kp_test::write_file(p, bytes)) << p;
}

// One list in a session of its own; the results of its one item.
std::string run_list(local_rules &rules, u32 cmd, const std::string &base, const std::string &list)
{
    mfile_options_t o{65536, 60000, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1A4, 0x1ED};
    const rdir_access_t acc = rules.access();
    verror_t err{};
    mfile_session_t *s = libmfile_open(&o, &acc, &err);
    EXPECT_NE(s, nullptr) << verror_msg(&err);
    if (s == nullptr)
        return "";
    EXPECT_EQ(libmfile_call_cmd(s, cmd, base.c_str(), nullptr, list.c_str()), 0);
    std::vector<char> b(4096);
    const int n = libmfile_get_list_ret(s, b.data(), (u32)b.size(), "t");
    libmfile_close(s);
    return std::string(b.data(), n > 0 ? (size_t)n : 0);
}

std::string status(verr_t st)
{
    return std::to_string(st) + "\t";
}

TEST(MfileHardLink, AFailedItemLeavesTheNewNameAsItWas)
{
    struct case_t {
        const char *item; // new name, tab, existing name
        verr_t want;
        bool replaced; // the new name is then the existing file
    };
    const case_t cases[] = {
        {"a\ta", 0, false},    // one name on both sides
        {"twin\ta", 0, false}, // already one file
        {"b\tmissing", VERR_FILE_NOT_FOUND, false},
        {"fresh\tmissing", VERR_FILE_NOT_FOUND, false},
        {"b\tdir", os_verr_get(EPERM), false},
        {"dir\ta", os_verr_get(EISDIR), false},
        {"b\ta", 0, true},
        {"fresh\ta", 0, true},
        {"dangling\ta", 0, true}, // the link is replaced, not followed
        {"ln\ta", 0, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.item);
        TempDir d("mfile_link");
        const std::string r = d.path();
        mkfile(r + "/a", "A");
        mkfile(r + "/b", "B");
        mkfile(r + "/b2", "B2");
        ASSERT_EQ(link((r + "/a").c_str(), (r + "/twin").c_str()), 0);
        ASSERT_EQ(mkdir((r + "/dir").c_str(), 0755), 0);
        mkfile(r + "/dir/in", "I");
        ASSERT_EQ(symlink("nowhere", (r + "/dangling").c_str()), 0);
        ASSERT_EQ(symlink("b2", (r + "/ln").c_str()), 0);

        const std::string item(c.item);
        const std::string made = r + "/" + item.substr(0, item.find('\t'));
        const std::string existing = r + "/" + item.substr(item.find('\t') + 1);
        const entry_t made_was = look(made), existing_was = look(existing);
        std::set<std::string> want_names = names(r);

        local_rules rules;
        EXPECT_EQ(run_list(rules, MFILE_CMD_HARDLINK, r, item), status(c.want));

        EXPECT_EQ(look(existing), existing_was);
        if (c.replaced) {
            const entry_t now = look(made);
            EXPECT_TRUE(now.exists && now.dev == existing_was.dev && now.ino == existing_was.ino);
            want_names.insert(made.substr(r.size() + 1));
        } else {
            EXPECT_EQ(look(made), made_was);
        }
        EXPECT_EQ(names(r), want_names) << "nothing lost, nothing left behind";
        EXPECT_EQ(kp_test::read_file(r + "/a"), "A");
        EXPECT_EQ(kp_test::read_file(r + "/b2"), "B2");
        EXPECT_EQ(names(r + "/dir"), std::set<std::string>{"in"});
    }
}

// A sync list's folder and a folder item of the mkdirs list act on the
// name: a link standing there is an existing entry, never a way to make or
// change anything where it leads. The sync folder takes a folder a link
// leads to as that folder, as mkdir -p does; the mkdirs list's record,
// which sets attributes on what stands there, takes no link.
TEST(MfileFolders, ALinkAtTheNameIsAnEntryNeverFollowed)
{
    const verr_t taken = os_verr_get(EACCES); // a name held by anything but a folder
    struct case_t {
        const char *name;
        verr_t sync, mkdirs;
    };
    const case_t cases[] = {
        {"real", 0, 0},
        {"missing", 0, 0},
        {"file", taken, taken},
        {"dangling", taken, taken},     // -> made_here
        {"in_link", 0, taken},          // -> real
        {"out_link", taken, taken},     // -> a denied folder: as no folder there
        {"out_dangling", taken, taken}, // -> a name in the denied folder
    };
    const std::string mkdir_fields =
        "\t1\t1ed\t0\t0\t0\t0\t" + std::to_string(getuid()) + "\t" + std::to_string(getgid());
    for (const case_t &c : cases) {
        for (const u32 cmd : {(u32)MFILE_CMD_SYNC, (u32)MFILE_CMD_MKDIRS}) {
            SCOPED_TRACE(std::string(c.name) + (cmd == MFILE_CMD_SYNC ? " sync" : " mkdirs"));
            TempDir d("mfile_dir"), outside("mfile_out");
            const std::string r = d.path();
            ASSERT_EQ(mkdir((r + "/real").c_str(), 0755), 0);
            mkfile(r + "/file", "F");
            ASSERT_EQ(symlink("made_here", (r + "/dangling").c_str()), 0);
            ASSERT_EQ(symlink("real", (r + "/in_link").c_str()), 0);
            ASSERT_EQ(symlink(outside.path().c_str(), (r + "/out_link").c_str()), 0);
            ASSERT_EQ(
                symlink((outside.path() + "/made_there").c_str(), (r + "/out_dangling").c_str()),
                0);
            const std::string path = r + "/" + c.name;
            const entry_t was = look(path);
            const std::string target = link_text(path);
            std::set<std::string> want_names = names(r);

            local_rules rules;
            rules.deny.push_back(outside.path());
            const std::string item =
                cmd == MFILE_CMD_SYNC ? std::string("C ") + c.name : c.name + mkdir_fields;
            EXPECT_EQ(run_list(rules, cmd, r, item),
                      status(cmd == MFILE_CMD_SYNC ? c.sync : c.mkdirs));

            if (was.exists) {
                EXPECT_EQ(look(path), was);
                EXPECT_EQ(link_text(path), target);
            } else {
                EXPECT_TRUE(S_ISDIR(look(path).mode));
                want_names.insert(c.name);
            }
            EXPECT_EQ(names(r), want_names);
            EXPECT_TRUE(names(r + "/real").empty());
            EXPECT_TRUE(names(outside.path()).empty());
        }
    }
}

} // namespace
