// Command table, request schemas, and the server's start and stop with
// clients connecting at the same time.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/rpc/kpmo_rpc.h"
#include "libkpmo/server/sd_server.h"
#include "libnet/sock_srv.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_alloc.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace
{

TEST(CmdTable, LookupByCode)
{
    struct {
        u32 code;
        const char *name;
    } const cases[] = {{29, "pread"}, {12, "read"},  {50, "pwritx"}, {8, "ioctl2"},
                       {1, "init"},   {90, "init2"}, {91, "init3"},  {2, "exit"}};
    for (const auto &c : cases) {
        const sd_cmd_t *row = sd_cmd_find(sd_cmd_table(), c.code);
        ASSERT_NE(row, nullptr) << c.code;
        EXPECT_STREQ(row->proto->name, c.name);
        EXPECT_STREQ(sd_proto_name(c.code), c.name);
    }
    for (u32 code : {0u, 17u, 18u, 200u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(sd_cmd_find(sd_cmd_table(), code), nullptr) << code;
}

// Every command of the protocol has exactly one row, with a handler; only
// the logins pass the gate; every reply schema starts with the status.
TEST(CmdTable, EveryCommandHasOneRowAndOnlyLoginsComeBeforeLogin)
{
    std::set<u32> seen;
    const sd_cmd_table_t *t = sd_cmd_table();
    for (u32 i = 0; i < t->n; i++) {
        for (u32 j = 0; j < t->slices[i]->n; j++) {
            const sd_cmd_t &c = t->slices[i]->rows[j];
            EXPECT_TRUE(seen.insert(c.proto->code).second) << c.proto->name;
            EXPECT_NE(c.handler, nullptr) << c.proto->name;
            const bool login = c.proto->code == SD_CMD_INIT || c.proto->code == SD_CMD_INIT2 ||
                               c.proto->code == SD_CMD_INIT3;
            EXPECT_EQ((c.flags & SD_CF_PRELOGIN) != 0, login) << c.proto->name;
            if (c.proto->rep.n != 0) {
                ASSERT_GE(c.proto->rep.n, 2u) << c.proto->name;
                EXPECT_STREQ(c.proto->rep.rows[0].name, "errno");
                EXPECT_STREQ(c.proto->rep.rows[1].name, "errno_str");
            }
        }
    }
    for (u32 code = 0; code < 256; code++)
        EXPECT_EQ(seen.count(code) != 0, sd_proto_find(code) != nullptr) << code;
}

// A pread request built with the codec parses against the table's schema;
// one that lacks a field does not.
TEST(CmdTable, SchemaParsesARequest)
{
    blob_buf_t b{};
    ASSERT_EQ(blob_buf_init(&b, 2), 0);
    const u8 fd[8] = {0, 0, 0, 0, 0, 0, 0, 7};
    const u8 len[4] = {0, 0, 0x10, 0};
    const u8 off[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(blobmsg_add_field(&b, 5, "fd", fd, 8), 0);
    ASSERT_EQ(blobmsg_add_field(&b, 6, "len", len, 4), 0);
    u32 n = 0;
    const blobmsg_policy_t *p = sd_cmd_policy(29, &n);
    ASSERT_EQ(n, 3u);
    blob_attr_t *tb[3] = {};
    const u8 *root = static_cast<const u8 *>(static_cast<const void *>(b.buf));
    auto raw = [&] { return ((u32)root[1] << 16 | (u32)root[2] << 8 | root[3]); };
    EXPECT_NE(blobmsg_parse(p, (int)n, tb, (void *)(root + 4), raw() - 4), 0) << "offset missing";
    ASSERT_EQ(blobmsg_add_field(&b, 5, "offset", off, 8), 0);
    root = static_cast<const u8 *>(static_cast<const void *>(b.buf));
    ASSERT_EQ(blobmsg_parse(p, (int)n, tb, (void *)(root + 4), raw() - 4), 0);
    ASSERT_EQ(blobmsg_data_len(tb[1]), 4u);
    EXPECT_EQ(static_cast<const u8 *>(blobmsg_data(tb[1]))[2], 0x10);
    blob_buf_free(&b);
}

int lacking(sd_ctx_t *ctx, sd_req_t *)
{
    srv_cmd_unsupported(ctx);
    return SD_REPLY_NONE;
}
// A login command this server lacks: any body is answered.
const sd_proto_t k_init2 = {SD_CMD_INIT2, "init2", {nullptr, 0}, {nullptr, 0}};
const sd_cmd_t k_probe[] = {{&k_init2, SD_CF_PRELOGIN, SD_RIGHT_NONE, lacking}};

// A frame of command cmd with an empty root.
void send_empty(int fd, u8 cmd)
{
    const u8 f[8] = {'K', 'P', 1, cmd, 0x02, 0, 0, 4};
    (void)!send(fd, f, sizeof(f), MSG_NOSIGNAL);
}

class ServerRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(libnet_init(), 0);
        ASSERT_EQ(libkpmo_init(), 0);
        sd_srv_conf_defaults(&conf_);
        conf_.kpp_server_port = SD_PORT_ANY;
        conf_.kpps_server_port = 0;
        ASSERT_EQ(sd_conf_set_str(&conf_.kpp_server_addr, "127.0.0.1"), 0);
        // Empty init2 frames probe the core: answered by a stand-in row
        // (the real login gives no reply to a request it cannot parse).
        sd_srv_extra_t extra{};
        extra.cmds = SD_CMD_SLICE(k_probe);
        ASSERT_EQ(sd_server_start(&conf_, &extra), 0);
        port_ = (int)kpmo_server_port(0);
        ASSERT_GT(port_, 1);
    }
    void TearDown() override
    {
        kpmo_stop_server();
        sd_conf_free(&conf_);
        libkpmo_exit();
    }
    sd_srv_conf_t conf_{};
    int port_ = 0;
};

// Stopping while clients keep connecting and talking: the listeners close
// first, every session thread is joined, the pool is empty, and nothing
// touches freed memory (the sanitizer build checks that).
TEST_F(ServerRun, StopWhileClientsConnect)
{
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    // One silent session that sits in a read when the stop comes.
    const int idle = kp_test::loopback_connect(port_);
    ASSERT_GE(idle, 0);
    for (int i = 0; i < 4; i++) {
        clients.emplace_back([&] {
            while (!done.load()) {
                const int fd = kp_test::loopback_connect(port_);
                if (fd < 0)
                    continue;
                send_empty(fd, 90); // answered before login, session goes on
                u8 head[8];
                if (recv(fd, head, sizeof(head), MSG_WAITALL) == 8 && head[0] == 'K')
                    answered++;
                close(fd);
            }
        });
    }
    ASSERT_TRUE(kp_test::wait_until([&] { return answered.load() >= 20; }, "20 answered clients"));
    ASSERT_GE(ctx_count(), 1u);
    EXPECT_EQ(kpmo_stop_server(), 0);
    EXPECT_EQ(ctx_count(), 0u);
    EXPECT_EQ(kpmo_stop_server(), 0) << "a second stop does nothing";
    done = true;
    for (auto &t : clients)
        t.join();
    u8 b;
    EXPECT_EQ(recv(idle, &b, 1, 0), 0) << "the idle session was closed";
    close(idle);
    EXPECT_LT(kp_test::loopback_connect(port_), 0) << "the listener is closed";
}

// A stop asked while a start runs (here: before it) ends that start with
// nothing listening; the stop takes the request back, and the next start
// serves.
TEST_F(ServerRun, AStopAskedDuringAStartEndsItAndTheNextStartServes)
{
    EXPECT_EQ(kpmo_stop_server(), 0);
    kpmo_server_stop_ask();
    EXPECT_EQ(sd_server_start(&conf_, nullptr), -1);
    EXPECT_EQ(kpmo_server_port(0), 0u);
    EXPECT_EQ(ctx_count(), 0u);
    EXPECT_EQ(kpmo_stop_server(), 0);
    ASSERT_EQ(sd_server_start(&conf_, nullptr), 0);
    port_ = (int)kpmo_server_port(0);
    ASSERT_GT(port_, 1);
    const int fd = kp_test::loopback_connect(port_);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

// A start and a stop on two threads at once run one after the other: the
// stop never frees what the start is still making (the sanitizer builds
// check that), and once both are done, at most the start's listener is left
// for the last stop.
TEST_F(ServerRun, AStartAndAStopAtOnceLeaveNoHalfServer)
{
    EXPECT_EQ(kpmo_stop_server(), 0);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        int started = 0;
        std::thread start([&] { started = sd_server_start(&conf_, nullptr); });
        EXPECT_EQ(kpmo_stop_server(), 0);
        start.join();
        const int port = (int)kpmo_server_port(0);
        // The stop came first, or cut the start short, or stopped it after.
        EXPECT_TRUE(port == 0 || started == 0) << port << " " << started;
        EXPECT_EQ(kpmo_stop_server(), 0);
        EXPECT_EQ(kpmo_server_port(0), 0u);
        EXPECT_EQ(ctx_count(), 0u);
        if (port != 0) {
            EXPECT_LT(kp_test::loopback_connect(port), 0) << "the listener is closed";
        }
    }
}

// A session ends and leaves the pool when its client goes, or when it sends
// anything but a login command before login.
TEST_F(ServerRun, SessionsLeaveThePool)
{
    const int a = kp_test::loopback_connect(port_);
    const int b = kp_test::loopback_connect(port_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(kp_test::wait_until([] { return ctx_count() == 2; }, "two sessions"));
    close(a);
    send_empty(b, 10); // open before login
    u8 x;
    EXPECT_EQ(recv(b, &x, 1, 0), 0) << "closed without a reply";
    ASSERT_TRUE(kp_test::wait_until([] { return ctx_count() == 0; }, "an empty pool"));
    close(b);
}

// Two stop signals handled on two threads at once: one stop runs, the other
// returns, and nothing is freed twice (the sanitizer build checks that).
TEST_F(ServerRun, TwoStopsAtOnceStopOnce)
{
    const int a = kp_test::loopback_connect(port_);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(kp_test::wait_until([] { return ctx_count() == 1; }, "a session"));
    std::atomic<bool> go{false};
    std::atomic<int> results{0};
    std::vector<std::thread> stops;
    for (int i = 0; i < 2; i++) {
        stops.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            results += kpmo_stop_server() == 0 ? 1 : 0;
        });
    }
    go = true;
    for (auto &t : stops)
        t.join();
    EXPECT_EQ(results.load(), 2);
    EXPECT_EQ(ctx_count(), 0u);
    u8 x;
    EXPECT_EQ(recv(a, &x, 1, 0), 0) << "the session was closed";
    close(a);
}

// The server runs on the record its start was given: the sessions and the
// run-time readers see that record, not the program's, and the stop hands it
// back to its owner untouched.
TEST_F(ServerRun, RunsOnTheRecordItWasGiven)
{
    EXPECT_EQ(sd_srv_conf(), &conf_);
    char *d = kpmo_conf_dump();
    ASSERT_NE(d, nullptr);
    EXPECT_NE(strstr(d, "\nkpp_server_port=1\nkpp_server_addr=127.0.0.1\n"), nullptr) << d;
    os_free(d);

    sd_srv_conf_t other{};
    sd_srv_conf_defaults(&other);
    EXPECT_EQ(sd_server_start(&other, nullptr), -1) << "one server, one record";
    EXPECT_EQ(sd_server_start(&conf_, nullptr), 0) << "already running on it";
    EXPECT_EQ(sd_srv_conf(), &conf_);
    sd_conf_free(&other);

    // A limit only this record has reaches the accepting side.
    kpmo_stop_server();
    conf_.max_clients = 1;
    ASSERT_EQ(sd_server_start(&conf_, nullptr), 0);
    const int port = (int)kpmo_server_port(0);
    const int a = kp_test::loopback_connect(port);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(kp_test::wait_until([] { return ctx_count() == 1; }, "a session"));
    const int b = kp_test::loopback_connect(port, 10000);
    ASSERT_GE(b, 0);
    u8 x;
    EXPECT_EQ(recv(b, &x, 1, 0), 0) << "refused: the record allows one client";
    close(b);
    close(a);

    kpmo_stop_server();
    EXPECT_EQ(sd_srv_conf(), &g_srv_conf);
    EXPECT_STREQ(conf_.kpp_server_addr, "127.0.0.1") << "the caller's record is not freed";
    EXPECT_EQ(conf_.max_clients, 1u);
    d = kpmo_conf_dump();
    ASSERT_NE(d, nullptr);
    EXPECT_NE(strstr(d, "\nkpp_server_port=6688\n"), nullptr) << d;
    os_free(d);
}

} // namespace
