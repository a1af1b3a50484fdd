// The show and call builtins, the shell's own show items and its fault and
// log test call items.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_fmt.h"
#include "libpal/tframe/app_frame.h"
#include "libsh/libsh.h"
#include "sh_internal.h"

namespace
{

rvar_t *find_show(const char *name)
{
    sh_state_t &s = sh_state();
    std::shared_lock g(s.reg_lock);
    return s.rvars != nullptr ? rvar_mgr_find(s.rvars, name) : nullptr;
}

fvar_t *find_call(const char *name)
{
    sh_state_t &s = sh_state();
    std::shared_lock g(s.reg_lock);
    return s.fvars != nullptr ? fvar_mgr_find(s.fvars, name) : nullptr;
}

std::string quoted(const char *text)
{
    std::string buf(strlen(text) + 8, '\0');
    str_quote_sq_buf(text, buf.data(), static_cast<u32>(buf.size()));
    return buf.c_str();
}

std::string duration(double seconds)
{
    char buf[128] = "";
    str_fmt_duration_words(seconds, buf, sizeof(buf));
    return quoted(buf);
}

char *show_memory()
{
    return os_strdup_empty();
}

char *show_llog()
{
    const char *last = log_get_last_log(nullptr);
    return os_strdup(last != nullptr ? last : "");
}

char *show_dvar()
{
    sh_state_t &s = sh_state();
    std::lock_guard og(s.opt_lock);
    std::shared_lock g(s.reg_lock);
    return s.dvars != nullptr ? dvar_mgr_dump(s.dvars) : nullptr;
}

char *show_info_fn()
{
    return show_info();
}

libsh_ctx_t *call_ctx(uintptr_t a)
{
    return reinterpret_cast<libsh_ctx_t *>(a);
}

// The fault tests that end the process send the reply's NUL first, so that a
// remote caller is not left waiting; the others leave it to the line.
int call_kill(uintptr_t ctx, uintptr_t, uintptr_t)
{
    LOGW("user req exit!!\n");
    libsh_end_reply(call_ctx(ctx));
    exit(0);
}

int call_null(uintptr_t ctx, uintptr_t, uintptr_t)
{
    LOGW("user req null=0 !!\n");
    libsh_end_reply(call_ctx(ctx));
    raise(SIGSEGV);
    return 0;
}

u32 panic_thread(void *)
{
    LOGD("==>\n");
    raise(SIGSEGV);
    return 0;
}

u32 stack_thread(void *)
{
    LOGD("stack_size=%d n_size=%d\n", 262144, 221184);
    LOGD("<==\n");
    return 0;
}

int call_thread_except(uintptr_t ctx, uintptr_t, uintptr_t)
{
    LOGW("test thread_panic\n");
    libsh_end_reply(call_ctx(ctx));
    if (os_thread_t *t = os_thread_init("panic_thread", panic_thread, nullptr, 0))
        os_thread_exit(t);
    return 0;
}

int call_stack_over(uintptr_t, uintptr_t, uintptr_t)
{
    LOGW("stack_over pass!\n");
    if (os_thread_t *t = os_thread_init("stack_over", stack_thread, nullptr, 0))
        os_thread_exit(t);
    return 0;
}

int call_tlog(uintptr_t, uintptr_t, uintptr_t)
{
    LOGV("log_verb\n");
    LOGD("log_debug\n");
    LOGI("log_info\n");
    LOGN("log_notice\n");
    LOGW("log_warn\n");
    LOGE("log_error\n");
    LOG_X(0x202u, "log_crit2\n");
    return 0;
}

rvar_t g_show_items[] = {
    {"info", "View program running global info", show_info_fn},
    {"memory", "View program memory stats", show_memory},
    {"llog", "show last log", show_llog},
    {"dvar", "View program Dynamic variable", show_dvar},
};

// Those that end the process stop the service.
fvar_t g_call_items[] = {
    {"kill", "Execute exit() to exit the process", call_kill, LIBSH_DENY_EXIT},
    {"null", "null memory access exception", call_null, LIBSH_DENY_EXIT},
    {"thread_except", "Thread exception handling test", call_thread_except, LIBSH_DENY_EXIT},
    {"stack_over", "Test thread stack exceeded limit", call_stack_over},
    {"tlog", "Test All log level output", call_tlog},
};

} // namespace

char *show_info(void)
{
    pl_unique<str_buf_t, str_buf_destroy> b(str_buf_new());
    if (!b)
        return nullptr;
    const u64 now = os_clock_ms();
    const u64 start = g_app.start_ms;
    const bool big = [] {
        const u16 one = 1;
        return *reinterpret_cast<const u8 *>(&one) == 0;
    }();
    const char *level = log_get_level_str(nullptr);
    const char *osinfo = os_info_str();
    const char *mac = os_get_mac_str();
    int rc = 0;
    rc |= str_buf_printf(b.get(), "ver=%s\n", g_app.app_ver ? g_app.app_ver : "");
    rc |= str_buf_printf(b.get(), "ver_date=%s\n",
                         quoted(g_app.app_ver_date ? g_app.app_ver_date : "").c_str());
    rc |= str_buf_printf(
        b.get(), "start_time=%s\n",
        duration(start != 0 && now >= start ? double(now - start) / 1000.0 : 0.0).c_str());
    rc |= str_buf_printf(b.get(), "is_root=%d\n", geteuid() == 0 ? 1 : 0);
    rc |= str_buf_printf(b.get(), "log_level=%s\n", level ? level : "");
    rc |= str_buf_printf(b.get(), "cpu_endian=%s\n", big ? "big" : "little");
    rc |= str_buf_printf(b.get(), "os_info=%s\n", quoted(osinfo ? osinfo : "").c_str());
    rc |= str_buf_printf(b.get(), "hw_info=%s\n", mac ? mac : "");
    rc |= str_buf_printf(b.get(), "os_start_time=%s\n", duration(double(now) / 1000.0).c_str());
    if (rc < 0)
        return nullptr;
    return str_buf_free_str(b.release());
}

int libsh_show_register(void)
{
    int rc = 0;
    for (rvar_t &v : g_show_items)
        if (libsh_show_add(&v) != 0)
            rc = -1;
    return rc;
}

int libsh_call_register(void)
{
    int rc = 0;
    for (fvar_t &v : g_call_items)
        if (libsh_call_add(&v) != 0)
            rc = -1;
    return rc;
}

namespace
{

// "help show" and "help call" run them with -h: the list is their help.
bool asks_help(int argc, char **argv)
{
    return argc == 2 && strcmp(argv[1], "-h") == 0;
}

} // namespace

bool sh_call_lists(int argc, char **argv)
{
    return argc < 2 || asks_help(argc, argv);
}

int sh_cmd_show(libsh_ctx_t *ctx, int argc, char **argv)
{
    if (argc == 2 && !asks_help(argc, argv)) {
        rvar_t *v = find_show(argv[1]);
        if (v == nullptr) {
            ctx->printf(ctx->io, "error: The show variable '%s' does not exist\n", argv[1]);
            return LIBSH_NOT_IMPL;
        }
        pl_unique<char, os_free> text(v->show());
        if (text)
            ctx->write(ctx->io, text.get(), static_cast<u32>(strlen(text.get())));
        return 0;
    }
    sh_state_t &s = sh_state();
    pl_unique<char, os_free> list;
    {
        std::shared_lock g(s.reg_lock);
        if (s.rvars != nullptr)
            list.reset(rvar_mgr_help(s.rvars));
    }
    ctx->printf(ctx->io, "%s\n", sh_builtin_help("show"));
    if (list)
        ctx->write(ctx->io, list.get(), static_cast<u32>(strlen(list.get())));
    return 0;
}

int sh_cmd_call(libsh_ctx_t *ctx, int argc, char **argv)
{
    if (sh_call_lists(argc, argv)) {
        sh_state_t &s = sh_state();
        pl_unique<char, os_free> list;
        {
            std::shared_lock g(s.reg_lock);
            if (s.fvars != nullptr)
                list.reset(fvar_mgr_help(s.fvars, "call"));
        }
        ctx->printf(ctx->io, "%s\n", sh_builtin_help("call"));
        if (list)
            ctx->write(ctx->io, list.get(), static_cast<u32>(strlen(list.get())));
        return argc < 2 ? -1 : 0;
    }
    fvar_t *v = find_call(argv[1]);
    if (v == nullptr) {
        ctx->printf(ctx->io, "error: The call func '%s' does not exist\n", argv[1]);
        return LIBSH_NOT_IMPL;
    }
    if (sh_refused(ctx, v->flags, argv[1]))
        return -1;
    return v->func(reinterpret_cast<uintptr_t>(ctx), static_cast<uintptr_t>(argc - 1),
                   reinterpret_cast<uintptr_t>(argv + 1));
}
