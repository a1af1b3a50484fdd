// The live log reader: records of the "log" type back into text lines.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "bsv_internal.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "liblog/log.h"

struct bsv_log_reader_t {
    bsv_reader_t *rd;
    bsv_value_t *val;
    u8 buf[4096];
    u32 fill;
    u32 pos;
};

bsv_log_reader_t *bsv_open_log(void)
{
    char err[BSV_ERR_SIZE] = "";
    bsv_reader_t *rd = bsv_open("log", err);
    if (rd == nullptr) {
        LOGE("bsv_open(log), error: %s\n", err);
        return nullptr;
    }
    bsv_type_info_t info;
    bsv_get_type_info(rd, &info);
    bsv_value_t *val = bsv_value_init(info.type_str, info.big_endian);
    if (val == nullptr) {
        LOGE("bsv_value_init(log) [%s], failed\n", info.type_str);
        bsv_close(rd);
        return nullptr;
    }
    auto *h = static_cast<bsv_log_reader_t *>(os_calloc(1, sizeof(bsv_log_reader_t)));
    if (h == nullptr) {
        bsv_value_exit(val);
        bsv_close(rd);
        return nullptr;
    }
    h->rd = rd;
    h->val = val;
    bsv_reader_start(rd);
    return h;
}

int bsv_read_raw_log(bsv_log_reader_t *h, const void **rec)
{
    chk_assert_msg(h != nullptr, "h != NULL", -1);
    for (int pass = 0; pass < 2; ++pass) {
        rbuf_blocks_cursor_t cur = {h->buf, h->fill, h->pos};
        u32 len = 0;
        if (void *p = rbuf_blocks_next(&cur, &len)) {
            h->pos = cur.off;
            if (rec)
                *rec = p;
            return int(len);
        }
        if (pass == 1)
            break;
        const int n = bsv_read_raw(h->rd, h->buf, sizeof(h->buf));
        h->pos = 0;
        h->fill = n > 0 ? u32(n) : 0;
        if (n <= 0)
            break;
    }
    return 0;
}

int bsv_read_log(bsv_log_reader_t *h, int *log_level, char *buf, u32 size)
{
    chk_assert_msg(h != nullptr, "h != NULL", -1);
    chk_assert_msg(log_level != nullptr, "log_level != NULL", -1);
    if (buf == nullptr || size == 0)
        return -1;
    for (;;) {
        const void *rec = nullptr;
        const int n = bsv_read_raw_log(h, &rec);
        if (n <= 0)
            return n;
        bsv_log_t r;
        if (bsv_log_record_parse(h->val, rec, u32(n), &r) != 0)
            continue; // not a whole log record: skipped
        struct tm tm = {};
        const time_t sec = time_t(r.sec);
        localtime_r(&sec, &tm);
        *log_level = r.level;
        const int w =
            snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): %s",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     int(r.usec / 1000), log_level_prefix(r.level), int(r.pid), r.tid_name, r.tag,
                     r.func, r.msg);
        if (w < 0)
            return -1;
        return u32(w) < size ? w : int(size - 1);
    }
}

int bsv_close_log(bsv_log_reader_t *h)
{
    if (h == nullptr)
        return -1;
    bsv_close(h->rd);
    bsv_value_exit(h->val);
    os_free(h);
    return 0;
}

char *bsv_log_stats(bsv_log_reader_t *h)
{
    rbuf_stat_t st;
    if (h == nullptr || bsv_ring_stats(h->rd, &st) != 0)
        return nullptr;
    char text[512];
    snprintf(text, sizeof(text),
             "write_byte=%lli\nread_byte=%lli\ndrop_byte=%lli\nwrite_count=%lli\nread_count=%lli\n"
             "drop_count=%lli\n",
             (long long)st.write_bytes, (long long)st.read_bytes, (long long)st.drop_bytes,
             (long long)st.writes, (long long)st.reads, (long long)st.drops);
    return os_strdup(text);
}

bsv_reader_t *bsv_log_reader(bsv_log_reader_t *h)
{
    return h ? h->rd : nullptr;
}
