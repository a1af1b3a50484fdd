// What the daemon settles before it serves: its configuration file, read
// once and judged (a file it cannot honour stops the start with one line per
// fault naming file, line and key), the lock that keeps one instance per
// configuration, and listeners that can start.
#pragma once

#include <string>

#include "libpal/basic/pl_types.h"

typedef struct app_log_ops_t app_log_ops_t;

// Said after the warning that root privileges are required: what a daemon
// of another account serves, and what needs root.
#define KPMO_NOT_ROOT_NOTE                                                                         \
    "it serves only what that account may reach; other users' files, block devices (unless "       \
    "the account is in group disk), SMART data, owner changes, the remote shell as another "       \
    "user and ports below 1024 need root"

// The logger set-up of the frame, with the file read once: the same
// configuration serves kpmo_conf_load after it.
const app_log_ops_t *kpmo_log_ops(void);
// The frame's configuration-load callback: 0, or -1 when the file must not
// be used (each fault logged).
int kpmo_conf_load(const char *path);
// The file's user or password cannot be used: one-shot actions may mend it,
// serving may not.
bool kpmo_conf_bad_credential(void);
// A -s setting named on the command line; messages about it name it so.
void kpmo_conf_note_setting(const char *name_eq_value);
// What the serving start judges of the file after its load (a user or
// password it cannot use, no listener), for the start and for -p alike. 0,
// or -1 (logged).
int kpmo_conf_judge(void);
// For a normal start, after the one-shot actions: the built-in defaults'
// limits, and the file's judgement. 0, or -1 (logged).
int kpmo_conf_check_start(void);
// The instance lock beside the configuration, then the listeners' addresses,
// ports, certificate and key. 0, or -1 (logged: "already running (pid N,
// urls)" or the fault).
int kpmo_start_check(void);
// Once serving (and after daemonising): the lock again when it was lost, and
// this process's id and URLs in it, and on a line of its own the debug
// shell's URL when it listens on TCP.
void kpmo_instance_announce(const char *urls, const char *shell_url);
// The instance lock of the configuration: beside the file its name leads
// to, named after that file.
std::string kpmo_instance_lock_path(void);
// Whether an instance holds the configuration's file itself: one started
// with another name of it (a hard link), whose lock is beside that name.
bool kpmo_instance_conf_held(void);
// The instance lock opened to be read, when it is the daemon's own: a
// regular file owned by root, this process's user or the configuration's
// owner, that only its owner may write. Its descriptor, or -1: nothing
// there, or (*why, else "") what makes it another account's, whose text
// is not to be trusted.
int kpmo_instance_lock_read(std::string *why);
// The debug shell URL (tcp://addr:port) the lock of the configuration's
// running instance names, or "" (*why as kpmo_instance_lock_read's).
std::string kpmo_instance_shell_url(std::string *why);
// Whether -s named the setting.
bool kpmo_setting_given(const char *setting);
// At the stop: the lock file keeps no stale facts.
void kpmo_instance_release(void);
// Drops the configuration read at start.
void kpmo_conf_close(void);
