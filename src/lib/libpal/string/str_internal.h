// Internals shared by the string sources; not for other modules.
#pragma once

#include <memory>
#include <new>
#include <string_view>

#include "libpal/basic/pl_nothrow.h"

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
