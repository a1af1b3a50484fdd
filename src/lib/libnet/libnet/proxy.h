// Proxies for client connections: choosing one (proxy URL, a named section of
// the proxy file, or the http_proxy environment variable), keeping the proxy
// file, and the HTTP CONNECT, SOCKS4/4a and SOCKS5 handshakes.
//
// The proxy file holds one ini section per proxy (keys proto, ip, port, user,
// pwd; pwd is the password as hex). It holds passwords in recoverable form, so
// it is only ever written with mode 0600.
//
// Credentials in proxy URL texts are percent-encoded, so any password
// round-trips through a text that conf_proxy_get parses back. Passwords and
// URL credentials never reach a log.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_sock.h"

#include "libnet/net.h"

struct str_vector_t;

// net_proxy_t and the NET_PROXY_* kinds live in net.h, whose client options
// embed the record. Sizes of its fields:
#define NET_PROXY_PROTO_SIZE 32
#define NET_PROXY_HOST_SIZE  1024
#define NET_PROXY_USER_SIZE  4096
#define NET_PROXY_PWD_SIZE   4096
// Proxy URL texts, and the out buffers of the *_url_* calls.
#define NET_PROXY_URL_SIZE  8192
#define NET_PROXY_NAME_SIZE 256
// Environment variable naming the proxy file.
#define KP_ENV_PROXY_FILE  "KP_PROXY_FILE"
#define KP_PROXY_FILE_NAME "kp_proxy.ini"

static_assert(sizeof(net_proxy_t::protocol) == NET_PROXY_PROTO_SIZE &&
              sizeof(net_proxy_t::host) == NET_PROXY_HOST_SIZE &&
              sizeof(net_proxy_t::user) == NET_PROXY_USER_SIZE &&
              sizeof(net_proxy_t::password) == NET_PROXY_PWD_SIZE);

// Path of the proxy file; the client configuration sets it (and exports the
// same path as KP_PROXY_FILE).
extern char g_proxy_file[4096];

// Chooses the proxy: a non-empty proxy_url, else the section proxy_name of the
// file named by KP_PROXY_FILE, else http_proxy. 0 chosen, 1 no proxy at all,
// -1 failure with the reason in errp.
[[nodiscard]] int conf_proxy_get(const char *proxy_url, const char *proxy_name, net_proxy_t *proxy,
                                 verror_t *errp);
// Kind of a protocol text ("http", "socks4", "socks5"), or -1 (-2 in errp).
[[nodiscard]] int conf_proxy_2_id(verror_t *errp, const char *protocol);

// Reads section `name` of `file`; url (url_size bytes, may be NULL) gets the
// proxy URL text. 0 or -1; errp may be NULL.
[[nodiscard]] int conf_proxy_load(const char *file, const char *name, net_proxy_t *proxy, char *url,
                                  u32 url_size, verror_t *errp);
// Writes section `name` of `file` (created 0600 when missing). The store's
// save result, or -1.
[[nodiscard]] int conf_proxy_save(const char *file, const char *name, const net_proxy_t *proxy);
// As conf_proxy_save on g_proxy_file, first renaming section old_name to
// new_name when old_name is not empty and differs.
[[nodiscard]] int conf_proxy_update(const char *old_name, const char *new_name,
                                    const net_proxy_t *proxy);

// Section names of g_proxy_file (free with str_vector_free), or NULL.
[[nodiscard]] struct str_vector_t *conf_proxy_names(void);
// Name at position pos (from 1) into name (NET_PROXY_NAME_SIZE bytes); the
// empty text when there is none. Returns name.
char *conf_proxy_name_at(u32 pos, char *name);
// Proxy URL text of a section of g_proxy_file. 0 or -1.
[[nodiscard]] int conf_proxy_url_by_name(const char *name, char *url, u32 url_size);
[[nodiscard]] int conf_proxy_url_by_index(u32 pos, char *url, u32 url_size);

// Proxy URL text of a proxy, credentials percent-encoded; with hide_pwd the
// password is left out (the form for logs). 0, or -1 when it does not fit.
[[nodiscard]] int net_proxy_url(const net_proxy_t *proxy, int hide_pwd, char *url, u32 url_size);

// Connects to the proxy of opts and runs its handshake for host:port. The
// tunnelled socket, or 0 with the reason in errp.
[[nodiscard]] os_socket_t proxy_tcp_connect(const char *host, u32 port,
                                            struct sock_cli_opts_t *opts, verror_t *errp);
