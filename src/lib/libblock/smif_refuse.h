// What an image asks of its reader beyond what the image libraries do: the
// incompatible features of a qcow2 header that Debian's libqcow refuses with
// a bare flag word, named with what to do, and the names that images give
// of other files, made fit to show. Only the image-library driver includes
// this.
#pragma once

#include <stddef.h>

#include "libpal/basic/pl_types.h"

// Judged from the file's first bytes (head, len of them; the header and its
// extensions lie in the first cluster): 1 with the refusal's text that
// follows the image's name in out ("uses extended L2 entries, which ..."),
// 0 when the header asks for nothing more, or is no qcow2 header (the
// library judges that).
int qhead_refusal(const u8 *head, size_t len, char *out, size_t size);

// A name taken from an image file (name_len bytes, no NUL needed), fit for
// one log line and a reply: control characters shown as '?', and a name
// longer than out shown cut with "...".
void smif_show_name(const char *name, size_t name_len, char *out, size_t size);
