// The kpp side of bench/files_bench.sh: a server over a configuration, and a
// copy client made of the library's own client calls only. With N
// connections, N threads each log in on their own connection and move one
// Nth of the file.
//
//   kpp_files serve CONF [CRT KEY]   prints "kpp=<port> kpps=<port>" (kpps=0
//                                    without a certificate), stops on SIGTERM
//   kpp_files get [options] URL REMOTE LOCAL
//   kpp_files put [options] URL LOCAL REMOTE
// URL: kpp://user:pw@127.0.0.1:PORT/?pack=none (or kpps://...).
// Options: -c N connections (default 1); --ca FILE the authority that signed
// the kpps certificate; --inplace (put) overwrites the remote file without
// truncating it first, as a block export is written; -v prints the connect
// and transfer times on stderr.
// Built a second time as kpp_copy, the copy client alone: linked with the
// client's libraries only, it starts as fast as any small client does,
// instead of loading every library the server needs.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libnet/sock_srv.h"
#include "libpal/tframe/pl_init.h"
#include "libssl/ssl.h"
#ifndef KPP_COPY_ONLY
#include "libkpmo/rpc/kpmo_rpc.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_server.h"
#include "libpal/tframe/app_frame.h"
#include "kpmo_app.h"
#endif

namespace
{

// Bytes handed to one pread/pwrite call; the client splits them into
// requests of its transfer limit. Measured on loopback: 4 MiB moves faster
// than 8 or 32 (larger buffers leave the caches, as the reference's 1 MiB
// ones never do) and than 2 (one request in flight).
constexpr u32 k_piece = 4u << 20;

#ifndef KPP_COPY_ONLY
int serve(int argc, char **argv)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pl_init();
    libnet_init();
    libkpmo_init();
    // The daemon's version: clients choose their requests by it.
    g_app.app_ver = KPMO_VER;
    sd_conf_set_str(&g_srv_conf.version, KPMO_VER);
    if (kpmo_load_conf(argv[2]) != 0) {
        fprintf(stderr, "cannot load %s\n", argv[2]);
        return 2;
    }
    g_srv_conf.kpp_server_port = 1; // any free port
    g_srv_conf.kpps_server_port = 0;
    sd_conf_set_str(&g_srv_conf.kpp_server_addr, "127.0.0.1");
    if (argc == 5) {
        g_srv_conf.kpps_server_port = 1;
        sd_conf_set_str(&g_srv_conf.kpps_server_addr, "127.0.0.1");
        sd_conf_set_str(&g_srv_conf.kpps_crt_file, argv[3]);
        sd_conf_set_str(&g_srv_conf.kpps_key_file, argv[4]);
    }
    if (kpmo_start_server() != 0)
        return 1;
    printf("kpp=%u kpps=%u\n", kpmo_server_port(0), argc == 5 ? kpmo_server_port(1) : 0);
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    kpmo_stop_server();
    libkpmo_exit();
    libnet_exit();
    pl_exit();
    return 0;
}
#endif

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

struct Job {
    bool put = false;
    bool inplace = false;
    const char *url = nullptr;
    const char *remote = nullptr;
    int local = -1;
    u64 size = 0;
    u32 conns = 1;
};

// One connection's share: its own login, handle and buffer.
struct Part {
    u64 from = 0;
    u64 to = 0;
    kpmo_cli_ctx_t *conn = nullptr;
    kpmo_cli_file_t *file = nullptr;
    double connect_ms = 0;
    bool ok = false;
    verror_t err = {};
};

bool fail(Part &p, const char *what, bool remote)
{
    fprintf(stderr, "kpp_files: %s failed: %s\n", what,
            remote ? kpmo_cli_get_last_error(p.conn) : verror_msg(&p.err));
    return false;
}

void connect_part(const Job &job, Part &p)
{
    const auto t0 = clock_type::now();
    p.conn = kpmo_cli_connect_url(job.url, &p.err);
    p.connect_ms = ms_since(t0);
    p.ok = p.conn != nullptr || fail(p, "connect", false);
}

// On the first connection, before the others open the file: a put creates
// (and unless in place truncates) it, a get learns its size.
bool prepare(Job &job, Part &p)
{
    os_pflag_t flags = job.put ? OS_PF_RW | OS_PF_CREAT : OS_PF_RO;
    if (job.put && !job.inplace)
        flags |= OS_PF_TRUNC;
    p.file = kpmo_cli_open(p.conn, job.remote, flags);
    if (!p.file)
        return fail(p, "open", true);
    if (job.put)
        return true;
    const i64 n = kpmo_cli_get_size(p.file);
    if (n < 0)
        return fail(p, "size", true);
    job.size = (u64)n;
    if (ftruncate(job.local, (off_t)job.size) != 0)
        return fail(p, "local size", false);
    return true;
}

// Two stages over two buffers, each on its own thread: while one piece
// moves over the connection the other is read from or written to the local
// file, as the reference tools overlap them too. fill and drain return false
// on failure.
template <class Fill, class Drain> bool two_stages(u64 from, u64 to, Fill fill, Drain drain)
{
    struct Slot {
        std::unique_ptr<u8[]> buf{new u8[k_piece]};
        u64 off = 0;
        u32 n = 0;
        bool full = false;
    } slots[2];
    std::mutex mu;
    std::condition_variable cv;
    bool failed = false;
    // Waits until slot s is full (or empty), false once a stage failed.
    auto wait_for = [&](Slot &s, bool full) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return s.full == full || failed; });
        return !failed;
    };
    auto done = [&](Slot &s, bool ok, bool full) {
        {
            std::lock_guard<std::mutex> l(mu);
            s.full = full;
            failed |= !ok;
        }
        cv.notify_all();
        return ok;
    };
    std::thread drainer([&] {
        for (u64 off = from, k = 0; off < to; k++) {
            Slot &s = slots[k % 2];
            if (!wait_for(s, true))
                return;
            const u32 n = s.n; // the filler may reuse the slot once it is drained
            if (!done(s, drain(s.buf.get(), n, s.off), false))
                return;
            off += n;
        }
    });
    for (u64 off = from, k = 0; off < to; k++) {
        Slot &s = slots[k % 2];
        if (!wait_for(s, false))
            break;
        s.off = off;
        s.n = (u32)std::min<u64>(k_piece, to - off);
        if (!done(s, fill(s.buf.get(), s.n, s.off), true))
            break;
        off += s.n;
    }
    drainer.join();
    return !failed;
}

void move_part(const Job &job, Part &p)
{
    if (!p.file)
        p.file = kpmo_cli_open(p.conn, job.remote, job.put ? OS_PF_RW : OS_PF_RO);
    bool ok = p.file != nullptr || fail(p, "open", true);
    auto local_read = [&](u8 *b, u32 n, u64 off) {
        return pread(job.local, b, n, (off_t)off) == (ssize_t)n || fail(p, "local read", false);
    };
    auto local_write = [&](const u8 *b, u32 n, u64 off) {
        return pwrite(job.local, b, n, (off_t)off) == (ssize_t)n || fail(p, "local write", false);
    };
    auto remote_read = [&](u8 *b, u32 n, u64 off) {
        return kpmo_cli_pread(p.file, b, n, (i64)off) == (i64)n || fail(p, "pread", true);
    };
    auto remote_write = [&](const u8 *b, u32 n, u64 off) {
        return kpmo_cli_pwrite(p.file, b, n, (i64)off) == (i64)n || fail(p, "pwrite", true);
    };
    if (ok)
        ok = job.put ? two_stages(p.from, p.to, local_read, remote_write)
                     : two_stages(p.from, p.to, remote_read, local_write);
    if (p.file && kpmo_cli_close(p.file) != 0)
        ok = fail(p, "close", true);
    p.file = nullptr;
    p.ok = ok;
}

// Runs fn on every part, one thread each.
template <class Fn> bool each_part(std::vector<Part> &parts, Fn fn)
{
    std::vector<std::thread> threads;
    for (auto &p : parts)
        threads.emplace_back([&fn, &p] { fn(p); });
    bool ok = true;
    for (u32 k = 0; k < parts.size(); k++) {
        threads[k].join();
        ok = ok && parts[k].ok;
    }
    return ok;
}

int copy(int argc, char **argv)
{
    Job job;
    job.put = strcmp(argv[1], "put") == 0;
    const char *ca = nullptr;
    bool verbose = false;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-c") == 0 && i + 1 < argc)
            job.conns = (u32)atoi(argv[++i]);
        else if (strcmp(argv[i], "--ca") == 0 && i + 1 < argc)
            ca = argv[++i];
        else if (strcmp(argv[i], "--inplace") == 0)
            job.inplace = true;
        else if (strcmp(argv[i], "-v") == 0)
            verbose = true;
        else
            return 2;
    }
    if (argc - i != 3 || job.conns < 1 || job.conns > 64)
        return 2;
    job.url = argv[i];
    const char *src = argv[i + 1], *dst = argv[i + 2];
    job.remote = job.put ? dst : src;
    job.local = job.put ? open(src, O_RDONLY) : open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (job.local < 0) {
        perror(job.put ? src : dst);
        return 1;
    }
    struct stat st = {};
    if (job.put && fstat(job.local, &st) == 0)
        job.size = (u64)st.st_size;

    pl_init();
    if (ca)
        ssl_cli_set_ca_file(ca);
    libnet_init();
    kpmo_cli_init();
    std::vector<Part> parts(job.conns);
    const auto t0 = clock_type::now();
    bool ok = each_part(parts, [&job](Part &p) { connect_part(job, p); });
    const double connect_ms = ms_since(t0);
    const auto t1 = clock_type::now();
    ok = ok && prepare(job, parts[0]);
    const double prep_ms = ms_since(t1);
    const auto t2 = clock_type::now();
    if (ok) {
        for (u32 k = 0; k < job.conns; k++) {
            parts[k].from = job.size * k / job.conns;
            parts[k].to = job.size * (k + 1) / job.conns;
        }
        ok = each_part(parts, [&job](Part &p) { move_part(job, p); });
    }
    const double move_ms = ms_since(t2);
    for (auto &p : parts) {
        if (p.file)
            kpmo_cli_close(p.file);
        if (p.conn)
            kpmo_cli_exit(p.conn);
    }
    if (verbose && ok)
        fprintf(stderr,
                "kpp_files: %s %llu bytes, %u conn: connect %.0f ms, open %.0f ms, "
                "transfer %.0f ms (%.0f MiB/s)\n",
                job.put ? "put" : "get", (unsigned long long)job.size, job.conns, connect_ms,
                prep_ms, move_ms, (double)job.size / 1048576.0 / (move_ms / 1000.0));
    close(job.local);
    kpmo_cli_uninit();
    libnet_exit();
    pl_exit();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
#ifndef KPP_COPY_ONLY
    if ((argc == 3 || argc == 5) && strcmp(argv[1], "serve") == 0)
        return serve(argc, argv);
#endif
    if (argc >= 5 && (strcmp(argv[1], "get") == 0 || strcmp(argv[1], "put") == 0)) {
        const int r = copy(argc, argv);
        if (r != 2)
            return r;
    }
    fprintf(stderr, "usage: kpp_files serve CONF [CRT KEY]\n"
                    "       kpp_files get|put [-c N] [--ca FILE] [--inplace] [-v] URL SRC DST\n");
    return 2;
}
