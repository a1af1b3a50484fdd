// Descriptor table over file handles and the three standard handles.
//
// Ownership: the table owns every handle it holds; the standard handles
// belong to the layer itself wherever they sit (or when no slot holds them)
// and are closed only by pl_file_exit. The kpfile standard streams borrow
// whichever handle descriptor 0, 1 or 2 was last bound to; before such a
// handle is closed the stream goes back to its standard handle.
// pl_file_exit closes the standard handles too: REQUIRES the kpfile layer to
// be shut down first.
#include "libpal/os/pl_file.h"

#include <atomic>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_slot.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_stat.h"

os_file_t *g_pl_stdin = nullptr;
os_file_t *g_pl_stdout = nullptr;
os_file_t *g_pl_stderr = nullptr;

namespace
{

constexpr int kStdCount = 3;

const pl_file_ops_t k_default_ops = {
    os_file_open, os_file_close2, nullptr,       os_file_seek,
    os_file_read, os_file_write,  os_file_pread, os_file_pwrit,
};

// Switched only while no other thread uses the descriptor functions; atomic
// so that a reader never sees a torn pointer.
std::atomic<const pl_file_ops_t *> g_ops{nullptr};

mem_slot_t g_fds;      // descriptor -> handle
mem_slot_t g_recorded; // handles opened under a replacement table
bool g_ready = false;

uintptr_t g_std_word[kStdCount];
// The handle each kpfile standard stream was last given.
os_file_t *g_bound[kStdCount];
// The stream layer's rebinding, registered from above.
std::atomic<pl_file_std_bind_fn> g_std_bind{nullptr};

os_file_t *&std_handle(int n)
{
    return n == 0 ? g_pl_stdin : n == 1 ? g_pl_stdout : g_pl_stderr;
}

const pl_file_ops_t *cur_ops()
{
    const pl_file_ops_t *ops = g_ops.load(std::memory_order_acquire);
    return ops ? ops : &k_default_ops;
}

bool is_replacement(const pl_file_ops_t *ops)
{
    return ops != &k_default_ops;
}

int std_index(const os_file_t *f)
{
    for (int n = 0; n < kStdCount; n++)
        if (f != nullptr && std_handle(n) == f)
            return n;
    return -1;
}

void bind_std(int n, os_file_t *f)
{
    g_bound[n] = f;
    if (pl_file_std_bind_fn fn = g_std_bind.load(std::memory_order_acquire))
        fn(n, f);
}

int close_with(const pl_file_ops_t *ops, os_file_t *f)
{
    if (ops->close == nullptr) {
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    return ops->close(f);
}

// Closes a handle that has left the descriptor table; a standard handle
// stays open. A stream bound to f goes back to its standard handle first, so
// it never writes through a freed handle and its pending output still has
// somewhere to go.
int release(const pl_file_ops_t *ops, os_file_t *f)
{
    if (std_index(f) >= 0)
        return 0;
    for (int n = 0; n < kStdCount; n++) {
        os_file_t *home = std_handle(n);
        if (g_bound[n] == f && home != nullptr && home != f)
            bind_std(n, home);
    }
    return close_with(ops, f);
}

// Handle of a descriptor, or NULL with the "Invalid handle." status set.
os_file_t *lookup(int fd)
{
    os_file_t *f = nullptr;
    if (fd >= 0)
        f = static_cast<os_file_t *>(mem_slot_get(&g_fds, u32(fd)));
    if (f == nullptr)
        os_set_errno_from_verr(VERR_INVALID_HANDLE);
    return f;
}

int no_slot()
{
    os_set_errno_from_verr(VERR_NOT_SUPPORTED);
    return -1;
}

} // namespace

int pl_file_init(void)
{
    if (g_ready)
        return 0;
    const pl_file_ops_t *expected = nullptr;
    g_ops.compare_exchange_strong(expected, &k_default_ops);
    const pl_file_ops_t *ops = cur_ops();

    g_pl_stdin = ops->open("/dev/stdin", OS_PF_RO);
    pl_assert_msg(g_pl_stdin != nullptr, "g_pl_stdin!=NULL");
    g_pl_stdout = ops->open("/dev/stdout", OS_PF_WO);
    pl_assert_msg(g_pl_stdout != nullptr, "g_pl_stdout!=NULL");
    g_pl_stderr = ops->open("/dev/stderr", OS_PF_WO);
    pl_assert_msg(g_pl_stderr != nullptr, "g_pl_stderr!=NULL");

    for (int n = 0; n < kStdCount; n++) {
        g_std_word[n] = os_file_get_handle(std_handle(n));
        g_bound[n] = std_handle(n);
    }

    g_fds.locked = 1;
    g_recorded.locked = 1;
    bool ok = mem_slot_init(&g_fds) == 0;
    ok = ok && mem_slot_init(&g_recorded) == 0;
    // A fresh table fills from slot 0, so the handles land in 0, 1 and 2.
    for (int n = 0; ok && n < kStdCount; n++)
        ok = mem_slot_add(&g_fds, std_handle(n)) == 0;
    if (ok && is_replacement(ops))
        for (int n = 0; ok && n < kStdCount; n++)
            ok = mem_slot_add(&g_recorded, std_handle(n)) == 0;
    if (!ok) {
        LOGE("pl_file_init: out of memory");
        mem_slot_exit(&g_fds);
        mem_slot_exit(&g_recorded);
        for (int n = 0; n < kStdCount; n++) {
            close_with(ops, std_handle(n));
            std_handle(n) = nullptr;
            g_bound[n] = nullptr;
        }
        return -1;
    }
    g_ready = true;
    return 0;
}

int pl_file_exit(void)
{
    if (!g_ready)
        return 0;
    g_ready = false;
    const pl_file_ops_t *ops = cur_ops();
    for (u32 i = 0; i < g_fds.count; i++) {
        void *p = nullptr;
        if (mem_slot_take_ex(&g_fds, i, &p) != 0 || p == nullptr)
            continue;
        const int s = std_index(static_cast<os_file_t *>(p));
        if (s >= 0)
            std_handle(s) = nullptr;
        close_with(ops, static_cast<os_file_t *>(p));
    }
    // Standard handles that pl_close took out of their slots are still the
    // layer's to close.
    for (int n = 0; n < kStdCount; n++) {
        if (std_handle(n) != nullptr)
            close_with(ops, std_handle(n));
        std_handle(n) = nullptr;
        g_bound[n] = nullptr;
    }
    mem_slot_exit(&g_fds);
    mem_slot_exit(&g_recorded);
    return 0;
}

void pl_file_set_std_bind(pl_file_std_bind_fn fn)
{
    g_std_bind.store(fn, std::memory_order_release);
}

const pl_file_ops_t *pl_file_set_ops(const pl_file_ops_t *ops)
{
    if (ops != nullptr) {
        g_ops.store(ops, std::memory_order_release);
        return ops;
    }
    const pl_file_ops_t *repl = g_ops.load(std::memory_order_acquire);
    if (repl != nullptr && is_replacement(repl) && g_ready) {
        for (u32 i = 0; i < g_recorded.count; i++) {
            void *p = nullptr;
            if (mem_slot_take_ex(&g_recorded, i, &p) != 0 || p == nullptr)
                continue;
            // The standard streams still write through a standard handle:
            // it keeps its slot until pl_file_exit.
            if (std_index(static_cast<os_file_t *>(p)) >= 0)
                continue;
            const int fd = mem_slot_find(&g_fds, p);
            if (fd >= 0)
                mem_slot_take(&g_fds, u32(fd));
            release(repl, static_cast<os_file_t *>(p));
        }
    }
    g_ops.store(&k_default_ops, std::memory_order_release);
    return nullptr;
}

void pl_file_std_restore(void)
{
    for (int n = 0; n < kStdCount; n++) {
        os_file_t *f = std_handle(n);
        const os_file_ops_t *row = os_file_std_drv(n);
        if (f == nullptr || f->ops != row)
            continue;
        // Each stream gets its own row's function back, which drops the
        // calling thread's replacement; the other direction is left alone.
        if (n == 0)
            (void)os_file_set_std_fd_proc(f, g_std_word[n], row->read, nullptr);
        else
            (void)os_file_set_std_fd_proc(f, g_std_word[n], nullptr, row->writ);
    }
}

int pl_fd_is_std(int fd, const os_file_t *f)
{
    return fd >= 0 && fd < kStdCount && f != nullptr && std_handle(fd) == f ? 1 : 0;
}

int pl_open(const char *name, os_pflag_t flags)
{
    chk_assert_msg(g_ready, "pl_file_init", -1);
    const pl_file_ops_t *ops = cur_ops();
    chk_assert_msg(ops->open != nullptr, "ops->open", -1);
    os_file_t *f = ops->open(name, flags);
    if (f == nullptr)
        return -1;
    u32 fd = 0;
    if (mem_slot_add_ex(&g_fds, f, &fd) != 0) {
        close_with(ops, f);
        os_set_errno_from_verr(VERR_NO_MEMORY);
        return -1;
    }
    if (is_replacement(ops) && mem_slot_add(&g_recorded, f) != 0) {
        // Unrecorded, it would outlive the replacement table.
        mem_slot_take(&g_fds, fd);
        close_with(ops, f);
        os_set_errno_from_verr(VERR_NO_MEMORY);
        return -1;
    }
    if (fd < u32(kStdCount))
        bind_std(int(fd), f);
    return int(fd);
}

os_file_t *pl_fd2file(int fd)
{
    return lookup(fd);
}

int pl_file2fd(const os_file_t *f)
{
    if (f == nullptr || !g_ready)
        return -1;
    return mem_slot_find(&g_fds, const_cast<os_file_t *>(f));
}

int pl_close(int fd)
{
    void *p = nullptr;
    if (fd < 0 || mem_slot_take_ex(&g_fds, u32(fd), &p) != 0) {
        os_set_errno_from_verr(VERR_INVALID_HANDLE);
        return -1;
    }
    if (p == nullptr)
        return 0;
    auto *f = static_cast<os_file_t *>(p);
    if (std_index(f) >= 0)
        return 0;
    const pl_file_ops_t *ops = cur_ops();
    if (is_replacement(ops))
        mem_slot_del(&g_recorded, f);
    return release(ops, f);
}

int pl_read(int fd, void *buf, u32 len)
{
    os_file_t *f = lookup(fd);
    if (f == nullptr)
        return -1;
    const pl_file_ops_t *ops = cur_ops();
    return ops->read ? ops->read(f, buf, len) : no_slot();
}

int pl_write(int fd, const void *buf, u32 len)
{
    os_file_t *f = lookup(fd);
    if (f == nullptr)
        return -1;
    const pl_file_ops_t *ops = cur_ops();
    return ops->write ? ops->write(f, buf, len) : no_slot();
}

int pl_pread(int fd, void *buf, u32 len, u64 off)
{
    os_file_t *f = lookup(fd);
    if (f == nullptr)
        return -1;
    const pl_file_ops_t *ops = cur_ops();
    return ops->pread ? ops->pread(f, buf, len, off) : no_slot();
}

int pl_pwrite(int fd, const void *buf, u32 len, u64 off)
{
    os_file_t *f = lookup(fd);
    if (f == nullptr)
        return -1;
    const pl_file_ops_t *ops = cur_ops();
    return ops->pwrite ? ops->pwrite(f, buf, len, off) : no_slot();
}

u64 pl_lseek(int fd, u64 off, int whence)
{
    os_file_t *f = lookup(fd);
    if (f == nullptr)
        return OS_FILE_BAD_POS;
    const pl_file_ops_t *ops = cur_ops();
    if (ops->seek == nullptr) {
        no_slot();
        return OS_FILE_BAD_POS;
    }
    return ops->seek(f, off, whence);
}

int pl_dup2(int old_fd, int new_fd)
{
    os_file_t *from = lookup(old_fd);
    if (from == nullptr)
        return -1;
    // As dup2 does: the same descriptor twice changes nothing.
    if (old_fd == new_fd)
        return new_fd;
    os_file_t *prev = lookup(new_fd);
    if (prev == nullptr)
        return -1;
    if (mem_slot_set(&g_fds, u32(new_fd), from) != 0) {
        os_set_errno_from_verr(VERR_INVALID_HANDLE);
        return -1;
    }
    if (new_fd < kStdCount)
        bind_std(new_fd, from);
    mem_slot_take(&g_fds, u32(old_fd));
    if (prev != from && std_index(prev) < 0) {
        const pl_file_ops_t *ops = cur_ops();
        if (is_replacement(ops))
            mem_slot_del(&g_recorded, prev);
        release(ops, prev);
    }
    return new_fd;
}

int pl_access(const char *path, int mode)
{
    return os_access(path, mode);
}

int pl_unlink(const char *path)
{
    return os_unlink(path);
}

int pl_remove(const char *path)
{
    return os_remove(path);
}

int pl_rename(const char *from, const char *to)
{
    return os_rename(from, to);
}

int pl_link(const char *from, const char *to)
{
    return os_link(from, to);
}

int pl_symlink(const char *target, const char *path)
{
    return os_symlink(target, path);
}

int pl_mkdir(const char *path, u32 mode)
{
    return os_mkdir2(path, mode);
}

int pl_rmdir(const char *path)
{
    return os_rmdir(path);
}

int pl_stat(const char *path, void *st)
{
    (void)path;
    (void)st;
    LOGE("no imp!");
    return -1;
}

int pl_lstat(const char *path, void *st)
{
    (void)path;
    (void)st;
    LOGE("no imp!");
    return -1;
}
