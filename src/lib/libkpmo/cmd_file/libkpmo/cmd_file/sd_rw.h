// Read and write commands: read (12), pread (29), write (13) and pwrite (30)
// move file data of a session's handle in a binary field packed with the
// session's compressor, paced to the user's transfer rates.
#pragma once

#include "libkpmo/server/sd_rate.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Installs the four handlers and the compressor selection; 0.
int sd_rw_register(void);

int srv_read(sd_ctx_t *ctx);
int srv_pread(sd_ctx_t *ctx);
int srv_write(sd_ctx_t *ctx);
int srv_pwrite(sd_ctx_t *ctx);

// Largest read length the session serves: its packed form and the reply's
// other fields must fit one frame.
u32 sd_read_len_max(const sd_ctx_t *ctx);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
// The command rows.
extern const sd_cmd_slice_t sd_rw_cmds;
