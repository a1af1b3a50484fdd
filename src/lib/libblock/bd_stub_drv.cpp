// Stand-ins for the file, memory and kernel-memory drivers until their own
// sources land: descriptors whose probe declines and whose open fails. The
// branch that brings bdrv_file / bdrv_mem deletes this file.
#include "libblock/bd.h"

namespace
{

int decline(const char *, u32, void *)
{
    return 1;
}

void *not_built(const char *, bd_open_args_t *args)
{
    VERROR_SET(&args->dev->err, VERR_NOT_IMPLEMENTED, NULL);
    return NULL;
}

const bd_drv_t file_drv = {BD_DRV_FILE, NULL, "file", NULL, 0,    decline, not_built, NULL,
                           NULL,        NULL, NULL,   NULL, NULL, NULL,    NULL};
const bd_drv_t mem_drv = {BD_DRV_MEM, NULL, "mem", NULL, 0,    decline, not_built, NULL,
                          NULL,       NULL, NULL,  NULL, NULL, NULL,    NULL};
const bd_drv_t kmem_drv = {BD_DRV_KMEM, NULL, "kmem", NULL, 0,    decline, not_built, NULL,
                           NULL,        NULL, NULL,   NULL, NULL, NULL,    NULL};

} // namespace

const bd_drv_t *bdrv_file_register(void)
{
    return &file_drv;
}
const bd_drv_t *bdrv_mem_register(void)
{
    return &mem_drv;
}
const bd_drv_t *bdrv_kmem_register(void)
{
    return &kmem_drv;
}
