// ioctl2 (command 8): numbered requests that answer with data, over the
// namespace of sd_ns.h; the session-recovery operations (sd_recover_ns).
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

#include "libkpmo/server/sd_ns.h"

// Writes a text answer: the formatted text with its NUL when it fits in
// *olen bytes, else the empty text; *olen becomes the bytes used (0 when out
// is NULL). 0.
int sd_ioctl2_text(char *out, u32 *olen, const char *fmt, ...) PL_PRINTF(3, 4);
// A session id of a request text: decimal, blanks around it ignored; a text
// that is not a number gives 0.
u64 sd_ioctl2_id(const u8 *data, u32 len);
