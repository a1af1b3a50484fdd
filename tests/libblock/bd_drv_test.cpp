#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "bd_fake_drv.h"
#include "libblock/bd.h"
#include "libblock/bdrv_plugin.h"

namespace
{

std::vector<std::string> driver_names()
{
    std::vector<std::string> names;
    for (u32 i = 0; i < bd_drv_count(); i++)
        names.push_back(bd_drv_at(i)->name);
    return names;
}

} // namespace

TEST(BdDrv, BuiltInsRegisteredOnceInOrder)
{
    bd_init(nullptr);
    std::vector<std::string> names = driver_names();
    const std::vector<std::string> builtin = {"file", "mem", "kmem", "kpmo",  "kpz", "kpi",
                                              "curl", "vdi", "smif", "vmdk2", "aff4"};
    ASSERT_GE(names.size(), builtin.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + (long)builtin.size()),
              builtin);
    const u32 before = bd_drv_count();
    bd_init(nullptr);
    EXPECT_EQ(bd_drv_count(), before);
}

TEST(BdDrv, RowsNotBuiltDeclineSoNamesFallToTheFileDriver)
{
    bd_init(nullptr);
    // Names that belong to drivers this build does not have end at the last
    // row (the file driver), or find no driver while it is a stand-in too.
    const char *names[] = {"/images/a.KPI", "/images/a.raw?wcache=1", "/a.kpz", "/a.vdi"};
    const bd_drv_t *file = bd_drv_at(0);
    for (const char *name : names) {
        for (u32 oflag : {OS_PF_RO, OS_PF_RW}) {
            const bd_drv_t *d = bd_probe_driver(name, oflag);
            if (d != nullptr) {
                EXPECT_EQ(d->type, file->type) << name;
            }
        }
    }
    for (u32 i = 3; i < 11; i++) {
        const bd_drv_t *row = bd_drv_at(i);
        ASSERT_NE(row->bdrv_probe, nullptr);
        if (row->type == BD_DRV_CURL || row->type == BD_DRV_SMIF || row->type == BD_DRV_KPMO ||
            row->type == BD_DRV_AFF4)
            continue; // built: they take their own names
        for (const char *name : names)
            EXPECT_NE(row->bdrv_probe(name, OS_PF_RO, row->priv), 0) << row->name << " " << name;
    }
}

// The probe table of the built-in drivers. Rows whose driver this build
// lacks decline, so their names end at the file driver until the driver
// exists; the drivers of this build must take their own names.
TEST(BdDrv, ProbeTable)
{
    bd_init(nullptr);
    const bd_drv_t *file = bd_drv_at(0);
    if (file->bdrv_probe("/any", OS_PF_RO, file->priv) != 0)
        GTEST_SKIP() << "file driver not in this build";
    const std::vector<std::string> built = {"file", "mem", "kmem", "curl", "smif", "kpmo", "aff4"};
    struct {
        const char *name;
        u32 oflag;
        const char *driver; // the driver the table gives
    } cases[] = {
        {"http://host/x.vmdk", OS_PF_RO, "curl"},
        {"/images/a.vmdk", OS_PF_RO, "smif"},
        {"/images/a.vmdk", OS_PF_RW, "vmdk2"},
        {"/images/a.KPI", OS_PF_RO, "kpi"},
        {"/images/a.raw?wcache=1", OS_PF_RO, "kpi"},
        {"KPP://host/dev/sda", OS_PF_RO, "kpmo"},
        {"/a.kpz", OS_PF_RO, "kpz"},
        {"/a.vdi", OS_PF_RO, "vdi"},
        {"/a.aff4", OS_PF_RO, "aff4"},
        {"dev://UMEM_DISK?size=1G", OS_PF_RO, "mem"},
        {"dev://kmem_disk?size=1M", OS_PF_RW, "kmem"},
        {"dev://other", OS_PF_RO, "file"},
        {"/plain/file.img", OS_PF_RW, "file"},
        {"file:///plain/file.img", OS_PF_RO, "file"},
    };
    for (const auto &c : cases) {
        bool have = std::find(built.begin(), built.end(), c.driver) != built.end();
        const bd_drv_t *d = bd_probe_driver(c.name, c.oflag);
        ASSERT_NE(d, nullptr) << c.name;
        // Until the VMDK writer exists, the image driver takes every .vmdk.
        const char *stand_in = strstr(c.name, ".vmdk") != nullptr ? "smif" : "file";
        EXPECT_STREQ(d->name, have ? c.driver : stand_in) << c.name;
    }
}

TEST(BdDrv, LaterRegisteredDriverIsAskedBeforeBuiltIns)
{
    fake_drv_register();
    struct {
        const char *name;
        const char *driver;
    } cases[] = {
        {"fake://x", "fake"},
        {"FAKE://x?size=4096", "fake"},
    };
    for (const auto &c : cases) {
        const bd_drv_t *d = bd_probe_driver(c.name, OS_PF_RO);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_STREQ(d->name, c.driver) << c.name;
        EXPECT_EQ(bd_name_drv_type(c.name), (u32)BD_DRV_PLUGIN);
        EXPECT_STREQ(bd_name_drv_name(c.name), c.driver);
    }
}

// A library outside the plug-in folder is never loaded; the list goes on.
TEST(BdDrv, PluginOutsideTheFolderIsNotLoaded)
{
    bd_init(nullptr);
    const u32 before = bd_drv_count();
    const u32 plugins = bd_plugin_count();
    EXPECT_EQ(bd_load_plugins("/tmp/libx.so"), 0);
    EXPECT_EQ(bd_load_conf_plugins("/nonexistent/plugins.ini"), -1);
    EXPECT_EQ(bd_drv_count(), before);
    EXPECT_EQ(bd_plugin_count(), plugins);
}
