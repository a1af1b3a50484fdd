// The shell's console loop in a process of its own, for tests that need to
// see it end (the preset commands end the process, end of input ends the
// loop) or feed it through a pipe.
//   kp_sh_console            read commands from standard input
//   kp_sh_console -c TEXT    run the ';'-separated TEXT, then end
//   kp_sh_console -a WORD... run one command's words on standard output
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/tframe/pl_init.h"
#include "libsh/libsh.h"

namespace
{

void on_exit_cmd()
{
    fputs("[exit hook]\n", stdout);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    pl_init();
    // Its output alone is compared: log lines share the stream.
    log_set_level(nullptr, LOG_CRIT);
    libsh_opts_t opts = {"kpmo>"};
    libsh_init(&opts);
    libsh_set_exit_hook(on_exit_cmd);
    int rc;
    if (argc >= 3 && strcmp(argv[1], "-a") == 0) {
        rc = libsh_exec_argv_stdio(argc - 2, argv + 2);
        printf("[rc %d]\n", rc);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "-c") == 0)
        rc = libsh_stdio_loop_cmds(argv[2]);
    else
        rc = libsh_stdio_loop();
    printf("[loop ended %d]\n", rc);
    fflush(stdout);
    libsh_exit();
    pl_exit();
    return 7;
}
