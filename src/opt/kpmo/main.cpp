// kpmo: the file RPC daemon.
#include "libpal/tframe/app_frame.h"

#include "kpmo_app.h"

int main(int argc, char **argv)
{
    kpmo_app_setup();
    app_opt_init(argc, argv);
    const int rc = app_start_server();
    app_exit();
    return rc;
}
