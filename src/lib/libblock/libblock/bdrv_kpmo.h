// The remote device: a file or device of another kpmo server, reached by a
// kpp:// or kpps:// name through the project's own client.
#pragma once

#include "libblock/bd.h"

int bdrv_kpmo_probe(const char *url, u32 oflag, void *priv);
void *bdrv_kpmo_open(const char *url, bd_open_args_t *args);
int bdrv_kpmo_close(void *h);
int bdrv_kpmo_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len);
int bdrv_kpmo_write(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len);
int bdrv_kpmo_readz(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len, uintptr_t extra);
int bdrv_kpmo_writez(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len, uintptr_t extra);
u64 bdrv_kpmo_size(bd_dev_t *dev, void *h);
int bdrv_kpmo_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len);
// Starts the client library and gives the descriptor.
const bd_drv_t *bdrv_kpmo_register(void);
int bdrv_kpmo_exit(void);
