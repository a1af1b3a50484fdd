// Directory-listing sessions: the worker and the reader.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/string/str_escape.h"
#include "libpal/tframe/cmder.h"
#include "librdir/rdir.h"
#include "rdir_blocks_internal.h"
#include "rdir_internal.h"
#include "rdir_mem_internal.h"
#include "rdir_queue_internal.h"

namespace rdir
{

std::string join(const std::string &folder, const char *name)
{
    std::string p = folder;
    if (p.empty() || p.back() != '/')
        p += '/';
    return p + name;
}

bool within(const std::string &root, const std::string &path)
{
    if (root == "/")
        return !path.empty() && path[0] == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

} // namespace rdir

enum { MSG_LSDIR = 1, MSG_LSDIR2 = 2 };

struct rdir_session_t {
    std::string root; // canonical, without a trailing "/" (unless it is "/")
    u32 reader_flags = 0;
    u32 flags = 0;
    u32 wait_ms = RDIR_WAIT_DEF;
    std::string hash_algo;
    i32 hash_max = -1;
    rdir_access_t acc{};
    rdir_filter_t *filter = nullptr;
    rdir_limits_t lim{};
    // What the session holds for its user; the queues give back to it, so
    // it goes last.
    std::unique_ptr<rdir::tally> mem;
    std::unique_ptr<rdir::msg_queue> files, dirs;
    cmder_t *worker = nullptr;
    std::atomic<u32> stop{0};
    u8 files_end = 0, dirs_end = 0;
};

namespace
{

using rdir::CHK_READ;

u32 reader_flags_of(u32 open_flags)
{
    u32 f = 0;
    if (open_flags & 0x1)
        f |= 0x1;
    if (open_flags & 0x2)
        f |= 0x4;
    if (open_flags & 0x4)
        f |= 0x8;
    if (open_flags & 0x8)
        f |= 0x10;
    if (open_flags & 0x10)
        f |= 0x40;
    return f != 0 ? f : 0x1;
}

bool is_real_dir(const os_stat_t &st)
{
    return (st.type & (OS_STAT_TYPE_MASK | OS_STAT_TYPE_LINK)) == OS_STAT_TYPE_DIR;
}

// The worker's writes. 0 queued (or dropped on purpose); -1 the session is
// stopping; -2 the client did not read within the write wait.
int put(rdir_session_t *s, rdir::msg_queue &q, const char *data, u32 len, bool force = false)
{
    if (s->stop.load(std::memory_order_relaxed))
        return -1;
    const int r = q.write(data, len, (i64)s->lim.write_wait_ms, force);
    if (r == -2)
        LOGW("qbuf_write_timeout hqbuf_file failed\n");
    return r;
}

int putf(rdir_session_t *s, rdir::msg_queue &q, bool force, const char *fmt, ...) PL_PRINTF(4, 5);
int putf(rdir_session_t *s, rdir::msg_queue &q, bool force, const char *fmt, ...)
{
    char b[64];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(b, sizeof b, fmt, va);
    va_end(va);
    return put(s, q, b, (u32)n, force);
}

// Opens a folder of the session by its judged path. The open follows no
// link, and a path whose canonical form differs (a link swapped in since it
// was listed) is refused: the walk never leaves the tree it was given. The
// path is canonical already (the root, a checked folder or a name read from
// the disk added to one), so it is taken as it is: a name with a backslash
// or a blank at its end is entered like any other.
os_dir_t *open_folder(rdir_session_t *s, const std::string &path, verr_t *status)
{
    char canon[RDIR_ROOT_MAX];
    verror_t err{};
    const int fd = s->acc.open(s->acc.arg, path.c_str(), CHK_READ | rdir::CHK_AS_GIVEN,
                               O_RDONLY | O_DIRECTORY, 0, canon, sizeof canon, &err);
    if (fd < 0) {
        *status = err.code != 0 ? err.code : VERR_OPEN_FAILED;
        LOGD("opendir [%s] veno=%d %s\n", path.c_str(), *status, verror_msg(&err));
        return nullptr;
    }
    if (path != canon) {
        close(fd);
        *status = VERR_PERMISSION_DENIED;
        LOGW("opendir [%s] veno=%d moved to [%s]\n", path.c_str(), *status, canon);
        return nullptr;
    }
    os_dir_param_t p{};
    p.flags = s->reader_flags;
    p.path = path.c_str();
    p.hash_algo = s->hash_algo.empty() ? nullptr : s->hash_algo.c_str();
    p.hash_arg = s->hash_max;
    p.may_hash = s->acc.may_hash;
    p.may_hash_arg = s->acc.arg;
    os_dir_t *d = os_opendir_fd(fd, &p);
    if (d == nullptr) {
        *status = os_verr_get(errno);
        LOGD("opendir [%s] veno=%d %s\n", path.c_str(), *status, os_strerror(errno));
    }
    return d;
}

std::string escape_tab(const std::string &in)
{
    std::string out(str_escape_tab_imp(nullptr, 0, in.data(), in.size()), '\0');
    str_escape_tab_imp(out.data(), (u32)out.size(), in.data(), in.size());
    out.resize(strlen(out.c_str()));
    return out;
}

// The folder's path relative to the root: "" for the root, else "/a/b".
std::string rel_of(const rdir_session_t *s, const std::string &path)
{
    if (s->root == "/")
        return path == "/" ? "" : path;
    return path.substr(s->root.size());
}

// Whether e is listed (a file the caller may not reach was read for no
// content hash: may_hash).
bool shown(rdir_session_t *s, const std::string &folder, const std::string &rel, os_dirent_t *e)
{
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0)
        return false;
    if (s->acc.visible != nullptr && !s->acc.visible(s->acc.arg, folder.c_str(), e))
        return false;
    if (!rdir_entry_keep(s->filter, rel.c_str(), e->name, is_real_dir(e->stat),
                         (s->flags & RDIR_F_DEBUG) != 0))
        return false;
    return true;
}

// Message 1: one folder, streamed.
void librdir_cmd_lsdir(rdir_session_t *s, const char *path)
{
    LOGD("dir=%s\n", path);
    const std::string folder(path);
    const std::string rel = rel_of(s, folder);
    verr_t status = 0;
    rdir_line_t line{};
    os_dir_t *d = open_folder(s, folder, &status);
    if (d != nullptr) {
        errno = 0;
        while (os_dirent_t *e = os_readdir(d)) {
            if (s->stop.load(std::memory_order_relaxed))
                break;
            if (!shown(s, folder, rel, e))
                continue;
            line.len = 0;
            if (rdir_format_entry(e, s->acc.admin, &line) < 0) {
                status = VERR_NO_MEMORY;
                break;
            }
            const int r = put(s, is_real_dir(e->stat) ? *s->dirs : *s->files, line.data, line.len);
            if (r == -1)
                break;
            if (r == -2) {
                status = VERR_TIMEOUT;
                break;
            }
            errno = 0;
        }
        if (status == 0 && errno != 0) {
            status = os_verr_get(errno);
            LOGD("os_readdir [%s] veno=%d %s\n", path, status, os_strerror(errno));
        }
        os_closedir(d);
    }
    rdir_line_free(&line);
    putf(s, *s->files, true, "\r%d", status);
    putf(s, *s->dirs, true, "\r%d", status);
}

// A kept entry of the folder being sorted: its name, then its record line.
struct kept {
    const char *text;
    u32 name_len;
    u32 line_len;
    bool dir;
};

// Message 2: the whole tree, breadth first, each folder's directories and
// then its other entries by name. A sorted folder is held whole, so its
// entries are bounded by settings, in number and, with the folders waiting,
// in the memory they take: their blocks, counted before they are allocated.
void librdir_cmd_lsdir2(rdir_session_t *s)
{
    LOGD("==>\n");
    rdir::tally walk(s->mem.get(), s->lim.max_walk_bytes, "rdir.max_walk_bytes");
    rdir::path_fifo todo(&walk);
    rdir::text_blocks texts(&walk);
    rdir::held_vec<kept> ents(&walk);
    u64 dropped = 0;
    int r = 0;
    if (const char *why = todo.push(s->root, 0)) {
        LOGW("[%s] not held: %s\n", s->root.c_str(), why);
        r = putf(s, *s->files, false, "O /\nR %d\r", VERR_TOO_MUCH_DATA);
    }
    rdir_line_t line{};
    std::string cur, l;
    u32 depth = 0;
    while (r == 0 && todo.pop(cur, &depth)) {
        const std::string rel = rel_of(s, cur);
        // The path travels in the tab form: a folder name with a newline or
        // a carriage return cannot end the line early.
        std::string enter = "O " + escape_tab(rel.empty() ? std::string("/") : rel) + "\n";
        if ((r = put(s, *s->files, enter.data(), (u32)enter.size())) != 0)
            break;
        if (depth > s->lim.max_depth) {
            LOGW("[%s] deeper than max_depth=%u\n", cur.c_str(), s->lim.max_depth);
            r = putf(s, *s->files, false, "R %d\r", VERR_OUT_OF_RANGE);
            continue;
        }
        verr_t status = 0;
        os_dir_t *d = open_folder(s, cur, &status);
        if (d == nullptr) {
            r = putf(s, *s->files, false, "R %d\r", status);
            continue;
        }
        u64 count = 0;
        errno = 0;
        while (os_dirent_t *e = os_readdir(d)) {
            if (s->stop.load(std::memory_order_relaxed)) {
                r = -1;
                break;
            }
            if (!shown(s, cur, rel, e)) {
                errno = 0;
                continue;
            }
            if (++count > s->lim.max_dir_entries) {
                status = VERR_TOO_MUCH_DATA;
                LOGW("[%s] more than max_dir_entries=%u\n", cur.c_str(), s->lim.max_dir_entries);
                break;
            }
            line.len = 0;
            if (rdir_format_entry(e, s->acc.admin, &line) < 0) {
                status = VERR_NO_MEMORY;
                break;
            }
            const size_t nlen = strlen(e->name);
            const char *why = ents.room(1);
            const char *text =
                why == nullptr ? texts.add(e->name, nlen, line.data, line.len, &why) : nullptr;
            if (text == nullptr) {
                status = VERR_TOO_MUCH_DATA;
                LOGW("[%s] not held: more than %s\n", cur.c_str(), why);
                break;
            }
            const kept k = {text, (u32)nlen, line.len, is_real_dir(e->stat)};
            ents.append(&k, 1);
            errno = 0;
        }
        if (status == 0 && r == 0 && errno != 0) {
            status = os_verr_get(errno);
            LOGD("os_readdir [%s] veno=%d %s\n", cur.c_str(), status, os_strerror(errno));
        }
        os_closedir(d);
        if (r != 0)
            break;
        if (status == VERR_TOO_MUCH_DATA || status == VERR_NO_MEMORY) {
            // Nothing of a folder that cannot be held is shown.
            texts.clear();
            ents.clear(64u << 10);
            r = putf(s, *s->files, false, "R %d\r", status);
            continue;
        }
        auto name = [](const kept &k) { return std::string_view(k.text, k.name_len); };
        std::sort(ents.data(), ents.data() + ents.size(), [&](const kept &a, const kept &b) {
            return a.dir != b.dir ? a.dir > b.dir : name(a) < name(b);
        });
        for (size_t i = 0; i < ents.size() && r == 0; i++) {
            const kept &k = ents.data()[i];
            l.assign(k.dir ? "D " : "F ");
            l.append(k.text + k.name_len, k.line_len);
            if ((r = put(s, *s->files, l.data(), (u32)l.size())) != 0 || !k.dir)
                continue;
            const std::string_view n = name(k);
            if (todo.size() >= s->lim.max_pending_dirs) {
                LOGW("drop_long_dir=[%s/%.*s] max_pending_dirs=%u\n", cur.c_str(), (int)n.size(),
                     n.data(), s->lim.max_pending_dirs);
                dropped++;
                continue;
            }
            std::string child = rdir::join(cur, std::string(n).c_str());
            if (child.size() >= RDIR_ROOT_MAX) {
                LOGW("drop_long_dir=[%s/%.*s]\n", cur.c_str(), (int)n.size(), n.data());
                dropped++;
                continue;
            }
            if (const char *why = todo.push(child, depth + 1)) {
                LOGW("drop_long_dir=[%s] more than %s\n", child.c_str(), why);
                dropped++;
            }
        }
        // The texts go back at once; a small index serves the next folder.
        texts.clear();
        ents.clear(64u << 10);
        if (r == 0)
            r = putf(s, *s->files, false, "E %d\r", status);
    }
    rdir_line_free(&line);
    if (r == -1) // stopping: nobody reads any more
        return;
    if (r == -2) {
        // The client stopped reading: the walk ends with the status in place
        // of the count, and the end lines pass the limit.
        putf(s, *s->files, true, "X %d\r", VERR_TIMEOUT);
    } else {
        putf(s, *s->files, true, "X %" PRIu64 "\r", dropped);
    }
    put(s, *s->files, "\r", 1, true);
    LOGD("<==\n");
}

void msg_proc(u32 cmd, void *data, cmder_state_t *state)
{
    auto *s = static_cast<rdir_session_t *>(state->user);
    const char *text = static_cast<const char *>(data);
    pl_why_t why;
    const bool whole = pl_worker_edge("the listing's worker", &why, [&] {
        switch (cmd) {
        case MSG_LSDIR:
            if (text != nullptr)
                librdir_cmd_lsdir(s, text);
            break;
        case MSG_LSDIR2:
            librdir_cmd_lsdir2(s);
            break;
        default:
            LOGE("invalid cmd=%u\n", cmd);
        }
    });
    if (whole)
        return;
    // Out of memory mid-listing: the reader learns the end with its status
    // (the lines pass the limit), and the log says why, for no answer does.
    LOGE("[%s] %s\n", s->root.c_str(), why.text);
    (void)pl_nothrow(0, [&] {
        if (cmd == MSG_LSDIR2) {
            putf(s, *s->files, true, "X %d\r", VERR_NO_MEMORY);
            put(s, *s->files, "\r", 1, true);
        } else {
            putf(s, *s->files, true, "\r%d", VERR_NO_MEMORY);
            putf(s, *s->dirs, true, "\r%d", VERR_NO_MEMORY);
        }
        return 0;
    });
}

void destroy(rdir_session_t *s)
{
    if (s == nullptr)
        return;
    s->stop.store(1);
    if (s->files)
        s->files->stop();
    if (s->dirs)
        s->dirs->stop();
    // The join: whatever the worker was doing has ended before anything of
    // the session is freed.
    cmder_exit(s->worker);
    s->worker = nullptr;
    rdir_filter_free(s->filter);
    delete s;
}

// A listing refused for the memory the listings hold, naming the setting.
void refuse_memory(const char *why, const char *user, verror_t *err)
{
    rdir_limits_t l;
    rdir_limits_get(&l);
    if (strcmp(why, "rdir.user_bytes") == 0)
        VERROR_SET(err, VERR_NO_MEMORY,
                   "the listings of user %s hold their share of memory (rdir.user_bytes=%u)", user,
                   l.user_bytes);
    else if (strcmp(why, "rdir.admin_reserve") == 0)
        VERROR_SET(err, VERR_NO_MEMORY,
                   "the listings hold all memory outside the part kept for users with the shell "
                   "right (rdir.total_bytes=%u, rdir.admin_reserve=%u)",
                   l.total_bytes, l.admin_reserve);
    else
        VERROR_SET(err, VERR_NO_MEMORY, "the listings hold all their memory (%s=%u)", why,
                   l.total_bytes);
    LOGW("listing refused: %s\n", verror_msg(err));
}

} // namespace

rdir_session_t *librdir_open(const char *root, const rdir_param_t *p, const rdir_access_t *acc,
                             verror_t *err)
{
    verror_clear(err);
    if (root == nullptr || p == nullptr || acc == nullptr || acc->open == nullptr ||
        acc->check == nullptr) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "invalid argument");
        return nullptr;
    }
    LOGD("dir=[%s] flag=%d hash_max_size=%d hash_algo=[%s] FIL=[%s] FEL=[%s] DIL=[%s] DEL=[%s]\n",
         root, (int)p->flags, p->hash_max, p->hash_algo ? p->hash_algo : "", p->fil ? p->fil : "",
         p->fel ? p->fel : "", p->dil ? p->dil : "", p->del ? p->del : "");
    char canon[RDIR_ROOT_MAX];
    // The root is judged and tried as a folder now, so a refusal reaches the
    // client with the open.
    const int fd =
        acc->open(acc->arg, root, CHK_READ, O_RDONLY | O_DIRECTORY, 0, canon, sizeof canon, err);
    if (fd < 0)
        return nullptr;
    close(fd);
    const bool admin = acc->admin != 0;
    const std::string user = acc->user != nullptr ? acc->user : "";
    {
        // The first block of each queue must fit the shares now.
        rdir_limits_t l;
        rdir_limits_get(&l);
        rdir::tally probe(user, admin);
        const u64 block = rdir::msg_queue::block_for(l.queue_bytes);
        if (const char *why = probe.take(2 * rdir::alloc_cost(block))) {
            refuse_memory(why, user.c_str(), err);
            return nullptr;
        }
    }
    rdir_session_t *s = pl_nothrow<rdir_session_t *>(nullptr, [&] {
        // Held until whole: a throw below frees what was built.
        auto n = std::make_unique<rdir_session_t>();
        n->root = canon;
        while (n->root.size() > 1 && n->root.back() == '/')
            n->root.pop_back();
        rdir_limits_get(&n->lim);
        n->flags = p->flags;
        n->reader_flags = reader_flags_of(p->flags);
        n->wait_ms = p->wait_ms != 0 ? p->wait_ms : RDIR_WAIT_DEF;
        n->wait_ms = std::min(n->wait_ms, n->lim.read_wait_max_ms);
        n->hash_algo = p->hash_algo != nullptr ? p->hash_algo : "";
        n->hash_max = p->hash_max;
        n->acc = *acc;
        n->mem = std::make_unique<rdir::tally>(user, admin);
        n->files = std::make_unique<rdir::msg_queue>(n->lim.queue_bytes, n->mem.get());
        n->dirs = std::make_unique<rdir::msg_queue>(n->lim.queue_bytes, n->mem.get());
        return n.release();
    });
    if (s == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, "no memory for a listing session");
        return nullptr;
    }
    s->filter = rdir_filter_new(p->fil, p->fel, p->dil, p->del);
    cmder_param_t cp{};
    cp.user = s;
    cp.name = "rdir_cmder";
    cp.timer_interval_ms = 1000;
    cp.queue_limit = 1024;
    cp.msg_proc = msg_proc;
    errno = ENOMEM;
    if (s->filter != nullptr)
        s->worker = cmder_init(&cp);
    if (s->worker == nullptr || cmder_wait_ready(s->worker, 5000) != 0) {
        const int e = s->worker == nullptr && errno != 0 ? errno : EAGAIN;
        VERROR_SET(err, VERR_NO_MEMORY, "cannot start the listing worker: %s",
                   strerrordesc_np(e) != nullptr ? strerrordesc_np(e) : "no thread");
        destroy(s);
        return nullptr;
    }
    const int r = (s->flags & RDIR_F_TREE)
                      ? librdir_enum_dir2(s, s->root.c_str())
                      : cmder_post_msg3(s->worker, MSG_LSDIR, s->root.c_str(), nullptr, 1000);
    if (r != 0) {
        VERROR_SET(err, VERR_NO_MEMORY, "cmder_post_msg3 failed");
        destroy(s);
        return nullptr;
    }
    return s;
}

int librdir_enum_dir(rdir_session_t *s, const char *dir, verror_t *err)
{
    verror_clear(err);
    char canon[RDIR_ROOT_MAX];
    if (dir == nullptr || !s->acc.check(s->acc.arg, dir, CHK_READ, canon, sizeof canon, err) ||
        !rdir::within(s->root, canon)) {
        LOGD("[%s] not below [%s] or refused\n", dir ? dir : "", s->root.c_str());
        // The refusal's own text, copied first: it lives in err.
        char why[256];
        snprintf(why, sizeof why, "%s",
                 err->code != 0 ? verror_msg(err) : "folder outside the listing's root");
        VERROR_SET(err, VERR_INVALID_PARAMETER, "%s", why);
        return VERR_INVALID_PARAMETER;
    }
    const int posted = cmder_post_msg3(s->worker, MSG_LSDIR, canon, nullptr, 1000);
    if (posted == -4) {
        VERROR_SET(err, VERR_NO_MEMORY, "no memory to hand the folder to the listing's worker");
        return VERR_NO_MEMORY;
    }
    if (posted != 0) {
        LOGE("cmder_post_msg3 failed\n");
        VERROR_SET(err, VERR_NO_MEMORY, "cmder_post_msg3 failed");
        return VERR_NO_MEMORY;
    }
    return 0;
}

int librdir_enum_dir2(rdir_session_t *s, const char *root)
{
    if (cmder_post_msg3(s->worker, MSG_LSDIR2, root, nullptr, 1000) != 0) {
        LOGE("cmder_post_msg3 failed\n");
        return -1;
    }
    return 0;
}

namespace
{

bool starts_cr(std::string_view m)
{
    return !m.empty() && m[0] == '\r';
}

// From one queue after a leading byte: the count with it, 0, or overflow.
int read_one(rdir::msg_queue &q, char tag, char *out, u32 size, i64 wait, u8 *end)
{
    bool stopped = false;
    const int n = q.read(out + 1, size - 1, wait, starts_cr, &stopped);
    if (n < 0)
        return VERR_BUFFER_OVERFLOW;
    if (n == 0)
        return 0;
    out[0] = tag;
    if (stopped)
        *end = 1;
    return n + 1;
}

} // namespace

int librdir_read_item_list1(rdir_session_t *s, char *out, u32 size)
{
    if (s == nullptr || out == nullptr || size < 2)
        return VERR_BUFFER_OVERFLOW;
    if (s->flags & RDIR_F_TREE)
        return VERR_INVALID_STATE;
    const u64 deadline = os_clock_ms() + s->wait_ms;
    if (s->files_end && s->dirs_end)
        s->files_end = s->dirs_end = 0;
    for (;;) {
        int n = 0;
        if (!s->files_end && (n = read_one(*s->files, 'F', out, size, 0, &s->files_end)) != 0)
            return n;
        if (!s->dirs_end && (n = read_one(*s->dirs, 'D', out, size, 0, &s->dirs_end)) != 0)
            return n;
        const u64 now = os_clock_ms();
        if (now >= deadline || (s->files_end && s->dirs_end)) {
            LOGD("readdir data timeout=%u\n", s->wait_ms);
            return 0;
        }
        // The files queue always gets its end line first: wait on it.
        const i64 step = std::min<i64>((i64)(deadline - now), 500);
        if (!s->files_end)
            n = read_one(*s->files, 'F', out, size, step, &s->files_end);
        else
            n = read_one(*s->dirs, 'D', out, size, step, &s->dirs_end);
        if (n != 0)
            return n;
    }
}

int librdir_read_item_list2(rdir_session_t *s, char *out, u32 size)
{
    if (s == nullptr || out == nullptr || size < 2)
        return VERR_BUFFER_OVERFLOW;
    if (!(s->flags & RDIR_F_TREE))
        return VERR_INVALID_STATE;
    bool stopped = false;
    const int n = s->files->read(out, size, s->wait_ms, starts_cr, &stopped);
    if (n < 0)
        return VERR_BUFFER_OVERFLOW;
    if (n == 0)
        LOGD("readdir data timeout=%u\n", s->wait_ms);
    return n;
}

int librdir_read_item_list(rdir_session_t *s, char *out, u32 size)
{
    if (s == nullptr)
        return VERR_BUFFER_OVERFLOW;
    return (s->flags & RDIR_F_TREE) ? librdir_read_item_list2(s, out, size)
                                    : librdir_read_item_list1(s, out, size);
}

int librdir_close(rdir_session_t *s)
{
    destroy(s);
    return 0;
}

const char *librdir_root(const rdir_session_t *s)
{
    return s->root.c_str();
}
