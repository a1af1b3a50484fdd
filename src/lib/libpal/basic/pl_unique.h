// Owning pointers over the platform's C-style free functions.
//
//   pl_unique<char, os_free> copy(os_strdup(text));
//   pl_unique<os_file_t, os_file_close> f(os_file_open(path, OS_PF_RO));
//
// The deleter runs the named function once on a non-NULL pointer when the
// owner goes; its result (a close status) is dropped, so where a failed close
// must be reported, release() the pointer and close it by hand.
#pragma once

#include <memory>

template <auto Fn> struct pl_deleter {
    template <class T> void operator()(T *p) const noexcept
    {
        if (p != nullptr)
            static_cast<void>(Fn(p));
    }
};

template <class T, auto Fn> using pl_unique = std::unique_ptr<T, pl_deleter<Fn>>;
