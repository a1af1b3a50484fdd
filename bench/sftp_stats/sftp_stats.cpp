// The sftp reference of stat_bench.sh at its leanest: N SSH_FXP_STAT
// requests of one path, one after the other in one sftp session, written
// straight on the wire over the ssh command's pipes, as the sftp client talks
// to ssh, but without its command parsing and listing. Each request is one
// round trip of the protocol's own stat.
//
//   sftp_stats N PATH SSH-COMMAND...   exits 0 when every stat succeeded
// SSH-COMMAND: e.g. ssh -s -p PORT ... 127.0.0.1 sftp
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

constexpr uint8_t k_init = 1, k_version = 2, k_stat = 17, k_status = 101, k_attrs = 105;

int g_to = -1, g_from = -1;

void put32(std::string &b, uint32_t v)
{
    const char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    b.append(c, 4);
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool write_all(const std::string &b)
{
    for (size_t o = 0; o < b.size();) {
        const ssize_t n = write(g_to, b.data() + o, b.size() - o);
        if (n <= 0)
            return false;
        o += (size_t)n;
    }
    return true;
}

bool read_all(void *p, size_t n)
{
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        const ssize_t got = read(g_from, b, n);
        if (got <= 0)
            return false;
        b += got;
        n -= (size_t)got;
    }
    return true;
}

// One packet: its type and body (after the type byte).
bool read_packet(uint8_t &type, std::vector<uint8_t> &body)
{
    uint8_t h[5];
    if (!read_all(h, 5))
        return false;
    const uint32_t len = get32(h);
    if (len < 1 || len > (256u << 10))
        return false;
    type = h[4];
    body.resize(len - 1);
    return read_all(body.data(), body.size());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: sftp_stats N PATH SSH-COMMAND...\n");
        return 2;
    }
    const long n = strtol(argv[1], nullptr, 10);
    const std::string path = argv[2];
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0)
        return 1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(down[0], 0);
        dup2(up[1], 1);
        close(down[0]);
        close(down[1]);
        close(up[0]);
        close(up[1]);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    close(down[0]);
    close(up[1]);
    g_to = down[1];
    g_from = up[0];

    std::string pkt;
    put32(pkt, 5);
    pkt += char(k_init);
    put32(pkt, 3);
    uint8_t type = 0;
    std::vector<uint8_t> body;
    bool ok = write_all(pkt) && read_packet(type, body) && type == k_version;
    for (long i = 0; ok && i < n; i++) {
        pkt.clear();
        put32(pkt, uint32_t(1 + 4 + 4 + path.size()));
        pkt += char(k_stat);
        put32(pkt, uint32_t(i));
        put32(pkt, uint32_t(path.size()));
        pkt += path;
        ok = write_all(pkt) && read_packet(type, body) && body.size() >= 4 &&
             get32(body.data()) == uint32_t(i) && type == k_attrs;
        if (!ok)
            fprintf(stderr, "sftp_stats: stat %ld: %s\n", i,
                    type == k_status ? "status reply" : "no reply");
    }
    close(g_to);
    close(g_from);
    int st = 0;
    waitpid(pid, &st, 0);
    return ok ? 0 : 1;
}
