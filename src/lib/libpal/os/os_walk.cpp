#include "libpal/os/os_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/queue.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/path.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_safe.h"

namespace
{

// A real directory: kind 1 without the link (or mount-point) bit. The other
// marks (sparse, has-subdirectory) do not matter.
bool is_real_dir(const os_stat_t &st)
{
    return (st.type & (OS_STAT_TYPE_MASK | OS_STAT_TYPE_LINK)) == OS_STAT_TYPE_DIR;
}

bool is_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// folder/name into out. On this system '\' is an ordinary name character,
// so only '/' separates. false when it does not fit.
bool join_child(char *out, u32 size, const char *folder, const char *name)
{
    if (str_safecopy(out, size, folder) != 0)
        return false;
    const size_t n = strlen(out);
    if ((n == 0 || out[n - 1] != '/') && str_safecat(out, size, "/") != 0)
        return false;
    return str_safecat(out, size, name) == 0;
}

using dir_ptr = pl_unique<os_dir_t, os_closedir>;

// One listed entry, kept compact: a folder may hold millions of entries and
// a whole os_dirent_t is about 5 KB.
struct kept_entry {
    os_stat_t st;
    std::string name;
    std::string link_target;
    std::string hash;
    std::string xattr;
    bool has_xattr;
    int error;
};

kept_entry keep(const os_dirent_t &e)
{
    return {e.stat, e.name, e.link_target, e.hash, e.xattr ? e.xattr : "", e.xattr != nullptr,
            e.error};
}

// Rebuilds the record the callback sees; xattr points into k.
void unpack(kept_entry &k, os_dirent_t *out)
{
    out->stat = k.st;
    out->xattr = k.has_xattr ? k.xattr.data() : nullptr;
    str_safecopy2(out->link_target, sizeof(out->link_target), k.link_target.c_str());
    str_safecopy2(out->name, sizeof(out->name), k.name.c_str());
    str_safecopy2(out->hash, sizeof(out->hash), k.hash.c_str());
    out->error = k.error;
}

void close_name_queue(queue_t *q)
{
    while (char *p = static_cast<char *>(queue_pop(q)))
        os_free(p);
    queue_close(q);
}

int lsdir_sort(const char *root, u32 flags, const char *hash_algo, i32 hash_arg, os_lsdir_cb_t cb,
               void *ctx)
{
    pl_unique<queue_t, close_name_queue> folders(queue_create(nullptr));
    char *first = os_strdup(root);
    if (!folders || !first || queue_push(folders.get(), first) != 0) {
        os_free(first);
        errno = ENOMEM;
        return -1;
    }
    auto record = std::make_unique<os_dirent_t>();
    std::vector<kept_entry> dirs;
    std::vector<kept_entry> others;
    dirs.reserve(8);
    others.reserve(8);
    u64 dropped = 0;
    char child[PATH_BUF_SIZE];
    auto by_name = [](const kept_entry &a, const kept_entry &b) { return a.name < b.name; };

    while (char *raw = static_cast<char *>(queue_pop(folders.get()))) {
        pl_unique<char, os_free> folder(raw);
        cb(folder.get(), OS_LSDIR_ENTER, 0, nullptr, ctx);
        dir_ptr dir(os_opendir3(folder.get(), nullptr, hash_algo, hash_arg, flags));
        if (!dir) {
            const int err = errno;
            LOG_X(LOG_ERR | LOG_F_ERRNO, "opendir [%s] eno=%u err: ", folder.get(), u32(err));
            cb(folder.get(), OS_LSDIR_OPEN_ERR, os_verr_get(err), nullptr, ctx);
            continue;
        }
        dirs.clear();
        others.clear();
        while (os_dirent_t *e = os_readdir(dir.get())) {
            if (is_dot(e->name))
                continue;
            (is_real_dir(e->stat) ? dirs : others).push_back(keep(*e));
        }
        const verr_t status = os_verr_get(errno);
        // std::string compares as unsigned bytes, as strcmp does.
        std::sort(dirs.begin(), dirs.end(), by_name);
        std::sort(others.begin(), others.end(), by_name);

        for (kept_entry &k : dirs) {
            unpack(k, record.get());
            if (cb(folder.get(), OS_LSDIR_ENTRY, 0, record.get(), ctx) == OS_LSDIR_SKIP)
                continue;
            if (!join_child(child, sizeof(child), folder.get(), k.name.c_str())) {
                LOGW("drop_long_dir=[%s/%s]", folder.get(), k.name.c_str());
                dropped++;
                continue;
            }
            char *copy = os_strdup(child);
            if (!copy || queue_push(folders.get(), copy) != 0) {
                os_free(copy);
                LOGW("drop_long_dir=[%s/%s]", folder.get(), k.name.c_str());
                dropped++;
            }
        }
        for (kept_entry &k : others) {
            unpack(k, record.get());
            cb(folder.get(), OS_LSDIR_ENTRY, 0, record.get(), ctx);
        }
        cb(folder.get(), OS_LSDIR_LEAVE, status, nullptr, ctx);
    }
    cb(nullptr, OS_LSDIR_END, 0, &dropped, ctx);
    return 0;
}

int lsdir(const char *root, os_lsdir_cb_t cb, void *ctx)
{
    str_stack_t stack;
    if (!str_stack_init(&stack, STR_STACK_OWN) || str_stack_push(&stack, root) != 0) {
        str_stack_exit(&stack);
        errno = ENOMEM;
        return -1;
    }
    pl_unique<str_stack_t, str_stack_exit> guard(&stack);
    char child[PATH_BUF_SIZE];
    while (char *raw = str_stack_pop(&stack)) {
        pl_unique<char, os_free> folder(raw);
        cb(folder.get(), OS_LSDIR_ENTER, 0, nullptr, ctx);
        dir_ptr dir(os_opendir(folder.get()));
        if (!dir) {
            cb(folder.get(), OS_LSDIR_OPEN_ERR, os_verr_get(errno), nullptr, ctx);
            continue;
        }
        while (os_dirent_t *e = os_readdir(dir.get())) {
            if (is_dot(e->name))
                continue;
            const bool descend = is_real_dir(e->stat);
            if (cb(folder.get(), OS_LSDIR_ENTRY, 0, e, ctx) == OS_LSDIR_SKIP || !descend)
                continue;
            if (join_child(child, sizeof(child), folder.get(), e->name))
                str_stack_push(&stack, child);
        }
        const verr_t status = os_verr_get(errno);
        cb(folder.get(), OS_LSDIR_LEAVE, status, nullptr, ctx);
    }
    return 0;
}

// Opens a folder of the removal only when it is still the real directory
// that was listed: a folder swapped for a link meanwhile is not followed.
os_dir_t *open_for_removal(const char *folder)
{
    struct stat before, opened;
    if (lstat(folder, &before) != 0)
        return nullptr;
    if (!S_ISDIR(before.st_mode)) {
        errno = EAGAIN;
        return nullptr;
    }
    os_dir_t *dir = os_opendir(folder);
    if (!dir)
        return nullptr;
    if (fstat(dir->fd, &opened) != 0 || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        os_closedir(dir);
        errno = EAGAIN;
        return nullptr;
    }
    return dir;
}

int rmdir_tree(const char *root)
{
    // A link (or any other non-folder) given as root goes as itself.
    struct stat st;
    if (lstat(root, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return os_remove2(root) == 0 ? 0 : -1;

    str_stack_t scan, remove;
    const bool made = str_stack_init(&scan, STR_STACK_OWN) != nullptr;
    const bool made2 = str_stack_init(&remove, STR_STACK_OWN) != nullptr;
    pl_unique<str_stack_t, str_stack_exit> g1(&scan);
    pl_unique<str_stack_t, str_stack_exit> g2(&remove);
    if (!made || !made2 || str_stack_push(&scan, root) != 0) {
        errno = ENOMEM;
        return -1;
    }
    char child[PATH_BUF_SIZE];
    while (char *raw = str_stack_pop(&scan)) {
        pl_unique<char, os_free> folder(raw);
        dir_ptr dir(open_for_removal(folder.get()));
        if (!dir)
            return -1;
        while (os_dirent_t *e = os_readdir(dir.get())) {
            if (is_dot(e->name))
                continue;
            // What could not be examined is not removed blind.
            if (e->error != 0) {
                errno = e->error;
                return -1;
            }
            if (!join_child(child, sizeof(child), folder.get(), e->name)) {
                errno = ENAMETOOLONG;
                return -1;
            }
            if (is_real_dir(e->stat)) {
                if (str_stack_push(&scan, child) != 0) {
                    errno = ENOMEM;
                    return -1;
                }
            } else if (os_remove2(child) != 0) {
                return -1;
            }
        }
        if (errno != 0)
            return -1;
        if (str_stack_push(&remove, folder.get()) != 0) {
            errno = ENOMEM;
            return -1;
        }
    }
    while (char *raw = str_stack_pop(&remove)) {
        pl_unique<char, os_free> folder(raw);
        if (os_rmdir2(folder.get()) != 0)
            return -1;
    }
    return 0;
}

} // namespace

int os_dirent_cmp_name(const void *a, const void *b)
{
    return strcmp(static_cast<const os_dirent_t *>(a)->name,
                  static_cast<const os_dirent_t *>(b)->name);
}

int os_lsdir_iterative_sort(const char *root, u32 flags, const char *hash_algo, i32 hash_arg,
                            os_lsdir_cb_t cb, void *ctx)
{
    if (!root || !cb)
        return -1;
    try {
        return lsdir_sort(root, flags, hash_algo, hash_arg, cb, ctx);
    } catch (const std::bad_alloc &) {
        LOGE("[%s] out of memory", root);
        errno = ENOMEM;
        return -1;
    }
}

int os_lsdir_iterative(const char *root, os_lsdir_cb_t cb, void *ctx)
{
    if (!root || !cb)
        return -1;
    return lsdir(root, cb, ctx);
}

int os_rmdir_iterative(const char *root, u32 flag, int option)
{
    (void)flag;
    (void)option;
    if (!root) {
        errno = EINVAL;
        return -1;
    }
    return rmdir_tree(root);
}
