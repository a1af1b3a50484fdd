// The logging call every module reports through, and the logger context.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

// Level word: the low byte is the level, the bits above it modify the call.
typedef u32 log_level_t;
enum {
    LOG_CRIT = 2,
    LOG_ERR = 3,
    LOG_WARN = 4,
    LOG_NOTI = 5,
    LOG_INFO = 6,
    LOG_DBG = 7,
    LOG_VERB = 8,
};
#define LOG_LEVEL_MASK 0xFFu
#define LOG_F_ERRNO    0x100u // append the text of the errno current at the call
#define LOG_F_NOEXIT   0x200u // a crit message does not end the process
#define LOG_F_BSVNET   0x400u // also send the binary record to the network stream
#define LOG_F_BSVONLY  0x800u // binary record only: no text output, no crit exit

typedef struct log_ctx_t log_ctx_t;

// Returns the message length, 0 when filtered, dropped as nested or handed to
// the hook, -1 when the logger is closed or the message could not be formatted.
// errno is the same after the call as before it.
int log_write(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
              const char *func, const char *fmt, ...) PL_PRINTF(7, 8);
int log_vwrite(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
               const char *func, const char *fmt, va_list va) PL_PRINTF(7, 0);

// Every source file logs under its module's tag: KP_LOG_TAG, set per library
// by the build and overridable per file before this header is included.
#ifndef KP_LOG_TAG
#define KP_LOG_TAG "tag"
#endif

#define LOG_X(level, fmt, ...)                                                                     \
    log_write(nullptr, (level), KP_LOG_TAG, __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGC(fmt, ...) LOG_X(LOG_CRIT, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGE(fmt, ...) LOG_X(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGW(fmt, ...) LOG_X(LOG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGN(fmt, ...) LOG_X(LOG_NOTI, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGI(fmt, ...) LOG_X(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGD(fmt, ...) LOG_X(LOG_DBG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGV(fmt, ...) LOG_X(LOG_VERB, fmt __VA_OPT__(, ) __VA_ARGS__)
