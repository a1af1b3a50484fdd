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

// The grain directory of the image the writer closed names each table
// where the writer keeps it, right after the directory.
void check_directory()
{
    FILE *fp = fopen(image_path().c_str(), "rb");
    if (!fp)
        return;
    static u8 b[512];
    if (fread(b, 1, sizeof b, fp) == sizeof b) {
        const u64 capacity = pl_get_le64(b + 12), gd = pl_get_le64(b + 56);
        const u64 grains = (capacity + 127) / 128, tables = (grains + 511) / 512;
        const u64 dir_sectors = (tables * 4 + 511) / 512;
        for (u64 t = 0; t < tables; t++) {
            u8 e[4];
            if (fseek(fp, (long)(gd * 512 + t * 4), SEEK_SET) != 0 || fread(e, 1, 4, fp) != 4 ||
                pl_get_le32(e) != gd + dir_sectors + t * 4)
                abort();
        }
    }
    fclose(fp);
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
        const bool written = vmdk_write_meta(h) == 0;
        vmdk_free(h);
        if (written)
            check_directory();
    }
    unlink(image_path().c_str());
    return 0;
}
