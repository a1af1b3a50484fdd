// The URL image driver ("curl"): a file on an http, https, ftp, ftps, scp or
// sftp server read as a read-only block device, one ranged request per read.
//
// Options (URL query): proxy_url (base64 of a proxy URL), proxy (a section of
// the proxy file), connect_timeout and read_timeout (seconds), username,
// password, cookie, ftpport, debug.
//
// Peers are checked: https and ftps against the trusted certificates
// (KP_TLS_CA_FILE, else the system's), scp and sftp against a known_hosts
// file. A redirect may only lead to the same scheme. ftps:// with a port
// other than 990 speaks explicit TLS (AUTH TLS) and requires it for the
// control and data connections; port 990 or none is implicit TLS.
#pragma once

#include "libblock/bd.h"

// Files of the ssh schemes: known_hosts (empty or NULL: the environment's
// KP_SSH_KNOWN_HOSTS, else ~/.ssh/known_hosts) and the client's private key
// (empty or NULL: KP_SSH_KEY, else libcurl's ~/.ssh/id_rsa). Set at start,
// before any open. 0, or -1 without memory.
#define KP_ENV_SSH_KNOWN_HOSTS "KP_SSH_KNOWN_HOSTS"
#define KP_ENV_SSH_KEY         "KP_SSH_KEY"
int bdrv_curl_set_ssh_files(const char *known_hosts, const char *private_key);

const bd_drv_t *bdrv_curl_register(void);
