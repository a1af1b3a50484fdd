#include "libpal/memory/safe_alloc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/basic/verr.h"

namespace
{

// The system's text of errno, untranslated: a translation may need the
// memory that just ran out. Read before anything else can change errno.
const char *why()
{
    const char *t = strerrordesc_np(errno);
    return t != nullptr ? t : "unknown error";
}

// The crit line normally ends the process inside the logger; when it comes
// back (logger closed, or a hook took the call) the promise of never handing
// out NULL still holds. No atexit handlers: they may need memory.
[[noreturn]] void bail_out()
{
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

} // namespace

void *safe_malloc(u32 size)
{
    void *p;
    {
        pl_fault_scope must("safe_alloc");
        p = os_malloc0(size);
    }
    if (p == NULL) {
        LOGC("Failed to malloc %d bytes of memory: %s. Bailing out", int(size), why());
        bail_out();
    }
    return p;
}

void *safe_calloc(u32 count, u32 size)
{
    void *p;
    {
        pl_fault_scope must("safe_alloc");
        p = os_calloc(count, size);
    }
    if (p == NULL) {
        LOGC("Failed to calloc %d-%d bytes of memory: %s. Bailing out", int(count), int(size),
             why());
        bail_out();
    }
    return p;
}

void *safe_realloc(void *ptr, u32 size)
{
    void *p;
    {
        pl_fault_scope must("safe_alloc");
        p = os_realloc(ptr, size);
    }
    if (p == NULL) {
        LOGC("Failed to realloc buffer to %d bytes of memory: %s. Bailing out", int(size), why());
        bail_out();
    }
    return p;
}

char *safe_strdup(const char *text)
{
    if (text == NULL) {
        LOGC("safe_strdup called with NULL which would have crashed strdup. Bailing out");
        bail_out();
    }
    char *p;
    {
        pl_fault_scope must("safe_alloc");
        p = os_strdup(text);
    }
    if (p == NULL) {
        LOGC("Failed to duplicate a string: %s. Bailing out", why());
        bail_out();
    }
    return p;
}

int safe_vasprintf(char **out, const char *fmt, va_list va)
{
    int r;
    {
        pl_fault_scope must("safe_alloc");
        r = os_vasprintf(out, fmt, va);
    }
    if (r == -1) {
        LOGC("Failed to vasprintf: %s. Bailing out", why());
        bail_out();
    }
    return r;
}

int safe_asprintf(char **out, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int r = safe_vasprintf(out, fmt, va);
    va_end(va);
    return r;
}
