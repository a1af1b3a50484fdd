// Time texts: nine layouts of a broken-down time, parsing back to seconds,
// named past days, and local date figures.
//
// Layouts (type):
//   0 "YYYY-MM-DD hh:mm:ss"            5 "hh:mm:ss.mmm"
//   1 "YYYY-MM-DD hh:mm:ss.mmm"        6 "YYYYMMDDhhmmss"
//   2 "YYYY-MM-DD hh:mm:ss.uuuuuu"     7 "YYYYMMDDhhmmssmmm"
//   3 "YYYY-MM-DD hh:mm:ss.nnnnnnnnn"  8 "YYYYMMDDhhmmssuuuuuu"
//   4 "hh:mm:ss"
// Text functions return the caller's buffer; a text that does not fit leaves
// it empty (strict bounded formatting, logged).
#pragma once

#include <ctime>

#include "libpal/basic/pl_time.h"
#include "libpal/basic/pl_types.h"

#define OS_TIME_STR_SIZE 64u

// Local time with milliseconds, in the order of the fields.
typedef struct os_systime_t {
    u16 year;
    u16 month;       // 1-12
    u16 day_of_week; // 0 Sunday
    u16 day;         // of the month
    u16 hour;
    u16 minute;
    u16 second;
    u16 milliseconds;
} os_systime_t;

// Formats tm in layout `type`; an unknown type is logged ("invalid type=%d")
// and leaves buf as it was.
char *os_get_time_type2(const struct tm *tm, u32 nsec, int type, char *buf, u32 size);
// Local time / UTC of a wall-clock value; buf stays empty when the seconds
// cannot be converted.
char *os_time_str(const os_time_rec_t *t, int type, char *buf, u32 size);
char *os_time_str_utc(const os_time_rec_t *t, int type, char *buf, u32 size);
// The same into a buffer of the calling thread, one per function; each call
// overwrites it.
char *os_time_str_static(const os_time_rec_t *t, int type);
char *os_time_now_str_static(int type);
char *os_time_now_str(int type, char *buf, u32 size);
// Layout 0 in local time; "0000-00-00 00:00:00" when it cannot be converted.
char *os_time_sec_str(u64 sec, char *buf, u32 size);
// The same into a 24-byte buffer of the calling thread.
char *os_time_sec_cstr(u64 sec);
// Time since start_us (an os_clock_us value) as "<s>.<6-digit us>".
char *os_time_elapsed_str(u64 start_us, char *buf, u32 size);
// "YYYY-MM-DD" (local) of "today", "last_week", "last_mon" (30 days) or
// "last_year" (365 days); "0000-00-00" when it cannot be converted; any other
// word leaves buf untouched.
char *os_time_day_str(const char *word, char *buf, u32 size);

// kind 0: "%d-%d-%d %d:%d:%d" (fields that do not match keep tm's values);
// kind 6: "YYYYMMDDhhmmss". Years and months are then made tm-relative and
// tm_isdst -1. 0, or -1 for another kind or a value that no tm can hold
// (tm is then left as it was).
int os_time_str2tm(const char *text, int kind, struct tm *tm);
// Seconds since 1970 of the text as local time / UTC; 0 for a refused text
// or a time before 1970.
u64 os_time_str2sec(const char *text, int kind);
u64 os_time_str2sec_utc(const char *text, int kind);
u64 os_time_cstr2sec(const char *text); // kind 0, local

// The system library's local broken-down time (its static buffer) or NULL.
struct tm *os_localtime(i64 sec);
i64 os_mktime(struct tm *tm);
i64 os_timegm(struct tm *tm);

void os_get_local_systime(os_systime_t *st);
// (years since 1900) << 16 | (month 0-11) << 8 | day of month, local.
u32 os_local_date_u32(void);
