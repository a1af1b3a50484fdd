// The syslog sender.
#include "liblog/sink/log_net.h"

#include <new>

log_net_sink_t *log_net_new(void)
{
    return new (std::nothrow) log_net_sink_t();
}
void log_net_free(log_net_sink_t *s)
{
    delete s;
}
int log_net_open(log_net_sink_t *, const char *)
{
    return -1;
}
int syslog_write(log_net_sink_t *, u32, const char *, const char *, u32)
{
    return 0;
}
int log_net_close(log_net_sink_t *)
{
    return 0;
}
log_net_sink_t *log_net_attach(struct log_ctx_t *)
{
    return nullptr;
}
const struct log_output_t *log_output_syslog(void)
{
    return nullptr;
}
