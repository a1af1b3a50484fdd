// The session listing of the debug shell's "show ctx": every session's
// address and the files it holds open, names in their hidden form.
#include <gtest/gtest.h>

#include <string>

#include "cli_server.h"
#include "libkpmo/client/sd_client.h"
#include "libkpmo/server/sd_ctx.h"
#include "libpal/basic/pl_alloc.h"

namespace
{

class CtxList : public kp_test::CliServerTest
{
  protected:
    CtxList() : CliServerTest("ctxlist") {}
    void TearDown() override
    {
        kpmo_stop_server();
        CliServerTest::TearDown();
    }
    std::string listing()
    {
        char *t = ctx_list_text();
        std::string s = t != nullptr ? t : "";
        os_free(t);
        return s;
    }
    verror_t err{};
};

TEST_F(CtxList, SessionsAndTheirOpenFiles)
{
    start_server();
    EXPECT_EQ(listing(), "");
    kpmo_cli_ctx_t *a = kpmo_cli_connect(url().c_str(), nullptr, &err);
    ASSERT_NE(a, nullptr) << verror_msg(&err);
    kpmo_cli_ctx_t *b = kpmo_cli_connect(url().c_str(), nullptr, &err);
    ASSERT_NE(b, nullptr) << verror_msg(&err);
    const std::string f1 = dir_ / "one", f2 = dir_ / "two";
    kpmo_cli_file_t *h1 = kpmo_cli_open(b, f1.c_str(), OS_PF_RW | OS_PF_CREAT);
    kpmo_cli_file_t *h2 = kpmo_cli_open(b, f2.c_str(), OS_PF_RW | OS_PF_CREAT);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    const std::string t = listing();
    // Two sessions, in the pool's order; the files of the one that holds them.
    EXPECT_NE(t.find("ctx[0].ip=[127.0.0.1]\n"), std::string::npos) << t;
    EXPECT_NE(t.find("ctx[1].ip=[127.0.0.1]\n"), std::string::npos) << t;
    const size_t one = t.find("].file=[" + f1 + "]\n"), two = t.find("].file=[" + f2 + "]\n");
    ASSERT_NE(one, std::string::npos) << t;
    ASSERT_NE(two, std::string::npos) << t;
    EXPECT_LT(one, two) << "files in the order they were opened";
    EXPECT_EQ(t.find("ctx[2]"), std::string::npos) << t;
    kpmo_cli_close(h1);
    EXPECT_EQ(listing().find(f1), std::string::npos);
    kpmo_cli_close(h2);
    kpmo_cli_exit(a);
    kpmo_cli_exit(b);
}

} // namespace
