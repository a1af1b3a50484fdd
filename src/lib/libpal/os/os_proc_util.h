// Small helpers on other processes seen through /proc: kill, list by
// executable, executable path and command line; and shutting the machine
// down.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/utils/pl_array.h"

#define OS_PID_EXE_SIZE 4097u // buffer of os_pid_exe

i32 os_getpid2(void);
// 1 when SIGKILL was sent to pid, else 0. pid 0 and negative pids (process
// groups, every process) are refused.
int os_process_kill(i32 pid);
// Sends SIGTERM to the direct children of pid ("pgrep -P %u | xargs kill
// -TERM" through the shell). 1; 0 for pid 0 (nothing run: its children are
// the system's own).
int os_kill_tree(u32 pid);
int os_process_exists(u32 pid); // 1 when /proc/<pid>/ is a folder
// Target of /proc/<pid>/exe into buf. 0 / -1.
int os_pid_exe(u32 pid, char (&buf)[OS_PID_EXE_SIZE]);
// The arguments joined by one blank; one holding a blank, TAB or quote is
// written in double quotes with '"' and '\' escaped. A text that does not
// fit leaves buf empty (logged). 0, or -1 when the command line cannot be
// read.
int os_pid_cmdline(u32 pid, char *buf, u32 size);
// Pids of the processes running the file that name (a path, or a program
// found on PATH) is; a new array (u32_array_free), possibly empty. NULL when
// the name does not resolve.
u32_array_t *os_pid_list_by_exe(const char *name);
// 0 "halt", 1 "poweroff", 2 "reboot": 1 when the command ran and returned 0,
// else 0. Other values run nothing: 0.
int os_shutdown(int mode);

// Runs a shell command text and gives its exit status. os_kill_tree and
// os_shutdown go through it; NULL restores the default (os_system). For
// tests, which must never run the real commands.
typedef int (*os_proc_runner_t)(const char *command);
void os_proc_set_runner(os_proc_runner_t runner);
