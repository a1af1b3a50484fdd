#include "libpal/string/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

// Runs a python3 snippet that reads one argument per line of stdin and
// prints one result per line.
std::vector<std::string> python_map(const std::string &expr, const std::vector<std::string> &in)
{
    char tmpl[] = "/tmp/path_test_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    std::string data;
    for (const auto &s : in)
        data += s + "\n";
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    std::string cmd = "python3 -c 'import sys,posixpath\nfor l in open(sys.argv[1]):\n"
                      " p=l[:-1]\n print(" +
                      expr + ")' " + tmpl;
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[8192];
        while (fgets(buf, sizeof(buf), p)) {
            std::string s(buf);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            out.push_back(s);
        }
        pclose(p);
    }
    unlink(tmpl);
    return out;
}

std::string shell_line(const std::string &cmd)
{
    return kp_test::sh_out(cmd);
}

std::string normalize(const std::string &in, u32 size = PATH_BUF_SIZE)
{
    std::vector<char> out(size + 1, 'X');
    char *r = path_normalize_imp(out.data(), size, in.c_str());
    return r ? std::string(r) : std::string("<NULL>");
}

const std::vector<std::string> kLexicalPaths = {"/a/./b/../../c/",
                                                "a/../../b",
                                                "/../x",
                                                "/",
                                                "a/b/c",
                                                "./a",
                                                "a/..",
                                                "../a/..",
                                                "a//b///c/",
                                                "/a/b/../../..",
                                                "..",
                                                "../..",
                                                "x/./y/./",
                                                "/usr/lib/../share/./doc",
                                                "a/b/../../../c/d",
                                                "/.",
                                                "./",
                                                "...",
                                                "a/.../b",
                                                "/a/..b/.c"};

TEST(PathNormalize, MatchesPythonAndRealpath)
{
    std::vector<std::string> rel, abs;
    for (const auto &p : kLexicalPaths)
        (p[0] == '/' ? abs : rel).push_back(p);
    auto py = python_map("posixpath.normpath(p)", rel);
    ASSERT_EQ(py.size(), rel.size());
    for (size_t i = 0; i < rel.size(); i++)
        EXPECT_EQ(normalize(rel[i]), py[i]) << rel[i];
    for (const auto &p : abs) {
        std::string ref = shell_line("realpath -m -s -- '" + p + "'");
        EXPECT_EQ(normalize(p), ref) << p;
    }
}

TEST(PathNormalize, Vectors)
{
    struct {
        const char *in, *out;
    } cases[] = {{"/a/./b/../../c/", "/c"},
                 {"a/../../b", "../b"},
                 {"/../x", "/x"},
                 {"", "."},
                 {"/", "/"},
                 {"a/./", "a"}};
    for (const auto &c : cases)
        EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

TEST(PathNormalize, FailuresGiveNullAndEmptyOutput)
{
    // 256 elements fit; the 257th is refused.
    std::string deep;
    for (int i = 0; i < 256; i++)
        deep += "/a";
    EXPECT_EQ(normalize(deep), deep);
    EXPECT_EQ(normalize(deep + "/b"), "<NULL>");
    // Elements later removed by ".." still count while they stand.
    EXPECT_EQ(normalize(deep + "/b/.."), "<NULL>");
    // Room: "/abc" needs 5 bytes.
    EXPECT_EQ(normalize("/abc", 5), "/abc");
    EXPECT_EQ(normalize("/abc", 4), "<NULL>");
    EXPECT_EQ(normalize("", 1), "<NULL>");
    char out[8] = "junk";
    EXPECT_EQ(path_normalize_imp(out, 3, "/abc"), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(path_normalize_imp(out, 0, "/abc"), nullptr);
    EXPECT_EQ(path_normalize_imp(nullptr, 8, "/abc"), nullptr);
}

std::string resolve(int mode, const char *path, const char *base, u32 size = PATH_BUF_SIZE)
{
    std::vector<char> out(size, 'X');
    char *r = path_resolve_mode(mode, path, base, out.data(), size);
    if (!r) {
        EXPECT_STREQ(out.data(), "") << path;
        return "<NULL>";
    }
    EXPECT_EQ(r, out.data());
    return r;
}

TEST(PathResolve, Vectors)
{
    const char *old_home = getenv("HOME");
    std::string saved = old_home ? old_home : "";
    setenv("HOME", "/home/u", 1);
    struct {
        int mode;
        const char *path, *base, *out;
    } cases[] = {
        {0, "~/x", nullptr, "/home/u/x"},
        {0, "d/../f", "/srv", "/srv/f"},
        {0, "C:\\a\\..\\b", nullptr, "C:/b"},
        {0, "C:", nullptr, "C:"},
        {0, "\\\\.\\PhysicalDrive0", nullptr, "\\\\.\\PhysicalDrive0"},
        {0, "/a//b\\c/./", nullptr, "/a/b/c"},
        {0, "/x/../../..", nullptr, "/"},
        {1, "C:\\a\\b", nullptr, "/C_/a/b"},
        {1, "C:x", nullptr, "/C_x"},
        {1, "x/../y", "/base", "/base/y"},
        // A user name after '~' is not looked up.
        {0, "~user/x", nullptr, "/home/uuser/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.mode, c.path, c.base), c.out) << c.path;
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(PathResolve, RelativeToWorkingFolderMatchesRealpath)
{
    for (const char *p : {"a/b/../c", ".", "..", "x/./y/"}) {
        std::string ref = shell_line(std::string("realpath -m -s -- '") + p + "'");
        EXPECT_EQ(resolve(0, p, nullptr), ref) << p;
    }
}

TEST(PathResolve, FailureIsNeverAnEmptySuccess)
{
    LogCapture cap;
    // More than 256 elements that ".." would take back: the resolver refuses
    // the whole path instead of handing out "" for a rule check to miss.
    std::string p = "/allowed";
    for (int i = 0; i < 257; i++)
        p += "/a";
    for (int i = 0; i < 258; i++)
        p += "/..";
    p += "/etc/shadow";
    EXPECT_EQ(resolve(0, p.c_str(), nullptr), "<NULL>");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "path_normalize_imp [")) << cap.dump();
    // Output too small.
    EXPECT_EQ(resolve(0, "/abcdef", nullptr, 4), "<NULL>");
    EXPECT_EQ(resolve(0, "C:/abcdef", nullptr, 2), "<NULL>");
    // Joined text too long for the working buffer.
    std::string longname(PATH_BUF_SIZE, 'n');
    EXPECT_EQ(resolve(0, longname.c_str(), "/srv"), "<NULL>");
    EXPECT_EQ(resolve(0, "x", longname.c_str()), "<NULL>");
    EXPECT_EQ(path_resolve(nullptr, nullptr, std::vector<char>(8).data(), 8), nullptr);
}

TEST(PathNormalizePosix, VolumesAndDrives)
{
    struct {
        const char *in, *out;
    } cases[] = {{"///vol/a/../b", "///vol/b"},
                 {"///", "///"},
                 {"C:\\a\\..\\b", "/C_/b"},
                 {"/c:/x/./y", "/c_/x/y"},
                 {"a\\..\\..\\b", "../b"}};
    for (const auto &c : cases) {
        char out[64];
        ASSERT_NE(path_normalize_posix(out, sizeof(out), c.in), nullptr) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[6] = "junk";
    EXPECT_EQ(path_normalize_posix(small, sizeof(small), "///volume"), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(path_normalize_posix(small, sizeof(small), "/abcdefgh"), nullptr);
    EXPECT_STREQ(small, "");
}

TEST(PathClean, Table)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {" \"file:///x//y\\z\" ", "/x/y/z"},
        {"////", "/"},
        {"\\\\", "/"},
        {"'a\\\\b'", "a/b"},
        {"  /a/b/  ", "/a/b/"},
        {"", ""},
        {"file://", ""},
        {"\"' c:\\x '\"", "c:/x"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(path_clean(s.data()), c.out) << c.in;
    }
    char out[8];
    EXPECT_STREQ(path_clean_buf(" a//b ", out, sizeof(out)), "a/b");
    EXPECT_EQ(path_clean_buf("0123456789", out, sizeof(out)), nullptr);
    EXPECT_STREQ(out, "");
}

TEST(PathSplit, MatchesPython)
{
    const std::vector<std::string> paths = {"/a/b",     "a/b/",        "b",     "/",      "//b",
                                            "a//b",     "/d.x/file",   "a.b",   "/x/y.z", "a.",
                                            "c.tar.gz", "/d/.profile", "/a.b/", ""};
    auto base = python_map("posixpath.basename(p)", paths);
    auto dir = python_map("posixpath.dirname(p)", paths);
    auto ext = python_map("posixpath.splitext(p)[1]", paths);
    auto root = python_map("posixpath.splitext(p)[0]", paths);
    ASSERT_EQ(base.size(), paths.size());
    ASSERT_EQ(dir.size(), paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        const std::string &p = paths[i];
        EXPECT_EQ(path_basename(p.c_str()), base[i]) << p;
        // Ours keeps the trailing separators that python drops.
        std::string d = p;
        path_dirname(d.data());
        d = d.c_str();
        std::string trimmed = d;
        if (trimmed.find_first_not_of('/') != std::string::npos)
            trimmed.erase(trimmed.find_last_not_of('/') + 1);
        EXPECT_EQ(trimmed, dir[i]) << p;
        // Extension without its dot; a lone trailing dot is no extension.
        std::string want = ext[i].size() > 1 ? ext[i].substr(1) : "";
        EXPECT_EQ(path_get_ext(p.c_str()), want) << p;
        if (p.find("/.") == std::string::npos) { // python keeps dot-files whole
            std::string s = p;
            EXPECT_EQ(std::string(path_strip_ext(s.data())), root[i]) << p;
        }
    }
}

TEST(PathSplit, BackslashesAndSmallTools)
{
    EXPECT_STREQ(path_basename("a\\b/c\\d"), "d");
    std::string s = "a\\b\\c";
    EXPECT_STREQ(path_dirname(s.data()), "a\\b\\");
    s = "a/b\\c";
    EXPECT_STREQ(path_strip_last(s.data()), "a/b");
    s = "abc";
    EXPECT_STREQ(path_strip_last(s.data()), "abc");
    EXPECT_EQ(path_count_sep("/a\\b//c"), 4u);
    s = "a/";
    path_del_sep_tail(s.data());
    EXPECT_EQ(s.c_str(), std::string("a"));
    s = "/";
    path_del_sep_tail(s.data());
    EXPECT_EQ(s.c_str(), std::string("/"));

    char out[16];
    EXPECT_STREQ(path_stem("/d/arch.tar.gz", out, sizeof(out)), "arch.tar");
    EXPECT_STREQ(path_stem("/d/.profile", out, sizeof(out)), "");
    EXPECT_STREQ(path_stem(" \"C:\\x\\name\" ", out, sizeof(out)), "name");
    EXPECT_STREQ(path_stem("/d/verylongname.x", out, 5), "very");

    struct {
        const char *in, *out;
    } dots[] = {{"a/b/.", "a/b"}, {"a/b/..", "a/b"}, {"/..", "/"},   {"C:/..", "C:/"},
                {".", "."},       {"/.", "/"},       {"a..", "a.."}, {"x\\..", "x"}};
    for (const auto &c : dots) {
        std::string t = c.in;
        EXPECT_STREQ(path_drop_dot_tail(t.data()), c.out) << c.in;
    }
}

TEST(PathTests, Table)
{
    struct {
        const char *p;
        int abs, rel, root, dos, bare, tail, head;
    } cases[] = {
        {"/a", 1, 0, 0, 0, 0, 0, 1},          {"\\a", 1, 0, 0, 1, 0, 0, 1},
        {"C:", 1, 1, 0, 1, 1, 0, 0},          {"C:\\x", 1, 0, 0, 1, 0, 0, 0},
        {"c:name", 1, 1, 0, 1, 1, 0, 0},      {"http://h/x", 1, 0, 0, 0, 0, 0, 0},
        {"svn+ssh://h", 1, 0, 0, 0, 0, 0, 0}, {"a/b/", 0, 1, 0, 0, 0, 1, 0},
        {"name", 0, 1, 0, 0, 1, 0, 0},        {"", 0, 1, 0, 0, 1, 0, 0},
        {"/", 1, 0, 1, 0, 0, 1, 1},           {"//", 1, 0, 1, 0, 0, 1, 1},
        {"\\\\.\\", 1, 0, 1, 1, 0, 1, 1},     {"//?/", 1, 0, 1, 0, 0, 1, 1},
        {"///", 1, 0, 1, 0, 0, 1, 1},         {"x:\\y", 1, 0, 0, 1, 0, 0, 0},
        {"1:x", 0, 1, 0, 1, 1, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path_is_absolute(c.p), c.abs) << c.p;
        EXPECT_EQ(path_is_relative(c.p), c.rel) << c.p;
        EXPECT_EQ(path_is_root(c.p), c.root) << c.p;
        EXPECT_EQ(path_is_dos_form(c.p), c.dos) << c.p;
        EXPECT_EQ(path_is_bare_name(c.p), c.bare) << c.p;
        EXPECT_EQ(path_has_sep_tail(c.p), c.tail) << c.p;
        EXPECT_EQ(path_has_sep_head(c.p), c.head) << c.p;
    }
    LogCapture cap;
    EXPECT_EQ(path_is_absolute(nullptr), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[path]: chk_assert failed")) << cap.dump();

    EXPECT_EQ(path_same_dir("/a/b/x", "\\a\\b\\y"), 1);
    EXPECT_EQ(path_same_dir("/a//b/x", "/a/b/"), 1);
    EXPECT_EQ(path_same_dir("/a/B/x", "/a/b/x"), 0);
    EXPECT_EQ(path_cmp("\"/a//b\"", "\\a\\b"), 0);
    EXPECT_NE(path_cmp("/A/b", "/a/b"), 0);
    EXPECT_EQ(path_casecmp("/A/b", "/a//B"), 0);
    EXPECT_LT(path_cmp("/a", "/b"), 0);
}

TEST(PathBuild, JoinAndCat)
{
    struct {
        const char *folder, *name, *out;
    } cases[] = {{"", "n", "/n"},      {"a/", "/n", "a/n"},  {"a", "n", "a/n"},
                 {"a\\", "n", "a\\n"}, {"a", "//n", "a//n"}, {"/", "", "/"}};
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(path_join(out, sizeof(out), c.folder, c.name), out) << c.folder;
        EXPECT_STREQ(out, c.out) << c.folder << " + " << c.name;
    }
    // The same joins through python for ordinary folders and names.
    std::vector<std::string> in = {"a/b", "/x/y/", "rel"}, names = {"n", "m/k"};
    std::vector<std::string> pairs;
    for (const auto &f : in)
        for (const auto &n : names)
            pairs.push_back(f + "|" + n);
    auto py = python_map("posixpath.join(*p.split(\"|\"))", pairs);
    ASSERT_EQ(py.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
        std::string f = pairs[i].substr(0, pairs[i].find('|'));
        std::string n = pairs[i].substr(pairs[i].find('|') + 1);
        char out[64];
        ASSERT_NE(path_join(out, sizeof(out), f.c_str(), n.c_str()), nullptr);
        EXPECT_EQ(std::string(out), py[i]) << pairs[i];
    }

    char buf[32] = "/r";
    EXPECT_EQ(path_cat_list(buf, sizeof(buf), "a", "/b", "c/", nullptr), buf);
    EXPECT_STREQ(buf, "/r/a/b/c/");
    char app[16] = "base";
    EXPECT_STREQ(path_append(app, sizeof(app), "x"), "base/x");
}

TEST(PathBuild, OversizedInputIsAnErrorNotAnExit)
{
    LogCapture cap;
    std::string big(5000, 'x');
    char out[16];
    EXPECT_EQ(path_join(out, sizeof(out), big.c_str(), "n"), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(path_join(out, sizeof(out), "/folder", big.c_str()), nullptr);
    EXPECT_STREQ(out, "");
    char full[5] = "abcd";
    EXPECT_EQ(path_cat(full, sizeof(full), "n"), nullptr);
    EXPECT_STREQ(full, "");
    char list[8] = "/a";
    EXPECT_EQ(path_cat_list(list, sizeof(list), "b", "cccccc", nullptr), nullptr);

    char four[5] = "abcd";
    EXPECT_EQ(path_add_sep_not_exist_tail2(four, sizeof(four), '/'), nullptr);
    EXPECT_STREQ(four, "abcd");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[len+2<=olen]: chk_assert failed")) << cap.dump();
    char ok[6] = "abcd";
    EXPECT_STREQ(path_add_sep_not_exist_tail2(ok, sizeof(ok), '\\'), "abcd\\");
    char empty[2] = "";
    EXPECT_STREQ(path_add_sep_tail(empty, sizeof(empty)), "/");
    char has[5] = "abc\\";
    EXPECT_STREQ(path_add_sep_tail(has, sizeof(has)), "abc\\");
}

TEST(PathBuild, UnescapeName)
{
    char out[32];
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", "a\\tb\\101"), "/d/a\tbA");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d/", "\\/x"), "/d/x");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", ""), "/d");
    EXPECT_EQ(path_build_unescape_name(out, sizeof(out), "/d", "\\0"), nullptr);
    EXPECT_STREQ(out, "");
    LogCapture cap;
    char small[8];
    EXPECT_EQ(path_build_unescape_name(small, sizeof(small), "/dd", "abcd"), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "path=[/dd] escape_name=[abcd] error: too long!!"))
        << cap.dump();
    // Exactly fits: "/dd/abc" is 7 characters and a NUL.
    EXPECT_STREQ(path_build_unescape_name(small, sizeof(small), "/dd", "abc"), "/dd/abc");
}

TEST(PathBuild, TmpGuidNamesAreDistinct)
{
    pl_guid_t g;
    for (int i = 0; i < 16; i++)
        g.bytes[i] = u8(i * 17);
    path_buf_t out;
    EXPECT_STREQ(path_tmp_guid_name("/data/img.raw", out, &g),
                 "/data/img{00112233-4455-6677-8899-AABBCCDDEEFF}");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; i++) {
        ASSERT_NE(path_tmp_guid_name("/data/img.raw", out, nullptr), nullptr);
        seen.insert(out);
    }
    EXPECT_EQ(seen.size(), 2000u);
    std::string big(PATH_BUF_SIZE - 10, 'p');
    EXPECT_EQ(path_tmp_guid_name(big.c_str(), out, &g), nullptr);
    EXPECT_STREQ(out, "");
}

TEST(PathBuild, ExpandDir)
{
    setenv("KP_PATH_TEST_DIR", "/var//lib", 1);
    char out[64];
    EXPECT_STREQ(path_expand_dir("${KP_PATH_TEST_DIR}\\kp", out, sizeof(out)), "/var/lib/kp/");
    EXPECT_STREQ(path_expand_dir("$KP_PATH_TEST_DIR/", out, sizeof(out)), "/var/lib/");
    char small[8];
    EXPECT_EQ(path_expand_dir("$KP_PATH_TEST_DIR/abc", small, sizeof(small)), nullptr);
    char exact[10]; // "/var/lib/" and its NUL
    EXPECT_STREQ(path_expand_dir("$KP_PATH_TEST_DIR", exact, sizeof(exact)), "/var/lib/");
    unsetenv("KP_PATH_TEST_DIR");
}

TEST(PathRewrite, DrivesQuotesAndSqueeze)
{
    struct {
        const char *in, *out;
    } cases[] = {{" C:\\x\\\\y ", "/C_/x/y"},
                 {"C:x", "/C_x"},
                 {"/c:/a", "/c_/a"},
                 {"a\\\\b", "a/b"},
                 {"/x/y", "/x/y"}};
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(path_to_posix(c.in, buf, sizeof(buf)), c.out) << c.in;
    }
    char tight[4] = "C:x";
    EXPECT_EQ(path_drive_to_dir(tight, sizeof(tight)), nullptr);
    EXPECT_STREQ(tight, "C:x");

    std::string s = "a\\/b//\\c";
    EXPECT_STREQ(path_squeeze_slash(s.data()), "a/b/c");
    s = "a/\\b";
    EXPECT_STREQ(path_squeeze_sep(s.data(), '\\'), "a\\b");
    wchar_t w[] = L"a//b\\/c";
    EXPECT_STREQ(path_to_backslash_w(w), L"a\\b\\c");

    char q[32] = "/my dir/x";
    EXPECT_STREQ(path_quote(q, sizeof(q)), "\"/my dir/x\"");
    char plain[32] = "/a;b";
    EXPECT_STREQ(path_quote(plain, sizeof(plain)), "\"/a;b\"");
    char none[32] = "/ab";
    EXPECT_STREQ(path_quote(none, sizeof(none)), "/ab");
    char full[8] = "/a b cd";
    EXPECT_EQ(path_quote(full, sizeof(full)), nullptr);
}

TEST(PathMisc, DirnameStaticIsPerThread)
{
    char *mine = path_dirname_static("/main/thread/x");
    ASSERT_NE(mine, nullptr);
    std::string other;
    std::thread t([&] { other = path_dirname_static("/other/y"); });
    t.join();
    EXPECT_STREQ(mine, "/main/thread/");
    EXPECT_EQ(other, "/other/");
    std::string big(PATH_BUF_SIZE, 'z');
    EXPECT_EQ(path_dirname_static(big.c_str()), nullptr);
}

TEST(PathMisc, RealpathMatchesCoreutils)
{
    kp_test::TempDir d("path_rp");
    const std::string &dir = d.path();
    std::string cmd = "mkdir -p " + dir + "/a/b && ln -sfn " + dir + "/a/b " + dir + "/link";
    ASSERT_EQ(system(cmd.c_str()), 0);
    path_buf_t out;
    for (std::string p : {dir + "/link/../b", dir + "/a/./b/", dir + "/link"}) {
        ASSERT_NE(path_realpath(p.c_str(), out), nullptr) << p;
        EXPECT_EQ(std::string(out), shell_line("realpath -- '" + p + "'")) << p;
    }
    EXPECT_EQ(path_realpath((dir + "/missing/x").c_str(), out), nullptr);
}

} // namespace
