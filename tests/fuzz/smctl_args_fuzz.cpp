// A client's smartctl argument text: the words that would reach the tool
// never hold a shell or quoting character, and checking them again gives
// the same words (nothing is re-split or changed on a second pass).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libsmctl/smctl.h"

namespace
{

int allow_all(void *, const char *path, char *canon, u32 size, verror_t *)
{
    return snprintf(canon, size, "%s", path) < (int)size ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int quiet = log_set_level(nullptr, LOG_CRIT);
    (void)quiet;
    // Longer texts are cut to the argument limit, which a second pass would
    // cut again at another place.
    if (size > 2048)
        return 0;
    const std::string args(reinterpret_cast<const char *>(data), size);
    const smctl_access_t acc = {1, allow_all, nullptr};
    static char out[8192], again[8192];
    verror_t err;
    if (smctl_check_args(args.c_str(), &acc, out, sizeof(out), &err) != 0)
        return 0;
    if (strpbrk(out, ";&|\r\"'\\") != nullptr)
        abort();
    std::string joined = out;
    for (char &ch : joined)
        if (ch == '\n')
            ch = ' ';
    if (smctl_check_args(joined.c_str(), &acc, again, sizeof(again), &err) != 0 ||
        strcmp(out, again) != 0)
        abort();
    return 0;
}
