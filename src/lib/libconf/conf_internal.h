// Shared by the sources of libconf only.
#pragma once

#include <new>

#include "liblog/log.h"

// Runs fn; a std::bad_alloc from inside (a std container here, or a lower
// module that lets one through) ends here as `fail`, logged once, and never
// reaches a caller of the C interface.
template <typename R, typename F> R conf_no_throw(R fail, F &&fn) noexcept
{
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        LOGE("memory allocation failure\n");
        return fail;
    }
}
