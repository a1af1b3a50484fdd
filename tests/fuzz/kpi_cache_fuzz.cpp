// A kpi cache file over a fixed 8 KiB raw device: header, table and journal
// record checks at a writing open, then reads and a write of every block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libblock/bd.h"
#include "libkpi/kpi.h"
#include "liblog/log.h"

namespace
{

constexpr uint32_t kRawSize = 8192;

const std::string &folder()
{
    static const std::string d = [] {
        log_set_level(nullptr, LOG_CRIT);
        libkpi_bd_init();
        bd_init(nullptr);
        const char *t = getenv("KP_TEST_TMP");
        std::string p =
            std::string(t && *t ? t : "/tmp") + "/kpi_cache_fuzz." + std::to_string(getpid());
        static std::string raw = p + "/raw";
        (void)mkdir(p.c_str(), 0700);
        FILE *fp = fopen(raw.c_str(), "wb");
        if (fp) {
            for (uint32_t i = 0; i < kRawSize; i++)
                fputc((int)(i * 13u), fp);
            fclose(fp);
        }
        static std::string dir = p;
        atexit([] {
            unlink(raw.c_str());
            unlink((dir + "/c.kpi").c_str());
            rmdir(dir.c_str());
        });
        return p;
    }();
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string cache = folder() + "/c.cache";
    FILE *fp = fopen(cache.c_str(), "wb");
    if (!fp)
        return 0;
    if (size)
        fwrite(data, 1, size, fp);
    fclose(fp);
    const std::string name = folder() + "/raw?wcache=" + cache;
    verror_t err{};
    kpi_handle_t *k = kpi_open(name.c_str(), OS_PF_RW, nullptr, &err, nullptr);
    if (k != nullptr) {
        static char buf[kRawSize];
        const uint32_t unit = kpi_sector_size(k);
        if (kpi_size(k) == kRawSize && unit != 0 && kRawSize % unit == 0) {
            (void)kpi_pread(k, buf, kRawSize, 0);
            (void)kpi_pwrite(k, buf, unit, 0);
            (void)kpi_pwrite(k, buf, unit, kRawSize - unit);
            (void)kpi_pread(k, buf, kRawSize, 0);
        }
        kpi_close(k);
    }
    unlink(cache.c_str());
    return 0;
}
