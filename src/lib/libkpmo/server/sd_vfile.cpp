// Virtual files: every file handle is a block device (plain paths through
// the file driver), directories go to the directory reader; the
// process-wide table of wire ids, and the session's handle lists.
#include "libkpmo/server/sd_vfile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_fds.h"
#include "libcrypt/crypt_bs2.h"
#include "libpart/libpart.h"
#include "libkpi/kpi.h"
#include "libraid2/raid_cmd.h"
#include "libkpz/kpz.h"
#include "libvdi/vdi.h"
#include "libvmdk/vmdk.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

std::atomic<bool> g_bd_ready;
// Wire ids: a rising sequence, so a closed id comes back only after the
// 32-bit sequence wraps; the live set keeps a wrapped sequence from handing
// out an id still in use.
// Each live id also says which session holds it and what it opened, for
// the listing of sessions (another thread never touches the handle itself),
// and holds its descriptors in its user's share.
struct live_t {
    const sd_ctx_t *owner = nullptr;
    bool file = false;
    std::string name;
    sd_share_t share{}; // the handle's descriptor, and a delete mark's folder
};
// A tree, so that an entry made before the lock joins it without allocating.
using live_map_t = std::map<u32, live_t>;
std::mutex g_id_lock;
u32 g_id_next = 1;
live_map_t &g_live = *new live_map_t; // never freed: no exit-order trouble

u32 id_take()
{
    live_map_t::node_type node = pl_nothrow_node<live_map_t>(0u, live_t{});
    if (node.empty())
        return 0;
    std::lock_guard<std::mutex> g(g_id_lock);
    // The set is far smaller than 2^32, so this ends.
    for (;;) {
        const u32 id = g_id_next++;
        if (id == 0 || g_live.count(id) != 0)
            continue;
        node.key() = id;
        g_live.insert(std::move(node));
        return id;
    }
}
// A handle's place in its user's share is taken before the open that makes
// it (the session keeps it in ctx->claim) and passes to the handle when it
// joins the session: a refused open has touched nothing, and sessions of one
// user opening at once cannot pass the caps together. 1 when the place was
// taken now, 0 when the session held one, -1 refused (err set).
int claim_place(sd_ctx_t *ctx, verror_t *err)
{
    if (ctx->claim.fds != 0)
        return 0;
    if (sd_share_take(sd_ctx_conf(ctx), ctx->user_name, sd_share_admin(ctx), 1, 0, &ctx->claim,
                      err) != 0)
        return -1;
    return 1;
}

// A claim made by an open gives its place back when the open made no handle.
class claim_guard_t
{
  public:
    explicit claim_guard_t(sd_ctx_t *ctx) : ctx_(ctx), held_(ctx->claim.fds != 0) {}
    ~claim_guard_t()
    {
        if (!held_)
            sd_share_give_all(&ctx_->claim);
    }
    claim_guard_t(const claim_guard_t &) = delete;
    claim_guard_t &operator=(const claim_guard_t &) = delete;

  private:
    sd_ctx_t *ctx_;
    bool held_;
};

// Gives h to owner, in its user's share (the place the session claimed, or a
// new one); 0, or -1 with err set (the share is full, or no memory). The
// share and the name are had before the lock.
int live_own(const vf_handle_t *h, sd_ctx_t *owner, verror_t *err)
{
    std::string name;
    bool named = true;
    try {
        name = h->name != nullptr ? h->name : "";
    } catch (const std::bad_alloc &) {
        named = false;
    }
    bool fresh;
    {
        std::lock_guard<std::mutex> g(g_id_lock);
        auto it = g_live.find(h->id);
        if (it == g_live.end())
            return 0;
        fresh = it->second.owner == nullptr;
    }
    // Only the handle's session gives it an owner: it stays fresh meanwhile.
    sd_share_t share{};
    if (fresh) {
        if (!named) {
            VERROR_SET(err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        if (owner->claim.fds != 0) {
            share = owner->claim;
            share.fds = 1;
            share.sessions = 0;
            owner->claim.fds--;
        } else if (sd_share_take(sd_ctx_conf(owner), owner->user_name, sd_share_admin(owner), 1, 0,
                                 &share, err) != 0) {
            return -1;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_id_lock);
        auto it = g_live.find(h->id);
        if (it != g_live.end()) {
            live_t &l = it->second;
            if (fresh)
                l.share = share;
            l.owner = owner;
            l.file = h->kind == VF_KIND_FILE;
            l.name.swap(name); // listed without its name when it had no memory
            return 0;
        }
    }
    sd_share_give_all(&share);
    return 0;
}

void live_disown(const vf_handle_t *h)
{
    live_t old;
    {
        std::lock_guard<std::mutex> g(g_id_lock);
        auto it = g_live.find(h->id);
        if (it == g_live.end())
            return;
        std::swap(old, it->second);
    }
    // Back to its user's share, and its name freed, without the lock.
    sd_share_give_all(&old.share);
}

void id_give_back(u32 id)
{
    live_map_t::node_type gone;
    {
        std::lock_guard<std::mutex> g(g_id_lock);
        if (id == 0)
            return;
        auto it = g_live.find(id);
        if (it == g_live.end())
            return;
        gone = g_live.extract(it);
    }
    sd_share_give_all(&gone.mapped().share);
}

// A zeroed open record with its id, or NULL (no memory).
vf_handle_t *handle_new(u32 kind)
{
    auto *h = static_cast<vf_handle_t *>(calloc(1, sizeof(vf_handle_t)));
    if (h == nullptr)
        return nullptr;
    h->id = id_take();
    if (h->id == 0) {
        free(h);
        return nullptr;
    }
    h->magic = VF_MAGIC;
    h->kind = kind;
    return h;
}

void handle_free(vf_handle_t *h)
{
    id_give_back(h->id);
    free(h->name);
    h->magic = 0;
    free(h);
}

// Keeps the credential-hiding form of name; 0 or -1 (no memory).
int keep_name(vf_handle_t *h, const char *name)
{
    url_text_t shown;
    url_hide_key_fmt(name != nullptr ? name : "", shown);
    h->name = strdup(shown);
    return h->name != nullptr ? 0 : -1;
}

#define VF_SET(rec, func, code, ...)                                                               \
    verror_set((rec), __FILE__, __LINE__, (func), (code), __VA_ARGS__)

void bd_fail(vf_handle_t *h)
{
    if (bd_get_verror(h->bd, &h->err) != 0)
        verror_copy(&h->err, &h->bd->err);
}

bool is_file(const vf_handle_t *h)
{
    return h->kind == VF_KIND_FILE;
}

mem_parr_t *list_of(sd_ctx_t *ctx, const vf_handle_t *h)
{
    return h->kind == VF_KIND_DIR ? &ctx->dirs : &ctx->files;
}

// The handle of the lower 32 bits of fd in list; no log.
vf_handle_t *list_find(mem_parr_t *list, u64 fd)
{
    u32 id = (u32)fd;
    if (id == 0)
        return nullptr;
    for (u32 i = 0; i < list->count; i++) {
        auto *h = static_cast<vf_handle_t *>(list->items[i]);
        if (h != nullptr && h->id == id && h->magic == VF_MAGIC)
            return h;
    }
    return nullptr;
}

vf_handle_t *find_logged(mem_parr_t *list, u64 fd)
{
    vf_handle_t *h = list_find(list, fd);
    if (h == nullptr)
        LOGE("invalid_handle=%zx\n", (size_t)fd);
    return h;
}

// Files and directories alike: lower status into err, then freed.
int close_any(vf_handle_t *h, verror_t *err)
{
    verror_t st;
    verror_clear(&st);
    int rc = 0;
    errno = 0;
    switch (h->kind) {
    case VF_KIND_FILE: {
        int r = bd_close(h->bd);
        if (r < 0) {
            // The device record goes with the device: the status, and the
            // system's text when errno still holds the reason.
            const int e = errno;
            if (e != 0 && os_verr_get(e) == r) {
                VF_SET(&st, "vf_close", r, "%s", os_strerror(e));
            } else {
                verr_t code = r < VERR_GENERAL_FAILURE ? r
                              : e != 0                 ? os_verr_get(e)
                                                       : VERR_GENERAL_FAILURE;
                VF_SET(&st, "vf_close", code, "close: %s", verr2str(code));
            }
            rc = -1;
        }
        break;
    }
    case VF_KIND_DIR:
        if (os_closedir(h->dir) < 0) {
            int e = errno != 0 ? errno : EIO;
            VF_SET(&st, "vf_closedir", os_verr_get(e), "%s", os_strerror(e));
            rc = -1;
        }
        break;
    }
    if (rc != 0)
        LOGE("h=0x%zx close error\n", (size_t)vf_fd(h));
    handle_free(h);
    if (err != nullptr)
        verror_copy(err, &st);
    return 0;
}

// One session, and one user over its sessions, may hold only so many
// handles: past a cap an open fails before it touches the file system, and
// other sessions and users are still served. The user's place is claimed
// here (claim_guard_t gives it back when no handle takes it).
bool handles_full(sd_ctx_t *ctx, verror_t *err)
{
    const u32 max = ctx->conf != nullptr ? ctx->conf->handles_max : 0;
    if (max != 0 && ctx->files.count + ctx->dirs.count >= max) {
        VERROR_SET(err, VERR_TOO_MANY_OPEN_FILES,
                   "too many open handles in this session (max_handles=%u)", max);
        return true;
    }
    return claim_place(ctx, err) < 0;
}

// The handle joins ctx: the file it reads, when it is a local one, is
// judged at every use from then on (one whose identity cannot be had is
// refused at every use).
void join(sd_ctx_t *ctx, vf_handle_t *h)
{
    h->owner = ctx;
    os_file_t *f = is_file(h) ? bd_get_os_file(h->bd) : nullptr;
    if (f != nullptr && f->ops == &g_os_file_local_drv && os_file_get_fd(f) >= 0 &&
        sd_secret_kept_set(&h->secret, os_file_get_fd(f)) != 0)
        LOG_X(LOG_DBG | LOG_F_ERRNO, "h=0x%zx: no identity to judge it by: ", (size_t)vf_fd(h));
}

// Puts a freshly opened handle, with the hidden form of name, into the
// session; on failure closes it and fills err.
vf_handle_t *adopt(sd_ctx_t *ctx, vf_handle_t *h, const char *name, verror_t *err)
{
    verror_t why{};
    if (keep_name(h, name) != 0)
        VERROR_SET(&why, VERR_NO_MEMORY, nullptr);
    else if (live_own(h, ctx, &why) == 0 && mem_parr_add(list_of(ctx, h), h) == 0) {
        join(ctx, h);
        return h;
    } else if (why.code == 0)
        VERROR_SET(&why, VERR_NO_MEMORY, nullptr);
    close_any(h, nullptr);
    if (err != nullptr)
        verror_copy(err, &why);
    return nullptr;
}

// A failed open: its record into err, the record freed.
vf_handle_t *open_failed(vf_handle_t *h, verror_t *err)
{
    if (err != nullptr)
        verror_copy(err, &h->err);
    handle_free(h);
    return nullptr;
}

// The errno of a failed open; never 0, so every failed open carries an error.
int open_errno()
{
    if (errno == 0)
        errno = 1;
    return errno;
}

// A device opened by name rather than through the checked open (a block
// device's sources, a name the file layer serves itself) may hold
// descriptors that no check placed: it stays only while the process is
// outside its reserve.
vf_handle_t *adopt_by_name(sd_ctx_t *ctx, vf_handle_t *h, const char *name, verror_t *err)
{
    verror_t why{};
    if (sd_fd_room(ctx, &why))
        return adopt(ctx, h, name, err);
    close_any(h, nullptr);
    if (err != nullptr)
        verror_copy(err, &why);
    return nullptr;
}

// The file layer's answer to an open (errno from that open): on success the
// file becomes a device of the file driver. by_name: see adopt_by_name.
vf_handle_t *file_opened(sd_ctx_t *ctx, vf_handle_t *h, os_file_t *f, const char *func,
                         bool by_name, verror_t *err)
{
    if (f == nullptr) {
        int e = open_errno();
        VF_SET(&h->err, func, os_verr_get(e), "%s", os_strerror(e));
        return open_failed(h, err);
    }
    h->bd = bd_open_os_file(f, os_file_get_name(f), &h->err);
    if (h->bd == nullptr)
        return open_failed(h, err);
    // A FIFO, socket or device may never answer: its waits end within the
    // server's read time-out until the client sets the handle's own.
    const u32 ms = sd_conf_file_wait_ms(sd_ctx_conf(ctx));
    (void)os_file_set_read_timeout(f, ms);
    (void)os_file_set_write_timeout(f, ms);
    const char *name = os_file_get_name(f);
    return by_name ? adopt_by_name(ctx, h, name, err) : adopt(ctx, h, name, err);
}

// A handle record for a descriptor opened by the caller, which is closed
// when no record can be had.
vf_handle_t *fd_handle_new(sd_ctx_t *ctx, int fd, u32 kind, verror_t *err)
{
    vf_handle_t *h = handles_full(ctx, err) ? nullptr : handle_new(kind);
    if (h == nullptr)
        close(fd);
    return h;
}

// The end of a directory open: the handle in the session's list, or NULL.
vf_handle_t *dir_opened(sd_ctx_t *ctx, vf_handle_t *h, const char *path, verror_t *err)
{
    if (h->dir == nullptr) {
        int e = open_errno();
        VF_SET(&h->err, "vf_opendir", os_verr_get(e), "%s", os_strerror(e));
        return open_failed(h, err);
    }
    return adopt(ctx, h, path, err);
}

} // namespace

int vf_init(void)
{
    char opt[8192] = "";
    str_kv_add_url_arg(opt, sizeof(opt), "mdev_static", "1");
    const char *vdev = sd_srv_conf()->vdev_conf_file;
    if (vdev != nullptr && vdev[0] != '\0')
        str_kv_add_url_arg(opt, sizeof(opt), "vdev_conf", vdev);
    LOGV("conf=[%s]\n", opt);
    if (!g_bd_ready.load()) {
        // The block layer's driver, volume lookup and cipher built above it.
        libvdi_bd_init();
        libkpz_bd_init();
        libkpi_bd_init();
        libraid2_kpi_init();
        libvmdk_bd_init();
        libpart_bd_init();
        libcrypt_bd_init();
        bd_init(opt);
        g_bd_ready.store(true);
    }
    return 0;
}

vf_handle_t *vf_open(sd_ctx_t *ctx, const char *path, u32 flags, verror_t *err)
{
    chk_assert_null(ctx != nullptr && path != nullptr);
    claim_guard_t claim(ctx);
    if (handles_full(ctx, err))
        return nullptr;
    vf_handle_t *h = handle_new(VF_KIND_FILE);
    if (h == nullptr)
        return nullptr;
    if (g_bd_ready.load() && (flags & OS_PF_BDEV) != 0) {
        const bd_access_t access = sd_bd_access(ctx);
        h->bd = bd_open3(path, flags, nullptr, &access, &h->err);
        if (h->bd == nullptr)
            return open_failed(h, err);
        return adopt_by_name(ctx, h, h->bd->name, err);
    }
    errno = 0;
    os_file_t *f = os_file_open(path, flags);
    return file_opened(ctx, h, f, "vf_open", true, err);
}

vf_handle_t *vf_open_fd(sd_ctx_t *ctx, int fd, const char *name, u32 flags, verror_t *err)
{
    chk_assert_null(ctx != nullptr && name != nullptr);
    claim_guard_t claim(ctx);
    vf_handle_t *h = fd_handle_new(ctx, fd, VF_KIND_FILE, err);
    if (h == nullptr)
        return nullptr;
    errno = 0;
    os_file_t *f = os_file_from_fd(fd, name, flags);
    return file_opened(ctx, h, f, "vf_open", false, err);
}

vf_handle_t *vf_opendir_fd(sd_ctx_t *ctx, int fd, const char *path, const char *pattern, u32 flags,
                           verror_t *err)
{
    chk_assert_null(ctx != nullptr && path != nullptr);
    claim_guard_t claim(ctx);
    vf_handle_t *h = fd_handle_new(ctx, fd, VF_KIND_DIR, err);
    if (h == nullptr)
        return nullptr;
    errno = 0;
    os_dir_param_t p = {flags, path, pattern, nullptr, 0, nullptr, nullptr};
    h->dir = os_opendir_fd(fd, &p);
    return dir_opened(ctx, h, path, err);
}

int vf_bd_ready(void)
{
    return g_bd_ready.load() ? 1 : 0;
}

vf_handle_t *vf_open2(sd_ctx_t *ctx, const char *path, u32 flags, int mode, verror_t *err)
{
    chk_assert_null(ctx != nullptr && path != nullptr);
    claim_guard_t claim(ctx);
    if (handles_full(ctx, err))
        return nullptr;
    vf_handle_t *h = handle_new(VF_KIND_FILE);
    if (h == nullptr)
        return nullptr;
    errno = 0;
    os_file_t *f = os_file_open2(path, flags, mode);
    return file_opened(ctx, h, f, "vf_open2", true, err);
}

vf_handle_t *vf_wopen(sd_ctx_t *ctx, const char *path, u32 access, u32 share, void *security,
                      u32 disposition, u32 flags_attrs, void *tmpl, verror_t *err)
{
    (void)tmpl;
    chk_assert_null(ctx != nullptr && path != nullptr);
    claim_guard_t claim(ctx);
    if (handles_full(ctx, err))
        return nullptr;
    vf_handle_t *h = handle_new(VF_KIND_FILE);
    if (h == nullptr)
        return nullptr;
    errno = 0;
    os_file_t *f = os_file_wopen(path, access, share, security, disposition, flags_attrs);
    return file_opened(ctx, h, f, "vf_wopen", true, err);
}

vf_handle_t *vf_opendir(sd_ctx_t *ctx, const char *path, const char *pattern, u32 flags,
                        verror_t *err)
{
    chk_assert_null(ctx != nullptr && path != nullptr);
    claim_guard_t claim(ctx);
    if (handles_full(ctx, err))
        return nullptr;
    vf_handle_t *h = handle_new(VF_KIND_DIR);
    if (h == nullptr)
        return nullptr;
    errno = 0;
    h->dir = os_opendir2(path, pattern, flags);
    return dir_opened(ctx, h, path, err);
}

// ---- Session handle table ----

u64 vf_fd(const vf_handle_t *h)
{
    return h != nullptr ? (u64)h->id : 0;
}

vf_handle_t *vf_find_file(sd_ctx_t *ctx, u64 fd)
{
    chk_assert_null(ctx != nullptr);
    return find_logged(&ctx->files, fd);
}

vf_handle_t *vf_find_dir(sd_ctx_t *ctx, u64 fd)
{
    chk_assert_null(ctx != nullptr);
    return find_logged(&ctx->dirs, fd);
}

int vf_ctx_room(sd_ctx_t *ctx, verror_t *err)
{
    if (handles_full(ctx, err))
        return 0;
    if (sd_fd_room(ctx, err))
        return 1;
    sd_share_give_all(&ctx->claim);
    return 0;
}

void vf_ctx_unclaim(sd_ctx_t *ctx)
{
    sd_share_give_all(&ctx->claim);
}

int vf_share_mark(sd_ctx_t *ctx, const vf_handle_t *h, int on, verror_t *err)
{
    chk_assert(ctx != nullptr && h != nullptr);
    // The handle's session alone changes its share: read, changed without
    // the lock (where the user's share is taken or given), and put back.
    sd_share_t share;
    {
        std::lock_guard<std::mutex> g(g_id_lock);
        auto it = g_live.find(h->id);
        if (it == g_live.end() || it->second.owner == nullptr)
            return 0;
        share = it->second.share;
    }
    int r = 0;
    if (on && share.fds == 1)
        r = sd_share_take(sd_ctx_conf(ctx), share.user, share.admin, 1, 0, &share, err);
    else if (!on && share.fds > 1)
        sd_share_give(&share, share.fds - 1, 0);
    else
        return 0;
    std::lock_guard<std::mutex> g(g_id_lock);
    auto it = g_live.find(h->id);
    if (it != g_live.end())
        it->second.share = share;
    return r;
}

int vf_ctx_add(sd_ctx_t *ctx, vf_handle_t *h)
{
    chk_assert(ctx != nullptr && h != nullptr);
    if (live_own(h, ctx, nullptr) != 0)
        return -1;
    const int r = mem_parr_add(list_of(ctx, h), h);
    if (r != 0)
        live_disown(h);
    else
        join(ctx, h);
    return r;
}

int vf_ctx_remove(sd_ctx_t *ctx, vf_handle_t *h)
{
    chk_assert(ctx != nullptr && h != nullptr);
    live_disown(h);
    return mem_parr_remove(list_of(ctx, h), h);
}

int vf_ctx_file_names(const sd_ctx_t *ctx, std::vector<std::string> *names)
{
    return pl_nothrow(-1, [&] {
        // Copied under the lock into room had before it; when the room was
        // short, it is had again as large as the names were.
        std::vector<std::pair<u32, u32>> at; // id, offset of its name in all
        std::string all;
        size_t want_n = 16, want_b = 1024;
        for (;;) {
            at.reserve(want_n);
            all.reserve(want_b);
            std::lock_guard<std::mutex> g(g_id_lock);
            at.clear();
            all.clear();
            size_t n = 0, b = 0;
            for (const auto &[id, l] : g_live) {
                if (l.owner != ctx || !l.file)
                    continue;
                n++;
                b += l.name.size() + 1;
                if (n <= at.capacity() && b <= all.capacity()) {
                    at.emplace_back(id, (u32)all.size());
                    all.append(l.name).push_back('\0');
                }
            }
            if (n <= at.capacity() && b <= all.capacity())
                break;
            want_n = n + 16;
            want_b = b + 1024;
        }
        for (const auto &[id, off] : at)
            names->emplace_back(all.c_str() + off);
        return 0;
    });
}

void vf_ctx_close_all(sd_ctx_t *ctx)
{
    chk_assert_void(ctx != nullptr);
    for (mem_parr_t *list : {&ctx->dirs, &ctx->files}) {
        for (u32 i = 0; i < list->count; i++) {
            auto *h = static_cast<vf_handle_t *>(list->items[i]);
            if (h != nullptr && h->magic == VF_MAGIC)
                close_any(h, nullptr);
        }
        mem_parr_clear(list);
    }
}

int vf_is_invalid_handle(const vf_handle_t *h)
{
    if (h != nullptr && h->magic == VF_MAGIC)
        return 0;
    LOGE("invalid_handle=%zx\n", (size_t)vf_fd(h));
    return 1;
}

// ---- Closing ----

int vf_close(vf_handle_t *h, verror_t *err)
{
    if (vf_is_invalid_handle(h) || !is_file(h))
        return -1;
    return close_any(h, err);
}

int vf_closedir(vf_handle_t *h, verror_t *err)
{
    if (vf_is_invalid_handle(h) || h->kind != VF_KIND_DIR)
        return -1;
    return close_any(h, err);
}

namespace
{

int close_in(mem_parr_t *list, u64 fd, char *name, verror_t *err)
{
    vf_handle_t *h = find_logged(list, fd);
    if (h == nullptr) {
        VERROR_SET(err, VERR_INVALID_HANDLE, "Invalid handle.");
        return -1;
    }
    if (name != nullptr)
        str_copy_trunc(name, vf_get_name(h), VF_NAME_SIZE);
    int idx = mem_parr_remove(list, h);
    close_any(h, err);
    return idx;
}

} // namespace

int vf_close2(sd_ctx_t *ctx, u64 fd, char *name, verror_t *err)
{
    chk_assert(ctx != nullptr);
    return close_in(&ctx->files, fd, name, err);
}

int vf_closedir2(sd_ctx_t *ctx, u64 fd, char *name, verror_t *err)
{
    chk_assert(ctx != nullptr && name != nullptr);
    return close_in(&ctx->dirs, fd, name, err);
}

// ---- Operations ----

namespace
{

// Whether the handle's file may take intent now: a refusal lands in the
// handle's record.
bool secret_ok(vf_handle_t *h, sd_secret_intent_t intent)
{
    if (sd_secret_check_kept(h->owner, &h->secret, intent, &h->err))
        return true;
    errno = EACCES;
    return false;
}

// One block-layer call on a file handle, cleared errno first so that a
// failure the system did not explain still gets a status; a negative result
// copies the device's record into the handle's.
template <typename F> i64 call_bd(vf_handle_t *h, F &&call)
{
    if (vf_is_invalid_handle(h) || !is_file(h))
        return -1;
    errno = 0;
    const i64 n = call(h->bd);
    if (n < 0) {
        bd_fail(h);
        return -1;
    }
    return n;
}

// The same for a call that does intent to the handle's file.
template <typename F> i64 run(vf_handle_t *h, sd_secret_intent_t intent, F &&call)
{
    if (!vf_is_invalid_handle(h) && is_file(h) && !secret_ok(h, intent))
        return -1;
    return call_bd(h, std::forward<F>(call));
}

// Block offsets are i64, and -1 there means "the current position": a
// larger value from a peer must not turn into it. Invalid handles pass, for
// the operation to refuse.
bool offset_ok(vf_handle_t *h, const char *func, u64 offset)
{
    if (offset <= (u64)INT64_MAX || h == nullptr || h->magic != VF_MAGIC || !is_file(h))
        return true;
    VF_SET(&h->err, func, VERR_INVALID_PARAMETER, "offset=%llu", (unsigned long long)offset);
    return false;
}

// 0 for every success of a call that answers 0 or more.
i64 zero(int r)
{
    return r < 0 ? -1 : 0;
}

} // namespace

int vf_read(vf_handle_t *h, void *buf, u32 len)
{
    return (int)run(h, SD_SECRET_READ, [&](bd_dev_t *d) { return bd_read(d, buf, len); });
}

int vf_pread(vf_handle_t *h, void *buf, u32 len, u64 offset)
{
    if (!offset_ok(h, "vf_pread", offset))
        return -1;
    return (int)run(h, SD_SECRET_READ,
                    [&](bd_dev_t *d) { return bd_pread(d, buf, len, (i64)offset); });
}

int vf_write(vf_handle_t *h, void *buf, u32 len)
{
    return (int)run(h, SD_SECRET_WRITE, [&](bd_dev_t *d) { return bd_write(d, buf, len); });
}

int vf_pwrite(vf_handle_t *h, void *buf, u32 len, u64 offset)
{
    if (!offset_ok(h, "vf_pwrite", offset))
        return -1;
    return (int)run(h, SD_SECRET_WRITE,
                    [&](bd_dev_t *d) { return bd_pwrite(d, buf, len, (i64)offset); });
}

int vf_ftruncate(vf_handle_t *h, u64 size)
{
    return (int)run(h, SD_SECRET_WRITE, [&](bd_dev_t *d) { return zero(bd_ftruncate(d, size)); });
}

i64 vf_seek(vf_handle_t *h, u64 offset, int whence)
{
    return run(h, SD_SECRET_READ, [&](bd_dev_t *d) { return bd_lseek(d, offset, whence); });
}

int vf_fsync(vf_handle_t *h)
{
    return (int)run(h, SD_SECRET_READ, [&](bd_dev_t *d) { return zero(bd_fsync(d)); });
}

int vf_flock(vf_handle_t *h, u32 op, u64 offset, u64 length)
{
    return (int)run(h, SD_SECRET_READ,
                    [&](bd_dev_t *d) { return zero(bd_flock(d, op, offset, length)); });
}

int vf_finfo(vf_handle_t *h, os_file_info_t *info)
{
    return (int)run(h, SD_SECRET_READ, [&](bd_dev_t *d) { return zero(bd_get_info(d, info)); });
}

u64 vf_size(vf_handle_t *h)
{
    u64 size = UINT64_MAX;
    run(h, SD_SECRET_READ, [&](bd_dev_t *d) {
        size = bd_size(d);
        return size == UINT64_MAX ? -1 : 0;
    });
    return size;
}

int vf_fstat(vf_handle_t *h, os_stat_t *st)
{
    return (int)run(h, SD_SECRET_READ, [&](bd_dev_t *d) { return zero(bd_fstat(d, st)); });
}

int vf_futime(vf_handle_t *h, const os_file_times_t *times)
{
    return (int)run(h, SD_SECRET_META, [&](bd_dev_t *d) { return zero(bd_futime(d, times)); });
}

int vf_set_file_fstat(vf_handle_t *h, const os_file_attr_t *attr)
{
    return (int)run(h, SD_SECRET_META, [&](bd_dev_t *d) { return bd_set_file_fstat(d, attr); });
}

const char *vf_get_fh_name(vf_handle_t *h)
{
    // The name alone: nothing of what the file holds.
    os_file_t *f = nullptr;
    call_bd(h, [&](bd_dev_t *d) {
        f = bd_get_os_file(d);
        return f != nullptr ? 0 : -1;
    });
    return f != nullptr ? os_file_get_name(f) : nullptr;
}

namespace
{

int set_timeout(vf_handle_t *h, int is_read, u32 ms)
{
    if (vf_is_invalid_handle(h)) {
        os_set_errno_from_verr(VERR_INVALID_HANDLE);
        return -1;
    }
    // Devices without a file have no time-out to set.
    if (is_file(h))
        (void)bd_set_timeout(h->bd, is_read, ms);
    return 0;
}

} // namespace

int vf_set_read_timeout(vf_handle_t *h, u32 ms)
{
    return set_timeout(h, 1, ms);
}

int vf_set_write_timeout(vf_handle_t *h, u32 ms)
{
    return set_timeout(h, 0, ms);
}

int vf_vperror(vf_handle_t *h, verror_t *err)
{
    if (h == nullptr || h->magic != VF_MAGIC) {
        VERROR_SET(err, VERR_INVALID_HANDLE, "Invalid handle.");
        return 0;
    }
    if (err != nullptr)
        verror_copy(err, &h->err);
    return 0;
}

const char *vf_get_name(vf_handle_t *h)
{
    if (h == nullptr || h->magic != VF_MAGIC || h->name == nullptr)
        return "";
    return h->name;
}

os_file_t *vf_get_os_handle(vf_handle_t *h)
{
    os_file_t *f =
        h != nullptr && h->magic == VF_MAGIC && is_file(h) ? bd_get_os_file(h->bd) : nullptr;
    if (f == nullptr)
        os_set_errno_from_verr(VERR_INVALID_HANDLE);
    return f;
}

os_dir_t *vf_get_dir_handle(vf_handle_t *h)
{
    if (h == nullptr || h->magic != VF_MAGIC || h->kind != VF_KIND_DIR) {
        os_set_errno_from_verr(VERR_INVALID_HANDLE);
        return nullptr;
    }
    return h->dir;
}

os_file_t *vf_get_os_handle2(sd_ctx_t *ctx, u64 fd)
{
    chk_assert_null(ctx != nullptr);
    os_file_t *f = vf_get_os_handle(list_find(&ctx->files, fd));
    if (f == nullptr)
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
    return f;
}

os_dir_t *vf_get_dir_handle2(sd_ctx_t *ctx, u64 fd)
{
    chk_assert_null(ctx != nullptr);
    os_dir_t *d = vf_get_dir_handle(list_find(&ctx->dirs, fd));
    if (d == nullptr)
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
    return d;
}

int vf_pread_cb(void *h, void *buf, u32 len, u64 offset)
{
    return vf_pread(static_cast<vf_handle_t *>(h), buf, len, offset);
}

int vf_pwrite_cb(void *h, const void *buf, u32 len, u64 offset)
{
    // Only an enciphered block device writes into buf, and the callers'
    // buffers are scratch.
    return vf_pwrite(static_cast<vf_handle_t *>(h), const_cast<void *>(buf), len, offset);
}

void vf_vperror_cb(void *h, void *err)
{
    vf_vperror(static_cast<vf_handle_t *>(h), static_cast<verror_t *>(err));
}

void vf_id_next_set(u32 next)
{
    std::lock_guard<std::mutex> g(g_id_lock);
    g_id_next = next;
}

u32 vf_live_count(void)
{
    std::lock_guard<std::mutex> g(g_id_lock);
    return (u32)g_live.size();
}
