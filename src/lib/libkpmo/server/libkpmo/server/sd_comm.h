// Frames of the kpp protocol: an 8-byte header, then the body of the
// payload's root attribute. Requests and replies share the format.
//
//   0 'K'  1 'P'  2 version (1 request, 2 reply)  3 command (0xFF in replies)
//   4..7   the root's header word, big-endian (type in bits 30-24, raw length
//          with the word itself in bits 23-0)
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

#define KPMO_FRAME_HEAD_LEN 8u
#define KPMO_VER_REQUEST    1u
#define KPMO_VER_REPLY      2u
#define KPMO_CMD_REPLY      0xFFu
#define KPMO_ROOT_LEN_MASK  0xFFFFFFu

// Results of the frame readers (server and client).
#define SRV_RECV_OK      0 // a whole frame
#define SRV_RECV_CONN    1 // read error or stop request
#define SRV_RECV_MAGIC   2 // not 'K' 'P'
#define SRV_RECV_NONE    3 // nothing within the read time-out, or the peer closed
#define SRV_RECV_NOMEM   5 // no memory for the body
#define SRV_RECV_SHORT   8 // short header or body, or a root below 4 bytes
#define SRV_RECV_TOO_BIG 9 // root above the session's frame limit

// Error text of a command this server lacks.
#define SD_UNSUPPORTED_TEXT "unsupported commands, please upgrade kpmo to the latest version"

// Writes a frame header for a root whose header word is root_word.
void kpmo_frame_head_put(u8 out[KPMO_FRAME_HEAD_LEN], u8 version, u8 cmd, u32 root_word);
// Padded root length of a header word (its 24-bit length rounded up to 4).
u32 kpmo_frame_root_len(u32 root_word);
// Largest padded root the session accepts now: a small one before login.
u32 srv_frame_limit(const sd_ctx_t *ctx);

// Reads one request into ctx->recv_buf (header word first); *cmd gets the
// command byte. One of the SRV_RECV_ results.
int srv_recv_request(sd_ctx_t *ctx, u32 *cmd);
// Sends the root (len bytes, header word first) as a reply: 0, 1 when a write
// fails, 8 when len is below 4. Counts the reply in every case.
int kpmo_send_request(sd_ctx_t *ctx, const void *root, u32 len);
// Sends a reply of "errno" (int32) and "errno_str" (string); the writer's
// result, or 5 when the reply cannot be built.
int srv_send_error_reply(sd_ctx_t *ctx, int code, const char *msg);
