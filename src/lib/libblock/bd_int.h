// Shared between the registry and the open; not part of the interface.
#pragma once

#include "libblock/bd.h"

// The client-configuration hooks in force, or NULL.
const bd_conf_ops_t *bd_conf_ops(void);
// The driver of plain paths (the file driver), or NULL before bd_init.
const bd_drv_t *bd_file_driver(void);
// The client configuration's hooks when that library is built, else NULL;
// bd_init installs them when no others were set.
const bd_conf_ops_t *bd_default_conf_ops(void);
