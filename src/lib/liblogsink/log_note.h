// What an output says about itself on the others: a receiver that stopped
// taking lines is said in the log file, a log file that cannot take lines
// on the terminal and to syslog.
#pragma once

#include "libpal/basic/pl_types.h"

struct log_ctx_t;

#define LOG_NOTE_FILE   1u // the log file of the context
#define LOG_NOTE_TERM   2u // standard error, while the context's console is on
#define LOG_NOTE_SYSLOG 4u // the syslog receiver, while the context sends to it

// One line (no newline) to the outputs in `to`, at level WARN whatever the
// context's level: the file with its own prefix, the terminal as it is,
// syslog in its frame. With no context, standard error alone. Never waits
// for an output.
void log_note_to(struct log_ctx_t *ctx, u32 to, const char *text);
