// Client call of the session link: a second connection shares an item (the
// rsync context) of the session of another connection of the same user.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <stdio.h>
#include <string.h>

#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "sd_client_int.h"

int kpmo_cli_link_session(kpmo_cli_ctx_t *conn, kpmo_cli_ctx_t *other, const char *item)
{
    if (conn == nullptr || other == nullptr || item == nullptr)
        return -1;
    char id[KPMO_CLI_TEXT_SIZE] = "";
    u32 n = 0;
    int r = cli_ioctl2_imp(other, 0, KPMO_IOCTL2_GET_CTX_ID, nullptr, 0, 1, id, sizeof(id) - 1, &n);
    if (r != CLI_RET_OK) {
        kpmo_cli_set_last_error(other, r);
        // The caller reads the failure from conn.
        verror_copy(conn->err, other->err);
        return -1;
    }
    id[n < sizeof(id) ? n : sizeof(id) - 1] = '\0';
    char text[KPMO_CLI_TEXT_SIZE];
    const int len = snprintf(text, sizeof(text), "%s\t%s", id, item);
    if (len < 0 || (size_t)len >= sizeof(text)) {
        VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "item name too long");
        return -1;
    }
    r = cli_file_ioctl(conn, 0, KPMO_IOCTL_LINK_CTX_ITEM, text, -1);
    kpmo_cli_set_last_error(conn, r);
    return r == CLI_RET_OK ? 0 : -1;
}
