// Login authority: the users that may log in, their stored password forms and
// a per-user data pointer of the caller; password, challenge-key and HTTP
// Basic logins; the login-failure tracker (ipchk.h) that blocks a user name
// at a host and paces a host that keeps failing.
//
// Login results: 0 accepted, 1 wrong user, password or key, 2 user blocked
// at this host, 3 not judged: too many logins of the host (or of the server)
// wait for their turn, and the caller closes the connection. Every err buffer
// holds LIBPWD_ERR_SIZE bytes and receives the reason for the peer ("Wrong
// user or password", the block message or the limit that refused); which of
// user or password was wrong shows only in the log.
//
// No anonymous access: an empty user name or an empty password never logs in
// from the network, whatever the configuration holds.
//
// Every login names its peer by its socket address (const os_ipaddr_t *,
// what servers pass: the failures count for the host ipcheck_host_of makes
// of it) or by an address text (read as ipcheck_host reads it).
#pragma once

#include <mutex>

#include "libpal/basic/pl_types.h"
#include "libpwd/ipchk.h"

#define LIBPWD_ERR_SIZE       4096u
#define LIBPWD_PWD_SIZE       4096u // plain password buffers
#define LIBPWD_CHALLENGE_LEN  256u  // hexadecimal characters
#define LIBPWD_CHALLENGE_SIZE (LIBPWD_CHALLENGE_LEN + 1)
#define LIBPWD_KEY_LEN        40u // hexadecimal characters of a login key
#define LIBPWD_KEY_SIZE       (LIBPWD_KEY_LEN + 1)
#define LIBPWD_SHA_FORM_LEN   33u // "{SHA}" and 28 Base64 characters
#define LIBPWD_SHA_FORM_SIZE  (LIBPWD_SHA_FORM_LEN + 1)
#define LIBPWD_COPY_KEY_SIZE  16u

enum {
    LIBPWD_OK = 0,
    LIBPWD_WRONG = 1,
    LIBPWD_BLOCKED = 2,
    LIBPWD_BUSY = 3,
};

// Frees the caller data of a user entry (also when it is NULL).
typedef void (*libpwd_data_free_fn)(void *data);
// One call per user under the user-table lock: must not call back into the
// same authority. The result is not read.
typedef int (*libpwd_foreach_fn)(void *arg, const char *user, void *data);

// Filled by the caller in a zeroed record.
typedef struct libpwd_conf_t {
    const char *user;              // default user
    const char *passwd;            // default password
    const char *login_file;        // audit file; NULL or "" for none
    u32 login_file_size;           // audit file cap in bytes
    u32 login_fail_count;          // failures that block a user at a host; 0: no blocking
    u32 login_fail_wait_m;         // lock minutes; 0 means 60
    u32 max_ip;                    // tracked host and user pairs; 0 means 10000
    u8 no_default_user;            // 1: the default user is not created
    u8 keep_copy;                  // 1: keep enciphered copies (challenge login needs them)
    libpwd_data_free_fn data_free; // NULL: the base allocator's free
} libpwd_conf_t;

typedef struct libpwd_user_t {
    char *sha_form; // stored password form ("" for an empty password)
    char *copy;     // enciphered copy of the plain password, or NULL
    void *data;     // caller data
} libpwd_user_t;

typedef struct libpwd_t {
    ipcheck_t *hipchk;
    struct libpwd_users_t *users; // user name -> libpwd_user_t, guarded by mu
    std::mutex *mu;
    libpwd_data_free_fn data_free;
    u8 keep_copy;
    char copy_key[LIBPWD_COPY_KEY_SIZE]; // 15 printable characters, memory only
} libpwd_t;

// The authority, with the default user unless conf says otherwise. A tracker
// or table that cannot be made is a fatal assertion (start-up only).
libpwd_t *libpwd_init(const libpwd_conf_t *conf);
// Frees every user entry, the tracker and the authority. 0; NULL is ignored.
int libpwd_exit(libpwd_t *ctx);

// A user name or password may not hold ; / \ " ' ? : @ # or a blank. NULL
// counts as empty. 0, or -1 with the reason in err.
int libpwd_user_add(libpwd_t *ctx, const char *user, const char *passwd, void *data, char *err);
// New password for an existing user; the data stays. 0 or -1 (err).
int libpwd_user_modify(libpwd_t *ctx, const char *user, const char *passwd, char *err);
// 0, or -1 when the user does not exist. The entry's data goes to data_free.
int libpwd_user_del(libpwd_t *ctx, const char *user);
int libpwd_user_exists(libpwd_t *ctx, const char *user); // 1 or 0
void *libpwd_user_get_data(libpwd_t *ctx, const char *user);
// 0, or -1 when the user does not exist.
int libpwd_user_set_data(libpwd_t *ctx, const char *user, void *data);
// fn(arg, user, data) for every user; 0.
int libpwd_user_foreach(libpwd_t *ctx, libpwd_foreach_fn fn, void *arg);
// Releases an entry: data to free_fn (NULL: the base allocator), then the
// stored form, the copy (wiped) and the entry.
void libpwd_user_free(libpwd_user_t *u, libpwd_data_free_fn free_fn);

// Password login. passwd is the plain password or its "{SHA}" form.
int libpwd_check_user_pwd(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                          const char *passwd, char *err);
int libpwd_check_user_pwd(libpwd_t *ctx, const char *ip, const char *user, const char *passwd,
                          char *err);
// HTTP Basic login: auth is the Authorization header value ("Basic " and the
// Base64 of "user:password"). A value that does not parse is result 1.
int libpwd_check_http_basic(libpwd_t *ctx, const os_ipaddr_t *peer, const char *auth, char *err);
int libpwd_check_http_basic(libpwd_t *ctx, const char *ip, const char *auth, char *err);
// The same without a log line for an accepted login: for the requests a
// page repeats, whose login was logged when the page loaded. Failures are
// logged and counted as always.
int libpwd_check_http_basic_quiet(libpwd_t *ctx, const os_ipaddr_t *peer, const char *auth,
                                  char *err);
int libpwd_check_http_basic_quiet(libpwd_t *ctx, const char *ip, const char *auth, char *err);

// First step of a challenge login: a fresh challenge (256 hex characters;
// challenge_size >= LIBPWD_CHALLENGE_SIZE) and, for libpwd_user_get_cert_key,
// the expected key (key_size >= LIBPWD_KEY_SIZE). 0, 1 (no enciphered copies
// are kept), 2 (blocked) or 3 (busy). An unknown user, or one that may not log in, gets
// a challenge like any other and an expected key nobody can produce.
// REQUIRES: the buffer sizes above (fatal assertion otherwise).
// *entry (when entry is not NULL): the user's entry or NULL; valid only while
// the user is not removed.
int libpwd_user_get_cert_comm(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                              char *challenge, u32 challenge_size, libpwd_user_t **entry,
                              char *err);
int libpwd_user_get_cert_comm(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                              u32 challenge_size, libpwd_user_t **entry, char *err);
int libpwd_user_get_cert_key(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                             char *challenge, u32 challenge_size, char *key, u32 key_size,
                             char *err);
int libpwd_user_get_cert_key(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                             u32 challenge_size, char *key, u32 key_size, char *err);
// The server's short form: challenge holds LIBPWD_CHALLENGE_SIZE bytes, key
// LIBPWD_KEY_SIZE bytes; the refusal text is "Wrong user or password" or the
// block message, not returned.
int libpwd_user_get_cert_key(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                             char *challenge, char *key);
int libpwd_user_get_cert_key(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                             char *key);
// As libpwd_user_get_cert_key with the key built from the stored form.
int libpwd_user_get_cert_key_sha(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                                 char *challenge, u32 challenge_size, char *key, u32 key_size,
                                 char *err);
int libpwd_user_get_cert_key_sha(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                                 u32 challenge_size, char *key, u32 key_size, char *err);
// Second step: 0 when the offered key equals the expected one (constant
// time), else 1 and a counted failure. The expected key is wiped either way,
// so one challenge serves one check.
int libpwd_check_key(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user, const char *offered,
                     char *expected, char *err);
int libpwd_check_key(libpwd_t *ctx, const char *ip, const char *user, const char *offered,
                     char *expected, char *err);

// 40 lowercase hex characters of SHA-1(prefix, user, passwd, challenge) into
// key (size >= LIBPWD_KEY_SIZE, fatal otherwise); client and server both use
// it. NULL texts count as empty. Returns key.
char *libpwd_build_key(const char *user, const char *passwd, const char *challenge, char *key,
                       u32 size);

// "{SHA}" and the Base64 of SHA-1(passwd); "" for a NULL or empty password.
// Returns buf ("" when size < LIBPWD_SHA_FORM_SIZE).
char *libpwd_sha_form(const char *passwd, char *buf, u32 size);
// The same as a new text (os_free), NULL when memory runs out.
char *libpwd_sha_form_dup(const char *passwd);

// Base64 of RC4(text) keyed by the key text. 0, or -1 (out "") for an empty
// or NULL key or an out too small.
int libpwd_pwd_encode(const char *text, const char *key, char *out, u32 size);
// Inverse of libpwd_pwd_encode; its input may come from a peer. 0, or -1
// (out unchanged) for an empty or NULL key, text that is not Base64, that
// decodes to nothing, or that leaves no room for the NUL.
int libpwd_pwd_decode(const char *text, const char *key, char *out, u32 size);
// The user's plain password from its copy into buf; "" when copies are not
// kept, the user does not exist or the copy is empty. Returns buf. The caller
// wipes buf.
char *libpwd_user_get_pwd(libpwd_t *ctx, const char *user, char *buf, u32 size);
