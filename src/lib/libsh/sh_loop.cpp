// Read-execute loops over the console, a connection or a named pipe, and
// the reply writers of those channels.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log.h"
#include "libnet/http_get.h"
#include "libnet/net.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/string/str_vector.h"
#include "libsh/libsh.h"
#include "sh_internal.h"

namespace
{

constexpr u32 k_loop_line = 8192;
constexpr u32 k_read_timeout_ms = 1000;

std::atomic<os_name_pipe_srv_t *> g_pipe{nullptr};
std::atomic<u32> g_pipe_stop{0};
std::mutex g_pipe_name_lock;
std::string g_pipe_name;

// Why the console's output was first lost (an errno; 0: never): a flush that
// fails drops what it held, so the cause is kept where it happens.
std::atomic<int> g_stdio_errno{0};

void stdio_failed()
{
    int none = 0;
    g_stdio_errno.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

// Lines of a connection: ended by a line feed or a NUL, carriage returns
// dropped; bytes after a line wait for the next call.
struct line_reader_t {
    std::string pending;
    bool overlong = false;

    // 1 a line in *line, 2 an over-long line was dropped, 0 nothing complete
    // yet, -1 the connection closed or failed.
    int next(net_t *nc, std::string *line)
    {
        for (;;) {
            const size_t end = pending.find_first_of(std::string_view("\n\0", 2));
            if (end != std::string::npos) {
                std::string l = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (overlong) {
                    overlong = false;
                    return 2;
                }
                std::erase(l, '\r');
                *line = std::move(l);
                return 1;
            }
            if (pending.size() >= k_loop_line - 1) {
                overlong = true;
                pending.clear();
            }
            char buf[4096];
            int n;
            if ((nc->type == NET_SOCK_TYPE || nc->type == NET_SOCK2_TYPE) && nc->ssl == nullptr)
                n = net_sock_read_some(nc, buf, sizeof(buf));
            else
                n = net_read(nc, buf, nc->type == NET_PIPE_SRV_TYPE ? sizeof(buf) : 1);
            if (n < 0)
                return -1;
            if (n == 0) {
                // A FIFO read of nothing is the client's end of data; a
                // socket's is the read time-out.
                if (nc->type == NET_PIPE_SRV_TYPE || nc->peer_closed)
                    return -1;
                return 0;
            }
            pending.append(buf, static_cast<size_t>(n));
        }
    }
};

// A connection's line, and its status after the output when its client
// asked for it. The line is cut to its command in place: nothing here
// allocates, so memory can run out only inside the line's run.
void run_wire_line(libsh_ctx_t *ctx, std::string &line)
{
    if (line.empty() || line.front() != LIBSH_STATUS_MARK) {
        libsh_exec_line(ctx, line.c_str());
        return;
    }
    const std::string_view rest = sh_trim(std::string_view(line).substr(1));
    const size_t from = size_t(rest.data() - line.data());
    line.erase(from + rest.size());
    line.erase(0, from);
    ctx->replied = 0;
    const int status = sh_run_request(ctx, line.c_str());
    if (!ctx->replied) {
        char tail[16];
        const int n = snprintf(tail, sizeof(tail), "%c%d", LIBSH_STATUS_MARK, status);
        net_write_all(static_cast<net_t *>(ctx->io), tail, static_cast<u32>(n));
    }
    libsh_end_reply(ctx);
}

const char *mode_name(u32 mode)
{
    switch (mode) {
    case LIBSH_MODE_STDIO:
        return "STDIO_MODE";
    case LIBSH_MODE_NET:
        return "NET_MODE";
    case LIBSH_MODE_PIPE:
        return "PIPE_MODE";
    default:
        return nullptr;
    }
}

} // namespace

int libsh_net_write(void *io, const char *text, u32 len)
{
    size_t n = strnlen(text, len);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\v' ||
                     text[n - 1] == '\f'))
        --n;
    // In pieces through a buffer of its own: an error line still goes out
    // when memory has run out.
    char out[4096];
    size_t used = 0, sent = 0;
    for (size_t i = 0; i < n; ++i) {
        if (used + 2 > sizeof(out)) {
            if (net_write_all(static_cast<net_t *>(io), out, static_cast<u32>(used)) < 0)
                return -1;
            sent += used;
            used = 0;
        }
        if (text[i] == '\n')
            out[used++] = '\r';
        out[used++] = text[i];
    }
    if (used > 0 && net_write_all(static_cast<net_t *>(io), out, static_cast<u32>(used)) < 0)
        return -1;
    return static_cast<int>(sent + used);
}

namespace
{

// Formats into one printf's buffer (longer output is cut), then writes.
PL_PRINTF(3, 0) int vprint(libsh_write_fn write, void *io, const char *fmt, va_list ap)
{
    char buf[LIBSH_PRINTF_MAX];
    if (vsnprintf(buf, sizeof(buf), fmt, ap) < 0)
        return -1;
    return write(io, buf, static_cast<u32>(strlen(buf)));
}

} // namespace

int libsh_net_printf(void *io, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vprint(libsh_net_write, io, fmt, ap);
    va_end(ap);
    return n;
}

int libsh_net_end_reply(void *io)
{
    return net_write(static_cast<net_t *>(io), "", 1);
}

int libsh_stdio_write(void *, const char *text, u32 len)
{
    const size_t n = strnlen(text, len);
    errno = 0;
    if ((n > 0 && fwrite(text, 1, n, stdout) != n) || fflush(stdout) != 0) {
        stdio_failed();
        return -1;
    }
    return static_cast<int>(n);
}

int libsh_stdio_printf(void *io, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vprint(libsh_stdio_write, io, fmt, ap);
    va_end(ap);
    return n;
}

int libsh_stdio_end_reply(void *)
{
    errno = 0;
    if (fflush(stdout) == 0)
        return 0;
    stdio_failed();
    return -1;
}

int libsh_stdio_errno(void)
{
    errno = 0;
    if (fflush(stdout) != 0)
        stdio_failed();
    const int e = g_stdio_errno.load();
    return e != 0 ? e : ferror(stdout) ? EIO : 0;
}

void libsh_ctx_stdio_init(libsh_ctx_t *ctx, net_t *net)
{
    net->type = NET_STDIO_TYPE;
    net->read_timeout = k_read_timeout_ms;
    ctx->mode = LIBSH_MODE_STDIO;
    ctx->io = net;
    ctx->exit_flag = 0;
    ctx->printf = libsh_stdio_printf;
    ctx->write = libsh_stdio_write;
    ctx->end_reply = libsh_stdio_end_reply;
}

int libsh_loop_ctx_init(libsh_ctx_t *ctx, net_t *net, u32 mode, uintptr_t handle)
{
    switch (mode) {
    case LIBSH_MODE_STDIO:
        net->type = NET_STDIO_TYPE;
        break;
    case LIBSH_MODE_NET:
        net->type = NET_SOCK_TYPE;
        net->sock = handle;
        break;
    case LIBSH_MODE_PIPE:
        net->type = NET_PIPE_SRV_TYPE;
        net->pipe_srv = reinterpret_cast<os_name_pipe_srv_t *>(handle);
        break;
    default:
        LOGE("mode=%d invalid\n", static_cast<int>(mode));
        return -1;
    }
    net->read_timeout = k_read_timeout_ms;
    ctx->mode = mode;
    ctx->io = net;
    ctx->exit_flag = 0;
    ctx->printf = libsh_net_printf;
    ctx->write = libsh_net_write;
    ctx->end_reply = libsh_net_end_reply;
    if (mode == LIBSH_MODE_STDIO)
        libsh_ctx_stdio_init(ctx, net);
    return 0;
}

int libsh_console_at_terminal(void)
{
    return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1 ? 1 : 0;
}

void libsh_console_hint(void)
{
    if (!libsh_console_at_terminal())
        return;
    // Before anyone typed: a terminal held with Ctrl-S does not hold the
    // console's start (whose editor lets it go).
    static const char hint[] = "\nType `help` to learn how to use prompt\n";
    (void)log_stdout_write(hint, sizeof(hint) - 1);
}

namespace
{

// What next_line found besides a line (1) or nothing yet (0).
constexpr int k_got_end = -1;     // the input or the connection ended
constexpr int k_got_overlong = 2; // an over-long line was dropped
constexpr int k_got_intr = 3;     // Ctrl-C at the console's prompt
constexpr int k_got_short = -3;   // memory ran out while reading

// The session's next line, trimmed, into *line.
int next_line(libsh_ctx_t *ctx, line_reader_t *reader, std::string *line)
{
    int got;
    if (ctx->mode == LIBSH_MODE_STDIO) {
        sh_state_t &s = sh_state();
        char prompt[LIBSH_PROMPT_MAX];
        {
            std::unique_lock g(s.reg_lock);
            if (s.prompt[0] == '\0')
                snprintf(s.prompt, sizeof(s.prompt), ">");
            snprintf(prompt, sizeof(prompt), "%s", s.prompt);
        }
        char buf[k_loop_line] = "";
        const int n = libsh_readline(prompt, buf, k_loop_line - 1);
        if (n == LIBSH_READ_INTR)
            return k_got_intr;
        if (n < 0)
            return k_got_end;
        *line = buf;
        got = n > 0 ? 1 : 0;
    } else {
        got = reader->next(static_cast<net_t *>(ctx->io), line);
    }
    if (got == 1 && !line->empty())
        LOGV("ret=%d cmd=[%s]\n", static_cast<int>(line->size()), line->c_str());
    if (got == 1) {
        *line = std::string(sh_trim(*line));
        if (ctx->mode == LIBSH_MODE_STDIO && *line == "q")
            *line = "e";
    }
    return got;
}

} // namespace

int libsh_loop_imp(libsh_ctx_t *ctx)
{
    const char *name = mode_name(ctx->mode);
    if (name == nullptr)
        return -1;
    LOGV("%s ==>\n", name);
    net_t *nc = static_cast<net_t *>(ctx->io);
    line_reader_t reader;
    std::string line;
    for (;;) {
        const int got = pl_nothrow(k_got_short, [&] { return next_line(ctx, &reader, &line); });
        if (got == k_got_intr) {
            // Ctrl-C reached us as a key, not as a signal: it stops as
            // exit does.
            LOGV("interrupted\n");
            sh_exit_session(ctx);
            return 0;
        }
        if (got == k_got_short) {
            // The line read so far is lost: the console asks for it again;
            // a connection, whose stream is cut somewhere now, is told and
            // closed.
            const bool console = ctx->mode == LIBSH_MODE_STDIO;
            ctx->printf(ctx->io, "error: the shell ran out of memory reading the line%s\n",
                        console ? "; type it again" : "; the session is closed");
            ctx->replied = 0;
            libsh_end_reply(ctx);
            sock_conn_short(console ? "shell: the console ran out of memory reading a line"
                                    : "shell: a session ran out of memory reading a line: it "
                                      "is closed");
            if (console)
                continue;
            net_close(nc);
            return 0;
        }
        if (got == k_got_end && ctx->mode == LIBSH_MODE_STDIO) {
            // The end of standard input ends the console: reading on
            // would spin.
            LOGV("end of input\n");
            return 0;
        }
        if (got == k_got_end) {
            LOGV("gets return failed break\n");
            net_close(nc);
            return 0;
        }
        if (got == 0)
            continue;
        if (got == k_got_overlong) {
            ctx->printf(ctx->io, "error: the line is longer than %u characters\n", k_loop_line - 1);
            ctx->end_reply(ctx->io);
            continue;
        }
        if (ctx->mode == LIBSH_MODE_STDIO)
            libsh_exec_line(ctx, line.c_str());
        else
            run_wire_line(ctx, line);
        if (ctx->exit_flag) {
            LOGV("ctx.exit_flag break\n");
            net_close(nc);
            return 0;
        }
    }
}

int libsh_loop_run(u32 mode, uintptr_t handle)
{
    net_t net{};
    libsh_ctx_t *ctx = static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t)));
    if (ctx == nullptr)
        return -1;
    int rc = libsh_loop_ctx_init(ctx, &net, mode, handle);
    if (rc == 0 && mode == LIBSH_MODE_STDIO)
        libsh_console_hint();
    if (rc == 0)
        rc = libsh_loop_imp(ctx);
    os_free(ctx);
    return rc;
}

int libsh_stdio_loop(void)
{
    return libsh_loop_run(LIBSH_MODE_STDIO, 0);
}

int libsh_exec_cmds(libsh_ctx_t *ctx, const char *text)
{
    if (ctx == nullptr || text == nullptr)
        return -1;
    str_vector_t v;
    str_vector_init(&v, STR_VEC_OWN);
    if (libsh_split_cmds(text, &v) < 0) {
        str_vector_clear(&v);
        return -1;
    }
    int first = 0;
    for (u32 i = 0; i < v.count && !ctx->exit_flag; ++i) {
        const char *cmd = v.items[i];
        if (ctx->mode == LIBSH_MODE_STDIO && strcmp(cmd, "q") == 0)
            cmd = "e";
        const int status = libsh_exec_line(ctx, cmd);
        if (first == 0)
            first = status;
    }
    str_vector_clear(&v);
    return first;
}

int libsh_stdio_loop_cmds(const char *text)
{
    net_t net{};
    libsh_ctx_t *ctx = static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t)));
    if (ctx == nullptr)
        return -1;
    libsh_ctx_stdio_init(ctx, &net);
    const int status = libsh_exec_cmds(ctx, text != nullptr ? text : "");
    const bool ended = ctx->exit_flag != 0;
    os_free(ctx);
    if (ended)
        return 0;
    if (auto hook = sh_state().exit_hook.load())
        hook();
    exit(status == 0 ? 0 : 1);
}

int libsh_pipe_loop(const char *name)
{
    LOGV("==>\n");
    os_name_pipe_srv_t *srv = os_name_pipe_srv_open(name);
    if (srv == nullptr) {
        LOGE("os_name_pipe_srv_open [%s] error: %s\n", name ? name : "", strerror(errno));
        return -1;
    }
    {
        std::lock_guard g(g_pipe_name_lock);
        g_pipe_name = name;
    }
    g_pipe_stop.store(0);
    g_pipe.store(srv);
    // Waits for the client; a stop request opens a client of its own to end
    // this wait.
    int rc = -1;
    if (os_name_pipe_srv_accept(srv) != 1)
        LOGE("os_name_pipe_srv_accept [%s] error: %s\n", name, strerror(errno));
    else if (g_pipe_stop.load())
        rc = 0;
    else
        rc = libsh_loop_run(LIBSH_MODE_PIPE, reinterpret_cast<uintptr_t>(srv));
    g_pipe.store(nullptr);
    os_name_pipe_srv_close(srv);
    LOGV("<==\n");
    return rc;
}

int libsh_pipe_loop_stop(void)
{
    if (g_pipe.load() == nullptr)
        return 0;
    g_pipe_stop.store(1);
    std::string name;
    {
        std::lock_guard g(g_pipe_name_lock);
        name = g_pipe_name;
    }
    // Releases a loop that waits for its client; a loop serving one ends
    // when that client goes.
    if (os_name_pipe_cli_t *cli = os_name_pipe_cli_open(name.c_str()))
        os_name_pipe_cli_close(cli);
    return 0;
}
