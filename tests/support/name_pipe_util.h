// A reply read from a named-pipe pair as the shells write them: the bytes up
// to and including the next NUL, or what came before the pipe ended.
#pragma once

#include <string>

#include "libpal/os/os_name_pipe.h"

namespace kp_test
{

inline std::string pipe_reply(os_name_pipe_cli_t *cli)
{
    std::string r;
    char c;
    while (os_name_pipe_cli_read(cli, &c, 1) == 1) {
        r += c;
        if (c == '\0')
            break;
    }
    return r;
}

} // namespace kp_test
