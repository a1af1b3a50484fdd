// The ioctl2 operations of listing and multi-file sessions.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "liblog/log.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "libkpmo/server/sd_server.h"
#include "libpal/basic/pl_nothrow.h"
#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "librdir/sd_rdir.h"
#include "rdir_internal.h"

static_assert(rdir::CHK_READ == SD_CHK_READ && rdir::CHK_WRITE == SD_CHK_WRITE &&
                  rdir::CHK_AS_GIVEN == SD_CHK_AS_GIVEN && rdir::CHK_NOFOLLOW == SD_CHK_NOFOLLOW &&
                  rdir::CHK_LEXICAL == SD_CHK_LEXICAL && rdir::CHK_PARENTS == SD_CHK_PARENTS &&
                  rdir::CHK_MOVE == SD_CHK_MOVE && rdir::CHK_META == SD_CHK_META,
              "the sessions' check flags are the server's");

namespace
{

int g_rdir_slot = -1;
int g_mfile_slot = -1;
// The multi-file worker's check, on its own thread: only the session's stop
// word, which is atomic (the connection may be closed or moved meanwhile).
int session_stopping(void *arg)
{
    const sd_ctx_t *ctx = static_cast<const sd_ctx_t *>(arg);
    return __atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

// What a session holds counts in its user's share, in descriptors: the one
// folder or file the worker works on at a time, plus one unit for the worker
// thread itself. A listing reads one folder at a time; a multi-file command
// holds a folder and a file in it.
constexpr u32 k_rdir_units = 2;
constexpr u32 k_mfile_units = 3;

// A session and its place in the share, kept in the slot together.
template <class S> struct held_t {
    S *s = nullptr;
    sd_share_t share{};
};
using rdir_held_t = held_t<rdir_session_t>;
using mfile_held_t = held_t<mfile_session_t>;

void free_rdir(sd_ctx_t *, void *data)
{
    auto *h = static_cast<rdir_held_t *>(data);
    if (h->s != nullptr && librdir_close(h->s) != 0)
        LOGE("librdir_close error\n");
    sd_share_give_all(&h->share);
    delete h;
}

void free_mfile(sd_ctx_t *, void *data)
{
    auto *h = static_cast<mfile_held_t *>(data);
    if (h->s != nullptr)
        libmfile_close(h->s);
    sd_share_give_all(&h->share);
    delete h;
}

// A new record for a session of ctx in slot, its place in the share taken
// before anything starts: an old session in the slot passes its place on
// (the open replaces it), else units are taken. NULL with ctx->err set when
// refused (nothing changed) or out of memory.
template <class S> held_t<S> *hold_place(sd_ctx_t *ctx, int slot, u32 units)
{
    auto *h = new (std::nothrow) held_t<S>;
    if (h == nullptr) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    auto *old = static_cast<held_t<S> *>(sd_slot_get(ctx, slot));
    if (old != nullptr && old->share.fds >= units) {
        h->share = old->share;
        old->share = sd_share_t{};
    } else if (sd_share_take(sd_ctx_conf(ctx), ctx->user_name, sd_share_admin(ctx), units, 0,
                             &h->share, &ctx->err) != 0) {
        delete h;
        return nullptr;
    }
    return h;
}

const sd_slot_t k_rdir_slot = {"rdir", free_rdir};
const sd_slot_t k_mfile_slot = {"mfile", free_mfile};

int acc_check(void *arg, const char *path, u32 chk, char *canon, u32 size, verror_t *err)
{
    return check_rule_allowed_2(static_cast<sd_ctx_t *>(arg), path, chk, canon, size, err);
}

int acc_found(void *arg, const char *path, u32 chk, struct stat *st, const struct stat *dir_st,
              int dir_fd, int looked, verror_t *err)
{
    return check_found_allowed(static_cast<sd_ctx_t *>(arg), path, chk, st, dir_st, dir_fd, looked,
                               err);
}

int acc_open(void *arg, const char *path, u32 chk, int flags, u32 mode, char *canon, u32 size,
             verror_t *err)
{
    return sd_path_open(static_cast<sd_ctx_t *>(arg), path, chk, flags, mode, canon, size, err);
}

int acc_visible(void *arg, const char *dir, const os_dirent_t *e)
{
    return sd_rules_entry_visible(static_cast<sd_ctx_t *>(arg), dir, e);
}

int acc_sealed(void *arg, const os_dirent_t *e)
{
    if (e == nullptr || !S_ISREG(e->stat.mode))
        return 0;
    struct stat st = {};
    st.st_mode = (mode_t)e->stat.mode;
    st.st_dev = (dev_t)e->stat.dev;
    st.st_ino = (ino_t)e->stat.ino;
    sd_secret_of_t what;
    sd_secret_of_id(&what, &st);
    return sd_secret_check(static_cast<sd_ctx_t *>(arg), &what, SD_SECRET_READ, nullptr) ? 0 : 1;
}

int acc_may_hash(void *arg, int dir_fd, int fd, const struct stat *st)
{
    // The file the listing opened, in the folder it lists.
    struct stat dir_st;
    if (st == nullptr || fstat(dir_fd, &dir_st) != 0)
        return 0;
    sd_secret_of_t what;
    sd_secret_of_entry(&what, st, &dir_st, -1, nullptr, 0);
    what.fd = fd;
    return sd_secret_check(static_cast<sd_ctx_t *>(arg), &what, SD_SECRET_READ, nullptr);
}

int acc_mode(void *arg, u32 mode, int nodes, verror_t *err)
{
    return check_mode_allowed(static_cast<sd_ctx_t *>(arg), mode, nodes, err);
}

int acc_owner(void *arg, u32 uid, u32 gid, u32 *effect, verror_t *err)
{
    return check_owner_allowed(static_cast<sd_ctx_t *>(arg), uid, gid, effect, err);
}

int acc_xattr(void *arg, const char *name, verror_t *err)
{
    return check_xattr_allowed(static_cast<sd_ctx_t *>(arg), name, err);
}

int acc_link(void *arg, const char *target, const char *folder, verror_t *err)
{
    return check_link_target_allowed(static_cast<sd_ctx_t *>(arg), target, folder, err);
}

// The session's rights, read once on its own thread: the worker never
// touches the session's error record.
rdir_access_t access_of(sd_ctx_t *ctx)
{
    rdir_access_t a{};
    a.arg = ctx;
    a.check = acc_check;
    a.found = acc_found;
    a.open = acc_open;
    a.visible = acc_visible;
    a.sealed = acc_sealed;
    a.may_hash = acc_may_hash;
    a.mode_ok = acc_mode;
    a.owner_ok = acc_owner;
    a.xattr_ok = acc_xattr;
    a.link_ok = acc_link;
    const sd_user_conf_t *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    a.admin = uc != nullptr && uc->shell_enable != 0 ? 1 : 0;
    a.can_write = uc != nullptr && uc->write_enable != 0 && !kpmo_conf_readonly() ? 1 : 0;
    a.user = ctx->user_name;
    return a;
}

// The request's bytes as a text of its own (cut at its NUL or its end).
bool text_of(const u8 *data, u32 len, std::string &out)
{
    return pl_nothrow(false, [&] {
        const char *p = reinterpret_cast<const char *>(data);
        out.assign(p != nullptr ? p : "", p != nullptr ? strnlen(p, len) : 0);
        return true;
    });
}

// An open text that could not be read: -2, or -8 when reading it ran out
// of memory (errno of the parse).
int bad_open_text(sd_ctx_t *ctx)
{
    if (errno == ENOMEM) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, "no memory to read the open text");
        return VERR_NO_MEMORY;
    }
    VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
}

int no_session(sd_ctx_t *ctx, const char *what)
{
    VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "no %s session open", what);
    return VERR_INVALID_HANDLE;
}

rdir_session_t *rdir_of(sd_ctx_t *ctx)
{
    auto *h = static_cast<rdir_held_t *>(sd_slot_get(ctx, g_rdir_slot));
    return h != nullptr ? h->s : nullptr;
}

mfile_session_t *mfile_of(sd_ctx_t *ctx)
{
    auto *h = static_cast<mfile_held_t *>(sd_slot_get(ctx, g_mfile_slot));
    return h != nullptr ? h->s : nullptr;
}

int srv_rdir_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    std::string text;
    if (!text_of(in->data, in->len, text))
        return VERR_NO_MEMORY;
    rdir_open_text_t ot;
    if (rdir_parse_open_text(text.data(), &ot) < 0)
        return bad_open_text(ctx);
    rdir_held_t *h = hold_place<rdir_session_t>(ctx, g_rdir_slot, k_rdir_units);
    if (h == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : -1;
    // A new open ends the old session first.
    sd_slot_set(ctx, g_rdir_slot, nullptr);
    const rdir_access_t acc = access_of(ctx);
    h->s = librdir_open(ot.root, &ot.p, &acc, &ctx->err);
    if (h->s == nullptr) {
        const int code = ctx->err.code != 0 ? ctx->err.code : -1;
        free_rdir(ctx, h);
        return code;
    }
    sd_slot_set(ctx, g_rdir_slot, h);
    return 0;
}

int srv_rdir_close(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    sd_slot_set(ctx, g_rdir_slot, nullptr);
    return 0;
}

int srv_rdir_enum_dir(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    rdir_session_t *s = rdir_of(ctx);
    if (s == nullptr)
        return no_session(ctx, "listing");
    std::string dir;
    if (!text_of(in->data, in->len, dir))
        return VERR_NO_MEMORY;
    return librdir_enum_dir(s, dir.c_str(), &ctx->err);
}

int srv_rdir_read_dlist(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *out)
{
    rdir_session_t *s = rdir_of(ctx);
    if (s == nullptr)
        return no_session(ctx, "listing");
    const u32 room = out->buf != nullptr ? out->cap : 0;
    const int n =
        out->buf != nullptr ? librdir_read_item_list(s, out->buf, room) : VERR_BUFFER_OVERFLOW;
    if (n < 0) {
        VERROR_SET(&ctx->err, n, "the next line does not fit %u bytes", room);
        return n;
    }
    sd_ns_wrote(out, (u32)n);
    return 0;
}

int srv_mfile_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    std::string text;
    if (!text_of(in->data, in->len, text))
        return VERR_NO_MEMORY;
    mfile_options_t opt;
    if (mfile_parse_open_text(text.data(), &opt) < 0)
        return bad_open_text(ctx);
    mfile_held_t *h = hold_place<mfile_session_t>(ctx, g_mfile_slot, k_mfile_units);
    if (h == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : -1;
    // A FIFO or a device a list names waits no longer than a handle on it
    // would, and not past a stop or the end of the session.
    opt.file_wait_ms = sd_conf_file_wait_ms(sd_ctx_conf(ctx));
    opt.wait_check = session_stopping;
    opt.wait_arg = ctx;
    sd_slot_set(ctx, g_mfile_slot, nullptr);
    const rdir_access_t acc = access_of(ctx);
    h->s = libmfile_open(&opt, &acc, &ctx->err);
    if (h->s == nullptr) {
        const int code = ctx->err.code != 0 ? ctx->err.code : -1;
        free_mfile(ctx, h);
        return code;
    }
    sd_slot_set(ctx, g_mfile_slot, h);
    return 0;
}

int srv_mfile_close(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    sd_slot_set(ctx, g_mfile_slot, nullptr);
    return 0;
}

u32 cmd_of(u32 code)
{
    switch (code) {
    case KPMO_IOCTL2_MFILE_READ:
        return MFILE_CMD_READ;
    case KPMO_IOCTL2_MFILE_MKDIRS:
        return MFILE_CMD_MKDIRS;
    case KPMO_IOCTL2_MFILE_WRITE:
        return MFILE_CMD_WRITE;
    case KPMO_IOCTL2_MFILE_REMOVE:
        return MFILE_CMD_REMOVE;
    case KPMO_IOCTL2_MFILE_CLEAN_DIR:
        return MFILE_CMD_CLEAN_DIR;
    case KPMO_IOCTL2_MFILE_SYNC:
        return MFILE_CMD_SYNC;
    default:
        return MFILE_CMD_HARDLINK;
    }
}

int srv_mfile_add_type_list(sd_ctx_t *ctx, u32 code, const u8 *data, u32 len)
{
    mfile_session_t *s = mfile_of(ctx);
    if (s == nullptr)
        return no_session(ctx, "multi-file");
    const u32 cmd = cmd_of(code);
    std::string text;
    if (!text_of(data, len, text))
        return VERR_NO_MEMORY;
    text.push_back('\0');
    mfile_list_text_t lt;
    if (mfile_parse_list_text(text.data(), (u32)text.size(), cmd, &lt) != 0) {
        VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, "list text without a tab");
        return VERR_GENERAL_FAILURE;
    }
    std::string base;
    if (lt.base != nullptr) {
        char canon[SD_PATH_MAX];
        u32 chk = cmd == MFILE_CMD_READ ? SD_CHK_READ : SD_CHK_READ | SD_CHK_WRITE;
        // The worker makes these lists' base with the folders above it, on
        // the canonical path, which no longer shows the links it took.
        if (cmd == MFILE_CMD_MKDIRS || cmd == MFILE_CMD_WRITE)
            chk |= SD_CHK_PARENTS;
        if (!check_rule_allowed_2(ctx, lt.base, chk, canon, sizeof canon, &ctx->err))
            return ctx->err.code;
        base = canon;
    }
    const int posted = libmfile_call_cmd2(s, cmd, base.c_str(), lt.link_dir, lt.list, lt.list_len);
    if (posted == VERR_NO_MEMORY) {
        VERROR_SET(&ctx->err, posted, "no memory to hand the list to its worker");
        return posted;
    }
    if (posted != 0) {
        VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
        return VERR_GENERAL_FAILURE;
    }
    return 0;
}

#define LIST_OP(name, code)                                                                        \
    int name(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)                                   \
    {                                                                                              \
        return srv_mfile_add_type_list(ctx, code, in->data, in->len);                              \
    }
LIST_OP(srv_mfile_read, KPMO_IOCTL2_MFILE_READ)
LIST_OP(srv_mfile_mkdirs, KPMO_IOCTL2_MFILE_MKDIRS)
LIST_OP(srv_mfile_write, KPMO_IOCTL2_MFILE_WRITE)
LIST_OP(srv_mfile_remove, KPMO_IOCTL2_MFILE_REMOVE)
LIST_OP(srv_mfile_clean, KPMO_IOCTL2_MFILE_CLEAN_DIR)
LIST_OP(srv_mfile_sync, KPMO_IOCTL2_MFILE_SYNC)
LIST_OP(srv_mfile_hardlink, KPMO_IOCTL2_MFILE_HARDLINK)
#undef LIST_OP

int srv_mfile_get_list_ret(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    mfile_session_t *s = mfile_of(ctx);
    if (s == nullptr)
        return no_session(ctx, "multi-file");
    std::string label;
    text_of(in->data, in->len, label);
    const u32 room = out->buf != nullptr ? out->cap : 0;
    const int n = out->buf != nullptr ? libmfile_get_list_ret(s, out->buf, room, label.c_str())
                                      : VERR_BUFFER_OVERFLOW;
    if (n == VERR_NO_MEMORY) {
        VERROR_SET(&ctx->err, n, "%s; the list's later items were not carried out",
                   libmfile_why(s));
        return n;
    }
    if (n < 0) {
        VERROR_SET(&ctx->err, n, "the next result does not fit %u bytes", room);
        return n;
    }
    sd_ns_wrote(out, (u32)n);
    return 0;
}

const sd_ns_op_t k_ops[] = {
    {KPMO_IOCTL2_RDIR_OPEN, "rdir_open", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_rdir_open},
    {KPMO_IOCTL2_RDIR_CLOSE, "rdir_close", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_rdir_close},
    {KPMO_IOCTL2_RDIR_ENUM_DIR, "rdir_enum_dir", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_rdir_enum_dir},
    {KPMO_IOCTL2_RDIR_READ_DLIST, "rdir_read_dlist", SD_NS_IOCTL2, SD_RIGHT_NONE,
     srv_rdir_read_dlist},
    {KPMO_IOCTL2_MFILE_OPEN, "mfile_open", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_mfile_open},
    {KPMO_IOCTL2_MFILE_CLOSE, "mfile_close", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_mfile_close},
    {KPMO_IOCTL2_MFILE_GET_RET, "mfile_get_list_ret", SD_NS_IOCTL2, SD_RIGHT_NONE,
     srv_mfile_get_list_ret},
    {KPMO_IOCTL2_MFILE_READ, "mfile_read_file_list", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_mfile_read},
    {KPMO_IOCTL2_MFILE_MKDIRS, "mfile_create_dir_list", SD_NS_IOCTL2, SD_RIGHT_NONE,
     srv_mfile_mkdirs},
    {KPMO_IOCTL2_MFILE_WRITE, "mfile_write_file_list", SD_NS_IOCTL2, SD_RIGHT_NONE,
     srv_mfile_write},
    {KPMO_IOCTL2_MFILE_REMOVE, "mfile_del_file_list", SD_NS_IOCTL2, SD_RIGHT_NONE,
     srv_mfile_remove},
    {KPMO_IOCTL2_MFILE_CLEAN_DIR, "mfile_del_dir_files", SD_NS_IOCTL2, SD_RIGHT_NONE,
     srv_mfile_clean},
    {KPMO_IOCTL2_MFILE_SYNC, "mfile_init_sync_list", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_mfile_sync},
    {KPMO_IOCTL2_MFILE_HARDLINK, "mfile_create_hardlink_list", SD_NS_IOCTL2, SD_RIGHT_NONE,
     srv_mfile_hardlink},
};

} // namespace

const sd_ns_slice_t sd_rdir_ns = {k_ops, (u32)(sizeof(k_ops) / sizeof(k_ops[0]))};

int sd_rdir_register(void)
{
    g_rdir_slot = sd_slot_register(&k_rdir_slot);
    g_mfile_slot = sd_slot_register(&k_mfile_slot);
    return g_rdir_slot >= 0 && g_mfile_slot >= 0 ? 0 : -1;
}
