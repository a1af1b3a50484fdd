// The application descriptor g_app. For now it holds the system identity
// that the base start fills in (pl_init); the banner and the binary log
// session header print it. The application frame adds its own fields.
#pragma once

#include "libpal/basic/pl_types.h"

#define APP_HOSTNAME_SIZE 128

typedef struct app_frame_t {
    const char *os_name;              // "linux"
    const char *arch_name;            // of the build: "x64" on x86_64
    u64 mac;                          // first non-zero network adapter address, 0 when none
    u64 boot_time;                    // seconds since 1970, 0 when unknown
    u64 start_ms;                     // start time on os_clock_ms
    char hostname[APP_HOSTNAME_SIZE]; // "none" when the system has none
    u64 start_time;                   // start time in wall-clock seconds
    u8 os_id;                         // 2: linux
    u8 arch_id;                       // of the build: 2 on x86_64, 0 when not in the table
    u32 sys_filled;                   // 1 once the fields above are filled
} app_frame_t;

extern app_frame_t g_app;
