// The way to a secret as the kernel walks its name: one component at a time
// from "/", each opened in the folder descriptor the walk holds (O_PATH,
// never following a link by itself), every symbolic link read from the
// descriptor of the link and followed where it stands (a folder link in the
// middle, a chain of links at the end), and ".." taken from the folder
// reached (openat(folder, "..")), as the kernel takes it: "w/L/../conf"
// with L -> X/Y is "w/X/conf". Each lookup is recorded with the folder it
// happened in; whatever changes one of them changes what the name reaches:
// they are what the watches cover.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libkpmo/server/sd_rules.h"
#include "sd_secrets_int.h"

namespace sd_secrets
{

namespace
{

// Links followed on one walk before it gives up, as the kernel's ELOOP.
constexpr int k_max_links = 40;

struct part_t {
    std::string name;
    bool last;
};

// The parts of text, in order, the last marked as last when last is.
void push_parts(std::deque<part_t> &todo, std::string_view text, bool last)
{
    const auto ps = pieces(text, '/');
    if (ps.empty() && last)
        todo.push_front({".", true}); // "/" itself
    for (size_t i = ps.size(); i-- > 0;)
        todo.push_front({std::string(ps[i]), last && i + 1 == ps.size()});
}

// What is left to walk, as one text.
std::string rest_of(const std::deque<part_t> &todo)
{
    std::string rest;
    for (const part_t &p : todo) {
        if (p.name == ".")
            continue; // as a request's walk drops it
        if (!rest.empty())
            rest += '/';
        rest += p.name;
    }
    return rest;
}

// A folder the walk stands in: its descriptor, its real path, and its
// identity once asked.
struct at_t {
    fd_p fd;
    std::string text;
    bool id_known = false;
    bool there = false;
    file_id_t id;

    bool identity(file_id_t &out)
    {
        if (!id_known) {
            struct stat st;
            there = fd != nullptr && fstat(fd->fd, &st) == 0;
            if (there)
                id = id_of(st);
            id_known = true;
        }
        out = id;
        return there;
    }
};

at_t root_folder()
{
    at_t at;
    at.fd = own_fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    at.text = "/";
    return at;
}

} // namespace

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

std::string join(std::string_view folder, std::string_view name)
{
    std::string p(folder);
    if (p.empty() || p.back() != '/')
        p += '/';
    p += name;
    return p;
}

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

std::string absolute(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return {};
    if (name[0] == '/')
        return name;
    char cwd[SD_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return {};
    return join(cwd, name);
}

fd_p own_fd(int fd)
{
    if (fd < 0)
        return nullptr;
    try {
        return std::make_shared<const fd_t>(fd);
    } catch (...) {
        close(fd); // owned by nobody else
        throw;
    }
}

way_t walk(const std::string &name, way_fds_t *fds)
{
    return walk_at(nullptr, "/", name, fds);
}

way_t walk_at(fd_p from, const std::string &from_text, const std::string &text, way_fds_t *fds)
{
    way_t w;
    if (fds != nullptr)
        *fds = way_fds_t{};
    std::deque<part_t> todo;
    push_parts(todo, text, true);
    at_t cur;
    if (from != nullptr && (text.empty() || text[0] != '/')) {
        cur.fd = std::move(from);
        cur.text = from_text;
    } else {
        cur = root_folder();
    }
    int links = 0;
    while (!todo.empty()) {
        part_t p = std::move(todo.front());
        todo.pop_front();
        if (p.name == "." || p.name == "..") {
            if (p.name == ".." && cur.fd != nullptr) {
                // The kernel's "..": the folder above the one reached (at a
                // mount's root, the one above where it is mounted).
                at_t up;
                up.fd = own_fd(openat(cur.fd->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                up.text = std::string(folder_of(cur.text).empty() ? "/" : folder_of(cur.text));
                cur = std::move(up);
            }
            if (p.last) {
                file_id_t id;
                w.found = cur.identity(id);
                w.id = id;
                if (fds != nullptr && w.found)
                    fds->found = cur.fd;
            }
            continue;
        }
        lookup_t l;
        l.folder = cur.text;
        l.name = p.name;
        l.last = p.last;
        l.rest = rest_of(todo);
        l.folder_there = cur.identity(l.folder_id);
        const int fd = cur.fd != nullptr
                           ? openat(cur.fd->fd, p.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
        const fd_p entry = own_fd(fd);
        struct stat st;
        l.there = entry != nullptr && fstat(entry->fd, &st) == 0;
        if (l.there) {
            l.id = id_of(st);
            l.link = S_ISLNK(st.st_mode);
        }
        w.lookups.push_back(l);
        if (fds != nullptr)
            fds->folders.push_back(cur.fd);
        const std::string path = join(cur.text, p.name);
        if (!l.there) {
            // Nothing below a missing name is there either: each is a name
            // a create would make.
            std::string below = path;
            for (const part_t &rest : todo)
                if (rest.name != "." && rest.name != "..")
                    w.beyond.push_back(below = join(below, rest.name));
            return w;
        }
        if (l.link) {
            char target[PATH_MAX];
            const ssize_t n =
                ++links > k_max_links ? -1 : readlinkat(entry->fd, "", target, sizeof target - 1);
            if (n <= 0)
                return w; // a loop, or a link that cannot be read: leads nowhere
            const std::string_view t(target, (size_t)n);
            if (t[0] == '/')
                cur = root_folder();
            push_parts(todo, t, p.last);
            continue;
        }
        if (p.last) {
            w.found = true;
            w.id = l.id;
            if (fds != nullptr)
                fds->found = entry;
            continue;
        }
        at_t next;
        next.fd = entry;
        next.text = path;
        next.id_known = true;
        next.there = true;
        next.id = l.id;
        cur = std::move(next);
    }
    return w;
}

} // namespace sd_secrets
