// Thread names. The logger and the binary log records print them; the thread
// start wrapper sets and removes them. Each thread keeps its own name, so
// asking for it takes no lock and allocates nothing: the logger may ask from
// any call, one that holds a lock or whose allocation just failed included.
#pragma once

#include "libpal/basic/pl_types.h"

// Makes names usable; 0, or -1 after os_thread_name_exit.
int os_thread_name_init(void);
// Names the calling thread "<name>_<4 hex digits>" (a CRC-16 of the wall
// clock), for the logger and, where the system takes a name that long, in the
// system; the process's main thread keeps the program's name in the system
// (ps, top and pgrep show it). Returns 0, or -1 after os_thread_name_exit.
int os_thread_name_set(const char *name);
// Writes "<stored name>_<tid>" or, for a thread without a name, "<tid>" into
// buf (cut to size) and returns buf. Takes no lock and allocates nothing.
char *os_thread_name_get(char *buf, u32 size);
// Removes the calling thread's name; 0.
int os_thread_name_del(void);
// Ends the names: later calls act as on a thread without a name, and a set
// answers -1; a second call does nothing.
int os_thread_name_exit(void);
