// A kpi project file opened read-only: the INI reader, the project's fields
// and the names made from them (a read-only open writes nothing).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "libblock/bd.h"
#include "libkpi/kpi.h"
#include "liblog/log.h"

namespace
{

const std::string &proj_path()
{
    static const std::string p = [] {
        log_set_level(nullptr, LOG_CRIT);
        libkpi_bd_init();
        bd_init(nullptr);
        const char *t = getenv("KP_TEST_TMP");
        return std::string(t && *t ? t : "/tmp") + "/kpi_proj_fuzz." + std::to_string(getpid()) +
               ".kpi";
    }();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = fopen(proj_path().c_str(), "wb");
    if (!fp)
        return 0;
    if (size)
        fwrite(data, 1, size, fp);
    fclose(fp);
    verror_t err{};
    kpi_handle_t *k = kpi_open(proj_path().c_str(), OS_PF_RO, nullptr, &err, nullptr);
    if (k != nullptr) {
        static char buf[4096];
        (void)kpi_pread(k, buf, kpi_sector_size(k) <= sizeof buf ? kpi_sector_size(k) : 0, 0);
        kpi_close(k);
    }
    unlink(proj_path().c_str());
    return 0;
}
