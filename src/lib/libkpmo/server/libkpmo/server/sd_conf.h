// The RPC server's settings (sd_srv_conf_t), the per-user records that the
// login authority keeps, the loaders of the server and user files, the two
// ioctl2 requests that read and change the settings at run time, and the -p
// dump.
//
// A server runs on the record its start was given (g_srv_conf for the
// program); code serving a request reads that record through sd_ctx_conf or
// sd_srv_conf, never a global, so a test's server runs on its own record.
//
// Threads: a record is written by one thread before the server starts on it.
// At run time only user, passwd and readonly change (ioctl2 11), under the
// settings lock; other threads read those through the copy functions below
// (never through the fields), so no reader sees a freed password.
#pragma once

#include "libpal/basic/pl_types.h"

// Defaults of a server started without a configuration file.
#define SD_KPP_PORT_DEF         6688u
#define SD_KPPS_PORT_DEF        6686u
#define SD_READ_TIMEOUT_DEF     10000u  // ms
#define SD_IDLE_TIMEOUT_DEF     600000u // ms
#define SD_LOGIN_TIMEOUT_DEF    30000u  // ms a session may stay without login
#define SD_MAX_CLIENTS_DEF      1024u
#define SD_PRELOGIN_FRAME_MAX   0x10000u // largest root a client may send before login
#define SD_READ_AHEAD           0x1000u  // a session reads small requests whole through it
#define SD_TIMEOUT_MIN          3000u    // ms; file time-outs below it are raised to it
#define SD_LOGIN_FAIL_COUNT_DEF 5u
#define SD_LOGIN_FAIL_WAIT_DEF  60u       // minutes
#define SD_LOGIN_FILE_SIZE_DEF  0x200000u // audit file cap when a file is loaded
#define SD_CONF_SECTION         "kpmo"
#define SD_LISTEN_BACKLOG_DEF   511u
// Connections not yet logged in: from start on, a new one is refused with a
// chance rising from rate % to 100 % at full; per host at most the cap.
#define SD_STARTUPS_DEF          "64:30:256"
#define SD_STARTUPS_MAX          1000000u // no number of max_startups is larger
#define SD_STARTUPS_PER_ADDR_DEF 32u
#define SD_HANDLES_MAX_DEF       4096u // open handles of one session
// Descriptors one user holds over all its sessions: handles, delete marks
// and sessions (max_user_handles). Unset: this many, but never more than a
// share of the descriptors outside the reserves (sd_fds.h), so one user
// cannot take what the others need.
#define SD_USER_HANDLES_DEF 8192u
// Sessions one user may hold at once (max_user_sessions). Unset: this many.
#define SD_USER_SESSIONS_DEF 64u
// Descriptors at the top of the process's table that nothing a user's
// request opens may take: they stay for logins, listeners and the server's
// own files (fd_reserve). Unset: a quarter of the table, 16 .. 1024. Below
// them, those kept for admins (fd_admin_reserve): unset, a quarter of the
// rest, at most SD_FD_RESERVE_AUTO_MAX.
#define SD_FD_RESERVE_MIN      16u
#define SD_FD_RESERVE_AUTO_MAX 1024u
#define SD_REQ_MEM_MAX_DEF     0x40000000u // bytes of request buffers of all sessions
// Failed logins a connection may make before it ends, and the wait after
// each (0 turns either off).
#define SD_LOGIN_FAILS_MAX_DEF  3u
#define SD_LOGIN_FAIL_DELAY_DEF 300u   // ms
#define SD_LOCK_WAIT_DEF        30000u // ms a waiting lock request may wait
#define SD_STOP_TIMEOUT_DEF     10000u // ms a stop may take before the process ends
// Entries below a folder that a rename by a user with rules may judge
// (rename_walk_max): the links it holds are judged at their new place.
#define SD_RENAME_WALK_MAX_DEF 100000u
// rsync services: the largest block length a client may ask for, the memory
// queued between a session and one of its jobs in each direction, and the
// memory a signature a client sends may take once loaded.
#define SD_RSYNC_BLOCK_MAX_DEF 0x100000u
#define SD_RSYNC_QUEUE_MAX_DEF 0x1000000u
#define SD_RSYNC_SIG_MAX_DEF   0x10000000u
#define SD_RSYNC_THREADS_DEF   4u
// A port setting that lets the system pick a free port (0 turns the listener
// off); the bound port is then read from the running server.
#define SD_PORT_ANY 1u
// kpmo_load_conf: the file loaded, but its user or password cannot be used.
#define SD_CONF_BAD_CREDENTIAL (-2)
// kpmo_load_conf: a value of the file does not parse or is out of range, or
// the user file cannot be read or taken as written (then none of its users is
// loaded); each fault is logged with its file and line.
#define SD_CONF_BAD_VALUE (-3)

typedef struct libpwd_t libpwd_t;
typedef struct sd_path_rules_t sd_path_rules_t;

// Rights and rates of one user, the caller data of its login-authority entry.
typedef struct sd_user_conf_t {
    sd_path_rules_t *rules; // NULL: no rules
    u8 path_rule_debug_enable;
    u8 trace_file_access_enable;
    u8 write_enable; // forced off when the server is read-only
    u8 lsblk_enable;
    u8 shell_enable;
    u32 upload_max_rate; // bytes per second, 0: no limit
    u32 download_max_rate;
} sd_user_conf_t;

// Runs one debug-shell line into out; a status.
typedef int (*sd_shell_exec_fn)(const char *line, char *out, u32 size);

// The debug listeners of the application, read from section "debug".
typedef struct sd_debug_conf_t {
    u32 shell_server_port;
    char *shell_server_addr;
    char *debug_pipe_name;
    u32 http_server_port;
    char *http_server_addr;
    char *panic_dump_dir;
    char *shell_server_secret; // never shown
    u32 shell_auth_timeout;    // ms; 0: the debug shell's own
    u32 shell_reply_timeout;   // ms; 0: the client's own
    // Bounds of the web console's requests; 0: the HTTP server's own.
    u32 http_line_max;
    u32 http_head_max;
    u32 http_header_count;
    u32 http_first_byte_timeout; // ms
    u32 http_piece_timeout;      // ms
    u32 http_request_timeout;    // ms
    u32 http_max_clients;
    u8 http_remote_basic;
    u32 http_log_lines; // kept for the pages' log views; 0: the console's own
} sd_debug_conf_t;

typedef struct sd_srv_conf_t {
    char *section;         // "kpmo" once a file is loaded
    char *conf_file;       // the loaded file, NULL without one
    u32 kpp_server_port;   // 0: no kpp listener
    char *kpp_server_addr; // NULL or "": all addresses
    u32 kpps_server_port;  // 0: no kpps listener
    char *kpps_server_addr;
    char *kpps_crt_file;
    char *kpps_key_file;
    char *vdev_conf_file;
    u32 read_timeout;         // ms, one read of a session
    u32 max_clients;          // 0: no limit
    u32 idle_session_timeout; // ms; 0: never
    u32 upload_max_rate;      // bytes per second, 0: no limit
    u32 download_max_rate;
    u32 trace_file_access_enable;
    char *user;   // run time: read with kpmo_conf_user_copy
    char *passwd; // run time: read with kpmo_conf_passwd_copy; never logged
    u8 permit_root_login;
    char *login_file;
    u32 login_file_size;
    u32 login_fail_count; // 0: no blocking
    u32 login_fail_wait_m;
    u32 login_guess_interval; // ms of a host's turn once past login_fail_count
    u32 login_guess_queue;    // logins that may wait for a turn
    u32 login_fail_rate;      // failures a minute of all hosts that slow unknown hosts
    char *lsblk_blacklist;
    libpwd_t *pwd; // login authority; NULL until a file is loaded
    u8 readonly;   // run time: read with kpmo_conf_readonly
    sd_shell_exec_fn shell_exec;
    u32 login_timeout; // ms a session may take to log in; 0: never
    u32 listen_backlog;
    u32 startups_begin;    // unauthenticated connections before early drop
    u32 startups_rate;     // % refused at startups_begin
    u32 startups_full;     // every further one refused; 0: no cap
    u32 startups_per_addr; // 0: no cap
    u32 handles_max;       // per session; 0: no cap
    u32 user_handles_max;  // per user over its sessions; 0: the default (sd_fds.h)
    u32 fd_reserve;        // descriptors kept from users' requests; 0: the default
    u32 fd_admin_reserve;  // of the rest, kept for users with the shell right; 0: the default
    u32 user_sessions_max; // sessions of one user; 0: the default
    u64 req_mem_max;       // request buffers of all sessions; 0: no cap
    u32 lock_wait;         // ms; 0: a lock waits without end
    u32 stop_timeout;      // ms; 0: the stop waits without end
    u32 rename_walk_max;   // entries below a renamed folder judged
    u32 login_fails_max;   // failed logins of one connection; 0: no end
    u32 login_fail_delay;  // ms after each failed login
    u32 rsync_block_max;   // bytes
    u32 rsync_queue_max;   // bytes
    u64 rsync_sig_max;     // bytes
    u32 rsync_threads;     // workers of one signature of a large file
    char *user_conf;       // user file name
    char *version;         // server version text
    sd_debug_conf_t debug;
} sd_srv_conf_t;

// The program's record: what its configuration file fills and what
// kpmo_start_server runs on.
extern sd_srv_conf_t g_srv_conf;

// The record of the running server; g_srv_conf when none runs.
sd_srv_conf_t *sd_srv_conf(void);
typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_ns_out_t sd_ns_out_t;
// The record of ctx's server: the session's own (set when it was accepted),
// else sd_srv_conf() (NULL ctx: a local caller).
sd_srv_conf_t *sd_ctx_conf(const sd_ctx_t *ctx);

// Fills s with the defaults. s is a zeroed record or one filled here before
// (its texts are freed first).
void sd_srv_conf_defaults(sd_srv_conf_t *s);
// Reads "start:rate:full" (or one number, a hard cap) into the startups
// fields of s; 0, or -1 (s unchanged) for another text.
int sd_conf_parse_startups(const char *text, sd_srv_conf_t *s);
// How long a wait on a FIFO, socket or device a client named may last:
// read_timeout, 1 s to 10 min; 10 min for read_timeout 0 ("none").
u32 sd_conf_file_wait_ms(const sd_srv_conf_t *s);
// Replaces a text field by a copy of val (NULL clears it); 0 or -1.
int sd_conf_set_str(char **field, const char *val);

// Loads section "kpmo", the debug keys and the user file into s. 0, or -1
// when the file cannot be loaded (the settings stay as they were). A user or
// password with a forbidden character is logged, left unset, and the result
// is SD_CONF_BAD_CREDENTIAL: the caller must not serve with that file, since
// the owner meant to protect the server with it. A value that is not good
// gives SD_CONF_BAD_VALUE (see sd_conf_keys.h), and so does a line or name
// of the file that it cannot take as written, a user file with a fault, and
// either file when others than root and the daemon's user may change it (its
// owner, or its mode) or may write a folder on its way (links followed; a
// sticky folder of root's or the daemon's user's aside), or when a link on
// its way is another account's. A folder on the way that another account
// owns is warned of.
int sd_conf_load(sd_srv_conf_t *s, const char *file);
// The folders and links on the way to file (the key the daemon serves
// with) judged as those on the way to the configuration: the number of
// faults, each logged; stake says what a swap of the file changes.
u32 sd_conf_judge_way(const char *file, const char *stake);
// The same from a configuration the caller loaded (it stays the caller's);
// file names it in messages.
int sd_conf_load_conf(sd_srv_conf_t *s, struct conf_t *c, const char *file);
// Creates the login authority of s from its settings, with the users of file
// (NULL or "": only the configured user). 0, or -1 when the authority exists
// already.
int sd_conf_load_users(sd_srv_conf_t *s, const char *file);
// At server start: empty texts for an unset user and password; the login
// audit file (login_file), which only a serving start makes; the virtual
// devices and the block-device blacklist when named. 0, or -1 when the file
// at the audit's name is not the daemon's own (said).
int sd_conf_apply(sd_srv_conf_t *s);
// Frees every text of s (the password wiped first), the user records and the
// login authority. 0.
int sd_conf_free(sd_srv_conf_t *s);
// At a start that serves: one warning for the server file and one for the
// user file of s that hold secrets others than the owner may read.
void sd_conf_warn_open_files(const sd_srv_conf_t *s);
// The -p text of s (os_free), NULL when memory runs out. Holds no password.
char *sd_conf_dump(const sd_srv_conf_t *s);
// Readers of the run-time fields of s, under the settings lock: the copies
// go into buf (size bytes, "" when unset or too small; the caller wipes a
// password copy).
char *sd_conf_user_copy(const sd_srv_conf_t *s, char *buf, u32 size);
char *sd_conf_passwd_copy(const sd_srv_conf_t *s, char *buf, u32 size);
u8 sd_conf_readonly(const sd_srv_conf_t *s);

// The same on the program's record (g_srv_conf).
int kpmo_load_conf(const char *file);
int kpmo_load_conf2(struct conf_t *c, const char *file);
int kpmo_load_user_conf(const char *file);
int kpmo_srv_conf_apply(void);
int kpmo_srv_conf_free(void);
// The dump of the running server's record (sd_srv_conf()).
char *kpmo_conf_dump(void);

// The same readers on the running server's record (sd_srv_conf()).
char *kpmo_conf_user_copy(char *buf, u32 size);
char *kpmo_conf_passwd_copy(char *buf, u32 size);
u8 kpmo_conf_readonly(void);

// Hooks of layers not in this library: starts the virtual test devices and
// sets the block-device blacklist. NULL: skipped.
extern int (*g_sd_vdev_init)(const char *conf_file);
extern int (*g_sd_lsblk_set_blacklist)(const char *list);
// Frees a user's path rules; NULL: rules are never made.
extern void (*g_sd_rules_free)(sd_path_rules_t *rules);

// ioctl2 10: "allow_add_user=%d\nallow_set_readonly=%d" as out's text: what
// this session may change; both 0 for a user without the admin (shell)
// right. 0.
int srv_conf_get(sd_ctx_t *ctx, sd_ns_out_t *out);
// ioctl2 11: key=value lines ("user", "passwd" enciphered with the session's
// login key; "readonly"). Served only over kpps or from loopback, and only to
// a user with the admin (shell) right: 0, or -1 with the reason in ctx->err.
// Nobody reaches a server without users, so its first user comes only from
// the local command line (-s create_user_pwd=1). It answers no bytes.
int srv_conf_set(sd_ctx_t *ctx, const char *data, u32 len);
