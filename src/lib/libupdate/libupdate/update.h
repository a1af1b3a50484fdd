// Self-update: the running server starts the update script on a thread of
// its own, and the program serves as the script's tool (one small action
// per run, reported by the exit code).
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

// The tool's settings (the program's -s table points at these). Texts are
// the caller's; NULL or 0 when not given.
typedef struct update_conf_t {
    i32 show_app_info;
    i32 update_stability_minute; // accepted, not used
    const char *update_check_url;
    const char *if_url;    // "if": a URL to download ...
    const char *of_path;   // "of": ... into this file
    const char *if_sha256; // hex SHA-256 the download must have (then it lands only if it has)
    const char *new_wconf;
    const char *old_rconf;
    const char *conf_file;
    const char *conf_get_key; // "section:key"
    const char *ver_cmp1;
    const char *ver_cmp2;
    const char *kill_all;
    // The script the server runs (-s update_script); NULL: kpmo-update.sh
    // beside the executable. A relative one is taken from that folder.
    const char *update_script;
} update_conf_t;

extern update_conf_t g_update_conf;

#define UPDATE_HTTP_TIMEOUT_MS 3000

// The first tool action that applies: its exit code; -1 when none applies.
int update_tool_action(const char *cur_ver);
// The same, ending the process with the action's code when one applies.
void update_check_and_run(const char *cur_ver);
// The newest version ("update:ver" of the ini text at url) into out: 0, or 1.
int update_get_new_ver(const char *url, u32 timeout_ms, char *out, u32 size);

// Starts the update script on the thread "update" unless one runs: 0, also
// when one runs (that one is left to end, nothing else starts). arg NULL
// runs it plainly, any other text with "-f". What the script is and where
// it runs never comes from arg. A script that is not there or cannot be
// read starts nothing: a negative status (VERR_FILE_NOT_FOUND when it is
// missing), with one line in err that names it and says how to provide one.
int kpmo_srv_update(const char *arg, verror_t *err);
// The same, with what it did in said[size] when it returns 0: the script it
// started, or that one runs already. said may be NULL.
int kpmo_srv_update_said(const char *arg, verror_t *err, char *said, u32 size);
// The update thread's body; arg is the job kpmo_srv_update hands it.
u32 kpmo_update_thread(void *arg);
// 1 while the script runs.
int update_running(void);
// Waits up to timeout_ms for a running script's end: 0, or -2.
int update_wait(i32 timeout_ms);
