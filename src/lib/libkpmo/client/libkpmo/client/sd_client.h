// The client half of the kpp protocol: connections to a kpmo server by URL
// ("kpp://user:pwd@host:port/?opts", "kpps://..." over TLS), login, the
// server's information, remote file and directory handles, the ioctl and
// ioctl2 transports and session recovery.
//
// Every handle is a pointer to a record that starts with a u32 kind word
// (KPMO_CLI_KIND_*); calls that take "any handle" accept all three kinds.
// A connection and its handles belong to one thread at a time; only
// kpmo_cli_stop may be called from another thread.
//
// Results: 0 or a count, -1 on failure (NULL for calls that return a
// handle), with the reason in the connection's error record (the caller's
// verror_t given at connect).
//
// TLS: a kpps connection verifies the server's certificate chain against the
// TLS client's authority file and the URL's host name (libssl/ssl.h:
// ssl_cli_set_ca_file, ssl_cli_set_check_host).
//
// URL queries read by the client: connect_timeout, read_timeout,
// write_timeout (seconds, 1..600; defaults 6, 15, 8), pack (the payload
// compressor: "lz4" by default, or "none"), plain_login=1 (allows the plain
// password login of servers that lack the challenge login; kpps only).
#pragma once

#include "libnet/net.h"
#include "libpack/blob.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_parr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_sysinfo.h"

#define KPMO_CLI_KIND_CTX  0u
#define KPMO_CLI_KIND_FILE 1u
#define KPMO_CLI_KIND_DIR  2u

#define KPMO_CLI_KPP_PORT  6688u
#define KPMO_CLI_KPPS_PORT 6686u

#define KPMO_CLI_URL_SIZE      8192u
#define KPMO_CLI_TEXT_SIZE     4096u
#define KPMO_CLI_VERSION_SIZE  32u
#define KPMO_CLI_PACK_SIZE     16u
#define KPMO_CLI_CHALLENGE_MAX 256u

// Transfer limits chosen from the link's round trip at connect.
#define KPMO_CLI_XFER_FAST 0x200000u // mean round trip under 2 ms
#define KPMO_CLI_XFER_LAN  0x10000u  // up to 100 ms
#define KPMO_CLI_XFER_WAN  0x4000u   // slower

// Message of a call that needs a newer server.
#define KPMO_CLI_UPGRADE_TEXT "not supported, please upgrade kpmo to the latest version"

// Results of the per-command halves (cli_*); kpmo_cli_set_last_error turns
// them into the error record.
typedef enum cli_ret_t {
    CLI_RET_OK = 0,
    CLI_RET_NET = 1,         // a read or write failed, or the fault mode refused it
    CLI_RET_NET_DATA = 2,    // bad magic, or a reply that does not match its schema
    CLI_RET_TIMEOUT = 3,     // nothing could be read, or the connection is unrecoverable
    CLI_RET_SRV = 4,         // the server answered with a non-zero errno
    CLI_RET_NOMEM = 5,       // no memory for the reply buffer or a request attribute
    CLI_RET_USER_STOP = 6,   // the caller asked the connection to stop
    CLI_RET_UNPACK = 7,      // packing or unpacking failed, or a packed payload is too long
    CLI_RET_DATA_LEN = 8,    // a short frame or a bad length
    CLI_RET_EMPTY_LIST = 9,  // an empty name list was given
    CLI_RET_NEED_NEWER = 10, // the call needs a newer server
    CLI_RET_ANSWER_CUT = 11, // an ioctl2 answer did not fit the caller's room
} cli_ret_t;

// Fault modes of kpmo_cli_set_fault_mode (a test aid).
#define KPMO_CLI_FAULT_NONE       0u
#define KPMO_CLI_FAULT_LOSE_REPLY 1u // the request goes out, its reply comes, the read fails
#define KPMO_CLI_FAULT_LOSE_SEND  2u // the request is counted but not written

typedef struct kpmo_cli_ctx_t {
    u32 kind; // KPMO_CLI_KIND_CTX
    net_t net;
    u8 server_proto; // version byte of the first reply frame; kept across reconnects
    char login_key[41];
    char url[KPMO_CLI_URL_SIZE]; // with credentials: never logged, only its hidden form
    char server_log_file[KPMO_CLI_TEXT_SIZE];
    u32 read_timeout_ms;
    u32 write_timeout_ms;
    verror_t *err;      // the caller's record
    char *user;         // NULL when the URL has none
    char *passwd;       // NULL when the URL has none; wiped before it is freed
    u32 server_os_type; // 1 Windows system codes, 2 POSIX errno values
    i32 last_errno;
    char last_errno_str[KPMO_CLI_TEXT_SIZE];
    blob_buf_t req;
    u8 *reply;      // the last reply's root, header word first
    u32 reply_size; // allocated bytes of reply
    u32 transfer_limit;
    zcomp_t zc;
    u32 pack_id;
    char pack_name[KPMO_CLI_PACK_SIZE];
    char server_version[KPMO_CLI_VERSION_SIZE];
    u8 shell_allowed;
    u8 ver_182;
    u8 ext_stat;      // 1.5.3 or newer
    u8 positioned_io; // 1.6.4 or newer
    u8 opendir2;      // 1.8.5 or newer
    u8 windows_server;
    u8 allow_plain_login; // URL query plain_login=1 on kpps
    u8 is_tls;
    // Session recovery.
    u8 fixing;
    u8 fix_failed;
    u8 recovery_enabled;
    u32 last_cmd;
    u64 sent_count;
    u64 server_session_id;
    u32 fault_mode;
    net_abort_hook_t *abort_hook;
    mem_parr_t files; // kpmo_cli_file_t *
    mem_parr_t dirs;  // kpmo_cli_dir_t *
    // The payload of the last request sent while not fixing (the caller's
    // bytes, alive until its reply is read): recovery sends it again.
    const void *last_req;
    u32 last_req_len;
    // An ioctl2 answer cut to the caller's room: the room and the full length.
    u32 cut_len;
    u32 cut_full;
    // Set by kpmo_cli_stop (any thread); only the caller's own reconnect
    // clears it, so a recovery's reconnect never undoes a stop.
    u32 stop_req;
} kpmo_cli_ctx_t;

typedef struct kpmo_cli_file_t {
    u32 kind; // KPMO_CLI_KIND_FILE
    kpmo_cli_ctx_t *conn;
    char *path;
    os_pflag_t oflag;
    u64 fd;
    u64 position;
    u8 read_timeout_pending;
    u8 write_timeout_pending;
} kpmo_cli_file_t;

typedef struct kpmo_cli_dir_t {
    u32 kind; // KPMO_CLI_KIND_DIR
    kpmo_cli_ctx_t *conn;
    u64 fd;
    u8 *batch;       // transfer_limit bytes once the first batch came
    i32 parse_index; // -1: fetch the next batch
    u32 batch_len;
    os_dirent_t entry;
    u64 count;      // entries handed out
    u32 batch_size; // allocated bytes of batch
} kpmo_cli_dir_t;

// Records passed by callers.
typedef struct kpmo_cli_lock_t {
    u32 type;
    u64 offset;
    u64 length;
} kpmo_cli_lock_t;

// Library and connections --------------------------------------------------

int kpmo_cli_init(void);
void kpmo_cli_uninit(void);
// The connection of any handle (and its remote descriptor: 0 for a
// connection), or NULL for NULL or an unknown kind.
kpmo_cli_ctx_t *cli_get_ctx(void *handle, u64 *fd);

kpmo_cli_ctx_t *kpmo_cli_connect3(const char *url, net_abort_hook_t *hook, int login,
                                  verror_t *errp);
kpmo_cli_ctx_t *kpmo_cli_connect(const char *url, net_abort_hook_t *hook, verror_t *errp);
kpmo_cli_ctx_t *kpmo_cli_connect_url(const char *url, verror_t *errp);
kpmo_cli_ctx_t *kpmo_cli_connect_nologin(const char *url, verror_t *errp);
int kpmo_cli_exit(kpmo_cli_ctx_t *conn);
int kpmo_cli_exit_local(kpmo_cli_ctx_t *conn);
int kpmo_cli_reconnect(kpmo_cli_ctx_t *conn);
void kpmo_cli_clear_abort_hook(kpmo_cli_ctx_t *conn);

const char *kpmo_cli_get_last_error(void *handle);
int kpmo_cli_get_last_errno(void *handle);
int kpmo_cli_set_last_errno(void *handle, int code);
int kpmo_cli_copy_last_error(void *handle, verror_t *errp);
void kpmo_cli_set_last_error(kpmo_cli_ctx_t *conn, int ret);
const char *cli_ret_str(int ret);

int kpmo_cli_info(kpmo_cli_ctx_t *conn, char *buf, u32 size);
int kpmo_cli_get_os_type(kpmo_cli_ctx_t *conn, u32 *type);
const char *kpmo_cli_log_path(kpmo_cli_ctx_t *conn);
int kpmo_cli_srv_ver_ge_182(void *handle);
int kpmo_cli_shell_allowed(void *handle);
int kpmo_cli_is_windows(kpmo_cli_ctx_t *conn);
u32 kpmo_cli_get_pack_type(kpmo_cli_file_t *file);
// Non-zero when the server's version is at least ver (dotted numbers).
int kpmo_cli_srv_ver_ge(kpmo_cli_ctx_t *conn, const char *ver);

// Frames, errors and recovery ----------------------------------------------

int kpmo_cli_send_request(kpmo_cli_ctx_t *conn, u32 cmd, const void *payload, u32 len);
int client_recv_response_imp(kpmo_cli_ctx_t *conn);
int client_recv_response(kpmo_cli_ctx_t *conn);
int cli_blobmsg_parse(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                      u32 len);
int client_fix_last_error(kpmo_cli_ctx_t *conn);
int kpmo_cli_enable_reconnect(kpmo_cli_ctx_t *conn);
int kpmo_cli_disable_reconnect(kpmo_cli_ctx_t *conn);
int kpmo_cli_set_fault_mode(kpmo_cli_ctx_t *conn, u32 mode);
int kpmo_cli_stop(kpmo_cli_ctx_t *conn);

// ioctl and ioctl2 ---------------------------------------------------------

// Local codes 0-7 are answered as the file calls say; others go to the
// server's ioctl namespace. len -1: buf is a text sent with its NUL.
int kpmo_cli_ioctl(void *handle, u32 code, void *buf, int len);
int cli_file_ioctl(kpmo_cli_ctx_t *conn, u64 fd, u32 code, const void *buf, int len);
int cli_ioctl_imp(kpmo_cli_ctx_t *conn, u64 fd, u32 code, const void *buf, int len);
// The answer is copied into out (at most size bytes); an answer longer than
// size fails with the answer cut to size in out.
int kpmo_cli_ioctl2(void *handle, u32 code, const void *in, int inlen, void *out, u32 size,
                    u32 *outlen);
// As kpmo_cli_ioctl2, the answer left in the reply buffer (valid until the
// next request on the connection).
int kpmo_cli_ioctl2_ref(void *handle, u32 code, const void *in, int inlen, const void **out,
                        u32 size, u32 *outlen);
int cli_ioctl2_imp(kpmo_cli_ctx_t *conn, u64 fd, u32 code, const void *in, int inlen, int copy,
                   void *out, u32 size, u32 *outlen);
int kpmo_cli_ping(kpmo_cli_ctx_t *conn);
// Shares item ("rsync": the rsync context) of other's server session with
// conn's session; both connections must be logged in as the same user. 0 or
// -1 (the reason in conn's error record).
int kpmo_cli_link_session(kpmo_cli_ctx_t *conn, kpmo_cli_ctx_t *other, const char *item);

// Remote files --------------------------------------------------------------

kpmo_cli_file_t *kpmo_cli_open(kpmo_cli_ctx_t *conn, const char *path, os_pflag_t flags);
kpmo_cli_file_t *kpmo_cli_open2(kpmo_cli_ctx_t *conn, const char *path, u32 flag, u32 mode);
kpmo_cli_file_t *kpmo_cli_wopen(kpmo_cli_ctx_t *conn, const char *path, u32 desire_access,
                                u32 share_mode, const void *sec_attrib, u32 creat_disp,
                                u32 flag_attrib, u32 temp_handle);
int kpmo_cli_close(kpmo_cli_file_t *file);
// With attr the server sets the attributes and closes (ioctl 10043).
int kpmo_cli_close2(kpmo_cli_file_t *file, const os_file_attr_t *attr);
// offset -1: the current position. In requests of at most the transfer
// limit; with an offset, several are in flight at once, and after a short
// piece the requests behind it are answered and dropped (a read may ask past
// the end of the file; a write may land past a short piece).
i64 kpmo_cli_pread(kpmo_cli_file_t *file, void *buf, u32 len, i64 offset);
i64 kpmo_cli_preadz(kpmo_cli_file_t *file, void *buf, u32 len, u32 *packed_len, i64 offset);
i64 kpmo_cli_pwrite(kpmo_cli_file_t *file, const void *buf, u32 len, i64 offset);
i64 kpmo_cli_pwritez(kpmo_cli_file_t *file, const void *packed, u32 len, u32 packed_len,
                     i64 offset);
int kpmo_cli_pwritex_init(kpmo_cli_file_t *file, u32 pattern, u32 block_size);
i64 kpmo_cli_pwritex(kpmo_cli_file_t *file, u32 pattern, u32 len, u64 offset);
i64 kpmo_cli_lseek(kpmo_cli_file_t *file, u64 offset, int whence);
int kpmo_cli_fsync(kpmo_cli_file_t *file, u32 flags);
int kpmo_cli_ftruncate(kpmo_cli_file_t *file, u64 len);
i64 kpmo_cli_get_size(void *handle);
i64 kpmo_cli_get_offset(void *handle);
int kpmo_cli_fstat(kpmo_cli_file_t *file, os_stat_t *st);
int kpmo_cli_futime(kpmo_cli_file_t *file, const os_file_times_t *times);
int kpmo_cli_flock(kpmo_cli_file_t *file, u32 type, u64 offset, u64 length);
int kpmo_cli_set_fd_read_timeout(kpmo_cli_file_t *file, int ms);
int kpmo_cli_set_fd_write_timeout(kpmo_cli_file_t *file, int ms);

// Stat, directories, file systems, devices ----------------------------------

int kpmo_cli_stat(kpmo_cli_ctx_t *conn, const char *path, os_stat_t *st);
int kpmo_cli_lstat(kpmo_cli_ctx_t *conn, const char *path, os_stat_t *st);
kpmo_cli_dir_t *kpmo_cli_opendir(kpmo_cli_ctx_t *conn, const char *path);
kpmo_cli_dir_t *kpmo_cli_opendir2(kpmo_cli_ctx_t *conn, const char *path, const char *pattern,
                                  u32 flag);
// The handle's entry, valid until the next call. NULL with the error record
// cleared at the end of the listing; NULL with it set on a failure: a
// damaged record is passed over (the next call goes on after it), a failed
// batch closes the connection's network connection.
os_dirent_t *kpmo_cli_readdir(kpmo_cli_dir_t *dir);
u64 kpmo_cli_telldir(kpmo_cli_dir_t *dir);
int kpmo_cli_seekdir(kpmo_cli_dir_t *dir, u64 pos);
int kpmo_cli_closedir(kpmo_cli_dir_t *dir);
int kpmo_cli_statfs(kpmo_cli_ctx_t *conn, const char *path, os_fs_info_t *info);
int kpmo_cli_lsblk(kpmo_cli_ctx_t *conn, char *buf, u32 size);
// One path's own listing record (a link's, not its target's); flags are the
// listing flags (OS_DIR_F_*).
int kpmo_cli_file_ldirent(kpmo_cli_ctx_t *conn, const char *path, u32 flags, os_dirent_t *entry);
// Sets an extended attribute of path itself (not of a link's target); flags
// as for lsetxattr(2).
int kpmo_cli_lsetxattr(kpmo_cli_ctx_t *conn, const char *path, const char *name, const void *value,
                       u32 len, u32 flags);

// Server configuration, variables, file-system queries, runners (ioctl2) ----
//
// Text answers are ended by a NUL inside the caller's buffer; an answer
// longer than the buffer fails (the transport reports the cut). Paths are
// the server's.

// What the configuration may change ("allow_add_user=..\nallow_set_readonly=..").
// The answer's length, or -1.
int kpmo_cli_conf_get(kpmo_cli_ctx_t *conn, char *buf, u32 size);
// Sets the first user or the read-only switch from key=value lines (at most
// 8181 characters); the "user" and "passwd" values go enciphered under the
// connection's login key. 0, or -1.
int kpmo_cli_conf_set(kpmo_cli_ctx_t *conn, const char *text);
// *locked 1 when the server's read-only mode cannot be switched; a server
// older than 1.6.1 is taken as not locked without a request.
int kpmo_cli_readonly_locked(kpmo_cli_ctx_t *conn, int *locked);
// A server variable: name "uid" or "gid" with a user or group name.
int kpmo_cli_var_get(kpmo_cli_ctx_t *conn, const char *name, const char *value, char *buf,
                     u32 size);
// The file system holding path: the statvfs(2) figures.
int kpmo_cli_statvfs(kpmo_cli_ctx_t *conn, const char *path, os_statvfs_t *st);
// A link's target: at most size - 1 bytes and a NUL. Its length, or -1.
int kpmo_cli_readlink(kpmo_cli_ctx_t *conn, const char *path, char *buf, u32 size);
// Extended attributes of path itself (never a final link's target), those
// the server's user may read: names each ended by a NUL, a value's bytes.
// The answer's length, or -1.
int kpmo_cli_llistxattr(kpmo_cli_ctx_t *conn, const char *path, char *buf, u32 size);
int kpmo_cli_lgetxattr(kpmo_cli_ctx_t *conn, const char *path, const char *name, void *buf,
                       u32 size);
int kpmo_cli_lremovexattr(kpmo_cli_ctx_t *conn, const char *path, const char *name);
// A client-kept current directory: dir (size bytes, ending with "/")
// becomes the folder path leads to, or the folder of the file it names.
int kpmo_cli_cdir(kpmo_cli_ctx_t *conn, char *dir, u32 size, const char *path);
// path resolved against base by text alone.
int kpmo_cli_realpath(kpmo_cli_ctx_t *conn, const char *base, const char *path, char *buf,
                      u32 size);
// Sets the server process's file-creation mask; *old (may be NULL) gets the
// one before. Needs the admin right on servers of this system.
int kpmo_cli_umask(kpmo_cli_ctx_t *conn, u32 mask, u32 *old);
// The CRC-32 (zlib's) of a whole file.
int kpmo_cli_crc32(kpmo_cli_ctx_t *conn, const char *path, u32 *crc);
// The SMART tool's output on the server (at most 32768 bytes). Servers of
// this system run only options that read.
int kpmo_cli_smart_scan(kpmo_cli_ctx_t *conn, char *buf, u32 size);
int kpmo_cli_smart_info(kpmo_cli_ctx_t *conn, const char *dev, char *buf, u32 size);
int kpmo_cli_smart_test(kpmo_cli_ctx_t *conn, const char *test, const char *dev, char *buf,
                        u32 size);
int kpmo_cli_smart_abort(kpmo_cli_ctx_t *conn, const char *dev, char *buf, u32 size);
// One line of the server's own command shell, its output into buf.
int kpmo_cli_shell_cmd(kpmo_cli_ctx_t *conn, const char *line, char *buf, u32 size);
// A snapshot of a volume mounted on the server: the snapshot's path into buf
// (at most 4096 bytes, NUL included), and its release. Servers of this
// system answer both as unsupported (-1, the reason in the error record).
int kpmo_cli_vss_mount(kpmo_cli_ctx_t *conn, const char *volume, char *buf, u32 size = 4096);
int kpmo_cli_vss_umount(kpmo_cli_ctx_t *conn);
// Listing and multi-file sessions of the server (one of each per server
// session) -------------------------------------------------------------------

// Listing flags (the server's reader flags follow from them).
#define KPMO_CLI_RDIR_XATTR 0x2u   // attribute lines in each record
#define KPMO_CLI_RDIR_HASH  0x10u  // content hashes (servers from 1.8.8)
#define KPMO_CLI_RDIR_TREE  0x200u // walk the whole tree
#define KPMO_CLI_RDIR_DEBUG 0x20000u

typedef struct kpmo_cli_rdir_opt_t {
    u32 flag;
    i32 wait_ms; // how long a read waits for output on the server; 0: its default
    i32 hash_max_size;
    const char *hash_algo; // NULL: none
    // Rules, each list tab-separated (NULL: none): file include and
    // exclude, folder include and exclude, and one the server ignores.
    const char *fil, *fel, *dil, *del, *extra;
} kpmo_cli_rdir_opt_t;

// Opens the listing of path (needs 1.8.5; KPMO_CLI_RDIR_HASH needs 1.8.8,
// else -1 with -12 and nothing sent). 0 or -1.
int kpmo_cli_rdir_open(kpmo_cli_ctx_t *conn, const char *path, const kpmo_cli_rdir_opt_t *opt);
int kpmo_cli_rdir_close(kpmo_cli_ctx_t *conn);
// Asks for the listing of one folder at or below the root. 0 or -1.
int kpmo_cli_rdir_enum_dir(kpmo_cli_ctx_t *conn, const char *path);
// The next piece of the listing into buf (at most size bytes, no NUL
// added): its length (0 when nothing came within the wait), or -1.
int kpmo_cli_rdir_read_dlist(kpmo_cli_ctx_t *conn, char *buf, u32 size);

typedef struct kpmo_cli_mfile_opt_t {
    i32 buf_size;    // bytes of one item's data on the server
    i32 wait_ms;     // how long a result read waits
    i32 remove_flag; // 1
    u32 uid, gid;    // owner of folders made by sync lists; 0xFFFFFFFF: none
    u32 file_mode;   // 0x1A4
    u32 dir_mode;    // 0x1ED
} kpmo_cli_mfile_opt_t;

int kpmo_cli_mfile_open(kpmo_cli_ctx_t *conn, const kpmo_cli_mfile_opt_t *opt);
int kpmo_cli_mfile_close(kpmo_cli_ctx_t *conn);
// Results of the posted lists into buf: their length, or -1. text labels
// the server's time-out log line (NULL: none).
int kpmo_cli_mfile_get_list_ret(kpmo_cli_ctx_t *conn, const char *text, char *buf, u32 size);
// Posts a list: dir (NULL: the folder of the previous list) and the items
// separated by "\n", names in their tab-escaped form. 0 or -1.
int cli_mfile_send(kpmo_cli_ctx_t *conn, u32 code, const char *dir, const char *list);
int kpmo_cli_mfile_read_list(kpmo_cli_ctx_t *conn, const char *dir, const char *list);
int kpmo_cli_mfile_create_dirs(kpmo_cli_ctx_t *conn, const char *dir, const char *list);
int kpmo_cli_mfile_write_files(kpmo_cli_ctx_t *conn, const char *dir, const char *list);
int kpmo_cli_mfile_remove_files(kpmo_cli_ctx_t *conn, const char *dir, const char *list);
int kpmo_cli_mfile_clean_dir(kpmo_cli_ctx_t *conn, const char *dir);
int kpmo_cli_mfile_sync_list(kpmo_cli_ctx_t *conn, const char *dir, const char *list);
// dir: the base folder and the folder of the new names below it, as a
// double-NUL list in its tab-escaped form (str_escape_tab_zz_buf); items
// "new name\texisting name".
int kpmo_cli_mfile_hardlinks(kpmo_cli_ctx_t *conn, const char *dir, const char *list);
// Stands for a request the protocol reserves: -1 at once, nothing sent.
int kpmo_cli_mfile_reserved(kpmo_cli_ctx_t *conn);

// Data services on the server ---------------------------------------------
// The server reads the file itself; only states, digests and counts travel.
// Texts are those of the server (sd_codes.h); each call is one ioctl2.

// Starts hashing: hash_types (the engine's flags), block size, flags (1: on
// the server's pool), state a text an earlier kpmo_cli_hash_cal answered, or
// NULL. 0 or -1 (before 1.5.9, or types above 0x3ff before 1.6.3: -12).
int kpmo_cli_hash_init(kpmo_cli_file_t *file, u32 hash_types, u32 block_size, u32 flags,
                       const char *state);
// Hashes a range; the state text (with its NUL) into out. Its length, or -1.
int kpmo_cli_hash_cal(kpmo_cli_file_t *file, u64 offset, u32 length, char *out, u32 size);
// The digest of one form into out (size: exactly the digest's bytes). Its
// length, or -1.
int kpmo_cli_hash_get(kpmo_cli_file_t *file, u32 hash_type, void *out, u32 size);
// The block digests of the last range (text); out NULL: 0, nothing sent.
// Its length, or -1 (before 1.6.8: -12).
int kpmo_cli_hash_get2(kpmo_cli_file_t *file, char *out, u32 size);
// The forms the server serves, also into *mask when given; 0x3ff without a
// request before 1.6.3. The mask, or -1.
i64 kpmo_cli_hash_types(kpmo_cli_file_t *file, u64 *mask);
// Starts byte counting (word is not used by the server; block size 0: its
// default; use_pool 1: on a pool); counts a text kpmo_cli_bcount_cal
// answered, or NULL. 0 or -1 (before 1.6.2: -12).
int kpmo_cli_bcount_init(kpmo_cli_file_t *file, i32 word, u32 block_size, i32 use_pool,
                         const char *counts);
// Counts a range; the 256 counters as text into out. Its length, or -1.
int kpmo_cli_bcount_cal(kpmo_cli_file_t *file, u64 offset, u32 length, char *out, u32 size);
// A batched read or write request (file_chain.h formats) served on the file;
// the answer into reply. Its length, or -1.
int kpmo_cli_chain_read(kpmo_cli_file_t *file, const void *req, u32 req_len, void *reply,
                        u32 reply_size);
int kpmo_cli_chain_write(kpmo_cli_file_t *file, const void *req, u32 req_len, void *reply,
                         u32 reply_size);
