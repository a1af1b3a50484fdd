// The poller against real sockets: unix pairs, loopback TCP with a python3
// peer, a refused connect, signals, and a second thread changing the set
// while the first waits.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_time.h"
#include "libpal/network/os_poller.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace
{

struct delivery_t {
    int fd;
    u32 events;
    void *user;
};

// What the callbacks saw; the poller's priv points here.
struct recorder_t {
    std::mutex mu;
    std::vector<delivery_t> got;
    // Run inside the callback, e.g. to change the set.
    void (*also)(os_poller_t *, const delivery_t &) = nullptr;

    std::vector<delivery_t> take()
    {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(got, {});
    }
};

int record(os_poller_t *p, const os_poller_object_t *obj, u32 events, void *user)
{
    auto *r = static_cast<recorder_t *>(os_poller_priv(p));
    const delivery_t d{os_socket_fd(obj->handle), events, user};
    EXPECT_EQ(obj->type, OS_POLLER_OBJECT_SOCK);
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->got.push_back(d);
    }
    if (r->also)
        r->also(p, d);
    return 0;
}

os_poller_object_t sock_obj(int fd)
{
    return {OS_POLLER_OBJECT_SOCK, os_socket_of(fd)};
}

// A connected unix stream pair, closed at the end of the scope.
struct pair_t {
    int fd[2] = {-1, -1};
    pair_t()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    }
    ~pair_t()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    pair_t(const pair_t &) = delete;
    pair_t &operator=(const pair_t &) = delete;
};

bool in_select(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
    return nr == SYS_select || nr == SYS_pselect6;
}

class Poller : public ::testing::Test
{
  protected:
    recorder_t rec_;
    os_poller_t *p_ = os_poller_init(&rec_);

    void TearDown() override
    {
        if (p_)
            os_poller_exit(p_);
    }

    // One wait that must deliver exactly one event; that event.
    delivery_t wait_one()
    {
        const int rc = os_poller_wait(p_, record, 30000);
        const auto got = rec_.take();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(got.size(), 1u);
        return got.size() == 1 ? got[0] : delivery_t{-1, 0, nullptr};
    }

    // Runs one wait on another thread, blocked in select before `act`
    // runs. A wait that has not ended once act ran is killed and fails.
    int wait_elsewhere(int timeout_ms, const std::function<void(pthread_t)> &act)
    {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        int rc = -2;
        std::thread t([&] {
            tid = kp_test::this_tid();
            rc = os_poller_wait(p_, record, timeout_ms);
            done = true;
        });
        const bool blocked = kp_test::wait_until(
            [&] { return tid.load() > 0 && in_select(tid.load()); }, "the wait to block");
        if (blocked)
            act(t.native_handle());
        const bool ended = kp_test::wait_until([&] { return done.load(); }, "the wait to end");
        if (!ended)
            os_poller_kill(p_);
        t.join();
        return ended ? rc : -3;
    }
};

TEST_F(Poller, NewPollerReportsNothing)
{
    ASSERT_NE(p_, nullptr);
    EXPECT_EQ(os_poller_priv(p_), &rec_);
    EXPECT_EQ(os_poller_type(p_), OS_POLLER_TYPE_SELECT);
    EXPECT_EQ(os_poller_support(p_, 0x23), 1);
    EXPECT_EQ(os_poller_support(p_, 0x1), 1);
    EXPECT_EQ(os_poller_support(p_, 0x4), 0);
    EXPECT_EQ(os_poller_support(p_, OS_POLLER_ERROR), 0);
    os_poller_attach(p_);
    const u64 start = os_clock_ms();
    EXPECT_EQ(os_poller_wait(p_, record, 50), 0);
    EXPECT_GE(os_clock_ms() - start, 50u);
    EXPECT_TRUE(rec_.take().empty());
}

TEST_F(Poller, SpakWakesWithoutCallback)
{
    os_poller_spak(p_);
    EXPECT_EQ(os_poller_wait(p_, record, 30000), 0);
    EXPECT_EQ(wait_elsewhere(-1, [&](pthread_t) { os_poller_spak(p_); }), 0);
    EXPECT_TRUE(rec_.take().empty());
}

TEST_F(Poller, KillEndsTheNextWaitOrTheRunningOne)
{
    os_poller_kill(p_);
    EXPECT_EQ(os_poller_wait(p_, record, 30000), -1);
    EXPECT_EQ(wait_elsewhere(-1, [&](pthread_t) { os_poller_kill(p_); }), -1);
    EXPECT_TRUE(rec_.take().empty());
}

// Re-registering sets exactly the bits asked for: a socket moved to write
// only no longer wakes for the data waiting on it.
TEST_F(Poller, InsertAndModifySetExactlyTheBitsAsked)
{
    pair_t s;
    ASSERT_EQ(write(s.fd[1], "x", 1), 1);
    const os_poller_object_t o = sock_obj(s.fd[0]);
    int tag = 0;
    struct step_t {
        int (*op)(os_poller_t *, const os_poller_object_t *, u32, void *);
        u32 events;
        u32 delivered;
    };
    for (const step_t &st : {step_t{os_poller_insert, 0x1, 0x1}, step_t{os_poller_insert, 0x2, 0x2},
                             step_t{os_poller_insert, 0x3, 0x3}, step_t{os_poller_modify, 0x2, 0x2},
                             step_t{os_poller_modify, 0x1, 0x1}}) {
        SCOPED_TRACE(st.events);
        ASSERT_EQ(st.op(p_, &o, st.events, &tag), 1);
        const delivery_t got = wait_one();
        EXPECT_EQ(got.fd, s.fd[0]);
        EXPECT_EQ(got.events, st.delivered);
        EXPECT_EQ(got.user, &tag);
    }
    EXPECT_EQ(os_poller_remove(p_, &o), 1);
    EXPECT_EQ(os_poller_wait(p_, record, 50), 0);
    EXPECT_EQ(os_poller_remove(p_, &o), 1) << "an unregistered descriptor is no failure";
}

// A descriptor first registered by modify, above every one before, is
// still handed to select.
TEST_F(Poller, ModifyOfANewHigherDescriptorIsWatched)
{
    pair_t s;
    ASSERT_EQ(write(s.fd[1], "x", 1), 1);
    const int high = std::max(s.fd[0], s.fd[1]);
    const os_poller_object_t o = sock_obj(high);
    ASSERT_EQ(os_poller_modify(p_, &o, OS_POLLER_WRITE, nullptr), 1);
    const delivery_t got = wait_one();
    EXPECT_EQ(got.fd, high);
}

TEST_F(Poller, OneShotIsDeliveredOnceThenUnregistered)
{
    pair_t s;
    ASSERT_EQ(write(s.fd[1], "x", 1), 1);
    const os_poller_object_t o = sock_obj(s.fd[0]);
    ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_READ | OS_POLLER_ONESHOT, nullptr), 1);
    const delivery_t got = wait_one();
    EXPECT_EQ(got.events, OS_POLLER_READ);
    // Still readable, but no longer registered.
    EXPECT_EQ(os_poller_wait(p_, record, 50), 0);
    EXPECT_TRUE(rec_.take().empty());
}

// A peer of its own on loopback: the listening socket reports the pending
// connection, the accepted one its data, once (one-shot).
TEST_F(Poller, LoopbackTcpWithPythonPeer)
{
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    const os_poller_object_t lo = sock_obj(lfd);
    ASSERT_EQ(os_poller_insert(p_, &lo, OS_POLLER_READ, nullptr), 1);

    const char *script = "import socket, sys\n"
                         "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                         "s.sendall(b'hello')\n"
                         "assert s.recv(2) == b'go'\n"
                         "s.sendall(b'more')\n"
                         "sys.exit(0 if s.recv(3) == b'bye' else 1)\n";
    const pid_t peer = kp_test::spawn({"python3", "-c", script, std::to_string(ntohs(a.sin_port))});
    ASSERT_GT(peer, 0);

    const delivery_t conn = wait_one();
    EXPECT_EQ(conn.fd, lfd);
    EXPECT_EQ(conn.events, OS_POLLER_READ);
    const int cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(cfd, 0);
    ASSERT_EQ(os_poller_remove(p_, &lo), 1);

    int tag = 7;
    const os_poller_object_t co = sock_obj(cfd);
    ASSERT_EQ(os_poller_insert(p_, &co, OS_POLLER_READ | OS_POLLER_ONESHOT, &tag), 1);
    const delivery_t got = wait_one();
    EXPECT_EQ(got.fd, cfd);
    EXPECT_EQ(got.events, OS_POLLER_READ);
    EXPECT_EQ(got.user, &tag);
    std::string text;
    while (text.size() < 5) {
        char buf[8];
        const ssize_t n = recv(cfd, buf, sizeof(buf), 0);
        if (n > 0)
            text.append(buf, size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
        else {
            pollfd pf{cfd, POLLIN, 0};
            poll(&pf, 1, 30000);
        }
    }
    EXPECT_EQ(text, "hello");

    ASSERT_EQ(send(cfd, "go", 2, 0), 2);
    pollfd pf{cfd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 30000), 1) << "the peer's second message";
    EXPECT_EQ(os_poller_wait(p_, record, 50), 0) << "the one-shot entry is gone";
    EXPECT_TRUE(rec_.take().empty());
    ASSERT_EQ(send(cfd, "bye", 3, 0), 3);
    const int st = kp_test::reap(peer);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    close(cfd);
    close(lfd);
}

// A connect refused by the far end comes with its error, and the error is
// taken from the socket.
TEST_F(Poller, RefusedConnectIsDeliveredWithError)
{
    // A port nobody listens on: bound for a moment, then released.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    close(probe);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        GTEST_SKIP() << "connect ended at once: " << strerror(errno);
    }
    const os_poller_object_t o = sock_obj(fd);
    ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_WRITE, nullptr), 1);
    const delivery_t got = wait_one();
    EXPECT_EQ(got.events & (OS_POLLER_ERROR | OS_POLLER_WRITE), OS_POLLER_ERROR | OS_POLLER_WRITE);
    int err = -1;
    socklen_t len = sizeof(err);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0);
    close(fd);
}

// The table holds one entry per descriptor: re-registering counts nothing,
// and once every descriptor select can hold is registered, the next is
// refused while replacing an entry still works.
TEST_F(Poller, TableHoldsEveryDescriptorOnceAndNoMore)
{
    LogCapture cap;
    os_poller_t *p = os_poller_init(nullptr);
    ASSERT_NE(p, nullptr);
    // Only registered, never waited on: the numbers need not be open.
    for (int i = 0; i < 1100; i++) {
        const os_poller_object_t o = sock_obj(900);
        ASSERT_EQ(os_poller_insert(p, &o, OS_POLLER_READ, nullptr), 1) << i;
    }
    for (int fd = 0; fd < OS_POLLER_MAX; fd++) {
        const os_poller_object_t o = sock_obj(fd);
        ASSERT_EQ(os_poller_insert(p, &o, OS_POLLER_READ, nullptr), 1) << fd;
    }
    const os_poller_object_t next = sock_obj(OS_POLLER_MAX);
    EXPECT_EQ(os_poller_insert(p, &next, OS_POLLER_READ, nullptr), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "descriptor 1024 refused"));
    const os_poller_object_t again = sock_obj(900);
    EXPECT_EQ(os_poller_insert(p, &again, OS_POLLER_WRITE, nullptr), 1);
    EXPECT_EQ(os_poller_remove(p, &again), 1);
    EXPECT_EQ(os_poller_remove(p, &again), 1);
    EXPECT_EQ(os_poller_insert(p, &again, OS_POLLER_READ, nullptr), 1);
    os_poller_exit(p);
}

// A descriptor select's sets cannot hold is refused, never written past
// them, and the poller goes on serving the others.
TEST_F(Poller, DescriptorAboveTheSetsIsRefused)
{
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur <= 1500) {
        rlimit more = rl;
        more.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2048);
        if (more.rlim_cur <= 1500 || setrlimit(RLIMIT_NOFILE, &more) != 0)
            GTEST_SKIP() << "cannot open descriptor 1500";
    }
    pair_t s;
    ASSERT_EQ(dup3(s.fd[0], 1500, O_CLOEXEC), 1500);
    ASSERT_EQ(write(s.fd[1], "x", 1), 1);
    LogCapture cap;
    const os_poller_object_t big = sock_obj(1500);
    EXPECT_EQ(os_poller_insert(p_, &big, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_modify(p_, &big, OS_POLLER_READ, nullptr), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "descriptor 1500 refused"));
    const os_poller_object_t o = sock_obj(s.fd[0]);
    ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_READ, nullptr), 1);
    const delivery_t got = wait_one();
    EXPECT_EQ(got.fd, s.fd[0]);
    close(1500);
    setrlimit(RLIMIT_NOFILE, &rl);
}

std::atomic<int> g_usr1{0};

// A signal that lands in select ends the wait with 0.
TEST_F(Poller, SignalDuringSelectReturnsZero)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) { g_usr1++; };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_usr1 = 0;
    EXPECT_EQ(wait_elsewhere(-1, [](pthread_t t) { pthread_kill(t, SIGUSR1); }), 0);
    EXPECT_EQ(g_usr1.load(), 1);
    EXPECT_TRUE(rec_.take().empty());
    sigaction(SIGUSR1, &old, nullptr);
}

// A descriptor registered by another thread while the wait blocks is
// watched at once, with no wake-up from the caller.
TEST_F(Poller, InsertFromAnotherThreadReachesTheWait)
{
    pair_t s;
    ASSERT_EQ(write(s.fd[1], "x", 1), 1);
    int tag = 0;
    const int rc = wait_elsewhere(-1, [&](pthread_t) {
        const os_poller_object_t o = sock_obj(s.fd[0]);
        EXPECT_EQ(os_poller_insert(p_, &o, OS_POLLER_READ, &tag), 1);
    });
    EXPECT_EQ(rc, 1);
    const auto got = rec_.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fd, s.fd[0]);
    EXPECT_EQ(got[0].user, &tag);
}

bool in_futex(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
    return nr == SYS_futex;
}

// Holds the waiting thread in the moment between taking its sets and
// entering select, once, until released.
struct hold_t {
    std::mutex mu;
    std::condition_variable cv;
    int state = 0; // 1 armed, 2 holding, 3 released
} g_hold;

void hold_before_select()
{
    std::unique_lock<std::mutex> g(g_hold.mu);
    if (g_hold.state != 1)
        return;
    g_hold.state = 2;
    g_hold.cv.notify_all();
    g_hold.cv.wait(g, [] { return g_hold.state == 3; });
}

// The owner of a descriptor closes it as soon as remove returns, as a
// listener's stop does. A select that took it into its sets just before
// must have ended by then: a descriptor closed under select() fails the
// whole wait (EBADF, logged as an error).
TEST_F(Poller, RemoveReturnsOnceNoSelectHoldsTheDescriptor)
{
    LogCapture cap;
    pair_t gone, other;
    int tag = 0;
    for (int fd : {gone.fd[0], other.fd[0]}) {
        const os_poller_object_t o = sock_obj(fd);
        ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_READ, &tag), 1);
    }
    g_hold.state = 1;
    g_os_poller_select_hook = hold_before_select;
    std::atomic<bool> waited{false};
    int rc = -2;
    std::thread waiter([&] {
        rc = os_poller_wait(p_, record, -1);
        waited = true;
    });
    ASSERT_TRUE(kp_test::wait_until(
        [] {
            std::lock_guard<std::mutex> g(g_hold.mu);
            return g_hold.state == 2;
        },
        "the wait to take its sets"));
    std::atomic<pid_t> tid{0};
    std::atomic<bool> closed{false};
    std::thread owner([&] {
        tid = kp_test::this_tid();
        const os_poller_object_t o = sock_obj(gone.fd[0]);
        EXPECT_EQ(os_poller_remove(p_, &o), 1);
        close(gone.fd[0]);
        gone.fd[0] = -1;
        closed = true;
    });
    // The removal either returned (and the owner closed), or waits.
    EXPECT_TRUE(kp_test::wait_until([&] { return closed || (tid > 0 && in_futex(tid)); },
                                    "the removal to return or to wait"));
    {
        std::lock_guard<std::mutex> g(g_hold.mu);
        g_hold.state = 3;
    }
    g_hold.cv.notify_all();
    owner.join();
    ASSERT_EQ(write(other.fd[1], "x", 1), 1);
    if (!kp_test::wait_until([&] { return waited.load(); }, "the wait to end"))
        os_poller_kill(p_);
    waiter.join();
    g_os_poller_select_hook = nullptr;
    EXPECT_EQ(rc, 1);
    const auto got = rec_.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fd, other.fd[0]);
    EXPECT_FALSE(cap.contains("select error"));
}

// A callback that removes another ready descriptor keeps its event from
// being delivered: its owner may already have freed the user data.
TEST_F(Poller, RemovedBeforeDeliveryIsNotDelivered)
{
    pair_t a, b;
    const int first = std::min(a.fd[0], b.fd[0]), second = std::max(a.fd[0], b.fd[0]);
    static int s_second;
    s_second = second;
    rec_.also = [](os_poller_t *p, const delivery_t &) {
        const os_poller_object_t o = sock_obj(s_second);
        os_poller_remove(p, &o);
    };
    for (int fd : {first, second}) {
        const os_poller_object_t o = sock_obj(fd);
        ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_WRITE, nullptr), 1);
    }
    const delivery_t got = wait_one();
    EXPECT_EQ(got.fd, first);
}

// More ready descriptors than one pass holds: the first pass delivers its
// limit and says so, the next call the rest.
TEST_F(Poller, ReadyBeyondOnePassComeInTheNextCall)
{
    std::vector<std::unique_ptr<pair_t>> pairs;
    std::set<int> want;
    for (int i = 0; i < 260; i++) {
        pairs.push_back(std::make_unique<pair_t>());
        for (int fd : pairs.back()->fd) {
            ASSERT_LT(fd, OS_POLLER_MAX);
            const os_poller_object_t o = sock_obj(fd);
            ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_WRITE | OS_POLLER_ONESHOT, nullptr), 1);
            want.insert(fd);
        }
    }
    LogCapture cap;
    ASSERT_EQ(os_poller_wait(p_, record, 30000), OS_POLLER_EVENTS_MAX);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "eventn < pl_arrayn(poller_events)"));
    ASSERT_EQ(os_poller_wait(p_, record, 30000), 520 - OS_POLLER_EVENTS_MAX);
    EXPECT_EQ(os_poller_wait(p_, record, 50), 0);
    std::set<int> seen;
    for (const delivery_t &d : rec_.take()) {
        EXPECT_EQ(d.events, OS_POLLER_WRITE);
        seen.insert(d.fd);
    }
    EXPECT_EQ(seen, want);
}

// The socket descriptors open in this process.
std::set<int> socket_fds()
{
    std::set<int> out;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d ? readdir(d) : nullptr) {
        char link[64] = "";
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof(link) - 1) > 0 &&
            std::string(link).rfind("socket:", 0) == 0)
            out.insert(atoi(e->d_name));
    }
    if (d)
        closedir(d);
    return out;
}

// A wake-up pair whose far end is gone is rebuilt, and the new one wakes
// and kills.
TEST_F(Poller, BrokenWakeUpPairIsRebuilt)
{
    const std::set<int> before = socket_fds();
    os_poller_t *p = os_poller_init(&rec_);
    ASSERT_NE(p, nullptr);
    std::vector<int> wake;
    for (int fd : socket_fds())
        if (!before.count(fd))
            wake.push_back(fd);
    ASSERT_EQ(wake.size(), 2u);
    for (int fd : wake)
        ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    LogCapture cap;
    EXPECT_EQ(os_poller_wait(p, record, 30000), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "recv ret=0 error: "));
    os_poller_spak(p);
    EXPECT_EQ(os_poller_wait(p, record, 30000), 0);
    os_poller_kill(p);
    EXPECT_EQ(os_poller_wait(p, record, 30000), -1);
    EXPECT_TRUE(rec_.take().empty());
    os_poller_exit(p);
}

// Objects that are not sockets, and missing arguments, are refused with a
// check line.
TEST_F(Poller, NonSocketObjectsAndMissingArgumentsAreRefused)
{
    LogCapture cap;
    const os_poller_object_t proc = {OS_POLLER_OBJECT_PROC, os_socket_of(3)};
    EXPECT_EQ(os_poller_insert(p_, &proc, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_modify(p_, &proc, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_remove(p_, &proc), 0);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "expr[object->type != OS_POLLER_OBJECT_PROC]"), 3u);
    EXPECT_EQ(os_poller_insert(p_, nullptr, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_wait(p_, nullptr, 0), -1);
    EXPECT_EQ(os_poller_wait(nullptr, record, 0), -1);
    EXPECT_EQ(os_poller_insert(nullptr, &proc, OS_POLLER_READ, nullptr), 0);
    os_poller_spak(nullptr);
    os_poller_kill(nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "chk_assert failed"));
}

} // namespace
