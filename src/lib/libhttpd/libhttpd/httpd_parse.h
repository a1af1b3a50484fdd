// The request parser and the text helpers of the HTTP server, apart from
// the sockets so that a fuzzer and the tests can feed them directly.
#pragma once
#include <string>

#include "libhttpd/httpd.h"

#define HTTPD_PARSE_OK         0
#define HTTPD_PARSE_BAD_METHOD -1
#define HTTPD_PARSE_TOO_LARGE  -2

typedef struct httpd_reader_t {
    const httpd_limits_t *lim;
    char *buf; // HTTPD_INPUT_MAX bytes
    u32 *len, *pos;
    // Refills buf: the byte count, 0 or less when the input ended.
    int (*fill)(void *arg, char *buf, u32 size);
    void *arg;
    char method[16]; // the method as sent (cut), for the error text
    u32 head_bytes;
} httpd_reader_t;

// Reads the request line and headers into r (method, path, query and its
// variables, version, host, gzip, Basic credentials).
int httpd_parse_request(httpd_reader_t *rd, httpd_request_t *r);
// Removes doubled '/', "/./" and "/../" in place.
void httpd_clean_path(char *path);
// Splits a query into variables (values URL-decoded).
void httpd_parse_query(httpd_request_t *r, const char *query);
// "a.b.c.d[/len]": 0, or -1 when it does not parse.
int httpd_parse_cidr(const char *text, u32 *addr, u8 *len);
bool httpd_acl_allows(const httpd_acl_t *list, const char *addr);
// text with $name replaced by the HTML-escaped first value of a variable.
void httpd_substitute(const char *text, httpd_request_t *r, std::string *out);
