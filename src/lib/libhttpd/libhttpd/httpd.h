// The embedded HTTP/1.x server of the web console: requests read from an
// accepted socket, a tree of registered contents, responses with their
// headers, $name pages, Basic logins, error pages, logs and an IPv4 access
// list. The interface keeps its camelCase names.
//
// Every request is read and answered on its own thread; the server is only
// read while serving, so contents are registered before the first accept.
#pragma once
#include <stdio.h>
#include "libnet/net.h"
#include "libpal/basic/pl_types.h"

typedef struct libpwd_t libpwd_t;

#define HTTPD_BUF_MAX   1024u
#define HTTPD_QUERY_MAX 16384u // a query; a longer one is refused, never cut
#define HTTPD_INPUT_MAX 4096u
#define HTTPD_OUT_MAX   65536u

// The bounds httpdLimitsDefault gives.
#define HTTPD_LINE_MAX_DEF      8192u
#define HTTPD_HEAD_MAX_DEF      65536u
#define HTTPD_HEADER_COUNT_DEF  100u
#define HTTPD_FIRST_BYTE_MS_DEF 2000u
#define HTTPD_PIECE_MS_DEF      200u
#define HTTPD_REQUEST_MS_DEF    10000u

// Bounds of what a client may send and how long it may take; user-facing,
// so the caller fills them from its settings (httpdLimitsDefault first).
typedef struct httpd_limits_t {
    u32 line_max;      // longest request or header line (bytes)
    u32 head_max;      // request line and headers together (bytes)
    u32 header_count;  // header lines
    u32 first_byte_ms; // wait for the first byte of a read
    u32 piece_ms;      // wait for the rest of a read once bytes flow
    u32 request_ms;    // the whole request head: a slow client is dropped
    u32 remote_basic;  // non-zero: Basic credentials accepted over plain
                       // HTTP from a peer that is not on loopback
} httpd_limits_t;
void httpdLimitsDefault(httpd_limits_t *lim);

typedef struct httpd_var_t {
    char *name;
    char *value;
    struct httpd_var_t *nextValue;
    struct httpd_var_t *nextVariable;
} httpd_var_t;

typedef struct httpd_acl_t {
    u32 addr;
    u8 len;
    u8 action; // HTTPD_ACL_PERMIT or HTTPD_ACL_DENY
    struct httpd_acl_t *next;
} httpd_acl_t;
#define HTTPD_ACL_PERMIT 1
#define HTTPD_ACL_DENY   2

#define HTTPD_CONTENT_FILE      1
#define HTTPD_CONTENT_CALLBACK  2
#define HTTPD_CONTENT_EMPTY     3
#define HTTPD_CONTENT_STATIC    4
#define HTTPD_CONTENT_WILDCARD  5
#define HTTPD_CONTENT_CWILDCARD 6

#define HTTPD_METHOD_NONE 0u
#define HTTPD_METHOD_GET  1u
#define HTTPD_METHOD_POST 2u

typedef struct httpd_server_t httpd_server_t;
typedef struct httpd_request_t httpd_request_t;
typedef struct httpd_content_t httpd_content_t;
typedef struct httpd_dir_t httpd_dir_t;
typedef void (*httpd_cb_t)(httpd_server_t *server, httpd_request_t *r);
typedef int (*httpd_precheck_t)(httpd_server_t *server);
typedef int (*httpd_errfn_t)(httpd_server_t *server, httpd_request_t *r, int code);

struct httpd_server_t {
    i32 lastError; // -3: no request object; 2: refused by the access list
    i64 startTime;
    char fileBasePath[HTTPD_BUF_MAX];
    httpd_dir_t *content;
    httpd_acl_t *defaultAcl;
    FILE *accessLog;
    FILE *errorLog;
    httpd_errfn_t errorFunction304, errorFunction403, errorFunction404;
    httpd_limits_t limits;
};

struct httpd_request_t {
    net_t conn;
    // The peer's socket address (no family when unknown): logins count
    // their failures for its host. clientAddr is its text for the logs.
    os_ipaddr_t clientPeer;
    char clientAddr[80];
    u8 clientLoopback; // the peer is on loopback (127.0.0.0/8 or ::1)
    // Basic credentials count: a loopback peer, or allowed by the limits.
    // Plain HTTP sends them in clear, so a remote peer is refused them.
    u8 basicAllowed;
    char inBuf[HTTPD_INPUT_MAX];
    u32 inBufLen, inBufIndex;
    // The request
    u32 method;
    u32 authLength;
    u32 version; // 1: HTTP/1.0, else 2
    u32 gzipAccepted;
    u32 headTooLarge;         // the head broke a bound: answered 431, nothing served
    char path[HTTPD_BUF_MAX]; // a longer path or query refuses the request (431)
    char query[HTTPD_QUERY_MAX];
    char host[HTTPD_BUF_MAX];
    char ifModified[HTTPD_BUF_MAX];
    char authUser[128];
    char authPassword[128];
    char authHeader[512]; // the Authorization value, for the login authority
    // What a browser says about where the request came from ("" when not
    // sent): callers refuse cross-site requests that change state.
    char origin[256];
    char fetchSite[32]; // Sec-Fetch-Site
    // The response
    u32 responseLength;
    httpd_content_t *content;
    u8 headersSent;
    char headers[HTTPD_BUF_MAX];
    char response[HTTPD_BUF_MAX];
    char contentType[HTTPD_BUF_MAX];
    httpd_var_t *variables;
};

// Server ------------------------------------------------------------------
httpd_server_t *httpdCreate(void);
void httpdDestroy(httpd_server_t *server);
void httpdSetFileBase(httpd_server_t *server, const char *path);
void httpdSetAccessLog(httpd_server_t *server, FILE *fp);
void httpdSetErrorLog(httpd_server_t *server, FILE *fp);
int httpdSetErrorFunction(httpd_server_t *server, int code, httpd_errfn_t fn);
int httpdAddAcl(httpd_server_t *server, httpd_acl_t **list, const char *cidr, int action);
void httpdSetDefaultAcl(httpd_server_t *server, httpd_acl_t *list);
void httpdFreeAcl(httpd_acl_t *list);

// A listening TCP socket: addr NULL or "" listens on 127.0.0.1 only. The
// descriptor, or -1 with detail in *errp (may be NULL).
int httpdListen(const char *addr, u16 port, verror_t *errp);

// Requests ----------------------------------------------------------------
// Takes the accepted socket (os_socket_of(fd); closed on every failure). The peer address is
// read from the socket itself, so the access list sees it.
httpd_request_t *httpdAccpetConnection(os_socket_t sock, httpd_server_t *server);
// 0 when a request was read (or nothing came); -1 for a method other than
// GET and POST; -2 for a head over the limits (a 431 answer was sent); -3
// when memory ran out while reading it (nothing was answered).
int httpdReadRequest(httpd_server_t *server, httpd_request_t *r);
// Answers the request by its content. 0; when memory ran out on the way, -1
// once a 503 answer went out instead, -2 when not even that could (the
// answer had begun). A callback answers for its own allocations.
int httpdProcessRequest(httpd_server_t *server, httpd_request_t *r);
void httpdEndRequest(httpd_request_t *r);
const char *httpdRequestMethodName(httpd_request_t *r);
int httpdReadBytes(httpd_request_t *r, void *buf, u32 count);
// Shuts down and closes the request's connection now (the client sees the
// end of the answer); later output fails, and httpdEndRequest closes
// nothing a second time.
void httpdCloseSocket(httpd_request_t *r);

// Variables ---------------------------------------------------------------
int httpdSetVariable(httpd_request_t *r, const char *name, const char *value);
int httpdSetVariableValue(httpd_request_t *r, const char *name, const char *value);
httpd_var_t *httpdGetVariableByName(httpd_request_t *r, const char *name);
httpd_var_t *httpdGetVariableByPrefix(httpd_request_t *r, const char *prefix);
httpd_var_t *httpdGetVariableByPrefixedName(httpd_request_t *r, const char *prefix,
                                            const char *rest);
httpd_var_t *httpdGetNextVariableByPrefix(httpd_var_t *v, const char *prefix);
void httpdClearVariables(httpd_request_t *r);
void httpdDumpVariables(httpd_request_t *r);
// New heap texts (free with free); NULL when out of memory.
char *httpdUrlEncode(const char *text);
char *httpdUrlEncodeSpaces(const char *text);
// text HTML-escaped into out[size]; its length, or -1 when it does not fit.
int httpdHtmlEscape(const char *text, char *out, u32 size);

// Contents ----------------------------------------------------------------
int httpdRegisterContent(httpd_server_t *server, const char *dir, const char *name, int indexFlag,
                         httpd_precheck_t pre, httpd_cb_t fn);
int httpdAddStaticContent(httpd_server_t *server, const char *dir, const char *name, int indexFlag,
                          httpd_precheck_t pre, const char *text);
int httpdAddFileContent(httpd_server_t *server, const char *dir, const char *name, int indexFlag,
                        httpd_precheck_t pre, const char *path);
int httpdAddWildcardContent(httpd_server_t *server, const char *dir, httpd_precheck_t pre,
                            const char *path);
int httpdAddCWildcardContent(httpd_server_t *server, const char *dir, httpd_precheck_t pre,
                             httpd_cb_t fn);

// Responses ---------------------------------------------------------------
void httpdSetResponse(httpd_request_t *r, const char *msg);
void httpdSetContentType(httpd_request_t *r, const char *type);
void httpdAddHeader(httpd_request_t *r, const char *line);
void httpdSetCookie(httpd_request_t *r, const char *name, const char *value);
void httpdSendHeaders(httpd_request_t *r, i64 contentLength, i64 modTime);
// $name is replaced by the HTML-escaped first value of that variable.
int httpdOutput(httpd_request_t *r, const char *text);
int httpdWrite(httpd_request_t *r, const void *data, u32 len);
int httpdWriteString(httpd_request_t *r, const char *text);
int httpdPrintf(httpd_request_t *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int httpdWriteRaw(httpd_request_t *r, const char *text);
int httpdWriteLength(httpd_request_t *r, const void *data, u32 len);
int httpdWriteStringLength(httpd_request_t *r, const char *text);
void httpdForceAuth(httpd_request_t *r, const char *realm);
// 1 when usable Basic credentials came; else the 401 answer was sent, 0.
// Credentials over plain HTTP from a peer off loopback count as none unless
// the limits allow them.
int httpdAuthenticate(httpd_request_t *r, const char *realm);
// Checks the Basic credentials with the login authority: 0 when accepted,
// else the 401 answer was sent and 1 (-1 on error).
int httpdCheckLogin(httpd_request_t *r, libpwd_t *pwd, const char *realm);
void httpdSendError(httpd_server_t *server, httpd_request_t *r, int code);
// "503 Service Unavailable" with text as its plain body, made without
// allocating: for a request that ran out of memory. 0, or -1 when the answer
// had begun already or could not be sent.
int httpdSendUnavailable(httpd_request_t *r, const char *text);
