// The namespace of numbered operations that ioctl (command 20) and ioctl2
// (command 8) reach: two wire encodings over one registry. ioctl passes a
// text and answers a status; ioctl2 passes bytes and answers data too.
// Command groups contribute constant slices of operation rows.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// What the client sent an operation.
typedef struct sd_ns_in_t {
    u32 fd;         // the request's handle value
    const u8 *data; // len bytes of "data"; a text argument ends with a NUL inside them
    u32 len;        // may be 0
    u32 size;       // ioctl's "len" (0 for a negative one); 0 through ioctl2
} sd_ns_in_t;

// The answer of an operation. buf holds cap bytes (NULL and 0 when the
// client asked for none, always so through ioctl); len counts the bytes the
// operation wrote from buf's start. It starts at 0, and the reply carries
// exactly that many bytes: an operation that writes nothing answers
// nothing. Written through sd_ioctl2_text or sd_ns_put, or straight into
// buf and then counted with sd_ns_wrote.
typedef struct sd_ns_out_t {
    char *buf;
    u32 cap;
    u32 len;
} sd_ns_out_t;

// An operation: 0 or a positive count on success; a negative value on
// failure with the reason in ctx->err. What it wrote in out goes out with
// either.
typedef int (*sd_ioctl2_fn)(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);

enum {
    SD_NS_IOCTL = 1u << 0,  // reachable through ioctl
    SD_NS_IOCTL2 = 1u << 1, // reachable through ioctl2
    SD_NS_BOTH = SD_NS_IOCTL | SD_NS_IOCTL2,
};

typedef struct sd_ns_op_t {
    u32 code;
    const char *name;
    u32 flags; // SD_NS_
    u32 right; // an sd_right_t the dispatcher checks first
    sd_ioctl2_fn fn;
} sd_ns_op_t;

typedef struct sd_ns_slice_t {
    const sd_ns_op_t *rows;
    u32 n;
} sd_ns_slice_t;

// The configuration operations (10, 11); the other groups' slices are their own.
extern const sd_ns_slice_t sd_conf_ns;

// The row of code reachable through the encoding (SD_NS_IOCTL or
// SD_NS_IOCTL2) in the running server's registry, or NULL.
const sd_ns_op_t *sd_ns_find(u32 code, u32 encoding);

// Writes a text answer in place of what out holds: the formatted text with
// its NUL when it fits in cap bytes, else the empty text (1 byte); nothing
// without a buffer. 0.
int sd_ioctl2_text(sd_ns_out_t *out, const char *fmt, ...) PL_PRINTF(2, 3);
// Appends n bytes; -1 (nothing written) when they do not fit.
int sd_ns_put(sd_ns_out_t *out, const void *p, u32 n);
// Counts n bytes written straight into buf: what an engine that fills a
// buffer itself reports. A count above cap counts nothing.
void sd_ns_wrote(sd_ns_out_t *out, u32 n);
// A session id of a request text: decimal, blanks around it ignored; a text
// that is not a number gives 0.
u64 sd_ioctl2_id(const u8 *data, u32 len);
