// ioctl2 (command 8): numbered requests that answer with data. One table
// routes the sub-codes; modules register their operations at start-up.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

#define SD_IOCTL2_CMD      8u
#define SD_IOCTL2_OLEN_MAX 0x100000u // largest answer a client may ask for

// Recovery sub-codes.
#define KPMO_IOCTL2_SET_FREE_ON_END  101
#define KPMO_IOCTL2_GET_CTX_ID       102
#define KPMO_IOCTL2_GET_LAST_CMD_IDX 103
#define KPMO_IOCTL2_ATTACH_CTX       104
#define KPMO_IOCTL2_ATTACH_CTX_REPLY 105
#define KPMO_IOCTL2_CTX_RUN_STATUS   106
#define KPMO_IOCTL2_CTX_REQ_STOP     107

// An operation. data: len bytes of the request's "data" (a text argument
// ends with a NUL inside them; len may be 0). out: the answer buffer of
// *olen bytes (NULL when the client asked for none; else out[0] is 0).
// Set *olen to the answer's length (a text counts its NUL, 0 for none);
// leaving it answers *olen bytes. 0 or a positive count on success; a
// negative value on failure with the reason in ctx->err.
typedef int (*sd_ioctl2_fn)(sd_ctx_t *ctx, u32 fd, const u8 *data, u32 len, char *out, u32 *olen);

// Routes code to fn (replacing an earlier one; NULL removes it). At start-up,
// before the server runs. 0, or -1 when the table is full.
int sd_ioctl2_register(u32 code, sd_ioctl2_fn fn);
// Registers the recovery sub-codes and installs srv_ioctl2 as command 8; 0.
int srv_ioctl2_init(void);
// Fills the request schema rows (fd, cmd, data, olen); 0.
int srv_ioctl2_schema_init(void);
// The command-8 handler.
int srv_ioctl2(sd_ctx_t *ctx);

// Writes a text answer: the formatted text with its NUL when it fits in
// *olen bytes, else the empty text; *olen becomes the bytes used (0 when out
// is NULL). 0.
int sd_ioctl2_text(char *out, u32 *olen, const char *fmt, ...) PL_PRINTF(3, 4);
// A session id of a request text: decimal, blanks around it ignored; a text
// that is not a number gives 0.
u64 sd_ioctl2_id(const u8 *data, u32 len);
