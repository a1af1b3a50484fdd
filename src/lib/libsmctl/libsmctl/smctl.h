// The SMART runner: starts the outside tool smartctl with a client's
// arguments and hands back what it wrote.
//
// The tool is found by absolute path only (never in the working folder):
// <executable's folder>/smartctl, <executable's folder>/tool/smartctl/smartctl,
// the configured path, then the absolute folders of PATH. It runs without a
// shell: the arguments, with ";", "&", "|", CR and LF deleted, are split at
// blanks into words, and no character of them is interpreted. Only options
// that read are accepted, and at most one device name, an absolute path.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

// What the caller's user may do. The checks run on the cleaned words.
typedef struct smctl_access_t {
    int may_list; // the device-list right; without it every run is refused (-10)
    // 1 when the user's path rules admit path; canon (size bytes) then holds
    // the path to hand the tool. 0 when refused (err filled).
    int (*path_allowed)(void *arg, const char *path, char *canon, u32 size, verror_t *err);
    void *arg;
} smctl_access_t;

#define SMCTL_ARGS_MAX   4095u  // characters of the argument text used
#define SMCTL_TIMEOUT_MS 120000 // a tool still running then is killed

// Runs the tool for a local caller (console, command line): the option
// allow-list holds, no user rights are checked. out gets the standard output
// (*out_size: in the buffer size, out the bytes produced with the NUL);
// verr's message gets its standard error, also on success. 0 when the tool
// wrote output or exited with 0; -1 (verr's code set) when an option or the
// device was refused, no tool was found, or it failed without output.
int smctl_run_cmd(const char *args, char *out, u32 *out_size, verror_t *verr);
// The same for a session's user.
int smctl_run_cmd2(const char *args, const smctl_access_t *access, char *out, u32 *out_size,
                   verror_t *verr);

// The checks of a run without running: the words the tool would get, each
// followed by "\n", into out (size bytes). 0, or -1 with err filled when a
// word is refused or out is too small.
int smctl_check_args(const char *args, const smctl_access_t *access, char *out, u32 size,
                     verror_t *err);

// An absolute path of the tool tried after the executable's folder (NULL or
// "": none). 0, or -1 for a relative path. At start-up only.
int smctl_set_tool_path(const char *path);
// The tool a run would use, into out; 0, or -1 when none is found.
int smctl_find_tool(char *out, u32 size);
