// Defaults of the server settings.
#include "libkpmo/sd_conf.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

sd_srv_conf_t g_srv_conf;

int sd_conf_set_str(char **field, const char *val)
{
    char *copy = nullptr;
    if (val != nullptr && (copy = strdup(val)) == nullptr)
        return -1;
    free(*field);
    *field = copy;
    return 0;
}

int kpmo_srv_conf_free(void)
{
    for (char **f : {&g_srv_conf.kpp_server_addr, &g_srv_conf.kpps_server_addr,
                     &g_srv_conf.kpps_crt_file, &g_srv_conf.kpps_key_file}) {
        free(*f);
        *f = nullptr;
    }
    return 0;
}

void sd_srv_conf_defaults(void)
{
    kpmo_srv_conf_free();
    g_srv_conf = sd_srv_conf_t{};
    g_srv_conf.kpp_server_port = SD_KPP_PORT_DEF;
    g_srv_conf.kpps_server_port = SD_KPPS_PORT_DEF;
    g_srv_conf.read_timeout = SD_READ_TIMEOUT_DEF;
    g_srv_conf.idle_session_timeout = SD_IDLE_TIMEOUT_DEF;
    // Unauthenticated peers must not be able to hold threads and memory
    // without bound.
    g_srv_conf.login_timeout = SD_LOGIN_TIMEOUT_DEF;
    g_srv_conf.max_clients = SD_MAX_CLIENTS_DEF;
}
