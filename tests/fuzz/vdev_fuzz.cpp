// A device description: loaded, then every zero, random and bad-sector
// device read at its first and last sector.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/os/os_file.h"
#include "libvdev/vdev.h"

namespace
{

const std::string &conf_path()
{
    static const std::string p = [] {
        log_set_level(nullptr, LOG_CRIT);
        const char *t = getenv("KP_TEST_TMP");
        return std::string(t && *t ? t : "/tmp") + "/vdev_fuzz." + std::to_string(getpid());
    }();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = fopen(conf_path().c_str(), "wb");
    if (!fp)
        return 0;
    if (size)
        fwrite(data, 1, size, fp);
    fclose(fp);
    vdev_init(conf_path().c_str());
    char buf[4096];
    for (u32 i = 0; const char *name = vdev_get_name(i); i++) {
        const vdev_info_t *vi = vdev_find(name);
        if (!vi || std::string(vi->type->name) == "file")
            continue;
        os_file_t *f = os_file_open(name, OS_PF_RO);
        if (!f)
            continue;
        const u64 s = (u64)vi->sector_bytes;
        (void)os_file_pread(f, buf, (u32)s, 0);
        (void)os_file_pread(f, buf, (u32)s, vi->size / s * s);
        (void)os_file_pread(f, buf, 3, UINT64_MAX - 1);
        (void)os_file_close(f);
    }
    vdev_exit();
    unlink(conf_path().c_str());
    return 0;
}
