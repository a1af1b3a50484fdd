// Client configuration: the configuration directory, kp_client.ini (time-out
// defaults, the write-cache directory, saved sessions) and the "///name/path"
// names that stand for a saved session.
//
// kp_client.ini:
//   [conf]            connect_timeout, read_timeout, write_timeout (seconds),
//                     cache_dir
//   [session/<name>]  prot = kpp | net | loc; for kpp also ip (':' written
//                     as '_'), use_ssl, port (a number, KPP_DEF_PORT or
//                     KPPS_DEF_PORT), user, pwd, bs, fmod, dmod, proxy
//
// Saved sessions hold passwords: the file is created and rewritten readable
// by its owner only, and URLs built from a session are logged only in the
// credential-hiding form. In those URLs the user and the password are
// percent-encoded (any byte but letters, digits and "-._~"), so a password
// holding '@', ':', '/' or '?' cannot move the host or the path; the
// connecting client decodes them.
//
// No locks: the paths and the environment variables are set at start-up by
// the first thread that opens a URL device.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/string/url.h"

#define KP_ENV_CONF_DIR   "KP_ENV_CONF_DIR" // configuration directory, first choice
#define KP_ENV_CACHE      "KP_CACHE"        // write-cache directory
#define KP_CLIENT_INI     "kp_client.ini"
#define KP_CLIENT_INI_ALT "mova-gui-user.ini" // taken by kp_conf_set_path when present
#define KP_CONF_PATH_SIZE 4096u
#define KP_CONF_NAME_SIZE 256u

enum {
    KP_CONF_PROT_LOC = 2,
    KP_CONF_PROT_NET = 3,
    KP_CONF_PROT_KPP = 4,
};

// Caller flags of the "///" resolvers.
enum {
    // The caller is local (shell, command line) or holds the shell right:
    // only such callers may turn a saved session (with its credentials) into
    // a URL. Without it a "///" name is refused.
    KP_CONF_F_TRUSTED = 1u,
};

typedef struct kp_conf_client_t {
    u32 prot; // KP_CONF_PROT_*
    char name[KP_CONF_NAME_SIZE];
    u8 use_ssl;
    char ip[256];
    char port[32];
    char user[256];
    char pwd[256];
    char bs[8];
    char fmod[4];
    char dmod[4];
    char proxy[256];
} kp_conf_client_t;

// Directory. kp_conf_init_dir chooses once (KP_ENV_CONF_DIR, the working
// directory, the executable's directory: the first that holds kp_client.ini,
// else the executable's directory) and never fails. kp_conf_set_path takes
// dir (or KP_ENV_CONF_DIR when set) unconditionally. kp_set_conf_env points
// the session and proxy files into dir and exports KP_PROXY_FILE and, when
// cache_dir is set, KP_CACHE. All return 0, or -1 for a path too long.
int kp_conf_init_dir(void);
int kp_conf_set_path(const char *dir);
int kp_set_conf_env(const char *dir);
// The session file in use ("" before a directory was chosen).
const char *kp_conf_session_file(void);
// Forgets the chosen directory so that kp_conf_init_dir chooses again.
void kp_conf_reset(void);

// [conf] settings. get_int knows connect_timeout (6), read_timeout (15) and
// write_timeout (8) and answers the default for a missing, unreadable or
// non-positive value; any other key gives 0 without reading. get_str gives
// the value cleaned as a path ("" when missing); for cache_dir KP_CACHE wins.
// The setters create the file when missing: 0 or -1.
int kp_conf_get_int(const char *key);
int kp_conf_set_int(const char *key, int value);
int kp_conf_get_str(const char *key, char *buf, u32 size);
int kp_conf_set_str(const char *key, const char *value);
// KP_CACHE, else "<executable's directory>var/cache/". 0, or -1 when it
// does not fit.
int kp_conf_get_cache_dir(char *buf, u32 size);
// Adds connect_timeout, read_timeout and write_timeout to the query where
// absent. 0 or -1 (url unchanged).
int kp_conf_set_url_timeouts(url_text_t &url);

// Saved sessions. Names are 1-255 bytes without '/', '\\', "..", '[', ']'
// or control bytes; other names are refused (-1, VERR_INVALID_NAME).
// kp_conf_client_name_ok: 1 for an acceptable name, else 0.
int kp_conf_client_name_ok(const char *name);
int kp_conf_client_get_info(const char *name, kp_conf_client_t *cc, verror_t *errp);
int kp_conf_client_set_info(const char *unused, const kp_conf_client_t *cc);
// 1 present, 0 absent, -1 file not usable or name refused.
int kp_conf_client_is_exist(const char *name);
int kp_conf_client_del(const char *name);
int kp_conf_client_copy_move(const char *old_name, const char *new_name);
typedef int (*kp_conf_walk_fn)(void *arg, const char *name, u32 prot);
// Rewrites the built-in sessions "localhost" (loc) and "network" (net), then
// calls fn for every readable session but "network" and "_Quick_Connection".
int kp_conf_walk_item(kp_conf_walk_fn fn, void *arg);

// URLs. kp_conf_session_url: "net://<name>", "loc://" or the kpp/kpps URL;
// 0, or -1 (out untouched for an unknown prot, "" when it does not fit).
// The URL may hold the password: print it only through url_safe_hide_fmt.
int kp_conf_session_url(const kp_conf_client_t *cc, char *out, u32 size);
int kp_conf_session_url_by_name(url_text_t &out, const char *name, verror_t *errp);
// As by name; an empty or NULL name gives "" and 0.
int kp_conf_session_url_opt(const char *name, url_text_t &out, verror_t *errp);
// "///name/path?opts" becomes the session's URL with the path and options
// ("loc" sessions: the path alone); other texts are copied normalised.
// flags: KP_CONF_F_*; a "///" name without KP_CONF_F_TRUSTED is refused
// (VERR_ACCESS_DENIED). 0 or -1 with errp filled.
int kp_conf_resolve_session_url(url_text_t &out, const char *url, u32 flags, verror_t *errp);
int kp_conf_resolve_url_inplace(url_text_t &url, u32 flags, verror_t *errp);

// Kept for callers of the library's full entry table: does nothing, -1.
int kp_conf_reserved(void);
