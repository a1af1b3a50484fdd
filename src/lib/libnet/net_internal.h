// Shared by the connection sources only.
#pragma once

#include "libnet/net.h"

// The stop request, read the way another thread sets it.
u32 net_stop_requested(const net_t *nc);

// The registered TLS engine, or NULL.
const net_tls_ops_t *net_tls_ops(void);
