// Block driver "aff4": AFF4 images read through the AFF4 library, which is
// loaded at the first open from the plug-in folder (the same ownership and
// mode checks as every plug-in).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "bd_int.h"
#include "libblock/bd.h"
#include "libblock/bdrv_plugin.h"
#include "libblock/img_guard.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_dl.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

constexpr const char *kLibName = "libaff4.dll";

struct aff4_lib_t {
    std::once_flag once;
    bool ok = false;
    void *dl = nullptr;
    const char *(*version)(void) = nullptr;
    void (*init)(void) = nullptr;
    int (*open)(const char *path) = nullptr;
    int (*close)(int h) = nullptr;
    u64 (*object_size)(int h) = nullptr;
    i64 (*read)(int h, u64 off, void *buf, u64 len) = nullptr;
};

aff4_lib_t g_lib;

template <class F> bool find(const char *sym, F &out)
{
    out = reinterpret_cast<F>(os_dlsym(g_lib.dl, sym));
    if (out == nullptr)
        LOGE("os_dlsym %s failed\n", sym);
    return out != nullptr;
}

// Once per process; other opens wait until the table is complete, so none
// calls into a half-loaded library.
void load_lib()
{
    char why[512] = "";
    int fd = -1; // kept open: the library stays loaded for the process
    g_lib.dl = bd_plugin_dlopen_checked(kLibName, &fd, why, sizeof why);
    if (g_lib.dl == nullptr) {
        LOGE("os_dlopen2 %s error: %s\n", kLibName, why);
        return;
    }
    if (!find("AFF4_version", g_lib.version))
        return;
    const char *v = g_lib.version();
    LOGD("aff4_version=[%s]\n", v != nullptr ? v : "");
    if (!find("AFF4_init", g_lib.init))
        return;
    g_lib.init();
    if (!find("AFF4_open", g_lib.open) || !find("AFF4_close", g_lib.close) ||
        !find("AFF4_object_size", g_lib.object_size) || !find("AFF4_read", g_lib.read))
        return;
    g_lib.ok = true;
}

// The library reads the file by its name. The driver holds a descriptor of
// its own on the same file, by which a rewrite in place is noticed after
// each read (img_guard.h); a file renamed over the name leaves the library
// reading the one it opened.
struct aff4_dev_t {
    int h;
    int fd;
    img_guard_t guard;
};

// Whether path still names the file the guard was opened on.
bool still_named(const img_guard_t &g, const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == g.stamp.dev && st.st_ino == g.stamp.ino;
}

void *libaff4_init(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    LOGD("url=[%s] oflag=0x%x\n", args->name != nullptr ? args->name : "", args->oflag);
    if ((args->oflag & 7u) != OS_PF_RO) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    std::call_once(g_lib.once, load_lib);
    if (!g_lib.ok) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "libaff4 init failed");
        return nullptr;
    }
    path_buf_t path{};
    if (url_get_path(url, path, sizeof path) != 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "no path in the name");
        return nullptr;
    }
    path_clean(path);
    auto *d = static_cast<aff4_dev_t *>(os_calloc(1, sizeof(aff4_dev_t)));
    if (d == nullptr) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    d->fd = img_open_reader(path, &dev->err);
    if (d->fd < 0) {
        os_free(d);
        return nullptr;
    }
    if (img_guard_open(&d->guard, d->fd, path, false, &dev->err) != 0) {
        close(d->fd);
        os_free(d);
        return nullptr;
    }
    errno = 0;
    const int h = g_lib.open(path);
    const int e = errno;
    LOGD("open [%s] h=%d errno=%d\n", path, h, e);
    // The library's reads cannot be looked at again: a change of the
    // file's status time during the open is a change.
    const bool named = h >= 0 && still_named(d->guard, path);
    if (!named || img_guard_opened(&d->guard, &dev->err) != 0) {
        if (h < 0) {
            const int code = e != 0 ? e : EIO;
            VERROR_SET_ERRNO(&dev->err, os_verr_get(code), os_strerror(code), "%s", path);
        } else {
            g_lib.close(h);
            if (!named)
                img_changed_refuse(&dev->err, path);
        }
        img_guard_close(&d->guard);
        close(d->fd);
        os_free(d);
        return nullptr;
    }
    d->h = h;
    dev->size = g_lib.object_size(h);
    dev->dev_type = BD_DEV_TYPE_BDEV;
    return d;
}

int bdrv_aff4_close(void *h)
{
    auto *d = static_cast<aff4_dev_t *>(h);
    g_lib.close(d->h);
    img_guard_close(&d->guard);
    close(d->fd);
    os_free(d);
    return 0;
}

int bdrv_aff4_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len)
{
    auto *d = static_cast<aff4_dev_t *>(h);
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    if ((u64)off >= dev->size)
        return 0;
    const u32 n = dev->size - (u64)off < len ? (u32)(dev->size - (u64)off) : len;
    errno = 0;
    const i64 got = g_lib.read(d->h, (u64)off, buf, n);
    const int e = errno != 0 ? errno : EIO;
    // A read that failed because the file changed says so.
    if (img_guard_check(&d->guard, &dev->err) != 0)
        return -1;
    if (got < 0) {
        VERROR_SET_ERRNO(&dev->err, os_verr_get(e), os_strerror(e), "read at %lld", (long long)off);
        return -1;
    }
    return (int)(got > n ? n : got);
}

u64 bdrv_aff4_size(bd_dev_t *dev, void *)
{
    return dev->size;
}

int bdrv_aff4_exit(void)
{
    return 0;
}

const bd_drv_t g_aff4_drv = {
    BD_DRV_AFF4,    nullptr,         "aff4",         nullptr,           0,       bdrv_aff4_probe,
    libaff4_init,   bdrv_aff4_close, bdrv_aff4_read, nullptr,           nullptr, nullptr,
    bdrv_aff4_size, nullptr,         bdrv_aff4_exit, bd_image_drv_codes};

} // namespace

int bdrv_aff4_probe(const char *url, u32, void *)
{
    if (url_scheme_type(url) != URL_SCHEME_FILE)
        return -1;
    url_text_t path;
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    const size_t n = strlen(path);
    return n >= 5 && strcasecmp(path + n - 5, ".aff4") == 0 ? 0 : -1;
}

const bd_drv_t *bdrv_aff4_register(void)
{
    return &g_aff4_drv;
}
