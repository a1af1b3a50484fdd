// Conversions between the address value and the system's socket-address
// records, shared by the resolver and the adapter readers.
#pragma once

#include <sys/socket.h>

#include "libpal/network/os_ipaddr.h"

// 1 and a set from an IPv4 or IPv6 record (port included); 0 for others.
int os_ipaddr_from_sys(os_ipaddr_t *a, const struct sockaddr *sa, u32 len);
// Record length, or 0 for an empty or non-IP address.
u32 os_ipaddr_to_sys(const os_ipaddr_t *a, struct sockaddr_storage *ss);
