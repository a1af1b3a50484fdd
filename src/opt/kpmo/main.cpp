// kpmo: the file RPC daemon.
#include <new>

#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "libpal/tframe/app_frame.h"

#include "kpmo_app.h"

namespace
{

// Before the libraries' constructors, which take most of the time up to
// main: a closed standard descriptor would be the number of the next file
// (the instance lock), which a daemon's dup2 then replaces; and a stop from
// the first moment on ends the start at its next step, with 0.
void first_of_all(int, char **, char **)
{
    (void)os_std_fds_open();
    (void)os_sig_hold_stops();
}

} // namespace

__attribute__((section(".preinit_array"),
               used)) void (*const kpmo_first_of_all)(int, char **, char **) = first_of_all;

int main(int argc, char **argv)
{
    kpmo_app_setup();
    int rc;
    try {
        app_opt_init(argc, argv);
        rc = app_start_server();
    } catch (const std::bad_alloc &) {
        rc = app_start_no_memory();
    }
    app_exit();
    return rc;
}
