// Proxy choice, proxy file and handshakes.
#include "libnet/proxy.h"

char g_proxy_file[4096];

int conf_proxy_get(const char *, const char *, net_proxy_t *, verror_t *)
{
    return 1;
}
int conf_proxy_2_id(verror_t *, const char *)
{
    return -1;
}
int conf_proxy_load(const char *, const char *, net_proxy_t *, char *, u32, verror_t *)
{
    return -1;
}
int conf_proxy_save(const char *, const char *, const net_proxy_t *)
{
    return -1;
}
int conf_proxy_update(const char *, const char *, const net_proxy_t *)
{
    return -1;
}
struct str_vector_t *conf_proxy_names(void)
{
    return nullptr;
}
char *conf_proxy_name_at(u32, char *name)
{
    name[0] = 0;
    return name;
}
int conf_proxy_url_by_name(const char *, char *, u32)
{
    return -1;
}
int conf_proxy_url_by_index(u32, char *, u32)
{
    return -1;
}
int net_proxy_url(const net_proxy_t *, int, char *, u32)
{
    return -1;
}
os_socket_t proxy_tcp_connect(const char *, u32, struct sock_cli_opts_t *, verror_t *)
{
    return 0;
}
