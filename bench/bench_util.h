// Helpers shared by the benchmark programs.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace kp_bench
{

// Starts argv[0] (searched on PATH) with in_fd and out_fd (when not -1) as
// its standard input and its standard output and error; its pid, or -1.
inline pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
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

inline std::vector<std::string> &scratch_files()
{
    static std::vector<std::string> files;
    return files;
}

inline void remove_scratch_files()
{
    for (const auto &p : scratch_files())
        unlink(p.c_str());
}

// Path of a scratch file in $KP_BENCH_TMP (else /tmp), removed when the
// program ends.
inline std::string scratch_path(const std::string &name)
{
    const char *t = getenv("KP_BENCH_TMP");
    std::string p = std::string(t && *t ? t : "/tmp") + "/" + name;
    if (scratch_files().empty())
        atexit(remove_scratch_files);
    scratch_files().push_back(p);
    return p;
}

// Seconds one call of fn takes.
template <typename Fn> double time_one(Fn &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Runs the project's and the reference's work in turns, one call each per
// iteration, on the same buffers; the order swaps every iteration so neither
// side always runs right after the other (warm caches, clock changes, dirty
// vector state). Reports
//   ratio      speed ratio project/reference: the median over iterations of
//              reference time / project time (above 1: the project is faster)
//   pl, ref    median rate of each side in `units` per second
// `work` is the amount one call handles (bytes, items).
template <typename P, typename R>
void race(benchmark::State &state, double work, P project, R reference)
{
    std::vector<double> tp, tr, ratio;
    bool flip = false;
    for (auto _ : state) {
        double a, b;
        if (flip) {
            b = time_one(reference);
            a = time_one(project);
        } else {
            a = time_one(project);
            b = time_one(reference);
        }
        flip = !flip;
        tp.push_back(a);
        tr.push_back(b);
        ratio.push_back(a > 0 ? b / a : 0);
    }
    double mp = median(tp), mr = median(tr);
    state.counters["ratio"] = median(ratio);
    state.counters["pl"] = benchmark::Counter(mp > 0 ? work / mp : 0);
    state.counters["ref"] = benchmark::Counter(mr > 0 ? work / mr : 0);
}

} // namespace kp_bench
