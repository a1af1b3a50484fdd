// The application descriptor g_app and the frame that every executable of
// the family runs around its own work:
//
//   fill g_app and g_app_opt -> app_set_log_ops -> app_opt_init(argc, argv)
//   -> the application's servers -> app_exit -> exit code
//
// The base start (pl_init) fills the system identity; the banner and the
// binary log session header print it.
#pragma once

#include "libpal/basic/pl_types.h"

#define APP_HOSTNAME_SIZE 128
#define APP_CMDLINE_SIZE  4096
#define APP_BANNER_SIZE   256

typedef struct log_ctx_t log_ctx_t;

typedef struct app_frame_t {
    // Set by the application; the first four must be set.
    const char *app_name;
    const char *app_ver;
    const char *app_ver_date;
    const char *app_desc;
    const char *app_notice; // second banner line, or NULL
    // What a run without root leaves out, said after the warning that root
    // privileges are required ("it serves only ..."), or NULL.
    const char *not_root_note;

    char cmdline[APP_CMDLINE_SIZE]; // the arguments joined by app_opt_init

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

    u32 app_ver_num;           // one byte each: major, minor, patch, build
    const char *app_conf_file; // looked up in the executable's folder
    // What else gives a configuration file, said after a named one (-c) that
    // is not there, or NULL.
    const char *app_conf_hint;
    // Set to 1 by pl_init: INT, QUIT and TERM not handled by signal_proc end
    // the process with code 253.
    u32 exit_on_signal;

    // Callbacks, all optional. Their order of calls is that of app_opt_init.
    int (*shell_stdio_loop)(const char *line);                                 // -x
    int (*shell_connet_cmd)(const char *pipe_name, u32 port, const char *cmd); // -e
    int (*opt_proc)(int argc, char **argv); // parses the command line into g_app_opt
    int (*conf_load_proc)(const char *path);
    char *(*conf_dump_proc)(void); // -p: a new text (os_malloc family), freed by the frame
    int (*opt_set)(void);          // the application's own one-shot actions
    int (*check_instance)(void);   // negative: another instance runs (exit code 1)
    int (*signal_proc)(int signo); // 0: handled
    int (*lib_init)(void);
    int (*lib_exit)(void); // run once by app_exit
} app_frame_t;

extern app_frame_t g_app;

typedef struct os_opt_t os_opt_t;

// The option block, filled with defaults by the application and from the
// command line by its opt_proc. Texts are heap strings (os_malloc family)
// owned by the block and freed by app_exit.
typedef struct app_opt_t {
    os_opt_t *kv_opts; // the -s rows; opt_proc stores each -s text in them
    char *conf_file;   // -c
    char *log_level;   // -l
    char *log_file;    // -o
    char *syslog_url;  // -n
    u32 daemon;        // -d
    u32 quiet;         // -q: no banner
    u32 dump_conf;     // -p
    u32 warn_not_root; // warn when the effective user is not root
    u32 log_cmdline;   // log the command line with the banner
    u32 log_banner;    // log the banner even when not a daemon
    u32 chdir_exe_dir; // change into the executable's folder at start
    char *shell_cmd;   // -e: command line for the running instance
    char *shell_line;  // -x: shell line to run here
    u32 debug_port;    // debug shell port
    char *opt15;       // option texts of the application
    char *shell_pipe;  // named pipe of the running instance's debug shell
    u32 http_port;     // web debug port
    char *opt18;
    char *opt19;
    char *opt20;
    uintptr_t opt21; // not read by the frame
    uintptr_t opt22;
    char *dump_dir; // crash dumps; relative to the executable's folder
    char *opt24;
    // Set by app_opt_set: no file was named and none was found, so the
    // application runs on its built-in defaults.
    u32 conf_default;
} app_opt_t;

extern app_opt_t g_app_opt;

// The logger's set-up lives above this layer; the application hands its
// entry points over before app_opt_init. Without them the frame leaves the
// logger as it is.
typedef struct app_log_ops_t {
    // The settings of the configuration's log section (level, flags), before
    // anything else runs: they govern what a refused start prints. Nothing
    // is opened: a one-shot action or a refused start must not touch what a
    // running instance writes to. 0, or -1 (the start then goes on without
    // -o and -n, whose outputs would take the refused section's settings;
    // the application's conf_load_proc may refuse the file).
    int (*init_file)(const char *path, const char *name);
    int (*ioctl)(log_ctx_t *ctx, u32 code, void *arg, u32 len);
    int (*set_level_str)(log_ctx_t *ctx, const char *name);
    // The outputs the section names (its file, its receivers), once the
    // instance serves: after check_instance, in the daemon itself with -d
    // (a fork copies none of a receiver's threads). given: the
    // outputs the command line named (APP_LOG_GIVEN_*), which stand in for
    // the section's. 0, or -1 when one cannot be had (said by the callee;
    // the start stops with 1).
    int (*open_outputs)(const char *path, const char *name, u32 given);
} app_log_ops_t;

#define APP_LOG_GIVEN_FILE   1u // -o
#define APP_LOG_GIVEN_SYSLOG 2u // -n

void app_set_log_ops(const app_log_ops_t *ops);

// Base start, thread name "main", the environment facts "proc_start_time"
// and "pid", lib_init, the command line into g_app.cmdline, then opt_proc
// and app_opt_set when opt_proc is set. One-shot actions end the process.
void app_opt_init(int argc, char **argv);
// The rest of the start (see app_opt_init). 0 for a normal start; a one-shot
// action ends the process (0 done, 1 when it cannot be carried out), as do
// check_instance reporting another instance (1), a configuration file that
// was named (-c) or found but cannot be read (1), and a conf_load_proc that
// refuses the configuration (a negative result: 1), a log level (-l,
// KP_LOG_LEVEL) that is no level's name (1), and log outputs that cannot be
// opened (1). The log section's outputs, and -n's receiver, open only once
// check_instance let the start go on (after the fork with -d: a receiver's
// sender is a thread); -n is judged at once, and -o opens at once, for
// every run. A relative -c or
// -o path is taken from the folder the program started in. The stop
// signals are held back (os_sig_hold_stops; the program holds them first) until
// the signal handlers are installed at the end, and reach signal_proc then;
// the frame's one-shot actions let them through. A stop that came while
// they were held ends the steps before the instance check, and after it,
// the fork and the log outputs: 0 then, without the handlers, and the
// application's start finds the stop waiting (os_sig_stop_seen). With -d
// the process forks there (before any thread starts, else it ends with 1),
// and the daemon goes on: the process the user started waits, showing the
// daemon's output, until app_daemon_ready (exit 0) or the daemon's end
// (exit 1; 0 after a stop it passed on). A start that is none of the
// frame's one-shot actions ignores SIGTTIN and SIGTTOU from the first step:
// a job in the background of a shell never stops at its terminal.
int app_opt_set(void);
// A daemon's start is complete: the process waiting for it prints "daemon
// startup is complete, press any key to continue" (unless -q) and ends with
// 0; the daemon's console lines go nowhere from here on. 0 without -d; -1
// when not possible.
int app_daemon_ready(void);
// Writes the banner (and logs it when asked); see g_app_opt. The start
// prints it at once and logs it where the run logs: before a one-shot action
// of the frame, or once a serving start's log outputs are open. Printed as
// log_stderr_write writes: at once, or dropped and counted.
void app_baner(void);
// lib_exit once, the option texts freed, the block cleared, the thread's
// name removed, pl_exit, and a standard output that would hold the exit's
// flush let go (os_std_out_release). A second call only repeats the
// harmless parts.
void app_exit(void);

// The command line as it may leave the machine: -s values, and the
// arguments of -e and -x, replaced by "***". Each argument is followed by a
// blank, quoted when holding one. 0, or -1 (out empty) when it does not fit.
int app_cmdline_redact(int argc, char *const *argv, char *out, u32 size);
// g_app.cmdline redacted the same way (set by app_opt_init).
const char *app_cmdline_safe(void);
// The program as a hint tells a user to run it again, typed where they
// started it: its path as invoked, and "-c <file>" when a configuration
// was named (absolute), each quoted for a shell where it needs it. The
// application's name until app_opt_set knows them.
const char *app_self_cmd(void);
