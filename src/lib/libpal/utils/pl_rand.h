// Random numbers and random text.
//
// Two cheap clock-seeded generators (the C library's rand() and a global
// xorshift32) serve names, identifiers and pattern data. They are NOT a source
// for secrets: keys, challenges and passwords take their bytes from
// pl_rand_strong() and the *_strong / printable forms below, which read the
// kernel's getrandom() (or /dev/urandom where that call is missing).
//
// The clock-seeded generators keep global state without a lock: concurrent
// draws may repeat or skip values, which their uses tolerate.
#pragma once

#include "libpal/basic/pl_types.h"

// xorshift32 state = low 32 bits of seed minus 1 (a seed that would give the
// stuck state 0 gives a fixed non-zero state instead).
void pl_xorshift32_seed(u64 seed);
// One xorshift32 step (13, 17, 5) on the global state; returns the new state.
[[nodiscard]] u32 pl_xorshift32(void);
[[nodiscard]] i32 pl_rand_fast(void);

// 32 bits from two rand() values: (r1 & 0xFFFF) << 16 | (r2 & 0xFFFF).
[[nodiscard]] u32 pl_rand32(void);
[[nodiscard]] i32 pl_rand(void);
// A value v with lo <= v < hi, 0 <= lo. VERR_INVALID_PARAMETER (negative) when
// lo < 0 or hi <= lo.
[[nodiscard]] i32 pl_rand_range(i32 lo, i32 hi);

// size - 1 characters drawn from the alphabet and a NUL; sizes 0 and 1 leave
// buf as it was. Returns buf (NULL for a NULL buf or an empty alphabet).
char *pl_rand_text(const char *alphabet, char *buf, u32 size);
char *pl_rand_alnum(char *buf, u32 size); // [0-9a-zA-Z]
char *pl_rand_hex(char *buf, u32 size);   // [0-9a-f]

// The additive generator of degree 31: reproducible sequences of 31-bit values.
void pl_srandom(u64 seed);
[[nodiscard]] u32 pl_random(void);

// Strong source. Fills len bytes; 0, or -1 when the kernel gives none (then
// buf holds nothing usable).
[[nodiscard]] int pl_rand_strong(void *buf, u32 len);
// Like pl_rand_text, each character drawn uniformly from the strong source.
// NULL when the strong source fails (buf is then left as an empty text).
char *pl_rand_text_strong(const char *alphabet, char *buf, u32 size);
// Strong random text over the 94 printable ASCII characters other than the
// blank: the alnum characters, then the punctuation in ascending code order.
char *pl_rand_printable(char *buf, u32 size);
