#include "libpal/memory/mem_mgr.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace
{

void *slab_malloc(lbuf_t *lb, u32)
{
    return lbuf_slab_malloc(lb);
}

mem_mgr_t *mgr_new(u32 item_size)
{
    auto *mgr = static_cast<mem_mgr_t *>(os_malloc0(sizeof(mem_mgr_t)));
    if (mgr == nullptr)
        return nullptr;
    lbuf_conf_t conf{};
    conf.item_size = item_size;
    mgr->lbuf = lbuf_init(&conf);
    if (mgr->lbuf == nullptr) {
        os_free(mgr);
        return nullptr;
    }
    mgr->item_size = item_size;
    mgr->free = lbuf_free;
    mgr->clear = lbuf_clear;
    mgr->exit = lbuf_exit;
    return mgr;
}

void mgr_clear(mem_mgr_t *mgr)
{
    if (mgr != nullptr && mgr->clear != nullptr)
        mgr->clear(mgr->lbuf);
}

void mgr_exit(mem_mgr_t *mgr)
{
    if (mgr == nullptr)
        return;
    if (mgr->exit != nullptr)
        mgr->exit(mgr->lbuf);
    os_free(mgr);
}

void mgr_free(mem_mgr_t *mgr, void *p)
{
    if (mgr != nullptr && mgr->free != nullptr)
        mgr->free(mgr->lbuf, p);
}

} // namespace

mem_mgr_t *mem_slab_mgr_init(u32 flags, const void *alloc_opt, u32 item_size)
{
    (void)alloc_opt;
    if (flags != 0)
        pl_assert(0);
    mem_mgr_t *mgr = mgr_new(item_size);
    if (mgr != nullptr)
        mgr->malloc = slab_malloc;
    return mgr;
}

mem_mgr_t *mem_pool_mgr_init(u32 flags, const void *alloc_opt)
{
    (void)alloc_opt;
    if (flags != 0)
        pl_assert(0);
    mem_mgr_t *mgr = mgr_new(0);
    if (mgr != nullptr)
        mgr->malloc = lbuf_malloc;
    return mgr;
}

void *mem_slab_mgr_malloc(mem_mgr_t *mgr)
{
    chk_assert_null(mgr != nullptr);
    return mgr->malloc(mgr->lbuf, mgr->item_size);
}

void *mem_slab_mgr_calloc(mem_mgr_t *mgr)
{
    void *p = mem_slab_mgr_malloc(mgr);
    if (p != nullptr)
        std::memset(p, 0, mgr->item_size);
    return p;
}

void mem_slab_mgr_free(mem_mgr_t *mgr, void *p)
{
    mgr_free(mgr, p);
}
void mem_slab_mgr_clear(mem_mgr_t *mgr)
{
    mgr_clear(mgr);
}
void mem_slab_mgr_exit(mem_mgr_t *mgr)
{
    mgr_exit(mgr);
}

void *mem_pool_mgr_malloc(mem_mgr_t *mgr, u32 size)
{
    chk_assert_null(mgr != nullptr);
    return mgr->malloc(mgr->lbuf, size);
}

void mem_pool_mgr_free(mem_mgr_t *mgr, void *p)
{
    mgr_free(mgr, p);
}

char *mem_pool_mgr_strdup(mem_mgr_t *mgr, const char *s)
{
    if (s == nullptr)
        return nullptr;
    const size_t n = std::strlen(s) + 1;
    if (n > UINT32_MAX)
        return nullptr;
    auto *p = static_cast<char *>(mem_pool_mgr_malloc(mgr, u32(n)));
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

void mem_pool_mgr_clear(mem_mgr_t *mgr)
{
    mgr_clear(mgr);
}
void mem_pool_mgr_exit(mem_mgr_t *mgr)
{
    mgr_exit(mgr);
}
