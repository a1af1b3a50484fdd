// RAID sets as the kpi layer's "raid" sub-driver: a project of type raid_raw
// or raid_mdadm opens its set through raid_conf_open.
#include "libkpi/kpi.h"
#include "libraid2/raid_cmd.h"

namespace
{

raid_ctx_t *ctx_of(void *h)
{
    return static_cast<raid_ctx_t *>(h);
}

void *k_conf_open(const char *type, conf_t *conf, const char *proj_path, u32 oflag, bd_hook_t *hook,
                  verror_t *err)
{
    return raid_conf_open(type, conf, proj_path, oflag, hook, err);
}

// Projects open through conf_open only.
void *k_open(void *)
{
    return nullptr;
}
int k_close(void *h)
{
    return raid_close(ctx_of(h));
}
int k_info(void *h, char *text, u32 size)
{
    return raid_info_text(ctx_of(h), text, size);
}
u64 k_size(void *h)
{
    return raid_get_size(ctx_of(h));
}
u32 k_sector_size(void *h)
{
    const int n = raid_get_sector_size(ctx_of(h));
    return n > 0 ? (u32)n : 512u;
}
int k_pread(void *h, void *buf, u32 len, u64 off)
{
    return raid_pread(ctx_of(h), buf, len, (i64)off);
}
int k_pwrite(void *h, const void *buf, u32 len, u64 off)
{
    return raid_pwrite(ctx_of(h), buf, len, (i64)off);
}
int k_sync(void *h)
{
    return raid_sync(ctx_of(h));
}

const kpi_raid_ops_t k_ops = {
    k_conf_open,
    {"raid", k_open, k_close, k_info, k_size, k_sector_size, k_pread, k_pwrite, k_sync},
};

} // namespace

void libraid2_kpi_init(void)
{
    kpi_set_raid_ops(&k_ops);
}
