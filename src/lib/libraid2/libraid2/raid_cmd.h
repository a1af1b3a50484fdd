// RAID sets over the block layer: opening a set from a configuration with its
// members reached through bd_open2s, and the raid command that shows a set or
// writes md 1.2 superblocks on its members.
#pragma once

#include "libconf/conf.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_buf.h"
#include "libraid/raid.h"

// The block-layer member callbacks.
void raid_dev_ops_block(raid_dev_ops_t *ops);
// type: base:type of conf ("raid_raw" or "raid_mdadm"). The hook is not
// handed to the members. NULL with the reason in err.
[[nodiscard]] raid_ctx_t *raid_conf_open(const char *type, conf_t *conf, const char *conf_path,
                                         u32 flags, void *hook, verror_t *err);
// mode "show_info" or "create_mdadm" (args "1.2|<type>|<chunk>"); appends
// the result text to out.
void raid_cmd(const char *conf_path, const char *args, const char *mode, str_buf_t *out);
int raid_main(int argc, char **argv);
// Installs RAID sets as the kpi layer's "raid" sub-driver (once, at start).
void libraid2_kpi_init(void);
