// The standalone size-capped text file (the login audit file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "liblog/log.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_own.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_timefmt.h"

namespace
{

// Created owner-only: the file names users and their addresses. An existing
// file keeps its mode, and is taken only as the daemon's own (log_own):
// whoever else may write it could read and rewrite the records. Appended
// to, also after a cut: a file cut from outside goes on at its start, with
// no hole.
FILE *open_file(const char *name, const char **kind)
{
    struct stat st;
    const int fd = log_own::open_regular(name, 0600, &st, kind);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "a+");
    if (!fp)
        close(fd);
    return fp;
}

bool put(FILE *fp, const char *a, u32 alen, const char *b, u32 blen)
{
    return fwrite(a, 1, alen, fp) == alen && fwrite(b, 1, blen, fp) == blen && fflush(fp) == 0;
}

// Keeps the newer half from the first line that starts inside it.
void cap_file(log_capped_file_t *f)
{
    if (fseeko(f->fp, 0, SEEK_END) != 0)
        return;
    const off_t pos = ftello(f->fp);
    if (pos < 0 || u64(pos) < f->cap)
        return;
    const u32 keep = f->cap / 2;
    const u64 want = u64(keep) + 1 <= u64(pos) ? u64(keep) + 1 : u64(pos);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[want]);
    if (!buf || fseeko(f->fp, off_t(u64(pos) - want), SEEK_SET) != 0)
        return;
    const size_t got = fread(buf.get(), 1, want, f->fp);
    if (got == 0)
        return;
    const void *nl = memchr(buf.get(), '\n', got);
    const size_t start = nl ? size_t(static_cast<const char *>(nl) - buf.get()) + 1 : got;
    // Cut in place: the name is not opened again, so no file put at it
    // meanwhile is emptied or taken.
    if (fflush(f->fp) != 0 || ftruncate(fileno(f->fp), 0) != 0 || fseeko(f->fp, 0, SEEK_SET) != 0)
        return;
    if (got > start)
        (void)fwrite(buf.get() + start, 1, got - start, f->fp);
    (void)fflush(f->fp);
    (void)fseeko(f->fp, 0, SEEK_END);
}

// The file at the name, opened again after a write failed: judged as at the
// open. A refusal is told once (into told, for after the lock), until the
// name holds the daemon's own file again.
FILE *reopen(log_capped_file_t *f, char *told, u32 size)
{
    const char *kind = "";
    FILE *fp = open_file(f->name, &kind);
    if (fp != nullptr || kind[0] == '\0') {
        f->refused = 0;
        return fp;
    }
    if (f->refused == 0)
        log_own::why_refused(f->name, kind, "its records", told, size);
    f->refused = 1;
    return nullptr;
}

int capped_put(log_capped_file_t *f, const char *a, u32 alen, const char *b, u32 blen, char *told,
               u32 size)
{
    if (!f->fp || !put(f->fp, a, alen, b, blen)) {
        if (f->fp)
            fclose(f->fp);
        f->fp = reopen(f, told, size);
        if (!f->fp || !put(f->fp, a, alen, b, blen)) {
            if (f->fp)
                fclose(f->fp);
            f->fp = nullptr;
            return -1;
        }
    }
    if (f->cap)
        cap_file(f);
    return 0;
}

} // namespace

log_capped_file_t *log_capped_file_open(const char *name, const log_capped_param_t *param)
{
    char why[8];
    return log_capped_file_open2(name, param, why, sizeof(why));
}

log_capped_file_t *log_capped_file_open2(const char *name, const log_capped_param_t *param,
                                         char *why, u32 size)
{
    if (size > 0)
        why[0] = '\0';
    if (!name)
        return nullptr;
    return pl_nothrow<log_capped_file_t *>(nullptr, [&]() -> log_capped_file_t * {
        auto f = std::make_unique<log_capped_file_t>();
        auto mu = std::make_unique<std::mutex>();
        f->name = strdup(name);
        if (!f->name)
            return nullptr;
        const char *kind = "";
        f->fp = open_file(name, &kind);
        if (!f->fp) {
            const int e = errno;
            if (kind[0] != '\0' && size > 0)
                log_own::why_refused(name, kind, "its records", why, size);
            free(f->name);
            errno = e;
            return nullptr;
        }
        f->cap = param ? param->cap : 0;
        f->flags = param ? param->flags : 0;
        f->mu = mu.release();
        return f.release();
    });
}

int log_capped_file_write(log_capped_file_t *f, const char *text, u32 len)
{
    if (!f || !text)
        return -1;
    std::unique_lock<std::mutex> g(*f->mu);
    char when[OS_TIME_STR_SIZE] = "";
    u32 wlen = 0;
    if (f->flags & LOG_CAPPED_F_TIME) {
        os_time_now_str(0, when, sizeof(when) - 1);
        wlen = u32(strlen(when));
        when[wlen++] = ' ';
    }
    // Time and text leave in one flush: writers on other handles of the same
    // file never land between them.
    char told[512] = "";
    f->last = capped_put(f, when, wlen, text, len, told, sizeof(told));
    const int rc = f->last;
    g.unlock();
    if (told[0] != '\0')
        LOGE("[%s] is not taken: %s; no record is written until it is\n", f->name, told);
    return rc;
}

int log_capped_file_printf(log_capped_file_t *f, const char *fmt, ...)
{
    if (!f || !fmt)
        return -1;
    char buf[4096];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
    if (n < 0)
        return -1;
    return log_capped_file_write(f, buf, u32(n) < sizeof(buf) ? u32(n) : sizeof(buf) - 1);
}

int log_capped_file_close(log_capped_file_t *f)
{
    if (!f)
        return -1;
    if (f->fp)
        fclose(f->fp);
    free(f->name);
    delete f->mu;
    delete f;
    return 0;
}
