// Log records: built from every accepted message of the logger.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "bsv_internal.h"
#include "libbsv/bsv_net.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/os/os_thread_name.h"
#include "liblog/log.h"
#include "liblog/log_out.h"

namespace
{

constexpr bool k_host_big = !PL_HOST_LITTLE_ENDIAN;

int system_clock(struct timespec *ts)
{
    return clock_gettime(CLOCK_REALTIME, ts);
}

std::atomic<bsv_clock_fn> g_clock{system_clock};

// The log type of the host's byte order; only its registration changes.
bsv_type_t g_log = {
    .name = "log",
    .type_str = BSV_LOG_TYPE_STR,
    .type_id = k_host_big ? BSV_TYPE_LOG_BE : BSV_TYPE_LOG_LE,
    .big_endian = k_host_big ? 1u : 0u,
    .block_size = BSV_LOG_BLOCK,
    .max_readers = BSV_LOG_READERS,
    .reader_count = 0,
    .readers = nullptr,
    .net_sender = nullptr,
    .net_arg = nullptr,
    .record_hook = nullptr,
    .hook_arg = nullptr,
    .registered = 0,
    .prefix_len = sizeof(BSV_SRC_PREFIX) - 1,
};
std::mutex g_log_reg;
// Shared around a callback's call, exclusive in its setter: once a setter
// returns, no call of the old callback is still running.
std::shared_mutex g_cb;
// Set while this thread runs a callback.
thread_local int t_in_cb;

std::atomic<u32> g_app_ver{KP_BSV_VER_ID};
std::atomic<u16> g_app_id{1};

void row_record(log_ctx_t *, const log_line_t *ln)
{
    bsv_log_record_write_n(ln->word, ln->tag, ln->file, ln->line_no, ln->func, ln->msg,
                           ln->msg_len);
}

void row_exit(void)
{
    bsv_exit();
}

const log_output_t k_row = {"bsv", nullptr, row_record, nullptr, row_exit};

int write_imp(u32 word, const char *tag, const char *file, int line, const char *func,
              const char *msg, u32 msg_len)
{
    // The record code's own messages would loop back into it.
    if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0))
        return 0;
    // A message logged under the registry mutex or from a callback (by the
    // rule language, the ring, a sender) would take those locks again.
    if (bsv_reg_held() || t_in_cb)
        return 0;
    if (bsv_reg_log() != 0)
        return -1;
    const size_t plen = g_log.prefix_len;
    if (file && strncmp(file, BSV_SRC_PREFIX, plen) == 0)
        file += plen;

    char tid_name[64];
    os_thread_name_get(tid_name, sizeof(tid_name));
    struct timespec ts = {};
    g_clock.load(std::memory_order_acquire)(&ts);
    const bsv_log_texts_t t = {tag, tid_name, file, line, func, msg, msg_len};
    u8 rec[BSV_LOG_REC_MAX];
    const int n = bsv_log_record_build(rec, sizeof(rec), 0, &ts, os_getpid(), os_gettid(),
                                       word & LOG_LEVEL_MASK, &t);
    if (n < 0)
        return -1;
    {
        std::shared_lock<std::shared_mutex> g(g_cb);
        ++t_in_cb;
        if (g_log.net_sender && (word & (LOG_F_BSVNET | LOG_F_BSVONLY))) {
            u8 pkt[BSV_NET_PKT_MAX];
            const int pn = bsv_session_packet_build(pkt, 0, rec, u32(n));
            if (pn > 0)
                g_log.net_sender(word, pkt, u32(pn), g_log.net_arg);
        }
        if (g_log.record_hook)
            g_log.record_hook(word, rec, u32(n), g_log.hook_arg);
        --t_in_cb;
    }
    bsv_type_write(&g_log, rec, u32(n));
    return 0;
}

} // namespace

bsv_clock_fn bsv_set_clock(bsv_clock_fn fn)
{
    return g_clock.exchange(fn ? fn : system_clock, std::memory_order_acq_rel);
}

int bsv_log_record_build(void *buf, u32 size, int kernel, const struct timespec *ts, u32 pid,
                         u32 tid, u32 level, const bsv_log_texts_t *t)
{
    const u32 fixed = kernel ? BSV_KLOG_FIXED : BSV_LOG_FIXED;
    constexpr u32 k_texts = 6;
    if (buf == nullptr || ts == nullptr || t == nullptr || size < fixed + k_texts)
        return -1;
    u8 *p = static_cast<u8 *>(buf);
    const bool big = kernel ? false : k_host_big;
    pl_put_uint(p, 8, big, u64(ts->tv_sec));
    pl_put_uint(p + 8, 4, big, u32(ts->tv_nsec / 1000));
    pl_put_uint(p + 12, 4, big, pid);
    pl_put_uint(p + 16, 4, big, tid);
    u32 off = 20;
    if (kernel) {
        pl_put_uint(p + 20, 2, big, 1); // cpu_num
        p[22] = 2;                      // irql
        off = 23;
    }
    p[off++] = u8(level);

    char line[16];
    snprintf(line, sizeof(line), "%d", t->line);
    const char *texts[k_texts] = {t->tag, t->tid_name, t->file, line, t->func, t->msg};
    const u32 end = std::min(size, fixed + BSV_LOG_TEXT_MAX);
    for (u32 i = 0; i < k_texts; ++i) {
        const char *s = texts[i] ? texts[i] : "";
        // A message is not NUL-ended; a NUL inside it would shift the fields.
        const size_t n = i == k_texts - 1 && texts[i] ? strnlen(s, t->msg_len) : strlen(s);
        // Room for this text's NUL and one byte for each text after it: a cut
        // text keeps every later field present.
        const u32 room = end - off - (k_texts - i);
        const u32 take = u32(std::min<size_t>(n, room));
        memcpy(p + off, s, take);
        off += take;
        p[off++] = '\0';
    }
    return int(off);
}

int bsv_reg_log(void)
{
    if (__atomic_load_n(&g_log.registered, __ATOMIC_ACQUIRE))
        return 0;
    std::lock_guard<std::mutex> g(g_log_reg);
    if (__atomic_load_n(&g_log.registered, __ATOMIC_ACQUIRE))
        return 0;
    LOGV("==>\n");
    if (bsv_type_register(&g_log) != 0)
        return -1;
    __atomic_store_n(&g_log.registered, 1u, __ATOMIC_RELEASE);
    (void)log_output_add(&k_row);
    return 0;
}

int bsv_get_log_type(void)
{
    bsv_reg_log();
    return int(g_log.type_id);
}

int bsv_log_attach(void)
{
    if (bsv_reg_log() != 0)
        return -1;
    // Already in the table counts as attached.
    (void)log_output_add(&k_row);
    return 0;
}

int bsv_log_record_write(u32 word, const char *tag, const char *file, int line, const char *func,
                         const char *msg)
{
    return write_imp(word, tag, file, line, func, msg, msg ? u32(strlen(msg)) : 0);
}

int bsv_log_record_write_n(u32 word, const char *tag, const char *file, int line, const char *func,
                           const char *msg, u32 msg_len)
{
    return write_imp(word, tag, file, line, func, msg, msg_len);
}

int bsv_set_net_sender(bsv_net_sender_fn fn, void *arg)
{
    // The key is read from the environment here, where a warning can still
    // be logged (inside the record writer it would be dropped).
    bsv_net_crypt(nullptr, 0);
    if (fn)
        bsv_reg_log();
    std::unique_lock<std::shared_mutex> g(g_cb);
    g_log.net_sender = fn;
    g_log.net_arg = fn ? arg : nullptr;
    return 0;
}

int bsv_set_record_hook(bsv_record_hook_fn fn, void *arg)
{
    if (fn)
        bsv_reg_log();
    std::unique_lock<std::shared_mutex> g(g_cb);
    g_log.record_hook = fn;
    g_log.hook_arg = fn ? arg : nullptr;
    return 0;
}

int bsv_kernel_record_write(void *buf, u32 level, const char *tag, const char *file, int line,
                            const char *func, const char *msg)
{
    char tid_name[64];
    os_thread_name_get(tid_name, sizeof(tid_name));
    struct timespec ts = {};
    g_clock.load(std::memory_order_acquire)(&ts);
    const bsv_log_texts_t t = {tag, tid_name, file, line, func, msg, msg ? u32(strlen(msg)) : 0};
    return bsv_log_record_build(buf, BSV_KLOG_REC_MAX, 1, &ts, os_getpid(), os_gettid(),
                                level & LOG_LEVEL_MASK, &t);
}

namespace
{

int parse_imp(bsv_value_t *desc, const void *rec, u32 len, bsv_log_t *out, bool kernel)
{
    const int fixed = kernel ? 7 : 5;
    if (desc == nullptr || rec == nullptr || out == nullptr ||
        bsv_value_get_count(desc) != fixed + 6 || desc->first_str != fixed)
        return -1;
    *out = {};
    if (len < u32(kernel ? BSV_KLOG_FIXED : BSV_LOG_FIXED))
        return -1;
    out->sec = bsv_value_get_u64(desc, rec, len, 0);
    out->usec = bsv_value_get_u32(desc, rec, len, 1);
    out->pid = bsv_value_get_u32(desc, rec, len, 2);
    out->tid = bsv_value_get_u32(desc, rec, len, 3);
    if (kernel) {
        out->cpu_num = bsv_value_get_u16(desc, rec, len, 4);
        out->irql = bsv_value_get_u8(desc, rec, len, 5);
    }
    out->level = bsv_value_get_u8(desc, rec, len, fixed - 1);
    const char **texts[6] = {&out->tag,  &out->tid_name, &out->file,
                             &out->line, &out->func,     &out->msg};
    for (int i = 0; i < 6; ++i) {
        *texts[i] = bsv_value_get_str(desc, rec, len, fixed + i);
        if (*texts[i] == nullptr)
            return -1;
    }
    return 0;
}

} // namespace

int bsv_log_record_parse(bsv_value_t *desc, const void *rec, u32 len, bsv_log_t *out)
{
    return parse_imp(desc, rec, len, out, false);
}

int bsv_kernel_record_parse(bsv_value_t *desc, const void *rec, u32 len, bsv_log_t *out)
{
    return parse_imp(desc, rec, len, out, true);
}

void bsv_set_app_ident(const char *name, u32 ver_id)
{
    g_app_id.store(u16(bsv_tool_id(name)), std::memory_order_relaxed);
    g_app_ver.store(ver_id, std::memory_order_relaxed);
}

u16 bsv_app_id(void)
{
    return g_app_id.load(std::memory_order_relaxed);
}

u32 bsv_app_ver(void)
{
    return g_app_ver.load(std::memory_order_relaxed);
}
