// A disk image from anyone who can place a file: its first byte picks the
// format (by the name's extension, as the block layer picks the driver),
// the rest is the file. Opened read-only through the block layer, then read
// at its start, middle and end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "libblock/bd.h"
#include "liblog/log.h"

namespace
{

const char *const kExts[] = {".vmdk", ".vhd", ".vhdx", ".qcow", ".qcow2", ".E01", ".001"};

std::string base_path()
{
    static const std::string p = [] {
        log_set_level(nullptr, LOG_CRIT);
        bd_init(NULL);
        const char *t = getenv("KP_TEST_TMP");
        return std::string(t && *t ? t : "/tmp") + "/disk_image_fuzz." + std::to_string(getpid());
    }();
    return p;
}

} // namespace

// Debian's libewf drops the buffer of a chunk it fails to read (inside
// libewf_read_io_handle_read_chunk_data); the handle itself is closed and
// freed.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libewf_chunk_data_initialize\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path = base_path() + kExts[data[0] % (sizeof kExts / sizeof kExts[0])];
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return 0;
    fwrite(data + 1, 1, size - 1, fp);
    fclose(fp);
    verror_t err{};
    bd_dev_t *dev = bd_open(path.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    if (dev != NULL) {
        static char buf[65536];
        const u64 n = bd_size(dev);
        for (u64 off : {u64(0), n / 2, n > sizeof buf ? n - sizeof buf : 0})
            (void)bd_pread(dev, buf, sizeof buf, i64(off));
        // The runs the image's tables tell of, as a sparse copy walks them.
        bd_zero_run_t r{};
        for (int i = 0; i < 64 && r.offset < n; i++) {
            r.length = n - r.offset;
            if (bd_ioctl(dev, BD_IOCTL_ZERO_RUN, &r, sizeof r) != 0 || r.run == 0)
                break;
            r.offset += r.run;
        }
        bd_close(dev);
    }
    unlink(path.c_str());
    return 0;
}
