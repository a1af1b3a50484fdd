#include "libpal/os/os_whole_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"

namespace
{

constexpr u32 k_block = 4096;

// Closes the stream on every way out.
struct stream_closer {
    FILE *fp;
    ~stream_closer()
    {
        if (fp)
            fclose(fp);
    }
};

bool ends_with_sep(const char *path)
{
    const size_t n = strlen(path);
    return n && (path[n - 1] == '/' || path[n - 1] == '\\');
}

int write_whole(const char *path, const void *data, u32 len, const char *mode)
{
    if (!path || (!data && len))
        return -1;
    // A bare name has no folder to make; the open below tells the rest.
    os_mkdirs_parent(path);
    FILE *fp = os_fopen(path, mode);
    if (!fp)
        return -1;
    bool ok = len == 0 || fwrite(data, 1, len, fp) == len;
    const int saved = errno;
    if (fclose(fp) != 0)
        ok = false;
    else
        errno = saved;
    return ok ? 0 : -1;
}

// A regular file past the limit is refused before reading; other files
// are counted as they are read.
bool refuse_large(FILE *fp, const char *path)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || st.st_size <= off_t(OS_CAT_MAX_SIZE))
        return false;
    LOGE("[%s] larger than %u bytes", path, OS_CAT_MAX_SIZE);
    errno = EFBIG;
    return true;
}

} // namespace

char *os_cat(const char *path)
{
    if (!path)
        return nullptr;
    stream_closer in{os_fopen(path, "r")};
    if (!in.fp || refuse_large(in.fp, path))
        return nullptr;
    str_buf_t *b = str_buf_new();
    if (!b)
        return nullptr;
    char block[k_block + 1];
    u64 total = 0;
    for (;;) {
        const size_t n = fread(block, 1, k_block, in.fp);
        // A read error is not the end of the file: no partial text.
        if (ferror(in.fp)) {
            str_buf_destroy(b);
            return nullptr;
        }
        total += n;
        if (total > OS_CAT_MAX_SIZE) {
            LOGE("[%s] larger than %u bytes", path, OS_CAT_MAX_SIZE);
            str_buf_destroy(b);
            errno = EFBIG;
            return nullptr;
        }
        block[n] = '\0';
        if (str_buf_append_cstr(b, block) != 0) {
            str_buf_destroy(b);
            errno = ENOMEM;
            return nullptr;
        }
        if (n < k_block)
            break;
    }
    return str_buf_free_str(b);
}

char *os_cat_imp(const char *path, u32 *len, int add_nul)
{
    if (len)
        *len = 0;
    if (!path)
        return nullptr;
    stream_closer in{os_fopen(path, "rb")};
    if (!in.fp)
        return nullptr;
    if (refuse_large(in.fp, path))
        return nullptr;
    char *buf = nullptr;
    u32 used = 0;
    u32 cap = 0;
    auto fail = [&](int err) -> char * {
        os_free(buf);
        errno = err;
        return nullptr;
    };
    for (;;) {
        // Room for one more block, the NUL, and one byte past the limit.
        if (cap - used < k_block + 1) {
            u32 want = cap ? cap * 2 : 4 * k_block;
            if (cap > OS_CAT_MAX_SIZE / 2)
                want = OS_CAT_MAX_SIZE + k_block + 1;
            char *grown = static_cast<char *>(os_realloc(buf, want));
            if (!grown)
                return fail(ENOMEM);
            buf = grown;
            cap = want;
        }
        // Whole free room at once: big files and endless devices come in fast.
        const size_t n = fread(buf + used, 1, cap - used - 1, in.fp);
        if (n == 0) {
            if (ferror(in.fp))
                return fail(errno ? errno : EIO);
            break;
        }
        used += u32(n);
        if (used > OS_CAT_MAX_SIZE) {
            LOGE("[%s] larger than %u bytes", path, OS_CAT_MAX_SIZE);
            return fail(EFBIG);
        }
    }
    if (add_nul)
        buf[used++] = '\0';
    if (len)
        *len = used;
    return buf;
}

char *os_cat_bin(const char *path, u32 *len)
{
    return os_cat_imp(path, len, 0);
}

char *os_cat_str(const char *path)
{
    return os_cat_imp(path, nullptr, 1);
}

int os_file_write_str(const char *path, const char *text)
{
    return write_whole(path, text, text ? u32(strlen(text)) : 0, "w");
}

int os_file_write_bin(const char *path, const void *data, u32 len)
{
    return write_whole(path, data, len, "wb");
}

int os_file_copy(const char *src, const char *dst)
{
    if (!src || !dst)
        return -1;
    stream_closer in{os_fopen(src, "rb")};
    if (!in.fp)
        return -1;
    char target[PATH_BUF_SIZE];
    if (str_safecopy(target, sizeof(target), dst) != 0)
        return -1;
    if (ends_with_sep(target) && str_safecat(target, sizeof(target), path_basename(src)) != 0)
        return -1;
    // Opening the destination truncates it: copying a file onto itself
    // would empty it.
    struct stat ss, ds;
    if (fstat(fileno(in.fp), &ss) == 0 && stat(target, &ds) == 0 && ss.st_dev == ds.st_dev &&
        ss.st_ino == ds.st_ino) {
        errno = EINVAL;
        return -1;
    }
    os_mkdirs_parent(target);
    FILE *out = os_fopen(target, "wb+");
    if (!out)
        return -1;
    bool ok = true;
    char block[k_block];
    for (;;) {
        const size_t n = fread(block, 1, sizeof(block), in.fp);
        if (n == 0) {
            ok = !ferror(in.fp);
            break;
        }
        if (fwrite(block, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    const int saved = errno;
    if (fclose(out) != 0)
        ok = false;
    else
        errno = saved;
    return ok ? 0 : -1;
}

int os_file_touch2(const char *path)
{
    if (!path)
        return -1;
    const int kind = os_path_stat_type(path);
    if (kind == -1)
        return -1;
    if (kind == 2 && os_file_touch(path) != 0)
        return -1;
    os_file_t *f = os_file_open(path, OS_PF_RO);
    if (!f)
        return -1;
    os_file_times_t times = {};
    const i64 now = i64(time(nullptr));
    times.atime.sec = now;
    times.mtime.sec = now;
    times.ctime.sec = now;
    const bool ok = os_file_futime(f, &times) == 1;
    const int saved = errno;
    (void)os_file_close(f); // no data written: the times are the result
    errno = saved;
    return ok ? 0 : -1;
}

void os_file_skip_bom(FILE *fp)
{
    if (!fp)
        return;
    unsigned char b[3];
    const size_t n = fread(b, 1, sizeof(b), fp);
    const bool bom = n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
    fseek(fp, bom ? 3 : 0, SEEK_SET);
}

void os_file_write_bom(FILE *fp)
{
    if (fp)
        fwrite("\xEF\xBB\xBF", 1, 3, fp);
}
