// Shared by the sources of libconf only.
#pragma once

#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"

// Runs fn; a std::bad_alloc from inside (a std container here, or a lower
// module that lets one through) ends here as `fail`, logged once, and never
// reaches a caller of the C interface.
template <typename R, typename F> R conf_no_throw(R fail, F &&fn) noexcept
{
    bool done = false;
    R r = pl_nothrow(fail, [&]() -> R {
        R v = fn();
        done = true;
        return v;
    });
    if (!done)
        LOGE("memory allocation failure\n");
    return r;
}
