// Socket handles: a thin layer over BSD sockets for TCP, UDP, raw ICMP and
// unix-domain sockets. Every socket made here is non-blocking (except the
// UDP sender of os_udp_open) and close-on-exec.
//
// Results: 1/0 for operations that succeed or fail; byte counts for
// transfers, where 0 means "try again" (would block, interrupted, len 0, or
// for receives the peer closed); -1 for errors, errno as the system set it.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "libpal/basic/pl_types.h"
#include "libpal/network/os_ipaddr.h"

// The descriptor plus 1; 0 is no socket.
typedef uintptr_t os_socket_t;

static inline int os_socket_fd(os_socket_t sock)
{
    return static_cast<int>(static_cast<intptr_t>(sock)) - 1;
}
static inline os_socket_t os_socket_of(int fd)
{
    return static_cast<os_socket_t>(fd) + 1;
}

// Type codes: kind << 8 | protocol.
#define OS_SOCKET_TCP  0x101u
#define OS_SOCKET_UDP  0x202u
#define OS_SOCKET_ICMP 0x303u

// Families, the same codes as os_ipaddr_t's.
#define OS_SOCKET_AF_INET  1u
#define OS_SOCKET_AF_INET6 2u
#define OS_SOCKET_AF_UNIX  3u

// Size of a socket-address record that holds any family.
#define OS_SOCKADDR_MAXN 128

// Readiness bits of os_socket_wait.
#define OS_SOCKET_WAIT_READ  0x1
#define OS_SOCKET_WAIT_WRITE 0x2

enum os_socket_ctrl_code_t {
    OS_SOCKET_CTRL_SET_BLOCK = 0,          // int: non-zero blocking, 0 non-blocking
    OS_SOCKET_CTRL_GET_BLOCK = 1,          // u8 *
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2, // int
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3, // int *
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4, // int
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5, // int *
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,    // int
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,    // u8 *
    OS_SOCKET_CTRL_SET_KEEPINTVL = 8,      // int seconds
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,      // int
    OS_SOCKET_CTRL_SET_NOSIGPIPE = 10,     // int (Linux refuses it: 0)
    OS_SOCKET_CTRL_SET_KEEPIDLE = 11,      // int seconds
    OS_SOCKET_CTRL_SET_KEEPCNT = 12,       // int
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,    // const char * IPv4 group text
};

// A new non-blocking socket of `type` in `family`; 0 on failure. Raw ICMP
// needs CAP_NET_RAW.
[[nodiscard]] os_socket_t os_socket_init(u32 type, u32 family);
// A connected unix-domain pair of the type's kind, both ends non-blocking:
// 1, or 0 on failure.
[[nodiscard]] int os_socket_pair(u32 type, os_socket_t pair[2]);
// 1 or 0 per code; the third argument is a value or a pointer as above.
int os_socket_ctrl(os_socket_t sock, int code, ...);

// 1 connected, 0 in progress (wait for writability, then os_socket_wait
// reports a refusal), -1 error.
int os_socket_connect(os_socket_t sock, const os_ipaddr_t *addr);
void os_socket_reuse_addr_port(os_socket_t sock);
// IPv6 sockets are bound IPv6-only, so IPv4 and IPv6 listeners on one port
// are separate sockets. 1 or 0 (also for an empty address).
int os_socket_bind(os_socket_t sock, const os_ipaddr_t *addr);
int os_socket_listen(os_socket_t sock, int backlog);
// The accepted socket (non-blocking, TCP_NODELAY where it applies), or 0
// when none is pending or accept failed. peer may be NULL.
[[nodiscard]] os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr_t *peer);
int os_socket_local(os_socket_t sock, os_ipaddr_t *addr);
int os_socket_peer(os_socket_t sock, os_ipaddr_t *addr);
// shutdown: how 0 receiving, 1 sending, else both. 1 or 0.
int os_socket_kill(os_socket_t sock, int how);
// Closes the descriptor: 1 or 0.
int os_socket_exit(os_socket_t sock);

int os_socket_recv(os_socket_t sock, void *buf, int len);
int os_socket_send(os_socket_t sock, const void *buf, int len);
// from (may be NULL) is written only when data arrived.
int os_socket_urecv(os_socket_t sock, os_ipaddr_t *from, void *buf, int len);
int os_socket_usend(os_socket_t sock, const os_ipaddr_t *to, const void *buf, int len);
int os_socket_recvv(os_socket_t sock, const struct iovec *list, int count);
int os_socket_sendv(os_socket_t sock, const struct iovec *list, int count);
int os_socket_urecvv(os_socket_t sock, os_ipaddr_t *from, const struct iovec *list, int count);
int os_socket_usendv(os_socket_t sock, const os_ipaddr_t *to, const struct iovec *list, int count);

// Waits until the socket is readable and/or writable as events asks: the
// ready bits, 0 on time-out or interruption, -1 on error (a pending
// ECONNREFUSED is -1 with that errno). timeout_ms < 0 waits without limit,
// 0 polls.
int os_socket_wait(os_socket_t sock, int events, int timeout_ms);

// 1 when exactly len bytes were transferred, else 0 (the peer closing ends
// a receive with 0). Both wait WITHOUT LIMIT whenever the socket would
// block: a silent peer that keeps the connection open holds the caller
// forever. Use them only where the peer is trusted to answer, or give the
// socket a deadline of its own (kill it from elsewhere).
int os_socket_recv_all(os_socket_t sock, void *buf, int len);
int os_socket_send_all(os_socket_t sock, const void *buf, int len);

// Conversion between os_ipaddr_t and the system's socket-address record
// (OS_SOCKADDR_MAXN bytes): the record's length (16 IPv4, 28 IPv6, 110
// unix), 0 on failure.
int os_sockaddr_load(void *record, const os_ipaddr_t *addr);
int os_sockaddr_save(os_ipaddr_t *addr, const void *record);

// A connected, blocking UDP sender to host:port; 0 on failure.
[[nodiscard]] os_socket_t os_udp_open(const char *host, int port);
// Bytes sent or -1.
int os_udp_send(os_socket_t udp, const void *data, int len);
void os_udp_close(os_socket_t udp);
