// What a receiver says about itself in the log file.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "liblog/log_ctx.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_net.h"
#include "log_net_internal.h"
#include "log_note.h"
#include "libpal/string/str_safe.h"

namespace
{

std::atomic<u32> g_quiet_ms{LOG_NET_QUIET_MS};
std::atomic<u32> g_settle_ms{LOG_NET_SETTLE_MS};
std::atomic<u32> g_count_ms{LOG_NET_COUNT_MS};

// The count of lines lost since the last count, into out; `then` follows
// the cause ("" or "; it takes them again"). The count starts anew.
void say_lost(log_net_health_t *h, const char *then, char *out, u32 size)
{
    snprintf(out, size, "%llu log line%s lost: the %s receiver [%s] did not take them (%s)%s",
             static_cast<unsigned long long>(h->lost), h->lost == 1 ? "" : "s", h->what, h->url,
             h->cause, then);
    h->lost = 0;
}

} // namespace

void log_net_set_times(u32 quiet_ms, u32 settle_ms, u32 count_ms)
{
    if (quiet_ms)
        g_quiet_ms.store(quiet_ms);
    if (settle_ms)
        g_settle_ms.store(settle_ms);
    if (count_ms)
        g_count_ms.store(count_ms);
}

void log_net_health_init(log_net_health_t *h, const char *what, const char *url, u64 now_ms)
{
    *h = log_net_health_t{};
    h->what = what;
    str_copy_trunc(h->url, url, sizeof(h->url));
    h->quiet_until_ms = now_ms + g_quiet_ms.load();
    h->settle_ms = g_settle_ms.load();
    h->count_ms = g_count_ms.load();
}

void log_net_health_bad(log_net_health_t *h, u64 lines, const char *cause, u64 now_ms, bool quiet)
{
    (void)now_ms;
    h->lost += lines;
    str_copy_trunc(h->cause, cause, sizeof(h->cause));
    if (!h->down_said) {
        h->failed = true;
        h->failed_quiet = quiet;
    }
    h->good = 0;
    h->good_since_ms = 0;
}

void log_net_health_lost(log_net_health_t *h, u64 lines, const char *cause)
{
    h->lost += lines;
    if (!h->down_said)
        str_copy_trunc(h->cause, cause, sizeof(h->cause));
}

void log_net_health_good(log_net_health_t *h, u64 now_ms)
{
    if (h->good++ == 0)
        h->good_since_ms = now_ms;
}

void log_net_health_said(log_net_health_t *h, const char *cause)
{
    str_copy_trunc(h->cause, cause, sizeof(h->cause));
    h->down_said = true;
    h->failed = false;
    h->next_count_ms = h->quiet_until_ms + h->count_ms;
}

bool log_net_health_note(log_net_health_t *h, u64 now_ms, char *out, u32 size, bool *terminal)
{
    *terminal = true;
    if (!h->down_said && h->failed) {
        if (h->failed_quiet && now_ms < h->quiet_until_ms)
            return false;
        snprintf(out, size,
                 "the %s receiver [%s] does not take lines (%s): they are dropped and counted "
                 "until it does again",
                 h->what, h->url, h->cause);
        h->down_said = true;
        h->failed = false;
        h->next_count_ms = now_ms + h->count_ms;
        return true;
    }
    if (!h->down_said)
        return false;
    if (h->good >= 2 && now_ms >= h->good_since_ms + h->settle_ms) {
        if (h->lost)
            say_lost(h, "; it takes them again", out, size);
        else
            snprintf(out, size, "the %s receiver [%s] takes lines again", h->what, h->url);
        h->down_said = false;
        return true;
    }
    if (h->lost && now_ms >= h->next_count_ms) {
        *terminal = false;
        say_lost(h, "", out, size);
        h->next_count_ms = now_ms + h->count_ms;
        return true;
    }
    return false;
}

u64 log_net_health_due(const log_net_health_t *h)
{
    if (!h->down_said)
        return h->failed ? h->quiet_until_ms : 0;
    u64 due = h->lost ? h->next_count_ms : 0;
    if (h->good >= 2) {
        const u64 settled = h->good_since_ms + h->settle_ms;
        if (due == 0 || settled < due)
            due = settled;
    }
    return due;
}

bool log_net_health_final(log_net_health_t *h, char *out, u32 size)
{
    if (!h->lost)
        return false;
    say_lost(h, "", out, size);
    return true;
}

void log_net_note(log_ctx_t *ctx, bool terminal, const char *text)
{
    log_note_to(ctx, LOG_NOTE_FILE | (terminal ? LOG_NOTE_TERM : 0u), text);
}

void log_note_to(log_ctx_t *ctx, u32 to, const char *text)
{
    if (ctx && (to & LOG_NOTE_FILE))
        (void)log_file_note_ctx(ctx, text);
    if (ctx && (to & LOG_NOTE_SYSLOG) && ctx->syslog_on.load(std::memory_order_relaxed))
        (void)syslog_note(std::atomic_ref<log_net_sink_t *>(ctx->syslog).load(), text);
    // Without a context standard error is the only place there is.
    if (ctx && (!(to & LOG_NOTE_TERM) || !ctx->shell_on.load(std::memory_order_relaxed)))
        return;
    // One write: the line is not split by the console's.
    char line[1024];
    const int n = snprintf(line, sizeof(line), "%s\n", text);
    if (n > 0)
        (void)log_stderr_write(line, size_t(n) < sizeof(line) ? u32(n) : u32(sizeof(line) - 1));
}
