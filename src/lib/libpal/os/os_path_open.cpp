// Opens of canonical paths without following links.
#include "libpal/os/os_path_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libpal/basic/pl_nothrow.h"

namespace
{

// Closes without touching the errno of the failure being reported.
void close_keep_errno(int fd)
{
    const int e = errno;
    close(fd);
    errno = e;
}

// Absolute, no empty-dot-dotdot games: what a canonical path looks like.
bool path_ok(const char *path)
{
    if (path == nullptr || path[0] != '/')
        return false;
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            p++;
        const char *end = strchrnul(p, '/');
        const size_t n = (size_t)(end - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p = end;
    }
    return true;
}

bool wants_link_itself(int flags)
{
    return (flags & O_PATH) != 0 && (flags & O_NOFOLLOW) != 0;
}

int walk(const char *path, int flags, u32 mode)
{
    return pl_nothrow(-1, [&]() -> int {
        int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
        std::string_view rest(path);
        for (;;) {
            while (!rest.empty() && rest.front() == '/')
                rest.remove_prefix(1);
            const size_t slash = rest.find('/');
            const std::string name(rest.substr(0, slash));
            size_t after = slash == std::string_view::npos ? rest.size() : slash;
            while (after < rest.size() && rest[after] == '/')
                after++;
            const bool last = after >= rest.size();
            if (name.empty()) { // the root itself
                if (wants_link_itself(flags) || (flags & O_PATH) != 0)
                    return dir;
                const int fd = openat(dir, ".", (flags & ~O_CREAT) | O_CLOEXEC, mode);
                close_keep_errno(dir);
                return fd;
            }
            if (!last) {
                // O_DIRECTORY with O_NOFOLLOW refuses a link (ENOTDIR).
                const int next =
                    openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next < 0 && errno == ENOTDIR) {
                    struct stat st;
                    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode))
                        errno = ELOOP;
                }
                close_keep_errno(dir);
                if (next < 0)
                    return -1;
                dir = next;
                rest.remove_prefix(after);
                continue;
            }
            const int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            close_keep_errno(dir);
            if (fd < 0)
                return -1;
            // O_PATH with O_NOFOLLOW hands back a link: only wanted on request.
            if ((flags & O_PATH) != 0 && !wants_link_itself(flags)) {
                struct stat st;
                if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                    close(fd);
                    errno = ELOOP;
                    return -1;
                }
            }
            return fd;
        }
    });
}

int open_with_openat2(const char *path, int flags, u32 mode)
{
    struct open_how how = {};
    how.flags = (u64)(unsigned)(flags | O_CLOEXEC);
    // openat2 refuses a mode without O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

// The FIFO rule around one open: O_NONBLOCK for the open itself, then the
// caller's choice.
template <typename Open> int open_nonblocking(int flags, Open open_fn)
{
    const bool keep = (flags & O_NONBLOCK) != 0 || (flags & O_PATH) != 0;
    const int fd = open_fn((flags & O_PATH) != 0 ? flags : flags | O_NONBLOCK);
    if (fd < 0 || keep)
        return fd;
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

} // namespace

int os_open_nofollow_walk(const char *path, int flags, u32 mode)
{
    if (!path_ok(path)) {
        errno = EINVAL;
        return -1;
    }
    return open_nonblocking(flags, [&](int f) { return walk(path, f, mode); });
}

int os_open_nofollow(const char *path, int flags, u32 mode)
{
    if (!path_ok(path)) {
        errno = EINVAL;
        return -1;
    }
    return open_nonblocking(flags, [&](int f) {
        const int fd = open_with_openat2(path, f, mode);
        if (fd >= 0 || errno != ENOSYS)
            return fd;
        return walk(path, f, mode);
    });
}

int os_mkdirs_parent_nofollow(const char *path)
{
    if (!path_ok(path)) {
        errno = EINVAL;
        return -1;
    }
    return pl_nothrow(-1, [&]() -> int {
        const std::string_view all(path);
        const size_t last = all.rfind('/');
        std::string_view rest = all.substr(0, last);
        int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
        while (!rest.empty()) {
            while (!rest.empty() && rest.front() == '/')
                rest.remove_prefix(1);
            if (rest.empty())
                break;
            const size_t slash = rest.find('/');
            const std::string name(rest.substr(0, slash));
            rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
            int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
                    close_keep_errno(dir);
                    return -1;
                }
                next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0 && errno == ENOTDIR) {
                struct stat st;
                if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    errno = ELOOP;
            }
            close_keep_errno(dir);
            if (next < 0)
                return -1;
            dir = next;
        }
        close(dir);
        return 0;
    });
}

char *os_fd_path(int fd, char *out, u32 size)
{
    if (out != nullptr && size > 0)
        snprintf(out, size, "/proc/self/fd/%d", fd);
    return out;
}
