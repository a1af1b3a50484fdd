// The edge of a C-style function that uses std containers or std::thread
// inside: out of memory never leaves it as an exception.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "libpal/basic/pl_fault.h"

// body(), or `fail` with errno ENOMEM when an allocation inside it failed (a
// length_error is a request no allocation could meet, so it counts the same),
// or with the system's errno when it refused a thread (std::thread throws
// system_error, EAGAIN when memory or threads are short).
template <class R, class F> R pl_nothrow(R fail, F &&body) noexcept
{
    int err = ENOMEM;
    try {
        if (!pl_fault("nothrow", 0))
            return body();
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    } catch (const std::system_error &e) {
        err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    errno = err;
    return fail;
}

// An entry of map (or set) type M built from args, not yet in a map: made
// before a lock, it joins the map under the lock without allocating. Empty
// (errno ENOMEM) when memory runs out.
template <class M, class... A> typename M::node_type pl_nothrow_node(A &&...args) noexcept
{
    return pl_nothrow<typename M::node_type>({}, [&] {
        M one;
        one.emplace(std::forward<A>(args)...);
        return one.extract(one.begin());
    });
}
