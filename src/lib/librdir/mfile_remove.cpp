// The multi-file lists that remove: entries one by one (list 4), the plain
// entries of the base folder (list 5) and the sync list (8), whose items
// remove trees (D) and entries (F) and make folders (C).
//
// A list is one request. Before its first effect every item is judged by the
// rules and the secrets: a tree is walked by descriptors that follow no link
// and that cross mount points, and each of its entries is judged by what the
// walk learned of it (its path, its type and identity from the listing, its
// folder's identity; a folder as one that is removed) and recorded by that
// identity.
// A refusal of any item stops the list there: nothing is carried out, the
// refused items answer their refusal and every other item VERR_CANCELLED.
// Otherwise the items are carried out in order, each seeing what the items
// before it did: once an earlier item has made a folder, or removed a folder
// or a link (which may change where a later name leads, or what a tree
// holds), a later item is judged again at its turn, against what is there
// then. What an item meets (a missing name, a folder not empty, a mount
// point, a bad name, a bound) is its own answer, and the list goes on.
//
// The effects touch only what was judged: each entry is checked at its *at
// call against the identity it was judged with, so an entry that appeared or
// changed since stays (and so does its folder, which is then not empty).
//
// An item names its entry as every list names what it reads, makes or
// links: the base joined with the item's unescaped name, cleaned as a typed
// path (a backslash is a separator, blanks at the ends go), so a name one
// list made is the name another removes. The judgement hands back the
// canonical path of that form, and the effect is made there and nowhere else.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "liblog/log.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_dir.h"
#include "mfile_internal.h"
#include "rdir_internal.h"

namespace mfile
{
namespace
{

using rdir::CHK_AS_GIVEN;
using rdir::CHK_LEXICAL;
using rdir::CHK_MOVE;
using rdir::CHK_NOFOLLOW;
using rdir::CHK_READ;
using rdir::CHK_WRITE;

// The check of an item's name: the entry itself, and a folder as one that
// goes (never one above a secret).
constexpr u32 CHK_GONE = CHK_READ | CHK_WRITE | CHK_NOFOLLOW | CHK_MOVE;
// An entry a walk found, below a judged folder: canonical as it stands. A
// plain file is never on the way to anything, so only a folder or a link is
// judged as one whose removal moves what lies below it.
constexpr u32 CHK_FOUND = CHK_READ | CHK_WRITE | CHK_NOFOLLOW | CHK_AS_GIVEN | CHK_LEXICAL;

// A judgement's failure that refuses (the rules, the secrets, the rights),
// as against one the name meets by itself (too long, a loop, no memory).
bool refusal(verr_t st)
{
    return st == VERR_PERMISSION_DENIED || st == VERR_WRITE_PROTECT;
}

// A descriptor closed when the scope ends.
struct fd_t {
    int fd;
    explicit fd_t(int f) : fd(f) {}
    fd_t(const fd_t &) = delete;
    fd_t &operator=(const fd_t &) = delete;
    ~fd_t()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A judged entry. The records sit in one block that moves as it grows: they
// are reached by index, never by pointer.
struct rec_t {
    u64 dev;
    u64 ino;
    u32 name_off; // in the names block, where it ends with a NUL
    u32 name_len;
    u32 kids; // a folder: its entries are the records [kids, kids_end)
    u32 kids_end;
    verr_t status; // a list 5 entry: its answer when refused or kept
    u8 dir;
    u8 link;
    u8 keep;    // not judged whole (changed meanwhile, unreadable): left alone
    u8 refused; // a list 5 entry the judgement refused
};

bool same(const struct stat &st, const rec_t &r)
{
    return (u64)st.st_dev == r.dev && (u64)st.st_ino == r.ino;
}

// Whether the listing of the folder open at fd gives each entry the inode
// number its stat gives. Others (vfat, overlayfs, FUSE, btrfs's subvolumes)
// may not: their entries are looked at.
bool listing_tells_inodes(int fd)
{
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0)
        return false;
    switch ((unsigned long)sf.f_type) {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC: // ext2 and ext3 alike
    case XFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// What a folder's listing tells of an entry (inode ino, type type) of the
// folder whose device is dev, on a file system whose listing tells inodes:
// its type and its inode number, for a record; false when it does not tell.
// A mount point shows what lies beneath it here: its judgement learns what
// is mounted there (judge_found).
bool listed(u64 ino, unsigned char type, bool tells, u64 dev, struct stat *st)
{
    if (!tells || type == DT_UNKNOWN)
        return false;
    *st = {};
    st->st_dev = (dev_t)dev;
    st->st_ino = (ino_t)ino;
    st->st_mode = DTTOIF(type);
    return true;
}

// The bytes a walk reads a folder's listing into at a time.
constexpr size_t k_listing = 32768;

rdir_limits_t limits_now()
{
    rdir_limits_t l;
    rdir_limits_get(&l);
    return l;
}

// What one list holds from its judgement to its end: the entries judged,
// counted in the user's share of listing memory and bounded as a tree
// listing's walk is, and in number. The bounds are the settings as they are
// when the list begins, so a change reaches the sessions already open.
struct judged_t {
    mfile_session_t *s;
    const rdir_limits_t lim;
    rdir::tally mem;
    rdir::held_vec<rec_t> recs;
    rdir::held_vec<char> names;
    u64 entries = 0;
    bool told = false; // the answer for a bound is logged once
    os_dirent_t probe{};
    std::unique_ptr<char, void (*)(void *)> listing{nullptr, free}; // k_listing bytes
    // Whether the listings of the device last asked about tell inodes.
    u64 tells_dev = 0;
    bool tells_known = false, tells = false;

    explicit judged_t(mfile_session_t *ss)
        : s(ss), lim(limits_now()), mem(ss->mem.get(), lim.max_walk_bytes, "rdir.max_walk_bytes"),
          recs(&mem), names(&mem)
    {
    }
    judged_t(const judged_t &) = delete;
    judged_t &operator=(const judged_t &) = delete;

    // Whether the listing of the folder open at fd, of device dev, tells
    // each entry's inode: asked once for each device met in turn.
    bool listing_tells(int fd, u64 dev)
    {
        if (!tells_known || tells_dev != dev) {
            tells = listing_tells_inodes(fd);
            tells_dev = dev;
            tells_known = true;
        }
        return tells;
    }

    rec_t &at(u32 i) { return recs.data()[i]; }
    // Valid until the next record is added.
    const char *name_of(u32 i) { return names.data() + at(i).name_off; }

    // A record for the entry st describes: 0 with its index, or the refusal.
    verr_t add(const struct stat &st, const char *name, u32 *index)
    {
        if (++entries > lim.remove_max_entries) {
            if (!told)
                LOGW("user [%s]: a removal answers %d: its trees hold more than "
                     "rdir.remove_max_entries (%u) entries\n",
                     s->acc.user != nullptr ? s->acc.user : "", VERR_OUT_OF_RESOURCES,
                     lim.remove_max_entries);
            told = true;
            return VERR_OUT_OF_RESOURCES;
        }
        const size_t n = strlen(name);
        const char *why = recs.room(1);
        if (why == nullptr)
            why = names.room(n + 1);
        if (why == nullptr && (recs.size() >= 0xFFFFFFFFu || names.size() + n >= 0xFFFFFFFFu))
            why = "the record's numbers";
        if (why != nullptr) {
            if (!told)
                LOGW("user [%s]: a removal answers %d: the entries it judges do not fit %s\n",
                     s->acc.user != nullptr ? s->acc.user : "", VERR_NO_MEMORY, why);
            told = true;
            return VERR_NO_MEMORY;
        }
        rec_t r{};
        r.dev = (u64)st.st_dev;
        r.ino = (u64)st.st_ino;
        r.name_off = (u32)names.size();
        r.name_len = (u32)n;
        r.dir = S_ISDIR(st.st_mode) ? 1 : 0;
        r.link = S_ISLNK(st.st_mode) ? 1 : 0;
        names.append(name, n + 1);
        *index = (u32)recs.size();
        recs.append(&r, 1);
        return 0;
    }

    // A plain file the user may not reach, by the identity the effect
    // checks (the path check judged the path): a removal of it is refused.
    bool sealed(const struct stat &st)
    {
        if (!S_ISREG(st.st_mode) || s->acc.sealed == nullptr)
            return false;
        probe.stat.mode = (u32)st.st_mode;
        probe.stat.dev = (u64)st.st_dev;
        probe.stat.ino = (u64)st.st_ino;
        return s->acc.sealed(s->acc.arg, &probe) != 0;
    }
};

// An entry as the judgement tells kinds apart (a folder, a link, any
// other), from its record.
struct stat stat_of(const rec_t &r)
{
    struct stat st = {};
    st.st_dev = (dev_t)r.dev;
    st.st_ino = (ino_t)r.ino;
    st.st_mode = r.dir ? S_IFDIR : r.link ? S_IFLNK : S_IFREG;
    return st;
}

// What the judgement of an entry a walk found says.
enum class found_t { judged, refused, failed };

// The entry of record k, which a walk found at path in the folder dir_st:
// judged by what the walk learned of both (looked: on the look taken for an
// entry before it in the same folder). At a mount point the record becomes
// what is mounted there, which no rename or removal takes from its name
// while it is mounted. refused: *why the refusal; failed: the path itself
// cannot be judged (too long), *why says why.
found_t judge_found(judged_t &j, const std::string &path, u32 k, const struct stat &dir_st,
                    int dir_fd, bool looked, verr_t *why)
{
    mfile_session_t *s = j.s;
    struct stat st = stat_of(j.at(k));
    verror_t err{};
    const u32 chk = CHK_FOUND | (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? CHK_MOVE : 0);
    if (!s->acc.found(s->acc.arg, path.c_str(), chk, &st, &dir_st, dir_fd, looked ? 1 : 0, &err)) {
        *why = err.code != 0 ? err.code : VERR_PERMISSION_DENIED;
        return refusal(*why) ? found_t::refused : found_t::failed;
    }
    rec_t &r = j.at(k);
    r.dev = (u64)st.st_dev;
    r.ino = (u64)st.st_ino;
    r.dir = S_ISDIR(st.st_mode) ? 1 : 0;
    r.link = S_ISLNK(st.st_mode) ? 1 : 0;
    return found_t::judged;
}

void keep(judged_t &j, u32 i, verr_t why, verr_t *left)
{
    j.at(i).keep = 1;
    if (*left == 0)
        *left = why;
}

// A folder a walk holds open: its record, its descriptor, the record of its
// next entry, and the length of its path (a judgement) or the first failure
// below it (an effect). The walks keep these on the heap: a tree's depth is
// a setting, a worker's stack is small.
struct frame_t {
    u32 rec;
    int fd;
    u32 next;
    size_t len;
    verr_t first;
};

// The folders open when a walk ends, closed.
struct frames_t {
    std::vector<frame_t> v;
    frames_t() = default;
    frames_t(const frames_t &) = delete;
    frames_t &operator=(const frames_t &) = delete;
    ~frames_t()
    {
        for (const frame_t &f : v)
            if (f.fd >= 0)
                close(f.fd);
    }
    // f as the last, its descriptor held from here on (closed when memory
    // runs out).
    void push(const frame_t &f)
    {
        try {
            v.push_back(f);
        } catch (...) {
            close(f.fd);
            throw;
        }
    }
};

// Whether an open of a folder a walk found, without following a link, failed
// because another entry (or none) took its name.
bool swapped(int e)
{
    return e == ENOENT || e == ENOTDIR || e == ELOOP;
}

// The folder of record k, name in the folder open at dfd, opened to be read
// without following a link and checked to be the folder found: a
// descriptor, or -1 (the folder is kept).
int open_found(judged_t &j, int dfd, const char *name, u32 k, verr_t *left)
{
    const int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        keep(j, k, swapped(errno) ? VERR_TRY_AGAIN : os_verr_get(errno), left);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !same(st, j.at(k))) {
        close(fd);
        keep(j, k, VERR_TRY_AGAIN, left);
        return -1;
    }
    return fd;
}

// The entries of the folder of record i, open at fd and not read yet,
// recorded as its entries: 0 (a folder that cannot be read is kept), or
// the refusal.
verr_t read_folder(judged_t &j, int fd, u32 i, verr_t *left)
{
    if (j.listing == nullptr)
        j.listing.reset(static_cast<char *>(malloc(k_listing)));
    if (j.listing == nullptr) {
        keep(j, i, VERR_NO_MEMORY, left);
        return 0;
    }
    const u32 first = (u32)j.recs.size();
    const u64 dev = j.at(i).dev;
    const bool tells = j.listing_tells(fd, dev);
    char *buf = j.listing.get();
    for (;;) {
        if (j.s->stop.load(std::memory_order_relaxed))
            return VERR_CANCELLED;
        const ssize_t got = getdents64(fd, buf, k_listing);
        if (got < 0) {
            keep(j, i, os_verr_get(errno), left);
            return 0;
        }
        if (got == 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
            at += e->d_reclen;
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            struct stat st;
            if (!listed(e->d_ino, e->d_type, tells, dev, &st) &&
                fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue; // gone meanwhile
                keep(j, i, os_verr_get(errno), left);
                return 0;
            }
            u32 k = 0;
            if (const verr_t r = j.add(st, e->d_name, &k); r != 0)
                return r;
        }
    }
    j.at(i).kids = first;
    j.at(i).kids_end = (u32)j.recs.size();
    return 0;
}

// The folder of record k, name in the folder open at dfd, as the next level
// of a walk that has reached path: entered and its entries read. 0, or the
// bound that stops the walk.
verr_t enter(judged_t &j, frames_t &fr, int dfd, const char *name, const std::string &path, u32 k,
             verr_t *left)
{
    if (fr.v.size() > j.lim.remove_max_depth) {
        LOGW("user [%s]: a removal answers %d: [%s] lies deeper than rdir.remove_max_depth (%u) "
             "folders below its tree's root\n",
             j.s->acc.user != nullptr ? j.s->acc.user : "", VERR_OUT_OF_RESOURCES, path.c_str(),
             j.lim.remove_max_depth);
        return VERR_OUT_OF_RESOURCES;
    }
    const int fd = open_found(j, dfd, name, k, left);
    if (fd < 0)
        return 0;
    fr.push({k, fd, 0, path.size(), 0});
    const verr_t r = read_folder(j, fd, k, left);
    fr.v.back().next = j.at(k).kids;
    return r;
}

// Everything below the folder of record root (name in the folder open at
// dfd, reached by path), depth first: each entry recorded and judged, each
// folder entered. 0, or what stops the walk (*refused: a refusal, else a
// bound or a path that cannot be judged); *left gets the status of the
// first entry left alone.
verr_t judge_below(judged_t &j, int dfd, const char *name, std::string &path, u32 root,
                   verr_t *left, bool *refused)
{
    *refused = false;
    frames_t fr;
    if (const verr_t r = enter(j, fr, dfd, name, path, root, left); r != 0)
        return r;
    while (!fr.v.empty()) {
        if (j.s->stop.load(std::memory_order_relaxed))
            return VERR_CANCELLED;
        frame_t &f = fr.v.back();
        if (f.next >= j.at(f.rec).kids_end) {
            close(f.fd);
            fr.v.pop_back();
            continue;
        }
        const u32 k = f.next++;
        const int in = f.fd;
        path.resize(f.len);
        path += '/';
        path += j.name_of(k);
        if (path.size() >= PATH_SIZE)
            return VERR_FILENAME_TOO_LONG;
        verr_t why = 0;
        // The folder's first entry looks: what changed before its listing is known.
        const found_t v =
            judge_found(j, path, k, stat_of(j.at(f.rec)), in, k != j.at(f.rec).kids, &why);
        if (v != found_t::judged) {
            *refused = v == found_t::refused;
            return why;
        }
        if (j.at(k).dir)
            if (const verr_t r = enter(j, fr, in, j.name_of(k), path, k, left); r != 0)
                return r;
    }
    return 0;
}

enum class act_t : u8 { none, entry, attr, tree, mkdir };

// An item as judged: what its effect is, or its answer.
struct plan_t {
    act_t act = act_t::none;
    verr_t status = 0; // act none: the answer
    bool refused = false;
    bool stands = false;  // a bound's answer: the request's, never judged again
    bool moves = false;   // entry: a folder or a link, on the way to what lies below
    std::string canon;    // the judged canonical path
    std::string attr;     // attr: the attribute's name
    u64 dev = 0, ino = 0; // entry, attr: the entry judged
    u32 root = 0;         // tree: its record
    u64 counted = 0;      // tree: the entries its judgement counted
    verr_t left = 0;      // tree: the status of the first entry left alone
    u32 effect = 0;       // mkdir: the os_at flags of the owner change
};

plan_t failed(verr_t st)
{
    plan_t p;
    p.status = st;
    return p;
}

plan_t refused(verr_t st)
{
    plan_t p = failed(st != 0 ? st : VERR_PERMISSION_DENIED);
    p.refused = true;
    return p;
}

// A judgement's failure: a refusal stops the list, anything else is the
// item's own answer.
plan_t refused_or_failed(verr_t st)
{
    return refusal(st) ? refused(st) : failed(st);
}

// The item at path judged with chk and looked at: true with its canonical
// path in p, its folder in at and its own figures in st; else false with p
// the item's answer.
bool judged_at(judged_t &j, const std::string &path, u32 chk, plan_t &p, os_at_scope &at,
               struct stat &st)
{
    // The canonical path comes back only when the judgement allowed it.
    p.canon.clear();
    const verr_t r = judge_at(j.s, path, chk, &at.at, &p.canon);
    if (r != 0 && p.canon.empty())
        p = refused_or_failed(r);
    else if (p.canon == "/")
        p = failed(VERR_INVALID_PARAMETER);
    else if (r != 0)
        p = failed(r);
    else if (os_at_stat(at.get(), &st) != 0)
        p = failed(os_verr_get(errno));
    else if (j.sealed(st))
        p = refused(VERR_PERMISSION_DENIED);
    else
        return true;
    return false;
}

// A file, a link or an empty folder; for a name list, the one attribute it
// names, never the file that carries it.
plan_t judge_entry(judged_t &j, const item_name_t &it)
{
    if (it.path.empty())
        return failed(VERR_FILENAME_TOO_LONG);
    plan_t p;
    p.act = act_t::entry;
    u32 chk = CHK_GONE;
    if (!it.rest.empty()) {
        if (it.rest[0] != "X")
            return failed(VERR_NOT_SUPPORTED);
        if (it.rest.size() > 2)
            return failed(VERR_INVALID_PARAMETER);
        p.act = act_t::attr;
        p.attr = it.rest.size() > 1 ? it.rest[1] : "";
        chk &= ~CHK_MOVE;
        verror_t err{};
        if (!j.s->acc.xattr_ok(j.s->acc.arg, p.attr.c_str(), &err))
            return refused(err.code);
    }
    os_at_scope at;
    struct stat st;
    if (!judged_at(j, it.path, chk, p, at, st))
        return p;
    p.dev = (u64)st.st_dev;
    p.ino = (u64)st.st_ino;
    p.moves = p.act == act_t::entry && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
    return p;
}

verr_t remove_entry(const plan_t &p)
{
    os_at_scope at;
    struct stat st;
    if (at.open(p.canon.c_str()) != 0 || os_at_stat(at.get(), &st) != 0)
        return os_verr_get(errno);
    // Another entry took the name since it was judged: it stays.
    if ((u64)st.st_dev != p.dev || (u64)st.st_ino != p.ino)
        return VERR_TRY_AGAIN;
    errno = 0;
    return sys_status(p.act == act_t::attr ? os_at_removexattr(at.get(), p.attr.c_str())
                                           : os_at_remove(at.get()));
}

// A bound of the request reached: the item's own answer, which stands.
plan_t beyond(verr_t st)
{
    plan_t p = failed(st);
    p.stands = st == VERR_OUT_OF_RESOURCES || st == VERR_NO_MEMORY;
    return p;
}

// path and everything below it, links as links.
plan_t walk_tree(judged_t &j, const std::string &path)
{
    plan_t p;
    p.act = act_t::tree;
    os_at_scope at;
    struct stat st;
    if (!judged_at(j, path, CHK_GONE, p, at, st))
        return p;
    if (const verr_t r = j.add(st, at->leaf, &p.root); r != 0)
        return beyond(r);
    if (S_ISDIR(st.st_mode)) {
        std::string walked = p.canon;
        bool refuses = false;
        if (const verr_t r = judge_below(j, at->dfd, at->leaf, walked, p.root, &p.left, &refuses);
            r != 0)
            return refuses ? refused(r) : beyond(r);
    }
    return p;
}

plan_t judge_tree(judged_t &j, const std::string &path)
{
    const u64 before = j.entries;
    plan_t p = walk_tree(j, path);
    p.counted = j.entries - before;
    return p;
}

// Record i in the folder open at dfd, as judged: a file or link removed;
// for a folder, its descriptor in *sub (its entries go next, then the
// folder). 0, or the failure. top: the tree's own root.
verr_t take(judged_t &j, int dfd, u32 i, bool top, int *sub)
{
    *sub = -1;
    const rec_t r = j.at(i);
    const char *name = j.name_of(i);
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && !top ? 0 : os_verr_get(errno);
    // Another entry than the one judged, or one not judged whole: it stays,
    // and so does the folder that holds it. A folder the walk entered that
    // another entry replaced is the tree's answer: it changed while it went.
    if (!same(st, r) || S_ISDIR(st.st_mode) != (r.dir != 0))
        return top || r.dir ? VERR_TRY_AGAIN : 0;
    if (r.keep)
        return top ? VERR_DIR_NOT_EMPTY : 0;
    if (!r.dir)
        return unlinkat(dfd, name, 0) == 0 ? 0 : os_verr_get(errno);
    const int fd = openat(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !top)
            return 0; // gone meanwhile, as above
        return swapped(errno) ? VERR_TRY_AGAIN : os_verr_get(errno);
    }
    if (fstat(fd, &st) != 0 || !same(st, r)) {
        close(fd);
        return VERR_TRY_AGAIN;
    }
    *sub = fd;
    return 0;
}

// The judged tree, depth first, each folder after its entries: 0, or the
// first failure.
verr_t remove_tree(judged_t &j, const plan_t &p)
{
    os_at_scope at;
    if (at.open(p.canon.c_str()) != 0)
        return os_verr_get(errno);
    frames_t fr;
    int sub = -1;
    verr_t first = take(j, at->dfd, p.root, true, &sub);
    if (sub >= 0)
        fr.push({p.root, sub, j.at(p.root).kids, 0, 0});
    while (!fr.v.empty()) {
        if (j.s->stop.load(std::memory_order_relaxed))
            return VERR_CANCELLED;
        frame_t &f = fr.v.back();
        if (f.next < j.at(f.rec).kids_end) {
            const u32 k = f.next++;
            int fd = -1;
            const verr_t e = take(j, f.fd, k, false, &fd);
            if (e != 0 && f.first == 0)
                f.first = e;
            if (fd >= 0)
                fr.push({k, fd, j.at(k).kids, 0, 0});
            continue;
        }
        // Its entries are done: the folder itself.
        const frame_t done = f;
        close(done.fd);
        fr.v.pop_back();
        const int in = fr.v.empty() ? at->dfd : fr.v.back().fd;
        verr_t e = done.first;
        if (unlinkat(in, j.name_of(done.rec), AT_REMOVEDIR) != 0 && e == 0)
            e = os_verr_get(errno);
        if (fr.v.empty())
            first = e;
        else if (e != 0 && fr.v.back().first == 0)
            fr.v.back().first = e;
    }
    // What kept a folder is the reason it stays.
    return first != 0 && p.left != 0 ? p.left : first;
}

// A folder with the session's dir mode and, when it is new, its owner; an
// existing folder, or one a link at the name leads to, stays as it is.
plan_t judge_mkdir(mfile_session_t *s, const std::string &path)
{
    plan_t p;
    p.act = act_t::mkdir;
    verror_t err{};
    const bool owner = s->opt.uid != NO_ID && s->opt.gid != NO_ID;
    if (!s->acc.mode_ok(s->acc.arg, s->opt.dir_mode, 0, &err) ||
        (owner && !s->acc.owner_ok(s->acc.arg, s->opt.uid, s->opt.gid, &p.effect, &err)))
        return refused(err.code);
    // The name itself, as mkdir(2) takes it: a link there is an entry that
    // stands, never a way to a folder made where it leads.
    if (const verr_t st = judge(s, path, CHK_READ | CHK_WRITE | CHK_NOFOLLOW, p.canon); st != 0)
        return refused_or_failed(st);
    return p;
}

verr_t make_dir(mfile_session_t *s, const std::string &path, const plan_t &p)
{
    os_at_scope at;
    if (at.open(p.canon.c_str()) != 0)
        return os_verr_get(errno);
    int made = 0;
    if (os_at_mkdir_or_dir(at.get(), s->opt.dir_mode & 07777u, &made) != 0)
        return os_verr_get(errno);
    // Through a link, a folder stands only where the user may look: a
    // denied one answers as anything else that is no folder would.
    std::string target;
    if (made == 2 && judge(s, path, CHK_READ, target) != 0)
        return os_verr_get(EACCES);
    const bool owner = s->opt.uid != NO_ID && s->opt.gid != NO_ID;
    if (made == 1 && owner && os_at_chown(at.get(), s->opt.uid, s->opt.gid, p.effect) != 0)
        LOG_X(LOG_DBG | LOG_F_ERRNO, "chown [%s] uid=%u gid=%u err: ", p.canon.c_str(), s->opt.uid,
              s->opt.gid);
    return 0;
}

// An item of a list as the client named it.
struct item_t {
    char kind = 'F'; // F an entry (or an attribute), D a tree, C a folder to make
    item_name_t name;
    verr_t bad = 0; // a name that names nothing: the item's answer
};

plan_t judge_item(judged_t &j, const item_t &it)
{
    if (it.bad != 0)
        return failed(it.bad);
    switch (it.kind) {
    case 'D':
        return judge_tree(j, it.name.path);
    case 'C':
        return judge_mkdir(j.s, it.name.path);
    default:
        return judge_entry(j, it.name);
    }
}

verr_t carry_out(judged_t &j, const item_t &it, const plan_t &p)
{
    switch (p.act) {
    case act_t::entry:
    case act_t::attr:
        return remove_entry(p);
    case act_t::tree:
        return remove_tree(j, p);
    case act_t::mkdir:
        return make_dir(j.s, it.name.path, p);
    case act_t::none:
        break;
    }
    return p.status;
}

// A tree judged before the list began whose name still leads to the root
// judged: what the items before it removed of it is missing at its effect,
// which passes over it.
bool still_root(judged_t &j, const std::string &path, const plan_t &was)
{
    plan_t now;
    os_at_scope at;
    struct stat st;
    return judged_at(j, path, CHK_GONE, now, at, st) && now.canon == was.canon &&
           same(st, j.at(was.root));
}

// The items judged (plans), carried out in order with an answer "%d\t"
// each; a list with a refused item changes nothing.
void run(judged_t &j, const std::vector<item_t> &items, std::vector<plan_t> &plans)
{
    if (std::any_of(plans.begin(), plans.end(), [](const plan_t &p) { return p.refused; })) {
        LOGD("a list of %zu items refused whole\n", plans.size());
        for (const plan_t &p : plans)
            outf(j.s, "%d\t", p.refused ? p.status : (verr_t)VERR_CANCELLED);
        return;
    }
    // What the items before did that may change where a name leads or what
    // a tree holds: a folder made, a folder or a link removed. Past that, an
    // item is judged again against what is there now. Any effect may change
    // what an item met at its judgement (a file at b, for b/e): an item
    // whose judgement failed is judged again once anything was done.
    bool made = false, moved = false, done = false;
    for (size_t i = 0; i < items.size(); i++) {
        plan_t &p = plans[i];
        const bool again =
            !p.stands && (((made || moved) && !(p.act == act_t::tree && !made &&
                                                still_root(j, items[i].name.path, p))) ||
                          (done && p.act == act_t::none));
        if (again) {
            j.entries -= p.counted;
            p = judge_item(j, items[i]);
        }
        const verr_t st = p.refused ? p.status : carry_out(j, items[i], p);
        outf(j.s, "%d\t", st);
        made = made || (p.act == act_t::mkdir && st == 0);
        moved = moved || p.act == act_t::tree || (p.moves && st == 0);
        done = done || (p.act != act_t::none && st == 0);
    }
}

// Every item judged before the first effect, then carried out.
void judge_and_run(mfile_session_t *s, const std::vector<item_t> &items)
{
    judged_t j(s);
    std::vector<plan_t> plans;
    plans.reserve(items.size());
    for (const item_t &it : items)
        plans.push_back(judge_item(j, it));
    run(j, items, plans);
}

} // namespace

// Command 4.
void remove_list(mfile_session_t *s, const std::vector<std::string> &items)
{
    std::vector<item_t> all(items.size());
    for (size_t i = 0; i < items.size(); i++)
        all[i].name = item_name(s->base, items[i]);
    judge_and_run(s, all);
}

// Command 5: the plain entries of the base folder, removed by name inside
// the opened folder. "F\t", a status per entry, "$"; a folder that cannot
// be opened or judged whole within the bounds, "D\t<status>\t$".
void clean_dir(mfile_session_t *s)
{
    char c[PATH_SIZE];
    verror_t err{};
    fd_t base(s->acc.open(s->acc.arg, s->base.c_str(), CHK_READ | CHK_WRITE, O_RDONLY | O_DIRECTORY,
                          0, c, sizeof c, &err));
    if (base.fd < 0) {
        outf(s, "D\t%d\t$", err.code != 0 ? err.code : VERR_OPEN_FAILED);
        return;
    }
    const std::string folder = c;
    // The folder opened is read, and its entries removed inside it.
    DIR *d = fdopendir(base.fd);
    if (d == nullptr) {
        outf(s, "D\t%d\t$", os_verr_get(errno));
        return;
    }
    base.fd = -1;
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    struct stat bst;
    if (fstat(dirfd(d), &bst) != 0) {
        outf(s, "D\t%d\t$", os_verr_get(errno));
        return;
    }
    const u64 base_dev = (u64)bst.st_dev;
    const bool tells = listing_tells_inodes(dirfd(d));
    judged_t j(s);
    verr_t bound = 0;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (!listed(e->d_ino, e->d_type, tells, base_dev, &st) &&
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            continue;
        u32 k = 0;
        if ((bound = j.add(st, e->d_name, &k)) != 0)
            break;
    }
    if (bound != 0) {
        outf(s, "D\t%d\t$", bound);
        return;
    }
    const u32 n = (u32)j.recs.size();
    bool whole = true;
    for (u32 k = 0; k < n; k++) {
        if (s->stop.load(std::memory_order_relaxed))
            return;
        verr_t why = 0;
        const found_t v =
            judge_found(j, rdir::join(folder, j.name_of(k)), k, bst, dirfd(d), k > 0, &why);
        if (v == found_t::judged)
            continue;
        rec_t &r = j.at(k);
        r.status = why;
        r.refused = v == found_t::refused ? 1 : 0;
        r.keep = r.refused ? 0 : 1;
        whole = whole && !r.refused;
    }
    out(s, "F\t", 2);
    int sub = -1; // stays: the records hold no folder
    for (u32 k = 0; k < n; k++) {
        const rec_t &r = j.at(k);
        verr_t st = VERR_CANCELLED;
        if (r.refused || (whole && r.keep))
            st = r.status;
        else if (whole)
            st = take(j, dirfd(d), k, /*top*/ true, &sub);
        outf(s, "%d\t", st);
    }
    out(s, "$", 1);
}

// Command 8.
void sync_list(mfile_session_t *s, const std::vector<std::string> &items)
{
    std::vector<item_t> all;
    all.reserve(items.size());
    for (const std::string &item : items) {
        // A malformed item ends the list: the items before it are the request.
        const char letter = item[0];
        if (item.size() < 2 || (letter != 'D' && letter != 'F' && letter != 'C')) {
            LOGE("cmd=%c invalid\n", letter);
            break;
        }
        const std::string field = item.substr(2);
        item_t it;
        it.kind = letter;
        if (letter == 'F') {
            it.name = item_name(s->base, field);
        } else if (has_nul(field)) {
            // Only a removal of one entry knows name lists; a tree or a
            // folder is never made of one.
            it.bad = VERR_INVALID_PARAMETER;
        } else {
            it.name.path = item_path(s->base, field.c_str());
            if (it.name.path.empty())
                it.bad = VERR_FILENAME_TOO_LONG;
        }
        all.push_back(std::move(it));
    }
    judge_and_run(s, all);
}

} // namespace mfile
