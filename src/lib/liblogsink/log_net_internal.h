// What the receivers of this library share: one name lookup, so that both
// say a name that does not resolve in the same words.
#pragma once

#include "libpal/basic/pl_types.h"

struct addrinfo;

// The addresses of host:service for a socket of socktype (freeaddrinfo), or
// NULL with "failed to resolve name <host> port <service> (<cause>)" in why.
struct addrinfo *log_net_lookup(const char *host, const char *service, int socktype, char *why,
                                u32 why_size);
