// Failed logins on one connection, and the session's per-feature slots.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "cli_server.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_login/sd_login.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_coding.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace
{

// Sends a password login (init) and reads the reply's errno; -1000 when the
// connection is closed instead.
int try_login(int fd, const char *user, const char *pw)
{
    blob_buf_t b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&b, "user", user);
    blobmsg_add_string(&b, "passwd", pw);
    const u32 word = pl_get_be32(b.buf);
    const u32 len = kpmo_frame_root_len(word);
    std::string f(KPMO_FRAME_HEAD_LEN, '\0');
    kpmo_frame_head_put(reinterpret_cast<u8 *>(f.data()), KPMO_VER_REQUEST, 1, word);
    f.append(static_cast<const char *>(static_cast<const void *>(b.buf)) + 4, len - 4);
    blob_buf_free(&b);
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != (ssize_t)f.size())
        return -1000;
    u8 head[KPMO_FRAME_HEAD_LEN];
    if (recv(fd, head, sizeof(head), MSG_WAITALL) != (ssize_t)sizeof(head))
        return -1000;
    const u32 body = kpmo_frame_root_len(pl_get_be32(head + 4)) - 4;
    std::string reply(body + 4, '\0');
    pl_put_be32(reinterpret_cast<u8 *>(reply.data()), pl_get_be32(head + 4));
    if (recv(fd, reply.data() + 4, body, MSG_WAITALL) != (ssize_t)body)
        return -1000;
    const blobmsg_policy_t pol[] = {{"errno", BLOBMSG_TYPE_INT32}};
    blob_attr_t *tb[1] = {};
    if (blobmsg_parse(pol, 1, tb, reply.data() + 4, body) != 0 || tb[0] == nullptr)
        return -2000;
    return blobmsg_get_i32(tb[0]);
}

class FailedLogins : public kp_test::CliServerTest
{
  protected:
    FailedLogins() : CliServerTest("failed_logins") {}
    void allow_failures(u32 n)
    {
        conf_.login_fails_max = n;
        conf_.login_fail_delay = 0;
    }
};

// A connection that gets it right within the allowed failures is served;
// one that keeps guessing ends after them (the address blocking of the login
// authority comes later).
TEST_F(FailedLogins, ConnectionEndsAfterTheAllowedFailures)
{
    allow_failures(3);
    start_server();
    ASSERT_FALSE(HasFatalFailure());
    const int b = kp_test::loopback_connect(port());
    ASSERT_GE(b, 0);
    for (int i = 0; i < 2; i++)
        EXPECT_GT(try_login(b, kp_test::k_cli_user, "wrong"), 0) << i;
    EXPECT_EQ(try_login(b, kp_test::k_cli_user, kp_test::k_cli_pw), 0);
    close(b);

    const int a = kp_test::loopback_connect(port());
    ASSERT_GE(a, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_GT(try_login(a, kp_test::k_cli_user, "wrong"), 0) << i;
    u8 x;
    EXPECT_EQ(recv(a, &x, 1, 0), 0) << "closed after the third failure";
    close(a);
}

// The client's probe (user ":", no password) precedes every login: it is
// refused, but neither waits, counts towards the end of the connection nor
// warns about a plain password.
TEST_F(FailedLogins, TheProbeIsNoFailedLogin)
{
    allow_failures(2);
    start_server();
    ASSERT_FALSE(HasFatalFailure());
    sd_login_warn_reset(); // the warning comes once per address
    LogCapture cap;
    const int a = kp_test::loopback_connect(port());
    ASSERT_GE(a, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_GT(try_login(a, ":", ""), 0) << i;
    EXPECT_FALSE(cap.contains("password login over plain kpp"));
    EXPECT_EQ(try_login(a, kp_test::k_cli_user, kp_test::k_cli_pw), 0);
    EXPECT_TRUE(cap.contains("password login over plain kpp")) << "a real password login warns";
    close(a);
}

int g_freed;
void free_counter(sd_ctx_t *, void *data)
{
    g_freed += *static_cast<int *>(data);
}
const sd_slot_t k_slot = {"counter", free_counter};

// Data a feature keeps in its slot are freed by the slot's function, when
// replaced and when the session goes.
TEST(SessionSlots, FreedByTheirFunction)
{
    const int idx = sd_slot_register(&k_slot);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(sd_slot_register(&k_slot), idx) << "registered once";
    sd_ctx_t ctx{};
    int one = 1, ten = 10;
    g_freed = 0;
    sd_slot_set(&ctx, idx, &one);
    EXPECT_EQ(sd_slot_get(&ctx, idx), &one);
    sd_slot_set(&ctx, idx, &ten);
    EXPECT_EQ(g_freed, 1) << "the replaced data";
    ctx_item_exit_func(&ctx);
    EXPECT_EQ(g_freed, 11) << "the session's end";
    EXPECT_EQ(sd_slot_get(&ctx, idx), nullptr);
}

} // namespace
