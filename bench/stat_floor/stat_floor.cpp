// The floor of stat_bench.sh: what N stat round trips cost on this machine
// when nothing but the system calls of the project's server and client is
// made, and no work at all between them. A request of 44 bytes goes over
// loopback TCP to a forked server that waits for it as the server's
// sessions do (non-blocking socket, poll with a 300 ms slice, one receive),
// stats the path as they do (openat2 refusing every link, fstat, close) and
// answers 456 bytes (the size of the project's stat reply); the client
// waits for the answer the same way. No server could make these calls and
// be faster, so sftp's time over this one is the best ratio reachable here.
//
//   stat_floor N PATH   exits 0 when every stat succeeded
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr size_t k_req = 44, k_reply = 456;

// The bytes of one message, as the project's reads take them: wait, then
// receive what is there.
bool take(int fd, char *buf, size_t want, size_t room)
{
    size_t got = 0;
    while (got < want) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 300) < 0)
            return false;
        const ssize_t n = recv(fd, buf + got, room - got, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return false;
        if (n > 0)
            got += (size_t)n;
    }
    return true;
}

bool give(int fd, const char *buf, size_t n)
{
    for (size_t o = 0; o < n;) {
        const ssize_t w = send(fd, buf + o, n - o, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN)
            return false;
        if (w > 0)
            o += (size_t)w;
    }
    return true;
}

int serve(int lsn, const char *path)
{
    const int one = 1;
    const int fd = accept4(lsn, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0)
        return 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char in[4096], out[k_reply] = {};
    for (;;) {
        if (!take(fd, in, k_req, sizeof in))
            return 0; // the client has gone
        open_how how = {};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const int f = (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
        struct stat st;
        out[0] = f >= 0 && fstat(f, &st) == 0 ? 0 : 1;
        if (f >= 0)
            close(f);
        if (!give(fd, out, sizeof out))
            return 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: stat_floor N PATH\n");
        return 2;
    }
    const long n = strtol(argv[1], nullptr, 10);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lsn < 0 || bind(lsn, (sockaddr *)&sa, sizeof sa) != 0 || listen(lsn, 1) != 0 ||
        getsockname(lsn, (sockaddr *)&sa, &sl) != 0) {
        perror("stat_floor: listen");
        return 1;
    }
    const pid_t srv = fork();
    if (srv < 0) {
        perror("stat_floor: fork");
        return 1;
    }
    if (srv == 0)
        _exit(serve(lsn, argv[2]));
    close(lsn);
    const int one = 1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        perror("stat_floor: connect");
        return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char req[k_req] = {}, in[16384];
    int rc = 0;
    for (long i = 0; i < n && rc == 0; i++) {
        if (!give(fd, req, sizeof req) || !take(fd, in, k_reply, sizeof in)) {
            fprintf(stderr, "stat_floor: round trip %ld failed\n", i);
            rc = 1;
        } else if (in[0] != 0) {
            fprintf(stderr, "stat_floor: stat %ld of %s failed\n", i, argv[2]);
            rc = 1;
        }
    }
    close(fd);
    int st = 0;
    if (waitpid(srv, &st, 0) != srv || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        rc = 1;
    return rc;
}
