// Self-update: the running server starts the update script on a thread of
// its own, and the program serves as the script's tool (one small action
// per run, reported by the exit code).
#pragma once

#include "libpal/basic/pl_types.h"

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
    // The script the server runs; NULL: kpmo-update.sh beside the executable.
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

// Starts the update script on the thread "update" unless one runs: 0. arg
// NULL runs it plainly, any other text with "-f". What the script is and
// where it runs never comes from arg.
int kpmo_srv_update(const char *arg);
u32 kpmo_update_thread(void *arg);
// 1 while the script runs.
int update_running(void);
// Waits up to timeout_ms for a running script's end: 0, or -2.
int update_wait(i32 timeout_ms);
