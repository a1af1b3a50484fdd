// The edge of a C-style function that uses std containers inside: out of
// memory never leaves it as an exception.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>

#include "libpal/basic/pl_fault.h"

// body(), or `fail` with errno ENOMEM when an allocation inside it failed (a
// length_error is a request no allocation could meet, so it counts the same).
template <class R, class F> R pl_nothrow(R fail, F &&body) noexcept
{
    try {
        if (!pl_fault("nothrow", 0))
            return body();
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    errno = ENOMEM;
    return fail;
}
