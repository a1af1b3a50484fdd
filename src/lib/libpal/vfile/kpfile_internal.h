// Internals shared by the two halves of the kpfile stream layer
// (kpfile.cpp: opening, closing, position and the layer; kpfile_io.cpp:
// reading and writing). Every function here REQUIRES the caller to hold the
// stream's lock, or to own a stream no other thread can see yet.
#pragma once

#include "libpal/vfile/kpfile.h"

// Stream-private flag: the handle belongs to the descriptor table
// (kpfile_fdopen_pl), so closing it goes through pl_close.
#define KPF_PL_FD 0x10000u

// Holds a stream's lock for a scope; the caller's place goes to KPLOCK_imp.
class kpfile_guard
{
  public:
    kpfile_guard(kpfile_t *f, const char *file, int line, const char *func)
        : f_(f), file_(file), line_(line), func_(func)
    {
        KPLOCK_imp(f_, file_, line_, func_);
    }
    ~kpfile_guard() { KPUNLOCK_imp(f_, file_, line_, func_); }
    kpfile_guard(const kpfile_guard &) = delete;
    kpfile_guard &operator=(const kpfile_guard &) = delete;

  private:
    kpfile_t *f_;
    const char *file_;
    int line_;
    const char *func_;
};

#define KPFILE_GUARD(f) kpfile_guard guard_((f), __FILE__, __LINE__, __func__)

// Unread buffered bytes; 0 when the stream is not reading.
static inline i64 kpfile_unread(const kpfile_t *f)
{
    return f->rpos ? f->rend - f->rpos : 0;
}

// Pending output; 0 when the stream is not writing.
static inline i64 kpfile_pending(const kpfile_t *f)
{
    return f->wbase ? f->wpos - f->wbase : 0;
}

// Switches to reading: 0, or -1 (write-only stream, end of file seen, or
// pending output that could not be written).
int kpfile_to_read(kpfile_t *f);
// Refills: fills dst[0, len) from the driver and the stream buffer, keeping
// what is left over buffered. Bytes placed in dst, 0 at the end or on error.
u32 __kpfile_read(kpfile_t *f, u8 *dst, u32 len);
int kpgetc_unlocked(kpfile_t *f);

// Writes len bytes through the buffer: len, or the bytes of data that went out.
u32 kpfwritex(kpfile_t *f, const void *data, u32 len);
// Writes the pending output and then data: len, or the part of data written.
u32 __kpfile_writv(kpfile_t *f, const void *data, u32 len);
int kpputc_unlocked(int c, kpfile_t *f);

// Writes the pending output and leaves any read state alone: 0 / -1.
int kpfile_flush_out(kpfile_t *f);
// Pending output written (-1 when some remains); with drop_read the driver
// goes back over the unread buffered bytes; all buffer pointers cleared.
int kpflush_unlocked(kpfile_t *f, int drop_read);
// Gives the driver position back the unread buffered bytes (where it can
// seek) and clears the read pointers.
void kpfile_drop_read(kpfile_t *f);
