// The request texts of the data services (hashing, counting, pattern
// writes). The first byte picks the request; whatever the text, a parse
// that succeeds keeps its saved text inside the input, its values inside
// their types, and writing the values out again reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkpmo/cmd_ioctl/sd_dsvc.h"
#include "libkpmo/wire/sd_codes.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

const u32 k_codes[] = {KPMO_IOCTL2_HASH_INIT,    KPMO_IOCTL2_HASH_CAL,   KPMO_IOCTL2_HASH_GET,
                       KPMO_IOCTL2_BCOUNT_INIT,  KPMO_IOCTL2_BCOUNT_CAL, KPMO_IOCTL2_PWRITEX,
                       KPMO_IOCTL2_PWRITEX_INIT, KPMO_IOCTL2_CHAIN_READ};

bool same(const sd_dsvc_req_t &a, const sd_dsvc_req_t &b)
{
    return a.first == b.first && a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    const u32 code = k_codes[data[0] % (sizeof(k_codes) / sizeof(k_codes[0]))];
    // Not NUL-ended on purpose: the parser stops at the field's end.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    sd_dsvc_req_t q;
    const int r =
        sd_dsvc_parse(code, reinterpret_cast<const u8 *>(text.data()), (u32)text.size(), &q);
    if (code == KPMO_IOCTL2_CHAIN_READ) {
        check(r == -1); // binary: no text to read
        return 0;
    }
    if (r != 0)
        return 0;
    if (q.rest != nullptr)
        check(q.rest >= text.data() && q.rest + q.rest_len <= text.data() + text.size());
    char again[256];
    switch (code) {
    case KPMO_IOCTL2_HASH_INIT:
    case KPMO_IOCTL2_BCOUNT_INIT:
        for (int i = 0; i < 3; i++)
            check(q.v[i] >= INT32_MIN && q.v[i] <= INT32_MAX);
        snprintf(again, sizeof again, "%llx\t%lld\t%lld\t%lld\t", (unsigned long long)q.first,
                 (long long)q.v[0], (long long)q.v[1], (long long)q.v[2]);
        break;
    case KPMO_IOCTL2_HASH_CAL:
    case KPMO_IOCTL2_BCOUNT_CAL:
        check(q.v[0] >= INT32_MIN && q.v[0] <= INT32_MAX);
        snprintf(again, sizeof again, "%llu\t%lld", (unsigned long long)q.first, (long long)q.v[0]);
        break;
    case KPMO_IOCTL2_HASH_GET:
        check(q.first <= UINT32_MAX);
        snprintf(again, sizeof again, "%llu", (unsigned long long)q.first);
        break;
    case KPMO_IOCTL2_PWRITEX_INIT:
        check(q.v[0] >= 0 && q.v[0] <= UINT32_MAX && q.v[1] >= 0 && q.v[1] <= UINT32_MAX);
        snprintf(again, sizeof again, "%llx\t%lld\t%lld", (unsigned long long)q.first,
                 (long long)q.v[0], (long long)q.v[1]);
        break;
    default:
        check(q.v[0] >= 0 && q.v[0] <= UINT32_MAX);
        snprintf(again, sizeof again, "%llu\t%lld", (unsigned long long)q.first, (long long)q.v[0]);
        break;
    }
    sd_dsvc_req_t back;
    check(sd_dsvc_parse(code, reinterpret_cast<const u8 *>(again), (u32)strlen(again) + 1, &back) ==
          0);
    check(same(q, back));
    return 0;
}
