// Shared between the project code and the cache.
#pragma once

#include "libblock/bd.h"
#include "libpal/basic/pl_types.h"

// The directory of a project (its path up to and including the last
// separator; "" without one) into out. 0, or -1 when it does not fit.
int kpi_proj_dir(const char *proj_path, char *out, u32 size);
// URL form: writes the project beside the cache (the cache path with the
// extension ".kpi") naming the caller's device; a failure is only logged.
void kpi_write_url_proj(const char *cache_path, const char *caller_name, const bd_access_t *access);

// The query of a kpi name may hold "wcache" without a value: 1 when an item
// of the query (after the first '?') has the key, with or without '='.
int kpi_query_has(const char *text, const char *key);
// Removes every item of that key from the query, in place (the text gets
// no longer). 0 always.
int kpi_query_del(char *text, const char *key);
