// The kpp side of bench/files_bench.sh: a server over a configuration, and a
// client that copies one file over one connection with pread / pwrite,
// keeping a few requests in flight as the reference tools do.
//
//   kpp_files serve CONF                        prints "kpp=<port>", stops on SIGTERM
//   kpp_files get PORT USER PW REMOTE LOCAL [pack]
//   kpp_files put PORT USER PW LOCAL REMOTE [pack] [inplace]
// pack: lz4-packed data; inplace: overwrite the remote file without
// truncating it first (as a block export is written).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_conf.h"
#include "libkpmo/sd_server.h"
#include "libnet/sock_srv.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/tframe/pl_init.h"

namespace
{

constexpr u32 k_chunk = 4u << 20;
constexpr u32 k_depth = 4; // requests in flight

int serve(const char *conf)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pl_init();
    libnet_init();
    libkpmo_init();
    if (kpmo_load_conf(conf) != 0) {
        fprintf(stderr, "cannot load %s\n", conf);
        return 2;
    }
    g_srv_conf.kpp_server_port = 1; // any free port
    g_srv_conf.kpps_server_port = 0;
    sd_conf_set_str(&g_srv_conf.kpp_server_addr, "127.0.0.1");
    if (kpmo_start_server() != 0)
        return 1;
    printf("kpp=%u\n", kpmo_server_port(0));
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    kpmo_stop_server();
    libkpmo_exit();
    libnet_exit();
    pl_exit();
    return 0;
}

struct Conn {
    int fd = -1;
    blob_buf_t b = {};
    std::vector<u8> rx;
    zcomp_t zc = {};

    bool send_req(u8 cmd)
    {
        u8 head[KPMO_FRAME_HEAD_LEN];
        const u32 word = pl_get_be32(b.buf);
        kpmo_frame_head_put(head, KPMO_VER_REQUEST, cmd, word);
        const u32 len = kpmo_frame_root_len(word);
        return write_all(head, sizeof(head)) &&
               write_all(static_cast<const u8 *>(b.buf) + 4, len - 4);
    }
    bool write_all(const void *p, size_t n)
    {
        const u8 *c = static_cast<const u8 *>(p);
        while (n > 0) {
            const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            c += w;
            n -= (size_t)w;
        }
        return true;
    }
    bool read_all(void *p, size_t n)
    {
        u8 *c = static_cast<u8 *>(p);
        while (n > 0) {
            const ssize_t r = ::recv(fd, c, n, 0);
            if (r <= 0)
                return false;
            c += r;
            n -= (size_t)r;
        }
        return true;
    }
    // Reads one reply into tb by the schema pol.
    bool reply(const blobmsg_policy_t *pol, int n, blob_attr_t **tb)
    {
        u8 head[KPMO_FRAME_HEAD_LEN];
        if (!read_all(head, sizeof(head)))
            return false;
        const u32 word = pl_get_be32(head + 4);
        const u32 len = kpmo_frame_root_len(word);
        if (len < 4)
            return false;
        rx.resize(len);
        if (!read_all(rx.data(), len - 4))
            return false;
        return blobmsg_parse(pol, n, tb, rx.data(), len - 4) == 0;
    }
};

const blobmsg_policy_t p_status[] = {{"errno", BLOBMSG_TYPE_INT32},
                                     {"errno_str", BLOBMSG_TYPE_STRING}};
const blobmsg_policy_t p_open[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};
const blobmsg_policy_t p_read[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy_t p_write[] = {{"errno", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32}};

bool fail(const char *what)
{
    fprintf(stderr, "kpp_files: %s failed\n", what);
    return false;
}

bool connect_login(Conn &c, int port, const char *user, const char *pw, bool pack)
{
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u16)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return fail("connect");
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    blob_attr_t *tb[3] = {};
    blob_buf_init(&c.b, 2);
    blobmsg_add_string(&c.b, "user", user);
    blobmsg_add_string(&c.b, "passwd", pw);
    if (!c.send_req(1) || !c.reply(p_status, 2, tb) || blobmsg_get_i32(tb[0]) != 0)
        return fail("login");
    snprintf(c.zc.name, sizeof(c.zc.name), "%s", pack ? "lz4" : "none");
    if (zcomp_open_ex(&c.zc) != 0)
        return fail("compressor");
    if (pack) {
        blob_buf_init(&c.b, 2);
        blobmsg_add_u64(&c.b, "fd", 0);
        blobmsg_add_i32(&c.b, "cmd", 10001);
        blobmsg_add_field(&c.b, BLOBMSG_TYPE_BINARY, "data", "lz4", 4);
        blobmsg_add_i32(&c.b, "olen", 0);
        if (!c.send_req(8) || !c.reply(p_status, 2, tb) || blobmsg_get_i32(tb[0]) != 0)
            return fail("pack lz4");
    }
    return true;
}

u64 open_remote(Conn &c, const char *path, int flags)
{
    blob_attr_t *tb[3] = {};
    blob_buf_init(&c.b, 2);
    blobmsg_add_string(&c.b, "path", path);
    blobmsg_add_i32(&c.b, "flag", flags);
    blobmsg_add_i32(&c.b, "mode", 0644);
    if (!c.send_req(25) || !c.reply(p_open, 3, tb) || blobmsg_get_i32(tb[0]) != 0) {
        fail("open");
        return 0;
    }
    return blobmsg_get_u64(tb[2]);
}

int get(Conn &c, const char *remote, const char *local)
{
    const u64 fd = open_remote(c, remote, 0);
    const int out = open(local, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == 0 || out < 0)
        return 1;
    std::vector<u8> plain(k_chunk);
    u64 sent_off = 0, got_off = 0;
    u32 in_flight = 0;
    bool eof = false;
    while (true) {
        while (!eof && in_flight < k_depth) {
            blob_buf_init(&c.b, 2);
            blobmsg_add_u64(&c.b, "fd", fd);
            blobmsg_add_i32(&c.b, "len", (i32)k_chunk);
            blobmsg_add_u64(&c.b, "offset", sent_off);
            if (!c.send_req(29))
                return 1;
            sent_off += k_chunk;
            in_flight++;
        }
        if (in_flight == 0)
            break;
        blob_attr_t *tb[3] = {};
        if (!c.reply(p_read, 3, tb) || blobmsg_get_i32(tb[0]) != 0)
            return fail("pread"), 1;
        in_flight--;
        const u32 n = blobmsg_get_u32(tb[1]);
        const u32 plen = blobmsg_data_len(tb[2]);
        const void *src = blobmsg_data(tb[2]);
        if (c.zc.id == ZCOMP_ID_LZ4 && n > 0) {
            if (sdcomp_unpack(&c.zc, src, plen, plain.data(), k_chunk) != (int)n)
                return fail("unpack"), 1;
            src = plain.data();
        }
        if (n > 0 && pwrite(out, src, n, (off_t)got_off) != (ssize_t)n)
            return fail("local write"), 1;
        got_off += n;
        if (n < k_chunk)
            eof = true;
    }
    close(out);
    return 0;
}

int put(Conn &c, const char *local, const char *remote, bool inplace)
{
    const int in = open(local, O_RDONLY);
    const u64 fd = open_remote(c, remote, inplace ? 2 | 4 : 2 | 4 | 0x10);
    if (fd == 0 || in < 0)
        return 1;
    std::vector<u8> plain(k_chunk), packed(zcomp_bound(k_chunk));
    u64 off = 0;
    u32 in_flight = 0;
    bool eof = false;
    while (true) {
        while (!eof && in_flight < k_depth) {
            const ssize_t n = pread(in, plain.data(), k_chunk, (off_t)off);
            if (n < 0)
                return fail("local read"), 1;
            if (n == 0) {
                eof = true;
                break;
            }
            const void *body = plain.data();
            u32 blen = (u32)n;
            if (c.zc.id == ZCOMP_ID_LZ4) {
                const int p =
                    sdcomp_pack(&c.zc, plain.data(), (u32)n, packed.data(), (u32)packed.size());
                if (p <= 0)
                    return fail("pack"), 1;
                body = packed.data();
                blen = (u32)p;
            }
            blob_buf_init(&c.b, 2);
            blobmsg_add_u64(&c.b, "fd", fd);
            blobmsg_add_i32(&c.b, "flags", 0);
            blobmsg_add_i32(&c.b, "len", (i32)n);
            blobmsg_add_u64(&c.b, "offset", off);
            blobmsg_add_field(&c.b, BLOBMSG_TYPE_BINARY, "data", body, blen);
            if (!c.send_req(30))
                return 1;
            off += (u64)n;
            in_flight++;
        }
        if (in_flight == 0)
            break;
        blob_attr_t *tb[2] = {};
        if (!c.reply(p_write, 2, tb) || blobmsg_get_i32(tb[0]) != 0)
            return fail("pwrite"), 1;
        in_flight--;
    }
    close(in);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "serve") == 0)
        return serve(argv[2]);
    if (argc < 7 || (strcmp(argv[1], "get") != 0 && strcmp(argv[1], "put") != 0)) {
        fprintf(stderr,
                "usage: kpp_files serve CONF | get|put PORT USER PW SRC DST [pack] [inplace]\n");
        return 2;
    }
    Conn c;
    bool pack = false, inplace = false;
    for (int i = 7; i < argc; i++) {
        pack |= strcmp(argv[i], "pack") == 0;
        inplace |= strcmp(argv[i], "inplace") == 0;
    }
    if (!connect_login(c, atoi(argv[2]), argv[3], argv[4], pack))
        return 1;
    const int r =
        strcmp(argv[1], "get") == 0 ? get(c, argv[5], argv[6]) : put(c, argv[5], argv[6], inplace);
    blob_buf_free(&c.b);
    zcomp_close_ex(&c.zc);
    close(c.fd);
    return r;
}
