// TLS sessions over a net_t.
#include "libssl/ssl.h"

int ssl_cli_set_ca_file(const char *)
{
    return 0;
}
int ssl_cli_set_check_host(int)
{
    return 0;
}
int libssl_init(void)
{
    return 0;
}
int libssl_exit(void)
{
    return 0;
}
ssl_cli_conf_t *ssl_cli_conf_new(void)
{
    return nullptr;
}
int ssl_cli_conf_free(ssl_cli_conf_t *)
{
    return 0;
}
ssl_sess_t *ssl_cli_connect3(ssl_cli_conf_t *, net_t *, const char *, const char *, int *err)
{
    if (err)
        *err = -1;
    return nullptr;
}
ssl_sess_t *ssl_cli_connect2(ssl_cli_conf_t *conf, net_t *nc, const char *cipher, int *err)
{
    return ssl_cli_connect3(conf, nc, cipher, nullptr, err);
}
ssl_sess_t *ssl_cli_connect(ssl_cli_conf_t *conf, net_t *nc, const char *cipher)
{
    return ssl_cli_connect3(conf, nc, cipher, nullptr, nullptr);
}
int ssl_cli_free(ssl_sess_t *)
{
    return 0;
}
ssl_srv_conf_t *ssl_srv_conf_new(const char *, const char *)
{
    return nullptr;
}
int ssl_srv_conf_free(ssl_srv_conf_t *)
{
    return 0;
}
ssl_sess_t *ssl_srv_new(ssl_srv_conf_t *, net_t *)
{
    return nullptr;
}
int ssl_srv_free(ssl_sess_t *)
{
    return 0;
}
int ssl_recv_proc(net_t *, void *, u32)
{
    return -1;
}
int ssl_send_proc(net_t *, const void *, u32)
{
    return -1;
}
void mbedtls_ssl_ciphersuite_dump(void) {}
