// Device handle: open, close and the plain accessors.
#include <charconv>
#include <memory>
#include <new>
#include <string.h>
#include <unistd.h>

#include "bd_int.h"
#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"

namespace
{

const bd_conf_ops_t *g_conf_ops = nullptr;
const bd_cipher_ops_t *g_cipher_ops = nullptr;
bd_get_vol_fn g_vol_hook = nullptr;

constexpr u32 kKeySize = 64;
constexpr u32 kWriteFlags =
    OS_PF_WO | OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_APPEND | OS_PF_SHWRIT | OS_PF_SPARSE_W;

// Strict decimal option: absent or empty gives def; anything but a whole
// number in range fails, so a typo never turns into a default.
template <typename T> int query_num(const char *url, const char *key, T def, T *out)
{
    char text[64];
    if (url_get_query_str(url, key, "", text, sizeof text) != 0)
        return -1;
    if (text[0] == '\0') {
        *out = def;
        return 0;
    }
    const char *end = text + strlen(text);
    auto [p, ec] = std::from_chars(text, end, *out);
    return ec == std::errc() && p == end ? 0 : -1;
}

// A failure found by the open itself.
#define OPEN_FAIL(code, ...) (VERROR_SET(verr, (code), __VA_ARGS__), nullptr)

// The open's working state; its destructor frees what a failed open leaves.
struct opener_t {
    url_text_t url;
    url_text_t shown; // credential-hiding form of the caller's name
    u8 key[kKeySize];
    verror_t *verr;
    bd_dev_t *dev = nullptr;
    cipher_bs_t *cipher = nullptr;
    bool driver_open = false;

    ~opener_t()
    {
        // The URL may hold the key text; neither outlives the open.
        explicit_bzero(url, sizeof url);
        explicit_bzero(key, sizeof key);
        if (dev == nullptr)
            return;
        if (driver_open) {
            bd_close(dev); // also closes the cipher
            return;
        }
        if (cipher != nullptr && g_cipher_ops != nullptr)
            g_cipher_ops->close(cipher);
        os_free(dev);
    }

    bd_dev_t *take()
    {
        bd_dev_t *d = dev;
        dev = nullptr;
        return d;
    }

    // A failure the driver reported in the handle's record.
    bd_dev_t *fail_dev()
    {
        verror_copy(verr, &dev->err);
        return nullptr;
    }

    bd_dev_t *open(const char *name, u32 oflag, bd_hook_t *hook, const bd_access_t *access);
    bd_dev_t *open_cipher();
};

bd_dev_t *opener_t::open_cipher()
{
    char alg[URL_TEXT_SIZE];
    if (url_get_query_str(url, "alg", "", alg, sizeof alg) != 0 || alg[0] == '\0')
        return dev;
    if (bd_name_drv_type(url) == BD_DRV_KMEM)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
    if (g_cipher_ops != nullptr)
        cipher = g_cipher_ops->open(alg);
    if (cipher == nullptr)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
    url_text_t hex;
    u32 cut = url_get_query_str(url, "key", "", hex, sizeof hex);
    memset(key, 0, sizeof key);
    int n = cut == 0 && hex[0] != '\0' ? str_hex_decode(hex, 0, key, sizeof key) : -1;
    explicit_bzero(hex, sizeof hex);
    if (n <= 0)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "invalid encryption key");
    if (g_cipher_ops->set_key(cipher, key, sizeof key) != 0)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "invalid encryption key");
    return dev;
}

bd_dev_t *opener_t::open(const char *name, u32 oflag, bd_hook_t *hook, const bd_access_t *access)
{
    if (name == NULL)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, NULL);
    const bd_drv_t *file_drv = bd_file_driver();
    if (file_drv == NULL)
        return OPEN_FAIL(VERR_INVALID_STATE, "block layer not started");
    url_hide_key_fmt(name, shown);

    // A saved session carries the daemon's own client credentials: only a
    // local caller (or one with the shell right) may have it resolved.
    const bool local = (oflag & BD_OPEN_LOCAL) != 0;
    oflag &= ~BD_OPEN_LOCAL;
    if (strncmp(name, "///", 3) == 0) {
        if (!local)
            return OPEN_FAIL(VERR_ACCESS_DENIED,
                             "saved session names are for local callers only: %s", shown);
        if (g_conf_ops == nullptr || g_conf_ops->resolve_session_url == nullptr)
            return OPEN_FAIL(VERR_NOT_SUPPORTED, "saved sessions are not available: %s", shown);
        if (g_conf_ops->resolve_session_url(url, name, 1, verr) != 0)
            return nullptr;
    } else if (strlen(name) >= sizeof url) {
        // Cut short it would name another device.
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "name too long: %s", shown);
    } else {
        str_copy_trunc(url, name, sizeof url);
    }
    if (g_conf_ops != nullptr && g_conf_ops->set_url_timeouts != nullptr)
        (void)g_conf_ops->set_url_timeouts(url); // the defaults below stand in

    dev = static_cast<bd_dev_t *>(os_calloc(1, sizeof *dev));
    if (dev == nullptr)
        return OPEN_FAIL(VERR_NO_MEMORY, NULL);
    dev->magic = BD_MAGIC;
    dev->sector_size = 512;

    if (open_cipher() == nullptr)
        return nullptr;
    dev->cipher = cipher;

    // An open made without write access stays so, whatever the URL asks.
    const bool read_only = os_pflag_is_write(oflag) == 0;
    char flags[256];
    if (url_get_query_str(url, "flags", "", flags, sizeof flags) != 0)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "invalid flags option");
    if (flags[0] != '\0')
        oflag |= os_sflag2pf(flags) & ~BD_OPEN_LOCAL;
    if (read_only) {
        oflag &= ~kWriteFlags;
        oflag |= OS_PF_RO;
    }
    dev->read_only = read_only;
    dev->oflag = oflag;

    // Checked here, not after the driver's answer: that answer turns every
    // unknown size into 512, so a wrong option would pass unnoticed.
    i64 sector_opt = 0;
    if (query_num<i64>(url, "sector_size", 0, &sector_opt) != 0 ||
        (sector_opt != 0 && !bd_sector_size_valid(sector_opt))) {
        char text[64];
        (void)url_get_query_str(url, "sector_size", "", text, sizeof text);
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "Unsupported sector_size=%s", text);
    }
    dev->sector_size = (i32)sector_opt;

    i32 vol_idx = 0;
    if (query_num<i32>(url, "vol_idx", 0, &vol_idx) != 0 || vol_idx < 0)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "invalid vol_idx option");

    // The caller's rules judge the final name and flags: a source that is
    // no local file here, a local file in the driver's open (which opens it
    // through the rules), and before that any partition-table read of it.
    const bool plain = url_is_plain_path(url) && (oflag & OS_PF_BDEV) == 0;
    const bd_drv_t *drv = plain ? file_drv : bd_probe_driver(url, oflag);
    if (access != nullptr && drv != nullptr) {
        if (drv != file_drv) {
            if (access->allow_source == nullptr ||
                access->allow_source(access->arg, url, oflag, verr) != 1)
                return nullptr;
        } else if (vol_idx != 0) {
            char path[URL_TEXT_SIZE], canon[URL_TEXT_SIZE];
            if (url_get_path(url, path, sizeof path) != 0)
                return OPEN_FAIL(VERR_INVALID_PARAMETER, "no path in %s", shown);
            const int fd = access->open_path(access->arg, path, oflag & ~kWriteFlags, canon,
                                             sizeof canon, verr);
            if (fd == -1)
                return nullptr;
            if (fd >= 0)
                close(fd);
        }
    }

    bd_vol_t vol{};
    if (vol_idx != 0) {
        char msg[BD_MSG_SIZE] = "";
        int rc = -1;
        if (g_vol_hook == nullptr) {
            str_copy_trunc(msg, "partition tables not available", sizeof msg);
        } else if (url_set_query_int_mode(url, "vol_idx", 0, KV_SET_EXIST) == 0) {
            rc = g_vol_hook(url, vol_idx, access, &vol, msg);
            if (url_set_query_int_mode(url, "vol_idx", vol_idx, KV_SET_EXIST) != 0)
                rc = -1;
        }
        if (rc != 0) {
            LOGE("libpart_get_vol vol_idx=%d error: %s\n", vol_idx, msg);
            return OPEN_FAIL(VERR_INVALID_PARAMETER, "%s", msg);
        }
    }

    static const struct {
        const char *key;
        int value;
    } timeouts[] = {{"connect_timeout", 6}, {"read_timeout", 15}, {"write_timeout", 8}};
    for (const auto &t : timeouts)
        if (url_set_query_int_mode(url, t.key, t.value, KV_SET_NOT_EXIST) != 0)
            return OPEN_FAIL(VERR_INVALID_PARAMETER, "name too long: %s", shown);

    if (drv == nullptr || drv->bdrv_open == nullptr)
        return OPEN_FAIL(VERR_NOT_SUPPORTED, "no block driver for %s", shown);
    bd_open_args_t args{hook, oflag, vol_idx, dev, drv->priv, name, access};
    dev->drv = drv;
    dev->drv_handle = drv->bdrv_open(url, &args);
    if (dev->drv_handle == nullptr)
        return fail_dev();
    driver_open = true;
    cipher = nullptr; // bd_close owns it from here

    int ss = bd_get_sector_size(dev);
    if (ss < 0)
        return fail_dev();
    if (!bd_sector_size_valid(ss))
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "Unsupported sector_size=%d", ss);
    dev->sector_size = ss;

    u64 sectors = 0;
    if (query_num<u64>(url, "sector_offset", 0, &sectors) != 0)
        return OPEN_FAIL(VERR_INVALID_PARAMETER, "invalid sector_offset option");
    if (sectors != 0 && (sectors > dev->size / (u64)ss || sectors * (u64)ss >= dev->size))
        return OPEN_FAIL(VERR_INVALID_PARAMETER,
                         "Sector offset (%llu sectors) exceeds device size (%llu sectors)",
                         (unsigned long long)sectors, (unsigned long long)(dev->size / (u64)ss));
    const u64 offset = sectors * (u64)ss;

    u64 start = offset;
    u64 length = dev->size - offset;
    if (vol.length != 0) {
        start = vol.start + offset;
        length = offset < vol.length ? vol.length - offset : 0;
        if (start >= dev->size || vol.start > UINT64_MAX - offset)
            length = 0;
        else if (length > dev->size - start)
            length = dev->size - start;
        if (length == 0)
            return OPEN_FAIL(VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
                             (unsigned long long)start, 0ULL);
    }
    dev->base = start;
    dev->length = length;
    // A volume never grows into its neighbour, nor does a disk-like device;
    // a file's range ends where the file ends.
    dev->range_fixed = vol.length != 0 || bd_size_type_of(dev->dev_type) == BLOCK_SIZE_FIXED;
    if (bd_set_offset(dev, 0) != 0)
        return fail_dev();
    dev->name = os_strdup(shown);
    if (dev->name == nullptr)
        return OPEN_FAIL(VERR_NO_MEMORY, NULL);
    return take();
}

} // namespace

const bd_conf_ops_t *bd_conf_ops(void)
{
    return g_conf_ops;
}
void bd_set_conf_ops(const bd_conf_ops_t *ops)
{
    g_conf_ops = ops;
}
void bd_set_cipher_ops(const bd_cipher_ops_t *ops)
{
    g_cipher_ops = ops;
}
const bd_cipher_ops_t *bd_get_cipher_ops(void)
{
    return g_cipher_ops;
}
void bd_set_vol_hook(bd_get_vol_fn fn)
{
    g_vol_hook = fn;
}

int bd_is_invalid_handle(const bd_dev_t *dev)
{
    pl_assert_msg(dev != NULL, "ctx!=NULL");
    if (dev->magic == BD_MAGIC)
        return 0;
    LOGE("invalid_handle=%zx\n", (size_t)dev);
    return 1;
}

bd_dev_t *bd_open2s(const char *name, u32 oflag, bd_hook_t *hook, verror_t *verr)
{
    return bd_open3(name, oflag, hook, NULL, verr);
}

bd_dev_t *bd_open3(const char *name, u32 oflag, bd_hook_t *hook, const bd_access_t *access,
                   verror_t *verr)
{
    verror_t own;
    auto op = std::unique_ptr<opener_t>(new (std::nothrow) opener_t);
    if (op == nullptr) {
        VERROR_SET(verr != NULL ? verr : &own, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    op->verr = verr != NULL ? verr : &own;
    return op->open(name, oflag, hook, access);
}

bd_dev_t *bd_open(const char *name, u32 oflag, verror_t *verr)
{
    return bd_open2s(name, oflag, NULL, verr);
}

bd_dev_t *bd_open2_msg(const char *name, u32 oflag, bd_hook_t *hook, char *msg)
{
    auto err = std::unique_ptr<verror_t>(new (std::nothrow) verror_t{});
    if (err == nullptr) {
        if (msg != NULL)
            str_copy_trunc(msg, verr2str(VERR_NO_MEMORY), BD_MSG_SIZE);
        return NULL;
    }
    bd_dev_t *dev = bd_open2s(name, oflag, hook, err.get());
    if (dev == NULL && msg != NULL)
        str_copy_trunc(msg, verror_msg(err.get()), BD_MSG_SIZE);
    return dev;
}

bd_dev_t *bd_open_msg(const char *name, u32 oflag, char *msg)
{
    return bd_open2_msg(name, oflag, NULL, msg);
}

int bd_close(bd_dev_t *dev)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    bd_release_ctx(dev);
    if (dev->cipher != NULL && g_cipher_ops != NULL)
        g_cipher_ops->close(dev->cipher);
    dev->cipher = NULL;
    int rc = dev->drv->bdrv_close != NULL ? dev->drv->bdrv_close(dev->drv_handle) : 0;
    os_free(dev->name);
    dev->magic = 0;
    os_free(dev);
    return rc;
}

int bd_read(bd_dev_t *dev, void *buf, u32 len)
{
    int n = bd_pread(dev, buf, len, -1);
    if (n > 0)
        dev->pos += (u64)n;
    return n;
}

int bd_write(bd_dev_t *dev, void *buf, u32 len)
{
    int n = bd_pwrite(dev, buf, len, -1);
    if (n > 0)
        dev->pos += (u64)n;
    return n;
}

u64 bd_size(bd_dev_t *dev)
{
    if (bd_is_invalid_handle(dev))
        return UINT64_MAX;
    if (dev->range_fixed || dev->drv->bdrv_size == NULL)
        return dev->length;
    u64 size = dev->drv->bdrv_size(dev, dev->drv_handle);
    return size > dev->base ? size - dev->base : 0;
}

verr_t bd_last_verr(bd_dev_t *dev)
{
    return bd_is_invalid_handle(dev) ? VERR_INVALID_HANDLE : dev->err.code;
}

const char *bd_last_error(bd_dev_t *dev)
{
    return bd_is_invalid_handle(dev) ? NULL : verror_msg(&dev->err);
}

u32 bd_drv_type(bd_dev_t *dev)
{
    return bd_is_invalid_handle(dev) ? 0 : dev->drv->type;
}

const char *bd_drv_name(bd_dev_t *dev)
{
    return bd_is_invalid_handle(dev) ? 0 : dev->drv->name;
}

namespace
{

const bd_drv_t *name_driver(const char *name)
{
    if (name == NULL || strncmp(name, "///", 3) == 0)
        return NULL; // a saved session is only resolved by an open
    if (url_is_plain_path(name))
        return bd_file_driver();
    return bd_probe_driver(name, OS_PF_RO);
}

} // namespace

u32 bd_name_drv_type(const char *name)
{
    const bd_drv_t *d = name_driver(name);
    return d != NULL ? d->type : 0;
}

const char *bd_name_drv_name(const char *name)
{
    const bd_drv_t *d = name_driver(name);
    return d != NULL ? d->name : "unkown";
}

int bd_is_iso_image(const char *name)
{
    bd_dev_t *dev = bd_open_msg(name, OS_PF_RO | OS_PF_POPEN, NULL);
    if (dev == NULL)
        return 0;
    u8 sector[2048];
    int n = bd_pread(dev, sector, sizeof sector, 32768);
    bd_close(dev);
    static const u8 iso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
    static const u8 udf[7] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
    return n == (int)sizeof sector &&
           (memcmp(sector, iso, sizeof iso) == 0 || memcmp(sector, udf, sizeof udf) == 0);
}
