// The remote device driver: every block operation becomes one request of
// the project's client on a connection of this device's own.
#include "libblock/bdrv_kpmo.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "liblog/log.h"
#include "libkpmo/client/sd_client.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/safe_alloc.h"
#include "libpal/string/url.h"

namespace
{

struct kpmo_drv_t {
    kpmo_cli_ctx_t *conn;
    kpmo_cli_file_t *fh;
    os_file_info_t info;
    // The open's abort hook, seen by the client while it connects.
    net_abort_hook_t abort;
    bd_hook_t *hook;
};

kpmo_drv_t *drv_of(void *h)
{
    return static_cast<kpmo_drv_t *>(h);
}

int abort_cb(void *arg, u32 timeout_ms)
{
    bd_hook_t *hook = static_cast<bd_hook_t *>(arg);
    return hook->cb != nullptr ? hook->cb(hook->arg, (int)timeout_ms) : 0;
}

// A failed client call: its status and message into the device's record.
template <typename T> T failed(bd_dev_t *dev, kpmo_drv_t *h, T ret)
{
    kpmo_cli_copy_last_error(h->fh, &dev->err);
    return ret;
}

int seek_to(bd_dev_t *dev, kpmo_drv_t *h, u64 off, int whence, u64 *pos)
{
    const i64 r = kpmo_cli_lseek(h->fh, off, whence);
    if (r < 0)
        return failed(dev, h, -1);
    if (pos != nullptr)
        *pos = (u64)r;
    return 0;
}

// ---- control codes: each a client call (the block layer checked the record) ----

int code_fsync(bd_dev_t *dev, void *vh, int, void *, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    return kpmo_cli_fsync(h->fh, 0) < 0 ? failed(dev, h, -1) : 0;
}

int code_set_pos(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    u64 off;
    memcpy(&off, rec, sizeof(off));
    return seek_to(dev, drv_of(vh), off, 0, nullptr);
}

int code_seek(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    bd_seek_rec_t *r = static_cast<bd_seek_rec_t *>(rec);
    return seek_to(dev, drv_of(vh), r->offset, (int)r->whence, &r->result);
}

int code_ftruncate(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    u64 n;
    memcpy(&n, rec, sizeof(n));
    return kpmo_cli_ftruncate(h->fh, n) < 0 ? failed(dev, h, -1) : 0;
}

int code_finish_write(bd_dev_t *, void *, int, void *, u32)
{
    return 0;
}

int code_pack_type(bd_dev_t *, void *vh, int, void *rec, u32)
{
    const u32 t = kpmo_cli_get_pack_type(drv_of(vh)->fh);
    memcpy(rec, &t, sizeof(t));
    return 0;
}

int code_chain_supported(bd_dev_t *, void *vh, int, void *rec, u32)
{
    const u32 yes = kpmo_cli_srv_ver_ge_182(drv_of(vh)->fh) > 0 ? 1u : 0u;
    memcpy(rec, &yes, sizeof(yes));
    return 0;
}

int code_pwritex(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    const bd_pwritex_rec_t *r = static_cast<const bd_pwritex_rec_t *>(rec);
    const i64 n = kpmo_cli_pwritex(h->fh, r->word, r->length, r->offset);
    return n < 0 ? failed(dev, h, (int)n) : (int)n;
}

int code_pwritex_init(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    const bd_pwritex_init_rec_t *r = static_cast<const bd_pwritex_init_rec_t *>(rec);
    const int n = kpmo_cli_pwritex_init(h->fh, r->pattern, r->block_size);
    return n < 0 ? failed(dev, h, n) : n;
}

int code_chain(bd_dev_t *dev, void *vh, int code, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    const bd_chain_rec_t *r = static_cast<const bd_chain_rec_t *>(rec);
    const int n = code == BD_IOCTL_CHAIN_READ
                      ? kpmo_cli_chain_read(h->fh, r->req, r->req_len, r->reply, r->reply_size)
                      : kpmo_cli_chain_write(h->fh, r->req, r->req_len, r->reply, r->reply_size);
    return n < 0 ? failed(dev, h, n) : n;
}

// The engines' steps answer 0 as they do on a local device; the texts and
// digests are in the caller's buffers.
int code_hash_init(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    const bd_hash_param_t *r = static_cast<const bd_hash_param_t *>(rec);
    char text[BD_HASH_TEXT_SIZE];
    snprintf(text, sizeof(text), "%.*s", (int)sizeof(r->text), r->text);
    const int n = kpmo_cli_hash_init(h->fh, r->hash_types, r->block_size, r->option, text);
    return n < 0 ? failed(dev, h, n) : 0;
}

int code_cal(bd_dev_t *dev, void *vh, int code, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    const bd_cal_rec_t *r = static_cast<const bd_cal_rec_t *>(rec);
    const int n = code == BD_IOCTL_HASH_CAL
                      ? kpmo_cli_hash_cal(h->fh, r->offset, r->length, r->out, r->out_size)
                      : kpmo_cli_bcount_cal(h->fh, r->offset, r->length, r->out, r->out_size);
    return n < 0 ? failed(dev, h, n) : 0;
}

int code_hash_get(bd_dev_t *dev, void *vh, int code, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    const bd_hash_get_rec_t *r = static_cast<const bd_hash_get_rec_t *>(rec);
    const int n = code == BD_IOCTL_HASH_GET
                      ? kpmo_cli_hash_get(h->fh, r->hash_type, r->out, r->out_size)
                      : kpmo_cli_hash_get2(h->fh, static_cast<char *>(r->out), r->out_size);
    return n < 0 ? failed(dev, h, n) : 0;
}

int code_bcount_init(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    const bd_bcount_param_t *r = static_cast<const bd_bcount_param_t *>(rec);
    char text[BD_BCOUNT_TEXT_SIZE];
    snprintf(text, sizeof(text), "%.*s", (int)sizeof(r->text), r->text);
    const int n = kpmo_cli_bcount_init(h->fh, (i32)r->hash_types, r->block_size, r->use_pool, text);
    return n < 0 ? failed(dev, h, n) : 0;
}

int code_hash_types(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    u64 mask = 0;
    const i64 n = kpmo_cli_hash_types(h->fh, &mask);
    if (n < 0)
        return failed(dev, h, -1);
    memcpy(rec, &mask, sizeof(mask));
    return 0;
}

int code_file_info(bd_dev_t *dev, void *vh, int, void *rec, u32)
{
    kpmo_drv_t *h = drv_of(vh);
    // The type and text of the open; position and size as they are now.
    const i64 pos = kpmo_cli_get_offset(h->fh);
    const i64 size = pos < 0 ? -1 : kpmo_cli_get_size(h->fh);
    if (pos < 0 || size < 0)
        return failed(dev, h, -1);
    os_file_info_t info = h->info;
    info.offset = (u64)pos;
    info.size = (u64)size;
    memcpy(rec, &info, sizeof(info));
    return 0;
}

const bd_drv_code_t k_kpmo_codes[] = {
    {BD_IOCTL_FSYNC, code_fsync},
    {BD_IOCTL_SET_POS, code_set_pos},
    {BD_IOCTL_SEEK, code_seek},
    {BD_IOCTL_FTRUNCATE, code_ftruncate},
    {BD_IOCTL_FINISH_WRITE, code_finish_write},
    {BD_IOCTL_GET_PACK_TYPE, code_pack_type},
    {BD_IOCTL_CHAIN_SUPPORTED, code_chain_supported},
    {BD_IOCTL_CHAIN_READ, code_chain},
    {BD_IOCTL_CHAIN_WRITE, code_chain},
    {BD_IOCTL_PWRITEX, code_pwritex},
    {BD_IOCTL_HASH_INIT, code_hash_init},
    {BD_IOCTL_HASH_CAL, code_cal},
    {BD_IOCTL_HASH_GET, code_hash_get},
    {BD_IOCTL_HASH_GET_BLOCKS, code_hash_get},
    {BD_IOCTL_BCOUNT_INIT, code_bcount_init},
    {BD_IOCTL_BCOUNT_CAL, code_cal},
    {BD_IOCTL_PWRITEX_INIT, code_pwritex_init},
    {BD_IOCTL_HASH_TYPES, code_hash_types},
    {BD_IOCTL_GET_FILE_INFO, code_file_info},
};
const bd_drv_codes_t k_kpmo_slice = PL_ROWS(k_kpmo_codes);

const bd_drv_t g_kpmo_drv = {BD_DRV_KPMO,
                             NULL,
                             "kpmo",
                             NULL,
                             0,
                             bdrv_kpmo_probe,
                             bdrv_kpmo_open,
                             bdrv_kpmo_close,
                             bdrv_kpmo_read,
                             bdrv_kpmo_readz,
                             bdrv_kpmo_write,
                             bdrv_kpmo_writez,
                             bdrv_kpmo_size,
                             bdrv_kpmo_ioctl,
                             bdrv_kpmo_exit,
                             k_kpmo_slice};

} // namespace

int bdrv_kpmo_probe(const char *url, u32, void *)
{
    if (url == nullptr)
        return 1;
    return strncasecmp(url, "kpp://", 6) == 0 || strncasecmp(url, "kpps://", 7) == 0 ? 0 : 1;
}

void *bdrv_kpmo_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    url_text_t shown;
    url_hide_key_fmt(url, shown);
    kpmo_drv_t *h = static_cast<kpmo_drv_t *>(safe_malloc(sizeof(kpmo_drv_t)));
    memset(h, 0, sizeof(*h));
    net_abort_hook_t *abort = nullptr;
    if (args->hook != nullptr) {
        h->hook = args->hook;
        h->abort = {0, abort_cb, args->hook};
        abort = &h->abort;
    }
    h->conn = kpmo_cli_connect(url, abort, &dev->err);
    if (h->conn == nullptr) {
        LOGD("kpmo_cli_connect [%s] failed\n", shown);
        os_free(h);
        return nullptr;
    }
    // The hook lives as long as the open; the connection must not keep it.
    kpmo_cli_clear_abort_hook(h->conn);
    // A cut connection is mended by the client (the server keeps the session
    // and its open file); a server without recovery still serves the device.
    if (kpmo_cli_enable_reconnect(h->conn) != 0) {
        LOGD("kpmo_cli_enable_reconnect [%s] failed: %s\n", shown,
             kpmo_cli_get_last_error(h->conn));
        verror_clear(&dev->err);
    }
    char path[4097];
    // A bare server name reads as the root folder, which is no device either.
    if (url_get_path(url, path, sizeof(path)) != 0 || path[0] == '\0' || strcmp(path, "/") == 0) {
        LOGD("url_get_path [%s] failed\n", shown);
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "no path in %s", shown);
        kpmo_cli_exit(h->conn);
        os_free(h);
        return nullptr;
    }
    h->fh = kpmo_cli_open(h->conn, path, (os_pflag_t)args->oflag);
    if (h->fh == nullptr) {
        LOGD("kpmo_cli_open [%s] oflag=0x%x error: %s\n", shown, args->oflag,
             kpmo_cli_get_last_error(h->conn));
        kpmo_cli_copy_last_error(h->conn, &dev->err);
        kpmo_cli_exit(h->conn);
        os_free(h);
        return nullptr;
    }
    if (kpmo_cli_ioctl(h->fh, OS_FILE_GET_INFO, &h->info, (int)sizeof(h->info)) != 0) {
        LOGD("kpmo_cli_ioctl get_info error: %s\n", kpmo_cli_get_last_error(h->conn));
        kpmo_cli_copy_last_error(h->conn, &dev->err);
        kpmo_cli_close(h->fh);
        kpmo_cli_exit(h->conn);
        os_free(h);
        return nullptr;
    }
    if (dev->sector_size == 0)
        dev->sector_size = (i32)h->info.sector_bytes;
    dev->dev_type = h->info.type;
    dev->size = h->info.size;
    dev->own_seek = 1;
    return h;
}

int bdrv_kpmo_close(void *vh)
{
    kpmo_drv_t *h = drv_of(vh);
    if (h == nullptr)
        return 0;
    kpmo_cli_close(h->fh);
    kpmo_cli_exit(h->conn);
    os_free(h);
    return 0;
}

int bdrv_kpmo_read(bd_dev_t *dev, void *vh, i64 off, void *buf, u32 len)
{
    kpmo_drv_t *h = drv_of(vh);
    const i64 n = kpmo_cli_pread(h->fh, buf, len, off);
    return n < 0 ? failed(dev, h, (int)n) : (int)n;
}

int bdrv_kpmo_write(bd_dev_t *dev, void *vh, i64 off, const void *buf, u32 len)
{
    kpmo_drv_t *h = drv_of(vh);
    const i64 n = kpmo_cli_pwrite(h->fh, buf, len, off);
    return n < 0 ? failed(dev, h, (int)n) : (int)n;
}

int bdrv_kpmo_readz(bd_dev_t *dev, void *vh, i64 off, void *buf, u32 len, uintptr_t extra)
{
    kpmo_drv_t *h = drv_of(vh);
    // extra carries the packed length back to the caller.
    u32 *packed = reinterpret_cast<u32 *>(extra);
    u32 got = 0;
    const i64 n = kpmo_cli_preadz(h->fh, buf, len, packed != nullptr ? packed : &got, off);
    return n < 0 ? failed(dev, h, (int)n) : (int)n;
}

int bdrv_kpmo_writez(bd_dev_t *dev, void *vh, i64 off, const void *buf, u32 len, uintptr_t extra)
{
    kpmo_drv_t *h = drv_of(vh);
    const i64 n = kpmo_cli_pwritez(h->fh, buf, len, (u32)extra, off);
    return n < 0 ? failed(dev, h, (int)n) : (int)n;
}

u64 bdrv_kpmo_size(bd_dev_t *dev, void *vh)
{
    kpmo_drv_t *h = drv_of(vh);
    const i64 n = kpmo_cli_get_size(h->fh);
    return n < 0 ? failed(dev, h, (u64)-1) : (u64)n;
}

int bdrv_kpmo_ioctl(bd_dev_t *dev, void *vh, int code, void *rec, u32 len)
{
    if (const bd_drv_code_t *row = pl_rows_find(k_kpmo_slice, (u32)code))
        return bd_drv_code_run(row, dev, vh, code, rec, len);
    LOGE("invliad cmd_code=%d\n", code);
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

const bd_drv_t *bdrv_kpmo_register(void)
{
    // Runs once per start of the block layer's registry, before any open.
    kpmo_cli_init();
    return &g_kpmo_drv;
}

int bdrv_kpmo_exit(void)
{
    kpmo_cli_uninit();
    return 0;
}
