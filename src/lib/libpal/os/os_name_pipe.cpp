// Named pipe pairs in a folder private to the effective user.
#include "libpal/os/os_name_pipe.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/env/os_env.h"

struct os_name_pipe_srv_t {
    std::string path0; // client to server
    std::string path1; // server to client
    int dir_fd = -1;   // the checked folder, kept so a later accept needs no new check
    int rfd = -1;      // "_0", read
    int wfd = -1;      // "_1", write
};

struct os_name_pipe_cli_t {
    int wfd = -1; // "_0", write
    int rfd = -1; // "_1", read
};

namespace
{

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// Built by the server and the client alike, so both meet in the same place.
int dir_path(char *buf, u32 size)
{
    const char *base = nullptr;
    for (const char *var : {"TMPDIR", "TEMP"}) {
        const char *v = os_getenv(var);
        if (v && *v) {
            base = v;
            break;
        }
    }
    std::string_view b = base ? base : "/tmp";
    while (b.size() > 1 && b.back() == '/')
        b.remove_suffix(1);
    const int n = snprintf(buf, size, "%.*s%skpmo-%u", static_cast<int>(b.size()), b.data(),
                           b == "/" ? "" : "/", static_cast<unsigned>(geteuid()));
    if (n < 0 || static_cast<u32>(n) >= size)
        return fail(ENAMETOOLONG);
    return 0;
}

bool private_dir(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool own_fifo(const struct stat &st)
{
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid();
}

// The folder, opened without following a link and checked on the open
// descriptor; -1 (logged, EACCES) for anything else. `create` makes it when
// missing.
int open_dir(bool create)
{
    char path[PATH_MAX];
    if (dir_path(path, sizeof(path)) != 0)
        return -1;
    if (create && mkdir(path, 0700) == 0) {
        // The creation mask may have narrowed it; nothing may widen it.
        if (chmod(path, 0700) != 0)
            LOG_X(LOG_ERR | LOG_F_ERRNO, "chmod [%s] error: ", path);
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno != ELOOP && errno != ENOTDIR) {
        LOG_X((create ? LOG_ERR : LOG_DBG) | LOG_F_ERRNO, "os_file_open [%s] error: ", path);
        return -1;
    }
    if (fd < 0 || fstat(fd, &st) != 0 || !private_dir(st)) {
        LOGE("pipe folder [%s] refused: not a folder of uid %u closed to others", path,
             static_cast<unsigned>(geteuid()));
        if (fd >= 0)
            close(fd);
        return fail(EACCES);
    }
    return fd;
}

// Accepts only a FIFO of this user at name (a link is not followed).
int check_fifo(int dir_fd, const char *name, const std::string &path)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "os_file_open [%s] error: ", path.c_str());
        return -1;
    }
    if (!own_fifo(st)) {
        LOGE("pipe [%s] refused: not a FIFO of uid %u", path.c_str(),
             static_cast<unsigned>(geteuid()));
        return fail(EACCES);
    }
    return 0;
}

int make_fifo(int dir_fd, const char *name, const std::string &path)
{
    if (mkfifoat(dir_fd, name, 0600) != 0 && errno != EEXIST) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "mkfifo [%s] error: ", path.c_str());
        return -1;
    }
    if (check_fifo(dir_fd, name, path) != 0)
        return -1;
    // The folder is closed to others, so nothing can swap the entry between
    // the check and this; the mode is exact whatever the creation mask.
    if (fchmodat(dir_fd, name, 0600, 0) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "chmod [%s] error: ", path.c_str());
        return -1;
    }
    return 0;
}

// Opens a checked FIFO and checks the open end again: the entry may have
// changed between the check and the open.
int open_fifo(int dir_fd, const char *name, const std::string &path, int flags, u32 level)
{
    if (check_fifo(dir_fd, name, path) != 0)
        return -1;
    const int fd = openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A writer that may not wait finding no reader is an answer, not a
        // failure.
        if (!((flags & O_NONBLOCK) && errno == ENXIO))
            LOG_X(level | LOG_F_ERRNO, "os_file_open [%s] error: ", path.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !own_fifo(st)) {
        LOGE("pipe [%s] refused: not a FIFO of uid %u", path.c_str(),
             static_cast<unsigned>(geteuid()));
        close(fd);
        return fail(EACCES);
    }
    return fd;
}

// A plain file name: it must not reach outside the folder.
bool valid_name(const char *name)
{
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        strlen(name) > NAME_MAX - 2) {
        LOGE("pipe name [%s] refused", name ? name : "(null)");
        return false;
    }
    return true;
}

std::string fifo_name(const char *name, int end)
{
    return std::string(name) + (end ? "_1" : "_0");
}

// The system's results; an end that is not open is EBADF.
int fd_read(int fd, void *buf, u32 len)
{
    if (fd < 0 || (!buf && len))
        return fail(EBADF);
    return static_cast<int>(read(fd, buf, len > INT_MAX ? INT_MAX : len));
}

int fd_write(int fd, const void *buf, u32 len)
{
    if (fd < 0 || (!buf && len))
        return fail(EBADF);
    return static_cast<int>(write(fd, buf, len > INT_MAX ? INT_MAX : len));
}

} // namespace

int os_name_pipe_tmp_dir(char *buf, u32 size)
{
    if (!buf || size == 0)
        return fail(EINVAL);
    const int fd = open_dir(true);
    if (fd < 0)
        return -1;
    close(fd);
    return dir_path(buf, size);
}

os_name_pipe_srv_t *os_name_pipe_srv_open(const char *name)
{
    if (!valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    return pl_nothrow<os_name_pipe_srv_t *>(nullptr, [&]() -> os_name_pipe_srv_t * {
        char dir[PATH_MAX];
        if (dir_path(dir, sizeof(dir)) != 0)
            return nullptr;
        auto *srv = new os_name_pipe_srv_t;
        const std::string n0 = fifo_name(name, 0), n1 = fifo_name(name, 1);
        srv->path0 = std::string(dir) + "/" + n0;
        srv->path1 = std::string(dir) + "/" + n1;
        srv->dir_fd = open_dir(true);
        if (srv->dir_fd < 0 || make_fifo(srv->dir_fd, n0.c_str(), srv->path0) != 0 ||
            make_fifo(srv->dir_fd, n1.c_str(), srv->path1) != 0) {
            const int err = errno;
            os_name_pipe_srv_close(srv);
            errno = err;
            return nullptr;
        }
        return srv;
    });
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv_t *srv)
{
    if (!srv)
        return fail(EINVAL);
    const char *n0 = strrchr(srv->path0.c_str(), '/') + 1;
    const char *n1 = strrchr(srv->path1.c_str(), '/') + 1;
    close_fd(srv->rfd);
    close_fd(srv->wfd);
    srv->rfd = open_fifo(srv->dir_fd, n0, srv->path0, O_RDONLY, LOG_ERR);
    if (srv->rfd < 0)
        return -1;
    srv->wfd = open_fifo(srv->dir_fd, n1, srv->path1, O_WRONLY, LOG_ERR);
    if (srv->wfd < 0) {
        const int err = errno;
        close_fd(srv->rfd);
        return fail(err);
    }
    return 0;
}

int os_name_pipe_srv_renew(os_name_pipe_srv_t *srv)
{
    if (!srv || srv->rfd < 0 || srv->wfd < 0)
        return fail(EINVAL);
    // "_1" first: a client that opens the new "_0" waits there for the next
    // accept, and by then finds the new "_1" too.
    for (const std::string *path : {&srv->path1, &srv->path0}) {
        const char *name = strrchr(path->c_str(), '/') + 1;
        const std::string tmp = std::string(name) + ".new";
        const std::string tmp_path = *path + ".new";
        if (unlinkat(srv->dir_fd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "unlink [%s] error: ", tmp_path.c_str());
            return -1;
        }
        if (make_fifo(srv->dir_fd, tmp.c_str(), tmp_path) != 0)
            return -1;
        if (renameat(srv->dir_fd, tmp.c_str(), srv->dir_fd, name) != 0) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "rename [%s] error: ", tmp_path.c_str());
            const int err = errno;
            unlinkat(srv->dir_fd, tmp.c_str(), 0);
            return fail(err);
        }
    }
    return 0;
}

int os_name_pipe_srv_accept(os_name_pipe_srv_t *srv)
{
    if (!srv)
        return 0;
    if (srv->rfd >= 0 && srv->wfd >= 0)
        return 1;
    return os_name_pipe_srv_wait_connect(srv) == 0 ? 1 : 0;
}

int os_name_pipe_srv_read(os_name_pipe_srv_t *srv, void *buf, u32 len)
{
    return fd_read(srv ? srv->rfd : -1, buf, len);
}

int os_name_pipe_srv_write(os_name_pipe_srv_t *srv, const void *buf, u32 len)
{
    return fd_write(srv ? srv->wfd : -1, buf, len);
}

int os_name_pipe_srv_check(os_name_pipe_srv_t *)
{
    return 0;
}

int os_name_pipe_remove(const char *name)
{
    if (!valid_name(name))
        return fail(EINVAL);
    const int dir_fd = open_dir(false);
    if (dir_fd < 0)
        return errno == ENOENT ? 0 : -1;
    int rc = 0;
    for (int end : {0, 1}) {
        const std::string n = fifo_name(name, end);
        struct stat st;
        if (fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !own_fifo(st))
            continue;
        if (unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT)
            rc = -1;
    }
    const int err = errno;
    close(dir_fd);
    errno = err;
    return rc;
}

int os_name_pipe_srv_close(os_name_pipe_srv_t *srv)
{
    if (!srv)
        return 0;
    close_fd(srv->rfd);
    close_fd(srv->wfd);
    close_fd(srv->dir_fd);
    delete srv;
    return 0;
}

namespace
{

// Opens "_0" for writing, then "_1" for reading, each waiting for the server.
// Without `wait`, "_0" opens only when a server holds it for reading (ENXIO
// else) and then blocks like a waited one. "_1" is waited for all the same:
// that server opens it next, and a read end opened before its writer would
// read an end of data at once.
os_name_pipe_cli_t *cli_open(const char *name, bool wait)
{
    if (!valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    return pl_nothrow<os_name_pipe_cli_t *>(nullptr, [&]() -> os_name_pipe_cli_t * {
        char dir[PATH_MAX];
        if (dir_path(dir, sizeof(dir)) != 0)
            return nullptr;
        const std::string n0 = fifo_name(name, 0), n1 = fifo_name(name, 1);
        const int dir_fd = open_dir(false);
        if (dir_fd < 0)
            return nullptr;
        const int nonblock = wait ? 0 : O_NONBLOCK;
        auto *cli = new (std::nothrow) os_name_pipe_cli_t;
        if (cli) {
            cli->wfd = open_fifo(dir_fd, n0.c_str(), std::string(dir) + "/" + n0,
                                 O_WRONLY | nonblock, LOG_DBG);
            if (cli->wfd >= 0 && !wait) {
                const int fl = fcntl(cli->wfd, F_GETFL);
                if (fl < 0 || fcntl(cli->wfd, F_SETFL, fl & ~O_NONBLOCK) != 0)
                    close_fd(cli->wfd);
            }
            if (cli->wfd >= 0)
                cli->rfd =
                    open_fifo(dir_fd, n1.c_str(), std::string(dir) + "/" + n1, O_RDONLY, LOG_DBG);
        }
        const int err = cli ? errno : ENOMEM;
        close(dir_fd);
        if (!cli || cli->rfd < 0) {
            os_name_pipe_cli_close(cli);
            errno = err;
            return nullptr;
        }
        return cli;
    });
}

} // namespace

os_name_pipe_cli_t *os_name_pipe_cli_open(const char *name)
{
    return cli_open(name, true);
}

os_name_pipe_cli_t *os_name_pipe_cli_try_open(const char *name)
{
    return cli_open(name, false);
}

int os_name_pipe_cli_read(os_name_pipe_cli_t *cli, void *buf, u32 len)
{
    return fd_read(cli ? cli->rfd : -1, buf, len);
}

int os_name_pipe_cli_write(os_name_pipe_cli_t *cli, const void *buf, u32 len)
{
    return fd_write(cli ? cli->wfd : -1, buf, len);
}

int os_name_pipe_cli_close(os_name_pipe_cli_t *cli)
{
    if (!cli)
        return 0;
    close_fd(cli->wfd);
    close_fd(cli->rfd);
    delete cli;
    return 0;
}

int os_unsupported(void)
{
    return -1;
}
