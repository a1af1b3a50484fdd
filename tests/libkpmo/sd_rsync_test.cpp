// The rsync services over kpp against the real server in this process, with
// rdiff (librsync's own tool) on the client's side: the server's signature is
// rdiff's, its delta is one rdiff patches with, rdiff's delta patches the
// server's file; the session link shares a context that outlives its owner;
// sessions that end in the middle of a job leave the server sound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cli_server.h"
#include "libkpmo/client/sd_client.h"
#include "libkpmo/cmd_rsync/sd_rsync.h"
#include "libkpmo/wire/sd_codes.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

using kp_test::read_file;
using kp_test::write_file;

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(g() & 0xff);
    return s;
}

void rdiff(const std::vector<std::string> &args)
{
    std::vector<std::string> all{"rdiff", "-f"};
    all.insert(all.end(), args.begin(), args.end());
    const kp_test::run_result_t r = kp_test::run(all);
    ASSERT_TRUE(r.exited(0)) << r.out;
}

class CliRsync : public kp_test::CliServerTest
{
  protected:
    CliRsync() : CliServerTest("clirsync_conf", "path_deny_rule=/etc/\n") {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        start_server();
        ASSERT_FALSE(HasFatalFailure());
        conn_ = connect();
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
        for (kpmo_cli_ctx_t *c : {conn_, conn2_})
            if (c != nullptr)
                kpmo_cli_exit(c);
        kpmo_stop_server();
        CliServerTest::TearDown();
    }
    kpmo_cli_ctx_t *connect()
    {
        kpmo_cli_ctx_t *c = kpmo_cli_connect(url().c_str(), nullptr, &err_);
        EXPECT_NE(c, nullptr) << verror_msg(&err_);
        return c;
    }

    // One request: 0, or the server's status (the message in err_).
    int call(kpmo_cli_ctx_t *c, u32 code, const std::string &data, std::string *answer = nullptr,
             u32 room = 0)
    {
        std::string out(room, '\0');
        u32 n = 0;
        const int r = kpmo_cli_ioctl2(c, code, data.data(), (int)data.size(),
                                      room != 0 ? out.data() : nullptr, room, &n);
        if (answer != nullptr)
            answer->assign(out.data(), r == 0 ? n : 0);
        return r == 0 ? 0 : err_.code;
    }
    int text(kpmo_cli_ctx_t *c, u32 code, const std::string &t)
    {
        return call(c, code, std::string(t.c_str(), t.size() + 1));
    }
    // A stream read to its end, -52 asked again.
    std::string drain(kpmo_cli_ctx_t *c, u32 code)
    {
        std::string all, piece;
        for (;;) {
            int r = 0;
            EXPECT_TRUE(kp_test::wait_until(
                [&] {
                    r = call(c, code, "", &piece, 65536);
                    return r != VERR_TRY_AGAIN;
                },
                "a piece"));
            EXPECT_EQ(r, 0) << verror_msg(&err_);
            if (r != 0 || piece.empty())
                return all;
            all += piece;
        }
    }
    std::string sig_of(kpmo_cli_ctx_t *c, const std::string &path, int block_len)
    {
        EXPECT_EQ(text(c, KPMO_IOCTL2_RSYNC_SIG_OPEN, path + "\t" + std::to_string(block_len)), 0)
            << verror_msg(&err_);
        std::string s = drain(c, KPMO_IOCTL2_RSYNC_SIG_READ);
        EXPECT_EQ(call(c, KPMO_IOCTL2_RSYNC_SIG_CLOSE, ""), 0);
        return s;
    }
    void send_stream(kpmo_cli_ctx_t *c, u32 code, const std::string &bytes)
    {
        for (size_t off = 0; off < bytes.size(); off += 30000)
            ASSERT_EQ(call(c, code, bytes.substr(off, 30000)), 0) << verror_msg(&err_);
        ASSERT_EQ(call(c, code, ""), 0);
    }

    kp_test::TempDir tree_{"clirsync"};
    verror_t err_{};
    kpmo_cli_ctx_t *conn_ = nullptr;
    kpmo_cli_ctx_t *conn2_ = nullptr;
};

TEST_F(CliRsync, InitChecksItsNumbers)
{
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"32", VERR_INVALID_PARAMETER},
        {"", VERR_INVALID_PARAMETER},
        {"x\t2048", VERR_INVALID_PARAMETER},
        {"33\t2048", -1},
        {"32\t0", -1},
        {"32\t16777216", -1},
        {"32\t2048x", VERR_INVALID_PARAMETER},
        {"32\t2048\t1", 0}, // a third field is not read
        {"32\t2048", 0},
        {"8\t65536", 0},
        {"32\t2048", 0}, // a second init replaces the first
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, c.text), c.want) << verror_msg(&err_);
    }
}

TEST_F(CliRsync, NothingWithoutInit)
{
    for (u32 code = KPMO_IOCTL2_RSYNC_SIG_OPEN; code <= KPMO_IOCTL2_RSYNC_PATCH_WRITE; code++) {
        SCOPED_TRACE(code);
        EXPECT_EQ(text(conn_, code, tree_ / "x"), VERR_INVALID_PARAMETER);
    }
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t2048"), 0);
    ASSERT_EQ(call(conn_, KPMO_IOCTL2_RSYNC_EXIT, ""), 0);
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_SIG_OPEN, tree_ / "x\t2048"), VERR_INVALID_PARAMETER);
}

TEST_F(CliRsync, SignatureIsRdiffs)
{
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "16\t8192"), 0);
    for (size_t size : {(size_t)0, (size_t)5, (size_t)100000, (size_t)1000000}) {
        SCOPED_TRACE(size);
        const std::string f = tree_ / "f", ref = tree_ / "ref";
        ASSERT_TRUE(write_file(f, random_bytes(size, (unsigned)size)));
        rdiff({"-R", "rabinkarp", "-H", "blake2", "-b", "1024", "-S", "16", "signature", f, ref});
        EXPECT_EQ(sig_of(conn_, f, 1024), read_file(ref));
    }
}

TEST_F(CliRsync, OpenRefusals)
{
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t2048"), 0);
    const std::string f = tree_ / "f";
    ASSERT_TRUE(write_file(f, "data"));
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_SIG_OPEN, "/etc/hostname\t2048"),
              VERR_PERMISSION_DENIED);
    EXPECT_STREQ(verror_msg(&err_), "Permission denied (blocked by rule)");
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_SIG_OPEN, f + "\t0"), -1);
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_SIG_OPEN, f), VERR_INVALID_PARAMETER);
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_SIG_OPEN, f + "\tabc"), VERR_INVALID_PARAMETER);
    EXPECT_LT(text(conn_, KPMO_IOCTL2_RSYNC_SIG_OPEN, (tree_ / "missing") + "\t2048"), 0);
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_DELTA_OPEN, "/etc/hostname"), VERR_PERMISSION_DENIED);
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_PATCH_OPEN, "/etc/hostname"), VERR_PERMISSION_DENIED);
    // A refused open started no job: the read finds none.
    EXPECT_EQ(call(conn_, KPMO_IOCTL2_RSYNC_SIG_READ, "", nullptr, 4096), -1);
}

TEST_F(CliRsync, DeltaPatchedByRdiff)
{
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t4096"), 0);
    const std::string basis = tree_ / "basis", server = tree_ / "server", sig = tree_ / "sig",
                      delta = tree_ / "delta", out = tree_ / "out";
    const std::string old = random_bytes(500000, 3);
    std::string now = old.substr(1000) + random_bytes(3000, 4);
    now[250000] ^= 1;
    ASSERT_TRUE(write_file(basis, old));
    ASSERT_TRUE(write_file(server, now));
    rdiff({"-b", "2048", "signature", basis, sig});
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_DELTA_OPEN, server), 0);
    // Nothing to read before the signature came.
    EXPECT_EQ(call(conn_, KPMO_IOCTL2_RSYNC_DELTA_READ, "", nullptr, 65536), VERR_TRY_AGAIN);
    send_stream(conn_, KPMO_IOCTL2_RSYNC_DELTA_WRITE, read_file(sig));
    const std::string d = drain(conn_, KPMO_IOCTL2_RSYNC_DELTA_READ);
    EXPECT_EQ(call(conn_, KPMO_IOCTL2_RSYNC_DELTA_CLOSE, ""), 0);
    ASSERT_TRUE(write_file(delta, d));
    rdiff({"patch", basis, delta, out});
    EXPECT_EQ(read_file(out), now);
    EXPECT_LT(d.size(), now.size() / 10);
}

TEST_F(CliRsync, PatchAppliesRdiffDeltaAndAttributes)
{
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t4096"), 0);
    const std::string server = tree_ / "server", local = tree_ / "local", sig = tree_ / "sig",
                      delta = tree_ / "delta";
    const std::string old = random_bytes(300000, 5);
    std::string now = old;
    now.insert(100000, "inserted text");
    ASSERT_TRUE(write_file(server, old));
    ASSERT_TRUE(write_file(local, now));
    // The client takes the server's signature, then sends its delta.
    ASSERT_TRUE(write_file(sig, sig_of(conn_, server, 2048)));
    rdiff({"delta", sig, local, delta});
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_PATCH_OPEN, server), 0);
    send_stream(conn_, KPMO_IOCTL2_RSYNC_PATCH_WRITE, read_file(delta));
    // type 2, mode 0600, ctime, mtime 0x47868c00, atime 0x3b9aca00, owner.
    const std::string attr = "2\t180\t0\t0\t47868c00\t3b9aca00\t" + std::to_string(getuid()) +
                             "\t" + std::to_string(getgid());
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_PATCH_CLOSE, "2\t180\t0\t0\t0\t0\t0"),
              VERR_INVALID_PARAMETER);
    EXPECT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_PATCH_CLOSE, attr), 0) << verror_msg(&err_);
    // Before the file is read again, which would move its access time.
    struct stat st;
    ASSERT_EQ(stat(server.c_str(), &st), 0);
    EXPECT_EQ(read_file(server), now);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 0x47868c00);
    EXPECT_EQ(st.st_atime, 0x3b9aca00);
    // The temporary file went into the file's place.
    EXPECT_EQ(kp_test::run({"ls", tree_.path()}).out, "delta\nlocal\nserver\nsig\n");
}

// Without attributes the patched file keeps those of the temporary file
// that took its place (a new file of the server's process).
TEST_F(CliRsync, PatchWithoutAttributesKeepsTheNewFiles)
{
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t4096"), 0);
    const std::string server = tree_ / "server", local = tree_ / "local", sig = tree_ / "sig",
                      delta = tree_ / "delta";
    ASSERT_TRUE(write_file(server, "old\n"));
    ASSERT_EQ(chmod(server.c_str(), 0604), 0);
    ASSERT_TRUE(write_file(local, "new content\n"));
    rdiff({"signature", server, sig});
    rdiff({"delta", sig, local, delta});
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_PATCH_OPEN, server), 0);
    send_stream(conn_, KPMO_IOCTL2_RSYNC_PATCH_WRITE, read_file(delta));
    ASSERT_EQ(call(conn_, KPMO_IOCTL2_RSYNC_PATCH_CLOSE, ""), 0) << verror_msg(&err_);
    EXPECT_EQ(read_file(server), "new content\n");
    // The mode a new file of this process gets: 0666 less its umask.
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned mask = 077;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            mask = unsigned(std::stoul(line.substr(6), nullptr, 8));
    struct stat st;
    ASSERT_EQ(stat(server.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// A second connection links the first one's context; the owner's exit and
// even its end leave the context working for the linked session.
TEST_F(CliRsync, LinkedContextOutlivesItsOwner)
{
    const std::string f = tree_ / "f", ref = tree_ / "ref";
    ASSERT_TRUE(write_file(f, random_bytes(200000, 6)));
    rdiff({"-b", "2048", "-S", "32", "signature", f, ref});
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t2048"), 0);
    conn2_ = connect();
    ASSERT_NE(conn2_, nullptr);
    ASSERT_EQ(kpmo_cli_link_session(conn2_, conn_, "rsync"), 0) << verror_msg(&err_);
    // The owner starts a job, the linked session reads part of it.
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_SIG_OPEN, f + "\t2048"), 0);
    std::string piece;
    EXPECT_TRUE(kp_test::wait_until(
        [&] { return call(conn2_, KPMO_IOCTL2_RSYNC_SIG_READ, "", &piece, 65536) == 0; },
        "a piece"));
    ASSERT_EQ(call(conn_, KPMO_IOCTL2_RSYNC_EXIT, ""), 0);
    kpmo_cli_exit(conn_);
    conn_ = nullptr;
    const std::string rest = drain(conn2_, KPMO_IOCTL2_RSYNC_SIG_READ);
    EXPECT_EQ(piece + rest, read_file(ref));
    EXPECT_EQ(call(conn2_, KPMO_IOCTL2_RSYNC_SIG_CLOSE, ""), 0);
    // Its own exit lets the last count go.
    EXPECT_EQ(call(conn2_, KPMO_IOCTL2_RSYNC_EXIT, ""), 0);
    EXPECT_EQ(text(conn2_, KPMO_IOCTL2_RSYNC_SIG_OPEN, f + "\t2048"), VERR_INVALID_PARAMETER);
}

// The linked session's exit only forgets the context: its owner works on.
TEST_F(CliRsync, LinkedExitLeavesTheOwnersContext)
{
    const std::string f = tree_ / "f", ref = tree_ / "ref";
    ASSERT_TRUE(write_file(f, random_bytes(100000, 9)));
    rdiff({"-b", "2048", "-S", "32", "signature", f, ref});
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t2048"), 0);
    conn2_ = connect();
    ASSERT_NE(conn2_, nullptr);
    ASSERT_EQ(kpmo_cli_link_session(conn2_, conn_, "rsync"), 0) << verror_msg(&err_);
    ASSERT_EQ(call(conn2_, KPMO_IOCTL2_RSYNC_EXIT, ""), 0);
    kpmo_cli_exit(conn2_);
    conn2_ = nullptr;
    EXPECT_EQ(sig_of(conn_, f, 2048), read_file(ref));
}

TEST_F(CliRsync, LinkRefusals)
{
    conn2_ = connect();
    ASSERT_NE(conn2_, nullptr);
    // No context in the other session yet.
    EXPECT_EQ(kpmo_cli_link_session(conn2_, conn_, "rsync"), -1);
    EXPECT_EQ(err_.code, VERR_INVALID_PARAMETER);
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t2048"), 0);
    EXPECT_EQ(kpmo_cli_link_session(conn2_, conn_, "sig"), -1);
    EXPECT_EQ(err_.code, VERR_NOT_SUPPORTED);
    EXPECT_STREQ(verror_msg(&err_),
                 "unsupported commands, please upgrade kpmo to the latest version");
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"12345\trsync", VERR_INVALID_PARAMETER}, // no such session
        {"0\trsync", VERR_INVALID_PARAMETER},
        {"abc\trsync", VERR_INVALID_PARAMETER},
        {"rsync", VERR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kpmo_cli_ioctl(conn2_, KPMO_IOCTL_LINK_CTX_ITEM, (void *)c.text, -1), -1);
        EXPECT_EQ(err_.code, c.want);
    }
}

// Sessions that end while their jobs run, over and over: every job is
// stopped and waited for, and the server serves on.
TEST_F(CliRsync, SessionEndsMidJob)
{
    const std::string f = tree_ / "f", p = tree_ / "p", sig = tree_ / "sig";
    ASSERT_TRUE(write_file(f, random_bytes(3000000, 7)));
    ASSERT_TRUE(write_file(p, random_bytes(100000, 8)));
    rdiff({"signature", f, sig});
    const std::string s = read_file(sig);
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        kpmo_cli_ctx_t *c = connect();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(text(c, KPMO_IOCTL2_RSYNC_INIT, "32\t2048"), 0);
        ASSERT_EQ(text(c, KPMO_IOCTL2_RSYNC_SIG_OPEN, f + "\t512"), 0);
        ASSERT_EQ(text(c, KPMO_IOCTL2_RSYNC_DELTA_OPEN, f), 0);
        ASSERT_EQ(call(c, KPMO_IOCTL2_RSYNC_DELTA_WRITE, s.substr(0, s.size() / (i + 2))), 0);
        if (i % 3 == 0) {
            ASSERT_EQ(call(c, KPMO_IOCTL2_RSYNC_DELTA_WRITE, ""), 0);
        }
        ASSERT_EQ(text(c, KPMO_IOCTL2_RSYNC_PATCH_OPEN, p), 0);
        ASSERT_EQ(call(c, KPMO_IOCTL2_RSYNC_PATCH_WRITE, "rs\x02\x36"), 0);
        if (i % 2 == 1) {
            std::string piece;
            (void)call(c, KPMO_IOCTL2_RSYNC_SIG_READ, "", &piece, 65536);
        }
        kpmo_cli_exit(c);
    }
    // The patched file kept its content and no temporary file was left.
    EXPECT_TRUE(kp_test::wait_until(
        [&] {
            return kp_test::run({"ls", tree_.path()}).out == "f\np\nsig\n";
        },
        "the ended sessions' temporary files gone"));
    EXPECT_EQ(read_file(p), random_bytes(100000, 8));
    ASSERT_EQ(text(conn_, KPMO_IOCTL2_RSYNC_INIT, "32\t2048"), 0);
    std::string one = sig_of(conn_, p, 2048);
    EXPECT_GT(one.size(), 12u);
}

TEST(RsyncAttrText, Fields)
{
    const struct {
        const char *text;
        int want;
        u32 mode;
        u64 mtime;
    } cases[] = {
        {"2\t1a4\t0\t0\t10\t20\t0\t0", 8, 0x1a4, 0x10},
        {"1\t1ed\t0\t64\t64\t64\t0\t0", 8, 0x1ed, 0x64},
        {"1\t1ed\t0\t64\t64\t64\t0", -1, 0, 0},
        {"1\t1ed\t0\t64\t64\t64\t0\t0\t9", -1, 0, 0},
        {"1\tzz\t0\t64\t64\t64\t0\t0", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        os_file_attr_t a{};
        EXPECT_EQ(sd_rsync_scan_attr(c.text, &a), c.want);
        if (c.want == 8) {
            EXPECT_EQ(a.mode, c.mode);
            EXPECT_EQ(a.mtime, c.mtime);
        }
    }
}

} // namespace
