// Plug-style drivers: the common operations over built-in plug records and
// plug-in libraries, and the loading of those libraries.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "bd_int.h"
#include "libblock/bd.h"
#include "libblock/bd_plugin_api.h"
#include "libblock/bdrv_plugin.h"
#include "libconf/conf.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_dl.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace
{

// Plug record of a library, kept behind its descriptor's private pointer.
struct plug_lib_t {
    u32 kind; // BD_PLUG_KIND_LIBRARY
    char *path;
    char *name;
    std::atomic<u32> used;
    void *dl;
    int fd; // the library's file, open while it is loaded
    kp_disk_plug_name_fn name_fn;
    kp_disk_plug_version_fn version;
    kp_disk_plug_support_exts_fn support_exts;
    kp_disk_plug_support_open_fn support_open;
    kp_disk_plug_init_fn init;
    kp_disk_plug_probe_fn probe;
    kp_disk_plug_open_fn open;
    kp_disk_plug_close_fn close;
    kp_disk_plug_last_errno_fn last_errno;
    kp_disk_plug_fsize_fn fsize;
    kp_disk_plug_sector_size_fn sector_size;
    kp_disk_plug_is_fixed_size_fn is_fixed_size;
    kp_disk_plug_pread_fn pread;
    kp_disk_plug_pwrite_fn pwrite;
    kp_disk_plug_sync_fn sync; // optional
};

// The plug device handle.
struct plug_dev_t {
    void *h;
    u32 size_kind;
    const void *rec; // plug_lib_t or bd_plug_builtin_t
};

u32 kind_of(const void *rec)
{
    return *static_cast<const u32 *>(rec);
}

const plug_lib_t *lib_of(const plug_dev_t *p)
{
    return static_cast<const plug_lib_t *>(p->rec);
}

const bd_plug_builtin_t *builtin_of(const plug_dev_t *p)
{
    return static_cast<const bd_plug_builtin_t *>(p->rec);
}

bool is_lib(const plug_dev_t *p)
{
    return kind_of(p->rec) == BD_PLUG_KIND_LIBRARY;
}

// A plug-in's failure: the status of its last system error.
void lib_error(bd_dev_t *dev, const plug_dev_t *p, const char *what)
{
    int e = lib_of(p)->last_errno(p->h);
    if (e <= 0)
        e = EIO;
    VERROR_SET_ERRNO(&dev->err, os_verr_get(e), os_strerror(e), "plug-in %s", what);
}

u64 current_size(bd_dev_t *dev, plug_dev_t *p)
{
    if (p->size_kind == BD_PLUG_SIZE_FIXED)
        return dev->size;
    dev->size = is_lib(p) ? lib_of(p)->fsize(p->h) : builtin_of(p)->size(p->h);
    return dev->size;
}

} // namespace

void *comm_plugin_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    const void *rec = args->drv_priv;
    void *h = nullptr;
    if (kind_of(rec) == BD_PLUG_KIND_BUILTIN) {
        auto *b = static_cast<const bd_plug_builtin_t *>(rec);
        h = b->open(url, args->oflag, args->hook, &dev->err, args->name, args->access);
        if (h == nullptr)
            return nullptr;
    } else {
        auto *lib = static_cast<const plug_lib_t *>(rec);
        char msg[BD_MSG_SIZE] = "";
        h = lib->open(url, args->oflag, msg);
        if (h == nullptr) {
            msg[sizeof msg - 1] = '\0';
            VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", msg[0] ? msg : "plug-in open failed");
            return nullptr;
        }
    }
    auto *p = static_cast<plug_dev_t *>(os_calloc(1, sizeof(plug_dev_t)));
    if (p == nullptr) {
        if (kind_of(rec) == BD_PLUG_KIND_BUILTIN)
            static_cast<const bd_plug_builtin_t *>(rec)->close(h);
        else
            static_cast<const plug_lib_t *>(rec)->close(h);
        VERROR_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    p->h = h;
    p->rec = rec;
    u32 sector = 0;
    if (is_lib(p)) {
        auto *lib = lib_of(p);
        const bool fixed = lib->is_fixed_size(h) != 0;
        p->size_kind = fixed ? BD_PLUG_SIZE_FIXED : BD_PLUG_SIZE_GROWS;
        dev->dev_type = fixed ? BD_DEV_TYPE_BDEV : BD_DEV_TYPE_FILE;
        dev->size = lib->fsize(h);
        sector = lib->sector_size(h);
    } else {
        auto *b = builtin_of(p);
        p->size_kind = BD_PLUG_SIZE_FIXED;
        dev->dev_type = BD_DEV_TYPE_BDEV;
        if (b->type != nullptr) {
            p->size_kind = b->type(h);
            dev->dev_type = p->size_kind;
        }
        dev->size = b->size(h);
        sector = b->sector_size(h);
    }
    if (dev->sector_size == 0)
        dev->sector_size = (i32)sector;
    return p;
}

int comm_plugin_close(void *h)
{
    auto *p = static_cast<plug_dev_t *>(h);
    int rc = 0;
    if (is_lib(p))
        rc = lib_of(p)->close(p->h);
    else
        rc = builtin_of(p)->close(p->h);
    os_free(p);
    return rc < 0 ? rc : 0;
}

int comm_plugin_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len)
{
    auto *p = static_cast<plug_dev_t *>(h);
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    const u64 size = current_size(dev, p);
    if ((u64)off >= size)
        return 0;
    const u32 n = size - (u64)off < len ? (u32)(size - (u64)off) : len;
    if (n == 0)
        return 0;
    if (is_lib(p)) {
        const int got = lib_of(p)->pread(p->h, buf, n, (u64)off);
        if (got < 0) {
            lib_error(dev, p, "read");
            return -1;
        }
        return got;
    }
    const int got = builtin_of(p)->pread(p->h, buf, n, (u64)off);
    return got < 0 ? -1 : got;
}

int comm_plugin_write(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len)
{
    auto *p = static_cast<plug_dev_t *>(h);
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    u32 n = len;
    // Only a fixed size cuts a write: a device that grows takes data past
    // its present end.
    if (p->size_kind == BD_PLUG_SIZE_FIXED) {
        if ((u64)off > dev->size) {
            LOGE("roffset=%ld > fsize=%ld\n", (long)off, (long)dev->size);
            return 0;
        }
        if (dev->size - (u64)off < n)
            n = (u32)(dev->size - (u64)off);
    }
    if (n == 0)
        return 0;
    int put;
    if (is_lib(p)) {
        put = lib_of(p)->pwrite(p->h, buf, n, (u64)off);
        if (put < 0) {
            lib_error(dev, p, "write");
            return -1;
        }
    } else {
        put = builtin_of(p)->pwrite(p->h, buf, n, (u64)off);
        if (put < 0)
            return -1;
    }
    (void)current_size(dev, p);
    return put;
}

u64 comm_plugin_size(bd_dev_t *dev, void *h)
{
    return current_size(dev, static_cast<plug_dev_t *>(h));
}

namespace
{

int code_pack_type(bd_dev_t *, void *, int, void *rec, u32)
{
    *static_cast<u32 *>(rec) = 0;
    return 0;
}

int code_file_info(bd_dev_t *, void *h, int, void *rec, u32)
{
    auto *p = static_cast<plug_dev_t *>(h);
    auto *info = static_cast<os_file_info_t *>(rec);
    info->type = p->size_kind;
    const char *name = is_lib(p) ? lib_of(p)->name : builtin_of(p)->drv->name;
    snprintf(info->model, sizeof info->model, "bd_type=%s", name);
    if (!is_lib(p) && builtin_of(p)->info != nullptr) {
        char text[257] = "";
        (void)builtin_of(p)->info(p->h, text, 256);
        text[256] = '\0';
        if (text[0] != '\0') {
            const size_t used = strlen(info->model);
            snprintf(info->model + used, sizeof info->model - used, ";%s=%s", "info", text);
        }
    }
    return 0;
}

// A plug without a sync refuses it as an unknown code.
int code_fsync(bd_dev_t *dev, void *h, int, void *, u32)
{
    auto *p = static_cast<plug_dev_t *>(h);
    if (is_lib(p)) {
        if (lib_of(p)->sync != nullptr) {
            if (lib_of(p)->sync(p->h) < 0) {
                lib_error(dev, p, "sync");
                return -1;
            }
            return 0;
        }
    } else if (builtin_of(p)->sync != nullptr) {
        if (builtin_of(p)->sync(p->h) < 0) {
            if (verror_msg(&dev->err)[0] == '\0')
                VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "sync failed");
            return -1;
        }
        return 0;
    }
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
    return -1;
}

const bd_drv_code_t k_plug_codes[] = {
    {BD_IOCTL_GET_PACK_TYPE, code_pack_type},
    {BD_IOCTL_GET_FILE_INFO, code_file_info},
    {BD_IOCTL_FSYNC, code_fsync},
};

} // namespace

const bd_drv_codes_t comm_plugin_codes = PL_ROWS(k_plug_codes);

int comm_plugin_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len)
{
    if (const bd_drv_code_t *row = pl_rows_find(comm_plugin_codes, (u32)code))
        return bd_drv_code_run(row, dev, h, code, rec, len);
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
    return -1;
}

// ---- Loading ----

namespace
{

std::mutex g_dir_mu;
std::string g_dir; // empty: the executable's folder

// The folder in force, cleaned, without a trailing separator.
std::string plugin_dir()
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_dir_mu);
        dir = g_dir;
    }
    if (dir.empty())
        dir = bd_exe_dir();
    path_buf_t buf{};
    if (path_clean_buf(dir.c_str(), buf, sizeof buf) == nullptr)
        return "";
    dir = buf;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Who may own a plug-in and its folder: root, or the user the daemon runs as.
bool trusted(const struct stat &st)
{
    return os_trust_judge(u32(st.st_uid), u32(st.st_mode)) == 0;
}

struct lib_file_t {
    int fd = -1;
    ~lib_file_t()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Opens item inside the plug-in folder and checks folder and file on their
// descriptors; the descriptor, or -1 with why filled.
int open_checked(const char *item, std::string &why)
{
    const std::string dir = plugin_dir();
    if (dir.empty() || dir[0] != '/') {
        why = "no plug-in folder";
        return -1;
    }
    std::string base = item;
    if (strchr(item, '/') != nullptr) {
        path_buf_t clean{};
        if (item[0] != '/' || path_clean_buf(item, clean, sizeof clean) == nullptr) {
            why = "not in the plug-in folder " + dir;
            return -1;
        }
        std::string c = clean;
        const size_t slash = c.rfind('/');
        const std::string parent = slash == 0 ? "/" : c.substr(0, slash);
        if (parent != dir) {
            why = "not in the plug-in folder " + dir;
            return -1;
        }
        base = c.substr(slash + 1);
    }
    if (base.empty() || base == "." || base == "..") {
        why = "no library name";
        return -1;
    }
    lib_file_t d;
    d.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (d.fd < 0 || fstat(d.fd, &st) != 0) {
        why = dir + ": " + os_strerror(errno);
        return -1;
    }
    if (!trusted(st)) {
        why =
            "plug-in folder " + dir + " is not owned by root or this user, or others may write it";
        return -1;
    }
    const int fd = openat(d.fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = os_strerror(errno);
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st)) {
        why = "not a regular file owned by root or this user and written by nobody else";
        close(fd);
        return -1;
    }
    return fd;
}

template <class F> bool find(void *dl, const char *sym, F &out)
{
    out = reinterpret_cast<F>(os_dlsym(dl, sym));
    return out != nullptr;
}

void free_lib(plug_lib_t *lib)
{
    if (lib == nullptr)
        return;
    os_free(lib->path);
    os_free(lib->name);
    lib->~plug_lib_t();
    os_free(lib);
}

} // namespace

void *bd_plugin_dlopen_checked(const char *item, int *fd_out, char *why, u32 why_size)
{
    *fd_out = -1;
    std::string reason;
    const int fd = open_checked(item, reason);
    if (fd < 0) {
        str_copy_trunc(why, reason.c_str(), why_size);
        return nullptr;
    }
    // The loader maps the file that was checked, through its descriptor. The
    // loader knows a library by that name, so the descriptor stays open as
    // long as the library is loaded: no later load can get the same name.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    void *dl = os_dlopen(proc);
    if (dl == nullptr) {
        const char *m = os_dlerror();
        snprintf(why, why_size, "os_dlopen2 error: %s", m != nullptr ? m : "unknown");
        close(fd);
        return nullptr;
    }
    *fd_out = fd;
    return dl;
}

int bd_set_plugin_dir(const char *dir)
{
    if (dir != nullptr && dir[0] != '\0' && dir[0] != '/')
        return -1;
    std::lock_guard<std::mutex> lock(g_dir_mu);
    g_dir = dir != nullptr ? dir : "";
    return 0;
}

bd_drv_t *libplugin_init(const char *path)
{
    if (path == nullptr)
        return nullptr;
    void *mem = os_calloc(1, sizeof(plug_lib_t));
    if (mem == nullptr)
        return nullptr;
    auto *lib = new (mem) plug_lib_t{};
    lib->kind = BD_PLUG_KIND_LIBRARY;
    char why[512] = "";
    lib->dl = bd_plugin_dlopen_checked(path, &lib->fd, why, sizeof why);
    if (lib->dl == nullptr) {
        LOGE("plug-in [%s] not loaded: %s\n", path, why);
        free_lib(lib);
        return nullptr;
    }
    // Every function is found before the library is asked anything, so a
    // library that lacks one is closed again untouched.
    const char *missing = nullptr;
    if (!find(lib->dl, "kp_disk_plug_name", lib->name_fn))
        missing = "kp_disk_plug_name";
    else if (!find(lib->dl, "kp_disk_plug_version", lib->version))
        missing = "kp_disk_plug_version";
    else if (!find(lib->dl, "kp_disk_plug_support_exts", lib->support_exts))
        missing = "kp_disk_plug_support_exts";
    else if (!find(lib->dl, "kp_disk_plug_support_open", lib->support_open))
        missing = "kp_disk_plug_support_open";
    else if (!find(lib->dl, "kp_disk_plug_init", lib->init))
        missing = "kp_disk_plug_init";
    else if (!find(lib->dl, "kp_disk_plug_probe", lib->probe))
        missing = "kp_disk_plug_probe";
    else if (!find(lib->dl, "kp_disk_plug_open", lib->open))
        missing = "kp_disk_plug_open";
    else if (!find(lib->dl, "kp_disk_plug_close", lib->close))
        missing = "kp_disk_plug_close";
    else if (!find(lib->dl, "kp_disk_plug_last_errno", lib->last_errno))
        missing = "kp_disk_plug_last_errno";
    else if (!find(lib->dl, "kp_disk_plug_fsize", lib->fsize))
        missing = "kp_disk_plug_fsize";
    else if (!find(lib->dl, "kp_disk_plug_sector_size", lib->sector_size))
        missing = "kp_disk_plug_sector_size";
    else if (!find(lib->dl, "kp_disk_plug_is_fixed_size", lib->is_fixed_size))
        missing = "kp_disk_plug_is_fixed_size";
    else if (!find(lib->dl, "kp_disk_plug_pread", lib->pread))
        missing = "kp_disk_plug_pread";
    else if (!find(lib->dl, "kp_disk_plug_pwrite", lib->pwrite))
        missing = "kp_disk_plug_pwrite";
    if (missing != nullptr) {
        LOGE("plug-in [%s] not loaded: os_dlsym %s failed\n", path, missing);
        (void)os_dlclose(lib->dl);
        close(lib->fd);
        free_lib(lib);
        return nullptr;
    }
    if (!find(lib->dl, "kp_disk_plug_sync", lib->sync))
        LOGD("os_dlsym kp_disk_plug_sync failed\n");

    const char *name = lib->name_fn();
    lib->name = os_strdup(name != nullptr ? name : "");
    lib->path = os_strdup(path);
    static const kp_disk_plug_init_rec_t init_rec = {8, log_write_plug};
    auto *drv = static_cast<bd_drv_t *>(os_calloc(1, sizeof(bd_drv_t)));
    if (lib->name == nullptr || lib->path == nullptr || drv == nullptr) {
        LOGE("plug-in [%s] not loaded: no memory\n", path);
        os_free(drv);
        (void)os_dlclose(lib->dl);
        close(lib->fd);
        free_lib(lib);
        return nullptr;
    }
    (void)lib->init(&init_rec);
    drv->type = BD_DRV_PLUGIN;
    drv->priv = lib;
    drv->name = lib->name;
    drv->exts = lib->support_exts();
    drv->oflag = lib->support_open();
    drv->bdrv_probe = bdrv_plugin_probe;
    drv->bdrv_open = comm_plugin_open;
    drv->bdrv_close = comm_plugin_close;
    drv->bdrv_read = comm_plugin_read;
    drv->bdrv_write = comm_plugin_write;
    drv->bdrv_size = comm_plugin_size;
    drv->bdrv_ioctl = comm_plugin_ioctl;
    drv->codes = comm_plugin_codes;
    return drv;
}

int bdrv_plugin_probe(const char *url, u32 oflag, void *priv)
{
    auto *lib = static_cast<plug_lib_t *>(priv);
    const int rc = lib->probe(url, oflag);
    if (rc == 0 && lib->used.exchange(1) == 0)
        LOG_X(LOG_DBG | LOG_F_BSVNET, "use plugin [%s] [%s]\n", lib->path, lib->name);
    return rc;
}

void bdrv_plugin_free(bd_drv_t *drv)
{
    if (drv == nullptr)
        return;
    // The library stays mapped: devices opened through it may still be
    // closed after the layer's exit.
    free_lib(static_cast<plug_lib_t *>(drv->priv));
    os_free(drv);
}

int bd_load_plugins(const char *list)
{
    if (list == nullptr)
        return 0;
    std::string text = list;
    size_t start = 0;
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos)
            bar = text.size();
        const std::string item = text.substr(start, bar - start);
        if (!item.empty()) {
            bd_drv_t *drv = libplugin_init(item.c_str());
            if (drv != nullptr && bd_add_plugin(drv) != 0)
                bdrv_plugin_free(drv);
        }
        start = bar + 1;
    }
    return 0;
}

int bd_load_conf_plugins(const char *conf_file)
{
    conf_t *conf = conf_file != nullptr ? conf_load(conf_file) : nullptr;
    if (conf == nullptr) {
        LOGV("load [%s] failed\n", conf_file != nullptr ? conf_file : "");
        return -1;
    }
    char text[4096] = "";
    if (str_vector_t *items = conf_get_list_string(conf, "bd_plugins_load"); items != nullptr) {
        for (u32 i = 0; i < items->count; i++) {
            str_safecat2(text, sizeof text, items->items[i]);
            str_safecat2(text, sizeof text, "|");
        }
        str_vector_free(items);
    }
    conf_close(conf);
    if (const size_t n = strlen(text); n > 0 && text[n - 1] == '|')
        text[n - 1] = '\0';
    LOGV("bd_plug_list=[%s]\n", text);
    if (text[0] != '\0')
        bd_load_plugins(text);
    return 0;
}
