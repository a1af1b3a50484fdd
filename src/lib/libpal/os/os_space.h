// Room checks for files and file systems, and a few figures about the
// machine: processor count and model, total and available memory.
//
// The figures are computed on first use and kept; that first fill is
// serialised, so any thread may ask.
#pragma once

#include "libpal/basic/pl_types.h"

// Bytes of the message buffer of os_file_space_check.
#define OS_SPACE_MSG_SIZE 4096

// 0 when the file at path can grow to size bytes (it is created with mode
// 0644 when missing and keeps its old size), -1 when there is no room or the
// file cannot be opened. The room is really reserved and released again, so
// a full file system answers -1.
int os_file_save_space_check(const char *path, u64 size);

// 0 when the file system holding the folder of path has need bytes
// available, 1 when not (msg says how much is free), -1 when the figures
// cannot be had.
int os_file_space_check(const char *path, u64 need, char (&msg)[OS_SPACE_MSG_SIZE]);

// Online processors, else configured ones, at least 1.
int os_get_cpu_count(void);
// "<model name> [<n> Core]" (or "unkown cpu [<n> Core]"); static text.
const char *os_cpu_info(void);
const char *os_get_cpu_info(void);
// Physical memory in bytes; 0 when the system does not say.
u64 os_mem_total(void);
// MemAvailable of /proc/meminfo in bytes; 0 when unknown. Not cached.
u64 os_mem_available(void);
// "<memory size text> PS=<page size>"; static text.
const char *os_mem_info_str(void);

// Test seam: a folder put in front of the /proc paths and a stand-in for
// sysconf. Installing one (NULL: the real system) drops the kept figures.
// Not thread-safe: tests only.
typedef struct os_sysfig_seam_t {
    const char *root;             // NULL or "": none
    long (*sysconf_fn)(int name); // NULL: sysconf
} os_sysfig_seam_t;
void os_sysfig_set_seam(const os_sysfig_seam_t *seam);
