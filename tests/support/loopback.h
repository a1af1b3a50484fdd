// TCP on 127.0.0.1 for tests, benchmarks and the test helper programs: a
// listener on a port of the caller's or of the kernel's choice, and a
// blocking client. Plain results, no test framework: -1 with errno.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kp_test
{

inline sockaddr_in loopback_addr(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1:port (0: any) with *bound set to its port;
// -1 on failure.
inline int loopback_listen(int port, int *bound, int backlog = 8)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback_addr(port);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

// A connected blocking socket to 127.0.0.1:port, or -1. With timeout_ms,
// a send or receive that waits longer fails (EAGAIN) instead of hanging.
inline int loopback_connect(int port, int timeout_ms = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback_addr(port);
    const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if ((timeout_ms > 0 && (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
                            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)) ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace kp_test
