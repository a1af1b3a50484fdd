#include "liblogsink/log_own.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/os/os_stat.h"
#include "libpal/string/str_safe.h"

namespace log_own
{

const char *const k_foreign = "file of another account";

const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISLNK(mode))
        return "symbolic link";
    if (S_ISDIR(mode))
        return "folder";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device";
    return "special file";
}

bool foreign(const struct stat &st)
{
    return os_trust_judge(u32(st.st_uid), u32(st.st_mode)) != 0;
}

void foreign_why(const struct stat &st, const char *what, char *why, u32 size)
{
    char who[256];
    if ((os_trust_judge(u32(st.st_uid), 0) & OS_TRUST_OWNER) != 0)
        snprintf(why, size,
                 "owned by %s, who is neither root nor the daemon's user and may read and rewrite "
                 "%s: remove it, and the daemon makes its own",
                 os_trust_owner_name(u32(st.st_uid), who, sizeof(who)), what);
    else
        snprintf(why, size,
                 "mode %04o lets other users rewrite %s: make it writable by its owner alone "
                 "(chmod go-w)",
                 unsigned(st.st_mode & 07777), what);
}

void not_a_file(const char *kind, char *why, u32 size)
{
    if (strcmp(kind, "FIFO") == 0)
        str_copy_trunc(why, "a FIFO, not a file: the log would wait for its reader", size);
    else if (strcmp(kind, "symbolic link") == 0)
        str_copy_trunc(why, "a symbolic link, not a file: name the file it leads to", size);
    else
        snprintf(why, size, "a %s, not a file", kind);
}

void not_a_file(mode_t mode, char *why, u32 size)
{
    not_a_file(kind_of(mode), why, size);
}

int refused_errno(mode_t mode)
{
    if (S_ISLNK(mode))
        return ELOOP;
    return S_ISDIR(mode) ? EISDIR : ENXIO;
}

void why_refused(const char *name, const char *kind, const char *what, char *why, u32 size)
{
    struct stat st;
    why[0] = '\0';
    if (kind == k_foreign && lstat(name, &st) == 0)
        foreign_why(st, what, why, size);
    else if (kind[0] && kind != k_foreign)
        not_a_file(kind, why, size);
}

int open_regular(const char *name, mode_t mode, struct stat *st, const char **kind)
{
    *kind = "";
    if (lstat(name, st) == 0 && (!S_ISREG(st->st_mode) || foreign(*st))) {
        *kind = S_ISREG(st->st_mode) ? k_foreign : kind_of(st->st_mode);
        errno = S_ISREG(st->st_mode) ? EPERM : refused_errno(st->st_mode);
        return -1;
    }
    const int fd = open(
        name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ELOOP)
            *kind = kind_of(S_IFLNK);
        return -1;
    }
    int e = 0;
    if (fstat(fd, st) != 0) {
        e = errno;
    } else if (!S_ISREG(st->st_mode) || foreign(*st)) {
        *kind = S_ISREG(st->st_mode) ? k_foreign : kind_of(st->st_mode);
        e = S_ISREG(st->st_mode) ? EPERM : refused_errno(st->st_mode);
    }
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace log_own
