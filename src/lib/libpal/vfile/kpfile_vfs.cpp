// The volume layer (one archive driver and its table of mounted volumes)
// and the crypt hooks that encipher stream data at its file position.
//
// The archive driver, the hooks and the table are set up at start-up and
// not locked.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_num.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_array.h"
#include "libpal/vfile/kpfile.h"
#include "libpal/basic/pl_nothrow.h"

namespace
{

const kpfile_drv_t *g_vfs_drv;
ptr_array_t *g_vfs_mount_array;

kpfile_crypt_open_fn g_crypt_open;
kpfile_crypt_close_fn g_crypt_close;
kpfile_crypt_data_fn g_crypt_data;

constexpr const char *k_archive_exts[] = {".zip", ".7z"};

// Longest "alg" and "key" values, without the terminator.
constexpr u32 k_crypt_text_size = 4096;

// Outgoing data is enciphered in a copy of at most this many bytes at a time.
constexpr u32 k_crypt_chunk = 0x10000;
constexpr u32 k_max_xfer = 0x7ffff000u;

void *volume_at(u32 idx)
{
    return idx < kpfile_vfs_count() ? g_vfs_mount_array->data[idx] : nullptr;
}

// A query value that may be a secret, wiped when it goes.
struct secret_text {
    char buf[k_crypt_text_size];
    secret_text() { buf[0] = '\0'; }
    ~secret_text() { explicit_bzero(buf, sizeof(buf)); }
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;
};

void wipe_free_chunk(u8 *p)
{
    explicit_bzero(p, k_crypt_chunk);
    os_free(p);
}

// Archive member: the archive path is mounted as a volume of its own, which
// the stream keeps and kpclose unmounts.
void *vfs_open_member(const std::string &archive, const char *member, os_pflag_t flags,
                      const kpfile_drv_t **drv, void **vol)
{
    verror_t err;
    verror_clear(&err);
    void *v = g_vfs_drv->mount(archive.c_str(), &err);
    if (!v) {
        LOGE("mount [%s] error: %s", archive.c_str(), verror_msg(&err));
        return nullptr;
    }
    void *h = g_vfs_drv->open(v, member, flags);
    if (!h) {
        g_vfs_drv->umount(v);
        return nullptr;
    }
    *drv = g_vfs_drv;
    *vol = v;
    return h;
}

} // namespace

// ---------------------------------------------------------------------------
// Volumes.

int kpfile_vfs_init(void)
{
    if (g_vfs_mount_array)
        return 0;
    g_vfs_mount_array = ptr_array_new(0);
    return g_vfs_mount_array ? 0 : -1;
}

void kpfile_vfs_exit(void)
{
    ptr_array_free(g_vfs_mount_array);
    g_vfs_mount_array = nullptr;
}

void kpfile_vfs_set_drv(const kpfile_drv_t *drv)
{
    pl_assert_msg(drv != NULL, "drv != NULL");
    pl_assert_msg(drv->mount != NULL, "drv->mount != NULL");
    pl_assert_msg(drv->umount != NULL, "drv->umount != NULL");
    g_vfs_drv = drv;
}

u32 kpfile_vfs_count(void)
{
    return g_vfs_mount_array ? g_vfs_mount_array->count : 0;
}

void *kpfile_vfs_open(const char *text, os_pflag_t flags, const kpfile_drv_t **drv, void **vol)
{
    return pl_nothrow<void *>(nullptr, [&]() -> void * {
        chk_assert_null(text != NULL && drv != NULL && vol != NULL);
        if (path_has_vol_prefix(text)) {
            const int idx = text[0] - '0';
            const int count = static_cast<int>(kpfile_vfs_count());
            void *v = idx < count ? volume_at(static_cast<u32>(idx)) : nullptr;
            if (idx >= count) {
                LOGE("vol_idx=%d > max_vol_count=%d", idx, count);
                os_set_errno_from_verr(VERR_FILE_NOT_FOUND);
                return nullptr;
            }
            if (!v) { // unmounted by kpfile_vfs_umount_all
                LOGE("vol_idx=%d not mounted", idx);
                os_set_errno_from_verr(VERR_FILE_NOT_FOUND);
                return nullptr;
            }
            void *h = g_vfs_drv->open(v, text + 2, flags);
            if (!h)
                return nullptr;
            *drv = g_vfs_drv;
            *vol = v;
            return h;
        }

        if (url_scheme_type(text) == URL_SCHEME_FILE) {
            if (!g_vfs_drv)
                return KPFILE_VFS_NOT_MINE;
            const std::string copy(text);
            for (const char *ext : k_archive_exts) {
                const char *p = str_istr(copy.c_str(), ext);
                if (!p)
                    continue;
                const size_t end = static_cast<size_t>(p - copy.c_str()) + strlen(ext);
                if (copy[end] != '/' && copy[end] != '\\')
                    continue;
                return vfs_open_member(copy.substr(0, end), copy.c_str() + end + 1, flags, drv,
                                       vol);
            }
            return KPFILE_VFS_NOT_MINE;
        }

        const kpfile_drv_t *d = *drv;
        if (!d || !d->open) {
            os_set_errno_from_verr(VERR_INVALID_PARAMETER);
            return nullptr;
        }
        return d->open(d->ctx, text, flags);
    });
}

int kpfile_vfs_mount(const char *path, char (&out)[KPFILE_VFS_NAME_SIZE], ...)
{
    chk_assert(path != NULL);
    out[0] = '\0';
    if (!g_vfs_drv) {
        LOGE("mount [%s] error: %s", path, "no archive driver installed");
        return -1;
    }
    if (kpfile_vfs_init() != 0)
        return -1;
    verror_t err;
    verror_clear(&err);
    void *v = g_vfs_drv->mount(path, &err);
    if (!v) {
        LOGE("mount [%s] error: %s", path, verror_msg(&err));
        return -1;
    }
    const u32 idx = g_vfs_mount_array->count;
    if (ptr_array_push(g_vfs_mount_array, v) != 0) {
        g_vfs_drv->umount(v);
        return -1;
    }
    snprintf(out, sizeof(out), "%u", idx);
    return 0;
}

int kpfile_vfs_umount(const char *number)
{
    // str_atoi gives 0 for junk, which would take volume 0 down.
    if (!number || !*number || !str_check_chars(number, STR_CHK_DIGIT) || strlen(number) > 9)
        return -1;
    const i32 idx = str_atoi(number);
    if (idx < 0 || static_cast<u32>(idx) >= kpfile_vfs_count())
        return -1;
    void *v = g_vfs_mount_array->data[idx];
    if (v)
        g_vfs_drv->umount(v);
    ptr_array_del_at(g_vfs_mount_array, static_cast<u32>(idx));
    return 0;
}

void kpfile_vfs_umount_all(void)
{
    for (u32 i = 0; i < kpfile_vfs_count(); i++) {
        void *&slot = g_vfs_mount_array->data[i];
        if (slot) {
            g_vfs_drv->umount(slot);
            slot = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------
// Crypt hooks.

int kpfile_set_crypt_func(kpfile_crypt_open_fn o, kpfile_crypt_close_fn c, kpfile_crypt_data_fn d)
{
    pl_assert_msg(o != NULL, "_o!=NULL");
    pl_assert_msg(c != NULL, "_c!=NULL");
    pl_assert_msg(d != NULL, "_d!=NULL");
    g_crypt_open = o;
    g_crypt_close = c;
    g_crypt_data = d;
    return 0;
}

int kpfile_crypt_attach(kpfile_t *f, const char *alg, const char *key)
{
    chk_assert(f != NULL);
    if (!g_crypt_open) {
        LOGE("no crypt hook installed: the stream cannot be enciphered");
        return -1;
    }
    void *ctx = g_crypt_open(alg ? alg : "", key ? key : "");
    if (!ctx) {
        LOGE("crypt context open failed");
        return -1;
    }
    // A second attach replaces the context rather than leaking it.
    if (f->crypt_ctx)
        g_crypt_close(f->crypt_ctx);
    f->crypt_ctx = ctx;
    return 0;
}

// 1 with the text's key in *key, 0 when the text asks for none, -1 when the
// key cannot be read. Options come only behind a '?': a plain file name
// holding "key=" is a name.
static int read_key(const char *text, secret_text *key)
{
    if (!text || !strchr(text, '?'))
        return 0;
    if (url_get_query_str(text, "key", "", key->buf, sizeof(key->buf)) != 0) {
        LOGE("crypt key too long (limit %u characters)", k_crypt_text_size - 1);
        return -1;
    }
    return key->buf[0] ? 1 : 0;
}

bool kpfile_crypt_unserved(const char *text)
{
    if (g_crypt_open || !text || !strchr(text, '?'))
        return false;
    secret_text key;
    // A key too long to read is asked for all the same.
    return url_get_query_str(text, "key", "", key.buf, sizeof(key.buf)) != 0 || key.buf[0] != '\0';
}

bool kpfile_crypt_hooked(void)
{
    return g_crypt_open != nullptr;
}

int kpfile_crypt_check(const char *text)
{
    secret_text key;
    int has = read_key(text, &key);
    if (has <= 0)
        return has;
    if (!g_crypt_open) {
        LOGE("no crypt hook installed: the stream cannot be enciphered");
        return -1;
    }
    secret_text alg;
    if (url_get_query_str(text, "alg", "", alg.buf, sizeof(alg.buf)) != 0) {
        LOGE("crypt alg too long (limit %u characters)", k_crypt_text_size - 1);
        return -1;
    }
    return 0;
}

int kpfile_crypt_open(kpfile_t *f, const char *text)
{
    chk_assert(f != NULL);
    secret_text key;
    int has = read_key(text, &key);
    if (has <= 0)
        return has;
    secret_text alg;
    if (url_get_query_str(text, "alg", "", alg.buf, sizeof(alg.buf)) != 0) {
        LOGE("crypt alg too long (limit %u characters)", k_crypt_text_size - 1);
        return -1;
    }
    return kpfile_crypt_attach(f, alg.buf, key.buf);
}

int kpfile_crypt_close(kpfile_t *f)
{
    chk_assert(f != NULL);
    if (!g_crypt_close || !f->crypt_ctx)
        return -1;
    g_crypt_close(f->crypt_ctx);
    f->crypt_ctx = nullptr;
    return 0;
}

int kpfile_crypt_xform(kpfile_t *f, int dir, void *buf, u32 len, u64 pos)
{
    chk_assert(f != NULL);
    if (!f->crypt_ctx || !g_crypt_data)
        return -1;
    if (len == 0)
        return 0;
    // Data the hook could not transform must not pass as transformed.
    return g_crypt_data(f->crypt_ctx, dir, buf, len, pos) < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// The stream layer's data path.

int kpfile_drv_read(kpfile_t *f, void *buf, u32 len)
{
    chk_assert(f != NULL);
    const kpfile_drv_t *d = f->drv;
    if (!d || !d->read)
        return -1;
    if (!f->crypt_ctx)
        return d->read(f->handle, buf, len);
    const i64 pos = d->seek ? d->seek(f->handle, 0, SEEK_CUR) : -1;
    if (pos < 0) {
        LOGD("crypt read: no position");
        return -1;
    }
    const int n = d->read(f->handle, buf, len);
    if (n >= 1 && kpfile_crypt_xform(f, 0, buf, static_cast<u32>(n), static_cast<u64>(pos)) != 0)
        return -1;
    return n;
}

int kpfile_drv_write(kpfile_t *f, const void *buf, u32 len)
{
    chk_assert(f != NULL);
    const kpfile_drv_t *d = f->drv;
    if (!d || !d->write)
        return -1;
    if (!f->crypt_ctx)
        return d->write(f->handle, buf, len);
    if (len == 0)
        return 0;
    chk_assert(buf != NULL);
    // The caller's data stays as it is: the stream hands large writes through
    // from the caller's own memory.
    pl_unique<u8, wipe_free_chunk> copy(static_cast<u8 *>(os_malloc(k_crypt_chunk)));
    if (!copy) {
        errno = ENOMEM;
        return -1;
    }
    const u32 total = len > k_max_xfer ? k_max_xfer : len;
    const int whence = (f->flags & KPF_APPEND) ? SEEK_END : SEEK_CUR;
    u32 done = 0;
    while (done < total) {
        // Asked again for every part: after a short write the rest is
        // enciphered anew at the place it will really go.
        const i64 pos = d->seek ? d->seek(f->handle, 0, whence) : -1;
        if (pos < 0) {
            LOGD("crypt write: no position");
            return done ? static_cast<int>(done) : -1;
        }
        const u32 n = total - done < k_crypt_chunk ? total - done : k_crypt_chunk;
        memcpy(copy.get(), static_cast<const u8 *>(buf) + done, n);
        if (kpfile_crypt_xform(f, 1, copy.get(), n, static_cast<u64>(pos)) != 0)
            return done ? static_cast<int>(done) : -1;
        const int w = d->write(f->handle, copy.get(), n);
        if (w < 0)
            return done ? static_cast<int>(done) : -1;
        if (w == 0)
            break;
        done += static_cast<u32>(w) < n ? static_cast<u32>(w) : n;
    }
    return static_cast<int>(done);
}
