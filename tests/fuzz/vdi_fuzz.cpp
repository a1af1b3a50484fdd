// A VDI image file: header checks, then reads through the block map at the
// start, across the first map pages, and at the end of the disk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "liblog/log.h"
#include "libvdi/vdi.h"

namespace
{

const std::string &image_path()
{
    static const std::string p = [] {
        log_set_level(nullptr, LOG_CRIT);
        const char *t = getenv("KP_TEST_TMP");
        return std::string(t && *t ? t : "/tmp") + "/vdi_fuzz." + std::to_string(getpid()) + ".vdi";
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
    verror_t err{};
    vdi_t *v = vdi_open(image_path().c_str(), OS_PF_RO, &err);
    if (v != nullptr) {
        static char buf[1 << 16];
        const u64 bs = v->block_size;
        const u64 at[] = {0, bs - 1, bs * 1023, bs * 1024 - 7, v->disk_size / 2, v->disk_size - 1};
        for (u64 off : at) {
            if (vdi_seek(v, (i64)off, 0) >= 0) {
                (void)vdi_block_offset(v);
                (void)vdi_read(v, buf, sizeof buf);
            }
        }
        (void)vdi_close(v);
    }
    // Written, an image keeps every block apart: after writes of a pattern
    // into three blocks, each reads back its own, before and after the
    // image is closed (small blocks only: each new one is written whole).
    v = vdi_open(image_path().c_str(), OS_PF_RW, &err);
    if (v != nullptr && v->block_size > (1u << 16)) {
        (void)vdi_close(v);
        v = nullptr;
    }
    if (v != nullptr) {
        static char want[3][512];
        const u64 bs = v->block_size;
        const u64 at[3] = {0, v->block_count / 2 * bs, (v->disk_size - 1) / bs * bs};
        bool wrote[3] = {};
        for (int i = 0; i < 3; i++) {
            memset(want[i], 'a' + i, sizeof want[i]);
            wrote[i] = vdi_seek(v, (i64)at[i], 0) >= 0 && vdi_write(v, want[i], 512) == 512;
        }
        auto check = [&](vdi_t *img) {
            static char got[512];
            for (int i = 0; i < 3; i++) {
                bool later = false; // a later write into the same block
                for (int j = i + 1; j < 3; j++)
                    later = later || (wrote[j] && at[j] / bs == at[i] / bs);
                if (!wrote[i] || later || vdi_seek(img, (i64)at[i], 0) < 0)
                    continue;
                if (vdi_read(img, got, 512) != 512 || memcmp(got, want[i], 512) != 0)
                    abort();
            }
        };
        check(v);
        if (vdi_close(v) == 0 && (v = vdi_open(image_path().c_str(), OS_PF_RO, &err)) != nullptr) {
            check(v);
            (void)vdi_close(v);
        }
    }
    unlink(image_path().c_str());
    return 0;
}
