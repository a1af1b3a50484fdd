// A delta received from a client: applied by the patch job to a small file
// in memory; the patch close reports the job's end (the rename it then tries
// has no place to go: the folder is /proc).
#include <cstdint>

#include "rsync_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    rsync2_t *ctx = rsync_fuzz::context();
    if (ctx == nullptr)
        return 0;
    rsync_fuzz::mem_file basis{}, out{};
    basis.data = rsync_fuzz::basis(&basis.size);
    // A folder where no rename can land.
    os_at_t place{};
    if (os_at_open(&place, "/proc/kp_rsync_fuzz") != 0)
        return 0;
    if (rsync2_patch_open(ctx, &basis, &out, &place, "kp_rsync_fuzz_tmp") != 0) {
        os_at_close(&place);
        return 0;
    }
    for (size_t off = 0; off < size;) {
        const size_t n = size - off < 777 ? size - off : 777;
        if (rsync2_patch_write(ctx, data + off, (u32)n) < 0)
            break;
        off += n;
    }
    (void)rsync2_patch_write(ctx, nullptr, 0);
    (void)rsync2_patch_close(ctx, nullptr, 0);
    return 0;
}
