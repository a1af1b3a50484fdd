// Shared between the project code and the cache.
#pragma once

#include "libblock/bd.h"
#include "libpal/basic/pl_types.h"

// The directory of a project (its path up to and including the last
// separator; "" without one) into out. 0, or -1 when it does not fit.
int kpi_proj_dir(const char *proj_path, char *out, u32 size);
// URL form: writes the project beside the cache (the cache path with the
// extension ".kpi") naming the caller's device; a failure is only logged.
void kpi_write_url_proj(const char *cache_path, const char *caller_name,
                        const bd_access_t *access);
