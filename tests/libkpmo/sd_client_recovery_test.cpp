// Session recovery of the client against the real server in this process,
// through a loopback proxy that cuts the connection at chosen byte counts:
// long streams of writes and reads end with the file equal to what was
// written, no request runs twice, a cut inside a recovery leaves the
// connection unrecoverable, and a stop asked by the caller is never undone
// by a recovery.
//
// KP_RECOVERY_SEED=<n> replays the runs of one failure (the seed is printed
// with every failure).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "drop_proxy.h"
#include "libkpmo/client/sd_client.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_file/sd_open.h"
#include "libssl/ssl_key.h"
#include "cli_server.h"
#include "sd_client_int.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

using kp_test::DropProxy;

// The proxy itself: a cut passes exactly the armed byte count in its
// direction, then both peers see the end of the stream (a shutdown) or a
// reset; a cut that fired cannot be disarmed.
TEST(DropProxyCut, PassesTheArmedBytesThenCloses)
{
    int target_port = 0;
    const int lfd = kp_test::loopback_listen(0, &target_port);
    ASSERT_GE(lfd, 0);
    DropProxy proxy(target_port);
    ASSERT_TRUE(proxy.start());
    const struct {
        DropProxy::dir_t dir;
        u64 after;
        DropProxy::how_t how;
    } cases[] = {
        {DropProxy::to_server, 5, DropProxy::shutdown_close},
        {DropProxy::to_client, 5, DropProxy::reset},
        {DropProxy::to_server, 0, DropProxy::reset},
        {DropProxy::to_client, 0, DropProxy::shutdown_close},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dir) + " " + std::to_string(c.after) + " " +
                     std::to_string(c.how));
        const int cli = kp_test::loopback_connect(proxy.port());
        ASSERT_GE(cli, 0);
        const int srv = accept(lfd, nullptr, nullptr);
        ASSERT_GE(srv, 0);
        // A round trip first: the link is the newest one once bytes flow.
        ASSERT_EQ(send(cli, "x", 1, 0), 1);
        char b[16];
        ASSERT_EQ(recv(srv, b, 1, MSG_WAITALL), 1);
        ASSERT_TRUE(proxy.arm(c.dir, c.after, c.how));
        const int from = c.dir == DropProxy::to_server ? cli : srv;
        const int to = c.dir == DropProxy::to_server ? srv : cli;
        ASSERT_EQ(send(from, "0123456789", 10, MSG_NOSIGNAL), 10);
        std::string got;
        ssize_t r;
        int e = 0;
        while ((r = recv(to, b, sizeof(b), 0)) > 0)
            got.append(b, size_t(r));
        e = r < 0 ? errno : 0;
        EXPECT_EQ(got, std::string("0123456789").substr(0, c.after));
        EXPECT_EQ(e, c.how == DropProxy::reset ? ECONNRESET : 0);
        r = recv(from, b, sizeof(b), 0);
        EXPECT_LE(r, 0) << "the sender's side is closed too";
        EXPECT_FALSE(proxy.disarm());
        close(cli);
        close(srv);
    }
    EXPECT_EQ(proxy.cuts(), 4u);
    proxy.stop();
    close(lfd);
}

u64 base_seed()
{
    const char *s = getenv("KP_RECOVERY_SEED");
    if (s != nullptr && *s != '\0')
        return strtoull(s, nullptr, 0);
    return std::random_device{}();
}

// Counts over all runs.
struct tally_t {
    u64 armed = 0;
    u64 fired = 0;
    u64 resent = 0;  // recoveries that sent the request again
    u64 fetched = 0; // recoveries that fetched the missed reply
    u64 fixed = 0;   // recoveries that ended well
};

// The log lines by which the client tells which way a recovery went.
const char k_log_resend[] = "KPMO_IOCTL2_ATTACH_CTX\n";
const char k_log_fetch[] = "KPMO_IOCTL2_ATTACH_CTX_REPLY\n";
const char k_log_fixed[] = "fix ok";

// One run: a file opened for appending (even runs: a request that ran twice
// shows as repeated bytes) or for positioned writes (odd runs), 30-60 writes
// of random sizes with checking reads in between, some of the calls with a
// cut armed in the proxy; then the file read back and compared, through the
// client and on disk.
void stream_run(kpmo_cli_ctx_t *conn, DropProxy &proxy, const std::string &path, u64 seed,
                tally_t &tally)
{
    std::mt19937_64 rng(seed);
    const bool append = (seed & 1) == 0;
    const os_pflag_t flags = OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC | (append ? OS_PF_APPEND : 0);
    kpmo_cli_file_t *f = kpmo_cli_open(conn, path.c_str(), flags);
    ASSERT_NE(f, nullptr) << kpmo_cli_get_last_error(conn);
    std::string want;
    std::string buf;
    bool last_cut = false;
    const int ops = 30 + int(rng() % 31);
    for (int i = 0; i < ops; i++) {
        const bool write = want.empty() || rng() % 4 != 0;
        u32 len = 1 + u32(rng() % (1u << (rng() % 17)));
        u64 off = 0;
        if (write) {
            buf.resize(len);
            if (rng() % 3 == 0)
                buf.assign(len, char('a' + rng() % 26)); // packs small
            else
                for (char &c : buf)
                    c = char(rng());
            off = append ? want.size() : rng() % (want.size() + 1);
        } else {
            off = rng() % want.size();
            len = std::min<u64>(len, want.size() - off);
        }
        // About one call in ten runs with a cut armed somewhere inside the
        // bytes it moves in one direction. A cut at the very end of the
        // last call's reply left no connection to arm: this call meets it.
        bool armed = false;
        const u64 cuts = proxy.cuts();
        if (rng() % 10 == 0) {
            const auto dir = rng() % 2 == 0 ? DropProxy::to_server : DropProxy::to_client;
            const bool big = (dir == DropProxy::to_server) == write;
            const u64 span = (big ? len : 0) + 96;
            const auto how = rng() % 2 == 0 ? DropProxy::shutdown_close : DropProxy::reset;
            armed = proxy.arm(dir, rng() % span, how);
            ASSERT_TRUE(armed || last_cut) << "no connection to arm at op " << i;
            tally.armed += armed ? 1 : 0;
        }
        if (write) {
            const i64 r = kpmo_cli_pwrite(f, buf.data(), len, append ? -1 : i64(off));
            ASSERT_EQ(r, i64(len)) << "write " << i << " of " << len << " at " << off << ": "
                                   << kpmo_cli_get_last_error(conn);
            if (off + len > want.size())
                want.resize(off + len);
            want.replace(off, len, buf);
        } else {
            buf.assign(len, '\0');
            const i64 r = kpmo_cli_pread(f, buf.data(), len, i64(off));
            ASSERT_EQ(r, i64(len)) << "read " << i << " of " << len << " at " << off << ": "
                                   << kpmo_cli_get_last_error(conn);
            ASSERT_TRUE(buf == want.substr(off, len)) << "read " << i << " at " << off;
        }
        if (armed)
            proxy.disarm();
        last_cut = proxy.cuts() != cuts;
    }
    buf.assign(want.size() + 1, '\0');
    const i64 r = kpmo_cli_pread(f, buf.data(), u32(buf.size()), 0);
    ASSERT_EQ(r, i64(want.size())) << kpmo_cli_get_last_error(conn);
    buf.resize(want.size());
    EXPECT_TRUE(buf == want) << "read back through the client";
    EXPECT_EQ(kpmo_cli_close(f), 0) << kpmo_cli_get_last_error(conn);
    const std::string disk = kp_test::read_file(path);
    EXPECT_EQ(disk.size(), want.size());
    EXPECT_TRUE(disk == want) << "on disk";
}

class ClientRecovery : public kp_test::CliServerTest
{
  protected:
    ClientRecovery() : CliServerTest("clirecov") {}
    // kpps through the proxy when set (by a derived fixture).
    bool tls_ = false;

    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        const std::string key = conf_dir() + "/kpmo.key", crt = conf_dir() + "/kpmo.crt";
        if (tls_) {
            // The client trusts the server's self-signed certificate (made
            // for "CN=CA", so the host name is not checked).
            ASSERT_EQ(ssl_create_key_x509_file(key.c_str(), crt.c_str()), 0);
            trust(crt, 0);
        }
        // Detached sessions wait far longer than any recovery here takes.
        ctx_check_timer_conf(SD_CHECK_INTERVAL_DEF, SD_CTX_KEEP_DEF);
        start_server(tls_ ? crt.c_str() : nullptr, tls_ ? key.c_str() : nullptr);
        ASSERT_FALSE(HasFatalFailure());
        proxy_ = std::make_unique<DropProxy>(tls_ ? tls_port() : port());
        ASSERT_TRUE(proxy_->start());
    }
    void TearDown() override
    {
        if (proxy_)
            proxy_->stop();
        CliServerTest::TearDown();
    }

    std::string url(const std::string &more = "") const
    {
        // The client's read time-out bounds every wait of a run.
        return url_at(proxy_->port(), tls_, "read_timeout=10" + more);
    }

    // A logged-in connection through the proxy with recovery on; more: query
    // items to add ("&pack=none").
    kpmo_cli_ctx_t *connect(const std::string &more = "")
    {
        kpmo_cli_ctx_t *c = kpmo_cli_connect(url(more).c_str(), nullptr, &err_);
        EXPECT_NE(c, nullptr) << err_.code << " " << err_.message;
        if (c != nullptr && kpmo_cli_enable_reconnect(c) != 0) {
            ADD_FAILURE() << "enable reconnect: " << kpmo_cli_get_last_error(c);
            kpmo_cli_exit_local(c);
            return nullptr;
        }
        return c;
    }

    // A new empty file of the test's folder, opened on conn for reading and
    // writing; NULL (a test failure) when the open fails.
    kpmo_cli_file_t *open_new(kpmo_cli_ctx_t *conn, const std::string &name)
    {
        kpmo_cli_file_t *f =
            kpmo_cli_open(conn, (dir_ / name).c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC);
        EXPECT_NE(f, nullptr) << kpmo_cli_get_last_error(conn);
        return f;
    }

    // k_runs runs of stream_run with cuts at random points, both
    // directions, both kinds of close: every run ends with the exact bytes,
    // and over all runs the recoveries took both ways (resend of a request
    // the server never got, fetch of a reply it had sent) and every cut was
    // recovered once.
    void cut_runs(int k_runs)
    {
        const u64 seed0 = base_seed();
        SCOPED_TRACE("KP_RECOVERY_SEED=" + std::to_string(seed0));
        // Runs share a connection by eights: the recoveries of one connection
        // follow each other on the same re-attached session.
        constexpr int k_runs_per_conn = 8;
        tally_t tally;
        LogCapture cap;
        std::unique_ptr<kpmo_cli_ctx_t, int (*)(kpmo_cli_ctx_t *)> conn(nullptr,
                                                                        kpmo_cli_exit_local);
        for (int run = 0; run < k_runs; run++) {
            const u64 seed = seed0 + u64(run);
            SCOPED_TRACE("run " + std::to_string(run) + " seed " + std::to_string(seed));
            if (run % k_runs_per_conn == 0) {
                conn.reset(connect());
                ASSERT_NE(conn, nullptr);
            }
            stream_run(conn.get(), *proxy_, dir_ / ("run" + std::to_string(run)), seed, tally);
            if (HasFatalFailure())
                return;
            if ((run + 1) % k_runs_per_conn == 0) {
                EXPECT_EQ(kpmo_cli_exit(conn.release()), 0);
            }
            tally.fixed += cap.count(0, "sdcli", k_log_fixed);
            tally.resent += cap.count(0, "sdcli", k_log_resend);
            tally.fetched += cap.count(0, "sdcli", k_log_fetch);
            cap.clear();
        }
        tally.fired = proxy_->cuts();
        RecordProperty("cuts", std::to_string(tally.fired));
        RecordProperty("resent", std::to_string(tally.resent));
        RecordProperty("fetched", std::to_string(tally.fetched));
        EXPECT_GT(tally.fired, u64(k_runs)) << "armed " << tally.armed;
        EXPECT_EQ(tally.fixed, tally.fired) << "one recovery for each cut";
        EXPECT_EQ(tally.resent + tally.fetched, tally.fixed);
        EXPECT_GT(tally.resent, 0u) << "no cut fell before a request reached the server";
        EXPECT_GT(tally.fetched, 0u) << "no cut fell after the server ran a request";
    }

    void overlapped_cuts();

    std::unique_ptr<DropProxy> proxy_;
    verror_t err_ = {};
};

TEST_F(ClientRecovery, CutsAtRandomPointsLoseAndRepeatNothing)
{
    cut_runs(200);
}

// The same over TLS: the re-attached session goes on with the TLS session
// of the new connection.
class ClientRecoveryTls : public ClientRecovery
{
  protected:
    ClientRecoveryTls() { tls_ = true; }
};

TEST_F(ClientRecoveryTls, CutsAtRandomPointsLoseAndRepeatNothing)
{
    cut_runs(24);
}

// A cut inside a recovery's own exchange (the reconnect's login, or the
// session calls after it) cannot be recovered: the call fails, the
// connection is marked unrecoverable, and later calls fail at once without
// touching the network.
TEST_F(ClientRecovery, CutInsideRecoveryLeavesTheConnectionUnrecoverable)
{
    // The bytes a recovery sends on its new connection (login, session
    // calls, attach), measured on one that succeeds.
    u64 rec = 0;
    {
        kpmo_cli_ctx_t *conn = connect();
        ASSERT_NE(conn, nullptr);
        kpmo_cli_file_t *f = open_new(conn, "probe");
        ASSERT_NE(f, nullptr);
        u64 at = proxy_->forwarded(DropProxy::to_server);
        ASSERT_EQ(kpmo_cli_pwrite(f, "abc", 3, 0), 3);
        const u64 req = proxy_->forwarded(DropProxy::to_server) - at;
        ASSERT_TRUE(proxy_->arm(DropProxy::to_client, 0, DropProxy::reset));
        at = proxy_->forwarded(DropProxy::to_server);
        ASSERT_EQ(kpmo_cli_pwrite(f, "abc", 3, 0), 3) << kpmo_cli_get_last_error(conn);
        rec = proxy_->forwarded(DropProxy::to_server) - at - req;
        ASSERT_GT(rec, 8u);
        kpmo_cli_exit(conn);
    }
    const struct {
        const char *what;
        u64 after; // bytes each new connection passes to the server
    } cases[] = {{"at the reconnect's first byte", 0},
                 {"a quarter in", rec / 4},
                 {"half way", rec / 2},
                 {"three quarters in", rec * 3 / 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kpmo_cli_ctx_t *conn = connect();
        ASSERT_NE(conn, nullptr);
        kpmo_cli_file_t *f = open_new(conn, "unrec");
        ASSERT_NE(f, nullptr);
        proxy_->cut_new(DropProxy::to_server, c.after, DropProxy::shutdown_close);
        ASSERT_TRUE(proxy_->arm(DropProxy::to_client, 0, DropProxy::reset));
        const u64 accepted = proxy_->accepted();
        EXPECT_EQ(kpmo_cli_pwrite(f, "abc", 3, 0), -1);
        EXPECT_EQ(conn->fix_failed, 1);
        EXPECT_GT(proxy_->accepted(), accepted) << "a reconnect was tried";
        proxy_->cut_new_off();
        // Unrecoverable: nothing more goes out, not even a connect.
        const u64 accepted2 = proxy_->accepted();
        const u64 sent = proxy_->forwarded(DropProxy::to_server);
        char b[3];
        EXPECT_EQ(kpmo_cli_pread(f, b, 3, 0), -1);
        EXPECT_EQ(kpmo_cli_get_last_errno(conn), VERR_TIMEOUT) << kpmo_cli_get_last_error(conn);
        EXPECT_EQ(kpmo_cli_pwrite(f, "abc", 3, 0), -1);
        EXPECT_EQ(proxy_->accepted(), accepted2);
        EXPECT_EQ(proxy_->forwarded(DropProxy::to_server), sent);
        kpmo_cli_exit(conn);
    }
}

// A session call whose reply is cut fails without a recovery of its own
// (a recovery is made of session calls), and the connection stays usable
// for one that does recover later.
TEST_F(ClientRecovery, SessionCallsNeverRecover)
{
    const struct {
        const char *what;
        int (*call)(kpmo_cli_ctx_t *);
    } cases[] = {
        {"enable", [](kpmo_cli_ctx_t *c) { return kpmo_cli_enable_reconnect(c); }},
        {"reply count",
         [](kpmo_cli_ctx_t *c) {
             char out[64];
             return kpmo_cli_ioctl2(c, 103, "0", -1, out, sizeof(out), nullptr);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kpmo_cli_ctx_t *conn = connect();
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(proxy_->arm(DropProxy::to_client, 0, DropProxy::reset));
        const u64 accepted = proxy_->accepted();
        EXPECT_EQ(c.call(conn), -1);
        EXPECT_EQ(proxy_->accepted(), accepted) << "no reconnect";
        EXPECT_EQ(conn->fix_failed, 0);
        EXPECT_EQ(conn->recovery_enabled, 1);
        // The next request meets the cut connection and recovers.
        EXPECT_NE(open_new(conn, "after"), nullptr);
        EXPECT_EQ(proxy_->accepted(), accepted + 1);
        kpmo_cli_exit(conn);
    }
}

// A stop asked from another thread ends the call with the user-stop result
// and is never undone by a recovery: while the client waits for a reply, no
// recovery starts (no new connection reaches the server); while a recovery
// runs (its reconnect waits for the login reply), it ends there, with the
// connection unrecoverable and no second reconnect.
TEST_F(ClientRecovery, StopIsNeverUndoneByARecovery)
{
    const struct {
        const char *what;
        bool in_recovery;
    } cases[] = {{"waiting for the reply", false}, {"in the recovery's login", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kpmo_cli_ctx_t *conn = connect();
        ASSERT_NE(conn, nullptr);
        kpmo_cli_file_t *f = open_new(conn, "stop");
        ASSERT_NE(f, nullptr);
        const u64 accepted = proxy_->accepted();
        const u64 sent = proxy_->forwarded(DropProxy::to_server);
        if (c.in_recovery) {
            proxy_->hold_new(DropProxy::to_client, true);
            ASSERT_TRUE(proxy_->arm(DropProxy::to_client, 0, DropProxy::reset));
        } else {
            ASSERT_TRUE(proxy_->hold(DropProxy::to_client, true));
        }
        std::atomic<i64> got{0};
        std::thread writer([&] { got = kpmo_cli_pwrite(f, "abc", 3, 0); });
        // The request went out, or the reconnect has connected (so it has
        // cleared the old stop state): the writer waits for a held reply.
        if (c.in_recovery)
            ASSERT_TRUE(kp_test::wait_until([&] { return proxy_->accepted() > accepted; },
                                            "the reconnect"));
        else
            ASSERT_TRUE(proxy_->wait_forwarded(DropProxy::to_server, sent + 1));
        EXPECT_EQ(kpmo_cli_stop(conn), 0);
        writer.join();
        proxy_->hold_new(DropProxy::to_client, false);
        proxy_->hold(DropProxy::to_client, false);
        EXPECT_EQ(got.load(), -1);
        EXPECT_EQ(kpmo_cli_get_last_errno(conn), -1);
        EXPECT_STREQ(kpmo_cli_get_last_error(conn), "unkown error=6");
        EXPECT_EQ(proxy_->accepted(), accepted + (c.in_recovery ? 1 : 0));
        EXPECT_EQ(conn->fix_failed, c.in_recovery ? 1 : 0);
        kpmo_cli_exit_local(conn);
    }
}

// Bytes that show a piece read from the wrong place.
std::string pattern(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(rng() & 0xff);
    return s;
}

// The bytes of one pread request on the wire: a request sent with its reply
// held back.
u64 pread_request_bytes(DropProxy &proxy, kpmo_cli_file_t *f)
{
    char b[16];
    const u64 at = proxy.forwarded(DropProxy::to_server);
    EXPECT_EQ(kpmo_cli_pread(f, b, sizeof(b), 0), (i64)sizeof(b));
    return proxy.forwarded(DropProxy::to_server) - at;
}

// A large read or write keeps many requests in flight: with every reply held
// back, the server still receives the requests of the following pieces.
TEST_F(ClientRecovery, LargeTransfersKeepRequestsInFlight)
{
    const std::string data = pattern(4 << 20, 5);
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        ASSERT_TRUE(
            kp_test::write_file(dir_ / "wide", write ? std::string(data.size(), 'x') : data));
        kpmo_cli_ctx_t *conn = connect();
        ASSERT_NE(conn, nullptr);
        kpmo_cli_file_t *f = kpmo_cli_open(conn, (dir_ / "wide").c_str(), OS_PF_RW);
        ASSERT_NE(f, nullptr) << kpmo_cli_get_last_error(conn);
        // Eight read requests, or eight pieces of a write.
        const u64 eight = 8 * (write ? 64 << 10 : pread_request_bytes(*proxy_, f));
        conn->transfer_limit = 64 << 10;
        ASSERT_TRUE(proxy_->hold(DropProxy::to_client, true));
        const u64 sent = proxy_->forwarded(DropProxy::to_server);
        std::string got(data.size(), '\0');
        std::atomic<i64> n{0};
        std::thread mover([&] {
            n = write ? kpmo_cli_pwrite(f, data.data(), (u32)data.size(), 0)
                      : kpmo_cli_pread(f, got.data(), (u32)got.size(), 0);
        });
        const bool went = proxy_->wait_forwarded(DropProxy::to_server, sent + eight);
        proxy_->hold(DropProxy::to_client, false);
        mover.join();
        EXPECT_TRUE(went) << "fewer than eight pieces went out before the first reply";
        ASSERT_EQ(n.load(), (i64)data.size()) << kpmo_cli_get_last_error(conn);
        EXPECT_TRUE((write ? kp_test::read_file(dir_ / "wide") : got) == data);
        kpmo_cli_exit(conn);
    }
}

// A cut connection or a lost request or reply while a large read or write
// has many requests in flight: the call ends with the file's bytes (a read
// past its end with what it has), once re-attached; the connection then
// goes on in step, with its handle's position after the bytes moved.
void ClientRecovery::overlapped_cuts()
{
    constexpr u32 k_piece = 256 << 10;
    // Longer than a whole number of pieces: the last one is short.
    const std::string data = pattern((6 << 20) + 1000, 9);
    const struct {
        const char *what;
        DropProxy::dir_t dir;
        u64 after; // bytes, or requests (to the server, for reads)
        DropProxy::how_t how;
        u32 fault; // a fault mode instead of a cut
        u32 len;   // bytes asked for
        bool write;
        bool plain = false; // unpacked data (read straight into the buffer)
    } cases[] = {
        {"reply cut after 1 MiB", DropProxy::to_client, (1 << 20) + 333, DropProxy::reset, 0,
         6 << 20, false},
        {"reply cut near the end", DropProxy::to_client, (6 << 20) - 5000,
         DropProxy::shutdown_close, 0, 6 << 20, false},
        {"requests cut in flight", DropProxy::to_server, 3, DropProxy::reset, 0, 6 << 20, false},
        {"cut past the end of the file", DropProxy::to_client, 5 << 20, DropProxy::reset, 0,
         8 << 20, false},
        {"replies lost", DropProxy::to_client, 0, DropProxy::reset, KPMO_CLI_FAULT_LOSE_REPLY,
         6 << 20, false},
        {"requests lost", DropProxy::to_client, 0, DropProxy::reset, KPMO_CLI_FAULT_LOSE_SEND,
         6 << 20, false},
        {"write cut after 1 MiB", DropProxy::to_server, (1 << 20) + 333, DropProxy::reset, 0,
         6 << 20, true},
        {"write replies cut", DropProxy::to_client, 200, DropProxy::shutdown_close, 0, 6 << 20,
         true},
        {"write replies lost", DropProxy::to_client, 0, DropProxy::reset, KPMO_CLI_FAULT_LOSE_REPLY,
         6 << 20, true},
        {"writes lost", DropProxy::to_client, 0, DropProxy::reset, KPMO_CLI_FAULT_LOSE_SEND,
         6 << 20, true},
        {"unpacked reply cut inside its data", DropProxy::to_client, (1 << 20) + 333,
         DropProxy::reset, 0, 6 << 20, false, true},
        {"unpacked reply cut inside a header", DropProxy::to_client, (2 * k_piece) + 150,
         DropProxy::shutdown_close, 0, 6 << 20, false, true},
        {"unpacked read past the end, cut", DropProxy::to_client, 5 << 20, DropProxy::reset, 0,
         8 << 20, false, true},
        {"unpacked replies lost", DropProxy::to_client, 0, DropProxy::reset,
         KPMO_CLI_FAULT_LOSE_REPLY, 6 << 20, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kp_test::write_file(dir_ / "big", c.write ? std::string(1000, 'x') : data));
        LogCapture cap;
        kpmo_cli_ctx_t *conn = connect(c.plain ? "&pack=none" : "");
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(conn->zc.id, c.plain ? (u32)ZCOMP_ID_NONE : (u32)ZCOMP_ID_LZ4);
        kpmo_cli_file_t *f = kpmo_cli_open(conn, (dir_ / "big").c_str(), OS_PF_RW);
        ASSERT_NE(f, nullptr) << kpmo_cli_get_last_error(conn);
        conn->transfer_limit = k_piece;
        if (c.fault != 0)
            kpmo_cli_set_fault_mode(conn, c.fault);
        else if (c.dir == DropProxy::to_server && !c.write)
            ASSERT_TRUE(proxy_->arm(c.dir, c.after * pread_request_bytes(*proxy_, f), c.how));
        else
            ASSERT_TRUE(proxy_->arm(c.dir, c.after, c.how));
        const u64 at = 1000;
        const size_t want = std::min<size_t>(c.len, data.size() - at);
        std::string got(c.len, '\0');
        const i64 n = c.write ? kpmo_cli_pwrite(f, data.data() + at, c.len, (i64)at)
                              : kpmo_cli_pread(f, got.data(), c.len, (i64)at);
        EXPECT_TRUE(c.fault != 0 || !proxy_->disarm()) << "the cut never fired";
        ASSERT_EQ(n, (i64)want) << kpmo_cli_get_last_error(conn);
        if (c.write)
            EXPECT_TRUE(kp_test::read_file(dir_ / "big") ==
                        std::string(1000, 'x') + data.substr(at, want))
                << "other bytes on disk";
        else
            EXPECT_TRUE(got.compare(0, want, data, at, want) == 0) << "other bytes";
        EXPECT_EQ(cap.count(0, "sdcli", "reattached"), 1u);
        EXPECT_EQ(f->position, at + want);
        // Unpacked pieces went from the socket to the caller's buffer.
        if (c.plain) {
            EXPECT_LT(conn->reply_size, k_piece);
        }
        // In step: a small read answers with its own bytes.
        char b[100];
        ASSERT_EQ(kpmo_cli_pread(f, b, sizeof(b), 1077), (i64)sizeof(b));
        EXPECT_EQ(std::string(b, sizeof(b)), data.substr(1077, sizeof(b)));
        kpmo_cli_exit(conn);
    }
}

TEST_F(ClientRecovery, CutsInsideAnOverlappedTransferEndWithTheRightBytes)
{
    overlapped_cuts();
}

TEST_F(ClientRecoveryTls, CutsInsideAnOverlappedTransferEndWithTheRightBytes)
{
    overlapped_cuts();
}

// Without recovery a cut fails the read; the replies still on their way can
// never answer a later request.
TEST_F(ClientRecovery, AnOverlappedReadCutWithoutRecoveryFailsForGood)
{
    const std::string data = pattern(4 << 20, 13);
    ASSERT_TRUE(kp_test::write_file(dir_ / "norec", data));
    kpmo_cli_ctx_t *conn = kpmo_cli_connect(url().c_str(), nullptr, &err_);
    ASSERT_NE(conn, nullptr) << err_.message;
    kpmo_cli_file_t *f = kpmo_cli_open(conn, (dir_ / "norec").c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr) << kpmo_cli_get_last_error(conn);
    conn->transfer_limit = 128 << 10;
    // Only the reply stream is cut at once; the server's side stays open.
    kpmo_cli_set_fault_mode(conn, KPMO_CLI_FAULT_LOSE_REPLY);
    std::string got(data.size(), '\0');
    EXPECT_EQ(kpmo_cli_pread(f, got.data(), (u32)got.size(), 0), -1);
    kpmo_cli_set_fault_mode(conn, KPMO_CLI_FAULT_NONE);
    char b[64];
    EXPECT_EQ(kpmo_cli_pread(f, b, sizeof(b), 100), -1);
    EXPECT_FALSE(cli_is_open(conn));
    kpmo_cli_exit(conn);
}

} // namespace
