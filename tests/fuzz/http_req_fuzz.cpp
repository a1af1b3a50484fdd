// A request head from a client, fed to the server's parser in pieces of the
// sizes its first byte chooses, then a page with $name substitution.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libhttpd/httpd_parse.h"
#include "liblog/log.h"

namespace
{

struct feed_t {
    const uint8_t *data;
    size_t size, pos;
    u32 piece;
};

int fill(void *arg, char *buf, u32 size)
{
    auto *f = static_cast<feed_t *>(arg);
    size_t n = f->size - f->pos;
    if (n > f->piece)
        n = f->piece;
    if (n > size)
        n = size;
    memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    return int(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        log_set_level(nullptr, LOG_CRIT);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    httpd_limits_t lim;
    httpdLimitsDefault(&lim);
    lim.line_max = 2048;
    lim.head_max = 8192;
    auto *r = static_cast<httpd_request_t *>(calloc(1, sizeof(httpd_request_t)));
    feed_t f{data + 1, size - 1, 0, u32(data[0]) * 17 + 1};
    httpd_reader_t rd = {};
    rd.lim = &lim;
    rd.buf = r->inBuf;
    rd.len = &r->inBufLen;
    rd.pos = &r->inBufIndex;
    rd.fill = fill;
    rd.arg = &f;
    if (httpd_parse_request(&rd, r) == HTTPD_PARSE_OK) {
        // User and password come from one header: a text without ':' is
        // all user, so a password needs a longer text than the user.
        if (r->authPassword[0] != 0 && r->authLength <= strlen(r->authUser))
            abort();
        std::string out;
        httpd_substitute("<p>$a $b $title $</p>", r, &out);
        if (out.size() >= HTTPD_OUT_MAX)
            abort();
    }
    httpdClearVariables(r);
    free(r);
    return 0;
}
