// Virtual files: one handle type for everything a session opens. Every file
// handle is a block device: a path opened with OS_PF_BDEV goes through the
// block layer's open (URL options, driver probe), any other path is opened
// by the file layer and served by the block layer's file driver, byte for
// byte as the file layer serves it. Each operation is one block-layer call;
// a device that cannot do one (a memory disk has no lock) answers -37. A
// directory goes to the directory reader. Failures land in the handle's own
// error record, which commands copy into their replies with vf_vperror.
//
// Clients see a handle only as a wire value (the int64 "fd" fields): its
// lower 32 bits are an id from a process-wide table, never a pointer. Ids
// are non-zero, unique among live handles, and handed out in a rising
// sequence, so a closed handle's id is not given again until the 32-bit
// sequence wraps (and then only when no live handle holds it): a stale
// value finds nothing. A value is resolved only through the calling
// session's own lists, so one session never reaches another's handles.
//
// Handles carry no lock: a session's handles are used by its thread, and by
// the session destructor after that thread has ended.
#pragma once

#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libkpmo/server/sd_secrets.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"

typedef struct sd_ctx_t sd_ctx_t;

#define VF_MAGIC     0x55AA55AAu
#define VF_NAME_SIZE 4096u // name buffers of vf_close2 and vf_closedir2

// vf_handle_t.kind
enum {
    VF_KIND_FILE = 2, // bd_dev_t
    VF_KIND_DIR = 3,  // os_dir_t
};

// Allocated zeroed by the opens, freed by the closes.
typedef struct vf_handle_t {
    u32 magic; // VF_MAGIC while open
    u32 kind;
    verror_t err; // filled by every failed operation on the handle
    union {
        bd_dev_t *bd;
        os_dir_t *dir;
    };
    u32 id;     // wire id; 0 never names a handle
    char *name; // credential-hiding form of the opened name (owned)
    // The session that holds it, and the file it reads, judged against the
    // server's own secrets at every use (sd_secrets.h): a file that became
    // one since the open is refused from then on.
    sd_ctx_t *owner;
    sd_secret_kept_t secret;
} vf_handle_t;

// ---- Start ----

// Starts the block layer once (later calls do nothing); 0. Before it, BDEV
// opens go to the file layer.
int vf_init(void);

// ---- Opening: a handle in the session's list, or NULL with err filled ----
// (err is left as it was when the handle record itself cannot be allocated).

// flags: os_pflag_t; OS_PF_BDEV selects the block layer once vf_init ran,
// which opens under the session's rules (sd_bd_access).
[[nodiscard]] vf_handle_t *vf_open(sd_ctx_t *ctx, const char *path, u32 flags, verror_t *err);
// Numeric portable flags (os_oflag_t) and a creation mode; always a plain path.
[[nodiscard]] vf_handle_t *vf_open2(sd_ctx_t *ctx, const char *path, u32 flags, int mode,
                                    verror_t *err);
// CreateFile-style arguments passed through to os_file_wopen.
[[nodiscard]] vf_handle_t *vf_wopen(sd_ctx_t *ctx, const char *path, u32 access, u32 share,
                                    void *security, u32 disposition, u32 flags_attrs, void *tmpl,
                                    verror_t *err);
// A file handle over a descriptor that sd_path_open gave (owned from here
// on, closed also on failure); name is the canonical path it was opened on.
[[nodiscard]] vf_handle_t *vf_open_fd(sd_ctx_t *ctx, int fd, const char *name, u32 flags,
                                      verror_t *err);
// A directory handle over such a descriptor (opened O_RDONLY | O_DIRECTORY).
[[nodiscard]] vf_handle_t *vf_opendir_fd(sd_ctx_t *ctx, int fd, const char *path,
                                         const char *pattern, u32 flags, verror_t *err);
// 1 once vf_init has started the block layer.
int vf_bd_ready(void);
// pattern may be NULL; flags of os_opendir2.
[[nodiscard]] vf_handle_t *vf_opendir(sd_ctx_t *ctx, const char *path, const char *pattern,
                                      u32 flags, verror_t *err);

// ---- Session handle table ----

// The wire value of a handle (upper 32 bits 0); 0 for NULL.
u64 vf_fd(const vf_handle_t *h);
// The session's open file (kind 2) or directory (kind 3) named by the
// lower 32 bits of fd; NULL (logged "invalid_handle=%zx") for 0, a closed or
// unknown id, another session's handle or the wrong list.
[[nodiscard]] vf_handle_t *vf_find_file(sd_ctx_t *ctx, u64 fd);
[[nodiscard]] vf_handle_t *vf_find_dir(sd_ctx_t *ctx, u64 fd);
// 1 when the session may open another handle; else 0 with err set (the
// session holds its cap of handles, its user its share of descriptors, or
// the process is at its reserve). Checked before an open creates anything:
// the place in the user's share is claimed here and taken by the handle the
// open makes; vf_ctx_unclaim gives it back when the open made none.
int vf_ctx_room(sd_ctx_t *ctx, verror_t *err);
void vf_ctx_unclaim(sd_ctx_t *ctx);
// Every open a client asks for goes through here: open (which judges the
// name, opens it and makes the handle) runs only once the session has room
// for the handle, so an open refused for room has judged and opened nothing
// (and made nothing the session keeps). The place claimed is given back
// when no handle took it. The handle's wire value, or 0 with err filled.
template <typename Open> u64 vf_open_in_room(sd_ctx_t *ctx, verror_t *err, Open open)
{
    if (!vf_ctx_room(ctx, err))
        return 0;
    vf_handle_t *h = open();
    vf_ctx_unclaim(ctx);
    if (h == nullptr) {
        // A handle record that could not be allocated leaves err as it was.
        if (err->code == 0)
            VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return 0;
    }
    return vf_fd(h);
}
// A delete-on-close mark on h keeps a folder open: on counts it in the
// share of h's user (before the mark is made), off gives it back. 0, or -1
// with err naming the cap.
int vf_share_mark(sd_ctx_t *ctx, const vf_handle_t *h, int on, verror_t *err);
// Puts an open handle into the session's list of its kind; 0 or -1 (memory,
// or the user's cap).
[[nodiscard]] int vf_ctx_add(sd_ctx_t *ctx, vf_handle_t *h);
// Takes the handle out of the session's list of its kind; its former index,
// or -1 when absent. The handle stays open.
int vf_ctx_remove(sd_ctx_t *ctx, vf_handle_t *h);
// Closes every handle of the session, directories first then files, each in
// list order, and empties both lists. The session destructor calls it.
void vf_ctx_close_all(sd_ctx_t *ctx);

// 0 for an open handle, 1 (logged "invalid_handle=%zx") for NULL or a
// handle whose magic is gone.
int vf_is_invalid_handle(const vf_handle_t *h);

// ---- Closing ----
// The handle is freed even when the lower close fails; err (may be NULL)
// gets the lower close's status: code 0 on success, else its failure.

// Kind 2: 0 when freed (see err), or -1 for another kind or an invalid
// handle, which are left untouched.
int vf_close(vf_handle_t *h, verror_t *err);
// Kind 3 only, as vf_close.
int vf_closedir(vf_handle_t *h, verror_t *err);
// Resolves fd in the session's file list, copies the display name into name
// (VF_NAME_SIZE bytes, may be NULL), closes and removes the handle: its
// former list index, with err holding the lower close's status; or -1 with
// err -4 "Invalid handle." when fd names no file of the session.
int vf_close2(sd_ctx_t *ctx, u64 fd, char *name, verror_t *err);
// The same on the directory list; name is required.
int vf_closedir2(sd_ctx_t *ctx, u64 fd, char *name, verror_t *err);

// ---- Operations ----
// An invalid handle gives -1 and touches nothing. A lower failure fills the
// handle's err with the device's record (for a file: the errno status and
// the system's text) and gives -1 (or the result named). Devices without a
// file under them (memory disks) refuse lock, fstat, futime, set_file_fstat
// and get_fh_name with -37.

// Bytes transferred or -1. On an enciphered block device a write leaves
// ciphertext in buf.
[[nodiscard]] int vf_read(vf_handle_t *h, void *buf, u32 len);
[[nodiscard]] int vf_pread(vf_handle_t *h, void *buf, u32 len, u64 offset);
[[nodiscard]] int vf_write(vf_handle_t *h, void *buf, u32 len);
[[nodiscard]] int vf_pwrite(vf_handle_t *h, void *buf, u32 len, u64 offset);
int vf_ftruncate(vf_handle_t *h, u64 size); // 0 / -1
// The new position, or -1. A file moves as lseek moves it; a device with a
// range (or without a file) stays within its range.
i64 vf_seek(vf_handle_t *h, u64 offset, int whence);
int vf_fsync(vf_handle_t *h);                                      // 0 / -1
int vf_flock(vf_handle_t *h, u32 op, u64 offset, u64 length);      // op: OS_FILE_LOCK_*; 0 / -1
int vf_finfo(vf_handle_t *h, os_file_info_t *info);                // 0 / -1
u64 vf_size(vf_handle_t *h);                                       // UINT64_MAX on failure
int vf_fstat(vf_handle_t *h, os_stat_t *st);                       // 0 / -1
int vf_futime(vf_handle_t *h, const os_file_times_t *times);       // 0 / -1
int vf_set_file_fstat(vf_handle_t *h, const os_file_attr_t *attr); // >= 0 / -1
// The name the file layer opened (plain: for by-path operations, never for
// display); NULL on failure.
const char *vf_get_fh_name(vf_handle_t *h);
// Handles with a file: the file layer clamps ms to 1000..600000. Others: no
// effect. 0, or -1 with errno from -4 for an invalid handle.
int vf_set_read_timeout(vf_handle_t *h, u32 ms);
int vf_set_write_timeout(vf_handle_t *h, u32 ms);

// Copies the handle's record into err; an invalid handle gives err -4
// "Invalid handle.". 0.
int vf_vperror(vf_handle_t *h, verror_t *err);
// Display name for traces and logs: the credential-hiding form; "" for an
// invalid handle. Never NULL.
const char *vf_get_name(vf_handle_t *h);

// Lower handles for other services: the file under a device whose bytes are
// the file's (no range, no cipher), or the directory; NULL with errno from
// -4 for anything else or an invalid handle. The *2 forms resolve fd in the session's
// lists and on failure also set the session's err to -4 "Invalid handle.".
os_file_t *vf_get_os_handle(vf_handle_t *h);
os_dir_t *vf_get_dir_handle(vf_handle_t *h);
os_file_t *vf_get_os_handle2(sd_ctx_t *ctx, u64 fd);
os_dir_t *vf_get_dir_handle2(sd_ctx_t *ctx, u64 fd);

// Callback forms for the session's batched I/O, hashing and pattern writer
// (arg is a vf_handle_t *; err a verror_t *).
int vf_pread_cb(void *h, void *buf, u32 len, u64 offset);
int vf_pwrite_cb(void *h, const void *buf, u32 len, u64 offset);
void vf_vperror_cb(void *h, void *err);

// The names (hidden form) of the files ctx holds open, in the order they
// were opened; safe from any thread. 0, or -1 (no memory).
int vf_ctx_file_names(const sd_ctx_t *ctx, std::vector<std::string> *names);

// ---- Tests ----

// The next id the table hands out (0 is skipped), to reach the wrap.
void vf_id_next_set(u32 next);
// Live handles of the whole process.
u32 vf_live_count(void);
