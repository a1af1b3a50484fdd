// Named pipe pairs against a peer in another process (the test helper
// program), and the checks that keep the pipes private to their user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "libpal/os/os_name_pipe.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

constexpr uid_t kNobody = 65534;

// True while the thread or process behind /proc/<path>/syscall sits in an
// open: a FIFO open waits there for its other end.
bool in_open(const std::string &proc)
{
    const long nr = kp_test::syscall_of(proc);
    return nr == SYS_openat || nr == SYS_open;
}

bool wait_in_open(const std::string &proc, const std::string &what)
{
    return kp_test::wait_until([&] { return in_open(proc); }, what);
}

// An environment variable set for one test and put back after it.
class ScopedEnv
{
  public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    std::optional<std::string> old_;
};

class NamePipe : public ::testing::Test
{
  protected:
    kp_test::TempDir tmp_{"npipe"};
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
    ScopedEnv temp_{"TEMP", nullptr};
    const std::string dir_ = tmp_.path() + "/kpmo-" + std::to_string(geteuid());

    std::string fifo(int end) const { return dir_ + "/p_" + std::to_string(end); }

    static pid_t peer(const char *role, const char *name = "p")
    {
        return kp_test::spawn({KP_TEST_CHILD, "pipe-peer", role, name});
    }
    static void expect_peer_ok(pid_t pid)
    {
        const int st = kp_test::reap(pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "peer status " << st;
    }
    // The client's half of the exchange of the helper's server.
    static void serve(os_name_pipe_srv_t *srv)
    {
        char buf[8] = "";
        ASSERT_EQ(os_name_pipe_srv_read(srv, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        ASSERT_EQ(os_name_pipe_srv_write(srv, "pong", 4), 4);
        // The client closes its end after the answer.
        EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof(buf)), 0);
    }
};

struct order_case_t {
    const char *label;
    bool server_in_child;
    bool server_first;
};

class NamePipeOrder : public NamePipe, public ::testing::WithParamInterface<order_case_t>
{
};

// The side that starts first waits in its open until the other comes.
TEST_P(NamePipeOrder, ConnectsInEitherOrder)
{
    const order_case_t &c = GetParam();
    if (!c.server_in_child) {
        os_name_pipe_srv_t *srv = os_name_pipe_srv_open("p");
        ASSERT_NE(srv, nullptr);
        pid_t child = -1;
        if (c.server_first) {
            std::atomic<pid_t> tid{0};
            std::atomic<int> accepted{-1};
            std::thread t([&] {
                tid = kp_test::this_tid();
                accepted = os_name_pipe_srv_accept(srv);
            });
            ASSERT_TRUE(kp_test::wait_until([&] { return tid.load() > 0; }, "the thread"));
            const bool blocked =
                wait_in_open("/proc/self/task/" + std::to_string(tid.load()), "the server's open");
            child = peer("cli");
            t.join();
            ASSERT_TRUE(blocked);
            ASSERT_EQ(accepted.load(), 1);
        } else {
            child = peer("cli");
            ASSERT_GT(child, 0);
            ASSERT_TRUE(wait_in_open("/proc/" + std::to_string(child), "the client's open"));
            ASSERT_EQ(os_name_pipe_srv_accept(srv), 1);
        }
        serve(srv);
        EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
        expect_peer_ok(child);
        return;
    }

    os_name_pipe_cli_t *cli = nullptr;
    pid_t child = -1;
    if (c.server_first) {
        child = peer("srv");
        ASSERT_GT(child, 0);
        // The FIFOs first: the server also opens its folder before them.
        struct stat st;
        ASSERT_TRUE(kp_test::wait_until(
            [&] {
                return lstat(fifo(1).c_str(), &st) == 0 &&
                       in_open("/proc/" + std::to_string(child));
            },
            "the server's open"));
        cli = os_name_pipe_cli_open("p");
    } else {
        // A client finds no pipe before some server made the FIFOs.
        os_name_pipe_srv_close(os_name_pipe_srv_open("p"));
        std::atomic<pid_t> tid{0};
        std::thread t([&] {
            tid = kp_test::this_tid();
            cli = os_name_pipe_cli_open("p");
        });
        ASSERT_TRUE(kp_test::wait_until([&] { return tid.load() > 0; }, "the thread"));
        const bool blocked =
            wait_in_open("/proc/self/task/" + std::to_string(tid.load()), "the client's open");
        child = peer("srv");
        t.join();
        ASSERT_TRUE(blocked);
    }
    ASSERT_NE(cli, nullptr);
    char buf[8] = "";
    ASSERT_EQ(os_name_pipe_cli_write(cli, "ping", 4), 4);
    ASSERT_EQ(os_name_pipe_cli_read(cli, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(os_name_pipe_cli_close(cli), 0);
    expect_peer_ok(child);
}

INSTANTIATE_TEST_SUITE_P(Orders, NamePipeOrder,
                         ::testing::Values(order_case_t{"ServerHereFirst", false, true},
                                           order_case_t{"ServerHereSecond", false, false},
                                           order_case_t{"ServerInChildFirst", true, true},
                                           order_case_t{"ServerInChildSecond", true, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// A client's close ends the server's data; the server closes, opens the same
// FIFOs again and serves the next client.
TEST_F(NamePipe, ClientCloseGivesEndOfDataThenReaccept)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        os_name_pipe_srv_t *srv = os_name_pipe_srv_open("p");
        ASSERT_NE(srv, nullptr);
        const pid_t child = peer("cli");
        ASSERT_EQ(os_name_pipe_srv_accept(srv), 1);
        EXPECT_EQ(os_name_pipe_srv_check(srv), 0);
        serve(srv);
        expect_peer_ok(child);
        // Nobody reads "_1" any more.
        errno = 0;
        EXPECT_EQ(os_name_pipe_srv_write(srv, "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
        struct stat st;
        EXPECT_EQ(lstat(fifo(0).c_str(), &st), 0);
        EXPECT_EQ(lstat(fifo(1).c_str(), &st), 0);
    }
}

// After a renewal the connected client keeps its FIFOs, while a client that
// comes later waits in its open for the next accept: its bytes never reach
// the connected session, which still ends on its own client's close.
TEST_F(NamePipe, RenewedNamesKeepALaterClientOutOfTheSession)
{
    os_name_pipe_srv_t *srv = os_name_pipe_srv_open("p");
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(os_name_pipe_srv_renew(srv), -1); // nothing connected yet
    std::atomic<int> accepted{-1};
    std::thread acc([&] { accepted = os_name_pipe_srv_accept(srv); });
    os_name_pipe_cli_t *first = os_name_pipe_cli_open("p");
    acc.join();
    ASSERT_EQ(accepted.load(), 1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(os_name_pipe_srv_renew(srv), 0);
    for (int end : {0, 1}) {
        struct stat st;
        ASSERT_EQ(lstat(fifo(end).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(lstat((fifo(end) + ".new").c_str(), &st), -1);
    }

    std::atomic<pid_t> tid{0};
    os_name_pipe_cli_t *second = nullptr;
    std::thread later([&] {
        tid = kp_test::this_tid();
        second = os_name_pipe_cli_open("p");
        if (second)
            os_name_pipe_cli_write(second, "late", 4);
    });
    ASSERT_TRUE(kp_test::wait_until([&] { return tid.load() > 0; }, "the thread"));
    const bool waits =
        wait_in_open("/proc/self/task/" + std::to_string(tid.load()), "the later client's open");

    char buf[8] = "";
    EXPECT_EQ(os_name_pipe_cli_write(first, "ping", 4), 4);
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(os_name_pipe_srv_write(srv, "pong", 4), 4);
    EXPECT_EQ(os_name_pipe_cli_read(first, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(os_name_pipe_cli_close(first), 0);
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof(buf)), 0);

    EXPECT_EQ(os_name_pipe_srv_wait_connect(srv), 0);
    later.join();
    EXPECT_TRUE(waits);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(os_name_pipe_srv_read(srv, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    EXPECT_EQ(os_name_pipe_cli_close(second), 0);
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof(buf)), 0);
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
}

// A client that must not wait opens the pair only while a server waits for
// a client there, and releases that server.
TEST_F(NamePipe, TryOpenNeverWaits)
{
    errno = 0;
    EXPECT_EQ(os_name_pipe_cli_try_open("p"), nullptr); // no FIFOs
    EXPECT_EQ(errno, ENOENT);
    os_name_pipe_srv_t *srv = os_name_pipe_srv_open("p");
    ASSERT_NE(srv, nullptr);
    errno = 0;
    EXPECT_EQ(os_name_pipe_cli_try_open("p"), nullptr); // nobody waits
    EXPECT_EQ(errno, ENXIO);

    std::atomic<pid_t> tid{0};
    std::atomic<int> accepted{-1};
    std::thread acc([&] {
        tid = kp_test::this_tid();
        accepted = os_name_pipe_srv_accept(srv);
    });
    ASSERT_TRUE(kp_test::wait_until([&] { return tid.load() > 0; }, "the thread"));
    const bool waits =
        wait_in_open("/proc/self/task/" + std::to_string(tid.load()), "the server's open");
    os_name_pipe_cli_t *cli = os_name_pipe_cli_try_open("p");
    acc.join();
    EXPECT_TRUE(waits);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(accepted.load(), 1);
    ASSERT_EQ(os_name_pipe_cli_write(cli, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(os_name_pipe_srv_read(srv, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(os_name_pipe_cli_close(cli), 0);
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
}

// The folder and the FIFOs get exact private modes whatever the creation
// mask, and a FIFO of ours left wider by an older run is narrowed.
TEST_F(NamePipe, FolderAndFifosArePrivateWhateverTheMask)
{
    for (mode_t mask : {mode_t(0), mode_t(0277), mode_t(022)}) {
        SCOPED_TRACE(mask);
        kp_test::remove_tree(dir_);
        const mode_t old = umask(mask);
        os_name_pipe_srv_t *srv = os_name_pipe_srv_open("p");
        umask(old);
        ASSERT_NE(srv, nullptr);
        os_name_pipe_srv_close(srv);
        struct stat st;
        ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        for (int end : {0, 1}) {
            ASSERT_EQ(lstat(fifo(end).c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, geteuid());
        }
    }
    ASSERT_EQ(chmod(fifo(1).c_str(), 0666), 0);
    os_name_pipe_srv_close(os_name_pipe_srv_open("p"));
    struct stat st;
    ASSERT_EQ(lstat(fifo(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    char buf[4096];
    ASSERT_EQ(os_name_pipe_tmp_dir(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), dir_);
}

// TMPDIR first, then TEMP, then /tmp: the server and a client started with
// the same environment meet in the same folder.
TEST_F(NamePipe, FolderFollowsTheEnvironment)
{
    kp_test::TempDir other("npipe_temp");
    char buf[4096];
    {
        ScopedEnv t("TEMP", other.path().c_str());
        ASSERT_EQ(os_name_pipe_tmp_dir(buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), dir_);
        ScopedEnv d("TMPDIR", nullptr);
        ASSERT_EQ(os_name_pipe_tmp_dir(buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), other.path() + "/kpmo-" + std::to_string(geteuid()));
    }
    ScopedEnv d("TMPDIR", nullptr);
    ASSERT_EQ(os_name_pipe_tmp_dir(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), "/tmp/kpmo-" + std::to_string(geteuid()));
}

struct planted_case_t {
    const char *label;
    bool needs_root;
    bool client_refused_too; // else the client would wait on an end of ours
    void (*plant)(const std::string &dir, const std::string &outside);
};

void mkdir_private(const std::string &dir)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
}

const planted_case_t kPlanted[] = {
    {"SymlinkToFile", false, true,
     [](const std::string &dir, const std::string &outside) {
         mkdir_private(dir);
         ASSERT_EQ(symlink((outside + "/victim").c_str(), (dir + "/p_0").c_str()), 0);
     }},
    {"SymlinkToOwnFifo", false, false,
     [](const std::string &dir, const std::string &outside) {
         mkdir_private(dir);
         ASSERT_EQ(mkfifo((outside + "/fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink((outside + "/fifo").c_str(), (dir + "/p_1").c_str()), 0);
     }},
    {"RegularFile", false, true,
     [](const std::string &dir, const std::string &) {
         mkdir_private(dir);
         std::ofstream(dir + "/p_0") << "x";
     }},
    {"FifoOfAnotherOwner", true, true,
     [](const std::string &dir, const std::string &) {
         mkdir_private(dir);
         ASSERT_EQ(mkfifo((dir + "/p_0").c_str(), 0600), 0);
         ASSERT_EQ(chown((dir + "/p_0").c_str(), kNobody, kNobody), 0);
     }},
    {"WorldWritableFolder", false, true,
     [](const std::string &dir, const std::string &) {
         mkdir_private(dir);
         ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
     }},
    {"GroupReadableFolder", false, true,
     [](const std::string &dir, const std::string &) {
         mkdir_private(dir);
         ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
     }},
    {"FolderOfAnotherOwner", true, true,
     [](const std::string &dir, const std::string &) {
         mkdir_private(dir);
         ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
     }},
    {"FolderIsSymlink", false, true,
     [](const std::string &dir, const std::string &outside) {
         mkdir_private(outside + "/real");
         ASSERT_EQ(symlink((outside + "/real").c_str(), dir.c_str()), 0);
     }},
    {"FolderIsFile", false, true,
     [](const std::string &dir, const std::string &) { std::ofstream(dir) << "x"; }},
};

class NamePipePlanted : public NamePipe, public ::testing::WithParamInterface<planted_case_t>
{
};

// Whatever another user could have put in the way is refused with a log
// line, and the thing planted is left as it was.
TEST_P(NamePipePlanted, IsRefused)
{
    const planted_case_t &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    kp_test::TempDir outside("npipe_out");
    std::ofstream(outside.path() + "/victim") << "keep";
    c.plant(dir_, outside.path());
    if (HasFatalFailure())
        return;

    LogCapture cap;
    errno = 0;
    EXPECT_EQ(os_name_pipe_srv_open("p"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "refused"));
    if (c.client_refused_too) {
        errno = 0;
        EXPECT_EQ(os_name_pipe_cli_open("p"), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
    std::ifstream v(outside.path() + "/victim");
    std::string text;
    v >> text;
    EXPECT_EQ(text, "keep");
    struct stat st;
    ASSERT_EQ(lstat(outside.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the folder a link pointed to is unchanged";
}

INSTANTIATE_TEST_SUITE_P(Cases, NamePipePlanted, ::testing::ValuesIn(kPlanted),
                         [](const auto &info) { return std::string(info.param.label); });

// A name is a file name inside the folder, nothing that leads out of it.
TEST_F(NamePipe, NamesOutsideTheFolderAreRefused)
{
    LogCapture cap;
    for (const char *name : {"", ".", "..", "../p", "a/b"}) {
        SCOPED_TRACE(name);
        cap.clear();
        errno = 0;
        EXPECT_EQ(os_name_pipe_srv_open(name), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(os_name_pipe_cli_open(name), nullptr);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "pipe name [" + std::string(name) + "] refused"));
    }
    EXPECT_EQ(os_name_pipe_srv_open(nullptr), nullptr);
    struct stat st;
    EXPECT_NE(lstat((tmp_.path() + "/p_0").c_str(), &st), 0);
}

// With no server ever started there is nothing to wait for.
TEST_F(NamePipe, ClientWithoutFifosFailsAtOnce)
{
    os_name_pipe_srv_close(os_name_pipe_srv_open("other"));
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(os_name_pipe_cli_open("p"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "os_file_open [" + fifo(0) + "] error: "));
}

// A server end that never connected has no descriptor to close, least of
// all standard input.
TEST_F(NamePipe, CloseOfUnconnectedEndLeavesDescriptorZero)
{
    const int saved = dup(0);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    ASSERT_EQ(dup2(null_fd, 0), 0);
    os_name_pipe_srv_t *srv = os_name_pipe_srv_open("p");
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(os_name_pipe_srv_read(srv, nullptr, 0), -1);
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    close(null_fd);
    EXPECT_EQ(os_unsupported(), -1);
}

} // namespace
