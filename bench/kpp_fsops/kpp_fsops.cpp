// The kpp side of fsop_bench.sh: for N names in DIR the cycle mkdir, chmod,
// utime, rename, rmdir, one request each, on one connection, through the
// library's client.
//
//   kpp_fsops N URL DIR   exits 0 when every request succeeded
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/client/sd_client_fsop.h"
#include "libnet/sock_srv.h"
#include "libpal/tframe/pl_init.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: kpp_fsops N URL DIR\n");
        return 2;
    }
    const long n = strtol(argv[1], nullptr, 10);
    pl_init();
    libnet_init();
    kpmo_cli_init();
    verror_t err = {};
    kpmo_cli_ctx_t *conn = kpmo_cli_connect(argv[2], nullptr, &err);
    if (conn == nullptr) {
        fprintf(stderr, "kpp_fsops: %s\n", verror_msg(&err));
        return 1;
    }
    os_file_times_t t = {};
    t.atime.sec = 1000;
    t.mtime.sec = 2000;
    int rc = 0;
    char name[4096], moved[4096 + 1];
    for (long i = 0; i < n && rc == 0; i++) {
        snprintf(name, sizeof name, "%s/d%06ld", argv[3], i);
        snprintf(moved, sizeof moved, "%sr", name);
        const char *step = nullptr;
        if (kpmo_cli_mkdir(conn, name) != 0)
            step = "mkdir";
        else if (kpmo_cli_chmod(conn, name, 0700) != 0)
            step = "chmod";
        else if (kpmo_cli_utime(conn, name, &t) != 0)
            step = "utime";
        else if (kpmo_cli_rename(conn, name, moved, 0) != 0)
            step = "rename";
        else if (kpmo_cli_rmdir(conn, moved) != 0)
            step = "rmdir";
        if (step != nullptr) {
            fprintf(stderr, "kpp_fsops: %s %ld: %s\n", step, i, kpmo_cli_get_last_error(conn));
            rc = 1;
        }
    }
    kpmo_cli_exit(conn);
    kpmo_cli_uninit();
    libnet_exit();
    pl_exit();
    return rc;
}
