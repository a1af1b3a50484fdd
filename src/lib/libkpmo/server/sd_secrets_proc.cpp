// The mount table, read again whenever a poll says it changed: which files
// lie on a procfs (by the devices it gives procfs mounts), and which folders
// a mount stands in (by the identity of the folder that holds each mount
// point, which a rename of it or of a folder above it leaves as it is); and
// which files on a procfs show the server's own process, wherever and
// whenever that procfs was mounted.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_set>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_whole_file.h"
#include "sd_secrets_int.h"

namespace sd_secrets
{

// statfs's f_type of a procfs.
constexpr long k_proc_magic = 0x9fa0;
// Devices of file systems the table does not know (a btrfs subvolume, a
// mount made since) that a statfs found to be no procfs, kept until the
// table is read again.
constexpr size_t k_judged = 8;

struct mount_t {
    dev_t dev;
    std::string root, point;
};

struct mounts_t {
    u64 built_at = 0;
    bool known = false; // the table could be read
    std::vector<mount_t> procs;
    std::unordered_set<dev_t> proc_devs, devs;
    // The folders that hold a mount point, by identity; and the devices of
    // the mounts below which a mount stands whose folder could not be told:
    // their folders' entries are asked one by one.
    std::unordered_set<file_id_t, file_id_hash> holders;
    std::unordered_set<dev_t> untold_devs;
    bool untold_anywhere = false; // one below a mount the table does not show
    mutable std::atomic<u64> judged[k_judged] = {};
    mutable std::atomic<u32> next_judged{0};
};

namespace
{

constexpr const char *k_mountinfo = "/proc/self/mountinfo";

std::mutex g_mu;
std::shared_ptr<const mounts_t> g_mounts; // REQUIRES: g_mu to read or replace

bool digits(std::string_view s)
{
    if (s.empty() || s.size() > 10)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// "\040" and the like, as mountinfo writes blanks, tabs, newlines and "\".
std::string unescape_octal(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// The mount id of the file open at fd (with name, in that folder), or 0.
u64 mount_id(int fd, const char *name, int flags)
{
    struct statx sx;
    if (statx(fd, name, flags | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    return sx.stx_mnt_id;
}

struct line_t {
    u64 id, parent;
    dev_t dev;
    std::string point;
};

// The folder that holds the mount point of mount `at`: the folder of its
// point, where the entry of its name is that mount's root or one stacked on
// it (a rename since the table was read would make it another).
bool holder_of(const std::vector<line_t> &lines, const line_t &at, file_id_t &holder)
{
    const std::string folder(folder_of(at.point)), leaf(leaf_of(at.point));
    const int dfd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    u64 top = mount_id(dfd, leaf.c_str(), AT_SYMLINK_NOFOLLOW);
    for (size_t hops = 0; top != 0 && top != at.id && hops < lines.size(); hops++) {
        const auto l =
            std::find_if(lines.begin(), lines.end(), [&](const line_t &x) { return x.id == top; });
        top = l != lines.end() && l->point == at.point ? l->parent : 0;
    }
    struct stat st;
    const bool told = top == at.id && fstat(dfd, &st) == 0;
    if (told)
        holder = id_of(st);
    close(dfd);
    return told;
}

// The table as it is now into m (known stays false when it cannot be read
// whole).
void read_table(mounts_t &m)
{
    u32 len = 0;
    char *raw = os_cat_bin(k_mountinfo, &len);
    if (raw == nullptr) {
        if (errno == ENOMEM)
            throw std::bad_alloc(); // the check refuses; the next reads again
        return;
    }
    const std::unique_ptr<char, void (*)(void *)> owner(raw, os_free);
    std::vector<line_t> lines;
    for (std::string_view line : pieces(std::string_view(raw, len), '\n')) {
        // id parent major:minor root point options [optional...] - type source super
        const auto w = pieces(line, ' ');
        if (w.size() < 7)
            continue;
        const std::string mm(w[2]);
        unsigned ma = 0, mi = 0;
        unsigned long long id = 0, parent = 0;
        if (sscanf(mm.c_str(), "%u:%u", &ma, &mi) != 2 ||
            sscanf(std::string(w[0]).c_str(), "%llu", &id) != 1 ||
            sscanf(std::string(w[1]).c_str(), "%llu", &parent) != 1)
            continue;
        const dev_t dev = makedev(ma, mi);
        m.devs.insert(dev);
        const std::string point = unescape_octal(w[4]);
        for (size_t i = 6; i + 1 < w.size(); i++) {
            if (w[i] != "-")
                continue;
            if (w[i + 1] == "proc") {
                m.proc_devs.insert(dev);
                m.procs.push_back({dev, unescape_octal(w[3]), point});
            }
            break;
        }
        lines.push_back({id, parent, dev, point});
    }
    for (const line_t &l : lines) {
        if (l.point == "/")
            continue; // the root stands in no folder
        file_id_t holder;
        if (holder_of(lines, l, holder)) {
            m.holders.insert(holder);
            continue;
        }
        const auto up = std::find_if(lines.begin(), lines.end(),
                                     [&](const line_t &x) { return x.id == l.parent; });
        if (up == lines.end())
            m.untold_anywhere = true;
        else
            m.untold_devs.insert(up->dev);
    }
    m.known = true;
}

// Whether the file system of path (of fd when path is NULL) is a procfs: 1
// or 0, -1 when statfs fails.
int procfs_at(const char *path, int fd)
{
    struct statfs sf;
    if ((path != nullptr ? statfs(path, &sf) : fstatfs(fd, &sf)) != 0)
        return -1;
    return sf.f_type == k_proc_magic ? 1 : 0;
}

bool on_procfs(const std::string &path)
{
    return procfs_at(path.c_str(), -1) == 1;
}

// The pid namespace of this process, when procfs lets it be read.
struct own_ns_t {
    bool known = false;
    file_id_t id;
};

const own_ns_t &own_ns()
{
    static const own_ns_t ns = [] {
        own_ns_t n;
        struct stat st;
        if (stat("/proc/self/ns/pid", &st) == 0) {
            n.known = true;
            n.id = id_of(st);
        }
        return n;
    }();
    return ns;
}

// The last number on the status line of key ("NStgid:" lists the thread
// group id in each pid namespace, the process's own last); -1 when none.
long long last_number(const std::string &status, std::string_view key)
{
    for (size_t at = 0; at < status.size();) {
        size_t end = status.find('\n', at);
        if (end == std::string::npos)
            end = status.size();
        const std::string_view line(status.data() + at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) != key)
            continue;
        std::string_view rest = line.substr(key.size());
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
            rest.remove_suffix(1);
        const size_t cut = rest.find_last_of(" \t");
        const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        return digits(last) ? strtoll(std::string(last).c_str(), nullptr, 10) : -1;
    }
    return -1;
}

// The first bytes of a procfs file; "" when it cannot be read.
std::string read_small(const std::string &path)
{
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return out;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0 || out.size() > 65536)
            break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

enum class task_t { other, own, none };

// Whether the procfs folder dir shows this process (or one of its threads):
// the thread group id it shows for the process's own pid namespace is this
// process's, in this process's pid namespace. none: dir shows no task.
task_t task_of(const std::string &dir)
{
    const std::string status = read_small(dir + "/status");
    if (status.empty())
        return task_t::none;
    long long tgid = last_number(status, "NStgid:");
    if (tgid < 0)
        tgid = last_number(status, "Tgid:"); // a kernel without namespaces there
    if (tgid < 0)
        return task_t::none;
    if (tgid != (long long)getpid())
        return task_t::other;
    // The same number in another pid namespace is another process. This
    // process may always read its own namespace link; another's may be
    // closed to it.
    const own_ns_t &ns = own_ns();
    if (!ns.known)
        return task_t::own; // nothing tells them apart
    struct stat st;
    if (stat((dir + "/ns/pid").c_str(), &st) != 0)
        return task_t::other;
    return id_of(st) == ns.id ? task_t::own : task_t::other;
}

// The procfs mount at point, from the mount table: its folder inside
// procfs (root) and where the whole of that procfs is mounted, when it is
// (whole, else ""). false when point is no procfs mount there, or the table
// is not known.
bool proc_mount_at(const mounts_t *m, const std::string &point, std::string &root,
                   std::string &whole)
{
    if (m == nullptr || !m->known)
        return false;
    // The last mount at a point is the one seen there.
    const mount_t *at = nullptr;
    for (const mount_t &p : m->procs)
        if (p.point == point)
            at = &p;
    if (at == nullptr)
        return false;
    root = at->root;
    whole.clear();
    for (const mount_t &p : m->procs)
        if (p.dev == at->dev && p.root == "/" && on_procfs(p.point))
            whole = p.point;
    return true;
}

// Whether parts[from] names a folder of this process in the whole procfs
// at base: "self" and "thread-self" always do, a number when the folder
// shows this process (a thread's folder shows the process it belongs to).
bool own_below(const std::string &base, const std::vector<std::string_view> &parts, size_t from)
{
    if (from >= parts.size())
        return false;
    const std::string_view first = parts[from];
    if (first == "self" || first == "thread-self")
        return true;
    return digits(first) && task_of(base + "/" + std::string(first)) == task_t::own;
}

} // namespace

std::shared_ptr<const mounts_t> mounts_current(u64 count)
{
    std::shared_ptr<const mounts_t> m;
    {
        std::lock_guard<std::mutex> g(g_mu);
        m = g_mounts;
    }
    if (m != nullptr && m->built_at >= count)
        return m;
    auto fresh = std::make_shared<mounts_t>();
    fresh->built_at = count;
    read_table(*fresh);
    std::shared_ptr<const mounts_t> replaced;
    std::lock_guard<std::mutex> g(g_mu);
    if (g_mounts == nullptr || g_mounts->built_at <= count) {
        replaced = std::move(g_mounts); // freed once the lock is let go
        g_mounts = fresh;
    }
    return fresh;
}

bool mounts_procfs(const mounts_t *m, dev_t dev, std::string_view path, int fd)
{
    // A procfs, as every file system without a disk of its own, has a
    // device number of major 0.
    if (major(dev) != 0)
        return false;
    const bool known = m != nullptr && m->known;
    if (known) {
        if (m->proc_devs.count(dev) != 0)
            return true;
        if (m->devs.count(dev) != 0)
            return false;
        for (const auto &j : m->judged)
            if (j.load(std::memory_order_relaxed) == (u64)dev + 1)
                return false;
    }
    // Not known (-1): the judgement of the path decides.
    if (procfs_at(path.empty() ? nullptr : std::string(path).c_str(), fd) != 0)
        return true;
    if (known)
        m->judged[m->next_judged++ % k_judged].store((u64)dev + 1, std::memory_order_relaxed);
    return false;
}

u64 mounts_built_at(const mounts_t *m)
{
    return m != nullptr ? m->built_at : 0;
}

bool mounts_may_hold(const mounts_t *m, file_id_t dir)
{
    return m == nullptr || !m->known || m->untold_anywhere || m->holders.count(dir) != 0 ||
           m->untold_devs.count(dir.dev) != 0;
}

bool own_process(const mounts_t *m, std::string_view canon, bool nofollow)
{
    // Where the path ends on disk decides whether procfs is involved at all.
    std::string end(nofollow ? folder_of(canon) : canon);
    if (end.empty())
        return false;
    struct stat st;
    while (stat(end.c_str(), &st) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || end == "/")
            return false;
        end = std::string(folder_of(end));
    }
    if (major(st.st_dev) != 0 || !on_procfs(end))
        return false;
    // The procfs's top here: the first folder on the way down on a procfs.
    const auto parts = pieces(canon, '/');
    std::string top;
    size_t below = 0;
    while (below < parts.size()) {
        top += "/";
        top += parts[below++];
        if (on_procfs(top))
            break;
    }
    if (!on_procfs(top))
        return false;
    // A whole procfs: its first folder names the task.
    if (lstat((top + "/self").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return own_below(top, parts, below);
    // One task's folder mounted alone.
    switch (task_of(top)) {
    case task_t::own:
        return true;
    case task_t::other:
        return false; // its threads are its too
    case task_t::none:
        break;
    }
    // A folder of procfs mounted here: where it lies in procfs tells.
    std::string root, whole;
    if (!proc_mount_at(m, top, root, whole))
        return true; // not known: refused rather than guessed
    std::vector<std::string_view> in = pieces(root, '/');
    for (size_t i = below; i < parts.size(); i++)
        in.push_back(parts[i]);
    if (in.empty() || !(in[0] == "self" || in[0] == "thread-self" || digits(in[0])))
        return false;
    if (whole.empty())
        return true; // a task's folder no whole view tells about
    return own_below(whole, in, 0);
}

} // namespace sd_secrets
