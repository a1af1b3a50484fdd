// The process's signal handling and crash report, and the core-dump set-up.
//
// Crash signals (SEGV, BUS, ILL, FPE, ABRT) are reported inside the signal
// handler with async-signal-safe calls only: lines formatted beforehand are
// written with write(2) to the report descriptor and the panic callback runs.
// Without core dumps the process then ends with exit code 254; with core
// dumps set up the signal is raised again with its default action, so the
// kernel writes the core. The handler runs on an alternate stack, so a stack
// overflow is reported too.
//
// INT, QUIT, TERM, HUP and USR1 are only noted by the handler (one byte on
// a pipe); a dispatcher thread then runs the application's signal callback,
// logs and, when asked, ends the process with exit code 253 (a HUP that the
// callback leaves ends it as HUP does by default). There locks, allocation
// and the logger are safe. The dispatcher also watches the standard
// descriptors that are on the session's controlling terminal: its hang-up
// there counts as a HUP, which the kernel sends to the session's leader
// alone. A HUP that was ignored when the handlers were installed (a daemon,
// nohup) stays ignored, and then nothing is watched. A process that forked and carries on
// without exec (a daemon) has no dispatcher until it calls
// os_panic_install_handlers again; until then such a signal ends it with
// code 253 when the exit switch is set (without the callback).
#pragma once

#include <signal.h>

#include "libpal/basic/pl_types.h"

#define OS_PANIC_EXIT_SIGNAL  253 // exit code of an INT/QUIT/TERM exit
#define OS_PANIC_EXIT_CRASH   254 // exit code of a crash without core dumps
#define OS_PANIC_DUMP_DIR_MAX 4096u
#define OS_PANIC_PATTERN_MAX  1024u
#define OS_PANIC_CORE_KEEP    10u // core files kept by os_painc_set_dump_dir
#define OS_PANIC_CORE_PATTERN "/proc/sys/kernel/core_pattern"

// Called on a crash from inside the signal handler. REQUIRES: it makes only
// async-signal-safe calls (no malloc, stdio, locks or logging).
typedef void (*os_panic_cb_t)(void);
// The application's signal callback: 0 when it handled the signal, nonzero
// to let the default handling go on. Runs on the dispatcher thread, never in
// signal context, and only for INT, QUIT, TERM and USR1.
typedef int (*os_sig_cb_t)(int signo);

// Installs app_sig_handler for TERM, QUIT, INT, SEGV, BUS, ILL, FPE, ABRT,
// USR1 and HUP, the calling thread's alternate stack and the dispatcher
// thread, then releases the stop signals os_sig_hold_stops held back.
// Calling it again only restarts what a fork left behind. 0, or -1 when the
// dispatcher cannot be made (INT/QUIT/TERM/USR1/HUP keep their default
// actions, and the stop signals stay held: the program cannot be stopped
// by them and should end; os_panic_dispatcher_error says why).
int os_panic_install_handlers(void);
// 0 while this process's dispatcher thread runs; the errno of its refusal
// when the last os_panic_install_handlers could not make it.
int os_panic_dispatcher_error(void);
// The stop signals: asked of the program by a person, a terminal or a
// service manager, at any moment.
inline constexpr int OS_STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// 1 for a signal of OS_STOP_SIGNALS, else 0.
int os_sig_is_stop(int signo);
// Holds the stop signals back from the calling thread, and from the threads
// it starts, until os_sig_release_stops (or the handlers' install): a stop
// asked while the program starts or writes a file then acts once it can be
// handled, instead of being lost or cutting the work short. 0 / -1.
int os_sig_hold_stops(void);
// Lets them through again: those that came meanwhile act now, with the
// actions in force then. 0 / -1.
int os_sig_release_stops(void);
// 1 once a stop signal reached the handler (the dispatcher may not have run
// the callback yet) or waits, held, for the calling thread, else 0. The
// handler runs on the thread the signal reached, which is the main thread
// (os_thread_init2 starts threads with them blocked): a program that asks
// between its steps learns of a stop before its next step, also one that
// came while they were held.
int os_sig_stop_seen(void);
void app_sig_handler(int signo);
// Gives the calling thread its own alternate signal stack (each thread that
// may overflow its stack needs one to be reported). 0 / -1. The _exit form
// removes and frees it; call it before the thread ends.
int os_panic_altstack_init(void);
int os_panic_altstack_exit(void);

// Core dumps in `dir` for a root process: os_panic_init_core_dump, then only
// the OS_PANIC_CORE_KEEP "*.core" files whose names sort last are kept.
// -1 when not running as root; else 0 (also when the set-up failed). A NULL
// or empty dir does nothing more.
int os_painc_set_dump_dir(const char *dir, const char *app_name);
// Core size limit to unlimited (-1 when refused), the folder made (mode 0700
// when new), "<dir>/%e-%p-%t-%c.core" written to the core pattern file (a
// refusal is logged and passed over). 0 / -1.
int os_panic_init_core_dump(const char *dir, const char *app_name);
u32 os_panic_core_enabled(void);

void os_panic_set_callback(os_panic_cb_t cb);
int os_sig_is_exit(int signo); // 1 for INT, QUIT and TERM

// What the application frame holds in g_app and hands over here: its signal
// callback, the exit-on-signal switch (1 by default) and the version printed
// in the crash report (copied, cut to 63 characters).
void os_panic_set_sig_callback(os_sig_cb_t cb);
void os_panic_set_exit_on_signal(u32 on);
void os_panic_set_app_ver(const char *ver);

// Where the crash report is written (standard error by default; the logger
// may point it at its file). Returns the previous descriptor.
int os_panic_set_report_fd(int fd);
// The log file the crash report also goes to, in the log file's line form
// ("2026-12-16 17:59:34.023907 CRIT  <pid> --- [<thread>] pal signo=11
// [...]"); -1 for none. The file behind fd is noted now: should the
// descriptor stand for another file by the time of a crash, nothing is
// written there. The local time offset is taken now as well.
void os_panic_set_log_fd(int fd);
// The file the core pattern is written to; NULL restores
// OS_PANIC_CORE_PATTERN. For tests and machines that keep it elsewhere.
void os_panic_set_core_pattern_path(const char *path);
