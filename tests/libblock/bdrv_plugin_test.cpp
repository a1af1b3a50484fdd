// Plug-in libraries (stand-ins built by the tests) loaded from the plug-in
// folder, the devices they serve through the block layer, the loader's
// refusals, and the AFF4 driver over a stand-in AFF4 library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bdrv_plugin.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

namespace fs = std::filesystem;

// Copies a built library into the folder under name, with mode.
void install(const char *built, const std::string &dir, const std::string &name, mode_t mode = 0755)
{
    const std::string to = dir + "/" + name;
    fs::copy_file(built, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

class Plugin : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(bd_init(nullptr), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(bd_set_plugin_dir(dir.path().c_str()), 0);
    }
    void TearDown() override { bd_set_plugin_dir(nullptr); }
    // Loads name from the folder; the new driver or NULL.
    const bd_drv_t *load(const std::string &name)
    {
        const u32 before = bd_plugin_count();
        EXPECT_EQ(bd_load_plugins(name.c_str()), 0);
        return bd_plugin_count() == before + 1 ? bd_plugin_at(before) : nullptr;
    }
    std::string data_file(const std::string &bytes)
    {
        const std::string path = dir.path() + "/data" + std::to_string(files++) + ".img";
        EXPECT_TRUE(kp_test::write_file(path, bytes));
        return path;
    }
    kp_test::TempDir dir{"plug"};
    verror_t err{};
    int files = 0;
};

} // namespace

// A loaded plug-in serves its names through the block layer: type, name,
// reads and writes, growth, and "use plugin" logged on the first probe only.
TEST_F(Plugin, ServesItsNames)
{
    install(KP_STUB_PLUGIN, dir.path(), "stub.so");
    LogCapture cap;
    const bd_drv_t *drv = load("stub.so");
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(drv->type, (u32)BD_DRV_PLUGIN);
    EXPECT_STREQ(drv->name, "stub");
    EXPECT_STREQ(drv->exts, "*.stub");
    EXPECT_TRUE(cap.contains("stub plug-in started")); // its init got the logger

    const std::string path = data_file(std::string(3000, 'a'));
    const std::string name = "stub://" + path;
    for (int round = 0; round < 2; round++) {
        bd_dev_t *dev = bd_open(name.c_str(), OS_PF_RW | OS_PF_BDEV, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        EXPECT_STREQ(bd_drv_name(dev), "stub");
        EXPECT_EQ(bd_size(dev), 3000u + 1000u * round);
        char buf[4000];
        ASSERT_EQ(bd_pread(dev, buf, sizeof buf, 0), (int)bd_size(dev));
        EXPECT_EQ(buf[0], 'a');
        // A device that grows takes data at its end.
        std::string more(1000, (char)('b' + round));
        EXPECT_EQ(bd_pwrite(dev, more.data(), 1000, (i64)bd_size(dev)), 1000) << bd_last_error(dev);
        os_file_info_t info{};
        ASSERT_EQ(bd_get_info(dev, &info), 0);
        EXPECT_EQ(info.type, 2u);
        EXPECT_EQ(bd_close(dev), 0);
    }
    EXPECT_EQ(cap.count(LOG_DBG, "block2", "use plugin ["), 1u);
    const std::string bytes = kp_test::read_file(path);
    EXPECT_EQ(bytes, std::string(3000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
}

// Control code 5 runs the plug-in's sync where it has one; without one it
// is not supported.
TEST_F(Plugin, SyncWhereThePluginHasOne)
{
    struct {
        const char *lib;
        const char *file;
        int want;
    } cases[] = {{KP_STUB_PLUGIN, "with_sync.so", 0},
                 {KP_STUB_PLUGIN_NO_SYNC, "no_sync.so", VERR_NOT_SUPPORTED}};
    const std::string path = data_file(std::string(1024, 'x'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        install(c.lib, dir.path(), c.file);
        const bd_drv_t *drv = load(c.file);
        ASSERT_NE(drv, nullptr);
        bd_open_args_t args{};
        bd_dev_t dev{};
        args.dev = &dev;
        args.drv_priv = drv->priv;
        args.oflag = OS_PF_RW;
        void *h = drv->bdrv_open(("stub://" + path).c_str(), &args);
        ASSERT_NE(h, nullptr) << verror_msg(&dev.err);
        dev.drv = drv;
        const int rc = drv->bdrv_ioctl(&dev, h, BD_IOCTL_FSYNC, nullptr, 0);
        if (c.want == 0)
            EXPECT_EQ(rc, 0);
        else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(dev.err.code, c.want);
        }
        EXPECT_EQ(drv->bdrv_close(h), 0);
    }
}

// A fixed-size device: a write past its end takes nothing (logged with the
// offset and the size), one across its end is cut there.
TEST_F(Plugin, FixedSizeCutsWrites)
{
    install(KP_STUB_PLUGIN, dir.path(), "fixed.so");
    const bd_drv_t *drv = load("fixed.so");
    ASSERT_NE(drv, nullptr);
    const std::string path = data_file(std::string(4096, 'x'));
    bd_open_args_t args{};
    bd_dev_t dev{};
    args.dev = &dev;
    args.drv_priv = drv->priv;
    args.oflag = OS_PF_RW;
    void *h = drv->bdrv_open(("stub://" + path + "?fixed=1").c_str(), &args);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dev.dev_type, 6u);
    EXPECT_EQ(dev.size, 4096u);
    const std::string y(1024, 'y');
    {
        LogCapture cap;
        EXPECT_EQ(drv->bdrv_write(&dev, h, 5000, y.data(), 1024), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "block2", "roffset=5000 > fsize=4096"));
    }
    EXPECT_EQ(drv->bdrv_write(&dev, h, 4000, y.data(), 1024), 96);
    EXPECT_EQ(drv->bdrv_close(h), 0);
    EXPECT_EQ(kp_test::read_file(path), std::string(4000, 'x') + std::string(96, 'y'));
}

// What the loader refuses, each with one error line that says why.
TEST_F(Plugin, LoaderRefusals)
{
    const std::string outside = kp_test::TempDir("plug_out").path();
    struct {
        std::string item;
        std::function<void()> setup;
        const char *why;
    } cases[] = {
        {"missing.so", [] {}, "No such file"},
        {"weak_dir.so",
         [&] {
             install(KP_STUB_PLUGIN, dir.path(), "weak_dir.so");
             chmod(dir.path().c_str(), 0777);
         },
         "others may write"},
        {"weak_file.so", [&] { install(KP_STUB_PLUGIN, dir.path(), "weak_file.so", 0666); },
         "written by nobody else"},
        {"link.so",
         [&] {
             install(KP_STUB_PLUGIN, dir.path(), "target.so");
             symlink((dir.path() + "/target.so").c_str(), (dir.path() + "/link.so").c_str());
         },
         "symbolic links"},
        {"/usr/lib/x86_64-linux-gnu/libz.so.1", [] {}, "not in the plug-in folder"},
        {"../stub.so", [] {}, "not in the plug-in folder"},
        {"no_pwrite.so", [&] { install(KP_STUB_PLUGIN_NO_PWRITE, dir.path(), "no_pwrite.so"); },
         "os_dlsym kp_disk_plug_pwrite failed"},
        {"text.so",
         [&] {
             kp_test::write_file(dir.path() + "/text.so", "not a library\n");
             chmod((dir.path() + "/text.so").c_str(), 0755);
         },
         "os_dlopen2 error"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.item);
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        c.setup();
        LogCapture cap;
        EXPECT_EQ(load(c.item), nullptr);
        EXPECT_EQ(cap.count(LOG_ERR, "block2", "not loaded"), 1u);
        EXPECT_TRUE(cap.contains(LOG_ERR, "block2", c.why));
        EXPECT_TRUE(cap.contains(LOG_ERR, "block2", "plug-in [" + c.item + "]"));
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // A library of another user.
    if (geteuid() == 0) {
        install(KP_STUB_PLUGIN, dir.path(), "other.so");
        ASSERT_EQ(chown((dir.path() + "/other.so").c_str(), 65534, 65534), 0);
        LogCapture cap;
        EXPECT_EQ(load("other.so"), nullptr);
        EXPECT_TRUE(cap.contains(LOG_ERR, "block2", "owned by root or this user"));
    }
    // The same library by a good name still loads: the list goes on.
    install(KP_STUB_PLUGIN, dir.path(), "good.so");
    const u32 before = bd_plugin_count();
    EXPECT_EQ(bd_load_plugins(("missing.so|" + dir.path() + "/good.so").c_str()), 0);
    EXPECT_EQ(bd_plugin_count(), before + 1);
}

// The list of a configuration file's [bd_plugins_load] section.
TEST_F(Plugin, ListFromConfiguration)
{
    install(KP_STUB_PLUGIN, dir.path(), "a.so");
    install(KP_STUB_PLUGIN_NO_SYNC, dir.path(), "b.so");
    const std::string ini = dir.path() + "/plugins.ini";
    ASSERT_TRUE(kp_test::write_file(ini, "[bd_plugins_load]\n1=a.so\n2=b.so\n"));
    const std::string empty = dir.path() + "/empty.ini";
    ASSERT_TRUE(kp_test::write_file(empty, "[other]\nx=1\n"));
    LogCapture cap;
    const u32 before = bd_plugin_count();
    EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    EXPECT_EQ(bd_plugin_count(), before + 2);
    EXPECT_TRUE(cap.contains(LOG_VERB, "block2", "bd_plug_list=[a.so|b.so]"));
    EXPECT_EQ(bd_load_conf_plugins(empty.c_str()), 0);
    EXPECT_TRUE(cap.contains(LOG_VERB, "block2", "bd_plug_list=[]"));
    EXPECT_EQ(bd_plugin_count(), before + 2);
    EXPECT_EQ(bd_load_conf_plugins((dir.path() + "/none.ini").c_str()), -1);
    EXPECT_TRUE(cap.contains(LOG_VERB, "block2", "load [" + dir.path() + "/none.ini] failed"));
}

// ".aff4" names are read through the AFF4 library found in the plug-in
// folder; writable opens and writes are refused.
TEST_F(Plugin, Aff4ReadsThroughTheLibrary)
{
    install(KP_AFF4_STUB, dir.path(), "libaff4.dll");
    std::string stored(8192, '\0');
    for (size_t i = 0; i < stored.size(); i++)
        stored[i] = (char)(i * 7 ^ 0x5A);
    const std::string path = dir.path() + "/ev.AFF4";
    ASSERT_TRUE(kp_test::write_file(path, stored));

    bd_dev_t *dev = bd_open(path.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_STREQ(bd_drv_name(dev), "aff4");
    EXPECT_EQ(bd_size(dev), 8192u);
    std::string got(8192, '\0');
    ASSERT_EQ(bd_pread_buf(dev, got.data(), 8192, 0), 8192) << bd_last_error(dev);
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ((u8)got[i], (u8)(i * 7)) << i;
    EXPECT_EQ(bd_pwrite(dev, got.data(), 512, 0), -1);
    EXPECT_EQ(bd_last_verr(dev), VERR_NOT_IMPLEMENTED);
    os_file_info_t info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.type, 6u);
    EXPECT_LT(bd_fsync(dev), 0);
    EXPECT_EQ(bd_last_verr(dev), VERR_NOT_SUPPORTED);
    bd_close(dev);

    EXPECT_EQ(bd_open(path.c_str(), OS_PF_RW | OS_PF_BDEV, &err), nullptr);
    EXPECT_NE(std::string(verror_msg(&err)).find("Only read-only operations are supported"),
              std::string::npos)
        << verror_msg(&err);
}

// The library reads an AFF4 image by its name. Rewritten while open, in
// place or by another file renamed over its name (which stamps the file
// left without a name), the image fails the next read and every later one,
// naming it, instead of serving another file's bytes. What the library
// read cannot be read again, so a change of its metadata alone ends it too.
TEST_F(Plugin, Aff4ChangedWhileOpenFailsItsReads)
{
    install(KP_AFF4_STUB, dir.path(), "libaff4.dll");
    const std::string stored(8192, '\x5A' ^ 'a'), other(8192, '\x5A' ^ 'b');
    const struct {
        const char *label;
        int how; // 0 in place, 1 a new file renamed over the name, 2 its mode
    } cases[] = {{"rewritten in place", 0},
                 {"another file renamed over it", 1},
                 // The library's reads cannot be read again: its metadata
                 // alone ends the handle too.
                 {"its mode changed", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.path() + "/ev.aff4";
        ASSERT_TRUE(kp_test::write_file(path, stored));
        bd_dev_t *dev = bd_open(path.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        std::string got(4096, '\0');
        ASSERT_EQ(bd_pread_buf(dev, got.data(), 4096, 0), 4096) << bd_last_error(dev);
        EXPECT_EQ(got, std::string(4096, 'a'));
        ASSERT_TRUE(kp_test::wait_past_last_change(path));
        const std::string next = c.how == 0 ? path : dir.path() + "/next";
        if (c.how == 2) {
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(kp_test::write_file(next, other));
        }
        if (c.how == 1) {
            ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
        }
        for (i64 at : {i64(4096), i64(0)}) {
            EXPECT_EQ(bd_pread_buf(dev, got.data(), 4096, at), -1) << at;
            EXPECT_EQ(bd_last_verr(dev), VERR_INVALID_STATE) << at;
            EXPECT_EQ(std::string(bd_last_error(dev)),
                      path + " changed under the open image; open it again")
                << at;
        }
        bd_close(dev);
    }
}

// Without the library every AFF4 open fails the same way; the load is tried
// once per process, so this runs in a fresh one.
TEST_F(Plugin, Aff4WithoutTheLibrary)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = dir.path() + "/x.aff4";
    ASSERT_TRUE(kp_test::write_file(path, std::string(512, 'a')));
    EXPECT_EXIT(
        {
            int failed = 0;
            for (int i = 0; i < 2; i++) {
                verror_t e{};
                bd_dev_t *d = bd_open(path.c_str(), OS_PF_RO | OS_PF_BDEV, &e);
                failed += d == nullptr && strstr(verror_msg(&e), "libaff4 init failed") != nullptr;
            }
            _exit(failed == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
