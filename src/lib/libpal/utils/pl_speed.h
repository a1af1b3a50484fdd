// A meter for long transfers: average, current and peak speed, and one
// progress line on standard output redrawn at most once a second. Beside it,
// the range check of integer settings.
#pragma once

#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_types.h"

enum speed_mode_t : u32 {
    SPEED_BYTES = 1,    // sizes and byte rates
    SPEED_COUNT = 2,    // counts
    SPEED_POSITION = 3, // counts; each update gives the position reached
    SPEED_BAR = 4,      // a bar of the percentage done
};

typedef struct speed_param_t {
    u32 mode;           // speed_mode_t; 0 means SPEED_BYTES
    u64 total;          // expected total, 0 when unknown
    const char *suffix; // appended to every line, or NULL
} speed_param_t;

typedef struct speed_t {
    u32 mode;
    const char *suffix;
    u64 total;
    u64 all;      // so far
    u64 delta;    // since the last computation (SPEED_POSITION: the last position)
    u64 start_ms; // clock at creation or reset
    u64 last_ms;  // clock at the last computation, 0 before the first
    double max_speed;
    double min_speed; // 0 until the first interval
    double now_speed;
    double avg_speed;
    char max_text[32];
    char now_text[32];
    char avg_text[32];
    char summary_text[128];
    u32 line_len; // of the last line written, 0 when none was
    mutex_t *lock;
    // Where the time comes from and where lines go: os_clock_ms and
    // standard output unless a test replaces them.
    u64 (*clock_ms)(void);
    int out_fd;
} speed_t;

[[nodiscard]] speed_t *speed_new(const speed_param_t *param);
// Counters, speeds and line length back to 0; the start is now.
void speed_reset(speed_t *s);
// Counts n (SPEED_POSITION: reaches position n) and redraws when a second
// has passed since the last computation.
void speed_update(speed_t *s, u64 n);
// The same without drawing.
void speed_add(speed_t *s, u64 n);
// Computes and redraws at once.
void speed_flush(speed_t *s);
// Ends a drawn line with a last redraw and a newline; frees the meter.
void speed_free(speed_t *s);

// Texts kept in the meter, valid until its next call. The current speed is
// "0" when the last computation is more than 2 s old.
const char *speed_now_text(speed_t *s);
const char *speed_max_text(speed_t *s);
const char *speed_avg_text(speed_t *s);
// "all=%llubytes (%s) avg=%s min=%s max=%s" for SPEED_BYTES and SPEED_BAR,
// else "".
const char *speed_summary_text(speed_t *s);

// value when min <= value and (max == 0 or value <= max), as signed 32-bit
// numbers; otherwise fix, with a warning naming the setting when name is set.
int var_int_check(int value, const char *name, int min, int max, int fix);
