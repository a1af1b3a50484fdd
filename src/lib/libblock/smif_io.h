// A read-only file for an image library's I/O layer (libbfio) that reports
// no end (a size past any offset an image can name) and fails every read
// that reaches past the file's real end.
//
// Debian's libqcow sizes a cluster's buffer by what is left of the file
// after the cluster's offset, then copies a whole cluster out of it: a
// cluster cut by the end of the file (a truncated or crafted image) made it
// read past that buffer. Here the buffer is always a whole cluster, and the
// read of a cut cluster fails instead of coming back short. Only the
// image-library driver includes this.
#pragma once

#include <libbfio.h>

#include "libpal/basic/pl_types.h"

// A libbfio handle on path (not yet open: the library opens it), or NULL.
libbfio_handle_t *smif_io_new(const char *path);

// 1 when a read since the last call failed because it reached past the end
// of the file (the image names data its file does not hold), else 0.
// Clears the mark.
int smif_io_take_past_end(libbfio_handle_t *h);

// Reads len bytes of the open file at off, apart from the library's reads
// (no shared position): 0, or -1 when the bytes are not all in the file.
int smif_io_pread(libbfio_handle_t *h, void *buf, size_t len, u64 off);

// The file's real size at open (0 before).
u64 smif_io_file_size(libbfio_handle_t *h);
