#include "libpal/utils/pl_speed.h"

#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_safe.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace
{

constexpr u32 k_line_max = 128;

// The percentage done, and its text: "12.34% " below the total, "100% " at
// or past it, "" (and 100) without a total.
double percent_of(const speed_t *s, char *text, u32 size)
{
    text[0] = '\0';
    if (s->total == 0)
        return 100.0;
    if (s->all < s->total) {
        const double p = double(s->all) / double(s->total) * 100.0;
        str_sprintf_s2(text, size, "%.2f%% ", p);
        return p;
    }
    str_sprintf_s2(text, size, "100%% ");
    return 100.0;
}

void draw(speed_t *s)
{
    char pct[32], a[32], b[32];
    const double p = percent_of(s, pct, sizeof(pct));
    char line[k_line_max + 1];
    switch (s->mode) {
    case SPEED_BYTES:
        str_sprintf_s2(line, sizeof(line), "\r%sall=%llubytes (%s) avg=%s now=%s", pct,
                       (unsigned long long)s->all, str_fmt_size(s->all, 0),
                       str_fmt_speed(s->avg_speed, a, sizeof(a)),
                       str_fmt_speed(s->now_speed, b, sizeof(b)));
        break;
    case SPEED_BAR: {
        char bar[51];
        const int fill = std::clamp(int(p * 0.5), 0, 50);
        memset(bar, '=', size_t(fill));
        memset(bar + fill, ' ', size_t(50 - fill));
        bar[50] = '\0';
        str_sprintf_s2(line, sizeof(line), "\r%s %s [%s] %s", str_fmt_size(s->total, 0),
                       str_fmt_speed(s->now_speed, a, sizeof(a)), bar, pct);
        break;
    }
    case SPEED_COUNT:
    case SPEED_POSITION:
        str_sprintf_s2(line, sizeof(line), "\r%sall=%llu (%s) speed=%llu B/S (%s)", pct,
                       (unsigned long long)s->all, str_fmt_count_units(s->all, a, sizeof(a)),
                       (unsigned long long)s->now_speed,
                       str_fmt_count_units(u64(s->now_speed), b, sizeof(b)));
        break;
    default:
        LOGC("mode error\n");
        return;
    }
    if (s->suffix != nullptr)
        str_safecat(line, sizeof(line), s->suffix);
    u32 len = u32(strlen(line));
    // Blanks over what is left of a longer previous line.
    const u32 n = std::max(len, std::min(s->line_len, k_line_max));
    memset(line + len, ' ', n - len);
    line[n] = '\0';
    ssize_t w;
    do {
        w = write(s->out_fd, line, n);
    } while (w < 0 && errno == EINTR);
    s->line_len = len;
}

// Counts n, and once a second (or when forced) computes the speeds and, with
// draw, redraws the line.
void show(speed_t *s, u64 n, bool force, bool draw_line)
{
    if (s->mode == SPEED_POSITION) {
        // A position behind the last one reached is stale.
        if (n < s->all)
            return;
        s->delta += n - s->all;
        s->all = n;
    } else {
        s->delta += n;
        s->all += n;
    }
    const u64 now = s->clock_ms();
    if (s->last_ms == 0)
        s->last_ms = now;
    else if (now - s->last_ms < 1000 && !force)
        return;
    const double total_s = std::max(double(now - s->start_ms) / 1000.0, 1.0);
    const double elapsed = now == s->last_ms ? 1.0 : double(now - s->last_ms) / 1000.0;
    s->avg_speed = double(s->all) / total_s;
    s->now_speed = double(s->delta) / elapsed;
    s->max_speed = std::max(s->max_speed, s->now_speed);
    s->min_speed = s->min_speed == 0 ? s->now_speed : std::min(s->min_speed, s->now_speed);
    s->delta = 0;
    s->last_ms = now;
    if (draw_line)
        draw(s);
}

// The text of a speed in the meter's unit: a byte rate or a count.
const char *speed_text(double v, char *out, u32 size, bool counts)
{
    if (counts)
        return str_fmt_count_units(u64(v), out, size);
    return str_fmt_speed(v, out, size);
}

} // namespace

speed_t *speed_new(const speed_param_t *param)
{
    if (param == nullptr)
        return nullptr;
    auto *s = static_cast<speed_t *>(calloc(1, sizeof(speed_t)));
    if (s == nullptr)
        return nullptr;
    s->mode = param->mode == 0 ? u32(SPEED_BYTES) : param->mode;
    s->suffix = param->suffix;
    s->total = param->total;
    s->clock_ms = os_clock_ms;
    s->out_fd = STDOUT_FILENO;
    s->lock = mutex_malloc();
    if (s->lock == nullptr) {
        free(s);
        return nullptr;
    }
    speed_reset(s);
    return s;
}

void speed_reset(speed_t *s)
{
    if (s == nullptr)
        return;
    pl_mutex_guard g(s->lock);
    s->all = s->delta = 0;
    s->last_ms = 0;
    s->max_speed = s->min_speed = s->now_speed = s->avg_speed = 0;
    s->line_len = 0;
    s->start_ms = s->clock_ms();
}

void speed_update(speed_t *s, u64 n)
{
    if (s == nullptr)
        return;
    pl_mutex_guard g(s->lock);
    show(s, n, false, true);
}

void speed_add(speed_t *s, u64 n)
{
    if (s == nullptr)
        return;
    pl_mutex_guard g(s->lock);
    show(s, n, false, false);
}

void speed_flush(speed_t *s)
{
    if (s == nullptr)
        return;
    pl_mutex_guard g(s->lock);
    // A position meter stays where it is: 0 would be a position behind it.
    show(s, s->mode == SPEED_POSITION ? s->all : 0, true, true);
}

void speed_free(speed_t *s)
{
    if (s == nullptr)
        return;
    if (s->line_len != 0) {
        speed_flush(s);
        ssize_t w;
        do {
            w = write(s->out_fd, "\n", 1);
        } while (w < 0 && errno == EINTR);
    }
    mutex_free(s->lock);
    free(s);
}

const char *speed_now_text(speed_t *s)
{
    if (s == nullptr)
        return "";
    pl_mutex_guard g(s->lock);
    if (s->clock_ms() - s->last_ms > 2000)
        str_sprintf_s2(s->now_text, sizeof(s->now_text), "0");
    else if (s->mode == SPEED_BYTES || s->mode == SPEED_COUNT || s->mode == SPEED_POSITION)
        speed_text(s->now_speed, s->now_text, sizeof(s->now_text), s->mode != SPEED_BYTES);
    return s->now_text;
}

const char *speed_max_text(speed_t *s)
{
    if (s == nullptr)
        return "";
    pl_mutex_guard g(s->lock);
    if (s->mode == SPEED_BYTES || s->mode == SPEED_COUNT)
        speed_text(s->max_speed, s->max_text, sizeof(s->max_text), s->mode == SPEED_COUNT);
    return s->max_text;
}

const char *speed_avg_text(speed_t *s)
{
    if (s == nullptr)
        return "";
    pl_mutex_guard g(s->lock);
    if (s->mode == SPEED_BYTES || s->mode == SPEED_COUNT)
        speed_text(s->avg_speed, s->avg_text, sizeof(s->avg_text), s->mode == SPEED_COUNT);
    return s->avg_text;
}

const char *speed_summary_text(speed_t *s)
{
    if (s == nullptr)
        return "";
    pl_mutex_guard g(s->lock);
    s->summary_text[0] = '\0';
    if (s->mode == SPEED_BYTES || s->mode == SPEED_BAR) {
        char a[32], mn[32], mx[32];
        str_sprintf_s2(s->summary_text, sizeof(s->summary_text),
                       "all=%llubytes (%s) avg=%s min=%s max=%s", (unsigned long long)s->all,
                       str_fmt_size(s->all, 0), str_fmt_speed(s->avg_speed, a, sizeof(a)),
                       str_fmt_speed(s->min_speed, mn, sizeof(mn)),
                       str_fmt_speed(s->max_speed, mx, sizeof(mx)));
    }
    return s->summary_text;
}

int var_int_check(int value, const char *name, int min, int max, int fix)
{
    if (value < min) {
        if (name != nullptr)
            LOGW("[%s]=%d < min=%d fix=%d", name, value, min, fix);
        return fix;
    }
    if (max != 0 && value > max) {
        if (name != nullptr)
            LOGW("[%s]=%d > max=%d fix=%d", name, value, max, fix);
        return fix;
    }
    return value;
}
