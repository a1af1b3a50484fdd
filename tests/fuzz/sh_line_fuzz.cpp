// Shell lines (quotes, escapes, comments, pipelines, aliases, assignments)
// through the line runner of a capture session that may not reach the
// system shell, files, the call items or exit. Whatever the line, the reply
// is its output and exactly one NUL, and nothing outlives the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh.h"

extern char **environ;

namespace
{

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    log_set_level(nullptr, LOG_CRIT);
    libsh_opts_t opts = {"kpmo>"};
    libsh_init(&opts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    // One input may hold several lines: each runs as a client would send it.
    std::string text(reinterpret_cast<const char *>(data), data != nullptr ? size : 0);
    str_buf_t *buf = str_buf_new();
    libsh_ctx_t *ctx = new libsh_ctx_t;
    libsh_ctx_capture_init(ctx, buf);
    ctx->deny = LIBSH_DENY_SYSTEM | LIBSH_DENY_FILES | LIBSH_DENY_CALL | LIBSH_DENY_EXIT;
    size_t start = 0;
    while (start <= text.size() && !ctx->exit_flag) {
        size_t end = text.find_first_of(std::string_view("\n\0", 2), start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        str_buf_reset(buf);
        // An empty line repeats the last one; the run may clear it.
        const bool nothing_to_repeat = ctx->last_line[0] == '\0';
        const int st = libsh_exec_line(ctx, line.c_str());
        if (buf->len == 0 || buf->data[buf->len - 1] != '\0' ||
            memchr(buf->data, '\0', buf->len - 1) != nullptr)
            abort();
        if (st < -12 && st != -1)
            abort();
        if (line.empty() && nothing_to_repeat && buf->len != 1)
            abort();
    }
    delete ctx;
    str_buf_destroy(buf);
    // Aliases and variables the input made go, so inputs stay independent.
    alias_init();
    init_envv(environ);
    return 0;
}
