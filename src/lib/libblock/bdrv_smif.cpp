// The disk-image driver: forensic and virtual-machine images through their
// libraries (libvmdk, libvhdi, libewf, libsmraw, libqcow), one table row per
// library, and EWF images created with case metadata and hash values.
//
// Image files come from anyone who can place a file: the libraries parse
// them, and this driver only ever reads inside the media size they report.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

// The image libraries declare their libbfio calls only when asked.
#define HAVE_LIBBFIO 1
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include "libblock/bdrv_smif.h"
#include "libblock/img_guard.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/path.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/utils/guid.h"
#include "smif_ewf_internal.h"
#include "smif_io.h"
#include "smif_qzero.h"
#include "smif_refuse.h"

namespace
{

#define SMIF_PATH_MAX   8192u
#define SMIF_OPTION_MAX 8192u // header values from the URL, with their NUL
#define SMIF_ERR_TEXT   4096u
#define SMIF_XFER_MAX   0x7ffff000u // one library read or write: fits the int result
// What open and read_at return when the image names data past the end of
// its file (a truncated or crafted image).
#define SMIF_PAST_END      -2
#define SMIF_PAST_END_TEXT "the image names data past the end of its file"
// ... and when the clusters a qcow2 image marks as zeros cannot be told.
#define SMIF_BAD_ZERO_MAP -3
#define SMIF_BAD_ZERO_MAP_TEXT                                                                     \
    "the image's cluster tables are malformed or lie past the end of its file"
// ... and when the image asks for what the library does not read (the row's
// needs_more tells what).
#define SMIF_NEEDS_MORE -4
#define SMIF_HEAD_MAX   65536u // of an image's first bytes, judged before its library
#define SMIF_NAME_MAX   4096u  // of a file name an image gives, as shown

// One image library. Handles and error objects are the library's own types
// behind void pointers; the wrappers below convert. Empty slots: the
// library has no such call (or this driver needs none).
struct smif_row_t {
    u32 id = 0;
    const char *name = nullptr;
    const char *globs = nullptr; // ';'-separated
    const char *(*get_version)() = nullptr;
    int (*error_sprint)(void *err, char *out, size_t size) = nullptr;
    int (*error_backtrace_sprint)(void *err, char *out, size_t size) = nullptr;
    void (*error_free)(void **err) = nullptr;
    int (*handle_init)(void **h, void **err) = nullptr;
    int (*handle_free)(void **h, void **err) = nullptr;
    int (*glob)(const char *path, size_t len, char ***files, int *count, void **err) = nullptr;
    int (*glob_ewf)(const char *path, size_t len, u8 format, char ***files, int *count,
                    void **err) = nullptr;
    int (*glob_free)(char **files, int count, void **err) = nullptr;
    // The libraries read only files the driver judged (see smif_io.h): an
    // image of one file through its handle (open), of a segment set
    // through a pool in the glob's order (open_pool), and the extents an
    // image names through a pool with an entry per extent.
    // open and read_at: SMIF_PAST_END when the image names data past the end
    // of its file.
    int (*open)(void *h, libbfio_handle_t *io, int access, void **err) = nullptr;
    bool io_without_end = false; // open's handle reports no end
    int (*open_pool)(void *h, libbfio_pool_t *pool, int access, void **err) = nullptr;
    // A new image's segment set, created from its name.
    int (*create)(void *h, char *const files[], int count, int access, void **err) = nullptr;
    int (*open_extent_data_files)(void *h, libbfio_pool_t *pool, void **err) = nullptr;
    int (*close)(void *h, void **err) = nullptr;
    int (*get_bytes_per_sector)(void *h, u32 *bps, void **err) = nullptr;
    int (*get_media_size)(void *h, u64 *size, void **err) = nullptr;
    ssize_t (*read_at)(void *h, void *buf, size_t len, i64 off, void **err) = nullptr;
    ssize_t (*write_at)(void *h, const void *buf, size_t len, i64 off, void **err) = nullptr;
    int (*set_media_size)(void *h, u64 size, void **err) = nullptr;
    ssize_t (*write_finalize)(void *h, void **err) = nullptr;
    int (*get_header_value)(void *h, const char *id, char *out, size_t size, void **err) = nullptr;
    int (*set_header_value)(void *h, const char *id, const char *value, void **err) = nullptr;
    int (*get_hash_value)(void *h, const char *id, char *out, size_t size, void **err) = nullptr;
    int (*set_hash_value)(void *h, const char *id, const char *value, void **err) = nullptr;
    int (*set_maximum_segment_size)(void *h, u64 size, void **err) = nullptr;
    int (*get_offset)(void *h, i64 *off, void **err) = nullptr;
    int (*set_bytes_per_sector)(void *h, u32 bps, void **err) = nullptr;
    int (*set_compression_method)(void *h, u16 method, void **err) = nullptr;
    int (*set_compression_values)(void *h, i8 level, u8 flags, void **err) = nullptr;
    // The run of bytes from off (at most len) that read as zeros, or that
    // may hold data, told from the image's tables: 1, 0 when the image
    // cannot tell, or SMIF_BAD_ZERO_MAP.
    int (*zero_run)(void *h, u64 off, u64 len, u64 *run, int *zero) = nullptr;
    // What the opened image needs that the library is not given or does
    // not read (a backing file, a parent, a key, a feature): its reads
    // would fail or hand out other bytes. 1 with the refusal that follows
    // the image's name in out, 0 when it reads whole, -1 when that cannot
    // be told.
    int (*needs_more)(void *h, char *out, size_t size) = nullptr;
    // The names of the files the opened image's extents read, as the image
    // gives them, one per extent ("": the extent reads no file). 0, or -1
    // when they cannot be told.
    int (*extent_names)(void *h, std::vector<std::string> &names) = nullptr;
    // 1 when the opened image's one extent is its own file (io), whatever
    // name the image gives it, else 0.
    int (*own_extent)(void *h, libbfio_handle_t *io) = nullptr;
    // Whether the opened segment set lacks segments or data its last
    // segment announces: 1 yes, 0 no, -1 when that cannot be told.
    int (*set_incomplete)(void *h) = nullptr;
};

// A file name an image gives through its library (its size, then its text):
// 1 with it shown in out, 0 when it gives none, -1 when that cannot be told.
template <class SizeFn, class TextFn>
int library_name(SizeFn size_of, TextFn text, char *out, size_t size)
{
    size_t n = 0;
    const int rc = size_of(&n);
    if (rc != 1 || n <= 1)
        return rc < 0 ? -1 : 0;
    if (n > size) {
        snprintf(out, size, "(a name of %zu bytes)", n - 1);
        return 1;
    }
    if (text(reinterpret_cast<u8 *>(out), size) != 1)
        return -1;
    // It goes into a log line and a reply.
    smif_show_name(out, size, out, size);
    return 1;
}

// ---- Wrappers: one set per library ----

#define YAL_ERR(P)     reinterpret_cast<lib##P##_error_t **>(err)
#define YAL_H(P, K, h) static_cast<lib##P##_##K##_t *>(h)

// The calls every library has, on its handle type K ("handle" or "file").
#define YAL_ERRFNS(P)                                                                              \
    const char *yal_##P##_version()                                                                \
    {                                                                                              \
        return lib##P##_get_version();                                                             \
    }                                                                                              \
    int yal_##P##_error_sprint(void *e, char *out, size_t size)                                    \
    {                                                                                              \
        return lib##P##_error_sprint(static_cast<lib##P##_error_t *>(e), out, size);               \
    }                                                                                              \
    int yal_##P##_error_backtrace_sprint(void *e, char *out, size_t size)                          \
    {                                                                                              \
        return lib##P##_error_backtrace_sprint(static_cast<lib##P##_error_t *>(e), out, size);     \
    }                                                                                              \
    void yal_##P##_error_free(void **err)                                                          \
    {                                                                                              \
        lib##P##_error_free(YAL_ERR(P));                                                           \
    }
#define YAL_COMMON(P, K)                                                                           \
    YAL_ERRFNS(P)                                                                                  \
    int yal_##P##_init(void **h, void **err)                                                       \
    {                                                                                              \
        return lib##P##_##K##_initialize(reinterpret_cast<lib##P##_##K##_t **>(h), YAL_ERR(P));    \
    }                                                                                              \
    int yal_##P##_free(void **h, void **err)                                                       \
    {                                                                                              \
        return lib##P##_##K##_free(reinterpret_cast<lib##P##_##K##_t **>(h), YAL_ERR(P));          \
    }                                                                                              \
    int yal_##P##_close(void *h, void **err)                                                       \
    {                                                                                              \
        return lib##P##_##K##_close(YAL_H(P, K, h), YAL_ERR(P));                                   \
    }                                                                                              \
    int yal_##P##_media_size(void *h, u64 *size, void **err)                                       \
    {                                                                                              \
        size64_t v = 0;                                                                            \
        int rc = lib##P##_##K##_get_media_size(YAL_H(P, K, h), &v, YAL_ERR(P));                    \
        *size = v;                                                                                 \
        return rc;                                                                                 \
    }

// Libraries opened on one file and read by read_buffer_at_offset.
#define YAL_SINGLE(P, K)                                                                           \
    int yal_##P##_open(void *h, libbfio_handle_t *io, int access, void **err)                      \
    {                                                                                              \
        return lib##P##_##K##_open_file_io_handle(YAL_H(P, K, h), io, access, YAL_ERR(P));         \
    }                                                                                              \
    ssize_t yal_##P##_read(void *h, void *buf, size_t len, i64 off, void **err)                    \
    {                                                                                              \
        return lib##P##_##K##_read_buffer_at_offset(YAL_H(P, K, h), buf, len, off, YAL_ERR(P));    \
    }

YAL_COMMON(vmdk, handle)
YAL_SINGLE(vmdk, handle)
YAL_COMMON(vhdi, file)
YAL_SINGLE(vhdi, file)
YAL_COMMON(ewf, handle)
YAL_COMMON(smraw, handle)
YAL_ERRFNS(qcow)

// A qcow image reads through a file without an end (see smif_io.h), whose
// handle the driver owns and lends here while the library has it open: the
// library's file with that handle and the zero marks the library ignores.
struct yal_qcow_t {
    libqcow_file_t *file = nullptr;
    libbfio_handle_t *io = nullptr;
    qzero_map_t *zeros = nullptr;
    std::string refusal; // of a header the library does not read
};

int qcow_file_read(void *io, void *buf, size_t len, u64 off)
{
    return smif_io_pread(static_cast<libbfio_handle_t *>(io), buf, len, off);
}

yal_qcow_t *qcow_of(void *h)
{
    return static_cast<yal_qcow_t *>(h);
}

int yal_qcow_init(void **h, void **err)
{
    auto *q = new (std::nothrow) yal_qcow_t;
    if (q == nullptr)
        return -1;
    if (libqcow_file_initialize(&q->file, YAL_ERR(qcow)) != 1) {
        delete q;
        return -1;
    }
    *h = q;
    return 1;
}

int yal_qcow_free(void **h, void **err)
{
    yal_qcow_t *q = qcow_of(*h);
    if (q == nullptr)
        return 1;
    const int rc = libqcow_file_free(&q->file, YAL_ERR(qcow));
    qzero_free(q->zeros);
    delete q;
    *h = nullptr;
    return rc;
}

// true with q->refusal set when the image's header asks for what the
// library does not read.
bool qcow_head_refused(yal_qcow_t *q, libbfio_handle_t *io)
{
    const size_t n = size_t(std::min<u64>(smif_io_file_size(io), SMIF_HEAD_MAX));
    std::unique_ptr<u8[]> head(new (std::nothrow) u8[SMIF_HEAD_MAX]);
    if (n == 0 || head == nullptr || smif_io_pread(io, head.get(), n, 0) != 0)
        return false; // the library's open says why
    char why[SMIF_PATH_MAX];
    if (qhead_refusal(head.get(), n, why, sizeof why) != 1)
        return false;
    return pl_nothrow(false, [&] {
        q->refusal = why;
        return true;
    });
}

int yal_qcow_open(void *h, libbfio_handle_t *io, int access, void **err)
{
    yal_qcow_t *q = qcow_of(h);
    if (q->io != nullptr || io == nullptr || (access & LIBQCOW_ACCESS_FLAG_WRITE) != 0)
        return -1;
    // The library refuses such a header with a bare flag word.
    if (qcow_head_refused(q, io))
        return SMIF_NEEDS_MORE;
    q->io = io;
    int rc = libqcow_file_open_file_io_handle(q->file, q->io, access, YAL_ERR(qcow));
    if (smif_io_take_past_end(q->io) != 0) {
        if (rc == 1)
            libqcow_file_close(q->file, nullptr);
        rc = SMIF_PAST_END;
    }
    if (rc == 1 && qzero_open(&q->zeros, qcow_file_read, q->io, smif_io_file_size(q->io)) != 0) {
        libqcow_file_close(q->file, nullptr);
        rc = SMIF_BAD_ZERO_MAP;
    }
    if (rc != 1)
        q->io = nullptr;
    return rc;
}

int yal_qcow_close(void *h, void **err)
{
    yal_qcow_t *q = qcow_of(h);
    const int rc = libqcow_file_close(q->file, YAL_ERR(qcow));
    qzero_free(q->zeros);
    q->zeros = nullptr;
    q->io = nullptr;
    return rc;
}

int yal_qcow_media_size(void *h, u64 *size, void **err)
{
    size64_t v = 0;
    const int rc = libqcow_file_get_media_size(qcow_of(h)->file, &v, YAL_ERR(qcow));
    *size = v;
    return rc;
}

ssize_t yal_qcow_read(void *h, void *buf, size_t len, i64 off, void **err)
{
    yal_qcow_t *q = qcow_of(h);
    // Plain clusters read in one request per run of them in the file, not
    // one per cluster through the library's cache; what the map cannot
    // serve, or a failed read, goes to the library.
    if (off >= 0 && len <= SMIF_XFER_MAX && qzero_read(q->zeros, buf, len, u64(off)) == 1)
        return ssize_t(len);
    smif_io_take_past_end(q->io);
    const ssize_t n = libqcow_file_read_buffer_at_offset(q->file, buf, len, off, YAL_ERR(qcow));
    if (smif_io_take_past_end(q->io) != 0)
        return SMIF_PAST_END;
    if (n > 0 && qzero_apply(q->zeros, buf, size_t(n), u64(off)) != 0)
        return SMIF_BAD_ZERO_MAP;
    return n;
}

int yal_qcow_zero_run(void *h, u64 off, u64 len, u64 *run, int *zero)
{
    yal_qcow_t *q = qcow_of(h);
    if (q->zeros == nullptr)
        return 0;
    return qzero_run(q->zeros, off, len, run, zero) != 0 ? SMIF_BAD_ZERO_MAP : 1;
}

int yal_qcow_needs_more(void *h, char *out, size_t size)
{
    yal_qcow_t *q = qcow_of(h);
    if (!q->refusal.empty()) {
        snprintf(out, size, "%s", q->refusal.c_str());
        return 1;
    }
    libqcow_error_t *e = nullptr;
    char name[SMIF_NAME_MAX];
    const int b = library_name(
        [&](size_t *n) { return libqcow_file_get_utf8_backing_filename_size(q->file, n, &e); },
        [&](u8 *o, size_t n) { return libqcow_file_get_utf8_backing_filename(q->file, o, n, &e); },
        name, sizeof name);
    libqcow_error_free(&e);
    if (b == 1)
        snprintf(out, size,
                 "names the backing file %s, which is not read: convert it to a standalone image "
                 "(qemu-img convert -O qcow2) and open that",
                 name);
    if (b != 0)
        return b;
    uint32_t method = 0, version = 0;
    const int m = libqcow_file_get_encryption_method(q->file, &method, &e);
    libqcow_error_free(&e);
    if (m != 1)
        return -1;
    if (method == LIBQCOW_ENCRYPTION_METHOD_NONE)
        return 0;
    // The library would hand out the ciphertext as the image's bytes.
    (void)libqcow_file_get_format_version(q->file, &version, nullptr);
    const std::string how = method == LIBQCOW_ENCRYPTION_METHOD_AES_128_CBC ? "AES-CBC"
                            : method == LIBQCOW_ENCRYPTION_METHOD_LUKS
                                ? "LUKS"
                                : "method " + std::to_string(method);
    snprintf(out, size,
             "is encrypted (%s) and no key is given to read it: convert it to a plain image with "
             "its key (qemu-img convert --object secret,id=k,file=<key file> --image-opts "
             "driver=%s,file.filename=<image>,encrypt.key-secret=k -O qcow2 <new image>) and open "
             "that",
             how.c_str(), version == 1 ? "qcow" : "qcow2");
    return 1;
}

// A child disk reads the grains it does not hold from its parent, which the
// driver does not open: its reads fail.
int yal_vmdk_needs_more(void *h, char *out, size_t size)
{
    libvmdk_handle_t *v = YAL_H(vmdk, handle, h);
    libvmdk_error_t *e = nullptr;
    char name[SMIF_NAME_MAX];
    const int b = library_name(
        [&](size_t *n) { return libvmdk_handle_get_utf8_parent_filename_size(v, n, &e); },
        [&](u8 *o, size_t n) { return libvmdk_handle_get_utf8_parent_filename(v, o, n, &e); }, name,
        sizeof name);
    uint32_t parent_cid = 0xffffffffu;
    const int c = libvmdk_handle_get_parent_content_identifier(v, &parent_cid, &e);
    libvmdk_error_free(&e);
    if (b < 0)
        return -1;
    // A disk without a parent says so with the content id ffffffff.
    if (b == 0 && (c != 1 || parent_cid == 0xffffffffu))
        return 0;
    if (b == 0)
        snprintf(name, sizeof name, "of content id %08x (its file is not named)", parent_cid);
    snprintf(out, size,
             "names the parent image %s, which is not read: convert it to a standalone image "
             "(qemu-img convert -O vmdk) and open that",
             name);
    return 1;
}

int yal_vmdk_extent_names(void *h, std::vector<std::string> &names)
{
    libvmdk_handle_t *v = YAL_H(vmdk, handle, h);
    libvmdk_error_t *e = nullptr;
    int count = 0;
    int rc = libvmdk_handle_get_number_of_extents(v, &count, &e) == 1 ? 0 : -1;
    for (int i = 0; rc == 0 && i < count; i++) {
        libvmdk_extent_descriptor_t *d = nullptr;
        char name[SMIF_NAME_MAX];
        size_t n = 0;
        rc = libvmdk_handle_get_extent_descriptor(v, i, &d, &e) == 1 &&
                     libvmdk_extent_descriptor_get_utf8_filename_size(d, &n, &e) == 1 &&
                     n <= sizeof name &&
                     (n <= 1 || libvmdk_extent_descriptor_get_utf8_filename(
                                    d, reinterpret_cast<u8 *>(name), sizeof name, &e) == 1)
                 ? 0
                 : -1;
        if (rc == 0)
            rc = pl_nothrow(-1, [&] {
                names.emplace_back(n > 1 ? name : "");
                return 0;
            });
        libvmdk_extent_descriptor_free(&d, nullptr);
    }
    libvmdk_error_free(&e);
    return rc;
}

// A file that holds its own descriptor (a sparse extent's header points at
// it) is the one sparse extent that descriptor names: the name there is the
// one the file was made under, and a copy keeps it.
int yal_vmdk_own_extent(void *h, libbfio_handle_t *io)
{
    u8 head[44];
    if (io == nullptr || smif_io_pread(io, head, sizeof head, 0) != 0 ||
        memcmp(head, "KDMV", 4) != 0)
        return 0;
    u64 descriptor = 0;
    for (int i = 7; i >= 0; i--) // little-endian, at 28
        descriptor = descriptor << 8 | head[28 + i];
    libvmdk_handle_t *v = YAL_H(vmdk, handle, h);
    libvmdk_error_t *e = nullptr;
    libvmdk_extent_descriptor_t *d = nullptr;
    int count = 0, type = 0;
    const bool own = descriptor != 0 && libvmdk_handle_get_number_of_extents(v, &count, &e) == 1 &&
                     count == 1 && libvmdk_handle_get_extent_descriptor(v, 0, &d, &e) == 1 &&
                     libvmdk_extent_descriptor_get_type(d, &type, &e) == 1 &&
                     type == LIBVMDK_EXTENT_TYPE_SPARSE;
    libvmdk_extent_descriptor_free(&d, nullptr);
    libvmdk_error_free(&e);
    return own ? 1 : 0;
}

// A differencing disk reads the blocks it does not hold from its parent,
// which the driver does not open. qemu-img does not read the pair (it
// reads the child alone), so the advice names the tools that merge them.
int yal_vhdi_needs_more(void *h, char *out, size_t size)
{
    libvhdi_file_t *f = YAL_H(vhdi, file, h);
    libvhdi_error_t *e = nullptr;
    uint32_t type = 0;
    const int t = libvhdi_file_get_disk_type(f, &type, &e);
    if (t != 1 || type != LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
        libvhdi_error_free(&e);
        return t == 1 ? 0 : -1;
    }
    char name[SMIF_NAME_MAX];
    const int b = library_name(
        [&](size_t *n) { return libvhdi_file_get_utf8_parent_filename_size(f, n, &e); },
        [&](u8 *o, size_t n) { return libvhdi_file_get_utf8_parent_filename(f, o, n, &e); }, name,
        sizeof name);
    libvhdi_error_free(&e);
    std::string parent = b == 1 ? std::string("the parent ") + name : "a parent it does not name";
    snprintf(out, size,
             "is a differencing disk of %s, which is not read: merge the two into a standalone "
             "image with the tool that made them (Hyper-V's Merge-VHD, VBoxManage clonemedium) "
             "and open that",
             parent.c_str());
    return 1;
}

int yal_vmdk_open_extents(void *h, libbfio_pool_t *pool, void **err)
{
    return libvmdk_handle_open_extent_data_files_file_io_pool(YAL_H(vmdk, handle, h), pool,
                                                              YAL_ERR(vmdk));
}

int yal_vhdi_bps(void *h, u32 *bps, void **err)
{
    uint32_t v = 0;
    int rc = libvhdi_file_get_bytes_per_sector(YAL_H(vhdi, file, h), &v, YAL_ERR(vhdi));
    *bps = v;
    return rc;
}

int yal_smraw_glob(const char *path, size_t len, char ***files, int *count, void **err)
{
    return libsmraw_glob(path, len, files, count, YAL_ERR(smraw));
}

int yal_smraw_glob_free(char **files, int count, void **err)
{
    return libsmraw_glob_free(files, count, YAL_ERR(smraw));
}

int yal_smraw_open_pool(void *h, libbfio_pool_t *pool, int access, void **err)
{
    return libsmraw_handle_open_file_io_pool(YAL_H(smraw, handle, h), pool, access, YAL_ERR(smraw));
}

ssize_t yal_smraw_read(void *h, void *buf, size_t len, i64 off, void **err)
{
    return libsmraw_handle_read_buffer_at_offset(YAL_H(smraw, handle, h), buf, len, off,
                                                 YAL_ERR(smraw));
}

#define EWF_H(h)      YAL_H(ewf, handle, h)
#define YAL_ERR_OF(h) reinterpret_cast<libewf_error_t **>(&(h)->err)

int yal_ewf_glob(const char *path, size_t len, u8 format, char ***files, int *count, void **err)
{
    return libewf_glob(path, len, format, files, count, YAL_ERR(ewf));
}

int yal_ewf_glob_free(char **files, int count, void **err)
{
    return libewf_glob_free(files, count, YAL_ERR(ewf));
}

int yal_ewf_open_pool(void *h, libbfio_pool_t *pool, int access, void **err)
{
    const int rc = libewf_handle_open_file_io_pool(EWF_H(h), pool, access, YAL_ERR(ewf));
    // A failed open leaves its segment tables to the close.
    if (rc != 1)
        (void)libewf_handle_close(EWF_H(h), nullptr);
    return rc;
}

// The library reads a set without its later segments, or cut short, as if
// it were whole: what the missing part holds reads as zeros, or fails.
int yal_ewf_set_incomplete(void *h)
{
    libewf_error_t *e = nullptr;
    const int rc = libewf_handle_segment_files_corrupted(EWF_H(h), &e);
    libewf_error_free(&e);
    return rc;
}

int yal_ewf_create(void *h, char *const files[], int count, int access, void **err)
{
    return libewf_handle_open(EWF_H(h), files, count, access, YAL_ERR(ewf));
}

int yal_ewf_bps(void *h, u32 *bps, void **err)
{
    uint32_t v = 0;
    int rc = libewf_handle_get_bytes_per_sector(EWF_H(h), &v, YAL_ERR(ewf));
    *bps = v;
    return rc;
}

ssize_t yal_ewf_read(void *h, void *buf, size_t len, i64 off, void **err)
{
    return smif_ewf_read_at(EWF_H(h), buf, len, off, YAL_ERR(ewf));
}

// The driver hands over only the write at the end of the image, which is
// where the library's stream stands.
ssize_t yal_ewf_write(void *h, const void *buf, size_t len, i64, void **err)
{
    return smif_ewf_write_next(EWF_H(h), buf, len, YAL_ERR(ewf));
}

int yal_ewf_set_media_size(void *h, u64 size, void **err)
{
    return libewf_handle_set_media_size(EWF_H(h), size, YAL_ERR(ewf));
}

ssize_t yal_ewf_write_finalize(void *h, void **err)
{
    return libewf_handle_write_finalize(EWF_H(h), YAL_ERR(ewf));
}

int yal_ewf_get_header(void *h, const char *id, char *out, size_t size, void **err)
{
    return libewf_handle_get_utf8_header_value(EWF_H(h), reinterpret_cast<const u8 *>(id),
                                               strlen(id), reinterpret_cast<u8 *>(out), size,
                                               YAL_ERR(ewf));
}

int yal_ewf_set_header(void *h, const char *id, const char *value, void **err)
{
    return libewf_handle_set_utf8_header_value(EWF_H(h), reinterpret_cast<const u8 *>(id),
                                               strlen(id), reinterpret_cast<const u8 *>(value),
                                               strlen(value), YAL_ERR(ewf));
}

int yal_ewf_get_hash(void *h, const char *id, char *out, size_t size, void **err)
{
    return libewf_handle_get_utf8_hash_value(EWF_H(h), reinterpret_cast<const u8 *>(id), strlen(id),
                                             reinterpret_cast<u8 *>(out), size, YAL_ERR(ewf));
}

int yal_ewf_set_hash(void *h, const char *id, const char *value, void **err)
{
    return libewf_handle_set_utf8_hash_value(EWF_H(h), reinterpret_cast<const u8 *>(id), strlen(id),
                                             reinterpret_cast<const u8 *>(value), strlen(value),
                                             YAL_ERR(ewf));
}

int yal_ewf_set_max_segment(void *h, u64 size, void **err)
{
    return libewf_handle_set_maximum_segment_size(EWF_H(h), size, YAL_ERR(ewf));
}

int yal_ewf_get_offset(void *h, i64 *off, void **err)
{
    off64_t v = 0;
    int rc = libewf_handle_get_offset(EWF_H(h), &v, YAL_ERR(ewf));
    *off = v;
    return rc;
}

int yal_ewf_set_bps(void *h, u32 bps, void **err)
{
    return libewf_handle_set_bytes_per_sector(EWF_H(h), bps, YAL_ERR(ewf));
}

int yal_ewf_set_method(void *h, u16 method, void **)
{
    return smif_ewf_set_compression_method(EWF_H(h), method);
}

int yal_ewf_set_values(void *h, i8 level, u8 flags, void **err)
{
    return libewf_handle_set_compression_values(EWF_H(h), level, flags, YAL_ERR(ewf));
}

#define YAL_ERRORS(P)                                                                              \
    .get_version = yal_##P##_version, .error_sprint = yal_##P##_error_sprint,                      \
    .error_backtrace_sprint = yal_##P##_error_backtrace_sprint,                                    \
    .error_free = yal_##P##_error_free, .handle_init = yal_##P##_init,                             \
    .handle_free = yal_##P##_free

const smif_row_t g_vmdk_row = {.id = 1,
                               .name = "vmdk",
                               .globs = "*.vmdk",
                               YAL_ERRORS(vmdk),
                               .open = yal_vmdk_open,
                               .open_extent_data_files = yal_vmdk_open_extents,
                               .close = yal_vmdk_close,
                               .get_media_size = yal_vmdk_media_size,
                               .read_at = yal_vmdk_read,
                               .needs_more = yal_vmdk_needs_more,
                               .extent_names = yal_vmdk_extent_names,
                               .own_extent = yal_vmdk_own_extent};

const smif_row_t g_vhdi_row = {.id = 2,
                               .name = "vhdi",
                               .globs = "*.vhd;*.vhdx",
                               YAL_ERRORS(vhdi),
                               .open = yal_vhdi_open,
                               .close = yal_vhdi_close,
                               .get_bytes_per_sector = yal_vhdi_bps,
                               .get_media_size = yal_vhdi_media_size,
                               .read_at = yal_vhdi_read,
                               .needs_more = yal_vhdi_needs_more};

const smif_row_t g_ewf_row = {.id = 3,
                              .name = "ewf",
                              .globs = "*.s01;*.e01;*.ex01",
                              YAL_ERRORS(ewf),
                              .glob_ewf = yal_ewf_glob,
                              .glob_free = yal_ewf_glob_free,
                              .open_pool = yal_ewf_open_pool,
                              .create = yal_ewf_create,
                              .close = yal_ewf_close,
                              .get_bytes_per_sector = yal_ewf_bps,
                              .get_media_size = yal_ewf_media_size,
                              .read_at = yal_ewf_read,
                              .write_at = yal_ewf_write,
                              .set_media_size = yal_ewf_set_media_size,
                              .write_finalize = yal_ewf_write_finalize,
                              .get_header_value = yal_ewf_get_header,
                              .set_header_value = yal_ewf_set_header,
                              .get_hash_value = yal_ewf_get_hash,
                              .set_hash_value = yal_ewf_set_hash,
                              .set_maximum_segment_size = yal_ewf_set_max_segment,
                              .get_offset = yal_ewf_get_offset,
                              .set_bytes_per_sector = yal_ewf_set_bps,
                              .set_compression_method = yal_ewf_set_method,
                              .set_compression_values = yal_ewf_set_values,
                              .set_incomplete = yal_ewf_set_incomplete};

const smif_row_t g_smraw_row = {.id = 4,
                                .name = "smraw",
                                .globs = "*.000;*.001",
                                YAL_ERRORS(smraw),
                                .glob = yal_smraw_glob,
                                .glob_free = yal_smraw_glob_free,
                                .open_pool = yal_smraw_open_pool,
                                .close = yal_smraw_close,
                                .get_media_size = yal_smraw_media_size,
                                .read_at = yal_smraw_read};

const smif_row_t g_qcow_row = {.id = 5,
                               .name = "qcow",
                               .globs = "*.qcow;*.qcow2;*.qcow3",
                               YAL_ERRORS(qcow),
                               .open = yal_qcow_open,
                               .io_without_end = true,
                               .close = yal_qcow_close,
                               .get_media_size = yal_qcow_media_size,
                               .read_at = yal_qcow_read,
                               .zero_run = yal_qcow_zero_run,
                               .needs_more = yal_qcow_needs_more};

// ---- The table ----

struct smif_table_t {
    std::once_flag once;
    bool failed = false;
    const smif_row_t *rows[SMIF_ROWS_MAX] = {};
};

smif_table_t g_table;

// Fills the rows in the table's order; a row that finds no free place
// marks the table as failed. 0.
int libyal_smif_init()
{
    static const struct {
        const smif_row_t *row;
        const char *fmt;
    } libs[] = {{&g_vmdk_row, "libvmdk ver=%s\n"},
                {&g_vhdi_row, "libvhdi ver=%s\n"},
                {&g_ewf_row, "libewf ver=%s\n"},
                {&g_smraw_row, "libsmraw ver=%s\n"},
                {&g_qcow_row, "libqcow ver=%s\n"}};
    for (const auto &lib : libs) {
        LOG_X(LOG_VERB, lib.fmt, lib.row->get_version());
        bool placed = false;
        for (const smif_row_t *&slot : g_table.rows)
            if (slot == nullptr) {
                slot = lib.row;
                placed = true;
                break;
            }
        if (!placed)
            g_table.failed = true;
    }
    return 0;
}

bool table_ready()
{
    std::call_once(g_table.once, [] { (void)libyal_smif_init(); });
    return !g_table.failed;
}

// The glob list with ';' made '|' for the matcher.
bool row_matches(const smif_row_t *row, const char *path)
{
    char list[256];
    if (strlen(row->globs) >= sizeof list)
        return false;
    str_copy_trunc(list, row->globs, sizeof list);
    for (char *p = list; *p; ++p)
        if (*p == ';')
            *p = '|';
    return pl_glob_imatch_list(path, list) == 1;
}

const smif_row_t *find_row(const char *path)
{
    if (!table_ready())
        return nullptr;
    for (u32 i = SMIF_ROWS_MAX; i-- > 0;)
        if (g_table.rows[i] != nullptr && row_matches(g_table.rows[i], path))
            return g_table.rows[i];
    return nullptr;
}

// ---- The driver ----

struct smif_drv_t {
    const smif_row_t *row = nullptr;
    void *lib = nullptr; // the library's handle
    bool opened = false; // the library's open succeeded
    // What the library reads, freed after it: the image's file, its
    // segments, its extents.
    libbfio_handle_t *io = nullptr;
    libbfio_pool_t *pool = nullptr;
    libbfio_pool_t *extents = nullptr;
    void *err = nullptr; // the library's error object of the last failure
    u32 oflag = 0;
    bool creating = false; // an EWF image being written
    // A created image is written in order from 0, once: next_off is its
    // size so far, and the hash contexts have seen every byte of it.
    u64 next_off = 0;
    u32 bps = 0;      // bytes per sector of a created image
    std::string path; // of a created image, for the log; of a read one, for its errors
    pl_md5_ctx_t md5;
    pl_sha1_ctx_t sha1;
    // Every file a read image reads, the image's own first, with its name:
    // each is looked at after the reads that touch it (image_look).
    struct file_t {
        smif_io_file_t *file;
        std::string name;
    };
    std::vector<file_t> files;
    // Which of files changed under the open image: every read is refused,
    // naming it.
    static constexpr size_t k_unchanged = SIZE_MAX;
    size_t changed = k_unchanged;
    // Why the library could not be opened again after a change of a file's
    // status time (an errno): every read is refused, saying so.
    int lost = 0;

    void clear_err()
    {
        if (err != nullptr)
            row->error_free(&err);
        err = nullptr;
    }
    ~smif_drv_t() { clear_err(); }
};

// The library's text of the last failure, or "" without one.
const char *lib_text(smif_drv_t *h, char *out, u32 size, bool backtrace)
{
    out[0] = '\0';
    if (h->err == nullptr)
        return out;
    if ((backtrace ? h->row->error_backtrace_sprint : h->row->error_sprint)(h->err, out, size) < 0)
        out[0] = '\0';
    return out;
}

// A failed step of the open: logged with the library's text; the device's
// record gets the back-trace after its first ':'.
void open_failed(bd_dev_t *dev, smif_drv_t *h, const char *step)
{
    static const char dashes[] = "--------------------------------------------";
    char text[SMIF_ERR_TEXT];
    LOG_X(LOG_DBG, "%s", step);
    LOG_X(LOG_ERR, "%s\n%s\n%s\n", dashes, lib_text(h, text, sizeof text, false), dashes);
    lib_text(h, text, sizeof text, true);
    const char *colon = strchr(text, ':');
    const char *shown = colon != nullptr ? colon + 1 : text;
    while (*shown == ' ')
        ++shown;
    if (*shown == '\0') {
        // No library text: the step's own words, without their newline.
        str_copy_trunc(text, step, sizeof text);
        text[strcspn(text, "\n")] = '\0';
        shown = text;
    }
    VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", shown);
}

void drv_free(smif_drv_t *h)
{
    if (h->lib != nullptr) {
        if (h->opened && h->row->close(h->lib, &h->err) != 0) {
            char text[SMIF_ERR_TEXT];
            LOGE("%s\n", lib_text(h, text, sizeof text, false));
            h->clear_err();
        }
        if (h->row->handle_free(&h->lib, &h->err) != 1)
            h->clear_err();
    }
    smif_io_pool_free(&h->extents);
    smif_io_pool_free(&h->pool);
    smif_io_free(&h->io);
    delete h;
}

// A file of an image as errors name it: the image's own by its name,
// another with the image's.
const char *file_shown(char *out, size_t size, const char *name, const char *image)
{
    if (strcmp(name, image) != 0)
        return img_file_of_image(out, size, name, image);
    snprintf(out, size, "%s", name);
    return out;
}

void release_files(smif_drv_t *h)
{
    for (const smif_drv_t::file_t &f : h->files)
        smif_io_release(f.file);
}

// A pool like of, each handle a twin of of's (smif_io_twin), with the files
// of the twins in files (old record, new one); NULL, with what was made
// freed, when one cannot be made.
libbfio_pool_t *pool_twin(libbfio_pool_t *of,
                          std::vector<std::pair<smif_io_file_t *, smif_io_file_t *>> &files)
{
    int count = 0;
    if (libbfio_pool_get_number_of_handles(of, &count, nullptr) != 1)
        return nullptr;
    libbfio_pool_t *pool = smif_io_pool_new(count);
    for (int i = 0; pool != nullptr && i < count; i++) {
        libbfio_handle_t *h = nullptr;
        if (libbfio_pool_get_handle(of, i, &h, nullptr) != 1 || h == nullptr)
            continue; // an extent that reads no file
        smif_io_file_t *twin = nullptr;
        libbfio_handle_t *t = smif_io_twin(h, &twin);
        const bool kept = t != nullptr && pl_nothrow(false, [&] {
                              files.emplace_back(smif_io_file_of(h), twin);
                              return true;
                          });
        if (!kept || libbfio_pool_set_handle(pool, i, t, LIBBFIO_OPEN_READ, nullptr) != 1) {
            smif_io_free(&t);
            smif_io_pool_free(&pool);
        }
    }
    return pool;
}

// Opens the library again on twins of the files it reads, every file held,
// so that no table or cache it loaded from a file whose status time moved
// is used again: what it reads to open must be what the first open noted
// as each file's layout, and the media size the same. Then the new handle
// and files take the old ones' places. 1 done; 0 when a file's bytes differ
// (its index in *which, the image's own when only the size does); -1 with
// errno when it cannot be done (no memory or descriptor, a library that
// fails on the same bytes).
int open_again(smif_drv_t *h, bd_dev_t *dev, size_t *which)
{
    const smif_row_t *row = h->row;
    *which = 0;
    std::vector<std::pair<smif_io_file_t *, smif_io_file_t *>> twins;
    libbfio_handle_t *io = nullptr;
    libbfio_pool_t *pool = nullptr, *extents = nullptr;
    void *lib = nullptr, *err = nullptr;
    bool opened = false;
    errno = 0;
    bool made = pl_nothrow(false, [&] {
        twins.reserve(h->files.size() + 1);
        return true;
    });
    if (made && h->io != nullptr) {
        smif_io_file_t *twin = nullptr;
        io = smif_io_twin(h->io, &twin);
        made = io != nullptr;
        if (made)
            twins.emplace_back(smif_io_file_of(h->io), twin); // reserved
    }
    if (made && h->pool != nullptr)
        made = (pool = pool_twin(h->pool, twins)) != nullptr;
    if (made && h->extents != nullptr)
        made = (extents = pool_twin(h->extents, twins)) != nullptr;
    const int e = errno != 0 ? errno : ENOMEM;
    for (const smif_drv_t::file_t &f : h->files)
        (void)smif_io_relearn(f.file, true);
    bool ok = made && row->handle_init(&lib, &err) == 1;
    if (ok) {
        opened = (pool != nullptr ? row->open_pool(lib, pool, 1, &err)
                                  : row->open(lib, io, 1, &err)) == 1;
        ok = opened;
    }
    if (ok && extents != nullptr)
        ok = row->open_extent_data_files(lib, extents, &err) == 1;
    u64 size = 0;
    const bool sized = ok && row->get_media_size(lib, &size, &err) == 1;
    int rc = sized ? (size == dev->size ? 1 : 0) : -1;
    for (size_t i = 0; i < h->files.size(); i++)
        if (smif_io_relearn(h->files[i].file, false) != 1 && rc != 0) {
            rc = 0;
            *which = i;
        }
    if (err != nullptr) {
        char text[SMIF_ERR_TEXT];
        if (rc < 0 && made && row->error_sprint(err, text, sizeof text) >= 0)
            LOGE("%s: the image's library failed to open it again: %s\n", h->path.c_str(), text);
        row->error_free(&err);
    }
    // Freed in the order drv_free frees: the library before its files.
    const auto drop = [&](void *&l, bool was_open, libbfio_handle_t *&i, libbfio_pool_t *&p,
                          libbfio_pool_t *&x) {
        if (l != nullptr) {
            void *e2 = nullptr;
            if (was_open && row->close(l, &e2) != 0 && e2 != nullptr)
                row->error_free(&e2);
            if (row->handle_free(&l, &e2) != 1 && e2 != nullptr)
                row->error_free(&e2);
        }
        smif_io_pool_free(&x);
        smif_io_pool_free(&p);
        smif_io_free(&i);
    };
    if (rc != 1) {
        drop(lib, opened, io, pool, extents);
        errno = made ? EIO : e;
        return rc;
    }
    for (smif_drv_t::file_t &f : h->files)
        for (const auto &t : twins)
            if (t.first == f.file) {
                f.file = t.second;
                break;
            }
    std::swap(lib, h->lib);
    std::swap(io, h->io);
    std::swap(pool, h->pool);
    std::swap(extents, h->extents);
    drop(lib, true, io, pool, extents);
    return 1;
}

// Whether the files of a read image are still those it was opened on: a
// writer that skips the locks (dd, cp, a program that does not lock) may
// have rewritten one, and the library's tables and the bytes just read may
// then belong to neither version. Looks at the image's own file and at
// every file read since the last look (one fstat each), or, when the open
// ends (opening), at every file. 0 when they are unchanged. 1 when only the
// status time of one moved and its layout reads as it did: every file is
// then held, the library opened again on them (its tables and caches from
// before dropped), and what was read since the last look is to be read
// again before release_files. -1 with the refusal in the device's record,
// for this read and every later one.
int image_look(smif_drv_t *h, bd_dev_t *dev, bool opening = false)
{
    char shown[2 * SMIF_PATH_MAX];
    const auto show = [&](size_t i) {
        return file_shown(shown, sizeof shown, h->files[i].name.c_str(), h->path.c_str());
    };
    const auto failed = [&](size_t i) {
        const int e = errno != 0 ? errno : EIO;
        release_files(h);
        img_look_failed(&dev->err, show(i), e);
        return -1;
    };
    if (h->lost != 0) {
        img_look_failed(&dev->err, show(0), h->lost);
        return -1;
    }
    if (h->changed != h->k_unchanged) {
        img_changed_refuse(&dev->err, show(h->changed));
        return -1;
    }
    bool again = false;
    for (size_t i = 0; i < h->files.size() && h->changed == h->k_unchanged; i++) {
        const int rc = smif_io_changed(h->files[i].file, opening || i == 0);
        if (rc < 0)
            return failed(i);
        if (rc == 1)
            h->changed = i;
        again = again || rc == IMG_READ_AGAIN;
    }
    if (again && !opening && h->changed == h->k_unchanged) {
        // Every file looked at and held while the library opens again and
        // the bytes are read again: none of them changes meanwhile. A file
        // is held once looked at, so that no wait for the clock holds it.
        for (size_t i = 0; i < h->files.size() && h->changed == h->k_unchanged; i++) {
            smif_io_file_t *f = h->files[i].file;
            int rc = smif_io_held(f) ? IMG_READ_AGAIN : smif_io_changed(f, true);
            if (rc >= 0 && rc != 1 && smif_io_hold(f) == 1)
                rc = 1;
            if (rc < 0)
                return failed(i);
            if (rc == 1)
                h->changed = i;
        }
        size_t which = 0;
        const int rc = h->changed == h->k_unchanged ? open_again(h, dev, &which) : 0;
        if (rc < 0) {
            // Its tables are of the file before the change: it reads no more.
            h->lost = errno != 0 ? errno : EIO;
            release_files(h);
            img_look_failed(&dev->err, show(0), h->lost);
            return -1;
        }
        if (rc == 0 && h->changed == h->k_unchanged)
            h->changed = which;
        if (h->changed == h->k_unchanged)
            return 1;
    }
    if (h->changed == h->k_unchanged) {
        // The open's reads are all its layout: nothing to read again.
        release_files(h);
        return 0;
    }
    release_files(h);
    if (opening) {
        img_changed_open_refuse(&dev->err, show(h->changed));
    } else {
        LOGW("%s" IMG_CHANGED_TEXT "\n", show(h->changed));
        img_changed_refuse(&dev->err, show(h->changed));
    }
    return -1;
}

// A read open that failed once its files were read: a file that changed
// meanwhile is the cause the refusal names (the library's own failure,
// malformed tables, a missing part, comes from the mix of two versions).
void refuse_if_changed(smif_drv_t *h, bd_dev_t *dev)
{
    if (h->creating)
        return;
    for (size_t i = 0; i < h->files.size(); i++) {
        const int rc = smif_io_changed(h->files[i].file, true);
        smif_io_release(h->files[i].file);
        if (rc == 1) {
            char shown[2 * SMIF_PATH_MAX];
            img_changed_open_refuse(
                &dev->err,
                file_shown(shown, sizeof shown, h->files[i].name.c_str(), h->path.c_str()));
            return;
        }
    }
}

int bdrv_smif_probe(const char *url, u32, void *)
{
    if (url_scheme_type(url) != URL_SCHEME_FILE)
        return -1;
    char path[SMIF_PATH_MAX];
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    return pl_glob_imatch_list(path, "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.qcow|"
                                     "*.qcow2|*.qcow3") == 1
               ? 0
               : -1;
}

// The file at path, opened without waiting, judged and locked, with its
// stamp in *stamp (see smif_io.h): its descriptor, or -1 with the refusal in
// the device's record. image: the name the client opened.
int open_judged(bd_dev_t *dev, const char *path, const char *image, img_stamp_t *stamp)
{
    const int fd = smif_io_open_judged(path, stamp);
    char shown[2 * SMIF_PATH_MAX];
    if (fd == SMIF_IO_NOT_FILE)
        img_not_file_refuse(&dev->err, path);
    else if (fd < -1)
        img_open_refuse(&dev->err, fd, file_shown(shown, sizeof shown, path, image));
    else if (fd < 0) {
        const int e = errno != 0 ? errno : EIO;
        VERROR_SET(&dev->err, os_verr_get(e), "%s: %s", path, os_strerror(e));
    }
    return fd < 0 ? -1 : fd;
}

// The extents of an opened image, each file judged, as a pool for the
// library: an image's own file reads as itself, and any other name is
// looked for in the image's folder by its last component, as the library
// itself looks for it. true, or false with the device's record filled.
bool open_extents(smif_drv_t *h, bd_dev_t *dev, const char *path)
{
    std::vector<std::string> names;
    if (h->row->extent_names(h->lib, names) != 0 || names.size() > INT_MAX) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s: the image's extents cannot be told", path);
        return false;
    }
    h->extents = smif_io_pool_new(int(names.size()));
    if (h->extents == nullptr) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
        return false;
    }
    return pl_nothrow(false, [&] {
        const std::string p(path);
        const std::string dir = p.substr(0, p.rfind('/') + 1);
        const bool own = names.size() == 1 && h->row->own_extent != nullptr &&
                         h->row->own_extent(h->lib, h->io) == 1;
        for (size_t i = 0; i < names.size(); i++) {
            if (names[i].empty())
                continue;
            const size_t last = names[i].find_last_of("/\\");
            const std::string name =
                dir + (last == std::string::npos ? names[i] : names[i].substr(last + 1));
            // An image that is its own extent reads the file judged as the image.
            const bool self = own || name == p;
            if (self) {
                if (smif_io_pool_share(h->extents, int(i), h->io) == nullptr) {
                    VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s: %s", path,
                               os_strerror(errno != 0 ? errno : ENOMEM));
                    return false;
                }
                continue;
            }
            img_stamp_t stamp{};
            const int fd = open_judged(dev, name.c_str(), path, &stamp);
            if (fd < 0)
                return false;
            smif_io_file_t *file = nullptr;
            if (smif_io_pool_set(h->extents, int(i), fd, &stamp, &file) == nullptr) {
                VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
                return false;
            }
            h->files.push_back({file, name});
        }
        return true;
    });
}

// The name of segment `number` (1-based) of the EWF set whose segment
// `last` is: the extension's last two letters count 01 to 99, then AA to
// ZZ, after which its first letter moves on (E01 ... E99, EAA ... EZZ,
// FAA ...), in the letter case of the set. "" when the name cannot be made.
std::string ewf_segment_name(const std::string &last, int number)
{
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos || number < 1)
        return "";
    std::string ext = last.substr(dot + 1);
    if (ext.size() != 3 && ext.size() != 4)
        return "";
    const size_t at = ext.size() - 2;
    const bool lower = ext[0] >= 'a' && ext[0] <= 'z';
    if (number <= 99) {
        ext[at] = char('0' + number / 10);
        ext[at + 1] = char('0' + number % 10);
    } else {
        int n = number - 100;
        const char a = lower ? 'a' : 'A';
        ext[at + 1] = char(a + n % 26);
        n /= 26;
        ext[at] = char(a + n % 26);
        n /= 26;
        const char z = lower ? 'z' : 'Z';
        if (n > 0 && (ext.size() != 3 || ext[0] + n > z))
            return "";
        ext[0] = char(ext[0] + n);
    }
    return last.substr(0, dot + 1) + ext;
}

// Whether an EWF (version 1) segment file says that another one follows:
// it ends with the descriptor of its "next" section, where the last
// segment of a set ends with "done".
bool ewf_segment_says_next(libbfio_handle_t *io)
{
    static const u8 evf[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
    static const u8 lvf[8] = {'L', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
    static const u8 next[16] = {'n', 'e', 'x', 't'};
    constexpr size_t k_descriptor = 76;
    u8 sig[8], tail[k_descriptor];
    const u64 size = smif_io_file_size(io);
    return size >= sizeof sig + k_descriptor && smif_io_pread(io, sig, sizeof sig, 0) == 0 &&
           (memcmp(sig, evf, sizeof sig) == 0 || memcmp(sig, lvf, sizeof sig) == 0) &&
           smif_io_pread(io, tail, sizeof tail, size - sizeof tail) == 0 &&
           memcmp(tail, next, sizeof next) == 0;
}

// The identifier of the acquisition an EWF (version 1) segment file belongs
// to: the GUID at 64 in the data of its first "volume", "disk" or "data"
// section of EnCase's layout (1052 bytes; SMART's is shorter and holds
// none), which every segment of a set repeats. 1 with it in id, 0 when the
// file carries none.
int ewf_set_id(libbfio_handle_t *io, u8 id[16])
{
    static const u8 evf[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
    static const u8 lvf[8] = {'L', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
    constexpr u64 k_file_head = 13, k_descriptor = 76, k_volume = 1052, k_id_at = 64;
    constexpr int k_sections_max = 64; // the sections come before the data
    const u64 size = smif_io_file_size(io);
    u8 sig[8];
    if (size < k_file_head || smif_io_pread(io, sig, sizeof sig, 0) != 0 ||
        (memcmp(sig, evf, sizeof sig) != 0 && memcmp(sig, lvf, sizeof sig) != 0))
        return 0;
    u64 at = k_file_head;
    for (int i = 0; i < k_sections_max && at <= size && size - at >= k_descriptor; i++) {
        u8 d[k_descriptor];
        if (smif_io_pread(io, d, sizeof d, at) != 0)
            return 0;
        u64 next = 0, length = 0;
        for (int b = 7; b >= 0; b--) { // little-endian, at 16 and 24
            next = next << 8 | d[16 + b];
            length = length << 8 | d[24 + b];
        }
        const char *type = reinterpret_cast<const char *>(d);
        if (strncmp(type, "volume", 16) == 0 || strncmp(type, "disk", 16) == 0 ||
            strncmp(type, "data", 16) == 0)
            return length >= k_descriptor + k_volume && size - at >= k_descriptor + k_volume &&
                           smif_io_pread(io, id, 16, at + k_descriptor + k_id_at) == 0
                       ? 1
                       : 0;
        if (strncmp(type, "next", 16) == 0 || strncmp(type, "done", 16) == 0 || next <= at)
            return 0;
        at = next;
    }
    return 0;
}

// The first segment of an opened EWF pool whose acquisition differs from
// the first segment's (by ewf_set_id): its index, or 0 when none differs or
// the first carries no identifier. A set whose segments all carry zeros
// (tools that write no identifier) is one.
int ewf_foreign_segment(libbfio_pool_t *pool, int count)
{
    u8 first[16], other[16];
    libbfio_handle_t *io = nullptr;
    if (count < 2 || libbfio_pool_get_handle(pool, 0, &io, nullptr) != 1 ||
        ewf_set_id(io, first) != 1)
        return 0;
    for (int i = 1; i < count; i++)
        if (libbfio_pool_get_handle(pool, i, &io, nullptr) == 1 && ewf_set_id(io, other) == 1 &&
            memcmp(first, other, sizeof first) != 0)
            return i;
    return 0;
}

// Opens the segment set that the row's glob finds for path, each file
// judged; fd is path's, judged already with its stamp (taken). 1 or -1.
int open_globbed(smif_drv_t *h, bd_dev_t *dev, const char *path, int fd,
                 const img_stamp_t *fd_stamp, int access)
{
    const smif_row_t *row = h->row;
    char **files = nullptr;
    int count = 0;
    const int rc = row->glob_ewf != nullptr
                       ? row->glob_ewf(path, strlen(path), 0, &files, &count, &h->err)
                       : row->glob(path, strlen(path), &files, &count, &h->err);
    if (rc != 1) {
        close(fd);
        open_failed(dev, h, row->glob_ewf != nullptr ? "ewf_glob failed\n" : "smraw_glob failed\n");
        return -1;
    }
    h->pool = smif_io_pool_new(count);
    bool judged = h->pool != nullptr;
    if (!judged)
        VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
    for (int i = 0; i < count && judged; i++) {
        int seg = -1;
        img_stamp_t stamp{};
        const bool own = fd >= 0 && strcmp(files[i], path) == 0;
        if (own) {
            std::swap(seg, fd);
            stamp = *fd_stamp;
        } else {
            seg = open_judged(dev, files[i], path, &stamp);
        }
        smif_io_file_t *file = nullptr;
        libbfio_handle_t *io =
            seg >= 0 ? smif_io_pool_set(h->pool, i, seg, &stamp, &file) : nullptr;
        // The image's own file is the one looked at after every read.
        judged = io != nullptr && pl_nothrow(false, [&] {
                     h->files.insert(own ? h->files.begin() : h->files.end(), {file, files[i]});
                     return true;
                 });
        if (seg >= 0 && !judged)
            VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
    }
    if (fd >= 0)
        close(fd);
    // The segment that should follow the last one found, when that one says
    // another follows.
    std::string missing;
    libbfio_handle_t *last_io = nullptr;
    if (judged && count > 0 && row->set_incomplete != nullptr &&
        libbfio_pool_get_handle(h->pool, count - 1, &last_io, nullptr) == 1)
        judged = pl_nothrow(false, [&] {
            if (ewf_segment_says_next(last_io))
                missing = ewf_segment_name(files[count - 1], count + 1);
            return true;
        });
    // The library reads a set mixed from two acquisitions as one disk.
    const int foreign =
        judged && row->set_incomplete != nullptr ? ewf_foreign_segment(h->pool, count) : 0;
    if (foreign > 0) {
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED,
                   "%s is a segment of another acquisition than %s (their set identifiers "
                   "differ): put the segment files of one acquisition together and open it again",
                   files[foreign], files[0]);
        LOGW("%s\n", verror_msg(&dev->err));
        judged = false;
    }
    if (!judged && dev->err.code == 0)
        VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
    void *free_err = nullptr;
    if (row->glob_free(files, count, &free_err) != 1 && free_err != nullptr)
        row->error_free(&free_err);
    if (!judged)
        return -1;
    if (row->open_pool(h->lib, h->pool, access, &h->err) != 1) {
        open_failed(dev, h, "handle_glob_open failed\n");
        return -1;
    }
    h->opened = true;
    // Refused whole: the missing part would read as zeros, or not at all.
    if (row->set_incomplete != nullptr && row->set_incomplete(h->lib) == 1) {
        if (!missing.empty())
            VERROR_SET(&dev->err, VERR_NOT_SUPPORTED,
                       "%s belongs to a segment set whose next file %s is missing: put every "
                       "segment file of the set beside it and open it again",
                       path, missing.c_str());
        else
            VERROR_SET(&dev->err, VERR_NOT_SUPPORTED,
                       "%s belongs to a segment set that is cut short or damaged: copy the whole "
                       "set again and open it",
                       path);
        LOGW("%s\n", verror_msg(&dev->err));
        return -1;
    }
    return 1;
}

// Removes a previous image of the same name, with every segment of its set:
// segments left behind would be read back as part of the new image.
void remove_old_set(smif_drv_t *h, const char *path)
{
    char **files = nullptr;
    int count = 0;
    if (h->row->glob_ewf(path, strlen(path), 0, &files, &count, &h->err) == 1) {
        for (int i = 0; i < count; ++i)
            (void)os_remove(files[i]);
        void *free_err = nullptr;
        if (h->row->glob_free(files, count, &free_err) != 1 && free_err != nullptr)
            h->row->error_free(&free_err);
    }
    h->clear_err();
    (void)os_remove(path);
}

// The header values of a created EWF image, from the URL.
void set_headers(smif_drv_t *h, const char *url)
{
    static const struct {
        const char *option, *id;
    } headers[] = {{"case_number", "case_number"},
                   {"evidence_number", "evidence_number"},
                   {"description", "description"},
                   {"examiner", "examiner_name"},
                   {"ewf_notes", "notes"},
                   {"acquiry_os_ver", "acquiry_operating_system"},
                   {"acquiry_soft_ver", "acquiry_software_version"}};
    char *value = new (std::nothrow) char[SMIF_OPTION_MAX];
    if (value == nullptr)
        return;
    for (const auto &hv : headers) {
        // A value that does not fit is left out rather than cut.
        if (url_get_query_str(url, hv.option, "", value, SMIF_OPTION_MAX) != 0 || !value[0])
            continue;
        if (h->row->set_header_value(h->lib, hv.id, value, &h->err) != 1)
            h->clear_err();
    }
    delete[] value;
}

// Creating an EWF image: 1, or -1 with the device's record filled.
int open_create(smif_drv_t *h, bd_dev_t *dev, const char *url, char *path)
{
    char level_text[64];
    if (url_get_query_str(url, "pack_level", "", level_text, sizeof level_text) != 0)
        level_text[0] = '\0';
    int level = 0;
    if (level_text[0] != '\0') {
        char *end = nullptr;
        long v = strtol(level_text, &end, 10);
        if (*end != '\0' || v < 0 || v > 2) {
            VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "pack_level",
                       level_text);
            return -1;
        }
        level = int(v);
    }
    remove_old_set(h, path);
    path_strip_ext(path); // the library adds the segment extensions
    char *files[1] = {path};
    if (h->row->create(h->lib, files, 1, LIBEWF_OPEN_WRITE, &h->err) != 1) {
        open_failed(dev, h, "handle_glob_open failed\n");
        return -1;
    }
    h->opened = true;
    h->creating = true;
    // EnCase 6 segments have a place for the SHA-1 (EnCase 5, the library's
    // default, keeps only the MD5).
    if (libewf_handle_set_format(EWF_H(h->lib), LIBEWF_FORMAT_ENCASE6, YAL_ERR_OF(h)) != 1) {
        open_failed(dev, h, "set_format failed\n");
        return -1;
    }
    // Every segment carries it, so a reader can tell a segment of another
    // acquisition (the library writes zeros unless given one).
    u8 set_id[16];
    guid_get_buf(set_id, sizeof set_id);
    if (libewf_handle_set_segment_file_set_identifier(EWF_H(h->lib), set_id, sizeof set_id,
                                                      YAL_ERR_OF(h)) != 1) {
        open_failed(dev, h, "set_segment_file_set_identifier failed\n");
        return -1;
    }
    pl_md5_init(&h->md5);
    pl_sha1_init(&h->sha1);
    // The open has not fixed the sector size yet unless the URL did.
    const u32 bps = dev->sector_size > 0 ? u32(dev->sector_size) : 512u;
    h->bps = bps;
    if (h->row->set_bytes_per_sector(h->lib, bps, &h->err) != 1) {
        open_failed(dev, h, "set_bytes_per_sector failed\n");
        return -1;
    }
    if (h->row->set_maximum_segment_size(h->lib, 0, &h->err) != 1) {
        open_failed(dev, h, "ewf_set_maximum_segment_size failed\n");
        return -1;
    }
    if (h->row->set_compression_method(h->lib, LIBEWF_COMPRESSION_METHOD_DEFLATE, &h->err) != 1) {
        open_failed(dev, h, "set_compression_method failed\n");
        return -1;
    }
    if (h->row->set_compression_values(
            h->lib, i8(level), LIBEWF_COMPRESS_FLAG_USE_EMPTY_BLOCK_COMPRESSION, &h->err) != 1) {
        open_failed(dev, h, "set_compression_values failed\n");
        return -1;
    }
    set_headers(h, url);
    return 1;
}

void *bdrv_smif_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    if (!table_ready()) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "libyal init failed\n");
        return NULL;
    }
    char path[SMIF_PATH_MAX];
    if (url_get_path(url, path, sizeof path) != 0 || path[0] == '\0') {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return NULL;
    }
    path_clean(path);
    const smif_row_t *row = find_row(path);
    if (row == nullptr) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
        return NULL;
    }
    const u32 oflag = args->oflag;
    const bool read_only = (oflag & 7u) == OS_PF_RO;
    if (row->write_at != nullptr) {
        if (oflag & OS_PF_APPEND) {
            VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "This format does not support resume");
            return NULL;
        }
        if (!read_only && (oflag & (OS_PF_WO | OS_PF_RW)) && !(oflag & OS_PF_CREAT)) {
            VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "Only supports creating and writing files");
            return NULL;
        }
    } else if (!read_only) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return NULL;
    }
    // The image is judged before its library sees it; the library reads
    // only what was judged.
    int fd = -1;
    img_stamp_t stamp{};
    if (read_only && (fd = open_judged(dev, path, path, &stamp)) < 0)
        return NULL;

    smif_drv_t *h = new (std::nothrow) smif_drv_t;
    if (h == nullptr) {
        if (fd >= 0)
            close(fd);
        VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    h->row = row;
    if (!pl_nothrow(false, [&] {
            h->path = path;
            return true;
        })) {
        if (fd >= 0)
            close(fd);
        VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
        delete h;
        return NULL;
    }
    if (fd >= 0 && row->open != nullptr) {
        smif_io_file_t *file = nullptr;
        h->io = smif_io_new(fd, &stamp, row->io_without_end, &file);
        fd = -1;
        if (h->io == nullptr || !pl_nothrow(false, [&] {
                h->files.push_back({file, h->path});
                return true;
            })) {
            VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
            drv_free(h);
            return NULL;
        }
    }
    h->oflag = oflag;
    if (row->handle_init(&h->lib, &h->err) != 1) {
        if (fd >= 0)
            close(fd);
        open_failed(dev, h, "handle_init failed\n");
        drv_free(h);
        return NULL;
    }
    // From here on the library has read the files: a failure of a read
    // open names a file that changed meanwhile as its cause.
    const auto refused = [&] {
        refuse_if_changed(h, dev);
        drv_free(h);
        return nullptr;
    };

    int rc;
    if (row->write_at != nullptr && !read_only)
        rc = open_create(h, dev, url, path);
    else if (row->open_pool != nullptr)
        rc = open_globbed(h, dev, path, fd, &stamp, 1);
    else if ((rc = row->open(h->lib, h->io, 1, &h->err)) == 1)
        h->opened = true;
    else if (rc != SMIF_NEEDS_MORE)
        open_failed(dev, h,
                    rc == SMIF_PAST_END       ? SMIF_PAST_END_TEXT "\n"
                    : rc == SMIF_BAD_ZERO_MAP ? SMIF_BAD_ZERO_MAP_TEXT "\n"
                                              : "handle_open failed\n");
    if (rc != 1 && rc != SMIF_NEEDS_MORE)
        return refused();
    // An image that reads only with what the driver is not given would
    // fail its reads one by one, or hand out other bytes: refused whole.
    if (row->needs_more != nullptr || rc != 1) {
        char why[SMIF_PATH_MAX];
        int more = row->needs_more != nullptr ? row->needs_more(h->lib, why, sizeof why) : -1;
        if (more == 0 && rc != 1)
            more = -1; // not opened: it cannot go on
        if (more == 1)
            VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s %s", path, why);
        else if (more != 0)
            VERROR_SET(&dev->err, VERR_NOT_SUPPORTED,
                       "%s: whether it reads without other files or a key cannot be told", path);
        if (more != 0) {
            LOGW("%s\n", verror_msg(&dev->err));
            return refused();
        }
    }

    if (!h->creating) {
        u64 size = 0;
        if (row->get_media_size(h->lib, &size, &h->err) != 1) {
            open_failed(dev, h, "get_msize failed\n");
            return refused();
        }
        dev->size = size;
    }
    if (row->open_extent_data_files != nullptr) {
        if (!open_extents(h, dev, path))
            return refused();
        if (row->open_extent_data_files(h->lib, h->extents, &h->err) != 1) {
            open_failed(dev, h, "handle_openex failed\n");
            return refused();
        }
    } else if (row->get_bytes_per_sector != nullptr && !h->creating) {
        u32 bps = 0;
        if (row->get_bytes_per_sector(h->lib, &bps, &h->err) != 1) {
            open_failed(dev, h, "get_sector_size failed\n");
            return refused();
        }
        dev->sector_size = i32(bps);
    }
    // An image being created grows with its writes, so it is not sent
    // through the whole-sector path of fixed devices.
    dev->dev_type = h->creating ? BD_DEV_TYPE_FILE : BD_DEV_TYPE_BDEV;
    if (!h->creating) {
        // What the library read up to here is the layout that a change of a
        // file's status time alone is judged by.
        for (const smif_drv_t::file_t &f : h->files)
            smif_io_opened(f.file);
        if (image_look(h, dev, true) != 0) {
            drv_free(h);
            return NULL;
        }
    }
    return h;
}

// EWF keeps its media as whole sectors: the library drops a partial last
// sector from the media size while the hashes would have seen its bytes.
// The sector is completed with zeros, so no byte of the source is lost and
// the stored hashes cover exactly the stored media. false when the zeros
// could not be written.
bool pad_last_sector(smif_drv_t *h)
{
    const u64 bps = h->bps;
    const u64 part = bps != 0 ? h->next_off % bps : 0;
    if (part == 0)
        return true;
    pl_md5_ctx_t source = h->md5;
    u8 md5[16];
    char hex[33];
    pl_md5_final(&source, md5);
    (void)str_bin_to_hex(md5, sizeof md5, hex, sizeof hex);
    static const u8 zeros[4096] = {};
    const u64 source_len = h->next_off;
    for (u64 left = bps - part; left > 0;) {
        const u32 n = u32(std::min<u64>(left, sizeof zeros));
        const ssize_t put = h->row->write_at(h->lib, zeros, n, i64(h->next_off), &h->err);
        if (put <= 0) {
            char text[SMIF_ERR_TEXT];
            LOGE("padding of the last sector failed: %s\n", lib_text(h, text, sizeof text, false));
            h->clear_err();
            return false;
        }
        pl_md5_update(&h->md5, zeros, u32(put));
        pl_sha1_update(&h->sha1, zeros, u32(put));
        h->next_off += u64(put);
        left -= u64(put);
    }
    LOGN("[%s] media of %llu bytes padded with zeros to %llu (whole %llu-byte sectors); md5 of "
         "the %llu bytes written: %s\n",
         h->path.c_str(), (unsigned long long)source_len, (unsigned long long)h->next_off,
         (unsigned long long)bps, (unsigned long long)source_len, hex);
    return true;
}

int bdrv_smif_close(void *vh)
{
    smif_drv_t *h = static_cast<smif_drv_t *>(vh);
    if (h->creating && h->lib != nullptr && h->opened) {
        char text[SMIF_ERR_TEXT];
        u8 md5[16], sha1[20];
        char hex[41];
        // Hash values of bytes the media does not hold would fail every
        // verification: without the padding none are stored.
        const bool whole = pad_last_sector(h);
        pl_md5_final(&h->md5, md5);
        (void)str_bin_to_hex(md5, sizeof md5, hex, sizeof hex);
        if (whole && h->row->set_hash_value(h->lib, "MD5", hex, &h->err) != 1) {
            LOGE("%s\n", lib_text(h, text, sizeof text, false));
            h->clear_err();
        }
        pl_sha1_final(&h->sha1, sha1);
        (void)str_bin_to_hex(sha1, sizeof sha1, hex, sizeof hex);
        if (whole && h->row->set_hash_value(h->lib, "SHA1", hex, &h->err) != 1) {
            LOGE("%s\n", lib_text(h, text, sizeof text, false));
            h->clear_err();
        }
    }
    drv_free(h);
    return 0;
}

int bdrv_smif_read(bd_dev_t *dev, void *vh, i64 off, void *buf, u32 len)
{
    smif_drv_t *h = static_cast<smif_drv_t *>(vh);
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset %lld", (long long)off);
        return -1;
    }
    if (h->creating && u64(off) < h->next_off) {
        // The library has no read in write mode: its read would move the
        // stream back and fail every later write.
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "an EWF image being written cannot be read");
        return -1;
    }
    const u64 size = h->creating ? h->next_off : dev->size;
    // The block layer reads a fixed device in whole sectors; a media size
    // that ends inside a sector reads as if that sector were padded with
    // zeros (the layer hands out only the bytes before the end).
    const u64 ss = dev->sector_size > 0 ? u64(dev->sector_size) : 512u;
    const u64 padded = h->creating ? size : (size + ss - 1) / ss * ss;
    if (u64(off) >= padded)
        return 0;
    u64 n = padded - u64(off) < len ? padded - u64(off) : len;
    if (n > SMIF_XFER_MAX)
        n = SMIF_XFER_MAX;
    const u64 real = u64(off) >= size ? 0 : std::min<u64>(n, size - u64(off));
    ssize_t got = 0;
    if (real > 0)
        got = h->row->read_at(h->lib, buf, size_t(real), off, &h->err);
    // Before the library's own failure: a changed file may be its cause.
    const int seen = h->creating ? 0 : image_look(h, dev);
    if (seen < 0) {
        h->clear_err();
        return -1;
    }
    if (seen == 1) {
        // The read may have used tables of the file before its change: it
        // is made again by the library opened anew, from files held still.
        h->clear_err();
        got = real > 0 ? h->row->read_at(h->lib, buf, size_t(real), off, &h->err) : 0;
        release_files(h);
    }
    if (got == SMIF_PAST_END || got == SMIF_BAD_ZERO_MAP) {
        VERROR_SET(&dev->err, VERR_EOF, "%s",
                   got == SMIF_PAST_END ? SMIF_PAST_END_TEXT : SMIF_BAD_ZERO_MAP_TEXT);
        h->clear_err();
        return -1;
    }
    if (got < 0) {
        char text[SMIF_ERR_TEXT];
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", lib_text(h, text, sizeof text, false));
        h->clear_err();
        return -1;
    }
    if (u64(got) == real && n > real) {
        memset(static_cast<u8 *>(buf) + real, 0, size_t(n - real));
        got = ssize_t(n);
    }
    return int(got);
}

int bdrv_smif_write(bd_dev_t *dev, void *vh, i64 off, const void *buf, u32 len)
{
    smif_drv_t *h = static_cast<smif_drv_t *>(vh);
    if (h->row->write_at == nullptr || !h->creating) {
        VERROR_SET(&dev->err, VERR_NOT_IMPLEMENTED, "%s", verr2str(VERR_NOT_IMPLEMENTED));
        return -1;
    }
    // The library writes a segment set as a stream: a write anywhere but at
    // the end would leave a corrupt image (and hash values of other bytes).
    if (off < 0 || u64(off) != h->next_off) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER,
                   "EWF images are written in order: offset %lld, expected %llu", (long long)off,
                   (unsigned long long)h->next_off);
        return -1;
    }
    if (len > SMIF_XFER_MAX)
        len = SMIF_XFER_MAX;
    const ssize_t put = h->row->write_at(h->lib, buf, len, off, &h->err);
    if (put < 0) {
        char text[SMIF_ERR_TEXT];
        lib_text(h, text, sizeof text, false);
        LOGE("%s\n", text);
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", text);
        h->clear_err();
        return -1;
    }
    pl_md5_update(&h->md5, buf, u32(put));
    pl_sha1_update(&h->sha1, buf, u32(put));
    h->next_off += u64(put);
    return int(put);
}

u64 bdrv_smif_size(bd_dev_t *dev, void *vh)
{
    const smif_drv_t *h = static_cast<const smif_drv_t *>(vh);
    return h->creating ? h->next_off : dev->size;
}

int code_finish_write(bd_dev_t *, void *, int, void *, u32)
{
    return 0;
}

int code_pack_type(bd_dev_t *, void *, int, void *rec, u32)
{
    *static_cast<u32 *>(rec) = 0;
    return 0;
}

int code_file_info(bd_dev_t *, void *vh, int, void *rec, u32)
{
    const smif_drv_t *h = static_cast<const smif_drv_t *>(vh);
    os_file_info_t *info = static_cast<os_file_info_t *>(rec);
    info->type = h->creating ? BD_DEV_TYPE_FILE : BD_DEV_TYPE_BDEV;
    snprintf(info->model, sizeof info->model, "bd_type=%s", h->row->name);
    return 0;
}

// The zero run at r's offset, from the map of the library as it stands.
int zero_run_of(bd_dev_t *dev, smif_drv_t *h, bd_zero_run_t *r)
{
    if (r->length == 0)
        return 0;
    // The padding of the last sector reads as zeros (see bdrv_smif_read).
    if (r->offset >= dev->size) {
        r->run = r->length;
        r->zero = 1;
        return 0;
    }
    const u64 len = std::min(r->length, dev->size - r->offset);
    u64 run = 0;
    int zero = 0;
    const int rc = h->row->zero_run(h->lib, r->offset, len, &run, &zero);
    if (rc == SMIF_BAD_ZERO_MAP) {
        VERROR_SET(&dev->err, VERR_EOF, "%s", SMIF_BAD_ZERO_MAP_TEXT);
        return -1;
    }
    if (rc != 1 || run == 0) {
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    r->run = std::min(run, len);
    r->zero = zero != 0;
    return 0;
}

int code_zero_run(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    smif_drv_t *h = static_cast<smif_drv_t *>(vh);
    bd_zero_run_t *r = static_cast<bd_zero_run_t *>(rec);
    r->run = 0;
    r->zero = 0;
    if (h->creating || h->row->zero_run == nullptr) {
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    // The map was read from the file at the open, or at an open again; the
    // files stay held until it has answered.
    const int seen = image_look(h, dev);
    if (seen < 0)
        return -1;
    const int rc = zero_run_of(dev, h, r);
    if (seen == 1)
        release_files(h);
    return rc;
}

const bd_drv_code_t k_smif_codes[] = {
    {BD_IOCTL_FINISH_WRITE, code_finish_write},
    {BD_IOCTL_GET_PACK_TYPE, code_pack_type},
    {BD_IOCTL_GET_FILE_INFO, code_file_info},
    {BD_IOCTL_ZERO_RUN, code_zero_run},
};

const bd_drv_codes_t k_smif_slice = PL_ROWS(k_smif_codes);

int bdrv_smif_ioctl(bd_dev_t *dev, void *vh, int code, void *rec, u32 len)
{
    if (const bd_drv_code_t *row = pl_rows_find(k_smif_slice, (u32)code))
        return bd_drv_code_run(row, dev, vh, code, rec, len);
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

int bdrv_smif_exit(void)
{
    return 0;
}

const bd_drv_t g_smif_drv = {BD_DRV_SMIF,
                             NULL,
                             "smif",
                             NULL,
                             0,
                             bdrv_smif_probe,
                             bdrv_smif_open,
                             bdrv_smif_close,
                             bdrv_smif_read,
                             NULL,
                             bdrv_smif_write,
                             NULL,
                             bdrv_smif_size,
                             bdrv_smif_ioctl,
                             bdrv_smif_exit,
                             k_smif_slice};

} // namespace

const char *libyal_smif_find(const char *path)
{
    const smif_row_t *row = path != NULL ? find_row(path) : nullptr;
    return row != nullptr ? row->name : NULL;
}

int libyal_smif_globs(char *out, u32 size)
{
    if (out == NULL || size == 0)
        return -1;
    out[0] = '\0';
    if (!table_ready())
        return -1;
    u32 used = 0;
    for (u32 i = SMIF_ROWS_MAX; i-- > 0;) {
        const smif_row_t *row = g_table.rows[i];
        if (row == nullptr)
            continue;
        const int n = snprintf(out + used, size - used, ";%s", row->globs);
        if (n < 0 || u32(n) >= size - used) {
            out[0] = '\0';
            return -1;
        }
        used += u32(n);
    }
    return int(used);
}

int libyal_smif_versions(char *out, u32 size)
{
    if (out == NULL || size == 0)
        return -1;
    out[0] = '\0';
    if (!table_ready())
        return -1;
    u32 used = 0;
    for (const smif_row_t *row : g_table.rows) {
        if (row == nullptr)
            continue;
        const int n = snprintf(out + used, size - used, "%s%s=%s", used ? " " : "", row->name,
                               row->get_version());
        if (n < 0 || u32(n) >= size - used)
            return -1;
        used += u32(n);
    }
    return 0;
}

const bd_drv_t *bdrv_smif_register(void)
{
    (void)table_ready();
    return &g_smif_drv;
}
