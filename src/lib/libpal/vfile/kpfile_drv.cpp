// The built-in kpfile drivers: plain files, texts in memory, temporary
// files, growable memory buffers, command output and raw descriptors.
//
// Handles are used under the owning stream's lock: no locking here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_proc.h"
#include "libpal/vfile/kpfile.h"

namespace
{

// Transfers are cut to what the system moves at once, so that a byte count
// always fits the int result.
constexpr u32 k_max_xfer = 0x7ffff000u;

inline u32 cut(u32 len)
{
    return len > k_max_xfer ? k_max_xfer : len;
}

// New position base + off for whence 0/1/2; false on another whence or
// when the sum does not fit.
bool seek_target(i64 pos, i64 end, i64 off, int whence, i64 *out)
{
    i64 base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = pos;
        break;
    case SEEK_END:
        base = end;
        break;
    default:
        return false;
    }
    return !__builtin_add_overflow(base, off, out);
}

// ---------------------------------------------------------------------------
// Plain files: the handle is the os_file_t.

inline os_file_t *file_of(void *h)
{
    return static_cast<os_file_t *>(h);
}

void *file_open(void *, const char *path, os_pflag_t flags)
{
    return os_file_open(path, flags);
}

int file_close(void *h)
{
    return os_file_close2(file_of(h));
}

u64 file_size(void *h)
{
    return os_file_size(file_of(h));
}

i64 file_seek(void *h, i64 off, int whence)
{
    const u64 r = os_file_seek(file_of(h), static_cast<u64>(off), whence);
    return r > static_cast<u64>(INT64_MAX) ? -1 : static_cast<i64>(r);
}

int file_read(void *h, void *buf, u32 len)
{
    return os_file_read(file_of(h), buf, len);
}

int file_write(void *h, const void *buf, u32 len)
{
    return os_file_write(file_of(h), buf, len);
}

int file_flush(void *h)
{
    return os_file_fsync2(file_of(h));
}

// ---------------------------------------------------------------------------
// Texts: a view of the caller's text (id 1) or of a command's captured
// output (id 4, which owns the text and the process).

struct text_h {
    const char *text;
    i64 pos; // may stand past the end: reads give 0 bytes there
    i64 len;
    os_popen_t *proc; // command output only
    char *owned;      // command output only
};

inline text_h *text_of(void *h)
{
    return static_cast<text_h *>(h);
}

text_h *text_new(const char *text, os_popen_t *proc, char *owned)
{
    auto *t = static_cast<text_h *>(os_malloc0(sizeof(text_h)));
    if (!t) {
        errno = ENOMEM;
        return nullptr;
    }
    t->text = text;
    t->len = static_cast<i64>(strlen(text));
    t->proc = proc;
    t->owned = owned;
    return t;
}

void *str_open(void *, const char *text, os_pflag_t)
{
    if (!text) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    return text_new(text, nullptr, nullptr);
}

int text_read(void *h, void *buf, u32 len)
{
    text_h *t = text_of(h);
    if (t->pos < 0 || t->pos >= t->len)
        return 0;
    i64 n = t->len - t->pos;
    if (n > static_cast<i64>(cut(len)))
        n = cut(len);
    memcpy(buf, t->text + t->pos, static_cast<size_t>(n));
    t->pos += n;
    return static_cast<int>(n);
}

i64 text_seek(void *h, i64 off, int whence)
{
    text_h *t = text_of(h);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return t->pos;
    i64 to;
    // A target before the start is refused without moving, as lseek does.
    if (!seek_target(t->pos, t->len, off, whence, &to) || to < 0) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    t->pos = to;
    return to;
}

u64 text_size(void *h)
{
    return static_cast<u64>(text_of(h)->len);
}

int str_close(void *h)
{
    os_free(h);
    return 0;
}

// Command output. The whole output is read at open (the runner caps it);
// a command that printed only to standard error reads back that text.
void *cmd_open(void *, const char *command, os_pflag_t)
{
    if (!command) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    os_popen_t *p = os_popen(command, "r");
    if (!p)
        return nullptr;
    char *out = nullptr;
    char *err = nullptr;
    os_popen_read_all(p, &out, &err, -1);
    if (!out || !*out) {
        os_free(out);
        out = err;
    } else {
        os_free(err);
    }
    text_h *t = text_new(out ? out : "", p, out);
    if (!t) {
        os_free(out);
        os_pclose(p);
        errno = ENOMEM;
        return nullptr;
    }
    return t;
}

int cmd_close(void *h)
{
    text_h *t = text_of(h);
    // Pipes closed, the child waited for up to 1000 ms and handed to the
    // reaper when it is still running: no zombie stays behind.
    os_pclose(t->proc);
    os_free(t->owned);
    os_free(t);
    return 0;
}

// ---------------------------------------------------------------------------
// Temporary files.

struct tmp_h {
    FILE *fp;
    int last; // 0 none, 1 read, 2 write: stdio needs a positioning call between the two
};

inline tmp_h *tmp_of(void *h)
{
    return static_cast<tmp_h *>(h);
}

void tmp_turn(tmp_h *t, int op)
{
    if (t->last != 0 && t->last != op)
        fseeko(t->fp, 0, SEEK_CUR);
    t->last = op;
}

void *tmp_open(void *, const char *, os_pflag_t)
{
    FILE *fp = tmpfile();
    if (!fp)
        return nullptr;
    // Children must not inherit it.
    fcntl(fileno(fp), F_SETFD, FD_CLOEXEC);
    auto *t = static_cast<tmp_h *>(os_malloc0(sizeof(tmp_h)));
    if (!t) {
        fclose(fp);
        errno = ENOMEM;
        return nullptr;
    }
    t->fp = fp;
    return t;
}

int tmp_close(void *h)
{
    tmp_h *t = tmp_of(h);
    const int r = fclose(t->fp);
    os_free(t);
    return r == 0 ? 0 : -1;
}

u64 tmp_size(void *)
{
    return 0;
}

i64 tmp_seek(void *h, i64 off, int whence)
{
    tmp_h *t = tmp_of(h);
    t->last = 0;
    if (fseeko(t->fp, off, whence) != 0)
        return -1;
    return ftello(t->fp);
}

int tmp_read(void *h, void *buf, u32 len)
{
    tmp_h *t = tmp_of(h);
    tmp_turn(t, 1);
    // glibc keeps end of file sticky; data written since must still be seen.
    clearerr(t->fp);
    const size_t n = fread(buf, 1, cut(len), t->fp);
    if (n == 0 && ferror(t->fp))
        return -1;
    return static_cast<int>(n);
}

int tmp_write(void *h, const void *buf, u32 len)
{
    tmp_h *t = tmp_of(h);
    tmp_turn(t, 2);
    const size_t n = fwrite(buf, 1, cut(len), t->fp);
    if (n == 0 && len != 0) {
        clearerr(t->fp);
        return -1;
    }
    return static_cast<int>(n);
}

int tmp_flush(void *h)
{
    return fflush(tmp_of(h)->fp) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Memory buffers. The handle's first word is the mem_buf_t holding the data.

struct mem_h {
    mem_buf_t *mb;
    u64 pos;
    bool append; // every write goes to the end, as with a file opened for appending
};

// Largest length a buffer can hold with its NUL behind: the capacity is a
// u32 multiple of the page size.
constexpr u64 k_mem_max = (UINT32_MAX & ~u64(MEM_BUF_PAGE - 1)) - 1;

inline mem_h *mem_of(void *h)
{
    return static_cast<mem_h *>(h);
}

void *mem_open(void *, const char *, os_pflag_t flags)
{
    if (!(flags & (OS_PF_WO | OS_PF_RW | OS_PF_APPEND))) {
        os_set_errno_from_verr(VERR_ACCESS_DENIED);
        return nullptr;
    }
    auto *m = static_cast<mem_h *>(os_malloc0(sizeof(mem_h)));
    mem_buf_t *mb = m ? mem_buf_new(MEM_BUF_PAGE) : nullptr;
    if (!mb) {
        os_free(m);
        errno = ENOMEM;
        return nullptr;
    }
    mb->data[0] = 0;
    m->mb = mb;
    m->append = (flags & OS_PF_APPEND) != 0;
    m->pos = m->append ? mb->len : 0;
    return m;
}

int mem_close(void *h)
{
    mem_h *m = mem_of(h);
    mem_buf_free(m->mb);
    os_free(m);
    return 0;
}

u64 mem_size(void *h)
{
    return mem_of(h)->mb->len;
}

int mem_flush(void *)
{
    return 0;
}

i64 mem_seek(void *h, i64 off, int whence)
{
    mem_h *m = mem_of(h);
    i64 to;
    if (!seek_target(static_cast<i64>(m->pos), m->mb->len, off, whence, &to) || to < 0) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    m->pos = static_cast<u64>(to);
    return to;
}

int mem_write(void *h, const void *buf, u32 len)
{
    mem_h *m = mem_of(h);
    mem_buf_t *mb = m->mb;
    if (len == 0)
        return 0;
    if (!buf) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (m->append)
        m->pos = mb->len;
    const u64 n = cut(len);
    if (m->pos > k_mem_max || n > k_mem_max - m->pos) {
        LOGE("memory file too big: pos=%llu len=%llu", static_cast<unsigned long long>(m->pos),
             static_cast<unsigned long long>(n));
        errno = EFBIG;
        return -1;
    }
    const u64 end = m->pos + n;
    if (end + 1 > mb->capacity) {
        // Doubling keeps a run of small writes from copying the data each time.
        u64 want = u64(mb->capacity) * 2;
        if (want < end + 1)
            want = end + 1;
        if (want > k_mem_max + 1)
            want = k_mem_max + 1;
        if (mem_buf_realloc(mb, static_cast<size_t>(want)) != 0) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (m->pos > mb->len)
        memset(mb->data + mb->len, 0, static_cast<size_t>(m->pos - mb->len));
    memcpy(mb->data + m->pos, buf, static_cast<size_t>(n));
    m->pos = end;
    if (end > mb->len)
        mb->len = static_cast<u32>(end);
    mb->data[mb->len] = 0;
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Raw descriptors: the handle word is the descriptor plus 1 (kpfile_raw_handle).

inline int raw_fd(void *h)
{
    return kpfile_raw_fd(h);
}

int raw_close(void *h)
{
    return close(raw_fd(h)) == 0 ? 0 : -1;
}

u64 raw_size(void *h)
{
    struct stat st;
    if (fstat(raw_fd(h), &st) != 0)
        return UINT64_MAX;
    return static_cast<u64>(st.st_size);
}

i64 raw_seek(void *h, i64 off, int whence)
{
    const off_t r = lseek(raw_fd(h), off, whence);
    return r < 0 ? -1 : static_cast<i64>(r);
}

int raw_read(void *h, void *buf, u32 len)
{
    ssize_t r;
    do {
        r = read(raw_fd(h), buf, cut(len));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int>(r);
}

int raw_write(void *h, const void *buf, u32 len)
{
    ssize_t r;
    do {
        r = write(raw_fd(h), buf, cut(len));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int>(r);
}

int raw_flush(void *h)
{
    if (fsync(raw_fd(h)) == 0)
        return 0;
    // Pipes, sockets and terminals hold nothing to sync.
    return errno == EINVAL || errno == EROFS ? 0 : -1;
}

} // namespace

const kpfile_drv_t *drv_file_ops_init(void)
{
    static const kpfile_drv_t drv = {
        nullptr,   nullptr,   file_open,  file_close, file_size,
        file_seek, file_read, file_write, file_flush, nullptr,
    };
    return &drv;
}

const kpfile_drv_t g_kpfile_drv_str = {
    nullptr,   nullptr,   str_open, str_close, text_size,
    text_seek, text_read, nullptr,  nullptr,   nullptr,
};

const kpfile_drv_t g_kpfile_drv_tmp = {
    nullptr,  nullptr,  tmp_open,  tmp_close, tmp_size,
    tmp_seek, tmp_read, tmp_write, tmp_flush, nullptr,
};

const kpfile_drv_t g_kpfile_drv_mem = {
    nullptr,  nullptr, mem_open,  mem_close, mem_size,
    mem_seek, nullptr, mem_write, mem_flush, nullptr,
};

const kpfile_drv_t g_kpfile_drv_cmd = {
    nullptr,   nullptr,   cmd_open, cmd_close, text_size,
    text_seek, text_read, nullptr,  nullptr,   nullptr,
};

const kpfile_drv_t g_kpfile_drv_raw = {
    nullptr,  nullptr,  nullptr,   raw_close, raw_size,
    raw_seek, raw_read, raw_write, raw_flush, nullptr,
};
