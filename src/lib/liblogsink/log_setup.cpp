#include "liblogsink/log_setup.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libbsv/bsv.h"
#include "libbsv/bsv_net.h"
#include "libconf/conf.h"
#include "liblog/log_ctx.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_net.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_cmd.h"
#include "libpal/string/path.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/vfile/kpfile.h"
#include "libpal/value/dvar.h"

namespace
{

// Smaller caps would keep too few lines to be of use.
constexpr int k_min_file_size = 2048;

u32 arg_num(void *arg)
{
    return u32(uintptr_t(arg));
}

const char *arg_str(void *arg)
{
    return static_cast<const char *>(arg);
}

int net_open_syslog(log_ctx_t *c, const char *url)
{
    log_net_sink_t *s = log_net_attach(c);
    return s ? log_net_open(s, url) : -1;
}

int net_open_bsv(log_ctx_t *c, const char *url)
{
    log_bsv_sink_t *s = log_bsv_attach(c);
    return s ? log_bsv_udp_open(s, url) : -1;
}

// The receivers' URLs are copied under their sinks' locks: an open on another
// thread rewrites them.
template <typename Sink> void copy_url(Sink *s, char *out, u32 size)
{
    out[0] = '\0';
    if (!s)
        return;
    std::lock_guard<std::mutex> g(s->mu);
    str_safecopy(out, size, s->url);
}

// Without its password and secret query values; "" stays "".
const char *hide_url(const char *url, url_text_t &out)
{
    out[0] = '\0';
    return *url ? url_hide_key_fmt(url, out) : out;
}

int file_ioctl(log_ctx_t *c, u32 code, void *arg)
{
    log_file_sink_t *s = log_file_attach(c);
    if (!s)
        return -1;
    switch (code) {
    case LOG_IOC_FILE_OPEN:
        return arg ? log_file_open(s, arg_str(arg)) : -1;
    case LOG_IOC_FILE_DIR:
        return arg ? log_file_set_dir(s, arg_str(arg)) : -1;
    case LOG_IOC_FILE_SIZE:
        return log_file_set_max_size(s, arg_num(arg));
    case LOG_IOC_FILE_NUM:
        return log_file_prune(s, arg_num(arg));
    default: // LOG_IOC_FILE_KEY
        return arg ? log_file_set_key(s, arg_str(arg)) : -1;
    }
}

} // namespace

int log2_ioctl(log_ctx_t *ctx, u32 code, void *arg, u32 len)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return -1;
    switch (code) {
    case LOG_IOC_LEVEL:
        return log_set_level(c, int(arg_num(arg)));
    case LOG_IOC_FLAGS:
        c->flags.store(arg_num(arg), std::memory_order_relaxed);
        return 0;
    case LOG_IOC_LEVEL_STR:
        // An unknown name must not store -1: that would silence crit too.
        return log_set_level_str(c, arg_str(arg));
    case LOG_IOC_SHELL_LEVEL: {
        int level = log_level_from_name(arg_str(arg));
        if (level < 0)
            return -1;
        c->shell_level.store(level, std::memory_order_relaxed);
        return 0;
    }
    case LOG_IOC_FLAGS_STR:
        c->flags.store(log_flags_2_int(arg_str(arg)), std::memory_order_relaxed);
        return 0;
    case LOG_IOC_OUT_NORMAL:
        c->out_normal.store(reinterpret_cast<log_out_fn>(arg), std::memory_order_release);
        return 0;
    case LOG_IOC_OUT_ERROR:
        c->out_error.store(reinterpret_cast<log_out_fn>(arg), std::memory_order_release);
        return 0;
    case LOG_IOC_GET_LEVEL:
        if (!arg || len < sizeof(u32))
            return -1;
        *static_cast<u32 *>(arg) = u32(c->level.load(std::memory_order_relaxed));
        return 0;
    case LOG_IOC_FILE_OPEN:
    case LOG_IOC_FILE_DIR:
    case LOG_IOC_FILE_SIZE:
    case LOG_IOC_FILE_NUM:
    case LOG_IOC_FILE_KEY:
        return file_ioctl(c, code, arg);
    case LOG_IOC_BSV_URL:
        return arg ? net_open_bsv(c, arg_str(arg)) : -1;
    case LOG_IOC_SYSLOG_URL:
        return arg ? net_open_syslog(c, arg_str(arg)) : -1;
    case LOG_IOC_SYSLOG_CHK: {
        char why[256];
        return arg && log_net_url_judge(arg_str(arg), LOG_NET_URL_SYSLOG, why, sizeof(why)) == 0
                   ? 0
                   : -1;
    }
    case LOG_IOC_SHELL_ON:
        return c->shell_on.exchange(u8(arg_num(arg) != 0), std::memory_order_relaxed);
    case LOG_IOC_FILE_ON:
        c->file_on.store(u8(arg_num(arg) != 0), std::memory_order_relaxed);
        return 0;
    case LOG_IOC_SYSLOG_ON:
        c->syslog_on.store(u8(arg_num(arg) != 0), std::memory_order_relaxed);
        return 0;
    default:
        log_stderr_printf("Invalid command code=%d\n", int(code));
        return -1;
    }
}

int log_set_file(log_ctx_t *ctx, const char *name)
{
    int ret = log2_ioctl(ctx, LOG_IOC_FILE_OPEN, const_cast<char *>(name), 0);
    (void)log2_ioctl(ctx, LOG_IOC_FILE_ON, reinterpret_cast<void *>(uintptr_t(1)), 0);
    return ret;
}

int log_set_shell_out(log_ctx_t *ctx, int on)
{
    return log2_ioctl(ctx, LOG_IOC_SHELL_ON, reinterpret_cast<void *>(uintptr_t(on != 0)), 0);
}

log_file_sink_t *log_file_flush(log_ctx_t *ctx)
{
    log_ctx_t *c = log_ctx_get(ctx);
    return c ? std::atomic_ref<log_file_sink_t *>(c->file).load(std::memory_order_acquire)
             : nullptr;
}

int log_file_fd(log_ctx_t *ctx)
{
    log_file_sink_t *s = log_file_flush(ctx);
    if (!s)
        return -1;
    std::lock_guard<std::mutex> g(s->mu);
    return s->fp ? kpfileno(s->fp) : -1;
}

int log_file_line(log_ctx_t *ctx, u32 level, const char *tag, const char *func, const char *text)
{
    log_ctx_t *c = log_ctx_get(ctx);
    log_file_sink_t *s = log_file_flush(c);
    if (!c || !s || !text || !c->file_on.load(std::memory_order_relaxed) ||
        i32(level & LOG_LEVEL_MASK) > c->level.load(std::memory_order_relaxed))
        return 0;
    u32 kind;
    {
        std::lock_guard<std::mutex> g(s->mu);
        kind = s->path[0] ? s->kind : 0;
    }
    // A capture file holds records: the line becomes one, as a logged
    // line does (the record writer takes the sink's lock itself).
    if (kind == LOG_FILE_KIND_PCAP)
        return bsv_log_record_write_n(level & LOG_LEVEL_MASK, tag, nullptr, 0, func, text,
                                      u32(strlen(text)));
    return pl_nothrow<int>(-1, [&] {
        std::string line = func ? std::string(func) + "(): " : std::string();
        line += text;
        return log_file_write(s, level & LOG_LEVEL_MASK, tag, line.data(), u32(line.size()));
    });
}

int log_file_get_conf(log_ctx_t *ctx, log_file_conf_t *out)
{
    if (!out)
        return -1;
    *out = log_file_conf_t{};
    out->mode[0] = 'w';
    out->max_size = LOG_FILE_DEF_MAX_SIZE;
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return -1;
    log_file_sink_t *s = log_file_flush(c);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> g(s->mu);
    str_safecopy(out->name, sizeof(out->name), s->name);
    out->mode[0] = s->mode[0];
    out->max_size = s->max_size;
    return 0;
}

bool log_file_open_failed(log_ctx_t *ctx, char *path, u32 path_size, char *why, u32 why_size)
{
    log_file_sink_t *s = log_file_flush(ctx);
    if (!s)
        return false;
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->failed[0])
        return false;
    str_safecopy(path, path_size, s->failed);
    if (s->failed_why[0])
        str_safecopy(why, why_size, s->failed_why);
    else if (s->failed_errno != 0)
        os_errno_str(s->failed_errno, why, why_size);
    else
        str_safecopy(why, why_size, "");
    return true;
}

int log_get_conf(log_ctx_t *ctx, log_conf_t *out)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c || !out)
        return -1;
    *out = log_conf_t{};
    out->level = c->level.load(std::memory_order_relaxed);
    out->flags = c->flags.load(std::memory_order_relaxed);
    out->shell_on = c->shell_on.load(std::memory_order_relaxed);
    out->file_on = c->file_on.load(std::memory_order_relaxed);
    out->syslog_on = c->syslog_on.load(std::memory_order_relaxed);
    out->file = log_file_flush(c);
    out->file_name = out->file ? out->file->path : "";
    out->file_max_size = out->file ? out->file->max_size : 0;
    out->syslog = std::atomic_ref<log_net_sink_t *>(c->syslog).load(std::memory_order_acquire);
    out->bsv = std::atomic_ref<log_bsv_sink_t *>(c->bsv).load(std::memory_order_acquire);
    return 0;
}

char *log_conf_dump(log_ctx_t *ctx)
{
    log_conf_t conf;
    if (log_get_conf(ctx, &conf) != 0)
        return nullptr;
    // The path may change under another thread's open: copy it under the lock.
    char path[LOG_FILE_PATH_SIZE] = "";
    if (conf.file) {
        std::lock_guard<std::mutex> g(conf.file->mu);
        str_safecopy(path, sizeof(path), conf.file->path);
    }
    char qpath[LOG_FILE_PATH_SIZE + 2];
    url_text_t syslog_url, bsv_url;
    char q_syslog[URL_TEXT_SIZE + 2], q_bsv[URL_TEXT_SIZE + 2];
    {
        char raw[LOG_NET_URL_SIZE];
        copy_url(conf.syslog, raw, sizeof(raw));
        hide_url(raw, syslog_url);
        copy_url(conf.bsv, raw, sizeof(raw));
        hide_url(raw, bsv_url);
    }
    str_buf_t *b = str_buf_new();
    if (!b)
        return nullptr;
    int r = str_buf_printf(b,
                           "log_level=%s\n"
                           "log_shell_enale_out=%d\n"
                           "log_file_enale_out=%d\n"
                           "log_file_name=%s\n"
                           "log_file_max_size=%d\n"
                           "log_syslog_enale_out=%d\n"
                           "log_syslog_url=%s\n"
                           "log_bsvlog_url=%s\n",
                           log_level_name(u32(conf.level)), conf.shell_on, conf.file_on,
                           str_quote_sq_buf(path, qpath, sizeof(qpath)), int(conf.file_max_size),
                           conf.syslog_on, str_quote_sq_buf(syslog_url, q_syslog, sizeof(q_syslog)),
                           str_quote_sq_buf(bsv_url, q_bsv, sizeof(q_bsv)));
    if (r < 0) {
        str_buf_destroy(b);
        return nullptr;
    }
    return str_buf_free_str(b);
}

// ---------------------------------------------------------------------------
// Set-up from an ini section.

namespace
{

log_ctx_t *choose_ctx(int force, bool *global)
{
    *global = true;
    if (log_init_state() == 0)
        return log_ctx_get(nullptr);
    if (log_init_state() == 1 || force)
        return log_ctx_get(nullptr);
    *global = false;
    return log_ctx_new();
}

conf_t *load_file(const char *path)
{
    if (!path || !*path)
        return nullptr;
    if (path[0] != '/') {
        char exe[LOG_FILE_PATH_SIZE], full[LOG_FILE_PATH_SIZE];
        if (os_exe_get_dir(exe, sizeof(exe)) == 0 &&
            path_join(full, sizeof(full), exe, path) != nullptr && access(full, R_OK) == 0) {
            if (conf_t *conf = conf_load(full))
                return conf;
        }
    }
    return conf_load(path);
}

void *num_arg(u32 v)
{
    return reinterpret_cast<void *>(uintptr_t(v));
}

void *str_arg(const char *v)
{
    return const_cast<char *>(v);
}

void apply_bsv_key(log_ctx_t *c, const char *hex)
{
    u8 key[16];
    if (strlen(hex) != 32 || str_hex_decode(hex, 0, key, sizeof(key)) != int(sizeof(key)) ||
        bsv_net_set_key(key, sizeof(key)) != 0)
        log_write(c, LOG_WARN, "tag", __FILE__, __LINE__, __func__,
                  "log.bsv_key must be 32 hex digits: ignored\n");
    explicit_bzero(key, sizeof(key));
}

void apply_file_size(log_ctx_t *c, const char *v)
{
    const u64 size = str_parse_size(v);
    const int shown = size > u64(INT32_MAX) ? INT32_MAX : int(size);
    if (size < k_min_file_size) {
        log_write(c, LOG_WARN, "tag", __FILE__, __LINE__, __func__,
                  "log2_ioctl log.file_size=%d (must>=%d error)\n", shown, k_min_file_size);
        return;
    }
    log_dbg_printf("log2_ioctl log.file_size=%d\n", shown);
    (void)log2_ioctl(c, LOG_IOC_FILE_SIZE, num_arg(size > UINT32_MAX ? UINT32_MAX : u32(size)), 0);
}

enum show_t {
    SHOW_PLAIN,
    SHOW_URL,    // without credentials
    SHOW_SECRET, // "***"
    SHOW_NONE,
};

struct step_t {
    const char *key;
    u32 part; // LOG_CONF_*
    show_t show;
    void (*apply)(log_ctx_t *c, const char *v); // v is not empty
};

// In this order: the folder before the file, the file before its key. The
// mode, cap and key of the file output are only kept until a file opens.
const step_t k_steps[] = {
    {"debug", LOG_CONF_SETTINGS, SHOW_PLAIN,
     [](log_ctx_t *, const char *v) {
         if (strcmp(v, "1") == 0)
             log_dbg_set(1);
     }},
    {"level", LOG_CONF_SETTINGS, SHOW_PLAIN,
     [](log_ctx_t *c, const char *v) {
         if (!c->level_from_env)
             (void)log2_ioctl(c, LOG_IOC_LEVEL_STR, str_arg(v), 0);
     }},
    {"flags", LOG_CONF_SETTINGS, SHOW_PLAIN,
     [](log_ctx_t *c, const char *v) { (void)log2_ioctl(c, LOG_IOC_FLAGS_STR, str_arg(v), 0); }},
    {"syslog", LOG_CONF_SYSLOG, SHOW_URL,
     [](log_ctx_t *c, const char *v) {
         (void)log2_ioctl(c, LOG_IOC_SYSLOG_URL, str_arg(v), 0);
         (void)log2_ioctl(c, LOG_IOC_SYSLOG_ON, num_arg(1), 0);
     }},
    {"bsvlog", LOG_CONF_BSVLOG, SHOW_URL,
     [](log_ctx_t *c, const char *v) { (void)log2_ioctl(c, LOG_IOC_BSV_URL, str_arg(v), 0); }},
    {"bsv_key", LOG_CONF_SETTINGS, SHOW_SECRET, apply_bsv_key},
    {"file_dir", LOG_CONF_FILE, SHOW_PLAIN,
     [](log_ctx_t *c, const char *v) { (void)log2_ioctl(c, LOG_IOC_FILE_DIR, str_arg(v), 0); }},
    {"file_mode", LOG_CONF_SETTINGS, SHOW_NONE,
     [](log_ctx_t *c, const char *v) {
         log_file_sink_t *s = log_file_attach(c);
         if (s && log_file_set_mode(s, v) != 0)
             log_write(c, LOG_WARN, "tag", __FILE__, __LINE__, __func__,
                       "log.file_mode=%s: not a or w; the file's mode stays %s\n", v, s->mode);
     }},
    {"file", LOG_CONF_FILE, SHOW_PLAIN,
     [](log_ctx_t *c, const char *v) {
         (void)log2_ioctl(c, LOG_IOC_FILE_OPEN, str_arg(v), 0);
         (void)log2_ioctl(c, LOG_IOC_FILE_ON, num_arg(1), 0);
     }},
    {"max_num_file", LOG_CONF_FILE, SHOW_PLAIN,
     [](log_ctx_t *c, const char *v) {
         (void)log2_ioctl(c, LOG_IOC_FILE_NUM, num_arg(u32(str_atoi(v))), 0);
     }},
    {"key", LOG_CONF_SETTINGS, SHOW_SECRET,
     [](log_ctx_t *c, const char *v) { (void)log2_ioctl(c, LOG_IOC_FILE_KEY, str_arg(v), 0); }},
    {"file_size", LOG_CONF_SETTINGS, SHOW_PLAIN, apply_file_size},
};

void apply_section(log_ctx_t *c, conf_t *conf, const char *sec, u32 what)
{
    for (const step_t &st : k_steps) {
        if ((st.part & what) == 0)
            continue;
        const char *v = conf_get(conf, sec, st.key, "");
        if (!v)
            v = "";
        url_text_t url;
        switch (st.show) {
        case SHOW_PLAIN:
            log_dbg_printf("log.%s=%s\n", st.key, v);
            break;
        case SHOW_URL:
            log_dbg_printf("log.%s=%s\n", st.key, hide_url(v, url));
            break;
        case SHOW_SECRET:
            log_dbg_printf("log.%s=%s\n", st.key, *v ? "***" : "");
            break;
        case SHOW_NONE:
            break;
        }
        if (*v)
            st.apply(c, v);
    }
}

void apply_named_section(log_ctx_t *c, conf_t *conf, const char *name, u32 what)
{
    char sec[256] = "log";
    if (name && *name)
        (void)snprintf(sec, sizeof(sec), "log_%s", name);
    apply_section(c, conf, sec, what);
}

log_ctx_t *init_imp(const char *type, const char *text, const char *name, int force, u32 what)
{
    if (const char *env = getenv("KP_LOG_DBG"); env && strtol(env, nullptr, 0) != 0)
        log_dbg_set(1);
    bool global = true;
    log_ctx_t *c = choose_ctx(force, &global);
    if (!c)
        return nullptr;
    if (global)
        log_init_state_set(2);
    const bool is_file = type && strcmp(type, "ini_file") == 0;
    const bool is_str = type && strcmp(type, "ini_str") == 0;
    // An ini text may hold keys: only its size is printed.
    if (is_str)
        log_dbg_printf("ctx=%p conf=[%zu bytes]\n", static_cast<void *>(c),
                       text ? strlen(text) : 0);
    else
        log_dbg_printf("ctx=%p conf=[%s]\n", static_cast<void *>(c), text ? text : "");
    if (!is_file && !is_str) {
        log_dbg_printf("type [%s] error\n", type ? type : "");
        return c;
    }
    conf_t *conf =
        is_file ? load_file(text) : (text ? conf_open_string(text, CONF_TYPE_INI) : nullptr);
    if (!conf) {
        if (is_file)
            log_dbg_printf("conf_load [%s] failed\n", text ? text : "");
        else
            log_dbg_printf("conf_load_str [%zu bytes] failed\n", text ? strlen(text) : 0);
        return c;
    }
    apply_named_section(c, conf, name, what);
    (void)conf_close(conf);
    return c;
}

} // namespace

log_ctx_t *log2_init_imp(const char *type, const char *text, const char *name, int force)
{
    return init_imp(type, text, name, force, LOG_CONF_ALL);
}

log_ctx_t *log2_init_conf(conf_t *conf, const char *name)
{
    return log2_init_conf_part(conf, name, LOG_CONF_ALL);
}

log_ctx_t *log2_init_conf_part(conf_t *conf, const char *name, u32 what)
{
    if (const char *env = getenv("KP_LOG_DBG"); env && strtol(env, nullptr, 0) != 0)
        log_dbg_set(1);
    bool global = true;
    log_ctx_t *c = choose_ctx(0, &global);
    if (!c || !conf)
        return c;
    if (global)
        log_init_state_set(2);
    apply_named_section(c, conf, name, what);
    return c;
}

u32 log_conf_outputs(u32 given)
{
    u32 what = LOG_CONF_BSVLOG;
    if ((given & APP_LOG_GIVEN_FILE) == 0)
        what |= LOG_CONF_FILE;
    if ((given & APP_LOG_GIVEN_SYSLOG) == 0)
        what |= LOG_CONF_SYSLOG;
    return what;
}

int log2_apply_conf(log_ctx_t *ctx, conf_t *conf, const char *name, u32 what)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return -1;
    if (conf)
        apply_named_section(c, conf, name, what);
    return 0;
}

log_ctx_t *log2_init_file(const char *path, const char *name)
{
    return log2_init_imp("ini_file", path, name, 0);
}

log_ctx_t *log2_init_str(const char *text, const char *name)
{
    return log2_init_imp("ini_str", text, name, 1);
}

// ---------------------------------------------------------------------------
// "log.level"

namespace
{

int level_get(char *buf, u32 size)
{
    str_safecopy(buf, size, log_get_level_str(nullptr));
    return 0;
}

int level_set(const char *value, char *reply)
{
    // The name is checked here, not by the level lookup: that one writes its
    // complaint to the process's standard error, and the reply goes to the
    // session that asked.
    for (u32 l = LOG_CRIT; value != nullptr && l <= LOG_VERB; l++)
        if (strcmp(log_level_name(l), value) == 0)
            return log_set_level(nullptr, int(l));
    snprintf(reply, DVAR_REPLY_SIZE, "invalid level [%s]: one of %s", value ? value : "",
             LOG_LEVEL_NAMES);
    return -1;
}

dvar_t g_level_var = {
    "log.level", DVAR_KIND_ENUM, LOG_LEVEL_NAMES, "Set log output level", level_set, level_get, {},
};

} // namespace

int log_dvar_register(dvar_mgr_t *reg)
{
    if (!reg)
        return -1;
    // Once per registry: the shells keep one for the process.
    if (dvar_mgr_exists(reg, g_level_var.name))
        return 0;
    return dvar_mgr_add(reg, &g_level_var);
}

// ---------------------------------------------------------------------------
// Helpers

int log_hexdump_str(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                    const char *func, const void *data, int len, const char *title)
{
    const int saved = errno;
    u32 n = 0;
    if (data)
        n = len < 0 ? u32(strlen(static_cast<const char *>(data))) : u32(len);
    pl_unique<char, os_free> dump(n ? mem_hexdump_str(data, n) : nullptr);
    (void)log_write(ctx, level, tag, file, line, func, "%s%s", title ? title : "",
                    dump ? dump.get() : "");
    errno = saved;
    return 0;
}

int log_hexdump(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                const char *func, const void *data, int len, const char *fmt, ...)
{
    const int saved = errno;
    char title[8192] = "";
    if (fmt) {
        va_list va;
        va_start(va, fmt);
        (void)vsnprintf(title, sizeof(title), fmt, va);
        va_end(va);
    }
    errno = saved;
    return log_hexdump_str(ctx, level, tag, file, line, func, data, len, title);
}

namespace
{

// Calls fn(piece, n) for each line of text, long lines in LOG_LINES_CUT pieces.
template <typename Fn> void each_piece(const char *text, int len, Fn fn)
{
    if (!text)
        return;
    const size_t total = len < 0 ? strlen(text) : size_t(len);
    size_t at = 0;
    while (at < total) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', total - at));
        const size_t end = nl ? size_t(nl - text) : total;
        size_t from = at;
        do {
            const size_t n = end - from > LOG_LINES_CUT ? LOG_LINES_CUT : end - from;
            fn(text + from, n);
            from += n;
        } while (from < end);
        at = end + 1;
    }
}

} // namespace

int log_write_lines(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                    const char *func, const char *text, int len)
{
    const int saved = errno;
    each_piece(text, len, [&](const char *p, size_t n) {
        char piece[LOG_LINES_CUT + 1];
        memcpy(piece, p, n);
        piece[n] = '\0';
        (void)log_write_str(ctx, level, tag, file, line, func, piece);
    });
    errno = saved;
    return 0;
}

int log_print_lines(log_ctx_t *ctx, const char *text, int len)
{
    (void)ctx;
    const int saved = errno;
    each_piece(text, len, [&](const char *p, size_t n) {
        char piece[LOG_LINES_CUT + 2];
        memcpy(piece, p, n);
        piece[n] = '\n';
        (void)log_stderr_write(piece, u32(n + 1));
    });
    errno = saved;
    return 0;
}

void log_keep_start_lines(log_ctx_t *ctx, int on)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return;
    if (!on) {
        log_file_keep_early(log_file_flush(c), 0);
        log_net_keep_early(std::atomic_ref<log_net_sink_t *>(c->syslog).load(), 0);
        return;
    }
    // The file first: its row counts its losses before syslog stops.
    log_file_keep_early(log_file_attach(c), LOG_FILE_EARLY_MAX);
    log_net_keep_early(log_net_attach(c), LOG_NET_EARLY_MAX);
}

// ---------------------------------------------------------------------------

namespace
{

// The context the frame's set-up chose, for its outputs.
std::atomic<log_ctx_t *> g_app_ctx{nullptr};

int app_init_file(const char *path, const char *name)
{
    log_ctx_t *c = init_imp("ini_file", path, name, 0, LOG_CONF_SETTINGS);
    g_app_ctx.store(c);
    log_keep_start_lines(c, 1);
    return c ? 0 : -1;
}

// The file is read again: the frame keeps no configuration of its own.
int app_open_outputs(const char *path, const char *name, u32 given)
{
    pl_unique<conf_t, conf_close> conf(load_file(path));
    int rc = 0;
    if (conf)
        rc = log2_apply_conf(g_app_ctx.load(), conf.get(), name, log_conf_outputs(given));
    log_keep_start_lines(g_app_ctx.load(), 0);
    return rc;
}

// The frame's own codes: -o and -n. A syslog receiver that is no receiver
// is refused in one line, as the section's is; a check ends at that.
int app_ioctl(log_ctx_t *ctx, u32 code, void *arg, u32 len)
{
    if ((code == LOG_IOC_SYSLOG_URL || code == LOG_IOC_SYSLOG_CHK) && arg) {
        char why[256] = "";
        if (log_net_url_judge(arg_str(arg), LOG_NET_URL_SYSLOG, why, sizeof(why)) != 0) {
            url_text_t shown;
            LOGE("-n ([log] syslog): [%s] is no receiver: %s; write %s\n",
                 log_net_url_shown(arg_str(arg), shown), why, LOG_NET_SYSLOG_HINT);
            errno = EINVAL;
            return -1;
        }
        if (code == LOG_IOC_SYSLOG_CHK)
            return 0;
    }
    return log2_ioctl(ctx, code, arg, len);
}

const app_log_ops_t k_app_ops = {app_init_file, app_ioctl, log_set_level_str, app_open_outputs};

} // namespace

const app_log_ops_t *log_setup_app_ops(void)
{
    return &k_app_ops;
}
