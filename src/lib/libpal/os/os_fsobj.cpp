// Creation and removal of file-system objects, folder chains and unique
// temporary files.
#include "libpal/os/os_fsobj.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"
#include "libpal/utils/pl_rand.h"
#include "libpal/basic/pl_nothrow.h"

namespace
{

constexpr u32 kPathMax = 4096;
constexpr int kTempTries = 256;
constexpr u32 kTempNameLen = 16;
constexpr u32 kTempExtMax = 128;
constexpr const char *kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

int fail_verr(verr_t code)
{
    os_set_errno_from_verr(code);
    return -1;
}

// Items of a name list: path, kind, attribute name. n is 0 to 3, or -1 for
// a list with more items (the splitter logs it).
struct zz_items {
    int n = 0;
    const char *item[3] = {};
};

zz_items split_zz(const char *zz)
{
    zz_items r;
    if (zz)
        r.n = str_split_zz(zz, r.item, 3, nullptr);
    return r;
}

// 16 characters from the strong source; temporary names must not be guessable.
bool temp_chars(char (&out)[kTempNameLen + 1])
{
    return pl_rand_text_strong(kAlnum, out, sizeof(out)) != nullptr;
}

} // namespace

// ---------------------------------------------------------------- creation

int os_file_touch(const char *path)
{
    if (!path || !*path)
        return fail_verr(VERR_INVALID_PARAMETER);
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    if (errno != ENOENT)
        return -1;
    if (lstat(path, &st) == 0)
        return 0; // a dangling link is an object too
    if (os_mkdirs_parent(path) != 0)
        return -1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int os_mknod(const char *path, u32 mode, u64 dev)
{
    return mknod(path, mode, dev_t(dev));
}

int os_mkfifo(const char *path, u32 mode)
{
    return mkfifo(path, mode);
}

int os_symlink(const char *target, const char *linkpath)
{
    return symlink(target, linkpath);
}

int os_link(const char *oldpath, const char *newpath)
{
    return link(oldpath, newpath);
}

// The result reports the link; attributes are applied where the system
// allows (each failed step is logged by the setter).
int os_symlink_attr(const char *target, const char *linkpath, int is_dir,
                    const os_file_attr_t *attr)
{
    (void)is_dir;
    if (symlink(target, linkpath) != 0)
        return -1;
    if (attr) {
        const int eno = errno;
        os_set_file_lstat(linkpath, attr);
        errno = eno;
    }
    return 0;
}

int os_create_file_or_dir(const char *path, const os_file_attr_t *attr)
{
    if (!path || !*path || !attr)
        return fail_verr(VERR_INVALID_PARAMETER);
    if (attr->type & OS_STAT_TYPE_JUNCTION) {
        LOGE("os_create_junction [%s]->[%s] error: not supported", path,
             attr->link_target ? attr->link_target : "");
        return fail_verr(VERR_NOT_SUPPORTED);
    }
    if ((attr->type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DIR) {
        if (os_mkdirs(path) != 0)
            return -1;
        os_set_file_lstat(path, attr);
        return 0;
    }
    if (attr->type & OS_STAT_TYPE_LINK) {
        if (!attr->link_target)
            return fail_verr(VERR_INVALID_PARAMETER);
        if (rmdir(path) != 0)
            unlink(path);
        return os_symlink_attr(attr->link_target, path, 0, attr);
    }
    os_file_t *f = os_file_open(path, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_FORCE_OPEN);
    if (!f)
        return -1;
    os_set_file_fstat(f, attr);
    if (os_file_close(f) != 1)
        return -1;
    return 0;
}

int os_create_file_or_dir2(const char *zz, const os_file_attr_t *attr)
{
    const zz_items it = split_zz(zz);
    if (it.n <= 0)
        return fail_verr(VERR_INVALID_PARAMETER);
    if (it.n == 1)
        return os_create_file_or_dir(it.item[0], attr);
    if (strcmp(it.item[1], "X") != 0)
        return fail_verr(VERR_NOT_SUPPORTED);
    return os_lsetxattr(it.item[0], it.n == 3 ? it.item[2] : "", "", 0, 0);
}

int os_file_create_unsupported(const char *path, const os_file_attr_t *attr)
{
    (void)path;
    (void)attr;
    return fail_verr(VERR_NOT_SUPPORTED);
}

int os_file_create_unsupported2(const char *zz, const os_file_attr_t *attr)
{
    (void)zz;
    (void)attr;
    return fail_verr(VERR_NOT_SUPPORTED);
}

// Only an existing name is cured by another name; any other error ends the
// tries at once (a read-only or missing folder, a full disk, no descriptors).
os_file_t *os_file_open_temp(const char *base, char *out, u32 size)
{
    if (!base || (out && size == 0)) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t need = strlen(base) + 1 + kTempNameLen + 1;
    if (need > kPathMax || (out && need > size)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char name[kPathMax];
    for (int i = 0; i < kTempTries; i++) {
        char rnd[kTempNameLen + 1];
        if (!temp_chars(rnd)) {
            errno = EAGAIN;
            return nullptr;
        }
        str_sprintf_s(name, sizeof(name), "%s_%s", base, rnd);
        // Owner-only from its creation: the copy of a file may hold its
        // secrets, and a reader that opened it while wider keeps reading.
        os_file_t *f = os_file_open2(
            name, OS_OF_RDWR | OS_OF_CREAT | OS_OF_EXCL | OS_OF_NOFOLLOW | OS_OF_CLOEXEC, 0600);
        if (f) {
            if (out)
                str_safecopy(out, size, name);
            return f;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

int os_file_create_temp(const char *folder, const char *ext, char *out, u32 size)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        if (!folder || !*folder || (out && size == 0))
            return fail_verr(VERR_INVALID_PARAMETER);
        std::string tail;
        if (ext && *ext) {
            if (*ext == '.')
                ext++;
            tail = ".";
            tail.append(ext, strnlen(ext, kTempExtMax));
        }
        const size_t flen = strlen(folder);
        const bool add_sep = !is_sep(folder[flen - 1]);
        const size_t need = flen + (add_sep ? 1 : 0) + kTempNameLen + tail.size() + 1;
        if (need > kPathMax || (out && need > size)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        char name[kPathMax];
        for (int i = 0; i < kTempTries; i++) {
            char rnd[kTempNameLen + 1];
            if (!temp_chars(rnd)) {
                errno = EAGAIN;
                return -1;
            }
            str_sprintf_s(name, sizeof(name), "%s%s%s%s", folder, add_sep ? "/" : "", rnd,
                          tail.c_str());
            // Owner-only from its creation: the copy of a file may hold its
            // secrets, and a reader that opened it while wider keeps reading.
            os_file_t *f = os_file_open2(
                name, OS_OF_RDWR | OS_OF_CREAT | OS_OF_EXCL | OS_OF_NOFOLLOW | OS_OF_CLOEXEC, 0600);
            if (f) {
                (void)os_file_close(f); // empty: nothing to lose
                if (out)
                    str_safecopy(out, size, name);
                return 0;
            }
            if (errno != EEXIST)
                return -1;
        }
        return -1;
    });
}

// ----------------------------------------------------------------- folders

int os_is_dir(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int os_mkdir_ex(const char *path, u32 mode, u32 uid, u32 gid)
{
    if (!path || !*path)
        return fail_verr(VERR_INVALID_PARAMETER);
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = EACCES;
        return -1;
    }
    if (mkdir(path, mode) != 0) {
        if (errno != EEXIST)
            return -1;
        // Another session may have made it a moment ago; what else stands
        // there, such as a link to nothing, is no folder.
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        errno = EACCES;
        return -1;
    }
    if (uid != u32(-1) && gid != u32(-1) && lchown(path, uid, gid) != 0)
        LOG_X(LOG_DBG | LOG_F_ERRNO, "chown [%s] uid=%u gid=%u err: ", path, uid, gid);
    return 0;
}

int os_mkdir2(const char *path, u32 mode)
{
    return os_mkdir_ex(path, mode, u32(-1), u32(-1));
}

int os_mkdir(const char *path)
{
    return os_mkdir2(path, 0755);
}

int os_mkdirs(const char *path)
{
    if (!path || !*path)
        return fail_verr(VERR_INVALID_PARAMETER);
    const size_t len = strlen(path);
    if (len >= kPathMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[kPathMax];
    memcpy(buf, path, len + 1);
    for (size_t i = 1; i < len; i++) {
        if (!is_sep(buf[i]))
            continue;
        const char c = buf[i];
        buf[i] = '\0';
        struct stat st;
        const bool exists = stat(buf, &st) == 0;
        const int r = exists ? 0 : os_mkdir(buf);
        buf[i] = c;
        if (r != 0)
            return -1;
    }
    return os_mkdir(path);
}

int os_mkdirs_parent(const char *path)
{
    if (!path)
        return fail_verr(VERR_INVALID_PARAMETER);
    const char *sep = nullptr;
    for (const char *p = path; *p; p++)
        if (is_sep(*p))
            sep = p;
    if (!sep)
        return fail_verr(VERR_INVALID_PARAMETER);
    if (sep == path)
        return 0; // the parent is the root
    const size_t n = size_t(sep - path);
    if (n >= kPathMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[kPathMax];
    memcpy(buf, path, n);
    buf[n] = '\0';
    return os_mkdirs(buf);
}

int os_rmdir(const char *path)
{
    return rmdir(path);
}

int os_rmdir2(const char *path)
{
    return rmdir(path);
}

int os_rmdir3(const char *path)
{
    return rmdir(path);
}

// ----------------------------------------------------------------- removal

int os_unlink(const char *path)
{
    return unlink(path);
}

int os_remove(const char *path)
{
    return remove(path);
}

int os_remove2(const char *path)
{
    return remove(path);
}

int os_remove_zz(const char *zz)
{
    const zz_items it = split_zz(zz);
    if (it.n <= 0)
        return fail_verr(VERR_INVALID_PARAMETER);
    if (it.n == 1)
        return remove(it.item[0]);
    if (strcmp(it.item[1], "X") != 0)
        return fail_verr(VERR_NOT_SUPPORTED);
    return os_lremovexattr(it.item[0], it.n == 3 ? it.item[2] : "");
}

int os_remove_ex(const char *zz, int plain)
{
    const zz_items it = split_zz(zz);
    if (it.n == 0)
        return fail_verr(VERR_INVALID_PARAMETER);
    if (it.n == 1 && plain)
        return remove(it.item[0]);
    return os_remove_zz(zz);
}

int os_remove_any(const char *path)
{
    if (remove(path) == 0)
        return 0;
    return rmdir(path);
}

int os_dir_remove_old_files(const char *folder, const char *pattern, u32 keep)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        os_dir_t *dir = os_opendir_match(folder, pattern);
        if (!dir)
            return -1;
        std::vector<std::string> names;
        while (os_dirent_t *e = os_readdir(dir)) {
            if (!strcmp(e->name, ".") || !strcmp(e->name, ".."))
                continue;
            // An entry that could not be examined may be a folder.
            if ((e->stat.type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DIR || e->error != 0)
                continue;
            names.emplace_back(e->name);
        }
        os_closedir(dir);
        if (names.size() <= keep)
            return 0;
        std::sort(names.begin(), names.end()); // std::string compares bytes as unsigned
        const size_t drop = names.size() - keep;
        std::string path;
        for (size_t i = 0; i < drop; i++) {
            path.assign(folder);
            if (path.empty() || !is_sep(path.back()))
                path += '/';
            path += names[i];
            if (remove(path.c_str()) != 0)
                LOG_X(LOG_WARN | LOG_F_ERRNO, "remove [%s] err: ", path.c_str());
        }
        return 0;
    });
}
