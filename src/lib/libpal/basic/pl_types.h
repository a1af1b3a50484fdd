// Fixed-width integer names used across the platform.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

#define PL_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#if defined(__GNUC__)
#define PL_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#define PL_NORETURN                 __attribute__((noreturn))
#else
#define PL_PRINTF(fmt_idx, arg_idx)
#define PL_NORETURN
#endif

// Module tag of log lines and assertions; each library's build sets its own.
#ifndef KP_LOG_TAG
#define KP_LOG_TAG "tag"
#endif
