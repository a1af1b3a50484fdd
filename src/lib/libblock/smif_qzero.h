// The "reads as zero" mark of qcow2 version-3 images, which Debian's libqcow
// ignores: a cluster a guest zeroed keeps its old bytes in the file (or
// none at all) and only its L2 entry says it reads as zeros. The map reads
// the L1 table at open and the L2 entries a read covers, and clears those
// clusters in the buffer the library filled. The same tables tell which runs
// read as zeros without being read, and where plain clusters lie in the
// file, so that those are read without the library. Only the image-library
// driver includes this.
#pragma once

#include <stddef.h>

#include "libpal/basic/pl_types.h"

struct qzero_map_t;

// Reads len bytes of the image file at off: 0, or -1 (short or failed).
typedef int (*qzero_read_fn)(void *ctx, void *buf, size_t len, u64 off);

// *out: the image's map, or NULL for images without the mark (qcow1,
// qcow2 version 2). 0, or -1 when the header or the L1 table is malformed
// or lies outside the file (*out NULL).
int qzero_open(qzero_map_t **out, qzero_read_fn rd, void *ctx, u64 file_size);

// Zeroes the parts of buf (the image's bytes at off) whose clusters are
// marked. 0, or -1 when an L2 table cannot be read (buf is then unusable).
// Safe from several threads.
int qzero_apply(qzero_map_t *m, void *buf, size_t len, u64 off);

// From off, the bytes (at most len) whose clusters all read as zeros
// without being read (*zero 1: marked as zeros, or never written in an
// image that has no backing file), or all may hold data (*zero 0): *run is
// their count, at least one cluster's share when len is not 0. 0, or -1
// when an L2 table cannot be read. Safe from several threads.
int qzero_run(qzero_map_t *m, u64 off, u64 len, u64 *run, int *zero);

// Reads len bytes of the image at off straight from the file when every
// cluster there is plain data (neither compressed nor encrypted, whole
// inside the file), marked as zeros, or never written (no backing file):
// 1 done, 0 not so (the library reads them), -1 a read failed.
int qzero_read(qzero_map_t *m, void *buf, size_t len, u64 off);

void qzero_free(qzero_map_t *m);
