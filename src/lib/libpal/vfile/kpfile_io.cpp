// kpfile streams: reading and writing through the stream buffer.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_utf.h"
#include "libpal/vfile/kpfile_internal.h"

namespace
{

// Longest line kpgetline grows its buffer to: a file's line must not size an
// allocation without bound.
constexpr u32 k_line_max = 0x40000000u;

inline bool is_text(const kpfile_t *f)
{
    return !(f->flags & KPF_BINARY);
}

inline u32 buffered(const kpfile_t *f)
{
    return f->rpos < f->rend ? static_cast<u32>(f->rend - f->rpos) : 0;
}

// Switch to reading; an ungetc may switch a stream that has seen its end.
int to_read(kpfile_t *f, bool honour_eof)
{
    if (f->wbase) {
        const int r = kpfile_flush_out(f);
        f->wbase = f->wpos = f->wend = nullptr;
        if (r != 0)
            return -1;
    }
    if (f->flags & KPF_WRONLY) {
        f->flags |= KPF_ERR;
        errno = EBADF;
        return -1;
    }
    if (honour_eof && (f->flags & KPF_EOF))
        return -1;
    f->rpos = f->rend = f->buf + f->buf_size;
    return 0;
}

inline bool reading(kpfile_t *f)
{
    return f->rpos || to_read(f, true) == 0;
}

// Pending output, then data, through the driver; partial writes resume.
// 0, or -1 with the write pointers cleared and the error flag set;
// *sent receives the bytes of data that went out.
int write_all(kpfile_t *f, const u8 *data, u32 len, u32 *sent)
{
    auto fail = [f] {
        if (errno == 0)
            errno = EIO;
        f->wbase = f->wpos = f->wend = nullptr;
        f->flags |= KPF_ERR;
        return -1;
    };
    *sent = 0;
    if (!f->handle)
        return fail();
    const u8 *p = f->wbase;
    const u8 *end = f->wpos;
    while (p && p < end) {
        const u32 want = static_cast<u32>(end - p);
        const int w = kpfile_drv_write(f, p, want);
        if (w <= 0)
            return fail();
        p += static_cast<u32>(w) < want ? static_cast<u32>(w) : want;
    }
    while (*sent < len) {
        const u32 want = len - *sent;
        const int w = kpfile_drv_write(f, data + *sent, want);
        if (w <= 0)
            return fail();
        *sent += static_cast<u32>(w) < want ? static_cast<u32>(w) : want;
    }
    f->wbase = f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
    return 0;
}

// Appends k bytes to the kpgetline buffer, growing it by cap/4 + 64 steps.
bool line_put(char **out, u32 *cap, u32 *n, const u8 *src, u32 k)
{
    const u64 need = u64(*n) + k + 1;
    if (need > *cap) {
        u64 c = *cap;
        while (c < need)
            c += c / 4 + 64;
        if (need > k_line_max) {
            LOGE("kpgetline: line longer than %u bytes", k_line_max);
            errno = EOVERFLOW;
            return false;
        }
        if (c > k_line_max)
            c = k_line_max;
        auto *grown = static_cast<char *>(os_realloc(*out, static_cast<u32>(c)));
        if (!grown) {
            errno = ENOMEM;
            return false;
        }
        *out = grown;
        *cap = static_cast<u32>(c);
    }
    if (k)
        memcpy(*out + *n, src, k);
    *n += k;
    return true;
}

// Appends a run, leaving out carriage returns in text mode. Empty parts are
// not put: a line of carriage returns alone stores nothing.
bool line_put_run(char **out, u32 *cap, u32 *n, const u8 *src, u32 k, bool text)
{
    while (text && k) {
        const auto *cr = static_cast<const u8 *>(memchr(src, '\r', k));
        if (!cr)
            break;
        const u32 part = static_cast<u32>(cr - src);
        if (part && !line_put(out, cap, n, src, part))
            return false;
        src += part + 1;
        k -= part + 1;
    }
    return !k || line_put(out, cap, n, src, k);
}

} // namespace

// ---------------------------------------------------------------------------
// Internals.

int kpfile_to_read(kpfile_t *f)
{
    return to_read(f, true);
}

u32 __kpfile_read(kpfile_t *f, u8 *dst, u32 len)
{
    if (len == 0)
        return 0;
    // The caller's part goes straight to its memory; the rest of what the
    // driver has fills the stream buffer.
    const u32 first = f->buf_size ? len - 1 : len;
    u32 got = 0;
    f->rpos = f->rend = f->buf;
    if (first) {
        const int r = kpfile_drv_read(f, dst, first);
        if (r <= 0) {
            f->flags |= r == 0 ? KPF_EOF : KPF_ERR;
            return 0;
        }
        got = static_cast<u32>(r) < first ? static_cast<u32>(r) : first;
        if (got < first || !f->buf_size)
            return got;
    }
    const int r = kpfile_drv_read(f, f->buf, f->buf_size);
    if (r <= 0) {
        // Bytes already in the caller's memory are delivered all the same.
        if (r < 0)
            f->flags |= KPF_ERR;
        else if (!got)
            f->flags |= KPF_EOF;
        return got;
    }
    const u32 extra = static_cast<u32>(r) < f->buf_size ? static_cast<u32>(r) : f->buf_size;
    f->rend = f->buf + extra;
    dst[len - 1] = *f->rpos++;
    return len;
}

int kpgetc_unlocked(kpfile_t *f)
{
    if (!reading(f))
        return -1;
    for (;;) {
        u8 c;
        if (f->rpos < f->rend)
            c = *f->rpos++;
        else if (__kpfile_read(f, &c, 1) != 1)
            return -1;
        if (c == '\r' && is_text(f))
            continue;
        return c;
    }
}

u32 __kpfile_writv(kpfile_t *f, const void *data, u32 len)
{
    chk_assert_msg(f && f->handle && (data || !len), "f && list && size", 0);
    u32 sent = 0;
    if (write_all(f, static_cast<const u8 *>(data), len, &sent) != 0)
        return sent;
    return len;
}

u32 kpfwritex(kpfile_t *f, const void *data, u32 len)
{
    if (!f->wbase) {
        if (f->flags & KPF_RDONLY) {
            f->flags |= KPF_ERR;
            errno = EBADF;
            return 0;
        }
        // Read-ahead goes back to the driver, so the write lands where the
        // reader stood.
        kpfile_drop_read(f);
        f->wbase = f->wpos = f->buf;
        f->wend = f->buf + f->buf_size;
    }
    if (len == 0)
        return 0;
    if (len > static_cast<u32>(f->wend - f->wpos))
        return __kpfile_writv(f, data, len);
    const auto *p = static_cast<const u8 *>(data);
    u32 done = 0;
    if (f->lbf >= 0) {
        const auto *nl = static_cast<const u8 *>(memrchr(p, f->lbf, len));
        if (nl) {
            const u32 k = static_cast<u32>(nl - p) + 1;
            const u32 w = __kpfile_writv(f, p, k);
            if (w < k)
                return w;
            done = k;
        }
    }
    if (len > done) {
        memcpy(f->wpos, p + done, len - done);
        f->wpos += len - done;
    }
    return len;
}

int kpputc_unlocked(int c, kpfile_t *f)
{
    const u8 b = static_cast<u8>(c);
    if (f->wbase && f->wpos < f->wend && static_cast<int>(b) != f->lbf) {
        *f->wpos++ = b;
        return b;
    }
    return kpfwritex(f, &b, 1) == 1 ? b : -1;
}

int kpfile_flush_out(kpfile_t *f)
{
    if (kpfile_pending(f) <= 0)
        return 0;
    u32 sent;
    return write_all(f, nullptr, 0, &sent);
}

void kpfile_drop_read(kpfile_t *f)
{
    const i64 unread = kpfile_unread(f);
    // A pipe cannot go back: its read-ahead is dropped.
    if (unread > 0 && f->handle && f->drv && f->drv->seek)
        f->drv->seek(f->handle, -unread, SEEK_CUR);
    f->rpos = f->rend = nullptr;
}

int kpflush_unlocked(kpfile_t *f, int drop_read)
{
    const int rc = kpfile_flush_out(f);
    if (drop_read)
        kpfile_drop_read(f);
    f->rpos = f->rend = nullptr;
    f->wbase = f->wpos = f->wend = nullptr;
    return rc;
}

// ---------------------------------------------------------------------------
// Reading.

int kpgetc_locked(kpfile_t *f)
{
    KPFILE_GUARD(f);
    return kpgetc_unlocked(f);
}

// Bytes of count items of size; false (EOVERFLOW when it is the cause) for
// nothing to move or more than one transfer can carry.
static bool item_bytes(u32 size, u32 count, u32 *total)
{
    const u64 n = u64(size) * count;
    if (n > UINT32_MAX) {
        errno = EOVERFLOW;
        return false;
    }
    *total = static_cast<u32>(n);
    return n != 0;
}

u32 kpread(void *buf, u32 size, u32 count, kpfile_t *f)
{
    u32 total;
    if (!item_bytes(size, count, &total))
        return 0;
    chk_assert_ret(buf != NULL, 0);
    KPFILE_GUARD(f);
    if (!reading(f))
        return 0;
    auto *dst = static_cast<u8 *>(buf);
    const u32 want = static_cast<u32>(total);
    u32 got = 0;
    if (!is_text(f)) {
        const u32 n = buffered(f) < want ? buffered(f) : want;
        if (n) {
            memcpy(dst, f->rpos, n);
            f->rpos += n;
            got = n;
        }
        // Whatever is still missing comes straight into the caller's memory.
        while (got < want) {
            const u32 r = __kpfile_read(f, dst + got, want - got);
            if (!r)
                break;
            got += r;
        }
        return got / size;
    }
    // Text mode: carriage returns disappear.
    while (got < want) {
        const u32 avail = buffered(f);
        if (avail) {
            const u32 n = avail < want - got ? avail : want - got;
            const auto *cr = static_cast<const u8 *>(memchr(f->rpos, '\r', n));
            const u32 take = cr ? static_cast<u32>(cr - f->rpos) : n;
            memcpy(dst + got, f->rpos, take);
            got += take;
            f->rpos += cr ? take + 1 : take;
            continue;
        }
        u8 c;
        if (__kpfile_read(f, &c, 1) != 1)
            break;
        if (c != '\r')
            dst[got++] = c;
    }
    return got / size;
}

char *kpgets(char *buf, u32 size, kpfile_t *f)
{
    chk_assert_null(buf != NULL);
    KPFILE_GUARD(f);
    if (size == 0)
        return nullptr;
    if (size == 1) {
        buf[0] = '\0';
        return buf;
    }
    if (!reading(f))
        return nullptr;
    const u32 max = size - 1;
    u32 n = 0;
    while (n < max) {
        const u32 avail = buffered(f);
        if (avail) {
            // Whole buffered runs at a time, up to the first newline.
            const u32 k = avail < max - n ? avail : max - n;
            const auto *nl = static_cast<const u8 *>(memchr(f->rpos, '\n', k));
            const u32 take = nl ? static_cast<u32>(nl - f->rpos) + 1 : k;
            memcpy(buf + n, f->rpos, take);
            f->rpos += take;
            n += take;
            if (nl)
                break;
            continue;
        }
        u8 c;
        if (__kpfile_read(f, &c, 1) != 1)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (n == 0)
        return nullptr;
    buf[n] = '\0';
    if (n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') {
        buf[n - 2] = '\n';
        buf[n - 1] = '\0';
    } else if (buf[n - 1] == '\r') {
        buf[n - 1] = '\0';
    }
    return buf;
}

char *kpgets_to_utf8(char *buf, u32 size, kpfile_t *f)
{
    if (!kpgets(buf, size, f))
        return nullptr;
    // The code page is set once, at open.
    const u32 cp = f->codepage;
    if (cp == KPFILE_CP_UTF8)
        return buf;
    char charset[32];
    snprintf(charset, sizeof(charset), "CP%u", cp);
    char *utf8 = str_iconv_to_utf8(buf, charset);
    if (!utf8) {
        LOGE("str_iconv_to_utf8 failed");
        return buf;
    }
    str_safecopy2(buf, size, utf8);
    os_free(utf8);
    return buf;
}

int kpungetc(int c, kpfile_t *f)
{
    if (c == -1)
        return -1;
    KPFILE_GUARD(f);
    if (!f->rpos && to_read(f, false) != 0)
        return -1;
    // Nothing unread: pushed-back bytes go in front of the buffer start, so
    // an empty buffer takes no more than the pad holds.
    if (f->rpos >= f->rend)
        f->rpos = f->rend = f->buf;
    // The record's pad in front of the buffer takes at most this many bytes.
    if (f->rpos - f->buf <= -static_cast<i64>(KPFILE_UNGET_MAX))
        return -1;
    *--f->rpos = static_cast<u8>(c);
    f->flags &= ~KPF_EOF;
    return static_cast<u8>(c);
}

i32 kpgetline(char **line, u32 *cap, kpfile_t *f)
{
    chk_assert(line != NULL && cap != NULL);
    KPFILE_GUARD(f);
    if (!reading(f))
        return -1;
    char *out = *line;
    u32 c = out ? *cap : 0;
    u32 n = 0;
    bool ok = true;
    const bool text = is_text(f);
    for (;;) {
        u8 one;
        const u8 *src;
        u32 avail = buffered(f);
        if (avail) {
            src = f->rpos;
        } else {
            if (__kpfile_read(f, &one, 1) != 1)
                break;
            src = &one;
            avail = 1;
        }
        const auto *nl = static_cast<const u8 *>(memchr(src, '\n', avail));
        const u32 take = nl ? static_cast<u32>(nl - src) + 1 : avail;
        if (src == f->rpos)
            f->rpos += take;
        ok = line_put_run(&out, &c, &n, src, take, text);
        if (!ok || nl)
            break;
    }
    // Nothing stored (the end, or carriage returns only): no line.
    if (ok && n == 0)
        return -1;
    // A stored byte left room for the terminator behind it.
    if (out && c) {
        out[n < c ? n : c - 1] = '\0';
        *line = out;
        *cap = c;
    }
    if (!ok) {
        f->flags |= KPF_ERR;
        return -1;
    }
    return static_cast<i32>(n);
}

char *kpgets_stdin(char *buf, u32 size)
{
    return kpgets(buf, size, kp_stdin);
}

int kpgetchar(void)
{
    return kpgetc(kp_stdin);
}

// ---------------------------------------------------------------------------
// Writing.

u32 kpwrite(const void *buf, u32 size, u32 count, kpfile_t *f)
{
    u32 total;
    if (!item_bytes(size, count, &total))
        return 0;
    chk_assert_ret(buf != NULL, 0);
    KPFILE_GUARD(f);
    const u32 n = kpfwritex(f, buf, static_cast<u32>(total));
    return n == total ? count : n / size;
}

int kpputc(int c, kpfile_t *f)
{
    KPFILE_GUARD(f);
    return kpputc_unlocked(c, f);
}

int kpputs(const char *text, kpfile_t *f)
{
    chk_assert(text != NULL);
    const size_t len = strlen(text);
    if (len > UINT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    KPFILE_GUARD(f);
    if (kpfwritex(f, text, static_cast<u32>(len)) != len)
        return -1;
    if ((len == 0 || text[len - 1] != '\n') && kpputc_unlocked('\n', f) < 0)
        return -1;
    return 0;
}

int kpvprintf(kpfile_t *f, const char *fmt, va_list ap)
{
    char *text = nullptr;
    const int n = os_vasprintf(&text, fmt, ap);
    if (n < 0 || !text)
        return -1;
    u32 w;
    {
        KPFILE_GUARD(f);
        w = kpfwritex(f, text, static_cast<u32>(n));
    }
    os_free(text);
    return w == static_cast<u32>(n) ? n : -1;
}

int kpprintf(kpfile_t *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = kpvprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

int kpputchar(int c)
{
    return kpputc(c, kp_stdout);
}

int kpputs_stdout(const char *text)
{
    return kpputs(text, kp_stdout);
}

int kpprintf_stdout(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = kpvprintf(kp_stdout, fmt, ap);
    va_end(ap);
    return r;
}
