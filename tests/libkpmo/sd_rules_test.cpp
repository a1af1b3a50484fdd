// Access rules against a real tree with hostile links, "..", case variants,
// backslashes and URL names. The case table is shared with the Python peer
// (tests/peer/fixtures/rules_*.tsv).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/url.h"
#include "rules_session.h"
#include "support/test_util.h"

namespace
{

std::vector<std::vector<std::string>> read_tsv(const std::string &name)
{
    std::ifstream in(std::string(KP_FIXTURE_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        rows.push_back(f);
    }
    return rows;
}

std::string at(const std::string &text, const std::string &root)
{
    std::string out;
    for (char c : text)
        out += c == '@' ? root : std::string(1, c);
    return out;
}

using session = rules_session;

class Rules : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        char buf[SD_PATH_MAX];
        ASSERT_NE(realpath(dir_.path().c_str(), buf), nullptr);
        root_ = buf;
        for (const auto &f : read_tsv("rules_tree.tsv")) {
            const std::string p = root_ + "/" + f[1];
            if (f[0] == "dir") {
                ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
            } else if (f[0] == "file") {
                std::ofstream(p) << "x";
            } else {
                ASSERT_EQ(f.size(), 3u);
                ASSERT_EQ(symlink(at(f[2], root_).c_str(), p.c_str()), 0) << p;
            }
        }
    }
    kp_test::TempDir dir_{"rules"};
    std::string root_;
};

// Status and message of each expectation word of the table.
struct outcome {
    const char *word;
    int status;
    const char *msg;
};
const outcome k_outcomes[] = {{"ok", 0, ""},
                              {"rule", VERR_PERMISSION_DENIED, SD_MSG_RULE},
                              {"remote", VERR_PERMISSION_DENIED, SD_MSG_REMOTE},
                              {"ro", VERR_WRITE_PROTECT, SD_MSG_CONFIG},
                              {"bad", VERR_INVALID_NAME, SD_MSG_BADPATH}};

os_pflag_t op_flags(const std::string &op)
{
    os_pflag_t f = op.find('w') != std::string::npos ? OS_PF_RW | OS_PF_CREAT : OS_PF_RO;
    if (op.find('n') != std::string::npos)
        f |= OS_PF_NAME_NO_FMT;
    if (op[0] == 'b')
        f |= OS_PF_BDEV;
    return f;
}

TEST_F(Rules, HostileTableRefusesEveryEscape)
{
    const auto rows = read_tsv("rules_table.tsv");
    ASSERT_FALSE(rows.empty());
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 7u);
        const std::string allow = at(r[0], root_), deny = at(r[1], root_);
        const std::string path = at(r[4], root_);
        session s(r[0] == "-" ? nullptr : allow.c_str(), r[1] == "-" ? nullptr : deny.c_str(),
                  r[2]);
        const outcome *want = nullptr;
        for (const auto &o : k_outcomes)
            if (r[5] == o.word)
                want = &o;
        ASSERT_NE(want, nullptr) << r[5];
        char canon[SD_PATH_MAX];
        verror_t err{};
        int ok = check_open_allowed(s.ctx.get(), path.c_str(), op_flags(r[3]), canon, sizeof canon,
                                    &err);
        const std::string where = "allow=[" + r[0] + "] deny=[" + r[1] + "] rights=" + r[2] +
                                  " op=" + r[3] + " path=[" + r[4] + "]";
        // A local block-device name is judged where the block layer has
        // parsed it: the file driver opens its path through the rules.
        if (ok && r[3][0] == 'b' && !sd_name_is_remote(path.c_str())) {
            char part[SD_PATH_MAX];
            ASSERT_EQ(url_get_path(canon, part, sizeof part), 0) << where;
            const bd_access_t acc = sd_bd_access(s.ctx.get());
            const int fd = acc.open_path(acc.arg, part, op_flags(r[3]), canon, sizeof canon, &err);
            if (fd >= 0)
                close(fd);
            // Judged and allowed, but absent: the rules' part is done.
            const bool refused = err.code == VERR_PERMISSION_DENIED ||
                                 err.code == VERR_WRITE_PROTECT || err.code == VERR_INVALID_NAME;
            if (fd == -1 && !refused)
                verror_clear(&err);
            ok = fd == -1 && refused ? 0 : 1;
        }
        EXPECT_EQ(ok, want->status == 0 ? 1 : 0) << where;
        EXPECT_EQ(err.code, want->status) << where;
        if (want->status != 0) {
            EXPECT_STREQ(verror_msg(&err), want->msg) << where;
            EXPECT_STREQ(canon, "") << where;
        } else {
            EXPECT_EQ(canon, at(r[6], root_)) << where;
        }
    }
}

// Operations on a link itself keep the link's name; its target is not judged.
TEST_F(Rules, NoFollowJudgesTheLinkNotItsTarget)
{
    session s((root_ + "/srv/data/").c_str(), nullptr, "w");
    const struct {
        const char *path;
        u32 flags;
        int ok;
        const char *canon;
    } cases[] = {
        {"/srv/data/abs", SD_CHK_READ | SD_CHK_NOFOLLOW, 1, "/srv/data/abs"},
        {"/srv/data/abs", SD_CHK_READ, 0, ""},
        {"/srv/data/out/secret", SD_CHK_READ | SD_CHK_NOFOLLOW, 0, ""},
        {"/srv/data/loop1", SD_CHK_READ | SD_CHK_NOFOLLOW, 1, "/srv/data/loop1"},
        {"/srv/data/sub/..", SD_CHK_WRITE | SD_CHK_NOFOLLOW, 1, "/srv/data"},
    };
    for (const auto &c : cases) {
        char canon[SD_PATH_MAX];
        verror_t err{};
        const std::string p = root_ + c.path;
        EXPECT_EQ(check_rule_allowed_2(s.ctx.get(), p.c_str(), c.flags, canon, sizeof canon, &err),
                  c.ok)
            << c.path << " " << c.flags;
        EXPECT_EQ(canon, c.ok ? root_ + c.canon : std::string()) << c.path;
    }
}

// A caller that makes the folders above a name (SD_CHK_PARENTS) is refused
// a name whose folders above lead through a link to nothing: a folder made
// there would be made where the link leads. The rules judge first; other
// callers, and links that lead somewhere, see the canonical path as before.
TEST(RulesParents, AFolderAboveThatOnlyALinkNamesIsNotMade)
{
    kp_test::TempDir dir{"rules_parents"};
    char buf[SD_PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
    const std::string r = buf;
    ASSERT_EQ(mkdir((r + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/deny").c_str(), 0755), 0);
    std::ofstream(r + "/f") << "x";
    const struct {
        const char *name, *target;
    } links[] = {{"a/dl", "../x"},        {"a/to_deny", "../deny/x"}, {"a/l", "../real"},
                 {"a/lf", "../f"},        {"a/dl2", "../x/y"},        {"a/back", "../x/../real"},
                 {"a/abs", "@/nowhere/z"}};
    for (const auto &l : links)
        ASSERT_EQ(symlink(at(l.target, r).c_str(), (r + "/" + l.name).c_str()), 0) << l.name;
    session s((r + "/").c_str(), (r + "/deny/").c_str(), "w");
    const u32 W = SD_CHK_READ | SD_CHK_WRITE, P = SD_CHK_PARENTS, NF = SD_CHK_NOFOLLOW;
    const struct {
        const char *path;
        u32 flags;
        int status;
        const char *canon;
    } cases[] = {
        {"a/dl/b", W | NF | P, VERR_ACCESS_DENIED, ""},
        {"a/dl/b", W | NF, 0, "x/b"},
        {"a/dl/b", W, 0, "x/b"},
        {"a/dl/b/c", W | NF | P, VERR_ACCESS_DENIED, ""},
        {"a/abs/b", W | NF | P, VERR_ACCESS_DENIED, ""},
        {"a/back/b", W | NF | P, VERR_ACCESS_DENIED, ""},
        {"a/to_deny/b", W | NF | P, VERR_PERMISSION_DENIED, ""},
        {"a/dl", W | NF | P, 0, "a/dl"},
        {"a/dl", W | P, 0, "x"},
        {"a/dl2", W | P, VERR_ACCESS_DENIED, ""},
        {"a/l/new/b", W | NF | P, 0, "real/new/b"},
        {"a/l", W | NF | P, 0, "a/l"},
        {"a/lf/b", W | NF | P, 0, "f/b"},
        {"a/new/b", W | NF | P, 0, "a/new/b"},
    };
    for (const auto &c : cases) {
        char canon[SD_PATH_MAX];
        verror_t err{};
        const std::string p = r + "/" + c.path;
        const std::string where = std::string(c.path) + " flags=" + std::to_string(c.flags);
        EXPECT_EQ(check_rule_allowed_2(s.ctx.get(), p.c_str(), c.flags, canon, sizeof canon, &err),
                  c.status == 0 ? 1 : 0)
            << where;
        EXPECT_EQ(err.code, c.status) << where;
        EXPECT_EQ(canon, c.status == 0 ? r + "/" + c.canon : std::string()) << where;
        if (c.status == VERR_ACCESS_DENIED) {
            EXPECT_STREQ(verror_msg(&err), strerror(EACCES)) << where;
        }
    }
    struct stat st;
    EXPECT_EQ(lstat((r + "/x").c_str(), &st), -1) << "a check makes nothing";
}

// Allow rules compare letters with case and deny rules without, on every
// kind of rule: so neither kind reaches further than it says. Each case is
// judged as a path check and as a listing entry of its folder.
TEST(RulesCase, AllowKeepsCaseAndDenyIgnoresIt)
{
    kp_test::TempDir dir{"rules_case"};
    char buf[SD_PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
    const std::string r = buf;
    for (const char *d : {"/srv", "/srv/kpmo", "/SRV", "/SRV/KPMO"})
        ASSERT_EQ(mkdir((r + d).c_str(), 0755), 0) << d;
    for (const char *f : {"/srv/kpmo/a.txt", "/srv/kpmo/A.TXT", "/srv/kpmo/secret.key",
                          "/srv/kpmo/UPPER.KEY", "/srv/kpmo/m.Key", "/SRV/KPMO/a.txt"})
        std::ofstream(r + f) << "x";
    const struct {
        const char *allow, *deny, *path;
        int ok;
    } cases[] = {
        // Folder allow: the folder as written, not its case variants.
        {"@/srv/kpmo/", nullptr, "/srv/kpmo/a.txt", 1},
        {"@/srv/kpmo/", nullptr, "/SRV/KPMO/a.txt", 0},
        {"@/srv/kpmo/", nullptr, "/srv/Kpmo/a.txt", 0},
        // Pattern allow, of the last part and of the whole path.
        {"*.txt", nullptr, "/srv/kpmo/a.txt", 1},
        {"*.txt", nullptr, "/srv/kpmo/A.TXT", 0},
        {"@/srv/kpmo/*.txt", nullptr, "/srv/kpmo/a.txt", 1},
        {"@/srv/kpmo/*.txt", nullptr, "/SRV/KPMO/a.txt", 0},
        {"@/srv/kpmo/*.txt", nullptr, "/srv/kpmo/A.TXT", 0},
        // Folder deny: every case variant, still whole components.
        {nullptr, "@/srv/kpmo/", "/srv/kpmo/a.txt", 0},
        {nullptr, "@/srv/kpmo/", "/SRV/KPMO/a.txt", 0},
        {nullptr, "@/srv/kpmo/", "/Srv/kPmo/new", 0},
        {nullptr, "@/srv/kpmo/", "/srv/kpmo2/x", 1},
        {nullptr, "@/SRV/KPMO/", "/srv/kpmo/a.txt", 0},
        // Pattern deny, of the last part (classes too) and of the whole path.
        {nullptr, "*.key", "/srv/kpmo/secret.key", 0},
        {nullptr, "*.key", "/srv/kpmo/UPPER.KEY", 0},
        {nullptr, "*.key", "/srv/kpmo/m.Key", 0},
        {nullptr, "*.key", "/srv/kpmo/a.txt", 1},
        {nullptr, "*.[k]e?", "/srv/kpmo/UPPER.KEY", 0},
        {nullptr, "secret.KEY|a.TXT", "/srv/kpmo/secret.key", 0},
        {nullptr, "secret.KEY|a.TXT", "/srv/kpmo/a.txt", 0},
        {nullptr, "@/srv/kpmo/*.key", "/SRV/KPMO/X.KEY", 0},
        {nullptr, "@/srv/kpmo/*.key", "/srv/kpmo/m.Key", 0},
        {nullptr, "@/srv/kpmo/*.key", "/srv/kpmo/a.txt", 1},
        // Both: a deny variant refuses inside the allowed folder, and the
        // allowed folder's variant stays outside.
        {"@/srv/", "*.key", "/srv/kpmo/UPPER.KEY", 0},
        {"@/srv/", "*.key", "/srv/kpmo/a.txt", 1},
        {"@/srv/", "*.key", "/SRV/KPMO/a.txt", 0},
    };
    for (const auto &c : cases) {
        const std::string allow = c.allow ? at(c.allow, r) : "";
        const std::string deny = c.deny ? at(c.deny, r) : "";
        session s(c.allow ? allow.c_str() : nullptr, c.deny ? deny.c_str() : nullptr, "");
        const std::string path = r + c.path;
        const std::string where = "allow=[" + std::string(c.allow ? c.allow : "-") + "] deny=[" +
                                  (c.deny ? c.deny : "-") + "] path=[" + c.path + "]";
        char canon[SD_PATH_MAX];
        verror_t err{};
        EXPECT_EQ(
            check_rule_allowed_2(s.ctx.get(), path.c_str(), SD_CHK_READ, canon, sizeof canon, &err),
            c.ok)
            << where;
        if (!c.ok) {
            EXPECT_STREQ(verror_msg(&err), SD_MSG_RULE) << where;
        }
        os_dirent_t e{};
        const size_t slash = path.rfind('/');
        snprintf(e.name, sizeof e.name, "%s", path.c_str() + slash + 1);
        EXPECT_EQ(sd_rules_entry_visible(s.ctx.get(), path.substr(0, slash).c_str(), &e), c.ok)
            << "listed: " << where;
    }
}

// A rename takes along what lies below: a folder that a deny rule names in
// another case is walked as well, so the rename cannot carry a denied file
// out from under its rule.
TEST(RulesCase, ARenameSeesDenyRulesBelowInAnyCase)
{
    kp_test::TempDir dir{"rules_case_mv"};
    char buf[SD_PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
    const std::string r = buf;
    for (const char *d : {"/DATA", "/DATA/SECRET", "/other"})
        ASSERT_EQ(mkdir((r + d).c_str(), 0755), 0) << d;
    std::ofstream(r + "/DATA/SECRET/x") << "x";
    session s((r + "/").c_str(), (r + "/data/secret/").c_str(), "w");
    const std::string src = r + "/DATA", dst = r + "/other/DATA";
    os_at_t at_src{};
    ASSERT_EQ(os_at_open(&at_src, src.c_str()), 0);
    verror_t err{};
    EXPECT_EQ(check_rename_allowed(s.ctx.get(), src.c_str(), dst.c_str(), &at_src, &err), 0);
    EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
    EXPECT_STREQ(verror_msg(&err), SD_MSG_RENAME_TREE);
    os_at_close(&at_src);
}

TEST_F(Rules, MalformedNamesAreRefused)
{
    session s(nullptr, nullptr, "w");
    const std::string long_name(SD_PATH_MAX + 10, 'a');
    const std::string long_tail = root_ + "/" + std::string(SD_PATH_MAX - root_.size() - 1, 'b');
    for (const std::string &p :
         {std::string(""), std::string("   "), std::string("\"\""), long_name, long_tail}) {
        char canon[SD_PATH_MAX];
        verror_t err{};
        EXPECT_EQ(check_rule_allowed(s.ctx.get(), p.c_str(), SD_CHK_READ, canon, sizeof canon), 0)
            << p.size();
        EXPECT_EQ(s.ctx->err.code, VERR_INVALID_NAME) << p.size();
        EXPECT_EQ(check_open_allowed(s.ctx.get(), p.c_str(), OS_PF_RO, canon, sizeof canon, &err),
                  0);
    }
    char small[64];
    verror_t err{};
    EXPECT_EQ(check_rule_allowed_2(s.ctx.get(), "/", SD_CHK_READ, small, sizeof small, &err), 0);
}

TEST(RulesRights, WriteShellAndListChecks)
{
    const struct {
        u8 logged_in, readonly, write, shell, lsblk;
        int write_ok, shell_ok, lsblk_ok;
        const char *write_msg;
    } cases[] = {
        {1, 0, 1, 1, 1, 1, 1, 1, ""},
        {1, 0, 0, 0, 0, 0, 0, 0, SD_MSG_CONFIG},
        {1, 1, 1, 1, 1, 0, 1, 1, SD_MSG_READONLY},
        {0, 0, 1, 1, 1, 0, 0, 0, SD_MSG_CONFIG},
    };
    for (const auto &c : cases) {
        session s(nullptr, nullptr, "");
        s.ctx->logged_in = c.logged_in;
        s.uc.write_enable = c.write;
        s.uc.shell_enable = c.shell;
        s.uc.lsblk_enable = c.lsblk;
        s.conf.readonly = c.readonly;
        EXPECT_EQ(check_write_allowed(s.ctx.get()), c.write_ok);
        if (!c.write_ok) {
            EXPECT_EQ(s.ctx->err.code, VERR_WRITE_PROTECT);
            EXPECT_STREQ(verror_msg(&s.ctx->err), c.write_msg);
        }
        // A write open is refused by the same check before any path is looked at.
        char canon[SD_PATH_MAX];
        verror_t err{};
        EXPECT_EQ(check_open_allowed(s.ctx.get(), "/tmp/x", OS_PF_WO, canon, sizeof canon, &err),
                  c.write_ok && c.logged_in);
        EXPECT_EQ(check_shell_allowed(s.ctx.get()), c.shell_ok);
        EXPECT_EQ(check_lsblk_allowed(s.ctx.get()), c.lsblk_ok);
        if (!c.lsblk_ok) {
            EXPECT_EQ(s.ctx->err.code, VERR_PERMISSION_DENIED);
        }
        // wopen: CREATE_ALWAYS writes, OPEN_EXISTING with read access does not.
        EXPECT_EQ(check_wopen_allowed(s.ctx.get(), "/tmp/x", OS_W_GENERIC_WRITE, OS_W_CREATE_ALWAYS,
                                      0, canon, sizeof canon, &err),
                  c.write_ok && c.logged_in);
        EXPECT_EQ(check_wopen_allowed(s.ctx.get(), "/tmp/x", OS_W_GENERIC_READ, OS_W_OPEN_EXISTING,
                                      0, canon, sizeof canon, &err),
                  c.logged_in);
    }
}

// Attribute names outside "user." reach capabilities, ACLs and the
// kernel's trusted store: a shell right's matter.
TEST(RulesRights, AttributeNamespacesBeyondUserNeedTheShellRight)
{
    const struct {
        const char *name;
        int plain_ok; // a write user without the shell right
    } cases[] = {
        {"user.a", 1},
        {"user.", 1},
        {"security.capability", 0},
        {"security.selinux", 0},
        {"trusted.x", 0},
        {"system.posix_acl_access", 0},
        {"system.posix_acl_default", 0},
        {"USER.a", 0},
        {"user", 0},
        {"xuser.a", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        for (const char *rights : {"w", "ws"}) {
            const bool shell = rights[1] != '\0';
            session s(nullptr, nullptr, rights);
            verror_t err{};
            EXPECT_EQ(check_xattr_allowed(s.ctx.get(), c.name, &err), shell ? 1 : c.plain_ok)
                << (c.name ? c.name : "(null)") << " rights=" << rights;
            if (!shell && !c.plain_ok) {
                EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
                EXPECT_STREQ(verror_msg(&err), SD_MSG_XATTR);
            } else {
                EXPECT_EQ(err.code, 0);
            }
        }
    }
    session out(nullptr, nullptr, "ws");
    out.ctx->logged_in = 0;
    verror_t err{};
    EXPECT_EQ(check_xattr_allowed(out.ctx.get(), "user.a", &err), 0);
    EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
    EXPECT_EQ(check_xattr_allowed(nullptr, "trusted.x", nullptr), 1) << "a local caller";
}

TEST(RulesRights, CreationModeLosesSpecialBitsWithoutShell)
{
    const struct {
        u8 shell;
        u32 mode, want;
    } cases[] = {
        {0, 04755, 0755},  {0, 02775, 0775},  {0, 01777, 0777},   {0, 0100644, 0644},
        {1, 04755, 04755}, {1, 07777, 07777}, {1, 0100644, 0644},
    };
    for (const auto &c : cases) {
        session s(nullptr, nullptr, c.shell ? "s" : "");
        EXPECT_EQ(sd_rules_create_mode(s.ctx.get(), c.mode), c.want) << std::oct << c.mode;
    }
}

TEST(RulesBuild, ParsingAndDump)
{
    std::unique_ptr<sd_path_rules_t, int (*)(sd_path_rules_t *)> r(
        path_rules_new(" /a// , \\b\\c\\ ,*.txt|/x/*,,/a/,//", "/a/p/, *.key"), path_rules_free);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_mode, 3u);
    EXPECT_EQ(r->dir_mode, 3u);
    char *dump = path_rules_dump(r.get(), "u1");
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump, "[u1_file_include_rule]\n0=[*.txt|/x/*]\n1=[]\n\n"
                       "[u1_file_exclude_rule]\n0=[*.key]\n\n"
                       "[u1_dir_include_rule]\n0=[/a]\n1=[/b/c]\n2=[]\n\n"
                       "[u1_dir_exclude_rule]\n0=[/a/p]\n\n");
    os_free(dump);
    EXPECT_EQ(path_rules_dump(nullptr, "u1"), nullptr);

    std::unique_ptr<sd_path_rules_t, int (*)(sd_path_rules_t *)> none(path_rules_new("", nullptr),
                                                                      path_rules_free);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->file_mode | none->dir_mode, 0u);
    EXPECT_EQ(sd_rules_match(none.get(), "/anything", 0), 1);
}

// The user file's rules reach the user's record and the dump.
TEST(RulesBuild, UserFileRulesAreLoaded)
{
    kp_test::TempDir dir("rulesconf");
    const std::string file = dir.path() + "/users.ini";
    std::ofstream(file) << "[u1]\npasswd=pw1\npath_allow_rule=/srv/\npath_deny_rule=/srv/p/\n"
                           "[u2]\npasswd=pw2\n";
    sd_srv_conf_t conf{};
    sd_srv_conf_defaults(&conf);
    ASSERT_EQ(sd_conf_load_users(&conf, file.c_str()), 0);
    ASSERT_NE(conf.pwd, nullptr);
    char *dump = sd_conf_dump(&conf);
    ASSERT_NE(dump, nullptr);
    // The users' part of the dump is comments: they come from their own file.
    EXPECT_NE(strstr(dump, "# [u1_dir_include_rule]\n# 0=[/srv]\n"), nullptr) << dump;
    EXPECT_NE(strstr(dump, "# [u1_dir_exclude_rule]\n# 0=[/srv/p]\n"), nullptr) << dump;
    EXPECT_EQ(strstr(dump, "[u2_dir"), nullptr) << dump;
    os_free(dump);
    sd_conf_free(&conf);
}

} // namespace
