// A small HTTP/1.1 GET client that fetches one URL body into memory or a
// file, and the byte and line readers of the text protocols on any net_t.
#pragma once

#include "libpal/basic/pl_types.h"

#include "libnet/net.h"

// Body limit when the caller gives 0.
#define HTTP_BODY_MAX_DEF 0x4000000u // 64 MiB

// Fetches the body of url: a new block (free it with os_free) holding the
// body and a NUL, its length in *len; NULL on failure (logged). The answer
// must be "HTTP/1.1 200 OK" with a Content-Length of at most max_len (0:
// HTTP_BODY_MAX_DEF); chunked bodies and redirects are refused. timeout_ms
// is the connect time-out and how long the body may stall. With *progress
// non-zero a progress bar is drawn.
char *http_bcat(const char *url, u32 *len, u32 timeout_ms, const int *progress, u32 max_len);
// The body as text (it may hold NUL bytes of its own).
char *http_bcat_str(const char *url, u32 timeout_ms, const int *progress, u32 max_len);
// The same within HTTP_BODY_MAX_DEF.
char *http_bcat_str(const char *url, u32 timeout_ms, const int *progress);
// The body written to path (its folders made): 0, or -1.
int http_bcat_file(const char *url, const char *path, u32 timeout_ms, const int *progress,
                   u32 max_len);

// One byte (0-255) with *got 1; 0 with *got 0 when nothing came; -1 on error.
int net_getc(net_t *nc, int *got);
// One line up to a line feed or a NUL (neither stored), carriage returns
// removed, into buf[size] with its NUL. Its length; 0 when nothing came or
// the line was empty; -1 on error or when the line and its NUL do not fit.
int net_gets(net_t *nc, char *buf, u32 size);
// The same for a message ended by a NUL only (line feeds are kept).
int net_gets0(net_t *nc, char *buf, u32 size);
// Waits for the first byte with the connection's read time-out, then reads
// the other len - 1 bytes with timeout_ms. 0 when len is 0 or nothing came,
// -1 when the first read fails, else 1 plus the second read's result (a
// negative one as it is).
int net_read_wait(net_t *nc, void *buf, u32 len, u32 timeout_ms);
// The end-of-reply marker of the shell connections: one NUL byte.
int net_put_nul(net_t *nc);

// Times three calls of fn (100 ms apart) and picks a transfer block size
// from their mean in ms (stored in *mean when given): 2 MiB below 2 ms, 64
// KiB up to 100 ms, else 16 KiB. -1 when a call returns a negative value.
int net_measure_rtt(int (*fn)(void *arg), void *arg, double *mean);
int net_measure_rtt(int (*fn)(void *arg), void *arg);
// The block size for a mean response time in ms; -1 for a negative mean.
int net_rtt_block_size(double mean_ms);
