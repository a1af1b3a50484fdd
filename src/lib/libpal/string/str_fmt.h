// Text forms of sizes, durations, rates, number literals and versions.
//
// Everything is reentrant. Functions that write into a caller's buffer
// truncate to fit and return the buffer.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/pl_value.h"

// Sizes

// A row of a size-suffix table; a table ends with a NULL name.
typedef struct str_size_unit_t {
    const char *name;
    u64 factor;
} str_size_unit_t;

// The program's table: c w b kB kD k KB KD K MB MD M GB GD G TB T PB P
// (dd-style; matched as prefixes without regard to case, so "m" is 1048576
// and "B" is 512).
extern const str_size_unit_t str_size_units[];

// A byte count such as "10M", "10MB", "1.5G" or "4b". The number is read as
// a decimal floating-point number (C locale) and multiplied by each suffix
// row its 0 to 2 trailing letters match. 0 for NULL, a text that starts with
// a sign or a blank, a text over 256 characters, three trailing letters, an
// unknown suffix, and for a result of 2^64 or more (refused, not cut).
u64 str_parse_size_imp(const char *text, const str_size_unit_t *table);
u64 str_parse_size(const char *text);

// Size text into buf (21 bytes hold every result). unit 0: binary units
// with one decimal ("1023", "1K", "1.5K", "1024K", "1G"); otherwise the
// value divided by unit, rounded to nearest. 0 gives "0". Returns buf.
char *str_fmt_size_imp(u64 value, u64 unit, char *buf, u32 size);
// The same in a buffer of the calling thread, valid until its next call
// there.
const char *str_fmt_size(u64 value, u64 unit);
// Rewrites a size text in place into the unit-0 form; returns text.
char *str_size_text_normalize(char *text, u32 size);
// Writes the unit-0 form of a size text to out; returns out.
char *str_size_text_to_human(const char *text, char *out, u32 size);

// Durations and rates

// "N/A" for all ones, "%u ms" below 1000, else "%0.3f s".
char *str_fmt_ms(u64 ms, char *out, u32 size);
// "N/A" for all ones, then ns, us, ms or s ("%0.3f us" ...).
char *str_fmt_ns(u64 ns, char *out, u32 size);
// "1 day 1 hour 1 minute", "1 hour 0.500 second", "2.500 seconds": days and
// hours when there are any, then whole minutes when 60 seconds or more are
// left (and nothing more), else the seconds with their fraction. A negative
// value (or one that is not a finite number of seconds) leaves out as it was.
char *str_fmt_duration_words(double seconds, char *out, u32 size);
// "01:02:03.500", "1_01:02:03.500" with days, "01:05.000" under an hour. A
// value that is not a finite number of seconds gives "".
char *str_fmt_duration_clock(double seconds, char *out, u32 size);
// "1 year 2 months 3 days 4 hours ": years of 8760 and months of 720 hours
// when there are any, then the hours alone under a day, else days and hours.
char *str_fmt_hours_words(u64 hours, char *out, u32 size);
// "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S" (binary units).
char *str_fmt_speed(double bytes_per_second, char *out, u32 size);
// "%d B" below 1000, then "%0.2f Q" (thousands), "W" (ten-thousands) and
// "Y" (hundred-millions).
char *str_fmt_count_units(u64 n, char *out, u32 size);

// Number literals

// C-style literal into out: base prefixes "0x", "0b" and a leading 0
// (octal), U and L suffixes, decimal and binary ("0x1.8p1") floating forms,
// an optional leading '-'. base 0 takes the base from the text; base 10 and
// 16 still honour a "0x" prefix (base 16 reads "0b.." as hexadecimal). The
// type follows the value (8, 10, 12, 14) or is 26 for a floating literal.
// Reading stops at the first character that does not belong to the literal.
// A malformed literal, and one whose value does not fit in 64 bits, gives
// type 14 with the value 0; verbose logs why (level err). Returns out.
value2_t *str_parse_all_number_imp(value2_t *out, const char *text, int base, int verbose);
// The literal's value in the asked type (base 10; hex: base 16), quietly.
u64 str_parse_number_u64(const char *text);
i32 str_parse_number_i32(const char *text);
u32 str_parse_number_u32(const char *text);
u64 str_parse_number_hex(const char *text);

// Versions

// "a.b.c.d" (1 to 4 parts read with str_atoi) packed as
// (a << 48) | (b << 32) | (c << 16) | d. Parts are meant to be 0..65535; a
// larger or negative one spills into the fields above it. 0 for NULL, more
// than four parts, or a first part of 0.
u64 str_version_parse(const char *text);
// -1, 0 or 1 by the packed values (1.2 equals 1.2.0.0).
int str_version_cmp(const char *a, const char *b);
