// The OpenSSL yardstick of bench/files_bench.sh: a file server and a copy
// client written on OpenSSL's library only (TLS 1.3, AES-128-GCM, blocking
// sockets), moving a file as kpp_files does: N connections each move one Nth
// of it with pread/pwrite on the server's side.
//
//   ossl_files serve CRT KEY            prints "port=<port>", stops on SIGTERM
//   ossl_files get [-c N] --ca CRT PORT REMOTE LOCAL
//   ossl_files put [-c N] --ca CRT PORT LOCAL REMOTE
// A request is one header (op, offset, length, path); the server answers a
// size request with 8 bytes, a read with the bytes, and a write or a
// truncation with one byte once the bytes are in the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace
{

constexpr size_t k_buf = 1u << 20;
constexpr const char *k_suite = "TLS_AES_128_GCM_SHA256";

struct Header {
    char op; // 's' size, 't' create and truncate to len, 'g' read, 'p' write
    uint64_t off;
    uint64_t len;
    uint16_t path_len;
} __attribute__((packed));

bool read_all(SSL *s, void *p, size_t n)
{
    auto *b = static_cast<char *>(p);
    while (n > 0) {
        size_t got = 0;
        if (SSL_read_ex(s, b, n, &got) != 1)
            return false;
        b += got;
        n -= got;
    }
    return true;
}

bool write_all(SSL *s, const void *p, size_t n)
{
    size_t put = 0;
    return n == 0 || (SSL_write_ex(s, p, n, &put) == 1 && put == n);
}

// One connection's requests until the peer closes it.
void serve_conn(SSL_CTX *ctx, int fd)
{
    SSL *s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    std::unique_ptr<char[]> buf(new char[k_buf]);
    Header h;
    bool ok = SSL_accept(s) == 1;
    while (ok && read_all(s, &h, sizeof h)) {
        std::string path(h.path_len, '\0');
        if (h.path_len == 0 || h.path_len > 4096 || !read_all(s, path.data(), h.path_len))
            break;
        const int flags = h.op == 'g' || h.op == 's' ? O_RDONLY : O_RDWR | O_CREAT;
        const int f = open(path.c_str(), flags, 0644);
        if (f < 0)
            break;
        if (h.op == 's') {
            struct stat st = {};
            const uint64_t size = fstat(f, &st) == 0 ? (uint64_t)st.st_size : 0;
            ok = write_all(s, &size, sizeof size);
        } else if (h.op == 't') {
            const char ack = 1;
            ok = ftruncate(f, (off_t)h.len) == 0 && write_all(s, &ack, 1);
        } else if (h.op == 'g') {
            for (uint64_t o = h.off, end = h.off + h.len; ok && o < end;) {
                const size_t n = (size_t)std::min<uint64_t>(k_buf, end - o);
                ok = pread(f, buf.get(), n, (off_t)o) == (ssize_t)n && write_all(s, buf.get(), n);
                o += n;
            }
        } else if (h.op == 'p') {
            for (uint64_t o = h.off, end = h.off + h.len; ok && o < end;) {
                const size_t n = (size_t)std::min<uint64_t>(k_buf, end - o);
                ok = read_all(s, buf.get(), n) && pwrite(f, buf.get(), n, (off_t)o) == (ssize_t)n;
                o += n;
            }
            const char ack = 1;
            ok = ok && write_all(s, &ack, 1);
        } else {
            ok = false;
        }
        close(f);
    }
    SSL_shutdown(s);
    SSL_free(s);
    close(fd);
}

int serve(const char *crt, const char *key)
{
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, k_suite) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, crt) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (l < 0 || bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 64) != 0 ||
        getsockname(l, (sockaddr *)&a, &al) != 0) {
        perror("ossl_files: listen");
        return 1;
    }
    printf("port=%u\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        const int fd = accept(l, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve_conn, ctx, fd).detach();
    }
}

struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    ~Conn()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0)
            close(fd);
    }
};

bool connect_to(SSL_CTX *ctx, int port, Conn &c)
{
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (c.fd < 0 || connect(c.fd, (sockaddr *)&a, sizeof a) != 0)
        return false;
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_verify(c.ssl, SSL_VERIFY_PEER, nullptr);
    return SSL_connect(c.ssl) == 1;
}

bool request(Conn &c, char op, uint64_t off, uint64_t len, const std::string &path)
{
    Header h{op, off, len, (uint16_t)path.size()};
    return write_all(c.ssl, &h, sizeof h) && write_all(c.ssl, path.data(), path.size());
}

bool move_part(Conn &c, bool put, int local, const std::string &remote, uint64_t from, uint64_t to)
{
    std::unique_ptr<char[]> buf(new char[k_buf]);
    if (!request(c, put ? 'p' : 'g', from, to - from, remote))
        return false;
    for (uint64_t o = from; o < to;) {
        const size_t n = (size_t)std::min<uint64_t>(k_buf, to - o);
        const bool ok = put ? pread(local, buf.get(), n, (off_t)o) == (ssize_t)n &&
                                  write_all(c.ssl, buf.get(), n)
                            : read_all(c.ssl, buf.get(), n) &&
                                  pwrite(local, buf.get(), n, (off_t)o) == (ssize_t)n;
        if (!ok)
            return false;
        o += n;
    }
    char ack = 0;
    return !put || (read_all(c.ssl, &ack, 1) && ack == 1);
}

int copy(int argc, char **argv)
{
    const bool put = strcmp(argv[1], "put") == 0;
    int conns = 1;
    const char *ca = nullptr;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-c") == 0 && i + 1 < argc)
            conns = atoi(argv[++i]);
        else if (strcmp(argv[i], "--ca") == 0 && i + 1 < argc)
            ca = argv[++i];
        else
            return 2;
    }
    if (argc - i != 3 || !ca || conns < 1 || conns > 64)
        return 2;
    const int port = atoi(argv[i]);
    const char *src = argv[i + 1], *dst = argv[i + 2];
    const std::string remote = put ? dst : src;
    const int local = put ? open(src, O_RDONLY) : open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (local < 0) {
        perror(put ? src : dst);
        return 1;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, k_suite) != 1 ||
        SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    std::vector<Conn> cs(conns);
    std::vector<std::thread> ts;
    std::vector<char> oks(conns, 0);
    for (int k = 0; k < conns; k++)
        ts.emplace_back([&, k] { oks[k] = connect_to(ctx, port, cs[k]); });
    for (auto &t : ts)
        t.join();
    bool ok = true;
    for (char o : oks)
        ok = ok && o;
    // The first connection learns the size (get) or creates the file (put),
    // as kpp_files' first open does.
    uint64_t size = 0;
    struct stat st = {};
    char ack = 0;
    if (ok && put)
        ok = fstat(local, &st) == 0 &&
             request(cs[0], 't', 0, size = (uint64_t)st.st_size, remote) &&
             read_all(cs[0].ssl, &ack, 1);
    else if (ok)
        ok = request(cs[0], 's', 0, 0, remote) && read_all(cs[0].ssl, &size, sizeof size) &&
             ftruncate(local, (off_t)size) == 0;
    ts.clear();
    for (int k = 0; ok && k < conns; k++)
        ts.emplace_back([&, k] {
            oks[k] = move_part(cs[k], put, local, remote, size * k / conns, size * (k + 1) / conns);
        });
    for (auto &t : ts)
        t.join();
    for (char o : oks)
        ok = ok && o;
    if (!ok) {
        fprintf(stderr, "ossl_files: %s failed\n", put ? "put" : "get");
        ERR_print_errors_fp(stderr);
    }
    cs.clear();
    close(local);
    SSL_CTX_free(ctx);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "serve") == 0)
        return serve(argv[2], argv[3]);
    if (argc >= 5 && (strcmp(argv[1], "get") == 0 || strcmp(argv[1], "put") == 0)) {
        const int r = copy(argc, argv);
        if (r != 2)
            return r;
    }
    fprintf(stderr, "usage: ossl_files serve CRT KEY\n"
                    "       ossl_files get|put [-c N] --ca CRT PORT SRC DST\n");
    return 2;
}
