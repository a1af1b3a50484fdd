// Sessions: one record per client connection, taken from the pool "ctx_buf".
// A recoverable session (free_on_end 0) outlives a broken connection,
// detached, until a client of the same user re-attaches to it or the check
// timer frees it once it has been idle for the keep time.
#pragma once

#include "libnet/net.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_parr.h"
#include "libpal/os/os_thread.h"

#include "libkpmo/server/sd_clock.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_fds.h"

#define SD_IP_TEXT_MAX   80u
#define SD_HOST_TEXT_MAX 64u       // a host's text as the login pace names hosts
#define SD_USER_NAME_MAX 256u      // with the NUL
#define SD_LKEY_SIZE     41u       // login key: 40 hex digits and the NUL
#define SD_RECV_BUF_INIT 0x100010u // receive buffer of a logged-in session
#define SD_CWD_SIZE      4096u     // a session's working folder, with its NUL
#define SD_UMASK_DEF     022u      // a new session's file-creation mask

// net_t.req_stop values seen by a session thread.
#define SD_STOP_SHUTDOWN 2u // the server is stopping
#define SD_STOP_CLIENT   3u // a client asked this session to stop

// Check timer defaults.
#define SD_CHECK_INTERVAL_DEF 5000u  // ms between runs
#define SD_CTX_KEEP_DEF       60000u // ms a detached session is kept idle

// Where a session is, in order; sd_state_set (sd_ctx.cpp) is the one place
// that moves it.
typedef enum sd_state_t {
    SD_STATE_NEW = 0,   // taken from the pool
    SD_STATE_HANDSHAKE, // the TLS handshake of a kpps connection
    SD_STATE_PRELOGIN,  // reading requests; only the logins pass
    SD_STATE_LOGGED_IN, // serving the user
    SD_STATE_DETACHED,  // kept without a connection for a re-attach
    SD_STATE_ENDING,    // being freed
} sd_state_t;

// Per-feature session data: a feature registers its slot with the function
// that frees its data, and the session frees whatever a slot holds when it
// ends.
#define SD_SLOTS_MAX 8u
typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_slot_t {
    const char *name;
    void (*free_fn)(sd_ctx_t *ctx, void *data);
} sd_slot_t;

typedef struct sd_ctx_t {
    net_t nc;
    u8 tls; // came from the kpps listener
    // The peer's socket address: logins count their failures for its host.
    // ip is its address alone, as log lines show it between brackets.
    os_ipaddr_t peer;
    char ip[SD_IP_TEXT_MAX];
    u32 hash_timeout; // ms
    u8 logged_in;
    u8 shell_mode;
    sd_srv_conf_t *conf;
    void *user;                       // the logged-in user's record
    char user_name[SD_USER_NAME_MAX]; // who logged in; recovery requests compare it
    // Expected login key between init2 and init3; the login key once logged
    // in by key (it deciphers the password of ioctl2 11). Wiped otherwise.
    char lkey[SD_LKEY_SIZE];
    blob_buf_t reply;
    blob_buf_t fields; // a handler's reply fields, staged until the status is known
    u8 reply_direct;   // the status is in reply already; fields go there
    u8 reply_bad;      // a field could not be added: the request is answered "no memory"
    int reply_code;    // with reply_direct: the status written
    // A binary field reserved in reply or fields (at bin_at) and given no
    // length yet: it carries no bytes unless sd_reply_bin_len commits some.
    blob_buf_t *bin_buf;
    u32 bin_at;
    u32 login_fails;    // failed logins on this connection
    u8 end_after_reply; // the connection ends once this request is answered
    u32 pace_bytes;     // data bytes of this request, paced after its reply
    u8 pace_dir;        // of pace_bytes: 1 sent to the client, 0 taken from it
    u8 *recv_buf;       // root header word, then the body
    u32 recv_cap;
    u32 recv_len; // padded root length of the last frame
    zcomp_t zc;
    u8 free_on_end;  // 1: free when the session ends; 0: keep it detached
    u64 last_active; // sd_clock_ms
    u64 last_pace;   // end of the last pacing step: sd_clock_ms in microseconds; 0: none
    u64 reply_count;
    mem_parr_t files; // open file handles
    mem_parr_t dirs;  // open directory handles
    os_thread_t *thread;
    os_thread_func_t thread_fn; // what the thread runs once its record is stored
    u8 thread_go;               // the record is stored: the thread may run (under the pool lock)
    verror_t err;
    sd_state_t state;
    void *slots[SD_SLOTS_MAX]; // the features' data, by registered slot
    u8 *scratch;
    u32 scratch_size;
    u64 id;              // random, never 0; names the session to its clients
    u64 login_deadline;  // sd_clock_ms after which a session not logged in ends; 0: none
    u8 claimed;          // an attach holds this detached session: the timer keeps it
    sd_ctx_t *attach_to; // after this request the connection goes to that session
    u8 attach_resend;    // with attach_to: resend its last reply instead of answering
    u8 preauth;          // counted among the connections not yet logged in
    u32 req_mem;         // bytes of recv_buf above its initial size, in the global budget
    char pre_host[SD_HOST_TEXT_MAX]; // the host preauth counts it for
    // Relative paths of this session resolve against cwd ("" is "/"), and
    // what it creates gets its own mask: another session's chdir or umask
    // never moves them, and the process's own stay as they are.
    char cwd[SD_CWD_SIZE];
    u32 umask;
    sd_share_t share; // the logged-in session and its socket, in its user's share
    sd_share_t claim; // a place taken for the handle an open is making
} sd_ctx_t;

// The session's working folder: canonical, absolute, "/" when none was set.
const char *sd_ctx_cwd(const sd_ctx_t *ctx);
// Sets it to a canonical absolute folder (the caller checked it); 0, or -1
// when it does not fit.
int sd_ctx_set_cwd(sd_ctx_t *ctx, const char *canon);
// The session's file-creation mask; sd_ctx_set_umask gives back the old one.
u32 sd_ctx_umask(const sd_ctx_t *ctx);
u32 sd_ctx_set_umask(sd_ctx_t *ctx, u32 mask);

// Moves the session to st (and keeps logged_in with it).
void sd_state_set(sd_ctx_t *ctx, sd_state_t st);
// The name of a state, for logs.
const char *sd_state_name(sd_state_t st);

// Registers a feature's slot (at start-up, before the server runs); its
// index, or -1 when every slot is taken. A slot registered twice keeps its
// index.
int sd_slot_register(const sd_slot_t *slot);
void *sd_slot_get(const sd_ctx_t *ctx, int idx);
// Stores data in the slot (the slot's free function frees it at the end;
// data already there is freed first).
void sd_slot_set(sd_ctx_t *ctx, int idx, void *data);

// The pool's item constructor and destructor.
int ctx_item_init_func(sd_ctx_t *ctx);
void ctx_item_exit_func(sd_ctx_t *ctx);

// Starts the pool and the check timer; 0 or -1.
int ctx_init(void);
// A zeroed session with its buffers, in the pool; NULL when there is no
// memory (errno ENOMEM) or the pool is stopping (ESHUTDOWN).
sd_ctx_t *ctx_malloc(void);
// Counts a new connection among those not yet logged in, in all and for the
// host of ctx->peer (as the login pace counts hosts: an IPv6 /64 is one),
// against c's caps. 0, or -1 with *why set when it is refused (the caller
// closes it): SD_WHY_STARTUPS, SD_WHY_STARTUPS_PER_ADDR or another cause.
// Random early drop between start and full.
int ctx_preauth_take(sd_ctx_t *ctx, const sd_srv_conf_t *c, const char **why);
#define SD_WHY_STARTUPS          "too many connections not logged in"
#define SD_WHY_STARTUPS_PER_ADDR "too many connections not logged in from this address"
// The connection logged in or ended: it no longer counts. Idempotent.
void ctx_preauth_release(sd_ctx_t *ctx);
// Connections not yet logged in.
u32 ctx_preauth_count(void);
// Sessions in the pool, detached ones included.
u32 ctx_count(void);
// The session listing: "ctx[i].ip=[...]" per session, then
// "ctx[i][j].file=[...]" per open file (hidden names); a new text (os_free),
// or NULL when there is no session.
char *ctx_list_text(void);
// 1 when id names a session of the pool, else 0.
int ctx_exists(u64 id);
void ctx_touch(sd_ctx_t *ctx);
// Records who logged in on the session (name copied, rec kept); 0, or -1
// for a name that does not fit. Every successful login calls it: recovery
// requests serve only sessions of the same, non-empty user name.
int ctx_set_user(sd_ctx_t *ctx, const char *name, void *rec);
// Ends a session: 0 when it was freed, -1 when it was kept (detached, or left
// to the server stop).
int ctx_free_fix(sd_ctx_t *ctx);
// Starts the session's thread fn(ctx) and keeps its record; 0 or -1.
int ctx_start_thread(sd_ctx_t *ctx, const char *name, os_thread_func_t fn);
// Stops the check timer, ends every session (stop request and join), then
// destroys the pool; 0.
int ctx_wait_free_all(void);
// One run of the check timer: frees the detached sessions idle longer than
// the keep time and not claimed by an attach.
void os_timer_task_func(void);
// Check timer settings (0 keeps the current value); before ctx_init for the
// interval.
void ctx_check_timer_conf(u32 interval_ms, u32 keep_ms);

// Recovery: looks up the session id for the requesting session under the
// pool lock. 0 with *out set; -2 when id names no session, or a session of
// another user; -52 with want_idle when that session still has a thread.
// With want_idle the session is claimed (touched and marked) before the lock
// is released, so the check timer keeps it until ctx_release_claim.
int ctx_claim(sd_ctx_t *req, u64 id, int want_idle, sd_ctx_t **out);
void ctx_release_claim(sd_ctx_t *ctx);
// Runs fn(target, arg) under the pool lock on the session id names, checked
// as ctx_claim does (without the thread check); fn's result, or -2.
// REQUIRES: fn allocates, logs and waits for nothing (the lock is held).
int ctx_with_session(sd_ctx_t *req, u64 id, int (*fn)(sd_ctx_t *target, void *arg), void *arg);

// Re-attach (after ctx_claim): the requesting session hands its connection
// to target and target's thread starts; with need_reply target's last reply
// is sent first. 0, or -1 (target released, nothing handed over).
int srv_attach_ctx_reply(sd_ctx_t *ctx, sd_ctx_t *target, int need_reply);
