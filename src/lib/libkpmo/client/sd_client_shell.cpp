// The remote shell seen from the client: one request, then the connection
// carries frames of a type byte, a little-endian u32 length and a payload.
#include "libkpmo/client/sd_client_shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libssl/ssl.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_edit.h"
#include "libpal/string/str_escape.h"
#include "sd_client_int.h"

namespace
{

enum : unsigned {
    T_OPEN = 1,
    T_EXIT = 2,
    T_STDOUT = 3,
    T_STDERR = 4,
    T_STDIN = 16,
    T_RESIZE = 17,
};
constexpr unsigned k_frame_max = 0x4000000; // what a server frame may carry

int write_frame(net_t *nc, std::mutex &lock, unsigned type, const void *data, unsigned len)
{
    unsigned char hdr[5] = {(unsigned char)type, (unsigned char)len, (unsigned char)(len >> 8),
                            (unsigned char)(len >> 16), (unsigned char)(len >> 24)};
    std::lock_guard<std::mutex> g(lock);
    // Header and a small payload in one write: one packet, one TLS record.
    if (len <= 4096) {
        unsigned char one[5 + 4096];
        memcpy(one, hdr, 5);
        if (len > 0)
            memcpy(one + 5, data, len);
        return net_write_all(nc, one, 5 + len) == (int)(5 + len) ? 0 : -1;
    }
    if (net_write_all(nc, hdr, 5) != 5)
        return -1;
    return net_write_all(nc, data, len) == (int)len ? 0 : -1;
}

int read_exact(net_t *nc, void *buf, unsigned len)
{
    unsigned done = 0;
    while (done < len) {
        const int r = net_read(nc, static_cast<char *>(buf) + done, len - done);
        if (r < 0 ||
            (r == 0 && (nc->peer_closed || __atomic_load_n(&nc->req_stop, __ATOMIC_RELAXED))))
            return -1;
        done += (unsigned)r;
    }
    return 0;
}

} // namespace

net_t *kpmo_cli_shell_loop(kpmo_cli_ctx_t *conn, const char *user, const char *unused,
                           const char *shell, const char *wdir, int mode, const char *cmd)
{
    if (conn == nullptr)
        return nullptr;
    if (cli_need_version(conn, "1.8.7") != 0)
        return nullptr;
    if (conn->shell_allowed == 0) {
        VERROR_SET(conn->err, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
        return nullptr;
    }
    char *esc = str_escape_tab_dup(cmd != nullptr ? cmd : "");
    if (esc == nullptr)
        return nullptr;
    auto s = [](const char *t) { return t != nullptr ? t : ""; };
    std::string text = std::string(s(user)) + "\t" + s(unused) + "\t" + s(shell) + "\t" + s(wdir) +
                       "\t" + std::to_string(mode) + "\t" + esc;
    free(esc);
    const int r = cli_ioctl_imp(conn, 0, KPMO_IOCTL_SHELL, text.c_str(), -1);
    str_wipe(text.data());
    if (r != CLI_RET_OK) {
        kpmo_cli_set_last_error(conn, r);
        return nullptr;
    }
    return &conn->net;
}

int kpmo_cli_shell_run(net_t *nc, int in_fd, int out_fd, int err_fd, unsigned cols, unsigned rows,
                       char *why, unsigned size)
{
    if (why != nullptr && size > 0)
        why[0] = '\0';
    unsigned char hdr[5];
    std::vector<char> buf;
    if (read_exact(nc, hdr, 5) != 0)
        return -1;
    unsigned len =
        (unsigned)hdr[1] | (unsigned)hdr[2] << 8 | (unsigned)hdr[3] << 16 | (unsigned)hdr[4] << 24;
    if (hdr[0] != T_OPEN || len == 0 || len > 4096)
        return -1;
    buf.resize(len + 1);
    if (read_exact(nc, buf.data(), len) != 0)
        return -1;
    buf[len] = '\0';
    if (strcmp(buf.data(), "OK") != 0) {
        if (why != nullptr && size > 0)
            snprintf(why, size, "%s", buf.data());
        return -1;
    }
    // The feeder writes while this thread reads: a TLS session must know.
    if (nc->ssl != nullptr && ssl_sess_share(nc) != 0) {
        if (why != nullptr && size > 0)
            snprintf(why, size, "%s", "ssl_sess_share failed");
        return -1;
    }
    std::mutex lock;
    // The feeder writes through its own record of the connection: the
    // reads here and its writes never touch the same error and close fields.
    net_t out;
    net_dup_record(&out, nc);
    if (cols != 0 && rows != 0) {
        unsigned char b[8] = {(unsigned char)cols,         (unsigned char)(cols >> 8),
                              (unsigned char)(cols >> 16), (unsigned char)(cols >> 24),
                              (unsigned char)rows,         (unsigned char)(rows >> 8),
                              (unsigned char)(rows >> 16), (unsigned char)(rows >> 24)};
        if (write_frame(nc, lock, T_RESIZE, b, 8) != 0)
            return -1;
    }
    // The feeder stops on its own at EOF; at the exit frame it is told
    // through a pipe, since a read of in_fd could block for ever.
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0)
        return -1;
    std::thread feeder([&] {
        char in[4096];
        for (;;) {
            pollfd p[2] = {{in_fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents != 0)
                return;
            const ssize_t n = read(in_fd, in, sizeof(in));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || write_frame(&out, lock, T_STDIN, in, (unsigned)n) != 0)
                return;
        }
    });
    int code = -1;
    for (;;) {
        if (read_exact(nc, hdr, 5) != 0)
            break;
        len = (unsigned)hdr[1] | (unsigned)hdr[2] << 8 | (unsigned)hdr[3] << 16 |
              (unsigned)hdr[4] << 24;
        if (len >= k_frame_max)
            break;
        buf.resize(len + 1);
        if (read_exact(nc, buf.data(), len) != 0)
            break;
        buf[len] = '\0';
        if (hdr[0] == T_EXIT) {
            code = (int)strtol(buf.data(), nullptr, 16);
            break;
        }
        const int fd = hdr[0] == T_STDERR ? err_fd : out_fd;
        if ((hdr[0] == T_STDOUT || hdr[0] == T_STDERR) && os_fd_write_all(fd, buf.data(), len) != 0)
            break;
    }
    (void)!write(stop[1], "x", 1);
    net_req_stop(&out); // a write to a server that reads nothing gives up
    feeder.join();
    close(stop[0]);
    close(stop[1]);
    return code;
}
