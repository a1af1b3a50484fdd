// kpi devices: the URL form and projects, and the sub-driver rows.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "kpi_internal.h"
#include "libconf/conf.h"
#include "libkpi/fcache.h"
#include "libkpi/kpi.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

const kpi_raid_ops_t *g_raid = nullptr;

void *fcache_open_row(void *req)
{
    return libfcache_open(static_cast<const libfcache_param_t *>(req));
}
int fcache_close_row(void *h)
{
    return libfcache_close(static_cast<libfcache_t *>(h));
}
u64 fcache_size_row(void *h)
{
    return libfcache_size(static_cast<libfcache_t *>(h));
}
u32 fcache_sector_row(void *h)
{
    return libfcache_sector_size(static_cast<libfcache_t *>(h));
}
int fcache_pread_row(void *h, void *buf, u32 len, u64 off)
{
    return libfcache_pread(static_cast<libfcache_t *>(h), buf, len, off);
}
int fcache_pwrite_row(void *h, const void *buf, u32 len, u64 off)
{
    return libfcache_pwrite(static_cast<libfcache_t *>(h), buf, len, off);
}
int fcache_sync_row(void *h)
{
    return libfcache_sync(static_cast<libfcache_t *>(h));
}

const kpi_sub_drv_t g_cache_row = {"cache_wfile",    fcache_open_row,   fcache_close_row,
                                   nullptr,          fcache_size_row,   fcache_sector_row,
                                   fcache_pread_row, fcache_pwrite_row, fcache_sync_row};

bool has_ctl(const char *s)
{
    for (; *s != '\0'; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7f)
            return true;
    return false;
}

// The project's text, opened under the caller's rules when there are any.
// NULL with errno (EFBIG when larger than KPI_PROJ_TEXT_MAX).
char *read_proj(const char *path, const bd_access_t *access, verror_t *err)
{
    int fd = -1;
    errno = 0;
    if (access != nullptr) {
        path_buf_t canon{};
        fd = access->open_path(access->arg, path, OS_PF_RO, canon, sizeof canon, err);
        if (fd == BD_ACCESS_BY_NAME)
            fd = open(canon, O_RDONLY | O_CLOEXEC);
    } else {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == 0)
            errno = EACCES;
        return nullptr;
    }
    std::string text;
    const bool ok = pl_nothrow(false, [&] {
        char buf[8192];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            text.append(buf, (size_t)n);
            if (text.size() > KPI_PROJ_TEXT_MAX) {
                errno = EFBIG;
                return false;
            }
        }
    });
    const int e = errno;
    close(fd);
    if (!ok || memchr(text.data(), '\0', text.size()) != nullptr) {
        errno = ok ? EINVAL : e;
        return nullptr;
    }
    return os_strdup(text.c_str());
}

int write_text(const char *path, const char *text, const bd_access_t *access)
{
    if (access == nullptr)
        return os_file_write_str(path, text);
    path_buf_t canon{};
    verror_t own{};
    const u32 oflag = OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC;
    int fd = access->open_path(access->arg, path, oflag, canon, sizeof canon, &own);
    if (fd == BD_ACCESS_BY_NAME)
        return os_file_write_str(canon, text);
    if (fd < 0)
        return -1;
    const size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    const int rc = close(fd);
    return done == len && rc == 0 ? 0 : -1;
}

int create_proj(const char *proj_path, const char *raw, const char *cache_path,
                const bd_access_t *access)
{
    if (has_ctl(raw) || has_ctl(cache_path)) {
        errno = EINVAL;
        return -1;
    }
    const char *cache =
        path_same_dir(proj_path, cache_path) ? path_basename(cache_path) : cache_path;
    path_buf_t raw_q{}, cache_q{};
    str_quote_ini_buf(raw, raw_q, sizeof raw_q);
    str_quote_ini_buf(cache, cache_q, sizeof cache_q);
    if ((raw[0] != '\0' && raw_q[0] == '\0') || (cache[0] != '\0' && cache_q[0] == '\0')) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char text[8192];
    const int n = snprintf(
        text, sizeof text,
        "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n", raw_q, cache_q);
    if (n < 0 || (size_t)n >= sizeof text) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return write_text(proj_path, text, access);
}

kpi_handle_t *wrap(const kpi_sub_drv_t *row, void *h)
{
    if (h == nullptr)
        return nullptr;
    auto *k = static_cast<kpi_handle_t *>(os_calloc(1, sizeof(kpi_handle_t)));
    if (k == nullptr) {
        row->close(h);
        return nullptr;
    }
    k->row = row;
    k->h = h;
    return k;
}

kpi_handle_t *open_url_form(const char *name, u32 oflag, bd_hook_t *hook, const bd_access_t *access,
                            verror_t *err, const char *caller)
{
    path_buf_t cache_file{};
    if (url_get_query_str(name, "wcache", "", cache_file, sizeof cache_file) != 0) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "wcache option too long");
        return nullptr;
    }
    libfcache_param_t req{};
    req.raw = name;
    req.caller_name = caller != nullptr ? caller : name;
    req.cache_file = cache_file;
    req.oflag = oflag;
    req.max_size = url_get_query_size(name, "wcache_max_size", 0);
    req.read_cache = url_get_query_int(name, "wcache_read", 0) != 0 ? 1 : 0;
    req.hook = hook;
    req.access = access;
    req.err = err;
    return wrap(&g_cache_row, g_cache_row.open(&req));
}

kpi_handle_t *open_proj_form(const char *name, u32 oflag, bd_hook_t *hook,
                             const bd_access_t *access, verror_t *err)
{
    path_buf_t path{};
    if (url_get_path(name, path, sizeof path) != 0) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "no path in the name");
        return nullptr;
    }
    verror_t why{};
    pl_unique<char, os_free> text(read_proj(path, access, &why));
    pl_unique<conf_t, conf_close> conf(text != nullptr ? conf_open_string(text.get(), CONF_TYPE_INI)
                                                       : nullptr);
    if (conf == nullptr) {
        const int e = errno != 0 ? errno : EINVAL;
        LOGE("conf_load [%s] failed\n", path);
        if (why.code != 0)
            verror_copy(err, &why);
        else
            VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
        return nullptr;
    }
    auto proj = std::unique_ptr<kpi_proj_t>(new (std::nothrow) kpi_proj_t);
    if (proj == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    if (kpi_proj_read(conf.get(), proj.get(), err) != 0)
        return nullptr;
    if (strcmp(proj->type, "cache_wfile") == 0) {
        const char *q = strchr(name, '?');
        libfcache_param_t req{};
        req.raw = proj->raw_file;
        req.cache_file = proj->cache_file;
        req.proj_path = name;
        req.proj_query = q != nullptr ? q + 1 : "";
        req.oflag = oflag;
        req.hook = hook;
        req.access = access;
        req.err = err;
        return wrap(&g_cache_row, g_cache_row.open(&req));
    }
    if (strcmp(proj->type, "raid_raw") == 0 || strcmp(proj->type, "raid_mdadm") == 0) {
        if (g_raid == nullptr || g_raid->conf_open == nullptr) {
            VERROR_SET(err, VERR_NOT_SUPPORTED, "RAID sets are not available: type=[%s]",
                       proj->type);
            return nullptr;
        }
        return wrap(&g_raid->row,
                    g_raid->conf_open(proj->type, conf.get(), path, oflag, hook, err));
    }
    VERROR_SET(err, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", proj->type);
    return nullptr;
}

} // namespace

namespace
{

// The item [b, e) of a query has the key.
bool item_is(const char *b, const char *e, const char *key)
{
    const size_t n = strlen(key);
    return (size_t)(e - b) >= n && memcmp(b, key, n) == 0 && (b + n == e || b[n] == '=');
}

} // namespace

int kpi_query_has(const char *text, const char *key)
{
    const char *q = strchr(text, '?');
    if (q == nullptr)
        return 0;
    for (const char *b = q + 1;;) {
        const char *e = strchr(b, '&');
        if (e == nullptr)
            e = b + strlen(b);
        if (item_is(b, e, key))
            return 1;
        if (*e == '\0')
            return 0;
        b = e + 1;
    }
}

int kpi_query_del(char *text, const char *key)
{
    char *q = strchr(text, '?');
    if (q == nullptr)
        return 0;
    char *out = q + 1;
    for (const char *b = q + 1; *b != '\0';) {
        const char *e = strchr(b, '&');
        if (e == nullptr)
            e = b + strlen(b);
        if (!item_is(b, e, key)) {
            if (out != q + 1)
                *out++ = '&';
            memmove(out, b, (size_t)(e - b));
            out += e - b;
        }
        b = *e == '\0' ? e : e + 1;
    }
    *out = '\0';
    if (out == q + 1)
        *q = '\0'; // no item left: no '?' either
    return 0;
}

int kpi_proj_dir(const char *proj_path, char *out, u32 size)
{
    path_buf_t path{};
    if (url_get_path(proj_path, path, sizeof path) != 0)
        return -1;
    char *slash = strrchr(path, '/');
    char *back = strrchr(path, '\\');
    if (back != nullptr && (slash == nullptr || back > slash))
        slash = back;
    const size_t n = slash != nullptr ? (size_t)(slash - path) + 1 : 0;
    if (n >= size)
        return -1;
    memcpy(out, path, n);
    out[n] = '\0';
    return 0;
}

void kpi_write_url_proj(const char *cache_path, const char *caller_name, const bd_access_t *access)
{
    path_buf_t proj{};
    const size_t len = strlen(cache_path);
    const char *base = strrchr(cache_path, '/');
    const char *dot = strrchr(base != nullptr ? base : cache_path, '.');
    const size_t stem = dot != nullptr ? (size_t)(dot - cache_path) : len;
    url_text_t raw;
    if (stem + 5 > sizeof proj || strlen(caller_name) >= sizeof raw) {
        LOGE("kpi_create_wcache_proj error: %s\n", os_strerror(ENAMETOOLONG));
        return;
    }
    memcpy(proj, cache_path, stem);
    memcpy(proj + stem, ".kpi", 5);
    str_copy_trunc(raw, caller_name, sizeof raw);
    for (const char *key : {"flags", "wcache"})
        kpi_query_del(raw, key);
    if (create_proj(proj, raw, cache_path, access) != 0)
        LOGE("kpi_create_wcache_proj error: %s\n", os_errno_msg());
}

int kpi_create_wcache_proj(const char *proj_path, const char *raw, const char *cache_path)
{
    return create_proj(proj_path, raw, cache_path, nullptr);
}

int kpi_proj_read(conf_t *conf, kpi_proj_t *out, verror_t *err)
{
    struct field_t {
        const char *section, *key;
        char *dst;
        u32 size;
    } fields[] = {{"base", "type", out->type, sizeof out->type},
                  {"cache_wfile", "raw_file", out->raw_file, sizeof out->raw_file},
                  {"cache_wfile", "cache_file", out->cache_file, sizeof out->cache_file}};
    for (const field_t &f : fields) {
        const char *v = conf_get(conf, f.section, f.key, "");
        if (v == nullptr)
            v = "";
        if (strlen(v) >= f.size) {
            VERROR_SET(err, VERR_INVALID_PARAMETER, "[%s] %s too long", f.section, f.key);
            return -1;
        }
        str_copy_trunc(f.dst, v, f.size);
    }
    return 0;
}

void kpi_set_raid_ops(const kpi_raid_ops_t *ops)
{
    g_raid = ops;
}

const kpi_sub_drv_t *kpi_raid_drv(void)
{
    return g_raid != nullptr ? &g_raid->row : nullptr;
}

const kpi_sub_drv_t *kpi_cache_wfile_drv(void)
{
    return &g_cache_row;
}

int kpi_cache_name(const char *name, char *buf, u32 size)
{
    const u32 crc = hash_crc32(name, (u32)strlen(name), 0);
    const int n = snprintf(buf, size, "%x.cache", crc);
    return n < 0 || (u32)n >= size ? -1 : 0;
}

kpi_handle_t *kpi_open2(const char *name, u32 oflag, bd_hook_t *hook, const bd_access_t *access,
                        verror_t *err, const char *caller_name)
{
    if (name == nullptr || strlen(name) >= URL_TEXT_SIZE) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "name too long");
        return nullptr;
    }
    // A project may name another kpi device, itself included: the nesting
    // is bounded instead of running the stack out.
    thread_local int depth = 0;
    if (depth >= KPI_NEST_MAX) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "kpi devices nested deeper than %d: %s",
                   KPI_NEST_MAX, name);
        return nullptr;
    }
    depth++;
    kpi_handle_t *k = kpi_query_has(name, "wcache")
                          ? open_url_form(name, oflag, hook, access, err, caller_name)
                          : open_proj_form(name, oflag, hook, access, err);
    depth--;
    return k;
}

kpi_handle_t *kpi_open(const char *name, u32 oflag, bd_hook_t *hook, verror_t *err,
                       const char *caller_name)
{
    return kpi_open2(name, oflag, hook, nullptr, err, caller_name);
}

int kpi_close(kpi_handle_t *k)
{
    if (k == nullptr)
        return 0;
    const int rc = k->row->close(k->h);
    os_free(k);
    return rc;
}

int kpi_info(kpi_handle_t *k, char *text, u32 size)
{
    if (size > 0)
        text[0] = '\0';
    return k->row->info != nullptr ? k->row->info(k->h, text, size) : 0;
}

u64 kpi_size(kpi_handle_t *k)
{
    return k->row->size(k->h);
}

u32 kpi_sector_size(kpi_handle_t *k)
{
    return k->row->sector_size(k->h);
}

int kpi_pread(kpi_handle_t *k, void *buf, u32 len, u64 off)
{
    return k->row->pread(k->h, buf, len, off);
}

int kpi_pwrite(kpi_handle_t *k, const void *buf, u32 len, u64 off)
{
    return k->row->pwrite(k->h, buf, len, off);
}

int kpi_sync(kpi_handle_t *k)
{
    return k->row->sync(k->h);
}
