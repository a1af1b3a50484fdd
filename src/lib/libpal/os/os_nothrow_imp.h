// Internal to the os and vfile modules: the edge of a C-style function that
// uses std containers inside. Out of memory never leaves it as an exception.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>

// body(), or fail with errno ENOMEM when an allocation in it failed.
template <class R, class F> R os_nothrow(R fail, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    errno = ENOMEM;
    return fail;
}
