// The BSV packet stream.
#include <new>

#include "liblog/sink/log_net.h"

log_bsv_sink_t *log_bsv_new(void)
{
    return new (std::nothrow) log_bsv_sink_t();
}
void log_bsv_free(log_bsv_sink_t *s)
{
    delete s;
}
int log_bsv_udp_open(log_bsv_sink_t *, const char *)
{
    return -1;
}
void log_bsv_send(u32, const void *, u32, void *) {}
int log_bsv_close(log_bsv_sink_t *)
{
    return 0;
}
log_bsv_sink_t *log_bsv_attach(struct log_ctx_t *)
{
    return nullptr;
}
const struct log_output_t *log_output_bsv(void)
{
    return nullptr;
}
void log_bsv_set_open_fn(log_bsv_open_fn) {}
