// The kpp side of stat_bench.sh: N stat requests of one path, one after the
// other on one connection, through the library's client.
//
//   kpp_stats N URL PATH   exits 0 when every stat succeeded
#include <stdio.h>
#include <stdlib.h>

#include "libkpmo/client/sd_client.h"
#include "libnet/sock_srv.h"
#include "libpal/tframe/pl_init.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: kpp_stats N URL PATH\n");
        return 2;
    }
    const long n = strtol(argv[1], nullptr, 10);
    pl_init();
    libnet_init();
    kpmo_cli_init();
    verror_t err = {};
    kpmo_cli_ctx_t *conn = kpmo_cli_connect(argv[2], nullptr, &err);
    if (conn == nullptr) {
        fprintf(stderr, "kpp_stats: %s\n", verror_msg(&err));
        return 1;
    }
    int rc = 0;
    for (long i = 0; i < n; i++) {
        os_stat_t st = {};
        if (kpmo_cli_stat(conn, argv[3], &st) != 0) {
            fprintf(stderr, "kpp_stats: stat %ld: %s\n", i, kpmo_cli_get_last_error(conn));
            rc = 1;
            break;
        }
    }
    kpmo_cli_exit(conn);
    kpmo_cli_uninit();
    libnet_exit();
    pl_exit();
    return rc;
}
