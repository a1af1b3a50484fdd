// Stream helpers shared by the kpfile tests.
#pragma once

#include <string>

#include "libpal/vfile/kpfile.h"

namespace kp_test
{

// Everything a stream still gives, through kpread.
inline std::string kp_read_rest(kpfile_t *f)
{
    std::string s;
    char buf[4096];
    u32 n;
    while ((n = kpread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    return s;
}

} // namespace kp_test
