// A kpz image file: header checks, offset table and cache, then reads at the
// start, across records, at the end, and packed reads; opened read-only
// (offset cache from the table) and for writing (the record walk that
// recovers an image, which may cut the file).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "libkpz/kpz.h"
#include "liblog/log.h"

namespace
{

const std::string &image_path()
{
    static const std::string p = [] {
        log_set_level(nullptr, LOG_CRIT);
        const char *t = getenv("KP_TEST_TMP");
        return std::string(t && *t ? t : "/tmp") + "/kpz_fuzz." + std::to_string(getpid()) + ".kpz";
    }();
    return p;
}

void reads(kpz_t *k)
{
    static char buf[1 << 17];
    const u64 len = kpz_size(k);
    const u64 bl = kpz_get_block_len(k);
    const u64 at[] = {0, 1, bl - 1, bl, 3 * bl + 5, len / 2, len - 1, len};
    for (u64 off : at)
        (void)kpz_pread(k, (i64)off, buf, sizeof buf);
    u32 z = 0;
    for (u64 b = 0; b < 4 && b * bl < len; b++)
        (void)kpz_preadz(k, (i64)(b * bl), buf, sizeof buf, &z);
    (void)kpz_pread(k, -1, buf, 100);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &p = image_path();
    for (u32 oflag : {(u32)OS_PF_RO, (u32)OS_PF_RW}) {
        FILE *fp = fopen(p.c_str(), "wb");
        if (!fp)
            return 0;
        if (size)
            fwrite(data, 1, size, fp);
        fclose(fp);
        verror_t err{};
        kpz_t *k = kpz_open(p.c_str(), oflag, &err);
        if (k != nullptr) {
            reads(k);
            if (oflag == OS_PF_RO)
                (void)kpz_off_cache_check(k);
            kpz_close(k);
        }
    }
    unlink(p.c_str());
    unlink((p + "_off").c_str());
    return 0;
}
