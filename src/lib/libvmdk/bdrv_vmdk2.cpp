// Block driver "vmdk2": the VMDK writer as a built-in plug-style driver.
#include <string.h>
#include <strings.h>

#include "libblock/bd.h"
#include "libblock/bdrv_plugin.h"
#include "liblog/log.h"
#include "libpal/string/url.h"
#include "libvmdk/vmdk.h"
#include "vmdk_internal.h"

namespace
{

extern const bd_plug_builtin_t g_vmdk2_plug;

const bd_drv_t g_vmdk2_drv = {BD_DRV_VMDK2,
                              const_cast<bd_plug_builtin_t *>(&g_vmdk2_plug),
                              "vmdk2",
                              nullptr,
                              0,
                              bdrv_vmdk2_probe,
                              comm_plugin_open,
                              comm_plugin_close,
                              comm_plugin_read,
                              nullptr,
                              comm_plugin_write,
                              nullptr,
                              comm_plugin_size,
                              comm_plugin_ioctl,
                              nullptr,
                              comm_plugin_codes};

const bd_plug_builtin_t g_vmdk2_plug = {BD_PLUG_KIND_BUILTIN,  &g_vmdk2_drv,   vmdk_plug_open,
                                        vmdk_plug_close,       nullptr,        vmdk_plug_fsize,
                                        vmdk_plug_sector_size, vmdk_plug_type, vmdk_plug_pread,
                                        vmdk_plug_pwrite,      vmdk_plug_sync};

} // namespace

void *vmdk_plug_open(const char *url, u32 oflag, bd_hook_t *, verror_t *err, const char *,
                     const bd_access_t *access)
{
    return vmdk_open2(url, oflag, access, err);
}

int vmdk_plug_close(void *h)
{
    auto *v = static_cast<vmdk_t *>(h);
    const int rc = v->complete ? 0 : vmdk_write_meta(v);
    vmdk_free(v);
    return rc;
}

u64 vmdk_plug_fsize(void *h)
{
    auto *v = static_cast<vmdk_t *>(h);
    return v->complete ? v->fsize : v->w_offset;
}

u32 vmdk_plug_sector_size(void *)
{
    return VMDK_SECTOR;
}

u32 vmdk_plug_type(void *h)
{
    return static_cast<vmdk_t *>(h)->complete ? BD_DEV_TYPE_DISK : BD_DEV_TYPE_FILE;
}

int vmdk_plug_pread(void *, void *, u32, u64)
{
    return 0;
}

int vmdk_plug_pwrite(void *h, const void *buf, u32 len, u64 off)
{
    return vmdk_pwrite(static_cast<vmdk_t *>(h), buf, len, off);
}

int vmdk_plug_sync(void *)
{
    return 0;
}

int bdrv_vmdk2_probe(const char *url, u32 oflag, void *)
{
    if ((oflag & OS_PF_RO) != 0 || url_scheme_type(url) != URL_SCHEME_FILE)
        return -1;
    url_text_t path;
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    const size_t n = strlen(path);
    return n >= 5 && strcasecmp(path + n - 5, ".vmdk") == 0 ? 0 : -1;
}

const bd_drv_t *bdrv_vmdk2_register(void)
{
    return &g_vmdk2_drv;
}

void libvmdk_bd_init(void)
{
    bd_set_builtin_driver(bdrv_vmdk2_register());
}
