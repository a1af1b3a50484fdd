// The edge of a C-style function that uses std containers or std::thread
// inside: out of memory never leaves it as an exception.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "libpal/basic/pl_fault.h"
#include "libpal/basic/verr.h"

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

// Why a worker stopped short: a status and its cause, made without
// allocating, to be carried to the answer of the request it worked for.
struct pl_why_t {
    int status = 0; // 0, or the status of the answer (VERR_NO_MEMORY)
    char text[192] = "";
};

// The edge of a worker (a thread of its own, a pool task, a job's loop):
// body() runs there, and an allocation that fails inside it, or a thread
// the system refuses it, ends the body instead of leaving the thread, where
// it would end the process. Then false, with *why naming `worker` (a noun:
// "the signature's worker") and the cause. Fault point "worker": the body
// fails at its start as when memory has run out.
template <class F> bool pl_worker_edge(const char *worker, pl_why_t *why, F &&body) noexcept
{
    int err = 0;
    try {
        if (pl_fault("worker", 0))
            throw std::bad_alloc();
        body();
        return true;
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    } catch (const std::system_error &e) {
        err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    why->status = VERR_NO_MEMORY;
    const char *sys = err != 0 ? strerrordesc_np(err) : nullptr;
    if (err != 0)
        snprintf(why->text, sizeof(why->text), "%s could not start a thread (%s)", worker,
                 sys != nullptr ? sys : "unknown error");
    else
        snprintf(why->text, sizeof(why->text), "%s ran out of memory", worker);
    return false;
}
