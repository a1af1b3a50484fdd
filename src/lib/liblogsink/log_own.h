// Whether a file at a name the daemon keeps its records in (the log file,
// the login audit file) is its own, and why not, in the words the start's
// messages use: only a regular file that root or the daemon's user owns and
// no one else may write. Another account that owns or may write it may read
// and rewrite the records, or put a file there to be written into.
#pragma once

#include <sys/stat.h>

#include "libpal/basic/pl_types.h"

namespace log_own
{

// The kind that a refused regular file is given.
extern const char *const k_foreign; // "file of another account"

// What stands at a name instead of a file ("FIFO", "symbolic link", ...).
const char *kind_of(mode_t mode);
// A regular file another account owns, or may write.
bool foreign(const struct stat &st);
// Why such a file is refused: what names its records ("the log").
void foreign_why(const struct stat &st, const char *what, char *why, u32 size);
// Why a kind (or a mode's kind) is refused.
void not_a_file(const char *kind, char *why, u32 size);
void not_a_file(mode_t mode, char *why, u32 size);
// The errno of a refused kind: what an open of it would have met.
int refused_errno(mode_t mode);
// Why the file at name was refused as *kind (the text for a start's
// message, "" when the kind says nothing more than errno).
void why_refused(const char *name, const char *kind, const char *what, char *why, u32 size);

// The regular file at name opened for reading and appending (O_CREAT with
// mode), through no link, its identity in *st. What else stands at the name,
// and a file not the daemon's own, is refused before it is opened (a FIFO's open would wait for a
// reader, a link would lead the records elsewhere, a device's open may act), and the descriptor is
// judged again, so that nothing put there in between is taken. The descriptor, or -1 with errno and
// *kind the refused kind ("" for another failure).
int open_regular(const char *name, mode_t mode, struct stat *st, const char **kind);

} // namespace log_own
