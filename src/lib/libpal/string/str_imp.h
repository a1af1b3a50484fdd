// Internals shared by the string sources; not for other modules.
#pragma once

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

// The blanks str_trim removes: blank and tab to carriage return.
inline bool str_is_trim_chr(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The view without those blanks at either end.
inline std::string_view str_trim_view(std::string_view s)
{
    while (!s.empty() && str_is_trim_chr(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && str_is_trim_chr(s.back()))
        s.remove_suffix(1);
    return s;
}

// A heap scratch of n bytes, or an empty pointer when memory runs out.
inline std::unique_ptr<char[]> str_scratch(size_t n)
{
    return std::unique_ptr<char[]>(new (std::nothrow) char[n]);
}

// Runs fn and gives its result, or fail (errno ENOMEM) when it runs out of
// memory: the C entries of this module use std::string inside, and a
// bad_alloc must not leave them.
template <typename R, typename Fn> R str_nothrow(R fail, Fn &&fn) noexcept
{
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return fail;
    } catch (const std::length_error &) {
        errno = ENOMEM;
        return fail;
    }
}
