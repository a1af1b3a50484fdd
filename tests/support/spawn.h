// Fresh processes for tests, started with posix_spawn: a test binary has
// threads once any test started one, and a fork of it may copy a lock some
// other thread held into a child that then never gets it. posix_spawn runs
// nothing of ours between the copy and the exec.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace kp_test
{

struct spawn_opts_t {
    int in_fd = -1;         // becomes the child's standard input (-1: ours)
    int out_fd = -1;        // becomes its standard output and error (-1: ours)
    bool own_group = false; // a process group of its own
};

// Starts argv[0] (searched on PATH) with argv; returns once it has run
// exec, or -1 with a test failure.
inline pid_t spawn(const std::vector<std::string> &args, const spawn_opts_t &o = {})
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (o.in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, o.in_fd, 0);
    if (o.out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, o.out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, o.out_fd, 2);
    }
    // Signals start as a fresh program expects them, whatever a test (or
    // the code under test) did to this process's mask and dispositions.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (o.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << strerror(rc);
        return -1;
    }
    return pid;
}

// Collects a child; its wait status.
inline int reap(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

struct run_result_t {
    int status = -1; // wait status
    std::string out; // standard output and error, interleaved as written
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool has(const std::string &text) const { return out.find(text) != std::string::npos; }
};

// Runs argv to its end and collects what it printed. A child still running
// after `limit` is killed and fails the test.
inline run_result_t run(const std::vector<std::string> &args,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    run_result_t r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    spawn_opts_t o;
    o.out_fd = p[1];
    const pid_t pid = spawn(args, o);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return r;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        struct pollfd pfd = {p[0], POLLIN, 0};
        const int n = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << args[0] << " " << (args.size() > 1 ? args[1] : "")
                          << ": still running after " << limit.count() << " ms; printed:\n"
                          << r.out;
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        const ssize_t got = read(p[0], buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(got));
    }
    close(p[0]);
    r.status = reap(pid);
    return r;
}

#ifdef KP_TEST_CHILD
// Runs one command of the test helper program (tests/helpers/kp_test_child.cpp)
// in a process of its own.
inline run_result_t run_child(const std::vector<std::string> &args,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    std::vector<std::string> all{KP_TEST_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, limit);
}
#endif

} // namespace kp_test
