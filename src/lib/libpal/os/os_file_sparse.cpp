// Sparse-write mode of the file handle and the sparse-support probes.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_internal.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/path.h"

namespace
{

constexpr u32 k_piece = 65536;

// Outcome of one run: bytes done from its start, or -1.
i64 write_run(os_file_t *f, const u8 *data, u32 len, u64 off)
{
    int n = f->ops->pwrit(f->handle, data, len, off);
    return n < 0 ? -1 : n;
}

i64 zero_run(os_file_t *f, const u8 *data, u32 len, u64 off)
{
    if (os_file_punch_hole(f, data, off, len))
        return len;
    // No hole punching here: the zeros are written instead, so the data
    // still lands.
    if (errno == EOPNOTSUPP)
        return write_run(f, data, len, off);
    return -1;
}

} // namespace

void os_file_sparse_raise(os_file_t *f, u64 end)
{
    if (end > f->sparse_end)
        f->sparse_end = end;
}

int os_file_sparse_pwrit(os_file_t *f, const void *buf, u32 len, u64 off)
{
    if (off == OS_FILE_BAD_POS) {
        LOGE("sparse off=-1 not support!");
        return -1;
    }
    chk_assert_msg(buf || len == 0, "file && data", -1);
    const u8 *data = static_cast<const u8 *>(buf);
    auto piece_is_zero = [&](u32 at) {
        u32 n = len - at < k_piece ? len - at : k_piece;
        return mem_is_fill(data + at, 0, n) != 0;
    };
    // Neighbouring pieces of one kind make one run: one write or one punch.
    u32 done = 0;
    for (u32 pos = 0; pos < len;) {
        bool zero = piece_is_zero(pos);
        u32 end = pos;
        do {
            end = len - end < k_piece ? len : end + k_piece;
        } while (end < len && piece_is_zero(end) == zero);
        u32 run = end - pos;
        i64 n = zero ? zero_run(f, data + pos, run, off + pos)
                     : write_run(f, data + pos, run, off + pos);
        if (n < 0)
            return -1;
        done += (u32)n;
        if ((u32)n < run)
            break; // short: report only what is contiguous
        pos = end;
    }
    if (done)
        os_file_sparse_raise(f, off + done);
    return (int)done;
}

int os_file_sparse_test(const char *path)
{
    chk_assert_msg(path, "path", -1);
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if ((u64)st.st_size > (u64)st.st_blocks * 512)
        return 1;
    char probe[PATH_BUF_SIZE];
    if (!path_tmp_guid_name(path, probe, nullptr))
        return -1;
    int fd = open(probe, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int r = -1;
    if (lseek(fd, 16384, SEEK_SET) == 16384 && write(fd, "x", 1) == 1)
        r = 0;
    if (close(fd) != 0)
        r = -1;
    if (r == 0)
        r = stat(probe, &st) != 0 ? -1 : (u64)st.st_size > (u64)st.st_blocks * 512 ? 1 : 0;
    int e = errno;
    unlink(probe);
    errno = e;
    return r;
}

int os_file_is_sparse(const char *path)
{
    return os_file_sparse_test(path) == 1 ? 1 : 0;
}

int os_file_create_empty(const char *path)
{
    chk_assert_msg(path, "path", -1);
    if (os_mkdirs_parent(path) != 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    return close(fd) == 0 ? 0 : -1;
}
