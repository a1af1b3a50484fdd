// The daemon's callbacks of the application frame: library start and exit,
// option letters, one-shot actions, the single-instance check, signals, and
// the start and stop of the server and its consoles.
#pragma once

#include "libpal/basic/pl_types.h"

#define KPMO_NAME           "kpmo"
#define KPMO_VER            "1.8.12.0"
#define KPMO_VER_NUM        0x01080C00u
#define KPMO_VER_DATE       "2026-7-1"
#define KPMO_DESC           "KPMO File RPC Service"
#define KPMO_CONF           "kpmo.ini"
#define KPMO_PROMPT         "kpmo>"
#define KPMO_DEBUG_PORT_DEF 6681u
#define KPMO_HTTP_PORT_DEF  6680u

// Fills g_app and g_app_opt with the daemon's values and callbacks.
void kpmo_app_setup(void);

int app_lib_init(void);
int app_lib_exit(void);
int app_opt_proc(int argc, char **argv);
int kpmo_app_opt_set(void);
int app_check_instance(void);
// Starts the consoles and the server, then serves until stopped; the
// server start's result.
int app_start_server(void);
// Stops everything once, whichever thread asks first; 0.
int app_stop_server(void);
// The start (or the console on the main thread) ran out of memory where
// nothing answers for it: says so, stops what it made, and gives the exit
// code (1).
int app_start_no_memory(void);
int app_signal_proc(int signo);
