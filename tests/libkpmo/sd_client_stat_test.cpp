// The client's stat, directory, file-system and device-list calls against
// the real server in this process, on a tree the test makes, compared with
// what the system itself answers; the listing record parser and the batch
// walk on hand-made records.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_dir/sd_dir.h"
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblsblk/lsblk.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_sep_val.h"
#include "cli_server.h"
#include "sd_client_int.h"
#include "support/test_util.h"

namespace
{

constexpr u32 SEEKDIR = 10050, LDIRENT = 10006;

// The server's side of positioning a listing and of one path's record,
// made of the server's own pieces for these tests.
int op_seekdir(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    os_dir_t *dir = vf_get_dir_handle(vf_find_dir(ctx, in->fd));
    const std::string text(reinterpret_cast<const char *>(in->data),
                           strnlen((const char *)in->data, in->len));
    if (dir == nullptr || os_seekdir(dir, std::stoull(text)) != 0) {
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, nullptr);
        return -1;
    }
    return 0;
}

int op_ldirent(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    std::string text(reinterpret_cast<const char *>(in->data),
                     strnlen((const char *)in->data, in->len));
    char *path = nullptr;
    u32 flags = 0;
    auto e = std::make_unique<os_dirent_t>();
    if (str_scanf_sep_val(text.data(), "\t", 1, "estr|x32", &path, sizeof(path), &flags,
                          sizeof(flags)) != 2 ||
        os_ldirent(path, flags, e.get()) != 0) {
        VERROR_SET(&ctx->err, VERR_FILE_NOT_FOUND, nullptr);
        return -1;
    }
    const int n = out->buf != nullptr ? sd_dirent_printf(e.get(), 1, out->buf, out->cap) : -1;
    if (n < 0) {
        VERROR_SET(&ctx->err, VERR_BUFFER_OVERFLOW, nullptr);
        return -1;
    }
    sd_ns_wrote(out, (u32)n + 1);
    return 0;
}

void expect_same_stat(const os_stat_t &got, const struct stat &want, const std::string &what)
{
    SCOPED_TRACE(what);
    u32 type = S_ISDIR(want.st_mode) ? OS_STAT_TYPE_DIR : OS_STAT_TYPE_FILE;
    if (S_ISLNK(want.st_mode))
        type |= OS_STAT_TYPE_LINK;
    EXPECT_EQ(got.type, type);
    EXPECT_EQ(got.mode, (u32)want.st_mode);
    EXPECT_EQ(got.uid, (u32)want.st_uid);
    EXPECT_EQ(got.gid, (u32)want.st_gid);
    EXPECT_EQ(got.size, (u64)want.st_size);
    EXPECT_EQ(got.atime.sec, (i64)want.st_atim.tv_sec);
    EXPECT_EQ(got.atime.nsec, (u32)want.st_atim.tv_nsec);
    EXPECT_EQ(got.mtime.sec, (i64)want.st_mtim.tv_sec);
    EXPECT_EQ(got.mtime.nsec, (u32)want.st_mtim.tv_nsec);
    EXPECT_EQ(got.ctime.sec, (i64)want.st_ctim.tv_sec);
    EXPECT_EQ(got.ctime.nsec, (u32)want.st_ctim.tv_nsec);
    EXPECT_EQ(got.nlink, (u64)want.st_nlink);
    EXPECT_EQ(got.dev, (u64)want.st_dev);
    EXPECT_EQ(got.rdev, (u64)want.st_rdev);
    EXPECT_EQ(got.ino, (u64)want.st_ino);
    EXPECT_EQ(got.blksize, (i64)want.st_blksize);
    EXPECT_EQ(got.blocks, (u64)want.st_blocks);
}

std::vector<std::string> system_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string escaped(const std::string &name)
{
    char out[4096];
    return str_escape_tab_buf(name.c_str(), out, sizeof(out));
}

class CliStat : public kp_test::CliServerTest
{
  protected:
    CliStat() : CliServerTest("clistat_conf", "lsblk_enable=1\n") {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        serve(sd_ns_op_t{SEEKDIR, "seekdir", SD_NS_IOCTL2, SD_RIGHT_NONE, op_seekdir});
        serve(sd_ns_op_t{LDIRENT, "ldirent", SD_NS_IOCTL2, SD_RIGHT_NONE, op_ldirent});
        start_server();
        ASSERT_FALSE(HasFatalFailure());
        conn_ = kpmo_cli_connect(url().c_str(), nullptr, &err_);
        ASSERT_NE(conn_, nullptr) << verror_msg(&err_);
    }
    void TearDown() override
    {
        if (conn_ != nullptr)
            kpmo_cli_exit(conn_);
        kpmo_stop_server();
        CliServerTest::TearDown();
    }

    // Every name of a listing through the client, and whether it ended
    // cleanly (NULL with the error record cleared).
    std::vector<std::string> list(kpmo_cli_dir_t *dir, bool *clean_end)
    {
        std::vector<std::string> names;
        while (os_dirent_t *e = kpmo_cli_readdir(dir))
            names.push_back(e->name);
        *clean_end = err_.code == 0;
        return names;
    }

    void make_file(const std::string &path, const std::string &bytes)
    {
        ASSERT_TRUE(kp_test::write_file(path, bytes));
    }

    kp_test::TempDir tree_{"clistat"};
    verror_t err_{};
    kpmo_cli_ctx_t *conn_ = nullptr;
};

// Every kind of entry, by path with and without following links and by
// open handle, field by field against stat(2) and lstat(2).
TEST_F(CliStat, StatLstatFstatMatchTheSystem)
{
    make_file(tree_ / "f", std::string(1234, 'x'));
    const struct timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree_ / "f").c_str(), times, 0), 0);
    ASSERT_EQ(link((tree_ / "f").c_str(), (tree_ / "f2").c_str()), 0);
    ASSERT_EQ(mkdir((tree_ / "d").c_str(), 0750), 0);
    ASSERT_EQ(mkfifo((tree_ / "p").c_str(), 0640), 0);
    ASSERT_EQ(symlink("f", (tree_ / "l").c_str()), 0);
    ASSERT_EQ(symlink("missing", (tree_ / "dl").c_str()), 0);
    const struct timespec ltimes[2] = {{1500000000, 5}, {1500000001, 999999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree_ / "l").c_str(), ltimes, AT_SYMLINK_NOFOLLOW), 0);

    for (const char *name : {"f", "f2", "d", "p", "l", "dl"}) {
        const std::string path = tree_ / name;
        struct stat want;
        os_stat_t got{};
        if (stat(path.c_str(), &want) == 0) {
            ASSERT_EQ(kpmo_cli_stat(conn_, path.c_str(), &got), 0) << name << verror_msg(&err_);
            expect_same_stat(got, want, std::string("stat ") + name);
        } else {
            EXPECT_EQ(kpmo_cli_stat(conn_, path.c_str(), &got), -1) << name;
            EXPECT_EQ(err_.code, os_verr_get(ENOENT)) << name;
        }
        ASSERT_EQ(lstat(path.c_str(), &want), 0);
        got = {};
        ASSERT_EQ(kpmo_cli_lstat(conn_, path.c_str(), &got), 0) << name << verror_msg(&err_);
        expect_same_stat(got, want, std::string("lstat ") + name);
    }

    // fstat on a handle the server opened.
    ASSERT_EQ(cli_req_init(conn_), CLI_RET_OK);
    ASSERT_EQ(blobmsg_add_string(&conn_->req, "path", (tree_ / "f").c_str()), 0);
    ASSERT_EQ(blobmsg_add_i64(&conn_->req, "mode", 0), 0);
    static const blobmsg_policy_t open_policy[3] = {{"errno", BLOBMSG_TYPE_INT32},
                                                    {"errno_str", BLOBMSG_TYPE_STRING},
                                                    {"fd", BLOBMSG_TYPE_INT64}};
    blob_attr_t *tb[3] = {};
    ASSERT_EQ(cli_call(conn_, SD_CMD_OPEN, open_policy, 3, tb), CLI_RET_OK);
    const u64 fd = (u64)blobmsg_get_i64(tb[2]);
    struct stat want;
    ASSERT_EQ(stat((tree_ / "f").c_str(), &want), 0);
    os_stat_t got{};
    ASSERT_EQ(cli_fstat(conn_, fd, &got), CLI_RET_OK);
    expect_same_stat(got, want, "fstat f");
    EXPECT_EQ(cli_fstat(conn_, fd + 1000, &got), CLI_RET_SRV) << "a handle never opened";
    EXPECT_EQ(cli_close(conn_, fd), CLI_RET_OK);
}

// A server without the long form answers ten fields: the nanoseconds read
// 0 and the st_ fields stay as the caller had them.
TEST_F(CliStat, ShortStatFormLeavesTheLongFieldsAlone)
{
    make_file(tree_ / "f", "abc");
    const struct timespec times[2] = {{1600000000, 111}, {1700000000, 222}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree_ / "f").c_str(), times, 0), 0);
    conn_->ext_stat = 0;
    os_stat_t got;
    memset(&got, 0xab, sizeof(got));
    ASSERT_EQ(kpmo_cli_stat(conn_, (tree_ / "f").c_str(), &got), 0) << verror_msg(&err_);
    struct stat want;
    ASSERT_EQ(stat((tree_ / "f").c_str(), &want), 0);
    EXPECT_EQ(got.size, 3u);
    EXPECT_EQ(got.mtime.sec, 1700000000);
    EXPECT_EQ(got.mtime.nsec, 0u);
    EXPECT_EQ(got.atime.nsec, 0u);
    EXPECT_EQ(got.mode, (u32)want.st_mode);
    EXPECT_EQ(got.nlink, 0xababababababababull);
    EXPECT_EQ(got.ino, 0xababababababababull);
}

// A listing far larger than one batch gives exactly readdir(3)'s names,
// each with its own numbers, in both record widths.
TEST_F(CliStat, ReaddirInBatchesGivesTheSystemNames)
{
    const std::string dir = tree_ / "many";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 3000; i++) {
        char name[64];
        snprintf(name, sizeof(name), "entry-%04d%s", i, std::string(i % 40, 'n').c_str());
        make_file(dir + "/" + name, std::string((size_t)(i % 7), 'z'));
    }
    const std::vector<std::string> want = system_names(dir);
    ASSERT_EQ(want.size(), 3002u);
    for (int ext : {1, 0}) {
        SCOPED_TRACE(ext ? "long records" : "short records");
        conn_->ext_stat = (u8)ext;
        conn_->transfer_limit = 4096; // a batch holds a few dozen records
        kpmo_cli_dir_t *d = kpmo_cli_opendir(conn_, dir.c_str());
        ASSERT_NE(d, nullptr) << verror_msg(&err_);
        std::vector<std::string> names;
        while (os_dirent_t *e = kpmo_cli_readdir(d)) {
            names.push_back(e->name);
            struct stat st;
            ASSERT_EQ(lstat((dir + "/" + e->name).c_str(), &st), 0) << e->name;
            EXPECT_EQ(e->stat.size, (u64)st.st_size) << e->name;
            EXPECT_EQ(e->stat.mtime.sec, (i64)st.st_mtim.tv_sec) << e->name;
            EXPECT_EQ(e->stat.ino, ext ? (u64)st.st_ino : 0u) << e->name;
            EXPECT_EQ(e->stat.mtime.nsec, ext ? (u32)st.st_mtim.tv_nsec : 0u) << e->name;
        }
        EXPECT_EQ(err_.code, 0) << "the end, not a failure: " << verror_msg(&err_);
        EXPECT_EQ(kpmo_cli_telldir(d), want.size());
        EXPECT_EQ(kpmo_cli_readdir(d), nullptr) << "the end stays the end";
        EXPECT_EQ(err_.code, 0);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, want);
        EXPECT_EQ(kpmo_cli_closedir(d), 0) << verror_msg(&err_);
    }
}

// A batch whose request or reply is lost comes through recovery exactly
// once: the server's cursor moves once per batch, so a batch fetched twice
// would drop names and one never fetched would stall the listing.
TEST_F(CliStat, ListingSurvivesALostBatch)
{
    const std::string dir = tree_ / "many";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 300; i++)
        make_file(dir + "/r" + std::to_string(i), "");
    const std::vector<std::string> want = system_names(dir);
    ASSERT_EQ(kpmo_cli_enable_reconnect(conn_), 0) << verror_msg(&err_);
    for (u32 mode : {KPMO_CLI_FAULT_LOSE_REPLY, KPMO_CLI_FAULT_LOSE_SEND}) {
        SCOPED_TRACE(mode);
        conn_->transfer_limit = 4096;
        kpmo_cli_dir_t *d = kpmo_cli_opendir(conn_, dir.c_str());
        ASSERT_NE(d, nullptr) << verror_msg(&err_);
        std::vector<std::string> names;
        int breaks = 0;
        while (os_dirent_t *e = kpmo_cli_readdir(d)) {
            names.push_back(e->name);
            // Between batches, twice per listing.
            if (d->parse_index < 0 && breaks < 2 && names.size() > 50 * (size_t)(breaks + 1)) {
                kpmo_cli_set_fault_mode(conn_, mode);
                breaks++;
            }
        }
        EXPECT_EQ(err_.code, 0) << verror_msg(&err_);
        EXPECT_EQ(breaks, 2);
        EXPECT_EQ(conn_->fault_mode, KPMO_CLI_FAULT_NONE) << "each break was met";
        EXPECT_EQ(conn_->fix_failed, 0);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, want);
        EXPECT_EQ(kpmo_cli_closedir(d), 0) << verror_msg(&err_);
    }
}

// Back to the start after three entries: the count is 0 and the next read
// fetches again from the server's first entry.
TEST_F(CliStat, SeekdirToZeroStartsOver)
{
    for (int i = 0; i < 10; i++)
        make_file(tree_ / ("s" + std::to_string(i)), "");
    kpmo_cli_dir_t *d = kpmo_cli_opendir(conn_, tree_.path().c_str());
    ASSERT_NE(d, nullptr) << verror_msg(&err_);
    std::vector<std::string> first;
    for (int i = 0; i < 3; i++) {
        os_dirent_t *e = kpmo_cli_readdir(d);
        ASSERT_NE(e, nullptr) << verror_msg(&err_);
        first.push_back(e->name);
    }
    EXPECT_EQ(kpmo_cli_telldir(d), 3u);
    ASSERT_EQ(kpmo_cli_seekdir(d, 0), 0) << verror_msg(&err_);
    EXPECT_EQ(kpmo_cli_telldir(d), 0u);
    bool clean = false;
    const std::vector<std::string> all = list(d, &clean);
    EXPECT_TRUE(clean) << verror_msg(&err_);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), first);
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, system_names(tree_.path()));
    EXPECT_EQ(kpmo_cli_telldir(d), all.size());
    EXPECT_EQ(kpmo_cli_closedir(d), 0);
}

// Names holding the record's separators: whatever form the server sends,
// no entry handed out names a file that is not there, and a listing that
// lost one says so.
TEST_F(CliStat, SeparatorsInNamesNeverGiveAWrongEntry)
{
    const std::vector<std::string> odd = {"tab\tname", "line\nname", "two\n\nlines", "plain"};
    for (const std::string &n : odd)
        make_file(tree_ / n, "x");
    kpmo_cli_dir_t *d = kpmo_cli_opendir(conn_, tree_.path().c_str());
    ASSERT_NE(d, nullptr) << verror_msg(&err_);
    std::set<std::string> seen;
    bool failed = false;
    for (int guard = 0; guard < 100; guard++) {
        os_dirent_t *e = kpmo_cli_readdir(d);
        if (e == nullptr) {
            if (err_.code == 0 || !cli_is_open(conn_))
                break;
            failed = true; // a bad record is passed over
            continue;
        }
        const std::string name = e->name;
        const bool known = name == "." || name == ".." ||
                           std::any_of(odd.begin(), odd.end(), [&](const std::string &n) {
                               return name == n || name == escaped(n);
                           });
        EXPECT_TRUE(known) << "an entry for a file that is not there: [" << name << "]";
        seen.insert(name);
    }
    const bool complete = std::all_of(odd.begin(), odd.end(), [&](const std::string &n) {
        return seen.count(n) != 0 || seen.count(escaped(n)) != 0;
    });
    EXPECT_TRUE(complete || failed) << "a name went missing without an error";
    kpmo_cli_closedir(d);
}

// A name with a tab and the name with a backslash and a t in its place (and
// the same for link targets) are two entries that read back as they are,
// through a listing, and the targets through one path's record.
TEST_F(CliStat, TabAndBackslashNamesReadBackExactly)
{
    const std::string dir = tree_ / "pair";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"a\tb", ""}, {"a\\tb", ""}, {"la", "x\ty"}, {"lb", "x\\ty"}, {"l\\", "\\"}};
    for (const auto &[name, target] : want) {
        if (target.empty())
            make_file(dir + "/" + name, name);
        else
            ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
    }
    for (int ext : {0, 1}) {
        SCOPED_TRACE(ext ? "long records" : "short records");
        conn_->ext_stat = (u8)ext;
        kpmo_cli_dir_t *d = kpmo_cli_opendir(conn_, dir.c_str());
        ASSERT_NE(d, nullptr) << verror_msg(&err_);
        std::vector<std::pair<std::string, std::string>> got;
        while (os_dirent_t *e = kpmo_cli_readdir(d))
            if (strcmp(e->name, ".") != 0 && strcmp(e->name, "..") != 0)
                got.emplace_back(e->name, e->link_target);
        EXPECT_EQ(err_.code, 0) << verror_msg(&err_);
        EXPECT_EQ(kpmo_cli_closedir(d), 0);
        std::sort(got.begin(), got.end());
        auto sorted = want;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(got, sorted);
    }
    // One path's record, for the names that hold no backslash.
    for (const auto &[name, target] : want) {
        if (name.find('\\') != std::string::npos)
            continue;
        auto e = std::make_unique<os_dirent_t>();
        ASSERT_EQ(kpmo_cli_file_ldirent(conn_, (dir + "/" + name).c_str(), 0, e.get()), 0)
            << verror_msg(&err_);
        EXPECT_EQ(std::string(e->name), name);
        EXPECT_EQ(std::string(e->link_target), target);
    }
}

// Opening with a flag needs the server's opendir2; without it nothing goes
// out; without a flag the plain opendir still works.
TEST_F(CliStat, OpendirFlagNeedsTheNewerServer)
{
    make_file(tree_ / "a", "");
    conn_->opendir2 = 0;
    const u64 sent = conn_->sent_count;
    EXPECT_EQ(kpmo_cli_opendir2(conn_, tree_.path().c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(err_.code, VERR_NOT_SUPPORTED);
    EXPECT_EQ(conn_->sent_count, sent) << "nothing was sent";
    kpmo_cli_dir_t *d = kpmo_cli_opendir2(conn_, tree_.path().c_str(), nullptr, 0);
    ASSERT_NE(d, nullptr) << verror_msg(&err_);
    EXPECT_EQ(conn_->sent_count, sent + 1) << "the plain opendir went out";
    bool clean = false;
    std::vector<std::string> names = list(d, &clean);
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(clean);
    EXPECT_EQ(names, system_names(tree_.path()));
    EXPECT_EQ(kpmo_cli_closedir(d), 0);

    conn_->opendir2 = 1;
    d = kpmo_cli_opendir2(conn_, tree_.path().c_str(), "a", 0);
    ASSERT_NE(d, nullptr) << verror_msg(&err_);
    names = list(d, &clean);
    EXPECT_TRUE(clean);
    EXPECT_EQ(names, std::vector<std::string>{"a"}) << "the pattern travels";
    EXPECT_EQ(kpmo_cli_closedir(d), 0);
}

// A failed batch is a failure, not an end, and the connection is closed:
// the reply stream is not trusted after it. The handle is still freed.
TEST_F(CliStat, FailedBatchClosesTheConnection)
{
    kpmo_cli_dir_t *d = kpmo_cli_opendir(conn_, tree_.path().c_str());
    ASSERT_NE(d, nullptr) << verror_msg(&err_);
    d->fd += 1000; // a handle the server never gave
    EXPECT_EQ(kpmo_cli_readdir(d), nullptr);
    EXPECT_NE(err_.code, 0);
    EXPECT_FALSE(cli_is_open(conn_));
    os_stat_t st;
    EXPECT_EQ(kpmo_cli_stat(conn_, tree_.path().c_str(), &st), -1) << "later requests fail";
    kpmo_cli_closedir(d);
    EXPECT_EQ(conn_->dirs.count, 0u);
    EXPECT_EQ(kpmo_cli_opendir(conn_, "/nonexistent-for-sure"), nullptr);
}

TEST_F(CliStat, OpendirOfAMissingFolderFails)
{
    EXPECT_EQ(kpmo_cli_opendir(conn_, (tree_ / "missing").c_str()), nullptr);
    EXPECT_EQ(err_.code, os_verr_get(ENOENT));
    EXPECT_EQ(conn_->dirs.count, 0u);
}

TEST_F(CliStat, StatfsMatchesStatvfs)
{
    const std::string path = tree_.path();
    // Free space may move while other programs write: the answer must lie
    // between two readings taken around it.
    bool matched = false;
    for (int attempt = 0; attempt < 100 && !matched; attempt++) {
        struct statvfs before, after;
        os_fs_info_t info{};
        ASSERT_EQ(statvfs(path.c_str(), &before), 0);
        ASSERT_EQ(kpmo_cli_statfs(conn_, path.c_str(), &info), 0) << verror_msg(&err_);
        ASSERT_EQ(statvfs(path.c_str(), &after), 0);
        ASSERT_EQ(info.total, (u64)before.f_blocks * before.f_frsize);
        ASSERT_EQ(info.name_max, (u32)before.f_namemax);
        os_fs_info_t local{};
        ASSERT_EQ(os_fs_get_info(path.c_str(), &local), 0);
        ASSERT_STREQ(info.type, local.type);
        ASSERT_STREQ(info.label, local.label);
        auto between = [](u64 v, u64 a, u64 b) {
            return v >= std::min(a, b) && v <= std::max(a, b);
        };
        matched = between(info.free, (u64)before.f_bfree * before.f_frsize,
                          (u64)after.f_bfree * after.f_frsize) &&
                  between(info.avail, (u64)before.f_bavail * before.f_frsize,
                          (u64)after.f_bavail * after.f_frsize);
    }
    EXPECT_TRUE(matched) << "free and available bytes never lay between two readings";
    os_fs_info_t info{};
    EXPECT_EQ(kpmo_cli_statfs(conn_, (tree_ / "missing").c_str(), &info), -1);
    EXPECT_EQ(err_.code, os_verr_get(ENOENT));
}

// The device list passes through as the server's listing makes it; a buffer
// too small for it is a failure with the text cut, never a success.
TEST_F(CliStat, LsblkPassesTheServerText)
{
    std::unique_ptr<char, decltype(&os_free)> local(lsblk_get_text(), os_free);
    const std::string want = local ? local.get() : "";
    std::vector<char> buf(want.size() + 4096);
    const int r = kpmo_cli_lsblk(conn_, buf.data(), (u32)buf.size());
    if (r != 0) {
        EXPECT_NE(err_.code, 0) << "a refusal carries the server's reason";
        return;
    }
    EXPECT_EQ(std::string(buf.data()), want);
    if (want.size() < 2)
        return;
    const u32 small = (u32)want.size(); // no room for the NUL
    EXPECT_EQ(kpmo_cli_lsblk(conn_, buf.data(), small), -1);
    EXPECT_EQ(err_.code, VERR_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(buf.data()), want.substr(0, small - 1));
}

// One path's own record: a link's, not its target's, with a separator in
// the path escaped on the way.
TEST_F(CliStat, FileLdirentAnswersThePathsOwnRecord)
{
    make_file(tree_ / "t\tf", "12345");
    ASSERT_EQ(symlink("t\tf", (tree_ / "lnk").c_str()), 0);
    for (const char *name : {"t\tf", "lnk"}) {
        const std::string path = tree_ / name;
        auto e = std::make_unique<os_dirent_t>();
        ASSERT_EQ(kpmo_cli_file_ldirent(conn_, path.c_str(), 0, e.get()), 0) << verror_msg(&err_);
        struct stat want;
        ASSERT_EQ(lstat(path.c_str(), &want), 0);
        EXPECT_EQ(e->stat.ino, (u64)want.st_ino);
        EXPECT_EQ(e->stat.size, (u64)want.st_size);
        EXPECT_EQ(e->stat.mtime.nsec, (u32)want.st_mtim.tv_nsec);
        EXPECT_EQ(e->stat.nlink, (u64)want.st_nlink);
        EXPECT_EQ(std::string(e->name), name);
        if (S_ISLNK(want.st_mode)) {
            EXPECT_NE(e->stat.type & OS_STAT_TYPE_LINK, 0u);
            EXPECT_EQ(std::string(e->link_target), "t\tf");
        }
    }
    auto e = std::make_unique<os_dirent_t>();
    EXPECT_EQ(kpmo_cli_file_ldirent(conn_, (tree_ / "missing").c_str(), 0, e.get()), -1);
    EXPECT_NE(err_.code, 0);
}

TEST_F(CliStat, LsetxattrSetsTheValue)
{
    const std::string path = tree_ / "x";
    make_file(path, "");
    if (lsetxattr(path.c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    const std::string value = std::string(300, 'v') + "tail"; // packs smaller
    ASSERT_EQ(
        kpmo_cli_lsetxattr(conn_, path.c_str(), "user.kp", value.data(), (u32)value.size(), 0), 0)
        << verror_msg(&err_);
    char got[1024];
    const ssize_t n = lgetxattr(path.c_str(), "user.kp", got, sizeof(got));
    ASSERT_EQ(n, (ssize_t)value.size());
    EXPECT_EQ(std::string(got, (size_t)n), value);
    ASSERT_EQ(kpmo_cli_lsetxattr(conn_, path.c_str(), "user.empty", "", 0, 0), 0)
        << verror_msg(&err_);
    EXPECT_EQ(lgetxattr(path.c_str(), "user.empty", got, sizeof(got)), 0);
    EXPECT_EQ(kpmo_cli_lsetxattr(conn_, path.c_str(), "user.kp", "w", 1, XATTR_CREATE), -1)
        << "the flags travel";
    EXPECT_NE(err_.code, 0);
}

// Records on their own: the two widths, and every way a record can be
// wrong leaves the entry as it was.
TEST(CliDirentParse, TableOfRecords)
{
    const std::string short8 = "2\t33188\t1000\t100\t1600000001\t1600000002\t1600000003\t42";
    const std::string long17 = short8 + "\t11\t22\t33\t1\t2049\t0\t77\t4096\t8";
    const std::string name511(511, 'n');
    struct {
        std::string line;
        int ext;
        int ret;
        const char *name;
    } cases[] = {
        {short8 + "\tfile\t", 0, CLI_RET_OK, "file"},
        {short8 + "\tlnk\ttarget", 0, CLI_RET_OK, "lnk"},
        {long17 + "\tfile\t", 1, CLI_RET_OK, "file"},
        {short8 + "\t\t", 0, CLI_RET_OK, ""},
        {short8 + "\t" + name511 + "\t", 0, CLI_RET_OK, nullptr},
        // A raw separator in a name: one field too many or too few.
        {short8 + "\ttab\tname\t", 0, CLI_RET_NET_DATA, nullptr},
        {short8 + "\tfile", 0, CLI_RET_NET_DATA, nullptr},
        {long17 + "\tfile\t", 0, CLI_RET_NET_DATA, nullptr},
        {short8 + "\tfile\t", 1, CLI_RET_NET_DATA, nullptr},
        {"", 0, CLI_RET_NET_DATA, nullptr},
        // Numbers that are not numbers of their type.
        {"x\t33188\t1000\t100\t1\t2\t3\t42\tf\t", 0, CLI_RET_NET_DATA, nullptr},
        {"2\t33188\t4294967296\t100\t1\t2\t3\t42\tf\t", 0, CLI_RET_NET_DATA, nullptr},
        {"2\t-1\t1000\t100\t1\t2\t3\t42\tf\t", 0, CLI_RET_NET_DATA, nullptr},
        {"2\t\t1000\t100\t1\t2\t3\t42\tf\t", 0, CLI_RET_NET_DATA, nullptr},
        // A name or target too long would be cut into another name.
        {short8 + "\t" + std::string(512, 'n') + "\t", 0, CLI_RET_NET_DATA, nullptr},
        {short8 + "\tf\t" + std::string(4096, 't'), 0, CLI_RET_NET_DATA, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 120));
        auto e = std::make_unique<os_dirent_t>();
        memset(e.get(), 0x5a, sizeof(*e));
        e->xattr = nullptr;
        const auto before = std::make_unique<os_dirent_t>(*e);
        std::string line = c.line;
        ASSERT_EQ(cli_dirent_parse(line.data(), c.ext, e.get()), c.ret);
        if (c.ret != CLI_RET_OK) {
            EXPECT_EQ(memcmp(e.get(), before.get(), sizeof(*e)), 0) << "the entry was written";
            continue;
        }
        EXPECT_EQ(std::string(e->name), c.name != nullptr ? c.name : name511);
        EXPECT_EQ(e->stat.type, 2u);
        EXPECT_EQ(e->stat.mode, 33188u);
        EXPECT_EQ(e->stat.uid, 1000u);
        EXPECT_EQ(e->stat.atime.sec, 1600000001);
        EXPECT_EQ(e->stat.ctime.sec, 1600000003);
        EXPECT_EQ(e->stat.size, 42u);
        if (c.ext) {
            EXPECT_EQ(e->stat.atime.nsec, 11u);
            EXPECT_EQ(e->stat.ctime.nsec, 33u);
            EXPECT_EQ(e->stat.nlink, 1u);
            EXPECT_EQ(e->stat.dev, 2049u);
            EXPECT_EQ(e->stat.ino, 77u);
            EXPECT_EQ(e->stat.blksize, 4096);
            EXPECT_EQ(e->stat.blocks, 8u);
        } else {
            EXPECT_EQ(e->stat.atime.nsec, before->stat.atime.nsec) << "short form: not written";
            EXPECT_EQ(e->stat.nlink, before->stat.nlink);
            EXPECT_EQ(e->stat.ino, before->stat.ino);
        }
        if (c.line.find("target") != std::string::npos) {
            EXPECT_STREQ(e->link_target, "target");
        }
    }
}

// Names and link targets come back from the tab form; a backslash that
// form never writes stands for itself, and a field too long only in its
// escaped form still fits.
TEST(CliDirentParse, NamesAndTargetsLeaveTheTabForm)
{
    const std::string head = "2\t33188\t1000\t100\t1\t2\t3\t42\t";
    const std::string tabs255(255, '\t'), nl4095(4095, '\n');
    std::string tabs255_esc, nl4095_esc;
    for (size_t i = 0; i < tabs255.size(); i++)
        tabs255_esc += "\\t";
    for (size_t i = 0; i < nl4095.size(); i++)
        nl4095_esc += "\\n";
    struct {
        std::string name_field, target_field, name, target;
    } cases[] = {
        {"a\\tb", "x\\ty", "a\tb", "x\ty"},
        {"a\\\\tb", "x\\\\ty", "a\\tb", "x\\ty"},
        {"\\b\\f\\n\\r\\\x01", "\\\\", "\b\f\n\r\x01", "\\"},
        // As a server that sends such names raw meant them.
        {"b\\s", "\\0x\\/", "b\\s", "\\0x\\/"},
        {"ends\\", "", "ends\\", ""},
        {"plain \xff", "../t", "plain \xff", "../t"},
        {tabs255_esc, nl4095_esc, tabs255, nl4095},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name_field.substr(0, 40));
        std::string line = head + c.name_field + "\t" + c.target_field;
        auto e = std::make_unique<os_dirent_t>();
        ASSERT_EQ(cli_dirent_parse(line.data(), 0, e.get()), CLI_RET_OK);
        EXPECT_EQ(std::string(e->name), c.name);
        EXPECT_EQ(std::string(e->link_target), c.target);
    }
}

// The walk through one batch without a server: records up to the NUL,
// the empty record that ends the listing, and records that are not whole.
TEST(CliReaddirBatch, WalkOfHandMadeBatches)
{
    const std::string rec = "2\t420\t0\t0\t1\t2\t3\t4\t";
    struct step {
        const char *name; // nullptr: NULL expected
        bool ok;          // the error record is clear
        i32 index_after;  // -1: the next read fetches
    };
    struct {
        std::string batch;
        std::vector<step> steps;
    } cases[] = {
        {rec + "a\t\n" + rec + "b\t\n" + std::string(1, '\0'),
         {{"a", true, (i32)(rec.size() + 3)}, {"b", true, -1}}},
        {"\n" + rec + "a\t\n" + std::string(1, '\0'), {{nullptr, true, 0}, {nullptr, true, 0}}},
        // The last record is not ended: an error, and the batch is not
        // searched beyond its length for a '\n'.
        {rec + "a\t\n" + rec + "b\t", {{"a", true, (i32)(rec.size() + 3)}, {nullptr, false, -2}}},
        // A record with the wrong width is passed over after its error.
        {rec + "x\ty\t\n" + rec + "b\t\n" + std::string(1, '\0'),
         {{nullptr, false, (i32)(rec.size() + 5)}, {"b", true, -1}}},
        // A NUL inside a record is not a shorter record.
        {rec + "a" + std::string(1, '\0') + "z\t\n\n",
         {{nullptr, false, (i32)(rec.size() + 5)}, {nullptr, true, (i32)(rec.size() + 5)}}},
        // Batch ends right after a '\n' without a NUL.
        {rec + "a\t\n", {{"a", true, -1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.batch));
        verror_t err{};
        auto conn = std::make_unique<kpmo_cli_ctx_t>();
        conn->kind = KPMO_CLI_KIND_CTX;
        conn->err = &err;
        auto dir = std::make_unique<kpmo_cli_dir_t>();
        dir->kind = KPMO_CLI_KIND_DIR;
        dir->conn = conn.get();
        // The batch sits at the end of its buffer, with a '\n' just past it
        // that a search beyond the unpacked length would find.
        std::vector<u8> buf(c.batch.size() + 1, '\n');
        memcpy(buf.data(), c.batch.data(), c.batch.size());
        dir->batch = buf.data();
        dir->batch_size = (u32)buf.size();
        dir->batch_len = (u32)c.batch.size();
        dir->parse_index = 0;
        for (const step &s : c.steps) {
            const i32 index_before = dir->parse_index;
            os_dirent_t *e = kpmo_cli_readdir(dir.get());
            if (s.name == nullptr)
                EXPECT_EQ(e, nullptr);
            else if (e == nullptr)
                ADD_FAILURE() << "no entry, wanted " << s.name;
            else
                EXPECT_STREQ(e->name, s.name);
            EXPECT_EQ(err.code == 0, s.ok) << verror_msg(&err);
            EXPECT_EQ(dir->parse_index, s.index_after == -2 ? index_before : s.index_after);
        }
        dir->batch = nullptr; // owned by buf
    }
}

} // namespace
