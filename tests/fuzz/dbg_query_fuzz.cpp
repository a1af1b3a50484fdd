// A console request's query: the first byte picks the output size, the
// rest is the query; each name the console reads is looked up in it, and
// the value must end inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libdbg/dbghttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const u32 out_size = 1u + data[0] % 80u;
    const std::string query(reinterpret_cast<const char *>(data + 1), size - 1);
    for (const char *name : {"command", "token", "name", "value", ""}) {
        char *out = static_cast<char *>(malloc(out_size));
        if (dbg_http_query_get(query.c_str(), name, out, out_size) == 1 &&
            strnlen(out, out_size) >= out_size)
            abort();
        free(out);
    }
    return 0;
}
