// The way to a secret as the kernel walks its name: one component at a time
// from "/", every symbolic link followed where it stands (a folder link in
// the middle, a chain of links at the end), each lookup recorded with the
// folder it happened in. Whatever changes one of those lookups changes what
// the name reaches: they are what the watches cover.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Identities of folders, each asked once per walk.
struct folder_ids_t {
    std::unordered_map<std::string, std::pair<bool, file_id_t>> known;
    bool get(const std::string &folder, file_id_t &id)
    {
        auto it = known.find(folder);
        if (it == known.end()) {
            file_id_t found;
            const bool there = folder_id(folder, found);
            it = known.emplace(folder, std::make_pair(there, found)).first;
        }
        id = it->second.second;
        return it->second.first;
    }
};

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
    char cwd[SD_PATH_MAX];
    char out[SD_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        strcpy(cwd, "/");
    return sd_path_fold(name, cwd, out, sizeof out, nullptr) == 0 ? std::string(out)
                                                                  : std::string();
}

bool folder_id(std::string_view folder, file_id_t &id)
{
    struct stat st;
    if (folder.empty() || stat(std::string(folder).c_str(), &st) != 0)
        return false;
    id = id_of(st);
    return true;
}

way_t walk(const std::string &name)
{
    way_t w;
    std::deque<part_t> todo;
    push_parts(todo, name, true);
    std::string cur = "/";
    folder_ids_t ids;
    int links = 0;
    while (!todo.empty()) {
        part_t p = std::move(todo.front());
        todo.pop_front();
        if (p.name == "." || p.name == "..") {
            if (p.name == "..")
                cur = std::string(folder_of(cur).empty() ? "/" : folder_of(cur));
            if (p.last) {
                struct stat st;
                w.found = stat(cur.c_str(), &st) == 0;
                w.id = w.found ? id_of(st) : file_id_t{};
            }
            continue;
        }
        lookup_t l;
        l.folder = cur;
        l.name = p.name;
        l.last = p.last;
        l.folder_there = ids.get(cur, l.folder_id);
        const std::string path = join(cur, p.name);
        struct stat st;
        l.there = lstat(path.c_str(), &st) == 0;
        if (l.there)
            l.id = id_of(st);
        w.lookups.push_back(l);
        if (!l.there) {
            // Nothing below a missing name is there either: each is a name
            // a create would make.
            std::string below = path;
            for (const part_t &rest : todo)
                if (rest.name != "." && rest.name != "..")
                    w.beyond.push_back(below = join(below, rest.name));
            return w;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n =
                ++links > k_max_links ? -1 : readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0)
                return w; // a loop, or a link that cannot be read: leads nowhere
            const std::string_view t(target, (size_t)n);
            if (t[0] == '/')
                cur = "/";
            push_parts(todo, t, p.last);
            continue;
        }
        cur = path;
        if (p.last) {
            w.found = true;
            w.id = l.id;
        }
    }
    return w;
}

} // namespace sd_secrets
