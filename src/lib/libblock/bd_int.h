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
// The executable's folder ("" before bd_init or when unknown).
const char *bd_exe_dir(void);
// Appends a loaded plug-in driver; 0, or -1 (not added, logged).
int bd_add_plugin(bd_drv_t *drv);
// dlopen of a library in the plug-in folder after the ownership and mode
// checks on its descriptor; the loader's handle (fd_out: the descriptor to
// close after dlclose, open until then), or NULL with the reason in why.
void *bd_plugin_dlopen_checked(const char *item, int *fd_out, char *why, u32 why_size);
