// The data services of a kpp:// block device run on the other server:
// hashes, counts and batched transfers through the block layer's calls; and
// a large read through a connection that is cut half-way, against a second
// server program on another loopback port.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cli_server.h"
#include "drop_proxy.h"
#include "libblock/bd.h"
#include "libkpmo/client/sd_client.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libssl/ssl_key.h"
#include "support/log_capture.h"
#include "support/spawn.h"

namespace
{

using kp_test::sh_out;

using kp_test::bytes;
using kp_test::hex;

class BdDsvc : public kp_test::CliServerTest
{
  protected:
    BdDsvc() : CliServerTest("bddsvc") {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(bd_init(nullptr), 0);
        start_server();
    }
    void TearDown() override
    {
        if (srv_pid_ > 0) {
            kill(srv_pid_, SIGTERM);
            kp_test::reap(srv_pid_);
        }
        if (srv_out_ >= 0)
            close(srv_out_);
        kpmo_stop_server();
        CliServerTest::TearDown();
    }
    std::string name(int at, const std::string &file, bool tls = false) const
    {
        return std::string(tls ? "kpps" : "kpp") + "://" + std::string(kp_test::k_cli_user) + ":" +
               kp_test::k_cli_pw + "@127.0.0.1:" + std::to_string(at) + (dir_ / file);
    }
    // The server program beside this test binary, with this test's users;
    // its kpp port.
    int start_second_server()
    {
        char self[PATH_MAX] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0)
            return -1;
        std::string prog(self, (size_t)n);
        prog = prog.substr(0, prog.rfind('/')) + "/kp_test_srv";
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return -1;
        kp_test::spawn_opts_t o;
        o.out_fd = p[1];
        srv_pid_ = kp_test::spawn({prog, "--conf", conf_dir() + "/kpmo.ini", "--kpp", "0"}, o);
        close(p[1]);
        srv_out_ = p[0];
        // Its first line names the ports; the log lines before it are skipped.
        std::string out;
        for (;;) {
            struct pollfd pfd = {srv_out_, POLLIN, 0};
            if (poll(&pfd, 1, 30000) <= 0)
                return -1;
            char buf[4096];
            const ssize_t got = read(srv_out_, buf, sizeof(buf));
            if (got <= 0)
                return -1;
            out.append(buf, (size_t)got);
            const size_t at = out.find("kpp=");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                return atoi(out.c_str() + at + 4);
        }
    }
    void cut_reads(int target, bool tls);

    verror_t err{};
    pid_t srv_pid_ = -1;
    int srv_out_ = -1;
};

TEST_F(BdDsvc, HashesCountsAndChainsRunOnTheServer)
{
    const std::string data = bytes((5 << 20) + 333, 17);
    ASSERT_TRUE(kp_test::write_file(dir_ / "h.img", data));
    bd_dev_t *d = bd_open(name(port(), "h.img").c_str(), OS_PF_RW | OS_PF_BDEV, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    u64 mask = 0;
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_HASH_TYPES, &mask, sizeof(mask)), 0) << bd_last_error(d);
    EXPECT_EQ(mask, 0x1fffu);

    // Two ranges, digests against the tools.
    bd_hash_param_t hp{};
    hp.hash_types = FILE_HASH_SHA256 | FILE_HASH_MD5 | FILE_HASH_PSHA1;
    hp.block_size = 1 << 20;
    hp.option = 0;
    ASSERT_EQ(bd_hash_init(d, &hp), 0) << bd_last_error(d);
    char st[FILE_HASH_CTX_TEXT_SIZE];
    ASSERT_EQ(bd_hash_cal(d, 0, 3 << 20, st, sizeof(st)), 0) << bd_last_error(d);
    EXPECT_NE(std::string(st).find("sha256 "), std::string::npos) << st;
    ASSERT_EQ(bd_hash_cal(d, 3 << 20, (u32)data.size() - (3 << 20), st, sizeof(st)), 0);
    char blocks[4096];
    ASSERT_EQ(bd_hash_blocks(d, blocks, sizeof(blocks)), 0) << bd_last_error(d);
    EXPECT_EQ(std::string(blocks).rfind("psha1 ", 0), 0u) << blocks;
    u8 dig[32];
    ASSERT_EQ(bd_hash_digest(d, FILE_HASH_SHA256, dig, 32), 0) << bd_last_error(d);
    EXPECT_EQ(hex(dig, 32), sh_out("sha256sum '" + (dir_ / "h.img") + "' | cut -c1-64"));
    ASSERT_EQ(bd_hash_digest(d, FILE_HASH_MD5, dig, 16), 0);
    EXPECT_EQ(hex(dig, 16), sh_out("md5sum '" + (dir_ / "h.img") + "' | cut -c1-32"));

    // Byte counts of the first 100000 bytes.
    bd_bcount_param_t bp{};
    bp.block_size = 65536;
    ASSERT_EQ(bd_count_init(d, &bp), 0) << bd_last_error(d);
    char counts[FILE_BCOUNT_TEXT_SIZE];
    ASSERT_EQ(bd_count_cal(d, 0, 100000, counts, sizeof(counts)), 0) << bd_last_error(d);
    EXPECT_EQ(std::string(counts), sh_out("head -c 100000 '" + (dir_ / "h.img") +
                                          "' | python3 -c \"import sys,collections; "
                                          "c=collections.Counter(sys.stdin.buffer.read()); "
                                          "print(','.join('%x' % c[i] for i in range(256)))\""));

    // A batched read of two pieces.
    std::string req(24, '\0');
    const u64 base = 1 << 20;
    const i32 o1 = -10, o2 = 4096;
    const u32 l1 = 20, l2 = 30;
    memcpy(&req[0], &base, 8);
    memcpy(&req[8], &o1, 4);
    memcpy(&req[12], &l1, 4);
    memcpy(&req[16], &o2, 4);
    memcpy(&req[20], &l2, 4);
    std::string reply(256, '\0');
    ASSERT_EQ(bd_chain_read(d, req.data(), 24, reply.data(), 256), 4 + 20 + 4 + 30)
        << bd_last_error(d);
    EXPECT_EQ(reply.substr(4, 20), data.substr(base - 10, 20));
    EXPECT_EQ(reply.substr(28, 30), data.substr(base + 4096, 30));
    bd_close(d);
}

// A cut in the middle of a large read: the client's recovery ends it with
// the file's bytes, or the read fails with a reason; never other bytes. The
// password stays out of the device's name and its messages.
void BdDsvc::cut_reads(int target, bool tls)
{
    LogCapture cap;
    const size_t size = 24 << 20;
    const std::string data = bytes(size, 23);
    ASSERT_TRUE(kp_test::write_file(dir_ / "big.img", data));
    const std::string want = sh_out("sha256sum '" + (dir_ / "big.img") + "' | cut -c1-64");
    const struct {
        kp_test::DropProxy::dir_t dir;
        u64 after;
        kp_test::DropProxy::how_t how;
    } cuts[] = {
        {kp_test::DropProxy::to_client, 5 << 20, kp_test::DropProxy::reset},
        {kp_test::DropProxy::to_client, 13 << 20, kp_test::DropProxy::shutdown_close},
        {kp_test::DropProxy::to_server, 1, kp_test::DropProxy::reset},
    };
    for (const auto &c : cuts) {
        SCOPED_TRACE(std::to_string(c.after));
        kp_test::DropProxy proxy(target);
        ASSERT_TRUE(proxy.start());
        bd_dev_t *d =
            bd_open(name(proxy.port(), "big.img", tls).c_str(), OS_PF_RO | OS_PF_BDEV, &err);
        ASSERT_NE(d, nullptr) << verror_msg(&err);
        const char *shown = nullptr;
        ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_NAME, &shown, sizeof(shown)), 0);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(std::string(shown).find(kp_test::k_cli_pw), std::string::npos) << shown;
        ASSERT_TRUE(proxy.arm(c.dir, c.after, c.how));
        std::string got(size, '\0');
        const int n = bd_pread(d, got.data(), (u32)size, 0);
        const bool fired = !proxy.disarm();
        EXPECT_TRUE(fired);
        RecordProperty("outcome" + std::to_string(c.after), n >= 0 ? "bytes" : "error");
        if (n >= 0) {
            ASSERT_EQ(n, (int)size);
            kp_test::write_file(dir_ / "got.img", got);
            EXPECT_EQ(sh_out("sha256sum '" + (dir_ / "got.img") + "' | cut -c1-64"), want);
        } else {
            const std::string why = bd_last_error(d);
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(why.find(kp_test::k_cli_pw), std::string::npos) << why;
        }
        bd_close(d);
        proxy.stop();
        // Nobody listens there now: the failed open names no password.
        EXPECT_EQ(bd_open(name(proxy.port(), "big.img", tls).c_str(), OS_PF_RO | OS_PF_BDEV, &err),
                  nullptr);
        EXPECT_EQ(std::string(verror_msg(&err)).find(kp_test::k_cli_pw), std::string::npos)
            << verror_msg(&err);
    }
    // Connections, recoveries and failures were logged, never the password.
    EXPECT_GT(cap.size(), 0u);
    for (const LogRecord &r : cap.records())
        EXPECT_EQ(r.message.find(kp_test::k_cli_pw), std::string::npos)
            << r.func << ": " << r.message;
}

// The other end is a second server program on its own loopback port.
TEST_F(BdDsvc, ACutInTheMiddleOfALargeReadNeverGivesWrongBytes)
{
    const int srv = start_second_server();
    ASSERT_GT(srv, 0);
    cut_reads(srv, false);
}

// The same over kpps, the server's certificate checked: a certificate the
// client does not trust ends the open instead.
TEST_F(BdDsvc, KppsChecksTheCertificateAndRecoversToo)
{
    const std::string key = conf_dir() + "/kpmo.key", crt = conf_dir() + "/kpmo.crt";
    const std::string other_key = conf_dir() + "/other.key", other_crt = conf_dir() + "/other.crt";
    ASSERT_EQ(ssl_create_key_x509_file(key.c_str(), crt.c_str()), 0);
    ASSERT_EQ(ssl_create_key_x509_file(other_key.c_str(), other_crt.c_str()), 0);
    start_server(crt.c_str(), key.c_str());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(kp_test::write_file(dir_ / "t.img", "tls"));
    trust(other_crt, 0);
    EXPECT_EQ(bd_open(name(tls_port(), "t.img", true).c_str(), OS_PF_RO | OS_PF_BDEV, &err),
              nullptr);
    trust(crt, 0);
    cut_reads(tls_port(), true);
}

} // namespace
