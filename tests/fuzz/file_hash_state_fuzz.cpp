// Resume texts of the hashing engine and the byte counter, as peers send
// them: whatever opens must hash a range and write a state text that opens
// again to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

int zeros(void *, void *buf, u32 len, u64)
{
    memset(buf, 0, len);
    return static_cast<int>(len);
}

file_hash_t *open_hash(u32 flags, const char *state, verror_t *err)
{
    file_hash_param_t p{};
    p.flags = flags;
    p.read = zeros;
    p.block_size = 64;
    p.block_count = 2;
    p.state = state;
    return file_hash_open(&p, err);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const u32 flags = ((u32{data[0]} << 8 | data[1]) % FILE_HASH_ALL) + 1;
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);

    verror_t err{};
    file_hash_t *h = open_hash(flags, text.c_str(), &err);
    if (h) {
        static char out[FILE_HASH_CTX_TEXT_SIZE], again[FILE_HASH_CTX_TEXT_SIZE];
        check(file_hash_cal(h, 0, 128) == 0);
        check(file_hash_get_ctx(h, out, sizeof(out)) == 0);
        file_hash_t *h2 = open_hash(flags, out, &err);
        check(h2 != nullptr);
        check(file_hash_get_ctx(h2, again, sizeof(again)) == 0);
        check(strcmp(out, again) == 0);
        file_hash_close(h2);
        file_hash_close(h);
    }
    h = open_hash(flags, nullptr, &err);
    check(h != nullptr);
    static_cast<void>(file_hash_set_ctx(h, text.c_str()));
    file_hash_close(h);

    file_bcount_param_t bp{};
    bp.read = zeros;
    bp.block_size = 64;
    bp.text = text.c_str();
    file_bcount_t *c = file_bcount_open(&bp, &err);
    check(c != nullptr);
    check(file_bcount_cal(c, 0, 100) == 0);
    file_bcount_close(c);
    free(file_bcount_table_from_text(text.c_str()));
    file_bcount_hist_t hist;
    file_bcount_stats_t stats;
    static_cast<void>(file_bcount_stats(text.c_str(), &hist, &stats));
    return 0;
}
