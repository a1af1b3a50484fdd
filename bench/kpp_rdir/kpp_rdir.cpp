// The kpp side of rdir_bench.sh: a recursive listing of a folder through the
// project's client (one listing session, the tree walked on the server),
// written to stdout as the server sends it. Exit code 0 only when the
// listing reached its last line.
//
//   kpp_rdir URL FOLDER [PIECE]   (PIECE: bytes asked per read, 1 MiB)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libkpmo/client/sd_client.h"

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: kpp_rdir URL FOLDER [PIECE]\n");
        return 2;
    }
    const u32 piece = argc == 4 ? (u32)strtoul(argv[3], nullptr, 0) : 0x100000u;
    kpmo_cli_init();
    verror_t err{};
    kpmo_cli_ctx_t *conn = kpmo_cli_connect_url(argv[1], &err);
    if (conn == nullptr) {
        fprintf(stderr, "connect: %s\n", verror_msg(&err));
        return 1;
    }
    kpmo_cli_rdir_opt_t o{};
    o.flag = KPMO_CLI_RDIR_TREE;
    o.wait_ms = 30000;
    o.hash_max_size = -1;
    int rc = 1;
    if (kpmo_cli_rdir_open(conn, argv[2], &o) == 0) {
        std::vector<char> buf(piece);
        char last[2] = {0, 0};
        for (;;) {
            const int n = kpmo_cli_rdir_read_dlist(conn, buf.data(), piece);
            if (n <= 0)
                break;
            fwrite(buf.data(), 1, (size_t)n, stdout);
            if (n >= 2) {
                last[0] = buf[n - 2];
                last[1] = buf[n - 1];
            } else {
                last[0] = last[1];
                last[1] = buf[0];
            }
            if (last[0] == '\r' && last[1] == '\r') {
                rc = 0;
                break;
            }
        }
        kpmo_cli_rdir_close(conn);
    } else {
        fprintf(stderr, "rdir_open: %s\n", verror_msg(&err));
    }
    kpmo_cli_exit(conn);
    kpmo_cli_uninit();
    return rc;
}
