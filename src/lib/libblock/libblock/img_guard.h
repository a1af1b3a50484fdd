// What keeps a reader of a disk image from being served bytes of neither
// version when the image's file is rewritten while it is open (qemu-img
// convert onto it, dd or cp over it): the image's tables come from the old
// file and the data from the new one.
//
// Three means, all on the descriptor the image is read through:
// - the advisory locks qemu and its tools honour (for the formats qemu
//   writes): while they are held, qemu refuses to write or resize the file;
// - for those formats, no other program may hold the file open for writing
//   when the open starts: a write(2) in progress, or stores through a
//   shared mapping, change the bytes without moving any time;
// - the file's change stamp (identity, size, modification and status
//   times), taken before the image's first byte is read and compared when
//   the open ends and after each read: a writer that takes no lock is
//   noticed, and the open or the read fails, naming the file. No byte is
//   read before the clock has passed the stamp's status time, since a
//   kernel with coarse file times gives a change in the same tick the same
//   time.
// A change of the status time alone (touch -a, chmod, a hard link, a
// rename, an extended attribute, or a rewrite whose modification time was
// set back) ends nothing by itself: the bytes the open read to learn the
// image's layout are read again under a read lease, which keeps writers
// out meanwhile. While they are as they were, the reader drops what it
// learned of the file since (tables loaded later, a library's caches) and
// reads again what it read since the last look, so every read is of one
// version of the file.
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
// ... and of the open of an image whose file changed while it was opened.
#define IMG_CHANGED_OPEN_TEXT " changed while the image was opened; open it again"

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

// len bytes of fd at off, or fewer where the file ends: the count, or -1
// with errno (EINTR retried).
ssize_t img_pread_full(int fd, void *buf, size_t len, u64 off);

// fd's stamp now: 0, or -1 with errno.
int img_stamp_take(int fd, img_stamp_t *s);
// fd's stamp, returned once the clock that file times come from has passed
// its status time (a tick or two at most; no wait when that time lies
// further ahead, the clock set back): a change from then on moves it, and
// one made in its tick before then comes before anything read after. The
// stamp is taken once: a status time that keeps moving holds nothing up.
// 0, or -1 with errno.
int img_stamp_anchored(int fd, img_stamp_t *s);
bool img_stamp_equal(const img_stamp_t *a, const img_stamp_t *b);
// How b differs from a: IMG_SAME; IMG_STATUS_ONLY (the status time alone);
// IMG_CONTENT (identity, size or modification time).
#define IMG_SAME        0
#define IMG_STATUS_ONLY 1
#define IMG_CONTENT     2
int img_stamp_diff(const img_stamp_t *a, const img_stamp_t *b);

// Whether another open file description holds fd's file open for writing
// (a descriptor or a shared writable mapping, in any process, this one
// included): 1 yes, 0 no, -1 when that cannot be told here (a file not
// owned by this process's user without CAP_LEASE, a file system without
// leases, a block device). Takes and drops a read lease at once; a writer
// that opens the file meanwhile waits for that drop (one that does not
// wait, O_NONBLOCK, fails with EAGAIN), and the lease's signal is SIGURG,
// which is ignored.
int img_writers(int fd);

// A read lease kept on a file while its reader reads again what it read
// since a look: no program opens it for writing (or truncates it) until it
// is released. Zero-filled: none held.
typedef struct img_hold_t {
    int fd; // a copy of the file's descriptor, closed at the release
    u8 held;
} img_hold_t;
// Takes the lease on fd into h (nothing when h holds one already). 1 when
// another open file description holds the file open for writing and writers
// is set (the kinds qemu writes allow none); else 0, whether the lease could
// be had or not (another writer, a file system without leases, no right to
// one: the reader goes on without).
int img_hold(img_hold_t *h, int fd, bool writers);
void img_release(img_hold_t *h);

// The pieces of a file an open read to learn the image's layout (its
// header and tables), each with a digest of its bytes then.
typedef struct img_piece_t {
    u64 off;
    u32 len;
    u64 sum;
} img_piece_t;
typedef struct img_layout_t {
    img_piece_t *pieces; // owned
    u32 count, cap;
    u64 bytes;
    u8 known; // its reader notes every read of the layout: none noted is none made
    u8 lost;  // a piece could not be kept: the layout cannot be looked at again
} img_layout_t;

// Notes len bytes read at off (split in pieces of at most 1 MiB), and marks
// the layout known. Past 65536 pieces or 256 MiB, or without memory, the
// layout is lost.
void img_layout_note(img_layout_t *l, u64 off, const void *buf, size_t len);
// 1 when fd's file holds the noted bytes now, 0 when not (or when the layout
// is lost or not known), -1 with errno.
int img_layout_same(const img_layout_t *l, int fd);
// 1 when every piece of part is a piece of whole (the same place, length and
// digest), 0 when not, -1 with errno.
int img_layout_within(const img_layout_t *part, const img_layout_t *whole);
void img_layout_free(img_layout_t *l);

// What img_file_judge and img_guard_check answer when only the file's status
// time moved and its layout reads as it did: what the reader learned of the
// file beyond its layout is to be dropped, and what it read since the last
// look read again.
#define IMG_READ_AGAIN 2
// Looks at fd's file against *s, the stamp under which l was noted.
// 0: it is the file s tells. IMG_READ_AGAIN: only its status time moved, l
// reads as it did (and, with writers set, no other program holds it open
// for writing), and *s is now its stamp; with hold, the file is held (as
// img_hold) until the caller releases it, once it has read again. 1: it
// changed. -1 with errno when that cannot be told. A hold given already
// held stays so whatever the answer; one taken here is kept only with
// IMG_READ_AGAIN.
int img_file_judge(int fd, img_stamp_t *s, const img_layout_t *l, bool writers, img_hold_t *hold);

// Fills err with the refusal of an open of a file that another program
// holds to write or resize (IMG_LOCKED), shown as `shown`.
void img_locked_refuse(verror_t *err, const char *shown);
// ... and of one that another program holds open for writing (img_writers).
void img_writing_refuse(verror_t *err, const char *shown);
// ... and of one whose file changed while it was opened.
void img_changed_open_refuse(verror_t *err, const char *shown);
// Fills err with the refusal of a name where no file stands (IMG_NOT_FILE).
void img_not_file_refuse(verror_t *err, const char *path);

// What img_open_judge returns for a file another program holds open for
// writing (img_writers).
#define IMG_WRITING (-4)
// The judgement of a file an image open took, before any byte of it is
// read: qemu's reader locks taken (qemu_locks), its anchored stamp into *s,
// then no other program holding it open for writing (qemu_locks), which is
// looked at after the stamp, since a writer that no look can see is one
// whose write was under way at the stamp and still holds the file. 0,
// IMG_LOCKED, IMG_WRITING, or -1 with errno.
int img_open_judge(int fd, const char *name, bool qemu_locks, img_stamp_t *s);
// Fills err with the refusal img_open_judge gave (a code below -1), of the
// file shown as `shown`.
void img_open_refuse(verror_t *err, int code, const char *shown);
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
    img_layout_t layout; // what the driver noted of its header and tables
    img_hold_t hold;     // while the driver reads again (img_guard_check)
    u8 writers;          // no other writer is allowed (the kinds qemu writes)
    u8 changed;          // once set, every check fails
} img_guard_t;

// Starts guarding fd, the descriptor an image named `name` is read
// through, before any byte of it is read: its anchored stamp and, with
// qemu_locks (the kinds qemu writes), qemu's reader locks, and no other
// program may hold it open for writing. 0, or -1 with err filled
// (img_locked_refuse, img_writing_refuse).
int img_guard_open(img_guard_t *g, int fd, const char *name, bool qemu_locks, verror_t *err);
// Notes bytes the driver read to learn the image's layout (img_layout_note).
void img_guard_note(img_guard_t *g, u64 off, const void *buf, size_t len);
// When the driver's open has read what it needs: 0 when the file is still
// the one the stamp tells; else -1 with img_changed_open_refuse in err.
int img_guard_opened(img_guard_t *g, verror_t *err);
// After a read: 0 when the file is still the one opened; IMG_READ_AGAIN
// when only its status time moved (img_file_judge): the driver drops what it
// learned of the file beyond the noted layout, reads again, and calls
// img_guard_release; else -1 with err filled, for this call and every later
// one once the file changed.
int img_guard_check(img_guard_t *g, verror_t *err);
// Releases the file held since img_guard_check answered IMG_READ_AGAIN.
void img_guard_release(img_guard_t *g);
// Frees what the guard holds (not the descriptor, nor its locks).
void img_guard_close(img_guard_t *g);
