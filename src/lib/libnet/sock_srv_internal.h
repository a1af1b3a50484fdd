// Shared between the listeners and the "listen" thread.
#pragma once

#include <atomic>

#include "libnet/sock_srv.h"

// Connection count of a listener, shared with its work threads, which may
// outlive the listener: freed by whichever lets go last.
struct sock_conns_t {
    std::atomic<u32> live{0};
    std::atomic<u32> refused{0};
    std::atomic<u32> refs{1};
};

void sock_conns_put(sock_conns_t *c);

// Records the poller may dispatch to. Dropping one waits for a dispatch to it
// under way, unless the caller is that dispatch. 1 or 0 (memory).
int sock_reg_add(void *rec);
void sock_reg_del(void *rec);
// 1 while rec is in the set: a callback may have closed its own server.
int sock_reg_live(void *rec);

// The process-wide poller, or NULL.
os_poller_t *sock_poller(void);

// Accepts everything pending on one listening socket ("listen" thread).
void sock_srv_accept(sock_srv_t *srv, os_socket_t sock);
