// A counting fake driver for the block-layer tests: it serves names
// "fake://<anything>?size=N&type=T&sector=S" from a zeroed in-memory block
// and counts every call, so a test can say how many driver calls a request
// made. Register it once with fake_drv_register() after bd_init.
#pragma once

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libpal/string/url.h"

struct FakeDev {
    std::vector<unsigned char> data;
    u32 type = BD_DEV_TYPE_BDEV;
    u32 sector = 512;
    bd_open_args_t args{}; // what the open was handed
    u32 oflag = 0;
    std::string url; // the URL text the open was handed
};

struct FakeCounts {
    std::atomic<int> opens{0}, closes{0}, reads{0}, writes{0}, ioctls{0};
    std::atomic<int> close_result{0};
    void reset()
    {
        opens = closes = reads = writes = ioctls = 0;
        close_result = 0;
    }
};

inline FakeCounts g_fake;
inline FakeDev *g_fake_last = nullptr; // the device of the last successful open

// Takes "fake://..." names and paths whose last component ends ".fake".
inline int fake_probe(const char *url, u32, void *)
{
    if (strncasecmp(url, "fake://", 7) == 0)
        return 0;
    std::string path(url, strcspn(url, "?"));
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".fake") == 0 ? 0 : 1;
}

inline void *fake_open(const char *url, bd_open_args_t *args)
{
    g_fake.opens++;
    if (url_get_query_int(url, "fail", 0) != 0) {
        VERROR_SET(&args->dev->err, VERR_FILE_NOT_FOUND, "fake open refused");
        return nullptr;
    }
    auto *d = new FakeDev;
    d->data.resize(url_get_query_size(url, "size", 1 << 20));
    for (size_t i = 0; i < d->data.size(); i++)
        d->data[i] = (unsigned char)(i * 7 + i / 4096);
    // iso=1 / iso=2: an ISO 9660 / UDF descriptor at byte 32768.
    static const unsigned char marks[2][7] = {{0x01, 'C', 'D', '0', '0', '1', 0x01},
                                              {0x00, 'B', 'E', 'A', '0', '1', 0x01}};
    int iso = url_get_query_int(url, "iso", 0);
    if (iso >= 1 && iso <= 2 && d->data.size() >= 32768 + 7)
        memcpy(d->data.data() + 32768, marks[iso - 1], 7);
    d->type = (u32)url_get_query_int(url, "type", BD_DEV_TYPE_BDEV);
    d->sector = (u32)url_get_query_int(url, "sector", 512);
    d->oflag = args->oflag;
    d->url = url;
    d->args = *args;
    d->args.name = nullptr; // the caller's name is only valid during the open
    args->dev->size = d->data.size();
    args->dev->dev_type = d->type;
    if (args->dev->sector_size == 0)
        args->dev->sector_size = (i32)d->sector;
    g_fake_last = d;
    return d;
}

inline int fake_close(void *h)
{
    g_fake.closes++;
    auto *d = static_cast<FakeDev *>(h);
    if (g_fake_last == d)
        g_fake_last = nullptr;
    delete d;
    return g_fake.close_result;
}

inline int fake_read(bd_dev_t *, void *h, i64 off, void *buf, u32 len)
{
    g_fake.reads++;
    auto *d = static_cast<FakeDev *>(h);
    if (off < 0 || (u64)off >= d->data.size())
        return 0;
    u32 n = (u32)std::min<u64>(len, d->data.size() - (u64)off);
    memcpy(buf, d->data.data() + off, n);
    return (int)n;
}

inline int fake_write(bd_dev_t *, void *h, i64 off, const void *buf, u32 len)
{
    g_fake.writes++;
    auto *d = static_cast<FakeDev *>(h);
    if (off < 0 || (u64)off + len > d->data.size())
        return -1;
    memcpy(d->data.data() + off, buf, len);
    return (int)len;
}

inline u64 fake_size(bd_dev_t *, void *h)
{
    return static_cast<FakeDev *>(h)->data.size();
}

inline int fake_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32)
{
    g_fake.ioctls++;
    auto *d = static_cast<FakeDev *>(h);
    if (code == BD_IOCTL_GET_FILE_INFO) {
        auto *info = static_cast<os_file_info_t *>(rec);
        info->type = d->type;
        info->size = d->data.size();
        info->sector_bytes = d->sector;
        snprintf(info->model, sizeof info->model, "bd_type=fake");
        return 0;
    }
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

inline const bd_drv_t g_fake_drv = {BD_DRV_PLUGIN, nullptr,   "fake",     nullptr,    0,
                                    fake_probe,    fake_open, fake_close, fake_read,  nullptr,
                                    fake_write,    nullptr,   fake_size,  fake_ioctl, nullptr};

inline void fake_drv_register()
{
    bd_init(nullptr);
    for (u32 i = 0; i < bd_drv_count(); i++)
        if (bd_drv_at(i) == &g_fake_drv)
            return;
    bd_register_driver(&g_fake_drv);
}
