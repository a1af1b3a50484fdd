// TLS sessions over a net_t: one process-wide client configuration, one server
// configuration per kpps listener, and the read/write hooks that let net_read
// and net_write pass through a session. TLS 1.2 and 1.3, ECDHE key exchange
// with AEAD ciphers only (AES-GCM first where the CPU has AES instructions,
// ChaCha20-Poly1305 otherwise), no renegotiation. The module registers
// itself with libnet (net_tls_register) for the secure URL schemes.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct net_t net_t;
typedef struct ssl_cli_conf_t ssl_cli_conf_t;
typedef struct ssl_srv_conf_t ssl_srv_conf_t;
// A TLS session (the library's SSL context); owned by the connection that holds
// it in its TLS slot, freed by ssl_cli_free / ssl_srv_free.
typedef struct ssl_sess_t ssl_sess_t;

// Client settings. They take effect for the configuration built by the next
// libssl_init (call them before it, at start-up). Without a call, the
// environment gives them: KP_TLS_CA_FILE names the trusted certificates and
// KP_TLS_CHECK_HOST=0 turns the host check off.
#define KP_ENV_TLS_CA_FILE    "KP_TLS_CA_FILE"
#define KP_ENV_TLS_CHECK_HOST "KP_TLS_CHECK_HOST"
// ca_file: PEM or DER file of the trusted certificates; NULL or "" trusts
// nothing, so no server can then be verified.
int ssl_cli_set_ca_file(const char *ca_file);
// check_host: 1 (default) checks the server certificate against the URL host;
// 0 turns that off for deployments whose servers use certificates that do not
// name them (logged once). Names match DNS names and IP addresses in
// subjectAltName (or the common name of a certificate without them).
int ssl_cli_set_check_host(int check_host);

// Creates the global client configuration if it does not exist yet; 0.
int libssl_init(void);
// Frees the global client configuration; 0. No client session may remain.
int libssl_exit(void);

ssl_cli_conf_t *ssl_cli_conf_new(void);
int ssl_cli_conf_free(ssl_cli_conf_t *conf);

// Client handshake on nc's connected socket. conf NULL means the global one.
// cipher "aes_256_ecb" offers TLS_RSA_WITH_AES_256_CBC_SHA only (this session
// only). The server certificate must match nc->host (also sent as SNI) when
// that is set and the host check is on. On success stores the session in
// nc->ssl, installs the TLS hooks and returns it; on failure NULL and *err
// (if given) is -52 when the peer closed during the handshake, else -1. A
// refused certificate leaves why in nc->err (code -1): expired, unknown
// authority, host not named.
ssl_sess_t *ssl_cli_connect2(ssl_cli_conf_t *conf, net_t *nc, const char *cipher, int *err);
ssl_sess_t *ssl_cli_connect(ssl_cli_conf_t *conf, net_t *nc, const char *cipher);
// Sends close_notify and frees the session; 0. NULL is accepted.
int ssl_cli_free(ssl_sess_t *sess);

// Server configuration from a certificate chain file (own certificate first)
// and a private key file (PEM or DER, no password); NULL on failure. A key
// file that group or others may read is refused.
ssl_srv_conf_t *ssl_srv_conf_new(const char *cert_file, const char *key_file);
int ssl_srv_conf_free(ssl_srv_conf_t *conf);
// Server handshake on nc's accepted socket; stores the session in nc->ssl,
// installs the TLS hooks and returns it, or NULL with why in words in
// nc->err (not logged: the caller knows the peer).
ssl_sess_t *ssl_srv_new(ssl_srv_conf_t *conf, net_t *nc);
int ssl_srv_free(ssl_sess_t *sess);
// The session's transport becomes nc (a connection handed from one record to
// another); 0. The session must then be used through nc only.
int ssl_sess_set_net(ssl_sess_t *sess, net_t *nc);

// The TLS read and write hooks: exactly len bytes unless nc's read time-out
// passes (a read gives the count so far; the session goes on) or the peer
// closes (count so far, peer-closed set); -1 on a TLS or transport failure,
// a write that cannot finish within the time-out and nc's deadline included.
int ssl_recv_proc(net_t *nc, void *buf, u32 len);
int ssl_send_proc(net_t *nc, const void *buf, u32 len);

// Shared use: afterwards one thread may read nc while others write it (a
// shell's output streams out while its input comes in). Every call into the
// session runs under one lock and the waits for the socket happen outside
// it, so a reader waiting for input never holds up a writer; one write at a
// time goes out whole. The hooks keep the meaning of ssl_recv_proc and
// ssl_send_proc, but a write leaves nc's error record and peer-closed flag
// alone (they belong to the reading thread): its failure is only logged.
// Call it while nc has one user. 0, or -1 when nc has no TLS session on a
// socket.
int ssl_sess_share(net_t *nc);

// Whether the peer of nc's TLS session has ended its side and nothing it
// sent is left to read: its close_notify, or its close of the connection,
// came after the last data the session holds. Never waits: it reads only
// when the peer has shut its side, so all it sent is there; data read
// meanwhile stay for the next read. 1 yes, 0 no or not yet known, -1 when
// nc has no TLS session or one in shared use.
int ssl_peer_done(net_t *nc);

// Logs at dbg every ciphersuite name the configurations offer.
void ssl_ciphersuite_dump(void);
