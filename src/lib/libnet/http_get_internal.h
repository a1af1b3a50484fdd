// The GET client's reader of an answer's head, open to the fuzz harness.
#pragma once

#include "libnet/net.h"

// Reads the status line and the headers of an answer (the request already
// sent): the announced body length, or -1 (logged, naming `shown`).
i64 http_read_head(net_t *nc, const char *shown, u32 max_len);
