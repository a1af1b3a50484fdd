// What keeps a reader of a disk image from being served bytes of neither
// version when the image's file is rewritten while it is open (qemu-img
// convert onto it, dd or cp over it): the image's tables come from the old
// file and the data from the new one.
//
// Two means, both on the descriptor the image is read through:
// - the advisory locks qemu and its tools honour (for the formats qemu
//   writes): while they are held, qemu refuses to write or resize the file;
// - the file's change stamp (identity, size, modification and status
//   times), taken at the open and compared after each read: a writer that
//   takes no lock is noticed, and the read fails, naming the file.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

// What img_lock_as_reader returns when another opener holds the file to
// write or resize it, by qemu's locks.
#define IMG_LOCKED (-3)

// The end of the refusal of a read once a file changed: "<file>" and this.
#define IMG_CHANGED_TEXT " changed under the open image; open it again"

// Takes on fd, held by its open file description until the last copy
// closes, the locks of a qemu reader that shares no writing, so qemu and
// its tools refuse to write or resize the file. 0 when held, or when the
// file system has no such locks (logged, naming the file: the stamp still
// notices a change); IMG_LOCKED when another opener writes or resizes the
// file, or shares no consistent read.
int img_lock_as_reader(int fd, const char *name);

// What img_open_file returns for a name where neither a file nor a block
// device stands (a FIFO, a socket, a terminal, a folder).
#define IMG_NOT_FILE (-2)

// The image file at path opened to read without waiting (the open of a
// FIFO would wait for a writer) and judged: a file or a block device. Its
// descriptor (close-on-exec), which blocks as usual from then on;
// IMG_NOT_FILE; or -1 with errno.
int img_open_file(const char *path);
// img_open_file, with a refusal in err: the descriptor, or -1.
int img_open_reader(const char *path, verror_t *err);

struct stat;

typedef struct img_stamp_t {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtim, ctim;
} img_stamp_t;

// fd's stamp now: 0, or -1 with errno.
int img_stamp_take(int fd, img_stamp_t *s);
// The stamp a stat record tells.
void img_stamp_from_stat(const struct stat *st, img_stamp_t *s);
bool img_stamp_equal(const img_stamp_t *a, const img_stamp_t *b);
// Whether fd's file differs from s now: 1 yes, 0 no, -1 with errno when
// that cannot be told. One fstat.
int img_stamp_changed(int fd, const img_stamp_t *s);

// Fills err with the refusal of an open of a file that another program
// holds to write or resize (IMG_LOCKED), shown as `shown`.
void img_locked_refuse(verror_t *err, const char *shown);
// Fills err with the refusal of a name where no file stands (IMG_NOT_FILE).
void img_not_file_refuse(verror_t *err, const char *path);
// Fills err with the refusal of a read of a changed file, shown as `shown`
// (the file's name, or more).
void img_changed_refuse(verror_t *err, const char *shown);
// Fills err with the failure of a look at whether a file changed, shown as
// `shown`; e: the look's errno.
void img_look_failed(verror_t *err, const char *shown, int e);

// A file an image reads besides its own as refusals show it, in out (cut
// to size): "<name>, a file of the image <image>,". out.
const char *img_file_of_image(char *out, size_t size, const char *name, const char *image);

// The guard of an image read through one descriptor.
typedef struct img_guard_t {
    int fd;     // the image's, not owned: it outlives the guard
    char *name; // shown in refusals (owned)
    img_stamp_t stamp;
    u8 changed; // once set, every check fails
} img_guard_t;

// Starts guarding fd, the descriptor an image named `name` is read
// through: its stamp and, with qemu_locks, qemu's reader locks. 0, or -1
// with err filled (img_locked_refuse when another program holds the file).
int img_guard_open(img_guard_t *g, int fd, const char *name, bool qemu_locks, verror_t *err);
// After a read: 0 when the file is still the one opened; else -1 with err
// filled, for this call and every later one once the file changed.
int img_guard_check(img_guard_t *g, verror_t *err);
// Frees what the guard holds (not the descriptor, nor its locks).
void img_guard_close(img_guard_t *g);
