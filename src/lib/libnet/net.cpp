// Connections by URL: open, close and the transfers by type.
#include "libnet/net.h"

// Placeholders until the connections are built.
int net_open3(net_t *, const char *, sock_cli_opts_t *, verror_t *)
{
    return -1;
}
int net_open_timeout(net_t *, const char *, u32)
{
    return -1;
}
int net_close(net_t *)
{
    return -1;
}
void net_reset_state(net_t *) {}
void net_req_stop(net_t *) {}
void net_abort_hook_set(net_abort_hook_t *, u32) {}
int net_abort_hook_check(net_abort_hook_t *, u32)
{
    return 0;
}
const char *net_errmsg(net_t *)
{
    return "";
}
int net_shutdown(net_t *, int)
{
    return -1;
}
int net_read(net_t *, void *, u32)
{
    return -1;
}
int net_write(net_t *, const void *, u32)
{
    return -1;
}
int net_read_n(net_t *, void *, u32, u32)
{
    return -1;
}
int net_write_n(net_t *, const void *, u32, u32)
{
    return -1;
}
int net_read_all(net_t *, void *, u32)
{
    return -1;
}
int net_write_all(net_t *, const void *, u32)
{
    return -1;
}
int net_printf(net_t *, const char *, ...)
{
    return -1;
}
int net_sock_read(net_t *, void *, u32)
{
    return -1;
}
int net_sock_write(net_t *, const void *, u32)
{
    return -1;
}
int net_stdio_read(net_t *, void *, u32)
{
    return -1;
}
int net_stdio_write(net_t *, const void *, u32)
{
    return -1;
}
int npipe_read(net_t *, void *, u32)
{
    return -1;
}
int npipe_write(net_t *, const void *, u32)
{
    return -1;
}
net_mem_pipe_t *net_mem_pipe_open(void)
{
    return nullptr;
}
int net_mem_pipe_read(net_mem_pipe_t *, void *, u32)
{
    return -1;
}
int net_mem_pipe_write(net_mem_pipe_t *, const void *, u32)
{
    return -1;
}
int net_mem_pipe_close(net_mem_pipe_t *)
{
    return 0;
}
os_socket_t sock_tcp_init(const char *, int, sock_cli_opts_t *, verror_t *)
{
    return 0;
}
os_socket_t sock_udp_open(const char *, int, verror_t *)
{
    return 0;
}
int sock_tcp_close(os_socket_t)
{
    return 0;
}
int sock_tcp_shutdown(os_socket_t, int)
{
    return -1;
}
int sock_send(os_socket_t s, const void *b, int n)
{
    return os_socket_send(s, b, n);
}
int sock_recv(os_socket_t s, void *b, int n)
{
    return os_socket_recv(s, b, n);
}
int sock_urecv(os_socket_t s, os_ipaddr_t *f, void *b, int n)
{
    return os_socket_urecv(s, f, b, n);
}
int sock_usend(os_socket_t s, const os_ipaddr_t *t, const void *b, int n)
{
    return os_socket_usend(s, t, b, n);
}
char *net_ipaddr_cstr(const os_ipaddr_t *a, char *buf, u32 size)
{
    return os_ipaddr_cstr(a, buf, size);
}
char *net_ipaddr_ip_cstr(const os_ipaddr_t *a, char *buf, u32 size)
{
    return os_ipaddr_ip_cstr(a, buf, size);
}
void net_ipaddr_copy(os_ipaddr_t *dst, const os_ipaddr_t *src)
{
    os_ipaddr_copy(dst, src);
}
