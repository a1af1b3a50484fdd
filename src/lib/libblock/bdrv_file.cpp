// The file driver: plain files, raw disks and partitions through the file
// layer. It keeps the file's own position, so requests at the current
// position (offset -1) use it.
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/url.h"
#include "libpal/tframe/file_chain.h"

namespace
{

#define BDRV_FILE_PATH_MAX 8192u

struct file_drv_t {
    os_file_t *file;
    os_file_info_t info; // taken at open
    file_chain_ops_t chain;
    u64 written_end; // highest end written through this handle
    // Opened by the file layer for a plain path (bd_open_os_file): the file
    // layer's answers pass through as they are, and nothing is tracked for
    // finishing an image.
    bool plain;
};

// Records the system error of the call that just failed in the device.
#define FILE_ERR_E(dev, e, what)                                                                   \
    VERROR_SET_ERRNO(&(dev)->err, os_verr_get(e), os_strerror(e), "%s", (what))
// An operation's failure: its status and the system's text, as the file
// layer itself reports it; a call that set no errno still fails.
#define FILE_ERR(dev)                                                                              \
    do {                                                                                           \
        const int e_ = errno != 0 ? errno : EIO;                                                   \
        VERROR_SET(&(dev)->err, os_verr_get(e_), "%s", os_strerror(e_));                           \
    } while (0)

int chain_pread(void *ctx, void *buf, u32 len, u64 off)
{
    return os_file_pread(static_cast<os_file_t *>(ctx), buf, len, off);
}

int chain_pwrite(void *ctx, const void *buf, u32 len, u64 off)
{
    return os_file_pwrit(static_cast<os_file_t *>(ctx), buf, len, off);
}

void chain_error(void *ctx, verror_t *err)
{
    (void)os_file_last_vperror(static_cast<os_file_t *>(ctx), err);
}

} // namespace

int bdrv_file_probe(const char *, u32, void *)
{
    return 0;
}

// NULL with *err the system error of the last try.
static os_file_t *open_file(const char *path, os_pflag_t oflag, int *err)
{
    os_file_t *f = os_file_open(path, oflag);
    if (f)
        return f;
    LOG_X(LOG_VERB | LOG_F_ERRNO, "os_file_open [%s] error: ", path);
    if (oflag & (OS_PF_WO | OS_PF_RW | OS_PF_CREAT))
        (void)os_mkdirs_parent(path);
    f = os_file_open(path, oflag | OS_PF_SHWRIT);
    if (!f) {
        *err = errno;
        LOG_X(LOG_VERB | LOG_F_ERRNO, "os_file_open [%s] SHWRIT error: ", path);
    }
    return f;
}

// A time-out option in seconds as ms; out-of-range values are left for the
// file layer to bring within its bounds, never wrapped.
static u32 timeout_ms(const char *url, const char *key, i32 def)
{
    const i32 sec = url_get_query_int(url, key, def);
    if (sec <= 0)
        return 0;
    const u64 ms = u64(sec) * 1000u;
    return ms > UINT32_MAX ? UINT32_MAX : u32(ms);
}

// Schemes that name another machine. Their drivers claim them; when none
// does, the URL's path must not be opened (or created) on this machine.
static bool names_another_machine(const char *url)
{
    static const char *const remote[] = {"http", "https", "ftp",  "ftps", "scp",
                                         "sftp", "kpp",   "kpps", "tcp",  "udp"};
    url_part_t scheme;
    if (url_get_scheme(url, scheme) != 0)
        return false;
    for (const char *r : remote)
        if (strcasecmp(scheme, r) == 0)
            return true;
    return false;
}

void *bdrv_file_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    if (names_another_machine(url)) {
        url_part_t label;
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s: %s", verr2str(VERR_NOT_SUPPORTED),
                   url_scheme_label(url, label));
        return NULL;
    }
    char path[BDRV_FILE_PATH_MAX];
    if (url_get_path(url, path, sizeof(path)) != 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return NULL;
    }
    int e = 0;
    os_file_t *f = NULL;
    if (args->access != NULL) {
        // Under a caller's rules the path is opened by them, on its
        // canonical form, and the driver never opens it by name again.
        char canon[BDRV_FILE_PATH_MAX];
        const int fd = args->access->open_path(args->access->arg, path, args->oflag, canon,
                                               sizeof canon, &dev->err);
        if (fd == -1)
            return NULL;
        f = fd >= 0 ? os_file_from_fd(fd, canon, args->oflag) : os_file_open(canon, args->oflag);
        if (!f) {
            FILE_ERR_E(dev, errno, canon);
            return NULL;
        }
    } else if (!(f = open_file(path, args->oflag, &e))) {
        FILE_ERR_E(dev, e, path);
        return NULL;
    }
    os_file_info_t info;
    memset(&info, 0, sizeof(info));
    if (os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) == 0) {
        e = errno;
        LOG_X(LOG_DBG | LOG_F_ERRNO, "OS_FILE_GET_INFO error: ");
        FILE_ERR_E(dev, e, "OS_FILE_GET_INFO");
        (void)os_file_close(f);
        return NULL;
    }
    // A folder has no bytes to serve; "dev://other" names the root folder.
    if (info.type == OS_FILE_TYPE_DIR) {
        FILE_ERR_E(dev, EISDIR, path);
        (void)os_file_close(f);
        return NULL;
    }
    // The file layer keeps both time-outs within its own bounds.
    (void)os_file_set_read_timeout(f, timeout_ms(url, "read_timeout", 15));
    (void)os_file_set_write_timeout(f, timeout_ms(url, "write_timeout", 8));

    file_drv_t *h = pl_nothrow<file_drv_t *>(nullptr, [] { return new file_drv_t{}; });
    if (!h) {
        (void)os_file_close(f);
        VERROR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return NULL;
    }
    h->file = f;
    h->info = info;
    h->chain.pread = chain_pread;
    h->chain.pwrite = chain_pwrite;
    h->chain.error = chain_error;
    if (dev->sector_size == 0)
        dev->sector_size = i32(info.sector_bytes);
    dev->dev_type = info.type;
    dev->size = info.size;
    dev->own_seek = 1;
    return h;
}

int bdrv_file_close(void *handle)
{
    file_drv_t *h = static_cast<file_drv_t *>(handle);
    if (!h)
        return 0;
    // A close that fails may have lost written data: its status goes back,
    // and errno keeps the system's reason for the caller.
    errno = 0;
    const int closed = os_file_close(h->file);
    const int e = errno != 0 ? errno : EIO;
    delete h;
    if (closed)
        return 0;
    errno = e;
    return os_verr_get(e);
}

// A failed transfer. One the file's kind lacks (the null device has no
// reads, the zero and random devices no writes) names the file, unless the
// file layer's own answer is wanted (plain).
static void transfer_failed(bd_dev_t *dev, const file_drv_t *h, const char *what)
{
    const int e = errno != 0 ? errno : EIO;
    if (e == EOPNOTSUPP && !h->plain) {
        const char *name = os_file_get_name(h->file);
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s cannot be %s: %s",
                   name != NULL ? name : "the file", what, os_strerror(e));
        return;
    }
    FILE_ERR(dev);
}

// Offset -1 is the file's own position; other negative offsets are refused.
static int bad_offset(bd_dev_t *dev, i64 off)
{
    if (off >= -1)
        return 0;
    VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset %lld", (long long)off);
    return 1;
}

int bdrv_file_read(bd_dev_t *dev, void *handle, i64 off, void *buf, u32 len)
{
    file_drv_t *h = static_cast<file_drv_t *>(handle);
    if (bad_offset(dev, off))
        return -1;
    int n =
        off == -1 ? os_file_read(h->file, buf, len) : os_file_pread(h->file, buf, len, u64(off));
    if (n < 0)
        transfer_failed(dev, h, "read");
    return n;
}

int bdrv_file_write(bd_dev_t *dev, void *handle, i64 off, const void *buf, u32 len)
{
    file_drv_t *h = static_cast<file_drv_t *>(handle);
    if (bad_offset(dev, off))
        return -1;
    int n;
    u64 end;
    if (off == -1) {
        n = os_file_write(h->file, buf, len);
        // A plain file has no image to finish: no position query per write.
        end = n >= 0 && !h->plain ? os_file_offset(h->file) : 0;
        if (end == OS_FILE_BAD_POS)
            end = 0;
    } else {
        n = os_file_pwrit(h->file, buf, len, u64(off));
        end = n >= 0 ? u64(off) + u64(n) : 0;
    }
    if (n < 0) {
        transfer_failed(dev, h, "written");
        return -1;
    }
    if (end > h->written_end)
        h->written_end = end;
    return n;
}

u64 bdrv_file_size(bd_dev_t *dev, void *handle)
{
    file_drv_t *h = static_cast<file_drv_t *>(handle);
    u64 size = os_file_size(h->file);
    if (size == OS_FILE_BAD_POS)
        FILE_ERR(dev);
    return size;
}

static int file_truncate(bd_dev_t *dev, file_drv_t *h, u64 len)
{
    if (os_file_ftruncate(h->file, len) == 0) {
        FILE_ERR(dev);
        return -1;
    }
    return 0;
}

static int file_seek(bd_dev_t *dev, file_drv_t *h, u64 off, int whence, u64 *result)
{
    u64 pos = os_file_seek(h->file, off, whence);
    if (pos == OS_FILE_BAD_POS) {
        FILE_ERR(dev);
        return -1;
    }
    if (result)
        *result = pos;
    return 0;
}

static int not_supported(bd_dev_t *dev)
{
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

// The file layer's 1-done / 0-failed answers as 0 / -1.
static int done(bd_dev_t *dev, int r)
{
    if (r != 0)
        return 0;
    FILE_ERR(dev);
    return -1;
}

// A plain file's information as the file layer gives it now; its sector
// size becomes the device's, so the block layer reports the same.
static int plain_info(bd_dev_t *dev, file_drv_t *h, os_file_info_t *out)
{
    os_file_info_t info{};
    if (os_file_ioctl(h->file, OS_FILE_GET_INFO, &info, sizeof(info)) == 0) {
        FILE_ERR(dev);
        return -1;
    }
    if (bd_sector_size_valid(info.sector_bytes))
        dev->sector_size = i32(info.sector_bytes);
    h->info = info;
    *out = info;
    return 0;
}

// ---- control codes (the block layer has checked each record's length) ----

static file_drv_t *of(void *handle)
{
    return static_cast<file_drv_t *>(handle);
}

static int code_fsync(bd_dev_t *dev, void *handle, int, void *, u32)
{
    if (os_file_fsync(of(handle)->file) == 0) {
        FILE_ERR(dev);
        return -1;
    }
    return 0;
}

static int code_set_pos(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    return file_seek(dev, of(handle), *static_cast<u64 *>(rec), SEEK_SET, NULL);
}

static int code_seek(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    bd_seek_rec_t *s = static_cast<bd_seek_rec_t *>(rec);
    return file_seek(dev, of(handle), s->offset, int(s->whence), &s->result);
}

static int code_ftruncate(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    return file_truncate(dev, of(handle), *static_cast<u64 *>(rec));
}

static int code_finish_write(bd_dev_t *dev, void *handle, int, void *, u32)
{
    file_drv_t *h = of(handle);
    if (h->plain)
        return not_supported(dev);
    return file_truncate(dev, h, h->written_end);
}

static int code_pack_type(bd_dev_t *, void *, int, void *rec, u32)
{
    *static_cast<u32 *>(rec) = 0;
    return 0;
}

static int code_chain(bd_dev_t *dev, void *handle, int code, void *rec, u32)
{
    file_drv_t *h = of(handle);
    const bd_chain_rec_t *c = static_cast<const bd_chain_rec_t *>(rec);
    if (code == BD_IOCTL_CHAIN_READ)
        return file_chain_cpread_buf(h->file, &h->chain, c->req, c->req_len, c->reply,
                                     c->reply_size, &dev->err);
    return file_chain_cpwrite_buf(h->file, &h->chain, c->req, c->req_len, c->reply, c->reply_size,
                                  &dev->err);
}

static int code_file_info(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    file_drv_t *h = of(handle);
    os_file_info_t *out = static_cast<os_file_info_t *>(rec);
    if (h->plain)
        return plain_info(dev, h, out);
    u64 size = bdrv_file_size(dev, h);
    if (size == OS_FILE_BAD_POS)
        return -1;
    out->type = h->info.type;
    memcpy(out->model, h->info.model, sizeof(out->model));
    out->offset = os_file_offset(h->file);
    out->size = size;
    out->sector_bytes = u32(dev->sector_size);
    return 0;
}

static int code_flock(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    const os_file_flock_t *l = static_cast<const os_file_flock_t *>(rec);
    return done(dev, os_file_flock(of(handle)->file, l->op, l->offset, l->length));
}

static int code_fstat(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    return done(dev, os_file_fstat(of(handle)->file, static_cast<os_stat_t *>(rec)));
}

static int code_futime(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    return done(dev, os_file_futime(of(handle)->file, static_cast<const os_file_times_t *>(rec)));
}

static int code_set_fstat(bd_dev_t *dev, void *handle, int, void *rec, u32)
{
    const int r = os_set_file_fstat(of(handle)->file, static_cast<const os_file_attr_t *>(rec));
    if (r < 0)
        FILE_ERR(dev);
    return r < 0 ? -1 : r;
}

static int code_os_file(bd_dev_t *, void *handle, int, void *rec, u32)
{
    *static_cast<os_file_t **>(rec) = of(handle)->file;
    return 0;
}

static int code_set_timeout(bd_dev_t *, void *handle, int, void *rec, u32)
{
    const bd_timeout_rec_t *t = static_cast<const bd_timeout_rec_t *>(rec);
    (void)os_file_read_write_timeout(of(handle)->file, int(t->is_read), t->ms);
    return 0;
}

static const bd_drv_code_t k_file_codes[] = {
    {BD_IOCTL_FSYNC, code_fsync},
    {BD_IOCTL_SET_POS, code_set_pos},
    {BD_IOCTL_SEEK, code_seek},
    {BD_IOCTL_FTRUNCATE, code_ftruncate},
    {BD_IOCTL_FINISH_WRITE, code_finish_write},
    {BD_IOCTL_GET_PACK_TYPE, code_pack_type},
    {BD_IOCTL_CHAIN_READ, code_chain},
    {BD_IOCTL_CHAIN_WRITE, code_chain},
    {BD_IOCTL_GET_FILE_INFO, code_file_info},
    {BD_IOCTL_FLOCK, code_flock},
    {BD_IOCTL_FSTAT, code_fstat},
    {BD_IOCTL_FUTIME, code_futime},
    {BD_IOCTL_SET_FILE_FSTAT, code_set_fstat},
    {BD_IOCTL_GET_OS_FILE, code_os_file},
    {BD_IOCTL_SET_TIMEOUT, code_set_timeout},
};

static const bd_drv_codes_t k_file_slice = PL_ROWS(k_file_codes);

int bdrv_file_ioctl(bd_dev_t *dev, void *handle, int code, void *rec, u32 len)
{
    if (const bd_drv_code_t *row = pl_rows_find(k_file_slice, (u32)code))
        return bd_drv_code_run(row, dev, handle, code, rec, len);
    return not_supported(dev);
}

int bdrv_file_exit(void)
{
    return 0;
}

// No packed transfer.
static const bd_drv_t g_file_drv = {.type = BD_DRV_FILE,
                                    .priv = NULL,
                                    .name = "file",
                                    .exts = NULL,
                                    .oflag = 0,
                                    .bdrv_probe = bdrv_file_probe,
                                    .bdrv_open = bdrv_file_open,
                                    .bdrv_close = bdrv_file_close,
                                    .bdrv_read = bdrv_file_read,
                                    .bdrv_readz = NULL,
                                    .bdrv_write = bdrv_file_write,
                                    .bdrv_writez = NULL,
                                    .bdrv_size = bdrv_file_size,
                                    .bdrv_ioctl = bdrv_file_ioctl,
                                    .bdrv_exit = bdrv_file_exit,
                                    .codes = k_file_slice};

const bd_drv_t *bdrv_file_register(void)
{
    return &g_file_drv;
}

bd_dev_t *bd_open_os_file(os_file_t *f, const char *name, verror_t *verr)
{
    pl_assert_msg(f != NULL, "f!=NULL");
    auto *dev = static_cast<bd_dev_t *>(os_calloc(1, sizeof(bd_dev_t)));
    file_drv_t *h = pl_nothrow<file_drv_t *>(nullptr, [] { return new file_drv_t{}; });
    url_text_t shown;
    url_hide_key_fmt(name != NULL ? name : "", shown);
    char *kept = dev != NULL && h != NULL ? os_strdup(shown) : NULL;
    if (kept == NULL) {
        os_free(dev);
        delete h;
        (void)os_file_close(f);
        VERROR_SET(verr, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    h->file = f;
    h->plain = true;
    h->chain.pread = chain_pread;
    h->chain.pwrite = chain_pwrite;
    h->chain.error = chain_error;
    dev->magic = BD_MAGIC;
    dev->drv = &g_file_drv;
    dev->drv_handle = h;
    // Bytes at any offset, as the file layer serves them, whatever the file
    // is (a disk opened by its plain path included): the information is
    // taken when asked for, not at every open.
    dev->dev_type = BD_DEV_TYPE_FILE;
    dev->sector_size = 512;
    dev->own_seek = 1;
    dev->name = kept;
    return dev;
}
