// Login commands: init (user and password), the challenge pair init2/init3
// and exit. A session serves nothing else until one of the logins succeeds.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

typedef struct sd_req_t sd_req_t;

// Command handlers (rows of sd_login_cmds). srv_exit sends nothing.
int srv_init(sd_ctx_t *ctx, sd_req_t *req);
int srv_init2(sd_ctx_t *ctx, sd_req_t *req);
int srv_init3(sd_ctx_t *ctx, sd_req_t *req);
int srv_exit(sd_ctx_t *ctx, sd_req_t *req);

// Forgets the addresses already warned about for password logins over
// plain kpp (tests).
void sd_login_warn_reset(void);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
// The command rows.
extern const sd_cmd_slice_t sd_login_cmds;
