// The server's own secrets: which files and which part of /proc, and the
// checks every route asks after the rules.
#include "libkpmo/server/sd_secrets.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libconf/conf.h"
#include "libkpcli/kp_conf.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpwd/libpwd.h"

namespace
{

// statfs's f_type of a procfs.
constexpr long k_proc_magic = 0x9fa0;

struct file_id_t {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id_t &o) const { return dev == o.dev && ino == o.ino; }
};

file_id_t id_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino};
}

struct secret_file_t {
    const char *what;
    // The name as configured (made absolute) and where its links led: a
    // link at the configured name is the server's way to the file too.
    std::vector<std::string> names;
};

// A file a secret's name has held, kept open (O_PATH) while it has a name
// anywhere: it holds what the server read or wrote there, and its inode
// number cannot go to another file while it is held.
struct held_t {
    const char *what;
    file_id_t id;
    int fd;
    held_t(const char *w, file_id_t i, int f) : what(w), id(i), fd(f) {}
    held_t(const held_t &) = delete;
    held_t &operator=(const held_t &) = delete;
    ~held_t() { close(fd); }
};

// A save of a configuration file under way: its copy is a name that begins
// with prefix in folder (by any spelling of the folder).
struct save_t {
    const char *what;
    std::string path; // the file saved, as the saver named it
    std::string folder;
    std::string prefix;
    bool folder_known = false;
    file_id_t folder_id;
};

struct record_t {
    std::vector<secret_file_t> files;
    std::vector<std::shared_ptr<const held_t>> held;
    std::vector<save_t> saves;
};

std::mutex g_mu;
std::shared_ptr<const record_t> g_record; // REQUIRES: g_mu to read or replace

const char *const k_process = "process under /proc";
const char *const k_config = "configuration file";

std::shared_ptr<const record_t> current()
{
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record == nullptr)
        g_record = std::make_shared<record_t>();
    return g_record;
}

// Replaces the record with fn's change of a copy of it.
template <typename Fn> void update(Fn fn)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto r =
        g_record != nullptr ? std::make_shared<record_t>(*g_record) : std::make_shared<record_t>();
    fn(*r);
    g_record = std::move(r);
}

bool exempt(const sd_ctx_t *ctx)
{
    if (ctx == nullptr)
        return true; // local caller
    const auto *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return ctx->logged_in && uc != nullptr && uc->shell_enable != 0;
}

std::string_view folder_of(std::string_view path)
{
    const size_t cut = path.rfind('/');
    if (cut == std::string_view::npos)
        return {};
    return cut == 0 ? std::string_view("/") : path.substr(0, cut);
}

std::string_view leaf_of(std::string_view path)
{
    const size_t cut = path.rfind('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The path of name from root (the working folder when relative), without
// ".", ".." or doubled "/"; its links followed when canon. "" when none.
std::string absolute(const char *name, bool canon)
{
    char cwd[SD_PATH_MAX];
    char out[SD_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        strcpy(cwd, "/");
    const int rc = canon ? sd_path_canon(name, SD_CHK_AS_GIVEN, cwd, out, sizeof out)
                         : sd_path_fold(name, cwd, out, sizeof out, nullptr);
    return rc == 0 ? std::string(out) : std::string();
}

// The file at name held, when it is the file id names.
std::shared_ptr<const held_t> hold(const char *what, const char *name, file_id_t id)
{
    const int fd = open(name, O_PATH | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0 || !(id_of(st) == id)) {
        close(fd);
        return nullptr;
    }
    return std::make_shared<const held_t>(what, id, fd);
}

bool is_held(const record_t &r, file_id_t id)
{
    for (const auto &h : r.held)
        if (h->id == id)
            return true;
    return false;
}

void add_file(record_t &r, const char *what, const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return;
    secret_file_t f;
    f.what = what;
    for (bool canon : {false, true}) {
        std::string n = absolute(name, canon);
        if (!n.empty() && (f.names.empty() || f.names[0] != n))
            f.names.push_back(std::move(n));
    }
    for (const std::string &n : f.names) {
        struct stat st;
        if (stat(n.c_str(), &st) != 0 || is_held(r, id_of(st)))
            continue;
        if (auto h = hold(what, n.c_str(), id_of(st)))
            r.held.push_back(std::move(h));
    }
    r.files.push_back(std::move(f));
}

// What the names hold at this check, with the record they were read against.
struct view_t {
    std::shared_ptr<const record_t> r;
    struct now_t {
        file_id_t id;
        const char *what;
        const char *name;
    };
    std::vector<now_t> now;
};

// The record and the files its names hold now. A file a name holds that is
// not held yet is held from now on; a held file that has no name left is let
// go, so that its number may serve another file.
view_t look()
{
    view_t v{current(), {}};
    bool news = false;
    for (const secret_file_t &f : v.r->files)
        for (const std::string &n : f.names) {
            struct stat st;
            if (stat(n.c_str(), &st) != 0)
                continue;
            v.now.push_back({id_of(st), f.what, n.c_str()});
            news = news || !is_held(*v.r, id_of(st));
        }
    bool gone = false;
    for (const auto &h : v.r->held) {
        bool named = false;
        for (const auto &n : v.now)
            named = named || n.id == h->id;
        struct stat st;
        gone = gone || (!named && fstat(h->fd, &st) == 0 && st.st_nlink == 0);
    }
    if (!news && !gone)
        return v;
    // v.r stays the record the names were read from: they live in it.
    update([&](record_t &r) {
        std::vector<std::shared_ptr<const held_t>> keep;
        for (const auto &h : r.held) {
            struct stat st;
            if (fstat(h->fd, &st) != 0 || st.st_nlink != 0)
                keep.push_back(h);
        }
        r.held = std::move(keep);
        for (const auto &n : v.now)
            if (!is_held(r, n.id))
                if (auto h = hold(n.what, n.name, n.id))
                    r.held.push_back(std::move(h));
    });
    return v;
}

const char *file_by_id(const view_t &v, file_id_t id)
{
    for (const auto &n : v.now)
        if (n.id == id)
            return n.what;
    // A held file is the same file still: its number is not free.
    for (const auto &h : v.r->held)
        if (h->id == id)
            return h->what;
    return nullptr;
}

const char *file_by_name(const record_t &r, std::string_view canon)
{
    for (const secret_file_t &f : r.files)
        for (const std::string &n : f.names)
            if (n == canon)
                return f.what;
    return nullptr;
}

bool folder_id(std::string_view folder, file_id_t &id)
{
    struct stat st;
    if (folder.empty() || stat(std::string(folder).c_str(), &st) != 0)
        return false;
    id = id_of(st);
    return true;
}

// The copy of a save under way that canon names, by the text of its folder
// or by another spelling of that folder.
const char *save_copy(const record_t &r, std::string_view canon)
{
    const std::string_view folder = folder_of(canon), leaf = leaf_of(canon);
    bool known = false, looked = false;
    file_id_t id;
    for (const save_t &s : r.saves) {
        if (leaf.substr(0, s.prefix.size()) != s.prefix)
            continue;
        if (folder == s.folder)
            return s.what;
        if (!looked) {
            known = folder_id(folder, id);
            looked = true;
        }
        if (known && s.folder_known && id == s.folder_id)
            return s.what;
    }
    return nullptr;
}

// The secret a file made at canon (where nothing is now) would be: a name of
// one in another spelling of its folder.
const char *made_secret(const record_t &r, std::string_view canon)
{
    const std::string_view folder = folder_of(canon), leaf = leaf_of(canon);
    bool known = false, looked = false;
    file_id_t id;
    for (const secret_file_t &f : r.files)
        for (const std::string &n : f.names) {
            if (leaf_of(n) != leaf)
                continue;
            if (!looked) {
                known = folder_id(folder, id);
                looked = true;
            }
            file_id_t theirs;
            if (known && folder_id(folder_of(n), theirs) && theirs == id)
                return f.what;
        }
    return nullptr;
}

// ---- The process under /proc ----

bool digits(std::string_view s)
{
    if (s.empty() || s.size() > 10)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The non-empty pieces of s between the separators.
std::vector<std::string_view> pieces(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t cut = s.find(sep, at);
        const size_t end = cut == std::string_view::npos ? s.size() : cut;
        if (end > at)
            out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A procfs, as every file system without a disk of its own, has a device
// number of major 0: other file systems need no further look.
bool maybe_procfs(dev_t dev)
{
    return major(dev) == 0;
}

bool on_procfs(const std::string &path)
{
    struct statfs sf;
    return statfs(path.c_str(), &sf) == 0 && sf.f_type == k_proc_magic;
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

// The procfs mount at point, from this process's mount table: its folder
// inside procfs (root) and where the whole of that procfs is mounted, when
// it is (whole, else ""). false when point is no procfs mount there.
bool proc_mount_at(const std::string &point, std::string &root, std::string &whole);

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

// Whether canon lies on a procfs inside a folder of this process, wherever
// and whenever that procfs was mounted. nofollow: the last component is the
// entry itself, which lives on its folder's file system.
bool own_process(std::string_view canon, bool nofollow)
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
    if (!maybe_procfs(st.st_dev) || !on_procfs(end))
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
    if (!proc_mount_at(top, root, whole))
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

bool proc_mount_at(const std::string &point, std::string &root, std::string &whole)
{
    struct mount_t {
        std::string dev, root, point;
    };
    std::vector<mount_t> procs;
    if (FILE *f = fopen("/proc/self/mountinfo", "re")) {
        char *line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = getline(&line, &cap, f)) > 0) {
            std::string_view l(line, (size_t)n);
            if (l.back() == '\n')
                l.remove_suffix(1);
            // id parent major:minor root point options [optional...] - type source super
            const auto w = pieces(l, ' ');
            for (size_t i = 6; i + 1 < w.size(); i++) {
                if (w[i] != "-")
                    continue;
                if (w[i + 1] == "proc")
                    procs.push_back(
                        {std::string(w[2]), unescape_octal(w[3]), unescape_octal(w[4])});
                break;
            }
        }
        free(line);
        fclose(f);
    }
    // The last mount at a point is the one seen there.
    const mount_t *at = nullptr;
    for (const mount_t &m : procs)
        if (m.point == point)
            at = &m;
    if (at == nullptr)
        return false;
    root = at->root;
    whole.clear();
    for (const mount_t &m : procs)
        if (m.dev == at->dev && m.root == "/" && on_procfs(m.point))
            whole = m.point;
    return true;
}

int secret_refused(sd_ctx_t *ctx, const char *canon, const char *what, verror_t *err)
{
    if (err == nullptr)
        return 0;
    VERROR_SET(err, VERR_PERMISSION_DENIED, SD_MSG_SECRET_FMT, what);
    LOGW("user [%s] refused [%s]: the server's own %s, for users with the shell right only\n",
         ctx->user_name, canon, what);
    return 0;
}

// ---- Folders on the path to a secret ----

// Whether folder is above path (whole components).
bool above(std::string_view folder, std::string_view path)
{
    if (folder == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
           path[folder.size()] == '/';
}

// The paths the secrets are reached by: their names and where the links of
// those names lead now; each with what it reaches.
std::vector<std::pair<std::string, const char *>> secret_paths(const record_t &r)
{
    std::vector<std::pair<std::string, const char *>> out;
    for (const secret_file_t &f : r.files)
        for (const std::string &n : f.names) {
            out.emplace_back(n, f.what);
            char now[SD_PATH_MAX];
            if (sd_path_canon(n.c_str(), SD_CHK_AS_GIVEN, "/", now, sizeof now) == 0 && n != now)
                out.emplace_back(now, f.what);
        }
    for (const save_t &s : r.saves)
        out.emplace_back(s.path, s.what);
    return out;
}

// ---- Saves of configuration files ----

void save_begins(const char *path)
{
    save_t s;
    s.path = path;
    s.folder = std::string(folder_of(s.path));
    s.prefix = std::string(leaf_of(s.path)) + "_";
    s.folder_known = folder_id(s.folder, s.folder_id);
    update([&](record_t &r) {
        s.what = k_config;
        for (const secret_file_t &f : r.files)
            for (const std::string &n : f.names)
                if (n == s.path)
                    s.what = f.what;
        r.saves.push_back(std::move(s));
    });
}

void save_made(const char *path, const char *tmp, int fd)
{
    struct stat st;
    if (tmp == nullptr || fd < 0 || fstat(fd, &st) != 0)
        return;
    update([&](record_t &r) {
        const char *what = k_config;
        for (const save_t &s : r.saves)
            if (s.path == path)
                what = s.what;
        if (!is_held(r, id_of(st)))
            if (auto h = hold(what, tmp, id_of(st)))
                r.held.push_back(std::move(h));
    });
}

void save_ends(const char *path)
{
    update([&](record_t &r) {
        for (auto it = r.saves.begin(); it != r.saves.end(); ++it)
            if (it->path == path) {
                r.saves.erase(it);
                break;
            }
    });
}

// ---- The start's warning ----

struct reach_t {
    std::vector<std::pair<std::string, const char *>> folders;
};

int warn_reach(void *arg, const char *user, void *data)
{
    const auto *reach = static_cast<const reach_t *>(arg);
    const auto *uc = static_cast<const sd_user_conf_t *>(data);
    if (user == nullptr || user[0] == '\0' || uc == nullptr || uc->shell_enable != 0)
        return 0;
    std::string where, deny;
    for (const auto &[folder, of] : reach->folders) {
        if (!sd_rules_match(uc->rules, folder.c_str(), 0))
            continue;
        where += (where.empty() ? "" : " and ") + ("[" + folder + "], the folder of the ") + of;
        deny += (deny.empty() ? "" : ",") + folder + (folder == "/" ? "" : "/");
    }
    if (where.empty())
        return 0;
    LOGW("user [%s] reaches %s: copies that other programs leave there (sed -i's temporary "
         "file, an editor's backup) are served to it; keep the configuration in a folder of its "
         "own and deny it to every user without the shell right: path_deny_rule=%s\n",
         user, where.c_str(), deny.c_str());
    return 0;
}

} // namespace

void sd_secrets_record(const sd_srv_conf_t *s)
{
    const int rc = pl_nothrow(-1, [&] {
        auto r = std::make_shared<record_t>();
        {
            // Files held before stay held while they have a name: an old
            // copy may still hold what the server read.
            std::lock_guard<std::mutex> g(g_mu);
            if (g_record != nullptr)
                for (const auto &h : g_record->held) {
                    struct stat st;
                    if (fstat(h->fd, &st) == 0 && st.st_nlink != 0)
                        r->held.push_back(h);
                }
        }
        if (s != nullptr) {
            add_file(*r, k_config, s->conf_file);
            add_file(*r, "users file", s->user_conf);
            add_file(*r, "TLS key file", s->kpps_key_file);
            add_file(*r, "login audit file", s->login_file);
        }
        add_file(*r, "saved sessions file", kp_conf_session_file());
        add_file(*r, "proxy file", g_proxy_file);
        std::lock_guard<std::mutex> g(g_mu);
        if (g_record != nullptr)
            r->saves = g_record->saves;
        g_record = std::move(r);
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the server's own files\n");
    conf_set_save_watch(sd_secrets_save_watch);
}

void sd_secrets_forget(void)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_record = nullptr;
}

void sd_secrets_save_watch(int step, const char *path, const char *tmp, int fd)
{
    if (path == nullptr)
        return;
    const int rc = pl_nothrow(-1, [&] {
        if (step == CONF_SAVE_BEGIN)
            save_begins(path);
        else if (step == CONF_SAVE_MADE)
            save_made(path, tmp, fd);
        else if (step == CONF_SAVE_END)
            save_ends(path);
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the copy of [%s] while it is saved\n", path);
}

void sd_secrets_warn_reach(const sd_srv_conf_t *s)
{
    if (s == nullptr || s->pwd == nullptr)
        return;
    pl_nothrow(0, [&] {
        reach_t reach;
        for (const auto &[file, of] :
             {std::pair<const char *, const char *>{s->conf_file, k_config},
              {s->user_conf, "users file"}}) {
            if (file == nullptr || file[0] == '\0')
                continue;
            const std::string folder(folder_of(absolute(file, true)));
            bool seen = false;
            for (const auto &f : reach.folders)
                seen = seen || f.first == folder;
            if (!folder.empty() && !seen)
                reach.folders.emplace_back(folder, of);
        }
        if (!reach.folders.empty())
            libpwd_user_foreach(s->pwd, warn_reach, &reach);
        return 0;
    });
}

int sd_secret_path_allowed(sd_ctx_t *ctx, const char *canon, int nofollow, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    return pl_nothrow(0, [&] {
        if (own_process(canon, nofollow != 0))
            return secret_refused(ctx, canon, k_process, err);
        const view_t v = look();
        if (const char *what = file_by_name(*v.r, canon))
            return secret_refused(ctx, canon, what, err);
        if (const char *what = save_copy(*v.r, canon))
            return secret_refused(ctx, canon, what, err);
        struct stat st;
        if ((nofollow ? lstat(canon, &st) : stat(canon, &st)) == 0) {
            if (const char *what = file_by_id(v, id_of(st)))
                return secret_refused(ctx, canon, what, err);
            return 1;
        }
        // Nothing there: judged as what a create would make.
        if (const char *what = made_secret(*v.r, canon))
            return secret_refused(ctx, canon, what, err);
        return 1;
    });
}

int sd_secret_move_allowed(sd_ctx_t *ctx, const char *canon, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    return pl_nothrow(0, [&] {
        struct stat st;
        const bool there = lstat(canon, &st) == 0;
        // A file is judged as itself, by the path check.
        if (there && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            return 1;
        const auto r = current();
        const auto paths = secret_paths(*r);
        const char *what = nullptr;
        for (const auto &[p, of] : paths)
            if (what == nullptr && above(canon, p))
                what = of;
        // Another spelling of a folder above one (a bind mount), the root
        // folder included: a bind mount of "/" is above every secret.
        if (what == nullptr && there && S_ISDIR(st.st_mode)) {
            std::vector<std::string> seen;
            for (const auto &[p, of] : paths) {
                for (std::string_view f = folder_of(p); what == nullptr && !f.empty();
                     f = f == "/" ? std::string_view() : folder_of(f)) {
                    bool done = false;
                    for (const std::string &s : seen)
                        done = done || s == f;
                    if (done)
                        continue;
                    seen.emplace_back(f);
                    file_id_t id;
                    if (folder_id(f, id) && id == id_of(st))
                        what = of;
                }
            }
        }
        if (what == nullptr)
            return 1;
        return secret_refused(ctx, canon, (std::string("folder above its ") + what).c_str(), err);
    });
}

int sd_secret_fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, verror_t *err)
{
    if (exempt(ctx))
        return 1;
    return pl_nothrow(0, [&] {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            // What was opened is unknown: nothing is served from it.
            const int e = errno;
            if (err != nullptr)
                VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
            return 0;
        }
        // A procfs mounted or a thread started since the path check: what
        // was opened is judged by its file system.
        struct statfs sf;
        if (maybe_procfs(st.st_dev) && (fstatfs(fd, &sf) != 0 || sf.f_type == k_proc_magic) &&
            (canon == nullptr || own_process(canon, false)))
            return secret_refused(ctx, canon != nullptr ? canon : "", k_process, err);
        if (const char *what = file_by_id(look(), id_of(st)))
            return secret_refused(ctx, canon != nullptr ? canon : "", what, err);
        return 1;
    });
}

int sd_secret_entry(sd_ctx_t *ctx, const os_dirent_t *e)
{
    if (exempt(ctx) || e == nullptr || !S_ISREG(e->stat.mode))
        return 0;
    return pl_nothrow(1, [&] {
        return file_by_id(look(), {(dev_t)e->stat.dev, (ino_t)e->stat.ino}) != nullptr ? 1 : 0;
    });
}
