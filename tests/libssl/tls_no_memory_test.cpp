// A TLS server session when memory has run out: what the session tells of
// a failed handshake is made without allocating, so that no exception
// leaves the library (on a session's thread it would end the process).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libnet/net.h"
#include "libssl/ssl.h"
#include "support/loopback.h"
#include "support/test_pki.h"

namespace
{

// While set, this thread's throwing allocations fail as when memory has
// run out; the no-throw ones are left alone (the library asks for those
// and copes with their failure).
thread_local bool t_refuse_new = false;

void *take(std::size_t n)
{
    return std::malloc(n != 0 ? n : 1);
}

void *take_or_throw(std::size_t n)
{
    void *p = t_refuse_new ? nullptr : take(n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

// The whole family, so that every delete meets memory of its own new.
void *operator new(std::size_t n)
{
    return take_or_throw(n);
}
void *operator new[](std::size_t n)
{
    return take_or_throw(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    return take(n);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    return take(n);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

namespace
{

// A client that sends plain HTTP: the handshake fails with a reason that
// the session puts in words, with no memory to spare.
TEST(TlsNoMemory, AFailedHandshakeIsToldWithoutAllocating)
{
    const kp_test::test_pki_t &c = kp_test::test_pki();
    ASSERT_FALSE(c.dir.empty());
    ssl_srv_conf_t *conf = ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str());
    ASSERT_NE(conf, nullptr);
    int port = 0;
    const int lfd = kp_test::loopback_listen(0, &port);
    ASSERT_GE(lfd, 0);
    const int cfd = kp_test::loopback_connect(port);
    ASSERT_GE(cfd, 0);
    const std::string http = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(write(cfd, http.data(), http.size()), ssize_t(http.size()));
    struct pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    net_t nc;
    memset(&nc, 0, sizeof(nc));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    nc.type = NET_SOCK_TYPE;
    nc.sock = os_socket_of(fd);
    nc.read_timeout = 30000;
    bool threw = false;
    ssl_sess_t *s = nullptr;
    t_refuse_new = true;
    try {
        s = ssl_srv_new(conf, &nc);
    } catch (const std::bad_alloc &) {
        threw = true;
    }
    t_refuse_new = false;
    EXPECT_FALSE(threw) << "an exception left the library";
    EXPECT_EQ(s, nullptr);
    EXPECT_STREQ(verror_msg(&nc.err), "the client sent plain HTTP, not TLS");
    close(fd);
    close(cfd);
    close(lfd);
    ssl_srv_conf_free(conf);
}

} // namespace
