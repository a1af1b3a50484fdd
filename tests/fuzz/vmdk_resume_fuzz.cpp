// An image file handed to the VMDK writer to continue: the header checks
// of the resume, then writes of a few grains from where it says writing
// goes on, and the close that writes the tables and the header back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libpal/basic/pl_coding.h"
#include "liblog/log.h"
#include "libvmdk/vmdk.h"

namespace
{

const std::string &image_path()
{
    static const std::string p = [] {
        log_set_level(nullptr, LOG_CRIT);
        // Larger disks only cost memory here: their opens fail the same way.
        vmdk_set_max_fsize(64u << 20);
        const char *t = getenv("KP_TEST_TMP");
        return std::string(t && *t ? t : "/tmp") + "/vmdk_fuzz." + std::to_string(getpid()) +
               ".vmdk";
    }();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = fopen(image_path().c_str(), "wb");
    if (!fp)
        return 0;
    if (size)
        fwrite(data, 1, size, fp);
    fclose(fp);
    // The size the header claims, so that the open gets past the size check.
    const u64 capacity = size >= 20 ? pl_get_le64(data + 12) : 1;
    const u64 fsize = capacity != 0 && capacity <= (64u << 20) / 512 ? capacity * 512 : 1 << 20;
    const std::string name = image_path() + "?fsize=" + std::to_string(fsize) + "&pack_level=1";
    verror_t err{};
    vmdk_t *h = vmdk_open(name.c_str(), OS_PF_RW, &err);
    if (h != nullptr) {
        static char buf[3 * 65536 + 100];
        for (size_t i = 0; i < sizeof buf; i++)
            buf[i] = (char)(i * 31 + (i >> 9));
        const u64 at = vmdk_write_offset(h);
        (void)vmdk_pwrite(h, buf, sizeof buf, at);
        (void)vmdk_write_meta(h);
        vmdk_free(h);
    }
    unlink(image_path().c_str());
    return 0;
}
