// Many sessions at once on the shared state: aliases, the shell environment,
// options and the registries change while other sessions read them. Run
// under ThreadSanitizer (make tsan) this shows the state is locked; under
// ASan it shows nothing is freed while still in use.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/string/str_buf.h"
#include "libpal/network/os_sock.h"
#include "libsh/libsh.h"
#include "support/loopback.h"

namespace
{

constexpr int k_threads = 8;
constexpr int k_rounds = 150;

std::mutex g_opt_value_lock;
char g_opt_value[32] = "0";

int opt_set(const char *value, char *)
{
    std::lock_guard g(g_opt_value_lock);
    snprintf(g_opt_value, sizeof(g_opt_value), "%s", value);
    return 0;
}

int opt_get(char *buf, u32 size)
{
    std::lock_guard g(g_opt_value_lock);
    return snprintf(buf, size, "%s", g_opt_value);
}

dvar_t g_opt = {"stress.n", 0, "", "stress option", opt_set, opt_get, {}};

char *show_stress()
{
    return nullptr;
}

std::string run(libsh_ctx_t *ctx, str_buf_t *buf, const std::string &line)
{
    str_buf_reset(buf);
    libsh_exec_line(ctx, line.c_str());
    return std::string(buf->data, buf->len);
}

TEST(ShellStress, SessionsChangeSharedStateAtOnce)
{
    libsh_opts_t opts = {"kpmo>"};
    ASSERT_EQ(libsh_init(&opts), 0);
    ASSERT_EQ(libsh_dvar_add(&g_opt), 0);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t, &failures] {
            str_buf_t *buf = str_buf_new();
            libsh_ctx_t *ctx = new libsh_ctx_t;
            libsh_ctx_capture_init(ctx, buf);
            const std::string me = std::to_string(t);
            for (int i = 0; i < k_rounds; ++i) {
                const std::string n = std::to_string(i);
                run(ctx, buf, "STRESS_" + me + "=" + n);
                run(ctx, buf, "alias al" + me + "='echo " + me + "'");
                if (run(ctx, buf, "al" + me + " " + n) != me + " " + n + std::string("\n\0", 2))
                    ++failures;
                char v[64];
                if (libsh_getenv(("STRESS_" + me).c_str(), v, sizeof(v)) != 1 || v != n)
                    ++failures;
                run(ctx, buf, "env;alias;show dvar;help");
                run(ctx, buf, "set stress.n " + n);
                run(ctx, buf, "system3 'echo a|echo b'");
                run(ctx, buf, "unalias al" + me);
                if (i % 10 == 0) {
                    run(ctx, buf, "unset STRESS_" + me);
                    // New registry entries while the others read them.
                    static std::vector<rvar_t> items(k_threads * k_rounds);
                    static std::vector<std::string> names(k_threads * k_rounds);
                    const size_t k = static_cast<size_t>(t * k_rounds + i);
                    names[k] = "stress_" + me + "_" + n;
                    items[k] = {names[k].c_str(), "stress", show_stress};
                    if (libsh_show_add(&items[k]) != 0)
                        ++failures;
                }
            }
            delete ctx;
            str_buf_destroy(buf);
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    char out[4096];
    EXPECT_EQ(libsh_exec_cmd("show stress_3_140", out, sizeof(out)), 0);
    for (int t = 0; t < k_threads; ++t) {
        char v[64];
        EXPECT_EQ(libsh_getenv(("STRESS_" + std::to_string(t)).c_str(), v, sizeof(v)), 1);
        EXPECT_STREQ(v, std::to_string(k_rounds - 1).c_str());
    }
}

// Connection loops side by side, each client checking its own replies.
TEST(ShellStress, ConnectionLoopsAnswerTheirOwnClients)
{
    libsh_opts_t opts = {"kpmo>"};
    ASSERT_EQ(libsh_init(&opts), 0);
    int port = 0;
    const int lfd = kp_test::loopback_listen(0, &port, 16);
    ASSERT_GE(lfd, 0);
    constexpr int k_clients = 6;
    constexpr int k_lines = 60;
    std::vector<std::thread> loops;
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < k_clients; ++c) {
        clients.emplace_back([c, port, &failures] {
            const int fd = kp_test::loopback_connect(port, 30000);
            if (fd < 0) {
                ++failures;
                return;
            }
            const std::string me = std::to_string(c);
            for (int i = 0; i < k_lines; ++i) {
                const std::string n = std::to_string(i);
                const std::string line = "NV" + me + "=" + n + ";alias an" + me + "='echo " + me +
                                         "';an" + me + " " + n + ";show dvar;unalias an" + me +
                                         "\n";
                if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
                    ++failures;
                    break;
                }
                std::string r;
                char ch;
                while (recv(fd, &ch, 1, 0) == 1 && ch != '\0')
                    r += ch;
                if (!r.starts_with(me + " " + n + "\r\n"))
                    ++failures;
            }
            close(fd);
        });
    }
    for (int c = 0; c < k_clients; ++c) {
        const int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ASSERT_GE(sfd, 0);
        loops.emplace_back([sfd] { libsh_loop_run(LIBSH_MODE_NET, os_socket_of(sfd)); });
    }
    for (std::thread &t : clients)
        t.join();
    for (std::thread &t : loops)
        t.join();
    close(lfd);
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
