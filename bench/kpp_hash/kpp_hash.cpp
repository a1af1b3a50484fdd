// The kpp side of dsvc_bench.sh: the server hashes a file it holds with
// SHA-256, range by range, and only the digest comes back. Prints the digest
// the way sha256sum does.
//
//   kpp_hash URL PATH [RANGE_MIB]   exits 0 with "<digest>  PATH"
#include <stdio.h>
#include <stdlib.h>

#include "libkpmo/client/sd_client.h"
#include "libnet/sock_srv.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pl_init.h"

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: kpp_hash URL PATH [RANGE_MIB]\n");
        return 2;
    }
    const u32 range = (argc == 4 ? (u32)strtoul(argv[3], nullptr, 10) : 32u) << 20;
    const u32 block = range < (4u << 20) ? range : 4u << 20;
    pl_init();
    libnet_init();
    kpmo_cli_init();
    verror_t err = {};
    int rc = 1;
    kpmo_cli_ctx_t *conn = kpmo_cli_connect(argv[1], nullptr, &err);
    if (conn == nullptr) {
        fprintf(stderr, "kpp_hash: %s\n", verror_msg(&err));
        return 1;
    }
    kpmo_cli_file_t *f = kpmo_cli_open(conn, argv[2], OS_PF_RO);
    const i64 size = f != nullptr ? kpmo_cli_get_size(f) : -1;
    if (size >= 0 && range != 0 &&
        kpmo_cli_hash_init(f, FILE_HASH_SHA256, block, 0, nullptr) == 0) {
        static char state[FILE_HASH_CTX_TEXT_SIZE];
        rc = 0;
        for (i64 at = 0; at < size && rc == 0; at += range) {
            const u32 n = size - at < (i64)range ? (u32)(size - at) : range;
            if (kpmo_cli_hash_cal(f, (u64)at, n, state, sizeof(state)) < 0)
                rc = 1;
        }
        u8 d[32];
        if (rc == 0 && kpmo_cli_hash_get(f, FILE_HASH_SHA256, d, 32) == 32) {
            for (u8 b : d)
                printf("%02x", b);
            printf("  %s\n", argv[2]);
        } else {
            rc = 1;
        }
    }
    if (rc != 0)
        fprintf(stderr, "kpp_hash: %s\n", kpmo_cli_get_last_error(conn));
    if (f != nullptr)
        kpmo_cli_close(f);
    kpmo_cli_exit(conn);
    kpmo_cli_uninit();
    libnet_exit();
    pl_exit();
    return rc;
}
