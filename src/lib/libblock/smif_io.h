// The files an image library reads, opened and judged by the driver and
// handed over as libbfio handles: the libraries never open a name.
//
// A library's own open is a plain blocking one, so a FIFO put in a file's
// place between a check of the name and that open held the session, and
// the server's stop, until someone wrote to it. Here the file is opened
// without waiting, its kind is judged on that descriptor, and the library
// reads that descriptor only.
//
// A handle may also report no end (a size past any offset an image can
// name) and fail every read that reaches past the file's real end. Debian's
// libqcow sizes a cluster's buffer by what is left of the file after the
// cluster's offset, then copies a whole cluster out of it: a cluster cut by
// the end of the file (a truncated or crafted image) made it read past that
// buffer. There the buffer is always a whole cluster, and the read of a cut
// cluster fails instead of coming back short. Only the image-library driver
// includes this.
#pragma once

#include <libbfio.h>

#include "libblock/img_guard.h"
#include "libpal/basic/pl_types.h"

// What smif_io_open_judged returns for a name where neither a file nor a
// block device stands (a FIFO, a socket, a terminal, a folder).
#define SMIF_IO_NOT_FILE IMG_NOT_FILE
// ... and for a file another program holds to write or resize it, by the
// locks qemu honours (img_guard.h).
#define SMIF_IO_LOCKED IMG_LOCKED
// ... for a file another program holds open for writing (img_writers).
#define SMIF_IO_WRITING IMG_WRITING

// Opens path for reading without waiting on what stands there, and judges
// the descriptor: it (close-on-exec, blocking again) when it is a file or
// a block device, with its anchored stamp in *stamp, taken before any byte
// of it is read; SMIF_IO_NOT_FILE; SMIF_IO_LOCKED; SMIF_IO_WRITING; or -1
// with errno when it cannot be opened. The
// descriptor holds, until its last copy closes, the locks by which qemu and
// its tools refuse to write or resize a file that a reader has open.
int smif_io_open_judged(const char *path, img_stamp_t *stamp);

// Called with every name smif_io_open_judged took, once its descriptor is
// judged and before any library reads it: tests set it, while no open
// runs, to change what stands at the name then. NULL by default.
extern void (*g_smif_io_judged_hook)(const char *path);

// The file a handle reads, as smif_io_changed looks at it: it lives as
// long as the handle.
typedef struct smif_io_file_t smif_io_file_t;

// A libbfio handle (not yet open: the library opens it) reading fd, which
// it takes: closed with the handle, or at once when NULL is returned. Its
// size is the file's, or none (no_end, see above). Its stamp is *stamp, as
// smif_io_open_judged took it before any read (required). Every read
// is noted as a piece of the image's layout until smif_io_opened. With
// file, *file is set to the handle's file.
libbfio_handle_t *smif_io_new(int fd, const img_stamp_t *stamp, bool no_end,
                              smif_io_file_t **file = nullptr);

// Frees a handle that no library holds any more.
void smif_io_free(libbfio_handle_t **h);

// A pool of count empty entries, any number of them open at once, or NULL.
libbfio_pool_t *smif_io_pool_new(int count);

// Puts a handle (as smif_io_new) on fd at entry i of the pool, which frees
// it with itself. fd is taken. The handle, or NULL.
libbfio_handle_t *smif_io_pool_set(libbfio_pool_t *pool, int i, int fd, const img_stamp_t *stamp,
                                   smif_io_file_t **file = nullptr);

// Puts at entry i of the pool a handle on a copy of of's descriptor that
// reads of's file as of does: its reads are noted and looked at as of's
// (the file an image reads as its own extent). The handle, or NULL.
libbfio_handle_t *smif_io_pool_share(libbfio_pool_t *pool, int i, libbfio_handle_t *of);

// Frees a pool that no library holds any more, with its handles.
void smif_io_pool_free(libbfio_pool_t **pool);

// 1 when a read since the last call failed because it reached past the end
// of the file (the image names data its file does not hold), else 0.
// Clears the mark.
int smif_io_take_past_end(libbfio_handle_t *h);

// Reads len bytes of the file at off, apart from the library's reads (no
// shared position): 0, or -1 when the bytes are not all in the file.
int smif_io_pread(libbfio_handle_t *h, void *buf, size_t len, u64 off);

// The file's real size.
u64 smif_io_file_size(libbfio_handle_t *h);

// The library's open has read what it needs of the file: later reads are
// no longer noted as its layout.
void smif_io_opened(smif_io_file_t *file);

// Whether the file changed since its stamp was taken (img_file_judge): 1
// yes; 0 no; IMG_READ_AGAIN when its status time alone moved while the
// layout noted at the open reads as it did and no other program holds it
// open for writing, the file then held (smif_io_hold) until
// smif_io_release; -1 with errno when that cannot be told. One fstat, made
// only when the file was read since the last call, or always.
int smif_io_changed(smif_io_file_t *file, bool always);
// Holds the file (img_hold): 1 when another program holds it open for
// writing, else 0.
int smif_io_hold(smif_io_file_t *file);
// Whether the file is held.
bool smif_io_held(const smif_io_file_t *file);
void smif_io_release(smif_io_file_t *file);

// With start, notes what the file's handles read from now on; without, ends
// that: 1 when all of it is what the open noted as the layout, 0 when not,
// -1 with errno. Around an open again of the library on the same files.
int smif_io_relearn(smif_io_file_t *file, bool start);

// A new handle on a copy of of's descriptor that reads of's file as of does
// (the same stamp, layout and end), for an open again of the library; NULL
// when none can be made. With file, *file is set to the handle's file.
libbfio_handle_t *smif_io_twin(libbfio_handle_t *of, smif_io_file_t **file = nullptr);
// The file a handle made here reads, or NULL.
smif_io_file_t *smif_io_file_of(libbfio_handle_t *h);
