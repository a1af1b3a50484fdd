#include "libpal/env/os_dl.h"

#include <dlfcn.h>

#include "liblog/log.h"
#include "libpal/basic/verr.h"

void *os_dlopen(const char *path)
{
    const char *name = path;
    chk_assert_null(name);
    return dlopen(path, RTLD_LAZY);
}

void *os_dlsym(void *handle, const char *symbol)
{
    void *h = handle;
    const char *name = symbol;
    chk_assert_null(h && name);
    return dlsym(h, name);
}

const char *os_dlerror(void)
{
    return dlerror();
}

int os_dlclose(void *handle)
{
    void *h = handle;
    chk_assert(h);
    // dlerror() would also report an older, unread failure (a missing
    // optional symbol), so only dlclose's own result counts here.
    if (dlclose(h) != 0) {
        const char *msg = dlerror();
        LOGE("dlclose error: %s", msg ? msg : "");
        return -1;
    }
    return 0;
}

void *os_dlopen2(const char *path)
{
    LOGV("dll=%s", path ? path : "");
    void *h = os_dlopen(path);
    if (!h) {
        const char *msg = dlerror();
        LOGV("os_dlopen %s error: %s", path ? path : "", msg ? msg : "");
    }
    return h;
}

void *os_dlopen_sym(const char *path, const char *symbol)
{
    void *h = os_dlopen(path);
    if (!h)
        return NULL;
    void *sym = os_dlsym(h, symbol);
    if (!sym)
        dlclose(h);
    return sym;
}
