// The client configuration as the open's default hooks: saved sessions and
// URL time-outs. Compiled in once the client-configuration library exists.
#include "bd_int.h"
#include "libblock/bd.h"

#if __has_include("libkpcli/kp_conf.h")
#include "libkpcli/kp_conf.h"

namespace
{

int conf_resolve(url_text_t &out, const char *name, int local, verror_t *verr)
{
    return kp_conf_resolve_session_url(out, name, local ? (u32)KP_CONF_F_TRUSTED : 0u, verr);
}

const bd_conf_ops_t g_kpcli_ops = {kp_conf_init_dir, conf_resolve, kp_conf_set_url_timeouts};

} // namespace

const bd_conf_ops_t *bd_default_conf_ops(void)
{
    return &g_kpcli_ops;
}

#else

const bd_conf_ops_t *bd_default_conf_ops(void)
{
    return nullptr;
}

#endif
