// The kpp side of rsync_bench.sh: brings a server file up to date with a
// local file the way rsync pushes one, over the library's client calls: the
// server's signature of its copy, the delta of the local file against it
// made here by the project's rsync module (its workers on parts of the
// file), sent while it is made to the server's patch.
//
//   kpp_rsync [-v] [-t THREADS] [-s STATS] URL LOCAL REMOTE
// URL: kpp://user:pw@127.0.0.1:PORT/?pack=none. -t the delta's workers
// (default 4); -s writes "sent N received M" (the connection's bytes) to
// STATS; -v prints the time of each step on stderr.
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/wire/sd_codes.h"
#include "librsync2/rsync2.h"
#include "libnet/sock_srv.h"
#include "libpal/network/os_sock.h"
#include "libpal/tframe/pl_init.h"

namespace
{

using clock_type = std::chrono::steady_clock;

// The jobs' buffers and the largest piece moved in one request.
constexpr u32 k_piece = 1u << 20;

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

struct session {
    kpmo_cli_ctx_t *conn = nullptr;
    const char *what = "";
    bool call(u32 code, const void *in, int inlen, const char *step)
    {
        what = step;
        return kpmo_cli_ioctl2(conn, code, in, inlen, nullptr, 0, nullptr) == 0;
    }
};

// A path as an escaped request field: the server decodes backslashes.
std::string escaped(const char *path)
{
    std::string out;
    for (const char *p = path; *p != '\0'; p++) {
        if (*p == '\\' || *p == '\t')
            out.push_back('\\');
        out.push_back(*p == '\t' ? 't' : *p);
    }
    return out;
}

// The connection's bytes each way, as TCP counted them.
bool wire_bytes(kpmo_cli_ctx_t *conn, u64 *sent, u64 *received)
{
    struct tcp_info ti;
    socklen_t len = sizeof ti;
    if (getsockopt(os_socket_fd(conn->net.sock), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return false;
    *sent = ti.tcpi_bytes_acked;
    *received = ti.tcpi_bytes_received;
    return true;
}

int patch_sink(void *arg, const void *data, u32 len)
{
    session *s = static_cast<session *>(arg);
    return s->call(KPMO_IOCTL2_RSYNC_PATCH_WRITE, data, (int)len, "patch write") ? 0 : -1;
}

int push(session &s, int local, const char *remote, u32 threads, bool verbose)
{
    const auto t0 = clock_type::now();
    os_stat_t st{};
    if (kpmo_cli_stat(s.conn, remote, &st) != 0) {
        s.what = "stat";
        return -1;
    }
    u32 block_len = 0, strong_len = 0;
    if (rsync2_sig_args(st.size, k_piece, &block_len, &strong_len) != 0) {
        s.what = "signature lengths";
        return -1;
    }
    char text[64];
    snprintf(text, sizeof text, "%u\t%u", strong_len, k_piece);
    const std::string path = escaped(remote);
    const std::string sig_open = path + "\t" + std::to_string(block_len);
    if (!s.call(KPMO_IOCTL2_RSYNC_INIT, text, -1, "init") ||
        !s.call(KPMO_IOCTL2_RSYNC_SIG_OPEN, sig_open.c_str(), -1, "signature open"))
        return -1;
    std::string sig;
    std::string piece(k_piece, '\0');
    int pause_us = 100;
    for (;;) {
        u32 n = 0;
        if (kpmo_cli_ioctl2(s.conn, KPMO_IOCTL2_RSYNC_SIG_READ, nullptr, 0, piece.data(), k_piece,
                            &n) != 0) {
            if (s.conn->last_errno != VERR_TRY_AGAIN) {
                s.what = "signature read";
                return -1;
            }
            // The job has nothing new yet: a pause, growing while it stays
            // so, rather than a stream of requests.
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            pause_us = std::min(pause_us * 2, 8000);
            continue;
        }
        pause_us = 100;
        if (n == 0)
            break;
        sig.append(piece.data(), n);
    }
    if (!s.call(KPMO_IOCTL2_RSYNC_SIG_CLOSE, nullptr, 0, "signature close"))
        return -1;
    const double sig_ms = ms_since(t0);
    const auto t1 = clock_type::now();
    if (!s.call(KPMO_IOCTL2_RSYNC_PATCH_OPEN, path.c_str(), -1, "patch open"))
        return -1;
    rsync2_delta_arg_t a{};
    a.threads = threads;
    a.piece = k_piece;
    const int d = rsync2_delta_fd(sig.data(), sig.size(), local, &a, patch_sink, &s);
    if (d != 0) {
        if (d != -1 || *s.what == '\0')
            fprintf(stderr, "kpp_rsync: delta failed: %d\n", d);
        return -1;
    }
    const double delta_ms = ms_since(t1);
    const auto t2 = clock_type::now();
    if (!s.call(KPMO_IOCTL2_RSYNC_PATCH_WRITE, nullptr, 0, "patch end") ||
        !s.call(KPMO_IOCTL2_RSYNC_PATCH_CLOSE, "", -1, "patch close") ||
        !s.call(KPMO_IOCTL2_RSYNC_EXIT, nullptr, 0, "exit"))
        return -1;
    if (verbose)
        fprintf(stderr,
                "kpp_rsync: %llu bytes, blocks of %u, strong sums of %u: signature %.0f ms "
                "(%zu bytes), delta sent %.0f ms, patch end %.0f ms\n",
                (unsigned long long)st.size, block_len, strong_len, sig_ms, sig.size(), delta_ms,
                ms_since(t2));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool verbose = false;
    u32 threads = 4;
    const char *stats = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-v") == 0)
            verbose = true;
        else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            threads = (u32)atoi(argv[++i]);
        else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc)
            stats = argv[++i];
        else
            break;
    }
    if (argc - i != 3 || threads < 1 || threads > 64) {
        fprintf(stderr, "usage: kpp_rsync [-v] [-t THREADS] [-s STATS] URL LOCAL REMOTE\n");
        return 2;
    }
    const int local = open(argv[i + 1], O_RDONLY | O_CLOEXEC);
    if (local < 0) {
        perror(argv[i + 1]);
        return 1;
    }
    pl_init();
    libnet_init();
    kpmo_cli_init();
    verror_t err{};
    session s;
    s.conn = kpmo_cli_connect_url(argv[i], &err);
    int ret = 1;
    if (s.conn == nullptr) {
        fprintf(stderr, "kpp_rsync: connect failed: %s\n", verror_msg(&err));
    } else if (push(s, local, argv[i + 2], threads, verbose) != 0) {
        fprintf(stderr, "kpp_rsync: %s failed: %s\n", s.what, kpmo_cli_get_last_error(s.conn));
    } else {
        ret = 0;
        u64 sent = 0, received = 0;
        FILE *f = stats != nullptr ? fopen(stats, "w") : nullptr;
        if (f != nullptr) {
            if (wire_bytes(s.conn, &sent, &received))
                fprintf(f, "sent %llu received %llu\n", (unsigned long long)sent,
                        (unsigned long long)received);
            fclose(f);
        }
    }
    if (s.conn != nullptr)
        kpmo_cli_exit(s.conn);
    close(local);
    kpmo_cli_uninit();
    libnet_exit();
    pl_exit();
    return ret;
}
