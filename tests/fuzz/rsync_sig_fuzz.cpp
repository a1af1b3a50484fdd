// A signature received from a client: loaded by the delta job against a
// small file, the delta read to its end or to the job's failure.
#include <cstdint>
#include <vector>

#include "rsync_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    rsync2_t *ctx = rsync_fuzz::context();
    if (ctx == nullptr)
        return 0;
    rsync_fuzz::mem_file f{};
    f.data = rsync_fuzz::basis(&f.size);
    if (rsync2_delta_open(ctx, &f) != 0)
        return 0;
    // In uneven pieces, as a client may send them.
    for (size_t off = 0; off < size;) {
        const size_t n = size - off < 1000 ? size - off : 1000;
        if (rsync2_delta_write(ctx, data + off, (u32)n) < 0)
            break;
        off += n;
    }
    (void)rsync2_delta_write(ctx, nullptr, 0);
    std::vector<char> buf(0x10000);
    for (;;) {
        const int r = rsync2_delta_read(ctx, buf.data(), (u32)buf.size());
        if (r != VERR_TRY_AGAIN && r <= 0)
            break;
    }
    (void)rsync2_delta_close(ctx);
    return 0;
}
