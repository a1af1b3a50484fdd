// Process-wide table of thread names, keyed by kernel thread id. The logger
// and the binary log records print these names; the thread start wrapper sets
// and removes them.
#pragma once

#include "libpal/basic/pl_types.h"

// Makes the table once; 0, or -1 when it cannot be made (it then stays
// unusable for the life of the process).
int os_thread_name_init(void);
// Names the calling thread "<name>_<4 hex digits>" (a CRC-16 of the wall
// clock), in the table and, where the system takes a name that long, in the
// system; the process's main thread keeps the program's name in the system
// (ps, top and pgrep show it). Returns 0, or -1 when the table is unusable.
int os_thread_name_set(const char *name);
// Writes "<stored name>_<tid>" or, for a thread without a name, "<tid>" into
// buf (cut to size) and returns buf.
char *os_thread_name_get(char *buf, u32 size);
// Removes the calling thread's name; 0.
int os_thread_name_del(void);
// Frees the table. Later calls act as on an unusable table; a second call does nothing.
int os_thread_name_exit(void);
