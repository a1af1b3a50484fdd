// kpmo: the file RPC daemon.
#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "libpal/tframe/app_frame.h"

#include "kpmo_app.h"

int main(int argc, char **argv)
{
    // Before anything opens: a closed standard descriptor would be the
    // number of the next file (the instance lock), which a daemon's dup2
    // then replaces.
    (void)os_std_fds_open();
    // A stop from the first moment on ends the start at its next step,
    // and the run with 0.
    (void)os_sig_hold_stops();
    kpmo_app_setup();
    app_opt_init(argc, argv);
    const int rc = app_start_server();
    app_exit();
    return rc;
}
