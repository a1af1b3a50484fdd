// The libewf calls that differ between Debian's 20140813 and newer
// releases: positioned read, streamed write, and the choice of compression
// method.
// Only the image-library driver includes this; it is the one place that
// knows which libewf it is built against.
#pragma once

#include <libewf.h>

// Bytes read at offset, or -1 with *err set.
inline ssize_t smif_ewf_read_at(libewf_handle_t *h, void *buf, size_t len, off64_t off,
                                libewf_error_t **err)
{
    return libewf_handle_read_random(h, buf, len, off, err);
}

// Bytes written at the end of what was written so far, 0 when no more can
// be written, or -1 with *err set. This libewf writes a segment set only as
// a stream: its positioned write seeks first, and that seek fails once a
// partial chunk is buffered, so requests of any size must come this way.
inline ssize_t smif_ewf_write_next(libewf_handle_t *h, const void *buf, size_t len,
                                   libewf_error_t **err)
{
    return libewf_handle_write_buffer(h, buf, len, err);
}

// This libewf writes deflate only: method 1 (deflate) is what it does
// anyway; any other method is refused as the newer call would refuse an
// unknown one. 1, or -1 (no error object: the caller words the failure).
inline int smif_ewf_set_compression_method(libewf_handle_t *, u16 method)
{
    return method == LIBEWF_COMPRESSION_METHOD_DEFLATE ? 1 : -1;
}
