// Login commands: init (user and password), the challenge pair init2/init3
// and exit. A session serves nothing else until one of the logins succeeds.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Command handlers: 2 when the request does not parse (no reply), else the
// result of sending the reply. srv_exit sends nothing and returns 0.
int srv_init(sd_ctx_t *ctx);
int srv_init2(sd_ctx_t *ctx);
int srv_init3(sd_ctx_t *ctx);
int srv_exit(sd_ctx_t *ctx);

// Installs the four handlers into the command table (at start-up). 0.
int sd_login_register(void);

// Forgets the addresses already warned about for password logins over
// plain kpp (tests).
void sd_login_warn_reset(void);
