// The edge of a C-style function that uses std containers inside: out of
// memory never leaves it as an exception.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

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
