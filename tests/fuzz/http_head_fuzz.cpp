// An HTTP answer from a peer through the GET client's head reader, then the
// rest through the line readers; a length it accepts must respect the limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libnet/http_get.h"
#include "libnet/http_get_internal.h"
#include "liblog/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000)
        return 0;
    const u32 max_len = 1000;
    for (int pass = 0; pass < 2; pass++) {
        net_t nc;
        memset(&nc, 0, sizeof(nc));
        nc.type = NET_MEM_PIPE_TYPE;
        nc.mem_pipe = net_mem_pipe_open();
        if (!nc.mem_pipe)
            return 0;
        if (net_mem_pipe_write(nc.mem_pipe, data, static_cast<u32>(size)) < 0) {
            net_close(&nc);
            return 0;
        }
        if (pass == 0) {
            const i64 len = http_read_head(&nc, "fuzz", max_len);
            if (len > static_cast<i64>(max_len))
                abort();
        }
        char line[64];
        for (;;) {
            const int n =
                pass == 0 ? net_gets(&nc, line, sizeof(line)) : net_gets0(&nc, line, sizeof(line));
            if (n <= 0 && !(n == 0 && nc.mem_pipe->rpos < nc.mem_pipe->buf.len))
                break;
            if (n > 0 &&
                (static_cast<u32>(n) >= sizeof(line) || strlen(line) > static_cast<size_t>(n)))
                abort();
        }
        net_close(&nc);
    }
    return 0;
}
