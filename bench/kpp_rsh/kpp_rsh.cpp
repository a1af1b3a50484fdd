// The project's side of rsh_bench.sh: one remote shell through the library's
// client, its output on this program's stdout and stderr.
//
//   kpp_rsh [--ca FILE] URL MODE TEXT
// MODE 0 runs TEXT as the command of a shell on pipes; MODE 1 types TEXT and
// a newline into a shell on a pseudo-terminal (80x24). --ca FILE: the
// authority of a kpps server's certificate (its name is then not checked).
// Exits with the shell's exit code, or 255 when the shell could not run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/client/sd_client_shell.h"
#include "libssl/ssl.h"

int main(int argc, char **argv)
{
    int a = 1;
    if (argc > 2 && strcmp(argv[1], "--ca") == 0) {
        ssl_cli_set_ca_file(argv[2]);
        ssl_cli_set_check_host(0);
        a = 3;
    }
    if (argc - a != 3) {
        fprintf(stderr, "usage: kpp_rsh [--ca FILE] URL MODE TEXT\n");
        return 255;
    }
    const int mode = atoi(argv[a + 1]);
    const std::string text = argv[a + 2];
    kpmo_cli_init();
    verror_t err = {};
    kpmo_cli_ctx_t *conn = kpmo_cli_connect_url(argv[a], &err);
    if (conn == nullptr) {
        fprintf(stderr, "kpp_rsh: %s\n", verror_msg(&err));
        return 255;
    }
    net_t *nc = kpmo_cli_shell_loop(conn, "", "", "sh", "", mode, mode == 1 ? "" : text.c_str());
    int code = 255;
    int in[2];
    if (nc != nullptr && pipe(in) == 0) {
        // The typed line is small: it fits the pipe before the shell starts.
        const std::string typed = mode == 1 ? text + "\n" : "";
        if (write(in[1], typed.data(), typed.size()) == (ssize_t)typed.size()) {
            close(in[1]);
            char why[256];
            code = kpmo_cli_shell_run(nc, in[0], 1, 2, mode == 1 ? 80 : 0, mode == 1 ? 24 : 0, why,
                                      sizeof(why));
            if (code < 0) {
                fprintf(stderr, "kpp_rsh: %s\n", why[0] != '\0' ? why : "the shell ended early");
                code = 255;
            }
        }
        close(in[0]);
    } else {
        fprintf(stderr, "kpp_rsh: %s\n", kpmo_cli_get_last_error(conn));
    }
    kpmo_cli_exit(conn);
    kpmo_cli_uninit();
    return code;
}
