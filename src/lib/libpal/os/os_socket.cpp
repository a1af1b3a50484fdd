#include "libpal/os/os_socket.h"

#include <signal.h>

int os_socket_init_env(void)
{
    return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? 0 : 1;
}
