// The namespace of numbered operations that ioctl (command 20) and ioctl2
// (command 8) reach: two wire encodings over one registry. ioctl passes a
// text and answers a status; ioctl2 passes bytes and answers data too.
// Command groups contribute constant slices of operation rows.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// An operation. data: len bytes of the request's "data" (a text argument
// ends with a NUL inside them; len may be 0). out: the answer buffer of
// *olen bytes (NULL when the client asked for none, always so for ioctl;
// else out[0] is 0). Set *olen to the answer's length (a text counts its
// NUL, 0 for none); leaving it answers *olen bytes. Through ioctl, *olen
// holds the request's "len" (0 for a negative one) on entry and nothing is
// answered. 0 or a positive count on success; a negative value on failure
// with the reason in ctx->err.
typedef int (*sd_ioctl2_fn)(sd_ctx_t *ctx, u32 fd, const u8 *data, u32 len, char *out, u32 *olen);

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

// Writes a text answer: the formatted text with its NUL when it fits in
// *olen bytes, else the empty text; *olen becomes the bytes used (0 when out
// is NULL). 0.
int sd_ioctl2_text(char *out, u32 *olen, const char *fmt, ...) PL_PRINTF(3, 4);
// A session id of a request text: decimal, blanks around it ignored; a text
// that is not a number gives 0.
u64 sd_ioctl2_id(const u8 *data, u32 len);
