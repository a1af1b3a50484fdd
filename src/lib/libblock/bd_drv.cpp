// Driver registry and probe order.
#include <mutex>

#include "bd_int.h"
#include "libblock/bd.h"
#include "libblock/bdrv_curl.h"
#include "libblock/bdrv_kpmo.h"
#include "libblock/bdrv_plugin.h"
#include "libblock/bdrv_smif.h"
#include "liblog/log.h"
#include "libpal/memory/mem_parr.h"
#include "libpal/os/os_cmd.h"
#include "libpal/tframe/pl_init.h"

namespace
{

// Rows of drivers that this build does not have yet: they keep their place
// in the probe order but decline every name, so a name meant for them falls
// through to the file driver instead of reaching a half-made driver.
int probe_decline(const char *, u32, void *)
{
    return 1;
}

void *open_not_built(const char *, bd_open_args_t *args)
{
    VERROR_SET(&args->dev->err, VERR_NOT_SUPPORTED, "block driver not available");
    return NULL;
}

#define BD_ROW_NOT_BUILT(type, name)                                                               \
    bd_drv_t                                                                                       \
    {                                                                                              \
        type, NULL, name, NULL, 0, probe_decline, open_not_built, NULL, NULL, NULL, NULL, NULL,    \
            NULL, NULL, NULL                                                                       \
    }

const bd_drv_t g_kpz_row = BD_ROW_NOT_BUILT(BD_DRV_KPZ, "kpz");
const bd_drv_t g_kpi_row = BD_ROW_NOT_BUILT(BD_DRV_KPI, "kpi");
const bd_drv_t g_vdi_row = BD_ROW_NOT_BUILT(BD_DRV_VDI, "vdi");
const bd_drv_t g_vmdk2_row = BD_ROW_NOT_BUILT(BD_DRV_VMDK2, "vmdk2");

struct registry_t {
    std::once_flag init_once;
    std::once_flag exit_once;
    mem_parr_t drivers{};
    mem_parr_t plugins{};
    const bd_drv_t *preferred = nullptr;
    const bd_drv_t *file = nullptr;
    char exe_dir[4096] = "";
};

registry_t g_reg;

// Built-in drivers made by libraries above this layer, by type.
const bd_drv_t *g_builtin[BD_DRV_PLUGIN + 1];

const bd_drv_t *builtin_or(const bd_drv_t *row)
{
    return g_builtin[row->type] != nullptr ? g_builtin[row->type] : row;
}

void registry_start()
{
    pl_init();
    if (mem_parr_init(&g_reg.drivers) != 0 || mem_parr_init(&g_reg.plugins) != 0)
        LOGE("no memory for the driver list\n");
    if (os_exe_get_dir(g_reg.exe_dir, sizeof g_reg.exe_dir) < 0)
        g_reg.exe_dir[0] = '\0';
    if (bd_conf_ops() == NULL)
        bd_set_conf_ops(bd_default_conf_ops());
    if (const bd_conf_ops_t *conf = bd_conf_ops(); conf != NULL && conf->init_dir != NULL)
        conf->init_dir();
    const bd_drv_t *rows[] = {bdrv_file_register(), bdrv_mem_register(), bdrv_kmem_register(),
                              bdrv_kpmo_register(), &g_kpz_row,          &g_kpi_row,
                              bdrv_curl_register(), &g_vdi_row,          bdrv_smif_register(),
                              &g_vmdk2_row,         bdrv_aff4_register()};
    for (const bd_drv_t *row : rows)
        bd_register_driver(builtin_or(row));
    g_reg.preferred = builtin_or(&g_kpi_row);
    g_reg.file = rows[0];
}

} // namespace

int bd_register_driver(const bd_drv_t *drv)
{
    if (drv == NULL)
        return -1;
    // A failed append leaves the driver out; the layer goes on without it.
    if (mem_parr_add(&g_reg.drivers, const_cast<bd_drv_t *>(drv)) != 0)
        LOGE("driver %s not registered: no memory\n", drv->name);
    return 0;
}

int bd_set_builtin_driver(const bd_drv_t *drv)
{
    if (drv == NULL || drv->type < BD_DRV_KPMO || drv->type > BD_DRV_AFF4)
        return -1;
    g_builtin[drv->type] = drv;
    // Already started: the stand-in row of that type changes in place.
    for (u32 i = 0; i < g_reg.drivers.count; i++) {
        auto *row = static_cast<const bd_drv_t *>(g_reg.drivers.items[i]);
        if (row->type == drv->type && row->bdrv_open == open_not_built)
            g_reg.drivers.items[i] = const_cast<bd_drv_t *>(drv);
    }
    if (g_reg.preferred != NULL && g_reg.preferred->type == drv->type &&
        g_reg.preferred->bdrv_open == open_not_built)
        g_reg.preferred = drv;
    return 0;
}

int bd_init(const char *)
{
    std::call_once(g_reg.init_once, registry_start);
    return 0;
}

int bd_exit(void)
{
    std::call_once(g_reg.exit_once, [] {
        for (u32 i = 0; i < g_reg.drivers.count; i++) {
            auto *drv = static_cast<const bd_drv_t *>(g_reg.drivers.items[i]);
            if (drv->bdrv_exit != NULL)
                drv->bdrv_exit();
        }
        for (u32 i = 0; i < g_reg.plugins.count; i++)
            bdrv_plugin_free(static_cast<bd_drv_t *>(g_reg.plugins.items[i]));
        mem_parr_exit(&g_reg.plugins);
        mem_parr_exit(&g_reg.drivers);
    });
    return 0;
}

const bd_drv_t *bd_file_driver(void)
{
    return g_reg.file;
}

u32 bd_drv_count(void)
{
    return g_reg.drivers.count;
}

const bd_drv_t *bd_drv_at(u32 idx)
{
    return idx < g_reg.drivers.count ? static_cast<const bd_drv_t *>(g_reg.drivers.items[idx])
                                     : NULL;
}

const bd_drv_t *bd_probe_driver(const char *url, u32 oflag)
{
    auto accepts = [&](const bd_drv_t *d) {
        return d != NULL && d->bdrv_probe != NULL && d->bdrv_probe(url, oflag, d->priv) == 0;
    };
    if (accepts(g_reg.preferred))
        return g_reg.preferred;
    for (u32 i = 0; i < g_reg.plugins.count; i++) {
        auto *d = static_cast<const bd_drv_t *>(g_reg.plugins.items[i]);
        if (accepts(d))
            return d;
    }
    for (u32 i = g_reg.drivers.count; i-- > 0;) {
        auto *d = static_cast<const bd_drv_t *>(g_reg.drivers.items[i]);
        if (accepts(d))
            return d;
    }
    return NULL;
}

int bd_add_plugin(bd_drv_t *drv)
{
    if (mem_parr_add(&g_reg.plugins, drv) != 0) {
        LOGE("plug-in %s not registered: no memory\n", drv->name);
        return -1;
    }
    return 0;
}

u32 bd_plugin_count(void)
{
    return g_reg.plugins.count;
}

const bd_drv_t *bd_plugin_at(u32 idx)
{
    return idx < g_reg.plugins.count ? static_cast<const bd_drv_t *>(g_reg.plugins.items[idx])
                                     : NULL;
}

const char *bd_exe_dir(void)
{
    return g_reg.exe_dir;
}
