// Memory-backed devices: "mem" (dev://umem_disk?size=...) holds a sparse disk
// in process memory; "kmem" (dev://kmem_disk?size=...) holds no data and
// serves only its first sector, as zeros.
//
// Sizes come from the name, which a peer may choose, so both are bounded by
// the available memory before anything is allocated.
#include <ctype.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_space.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

#define MEM_SECTOR_DEFAULT 512
#define MEM_INFO_MEM       "bd_type=mem"
#define MEM_INFO_KMEM      "bd_type=kmem"

int dev_host_is(const char *url, const char *host)
{
    if (url_scheme_type(url) != URL_SCHEME_DEV)
        return 0;
    url_part_t h;
    if (url_get_host(url, h) != 0)
        return 0;
    return strcasecmp(h, host) == 0;
}

// The "size" option as a byte count; 0 when missing, zero or not a plain
// count with a unit suffix ("1G", "512k", "1.5MB"): a sign, blanks or other
// characters make it invalid instead of being cut off.
u64 query_size(const char *url)
{
    char text[64];
    if (url_get_query_str(url, "size", "", text, sizeof(text)) != 0 || !text[0])
        return 0;
    const char *p = text;
    if (!isdigit(u8(*p)))
        return 0;
    while (isdigit(u8(*p)))
        p++;
    if (*p == '.') {
        p++;
        if (!isdigit(u8(*p)))
            return 0;
        while (isdigit(u8(*p)))
            p++;
    }
    while (isalpha(u8(*p)))
        p++;
    if (*p)
        return 0;
    return str_parse_size(text);
}

// 1-99 is a share of the available memory. The result must fit in what is
// available less `promised`, the bytes other open disks may still take.
// 0 with the device's error record filled.
u64 bounded_size(bd_dev_t *dev, u64 size, u64 avail, u64 promised)
{
    if (avail == 0) {
        LOG_X(LOG_ERR, "failed to get phy memory size\n");
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "failed to get phy memory size");
        return 0;
    }
    if (size < 100) {
        LOG_X(LOG_DBG, "memory Percentage mode\n");
        size = u64((unsigned __int128)avail * size / 100);
        if (size == 0) {
            VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "failed to get kmem disk size");
            return 0;
        }
    }
    const u64 room = avail > promised ? avail - promised : 0;
    if (size > room) {
        LOG_X(LOG_ERR, "size=%llu avail=%llu size need <= avail\n", (unsigned long long)size,
              (unsigned long long)room);
        VERROR_SET(&dev->err, VERR_NO_MEMORY, "size=%llu avail=%llu size need <= avail",
                   (unsigned long long)size, (unsigned long long)room);
        return 0;
    }
    return size;
}

// The size of a new device, 0 after a failure recorded in dev.
u64 open_size(const char *url, bd_dev_t *dev, u64 promised)
{
    u64 size = query_size(url);
    if (size == 0) {
        LOG_X(LOG_ERR, "failed to get mem disk size\n");
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "failed to get mem disk size");
        return 0;
    }
    return bounded_size(dev, size, os_mem_available(), promised);
}

// The block layer has checked the records' lengths.
int info_answer(void *rec, const char *text)
{
    os_file_info_t *info = static_cast<os_file_info_t *>(rec);
    info->type = BD_DEV_TYPE_BDEV;
    str_safecopy2(info->model, sizeof(info->model), text);
    return 0;
}

int not_supported(bd_dev_t *dev)
{
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

int pack_type_zero(bd_dev_t *, void *, int, void *rec, u32)
{
    *static_cast<u32 *>(rec) = 0;
    return 0;
}

int mem_info(bd_dev_t *, void *, int, void *rec, u32)
{
    return info_answer(rec, MEM_INFO_MEM);
}

int kmem_info(bd_dev_t *, void *, int, void *rec, u32)
{
    return info_answer(rec, MEM_INFO_KMEM);
}

// Both drivers answer only the packing and the file information; sync and
// truncate mean nothing for them.
const bd_drv_code_t k_mem_codes[] = {
    {BD_IOCTL_GET_PACK_TYPE, pack_type_zero},
    {BD_IOCTL_GET_FILE_INFO, mem_info},
};
const bd_drv_code_t k_kmem_codes[] = {
    {BD_IOCTL_GET_PACK_TYPE, pack_type_zero},
    {BD_IOCTL_GET_FILE_INFO, kmem_info},
};
const bd_drv_codes_t k_mem_slice = PL_ROWS(k_mem_codes);
const bd_drv_codes_t k_kmem_slice = PL_ROWS(k_kmem_codes);

// Largest count of one transfer, as the file layer has it: the count must
// fit the int result.
#define MEM_XFER_MAX 0x7ffff000u

// The bytes of [off, off + len) inside the device (0 past its end), or -1
// for a negative offset: these devices keep no position of their own.
i64 span(bd_dev_t *dev, i64 off, u32 len)
{
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset %lld", (long long)off);
        return -1;
    }
    if (u64(off) >= dev->size)
        return 0;
    if (len > MEM_XFER_MAX)
        len = MEM_XFER_MAX;
    return dev->size - u64(off) < len ? i64(dev->size - u64(off)) : i64(len);
}

// ---- mem ----

// The store is not thread-safe and a handle may be shared by sessions.
struct mem_drv_t {
    mem_disk_t *disk = nullptr;
    std::mutex lock;
};

// The open memory disks. Each counts against the available memory with the
// bytes it may still take, so that several disks cannot together promise
// more than one alone could.
struct mem_open_list_t {
    std::mutex lock;
    std::vector<mem_drv_t *> disks;
};

mem_open_list_t &open_list()
{
    static mem_open_list_t list;
    return list;
}

// Caller holds the list's lock.
u64 promised_bytes(const mem_open_list_t &list)
{
    u64 sum = 0;
    for (mem_drv_t *h : list.disks) {
        std::lock_guard<std::mutex> g(h->lock);
        const mem_disk_t *d = h->disk;
        u64 held = 0;
        for (u64 i = 0; i < d->page_count; ++i)
            if (d->pages[i])
                held += d->page_size;
        sum += d->size > held ? d->size - held : 0;
    }
    return sum;
}

} // namespace

int bdrv_mem_probe(const char *url, u32, void *)
{
    return dev_host_is(url, "umem_disk") ? 0 : -1;
}

void *bdrv_mem_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    mem_open_list_t &list = open_list();
    std::lock_guard<std::mutex> g(list.lock);
    const u64 size = open_size(url, dev, promised_bytes(list));
    if (size == 0)
        return NULL;
    mem_drv_t *h = pl_nothrow<mem_drv_t *>(nullptr, [&] {
        mem_drv_t *n = new mem_drv_t;
        list.disks.push_back(n);
        return n;
    });
    if (h)
        h->disk = mem_disk_alloc(size);
    if (!h || !h->disk) {
        if (h)
            list.disks.pop_back();
        delete h;
        VERROR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return NULL;
    }
    dev->size = size;
    dev->dev_type = BD_DEV_TYPE_BDEV;
    if (dev->sector_size == 0)
        dev->sector_size = MEM_SECTOR_DEFAULT;
    return h;
}

int bdrv_mem_close(void *handle)
{
    mem_drv_t *h = static_cast<mem_drv_t *>(handle);
    if (!h)
        return 0;
    {
        mem_open_list_t &list = open_list();
        std::lock_guard<std::mutex> g(list.lock);
        std::erase(list.disks, h);
    }
    mem_disk_free(h->disk);
    delete h;
    return 0;
}

int bdrv_mem_read(bd_dev_t *dev, void *handle, i64 off, void *buf, u32 len)
{
    mem_drv_t *h = static_cast<mem_drv_t *>(handle);
    const i64 n = span(dev, off, len);
    if (n <= 0)
        return int(n);
    std::lock_guard<std::mutex> g(h->lock);
    return int(mem_disk_read(h->disk, buf, u64(n), u64(off)));
}

int bdrv_mem_write(bd_dev_t *dev, void *handle, i64 off, const void *buf, u32 len)
{
    mem_drv_t *h = static_cast<mem_drv_t *>(handle);
    const i64 n = span(dev, off, len);
    if (n <= 0)
        return int(n);
    std::lock_guard<std::mutex> g(h->lock);
    if (mem_disk_write(h->disk, buf, u64(n), u64(off)) < 0) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    return int(n);
}

u64 bdrv_mem_size(bd_dev_t *dev, void *)
{
    return dev->size;
}

int bdrv_mem_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len)
{
    if (const bd_drv_code_t *row = pl_rows_find(k_mem_slice, (u32)code))
        return bd_drv_code_run(row, dev, h, code, rec, len);
    return not_supported(dev);
}

// ---- kmem ----

// The handle holds nothing; a word so that the open never returns NULL.
static u32 g_kmem_word;

int bdrv_kmem_probe(const char *url, u32, void *)
{
    return dev_host_is(url, "kmem_disk") ? 0 : -1;
}

void *bdrv_kmem_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    // Holds no data: only its own size must fit.
    const u64 size = open_size(url, dev, 0);
    if (size == 0)
        return NULL;
    dev->size = size;
    dev->dev_type = BD_DEV_TYPE_BDEV;
    if (dev->sector_size == 0)
        dev->sector_size = MEM_SECTOR_DEFAULT;
    return &g_kmem_word;
}

int bdrv_kmem_close(void *)
{
    return 0;
}

// Only the first sector is served; it is handed back as zeros so that a
// caller's reused buffer never leaks what it held before.
int bdrv_kmem_read(bd_dev_t *dev, void *, i64 off, void *buf, u32 len)
{
    const i32 ss = dev->sector_size > 0 ? dev->sector_size : MEM_SECTOR_DEFAULT;
    if (off != 0 || len != u32(ss) || !buf)
        return -1;
    memset(buf, 0, len);
    return int(len);
}

int bdrv_kmem_write(bd_dev_t *, void *, i64, const void *, u32)
{
    return -1;
}

u64 bdrv_kmem_size(bd_dev_t *dev, void *)
{
    return dev->size;
}

int bdrv_kmem_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len)
{
    if (const bd_drv_code_t *row = pl_rows_find(k_kmem_slice, (u32)code))
        return bd_drv_code_run(row, dev, h, code, rec, len);
    return not_supported(dev);
}

int bdrv_mem_exit(void)
{
    return 0;
}

int bdrv_kmem_exit(void)
{
    return 0;
}

// No packed transfer.
static const bd_drv_t g_mem_drv = {.type = BD_DRV_MEM,
                                   .priv = NULL,
                                   .name = "mem",
                                   .exts = NULL,
                                   .oflag = 0,
                                   .bdrv_probe = bdrv_mem_probe,
                                   .bdrv_open = bdrv_mem_open,
                                   .bdrv_close = bdrv_mem_close,
                                   .bdrv_read = bdrv_mem_read,
                                   .bdrv_readz = NULL,
                                   .bdrv_write = bdrv_mem_write,
                                   .bdrv_writez = NULL,
                                   .bdrv_size = bdrv_mem_size,
                                   .bdrv_ioctl = bdrv_mem_ioctl,
                                   .bdrv_exit = bdrv_mem_exit,
                                   .codes = k_mem_slice};

static const bd_drv_t g_kmem_drv = {.type = BD_DRV_KMEM,
                                    .priv = NULL,
                                    .name = "kmem",
                                    .exts = NULL,
                                    .oflag = 0,
                                    .bdrv_probe = bdrv_kmem_probe,
                                    .bdrv_open = bdrv_kmem_open,
                                    .bdrv_close = bdrv_kmem_close,
                                    .bdrv_read = bdrv_kmem_read,
                                    .bdrv_readz = NULL,
                                    .bdrv_write = bdrv_kmem_write,
                                    .bdrv_writez = NULL,
                                    .bdrv_size = bdrv_kmem_size,
                                    .bdrv_ioctl = bdrv_kmem_ioctl,
                                    .bdrv_exit = bdrv_kmem_exit,
                                    .codes = k_kmem_slice};

const bd_drv_t *bdrv_mem_register(void)
{
    return &g_mem_drv;
}

const bd_drv_t *bdrv_kmem_register(void)
{
    return &g_kmem_drv;
}
