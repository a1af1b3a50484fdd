// Settings, the entry filter, the record formatter and the open text.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_sep_val.h"
#include "librdir/rdir.h"

namespace
{

constexpr int k_nlimits = 14;

struct limits_atomic {
    std::atomic<u32> v[k_nlimits];
    limits_atomic()
    {
        const u32 *d = reinterpret_cast<const u32 *>(&k_defaults_ref());
        for (int i = 0; i < k_nlimits; i++)
            v[i].store(d[i]);
    }
    static const rdir_limits_t &k_defaults_ref();
};

const rdir_limits_t k_defaults = {
    RDIR_MAX_DEPTH_DEF,          RDIR_MAX_DIR_ENTRIES_DEF,  RDIR_MAX_PENDING_DIRS_DEF,
    RDIR_QUEUE_BYTES_DEF,        RDIR_WRITE_WAIT_DEF,       RDIR_READ_WAIT_MAX_DEF,
    RDIR_CLOSE_WAIT_DEF,         RDIR_MFILE_BUF_MAX_DEF,    RDIR_MAX_WALK_BYTES_DEF,
    RDIR_TOTAL_BYTES_DEF,        RDIR_USER_BYTES_DEF,       RDIR_ADMIN_RESERVE_DEF,
    RDIR_REMOVE_MAX_ENTRIES_DEF, RDIR_REMOVE_MAX_DEPTH_DEF,
};

const rdir_limits_t &limits_atomic::k_defaults_ref()
{
    return k_defaults;
}

static_assert(sizeof(rdir_limits_t) == k_nlimits * sizeof(u32), "one word per setting");

limits_atomic &limits()
{
    static limits_atomic l;
    return l;
}

} // namespace

void rdir_limits_get(rdir_limits_t *out)
{
    u32 *d = reinterpret_cast<u32 *>(out);
    for (int i = 0; i < k_nlimits; i++)
        d[i] = limits().v[i].load(std::memory_order_relaxed);
}

void rdir_limits_set(const rdir_limits_t *in)
{
    const u32 *s = reinterpret_cast<const u32 *>(in);
    for (int i = 0; i < k_nlimits; i++)
        if (s[i] != 0)
            limits().v[i].store(s[i], std::memory_order_relaxed);
}

void rdir_limits_store(const rdir_limits_t *in)
{
    const u32 *s = reinterpret_cast<const u32 *>(in);
    for (int i = 0; i < k_nlimits; i++)
        limits().v[i].store(s[i], std::memory_order_relaxed);
}

void rdir_limits_reset(void)
{
    const u32 *d = reinterpret_cast<const u32 *>(&k_defaults);
    for (int i = 0; i < k_nlimits; i++)
        limits().v[i].store(d[i], std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Filter

struct rdir_filter_t {
    std::vector<std::string> inc[2], exc[2]; // [0] files, [1] directories
    u32 mode[2] = {0, 0};
};

namespace
{

void split_rules(const char *text, std::vector<std::string> &out)
{
    if (text == nullptr)
        return;
    const char *p = text;
    while (*p != '\0') {
        const char *t = strchr(p, '\t');
        const size_t n = t != nullptr ? (size_t)(t - p) : strlen(p);
        if (n != 0)
            out.emplace_back(p, n);
        p += n;
        if (*p == '\t')
            p++;
    }
}

} // namespace

rdir_filter_t *rdir_filter_new(const char *fil, const char *fel, const char *dil, const char *del)
{
    return pl_nothrow<rdir_filter_t *>(nullptr, [&] {
        auto *f = new rdir_filter_t;
        split_rules(fil, f->inc[0]);
        split_rules(fel, f->exc[0]);
        split_rules(dil, f->inc[1]);
        split_rules(del, f->exc[1]);
        for (int k = 0; k < 2; k++)
            f->mode[k] = (f->inc[k].empty() ? 0u : 1u) | (f->exc[k].empty() ? 0u : 2u);
        return f;
    });
}

void rdir_filter_free(rdir_filter_t *f)
{
    delete f;
}

int rdir_entry_keep(const rdir_filter_t *f, const char *rel_dir, const char *name, int is_dir,
                    int debug)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    if (f == nullptr)
        return 1;
    const int k = is_dir ? 1 : 0;
    const u32 mode = f->mode[k];
    if (mode == 0)
        return 1;
    return pl_nothrow(1, [&] {
        std::string path = std::string(rel_dir) + "/" + name + (is_dir ? "/" : "");
        for (char &c : path)
            if (c == '\\')
                c = '/';
        const char *kind = is_dir ? "dir" : "file";
        if (mode & 2) {
            for (const std::string &r : f->exc[k]) {
                // An excluded folder takes what lies below it; its parents
                // stay (a rule never drops the folders leading to it).
                if (is_dir && str_istarts_with(path.c_str(), r.c_str())) {
                    if (debug)
                        LOGI("[%s] E_istartwith rule=[%s] path=[%s]\n", kind, r.c_str(),
                             path.c_str());
                    if (debug)
                        LOGI("[%s] X_drop path=[%s]\n", kind, path.c_str());
                    return 0;
                }
                if (pl_glob_imatch_list(path.c_str(), r.c_str())) {
                    if (debug) {
                        LOGI("[%s] E_imatch path=[%s] rule=[%s]\n", kind, path.c_str(), r.c_str());
                        LOGI("[%s] X_drop path=[%s]\n", kind, path.c_str());
                    }
                    return 0;
                }
            }
            if (debug && (mode & 1) == 0)
                LOGI("[%s] E_need path=[%s]\n", kind, path.c_str());
            if ((mode & 1) == 0)
                return 1;
        }
        for (const std::string &r : f->inc[k]) {
            // The folders leading to an included path are kept.
            if (is_dir && str_istarts_with(r.c_str(), path.c_str())) {
                if (debug) {
                    LOGI("[%s] I_istartwith rule=[%s] path=[%s]\n", kind, r.c_str(), path.c_str());
                    LOGI("[%s] D_need path=[%s]\n", kind, path.c_str());
                }
                return 1;
            }
            if (pl_glob_imatch_list(path.c_str(), r.c_str())) {
                if (debug) {
                    LOGI("[%s] I_imatch path=[%s] rule=[%s]\n", kind, path.c_str(), r.c_str());
                    LOGI("[%s] D_need path=[%s]\n", kind, path.c_str());
                }
                return 1;
            }
        }
        if (debug)
            LOGI("[%s] I_drop path=[%s]\n", kind, path.c_str());
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Record

namespace
{

bool put(rdir_line_t *l, const char *s, size_t n)
{
    if ((size_t)l->len + n + 1 > l->cap) {
        size_t cap = l->cap != 0 ? l->cap : 1024;
        while (cap < (size_t)l->len + n + 1)
            cap *= 2;
        if (cap > 0xFFFFFFFFu)
            return false;
        char *p = static_cast<char *>(realloc(l->data, cap));
        if (p == nullptr)
            return false;
        l->data = p;
        l->cap = (u32)cap;
    }
    memcpy(l->data + l->len, s, n);
    l->len += (u32)n;
    l->data[l->len] = '\0';
    return true;
}

bool put_escaped(rdir_line_t *l, const char *s, size_t n)
{
    if (n == 0)
        return true;
    const size_t need = str_escape_tab_imp(nullptr, 0, s, n); // NUL included
    if ((size_t)l->len + need > l->cap && !put(l, "", 0))
        return false;
    std::string tmp(need, '\0');
    str_escape_tab_imp(tmp.data(), (u32)need, s, n);
    return put(l, tmp.data(), strlen(tmp.c_str()));
}

// Only "user." attribute lines.
std::string user_xattrs(const char *text)
{
    std::string out;
    const char *p = text;
    while (*p != '\0') {
        const char *nl = strchr(p, '\n');
        const size_t n = nl != nullptr ? (size_t)(nl - p) + 1 : strlen(p);
        if (strncmp(p, "user.", 5) == 0)
            out.append(p, n);
        p += n;
    }
    return out;
}

} // namespace

int rdir_format_entry(const os_dirent_t *e, int admin, rdir_line_t *out)
{
    return pl_nothrow(-1, [&] {
        const u32 start = out->len;
        const os_stat_t &s = e->stat;
        const bool link = (s.type & OS_STAT_TYPE_LINK) != 0;
        u32 mode2 = 0x80;
        if (s.type & OS_STAT_TYPE_WINATTR)
            mode2 = (s.type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DIR ? 0x1EDu : 0x1A4u;
        char nums[512];
        const int n = snprintf(nums, sizeof nums,
                               "\t%x\t%x\t%x\t%" PRId64 "\t%" PRIx64 "\t%" PRIx64 "\t%" PRIx64
                               "\t%u\t%u\t%" PRIu64 "\t%" PRIx64 "\t%" PRIx64 "\t%" PRIx64 "\t",
                               s.type, s.mode, mode2, link ? (i64)0 : (i64)s.size, (u64)s.ctime.sec,
                               (u64)s.mtime.sec, (u64)s.atime.sec, s.uid, s.gid, s.nlink,
                               s.reserved, s.ino, s.dev);
        std::string xattr;
        if (e->xattr != nullptr)
            xattr = admin ? std::string(e->xattr) : user_xattrs(e->xattr);
        const bool ok =
            put_escaped(out, e->name, strnlen(e->name, sizeof e->name)) && put(out, "\t", 1) &&
            put_escaped(out, e->link_target, strnlen(e->link_target, sizeof e->link_target)) &&
            put(out, nums, (size_t)n) && put_escaped(out, xattr.data(), xattr.size()) &&
            put(out, "\t", 1) && put(out, e->hash, strnlen(e->hash, sizeof e->hash)) &&
            put(out, "\n", 1);
        if (!ok) {
            out->len = start;
            if (out->data != nullptr)
                out->data[start] = '\0';
            return -1;
        }
        return (int)(out->len - start);
    });
}

void rdir_line_free(rdir_line_t *l)
{
    free(l->data);
    l->data = nullptr;
    l->len = l->cap = 0;
}

int rdir_parse_open_text(char *text, rdir_open_text_t *out)
{
    *out = {};
    char *root = nullptr, *fil = nullptr, *fel = nullptr, *dil = nullptr, *del = nullptr,
         *unused = nullptr, *algo = nullptr;
    u32 flags = 0;
    i32 wait = 0, hash_max = 0;
    errno = 0;
    const int r =
        str_scanf_sep_val(text, "\t", 0, "estr|x32|int|estr|estr|estr|estr|estr|str|int", &root,
                          &flags, &wait, &fil, &fel, &dil, &del, &unused, &algo, &hash_max);
    // No memory to read it: errno says so to the caller.
    if (r < 0 && errno == ENOMEM)
        return -1;
    if (r < 8) {
        LOGE("ret=%d error: ret<%d\n", r, 8);
        return -1;
    }
    out->root = root;
    out->p.flags = flags;
    out->p.wait_ms = wait > 0 ? (u32)wait : 0;
    out->p.fil = fil;
    out->p.fel = fel;
    out->p.dil = dil;
    out->p.del = del;
    out->p.hash_algo = r > 8 ? algo : nullptr;
    out->p.hash_max = r > 9 ? hash_max : -1;
    return r;
}
