// URLs: scheme://[user[:passwd]@]host[:port]path[?query][#hash], plain
// local paths ("file"), and "///name/..." saved-session names.
//
// The parser is lenient: it takes any text and fills every part, so callers
// test for the parts they need. It refuses only texts it cannot represent
// faithfully: a port outside 1-65535 or followed by stray characters, an
// unclosed '[' host, a text of 8192 characters or more, or parts that do not
// fit the scratch buffer. Those give -1 with the reason in url_t.err.
//
// The query (text after '?', items key=value joined by '&') doubles as an
// option list; the query editors work in place on URL text held in a buffer
// of URL_TEXT_SIZE bytes.
//
// Secrets: the user's password and the values of the query keys named by
// url_is_secret_key() never reach a log through this module. Use
// url_safe_hide_fmt() or url_hide_key_fmt() to print a URL in a message.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

typedef struct str_map_t str_map_t;

#define URL_BUF_SIZE  8192u // scratch buffer of a url_t, and the input limit + 1
#define URL_TEXT_SIZE 8192u // URL text buffers of the editors and printers
#define URL_PART_SIZE 4096u // single-part outputs (scheme, host, label)

// Buffers whose size the functions below take from the type, so that the
// compiler checks every caller.
typedef char url_text_t[URL_TEXT_SIZE];
typedef char url_part_t[URL_PART_SIZE];

enum {
    URL_SCHEME_OTHER = 0,
    URL_SCHEME_FILE = 1,
    URL_SCHEME_TCP = 2,
    URL_SCHEME_UDP = 3,
    URL_SCHEME_HTTP = 20, // http, https
    URL_SCHEME_FTP = 21,  // ftp, ftps
    URL_SCHEME_NAME = 100,
    URL_SCHEME_DEV = 101,
    URL_SCHEME_NET = 102,
    URL_SCHEME_KPP = 110, // kpp, kpps
};

#define URL_NET_SCHEMES    "tcp|tcps|http|https|kpp|kpps"
#define URL_SECURE_SCHEMES "tcps|https|kpps"

// Every string field points into buf after a parse (also after a failed one,
// when buf is set); none is NULL.
typedef struct url_t {
    char *protocol; // as written; "file" without "://"; "name" for "///..."
    char *user;
    char *passwd;
    char *host; // a bracketed host without its brackets
    u16 port;   // 0: none given
    char *path; // "/" when a URL with "://" has none
    char *query;
    char *hash;
    char *buf; // the caller's scratch, not owned
    u32 buf_size;
    verr_t err; // 0, or why the last parse returned -1
} url_t;

// Parsing and printing.

// Zeroes the record, attaches buf (buf_size should be URL_BUF_SIZE) and
// parses text. 0, or -1: no buffer or NULL text (fields NULL), or a text the
// parser refuses (fields valid, see above; err says why).
[[nodiscard]] int url_parse_into(url_t *url, char *buf, u32 buf_size, const char *text);
// The same over a scratch array of the full size.
[[nodiscard]] int url_parse_into(url_t *url, char (&buf)[URL_BUF_SIZE], const char *text);
// The body behind url_parse_into on a record whose buf is set.
[[nodiscard]] int url_parser_imp(url_t *url, const char *text);
// Prints the record into out (URL_TEXT_SIZE bytes); an IPv6 host gets its
// brackets back. out, or NULL (out "", logged) when the text does not fit.
char *url_fmt(const url_t *url, url_text_t &out);
// Each non-empty field but the password to standard output, secret query
// values masked.
void url_dump(const url_t *url);
// Printable forms without secrets, into out (URL_TEXT_SIZE bytes, cut when
// longer). safe_hide: user, password, host and port become the fixed words
// "user:pwd@", "host", ":port"; hide_key: as url_fmt without the password.
// Both mask the values of secret query keys with "_" (the query and the
// hash alike, as the readers take all behind the first '?'). Return out.
char *url_safe_hide_fmt(const char *text, url_text_t &out);
char *url_hide_key_fmt(const char *text, url_text_t &out);
// 1 for a query key whose value is a secret (key, alg, password, ...),
// letter case ignored; else 0.
int url_is_secret_key(const char *key);
// In place: blanks and enclosing quotes trimmed, every '\\' before the
// first '?' made '/' (the query's values are left as written). Returns text.
char *url_normalize(char *text);

// Queries on URL text.

// The scheme number (URL_SCHEME_*), letter case ignored; 0 also for a text
// the parser refuses.
int url_scheme_type(const char *text);
// The protocol into out (URL_PART_SIZE bytes). 0 or -1.
[[nodiscard]] int url_get_scheme(const char *text, url_part_t &out);
// The protocol and "://..." into out (URL_PART_SIZE bytes), for messages.
char *url_scheme_label(const char *text, url_part_t &out);
// The host into out (URL_PART_SIZE bytes). 0, or -1 (out "") when empty or
// the text is refused.
[[nodiscard]] int url_get_host(const char *text, url_part_t &out);
// The path (for a plain path the text before any '?'). 0, or -1 (out "")
// when empty, refused or too long for out.
[[nodiscard]] int url_get_path(const char *text, char *out, u32 size);
// The last element of the path copied into out; out ("") without a path.
char *url_get_basename(const char *text, char *out, u32 size);
// The record's port, else 80 for http, 443 for https (case ignored), else 0.
u16 url_get_port(const url_t *url);
// 1 or 0 by URL_NET_SCHEMES / URL_SECURE_SCHEMES, case-sensitive.
int url_is_net_scheme(const url_t *url);
int url_is_secure_scheme(const url_t *url);
// A scheme is recognised only at the start of the text: a scheme name of
// two or more characters (a letter, then letters, digits, '+', '-', '.')
// directly followed by "://". A "://" anywhere else is plain text.
// 1 when the normalised text starts with no scheme.
int url_is_plain_path(const char *text);
// 1 when the normalised text starts with a scheme or '/', or has ':' second.
int url_is_absolute(const char *text);
// 1 when the text starts with a decimal digit and ':' (a volume prefix).
int path_has_vol_prefix(const char *text);
// For "///name/rest": name and the rest from its '/' (keep_slash) or behind
// it; otherwise name "" and rest the whole text. Both URL_TEXT_SIZE bytes.
// 0, or -1 (both "") when a part does not fit.
[[nodiscard]] int url_split_name(const char *text, url_text_t &name, url_text_t &rest,
                                 int keep_slash);
// In place (URL_TEXT_SIZE bytes): quoted when the text holds a blank, a tab
// or ';'. Returns text (unchanged when the quoted form does not fit).
char *url_quote_dq(url_text_t &text);
char *url_quote_sq(url_text_t &text);
// "mem://%p_%zu" into out (URL_TEXT_SIZE bytes). Returns out.
// The parser turns text into a raw pointer: never call it on a peer's text.
char *url_fmt_mem(url_text_t &out, const void *address, size_t size);
[[nodiscard]] int url_parse_mem(const char *text, void **address, size_t *size);

// Query reading. The query is the text behind the first '?', or the whole
// text without one. Values are URL-unescaped. A NULL text counts as no key.

// Copies the value (or def, NULL taken as "") into out with the strict copy
// and returns its result: 0, or 34 when it does not fit (out "").
[[nodiscard]] u32 url_get_query_str(const char *text, const char *key, const char *def, char *out,
                                    u32 size);
char *url_get_query(const char *text, const char *key, const char *def, char *out, u32 size);
// A new heap text (os_free), or NULL when memory runs out.
char *url_get_query_dup(const char *text, const char *key, const char *def);
// def when missing or empty.
i32 url_get_query_int(const char *text, const char *key, i32 def);
i64 url_get_query_i64(const char *text, const char *key, i64 def);
u64 url_get_query_size(const char *text, const char *key, u64 def);
// 1 when the query (or the whole text) holds the key, else 0.
int url_has_query(const char *text, const char *key);
// The same, but 0 when the text has no '?'.
int url_query_has_key(const char *text, const char *key);
// A new map (str_map_free) of every item, values unescaped; NULL without a
// '?' or when memory runs out. An item without '=' stops the walk (logged).
str_map_t *url_get_query_map(const char *text);

// Query editing, in place on url (URL_TEXT_SIZE bytes). 0, or -1 with url
// unchanged and one line logged (secret values masked). mode: kv_set_mode_t.
[[nodiscard]] int url_set_query(url_text_t &url, const char *key, const char *value, int escape,
                                int mode);
[[nodiscard]] int url_set_query_str(url_text_t &url, const char *key, const char *value);
[[nodiscard]] int url_set_query_raw(url_text_t &url, const char *key, const char *value);
[[nodiscard]] int url_set_query_str_mode(url_text_t &url, const char *key, const char *value,
                                         int mode);
[[nodiscard]] int url_set_query_int_mode(url_text_t &url, const char *key, int value, int mode);
[[nodiscard]] int url_set_query_int(url_text_t &url, const char *key, int value);
[[nodiscard]] int url_set_query_i64_mode(url_text_t &url, const char *key, i64 value, int mode);
[[nodiscard]] int url_set_query_i64(url_text_t &url, const char *key, i64 value);
// Value: standard / URL-safe base64 of text with its closing NUL.
[[nodiscard]] int url_set_query_base64(url_text_t &url, const char *key, const char *text);
[[nodiscard]] int url_set_query_base64url(url_text_t &url, const char *key, const char *text);
// item is "key=value", split at its first '='; -1 without one.
[[nodiscard]] int url_set_query_kv(url_text_t &url, const char *item);
[[nodiscard]] int url_set_query_kv_raw(url_text_t &url, const char *item);
[[nodiscard]] int url_del_query(url_text_t &url, const char *key);
// Appends item behind "&" (text has a '?') or "?". 0, or -1 when it does not fit.
[[nodiscard]] int url_add_query_item(url_text_t &url, const char *item);
// Inserts name before the '?' (with a '/' unless name starts with one), or
// appends it as it is without a '?'. 0, or -1 when it does not fit.
[[nodiscard]] int url_add_path(url_text_t &url, const char *name);
