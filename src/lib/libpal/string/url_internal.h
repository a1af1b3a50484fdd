// Internals shared by the URL sources; not for other modules.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libpal/string/url.h"

// A private record with its own scratch on the heap, for functions that
// parse a caller's text only to read one part of it.
struct url_scratch_t {
    std::unique_ptr<char[]> buf;
    url_t url;

    url_scratch_t();
    ~url_scratch_t();
    url_scratch_t(const url_scratch_t &) = delete;
    url_scratch_t &operator=(const url_scratch_t &) = delete;
    // url_parse_into over the own scratch; -1 (err VERR_NO_MEMORY) without one.
    int parse(const char *text);
};

// The query with the value of every secret item (url_is_secret_key, the key
// trimmed as the readers trim it) made "_".
std::string url_mask_query(std::string_view query);
// The query and the hash ('#' and hash, when there is one) masked as one
// text, as the readers see them.
std::string url_mask_tail(const char *query, const char *hash);
// True when a key holds one of the secret words anywhere (letter case
// ignored), or is NULL: its value is never logged.
bool url_key_may_hold_secret(const char *key);
