// Access rules: canonical paths, rule matching and the rights checks.
#include "libkpmo/server/sd_rules.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_path_open.h"
#include "libpal/string/path.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_edit.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/string/url.h"

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_secrets.h"
#include "libpwd/libpwd.h"

namespace
{

// Links followed in one canonicalisation before it counts as a loop.
constexpr int k_max_links = 40;

// The links a request's walk followed, for the secrets' check: where each
// was looked up, its name, and what was left to walk.
struct walk_link_t {
    u64 dev, ino;
    std::string name, rest;
};

} // namespace

struct sd_walk_links_t {
    std::vector<walk_link_t> links;
    std::vector<sd_secret_link_t> view;
    // The links as the secrets' check takes them (valid while this lives).
    const sd_secret_link_t *get()
    {
        view.clear();
        for (const walk_link_t &l : links)
            view.push_back({l.dev, l.ino, l.name.c_str(), l.rest.c_str()});
        return view.data();
    }
};

namespace
{

// ---- Building ----

// Calls fn(item, written, dir) for each item of a rule text: split at ",",
// "\\" turned into "/", blanks trimmed, runs of "/" collapsed; a folder item
// (dir) without its trailing slashes; written is the trimmed item as given.
// fn's non-zero result ends the walk and is returned.
template <typename Fn> int for_each_item(const char *text, Fn fn)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    std::string all(text);
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        std::string written = all.substr(start, comma == std::string::npos ? comma : comma - start);
        str_trim(written.data());
        written.resize(strlen(written.c_str()));
        std::string item = written;
        str_replace_chr(item.data(), '\\', '/');
        str_squeeze_chr(item.data(), '/');
        item.resize(strlen(item.c_str()));
        const bool dir = !item.empty() && item.back() == '/';
        while (!item.empty() && item.back() == '/')
            item.pop_back();
        if (const int rc = fn(item, written, dir))
            return rc;
        if (comma == std::string::npos)
            return 0;
        start = comma + 1;
    }
}

int add_items(sd_path_rules_t *r, const char *text, bool allow)
{
    return for_each_item(text, [&](const std::string &item, const std::string &, bool dir) {
        str_vector_t *v = dir ? (allow ? &r->dir_include : &r->dir_exclude)
                              : (allow ? &r->file_include : &r->file_exclude);
        return str_vector_push_back(v, item.c_str()) != 0 ? -1 : 0;
    });
}

// Paths are judged whole and from the root: a folder rule, or a pattern
// with a "/", that does not begin with "/" matches no path.
bool rule_unmatchable(std::string_view rule, bool dir)
{
    if (dir)
        return !rule.empty() && rule[0] != '/';
    return rule.find('/') != std::string_view::npos && rule[0] != '/';
}

// The parts of text between the separators sep (empty ones included).
std::vector<std::string_view> split_on(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = text.find(sep, start);
        parts.push_back(text.substr(start, p == std::string_view::npos ? p : p - start));
        if (p == std::string_view::npos)
            return parts;
        start = p + 1;
    }
}

// Appends to out what of one item can never match, as written: the folder
// item, or each pattern of a file item alone (the others may match; the
// cleaning keeps every "|", so the written parts line up). 0 or -1.
int add_unmatchable(str_vector_t *out, const std::string &item, const std::string &written,
                    bool dir)
{
    if (dir)
        return rule_unmatchable(item, true) ? str_vector_push_back(out, written.c_str()) : 0;
    const auto parts = split_on(item, '|');
    const auto shown = split_on(written, '|');
    for (size_t i = 0; i < parts.size() && i < shown.size(); i++)
        if (rule_unmatchable(parts[i], false) &&
            str_vector_push_back(out, std::string(shown[i]).c_str()) != 0)
            return -1;
    return 0;
}

// ---- Matching ----

// How letters compare: allow rules with case, so that /srv/kpmo/ never
// reaches /SRV/KPMO/ (another folder here); deny rules without, as the
// rule language compares them, so that *.key hides X.KEY. Neither kind
// widens what a user reaches.
enum class letters { exact, any_case };

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The first n characters of a and b (both at least n long).
bool chars_equal(const char *a, const char *b, size_t n, letters how)
{
    if (how == letters::exact)
        return memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

bool dir_rule_covers(const char *rule, const char *path, letters how)
{
    const size_t n = strlen(rule);
    if (n == 0)
        return true; // a rule of slashes only
    return strnlen(path, n) == n && chars_equal(rule, path, n, how) &&
           (path[n] == '\0' || path[n] == '/');
}

std::vector<std::string_view> split_slash(std::string_view s)
{
    return split_on(s, '/');
}

// One glob pattern against the canonical path, component by component, so
// that no wildcard crosses a "/".
bool glob_covers(std::string_view pattern, const char *path, letters how)
{
    const int nocase = how == letters::any_case ? 1 : 0;
    if (pattern.empty())
        return false;
    std::string_view p(path);
    if (pattern.find('/') == std::string_view::npos) {
        const size_t last = p.rfind('/');
        const std::string base(last == std::string_view::npos ? p : p.substr(last + 1));
        return pl_glob_match(std::string(pattern).c_str(), base.c_str(), nocase, 0) == 1;
    }
    const auto pp = split_slash(pattern);
    const auto tp = split_slash(p);
    if (pp.size() != tp.size())
        return false;
    for (size_t i = 0; i < pp.size(); i++)
        if (pl_glob_match(std::string(pp[i]).c_str(), std::string(tp[i]).c_str(), nocase, 0) != 1)
            return false;
    return true;
}

bool file_rule_covers(const char *rule, const char *path, letters how)
{
    std::string_view list(rule);
    size_t start = 0;
    for (;;) {
        const size_t bar = list.find('|', start);
        if (glob_covers(list.substr(start, bar == std::string_view::npos ? bar : bar - start), path,
                        how))
            return true;
        if (bar == std::string_view::npos)
            return false;
        start = bar + 1;
    }
}

// First rule of v that covers path, or nullptr.
const char *find_rule(const str_vector_t *v, const char *path, bool dir, letters how)
{
    for (u32 i = 0; i < v->count; i++)
        if (dir ? dir_rule_covers(v->items[i], path, how)
                : file_rule_covers(v->items[i], path, how))
            return v->items[i];
    return nullptr;
}

// One group: 1 allowed, 0 refused; *matched 1 or 2 when a rule decided.
int rule_match(const str_vector_t *inc, const str_vector_t *exc, u32 mode, const char *path,
               bool dir, int *matched, int debug)
{
    const char *kind = dir ? "dir" : "file";
    if (mode & 2u) {
        if (const char *r = find_rule(exc, path, dir, letters::any_case)) {
            *matched = 2;
            if (debug)
                LOGD("[%s] E_match rule=[%s] path=[%s]\n", kind, r, path);
            return 0;
        }
    }
    if (mode & 1u) {
        if (const char *r = find_rule(inc, path, dir, letters::exact)) {
            *matched = 1;
            if (debug)
                LOGD("[%s] I_match rule=[%s] path=[%s]\n", kind, r, path);
            return 1;
        }
        if (debug)
            LOGD("%s %s path=[%s]\n", kind, mode == 1u ? "I_drop" : "X_drop", path);
        return 0;
    }
    if (debug)
        LOGD("%s E_need path=[%s]\n", kind, path);
    return 1;
}

// ---- Canonical paths ----

// A component still to walk; linked: read from a link's target, not from
// the name the walk was given.
struct part_t {
    std::string name;
    bool linked;
};

// Appends the components of text to the front of the work list (reversed:
// the back is the next one to take). "" and "." are dropped, so the list is
// empty exactly when the last component has been taken.
void push_front_parts(std::vector<part_t> &todo, std::string_view text, bool linked)
{
    auto parts = split_slash(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (!it->empty() && *it != ".")
            todo.push_back({std::string(*it), linked});
}

// What is still to walk, as one text ("/"-joined, in order).
std::string rest_of(const std::vector<part_t> &todo)
{
    std::string rest;
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
        if (!rest.empty())
            rest += '/';
        rest += it->name;
    }
    return rest;
}

// The canonical form of an absolute name: links read and followed (each
// component looked up), or with lexical, only "." and repeated slashes
// dropped, which is the same for a name that holds no link and no "..".
// *unmade_by_link (may be NULL) is set when a folder above the last
// component is missing and only a link's target names it: the name leads
// through a link to nothing there. links (may be NULL) gets each link the
// walk followed: where it was looked up, and what was left to walk.
int canon_walk(const std::string &start, bool follow_last, bool lexical, char *out, u32 size,
               bool *unmade_by_link = nullptr, sd_walk_links_t *links_out = nullptr)
{
    std::vector<part_t> todo;
    push_front_parts(todo, start, false);
    std::string cur; // "" is the root
    // The identity of cur, once known.
    bool cur_known = false;
    struct stat cur_st;
    int links = 0;
    while (!todo.empty()) {
        const part_t part = std::move(todo.back());
        const std::string &c = part.name;
        todo.pop_back();
        if (c == "..") {
            // ".." after a link leaves the link's target, which only a walk
            // that reads links knows.
            if (lexical)
                return VERR_INVALID_NAME;
            const size_t s = cur.rfind('/');
            cur.resize(s == std::string::npos ? 0 : s);
            cur_known = false;
            continue;
        }
        std::string next = cur + "/" + c;
        if (next.size() >= size)
            return VERR_INVALID_NAME;
        const bool last = todo.empty();
        struct stat st;
        const int found = !lexical && (follow_last || !last) ? lstat(next.c_str(), &st) : 0;
        if (!lexical && (follow_last || !last) && found == 0 && S_ISLNK(st.st_mode)) {
            if (++links > k_max_links)
                return VERR_INVALID_NAME;
            if (links_out != nullptr) {
                if (!cur_known)
                    cur_known = stat(cur.empty() ? "/" : cur.c_str(), &cur_st) == 0;
                if (cur_known)
                    links_out->links.push_back(
                        {(u64)cur_st.st_dev, (u64)cur_st.st_ino, c, rest_of(todo)});
            }
            std::string target(SD_PATH_MAX, '\0');
            const ssize_t n = readlink(next.c_str(), target.data(), target.size());
            if (n <= 0 || (size_t)n >= target.size())
                return VERR_INVALID_NAME;
            target.resize((size_t)n);
            if (target[0] == '/') {
                cur.clear();
                cur_known = false;
            }
            push_front_parts(todo, target, true);
            continue;
        }
        if (found != 0 && errno == ENOENT && part.linked && !last && unmade_by_link != nullptr)
            *unmade_by_link = true;
        // Existing or not, the name stays; a missing tail cannot hold links.
        cur = std::move(next);
        cur_known = !lexical && (follow_last || !last) && found == 0;
        if (cur_known)
            cur_st = st;
    }
    if (cur.empty())
        cur = "/";
    if (cur.size() >= size)
        return VERR_INVALID_NAME;
    memcpy(out, cur.c_str(), cur.size() + 1);
    return 0;
}

sd_user_conf_t *user_of(sd_ctx_t *ctx)
{
    return ctx != nullptr ? static_cast<sd_user_conf_t *>(ctx->user) : nullptr;
}

// Remote block sources act with the server's network identity and stored
// credentials; they ride on the strongest right a user can hold.
bool remote_allowed(sd_ctx_t *ctx)
{
    if (ctx == nullptr)
        return true; // local caller
    const sd_user_conf_t *uc = user_of(ctx);
    return uc != nullptr && uc->shell_enable != 0;
}

// The file layer cleans names it is given unless told not to: a canonical
// path that its cleaning would change names another file than the one judged.
bool clean_is_stable(const char *canon)
{
    char copy[SD_PATH_MAX];
    if (path_clean_buf(canon, copy, sizeof copy) == nullptr)
        return false;
    return strcmp(copy, canon) == 0;
}

int refuse(verror_t *err, verr_t code, const char *msg)
{
    if (err != nullptr)
        VERROR_SET(err, code, "%s", msg);
    return 0;
}

// A name that could not be judged: out of memory while reading it, or a
// malformed name; each says which.
int refuse_name(verror_t *err, int rc)
{
    if (rc == VERR_NO_MEMORY)
        return refuse(err, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    return refuse(err, VERR_INVALID_NAME, SD_MSG_BADPATH);
}

// A user right of the record; a local caller (no session) holds them all.
int check_right(sd_ctx_t *ctx, u8 sd_user_conf_t::*right)
{
    if (ctx == nullptr)
        return 1;
    verror_clear(&ctx->err);
    const sd_user_conf_t *uc = user_of(ctx);
    if (!ctx->logged_in || uc == nullptr || uc->*right == 0)
        return refuse(&ctx->err, VERR_PERMISSION_DENIED, SD_MSG_CONFIG);
    return 1;
}

bool has_wildcard(std::string_view part)
{
    return part.find_first_of("*?[") != std::string_view::npos;
}

// The canonical form of one absolute rule: a directory rule or a pattern
// without wildcards whole, a pattern up to the component before its first
// wildcard. Other rules as they are.
std::string canon_rule(const std::string &rule, bool dir)
{
    if (rule.empty() || rule[0] != '/')
        return rule;
    std::string head = rule, tail;
    if (!dir) {
        const auto parts = split_slash(rule);
        size_t keep = parts.size(); // no wildcard: a path like any other
        for (size_t i = 1; i < parts.size(); i++)
            if (has_wildcard(parts[i])) {
                keep = i;
                break;
            }
        head.clear();
        for (size_t i = 1; i < keep; i++)
            head.append("/").append(parts[i]);
        for (size_t i = keep; i < parts.size(); i++)
            tail.append("/").append(parts[i]);
        if (head.empty())
            return rule;
    }
    char out[SD_PATH_MAX];
    if (canon_walk(head, true, false, out, sizeof out) != 0)
        return rule;
    std::string c = strcmp(out, "/") == 0 && !tail.empty() ? std::string() : std::string(out);
    c += tail;
    return c;
}

// A file rule is a "|"-list of patterns: each is canonicalised alone.
std::string canon_item(const std::string &item, bool dir)
{
    if (dir)
        return canon_rule(item, true);
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t bar = item.find('|', start);
        out += canon_rule(item.substr(start, bar == std::string::npos ? bar : bar - start), false);
        if (bar == std::string::npos)
            return out;
        out += '|';
        start = bar + 1;
    }
}

int canon_rules(str_vector_t *v, bool dir, const char *kind)
{
    for (u32 i = 0; i < v->count; i++) {
        const std::string was(v->items[i]);
        std::string now = canon_item(was, dir);
        if (dir && now == "/")
            now.clear(); // stored without its slash, as the loader does
        if (now == was)
            continue;
        LOGW("path rule [%s] (%s) is [%s] on disk: the canonical form is used\n", was.c_str(), kind,
             now.c_str());
        char *copy = os_strdup(now.c_str());
        if (copy == nullptr)
            return -1;
        os_free(v->items[i]);
        v->items[i] = copy;
    }
    return 0;
}

} // namespace

str_vector_t *path_rules_unmatchable(const char *text)
{
    str_vector_t *out = str_vector_new(STR_VEC_OWN);
    if (out == nullptr)
        return nullptr;
    const int rc = pl_nothrow(-1, [&] {
        return for_each_item(text,
                             [&](const std::string &item, const std::string &written, bool dir) {
                                 return add_unmatchable(out, item, written, dir);
                             });
    });
    if (rc != 0) {
        str_vector_free(out);
        return nullptr;
    }
    return out;
}

sd_path_rules_t *path_rules_new(const char *allow, const char *deny)
{
    sd_path_rules_t *r = static_cast<sd_path_rules_t *>(calloc(1, sizeof(sd_path_rules_t)));
    if (r == nullptr)
        return nullptr;
    const u32 vf = STR_VEC_OWN | STR_VEC_UNIQUE;
    str_vector_init(&r->file_include, vf);
    str_vector_init(&r->file_exclude, vf);
    str_vector_init(&r->dir_include, vf);
    str_vector_init(&r->dir_exclude, vf);
    const int rc = pl_nothrow(-1, [&] {
        if (add_items(r, allow, true) != 0 || add_items(r, deny, false) != 0)
            return -1;
        return canon_rules(&r->file_include, false, "allow") != 0 ||
                       canon_rules(&r->file_exclude, false, "deny") != 0 ||
                       canon_rules(&r->dir_include, true, "allow") != 0 ||
                       canon_rules(&r->dir_exclude, true, "deny") != 0
                   ? -1
                   : 0;
    });
    if (rc != 0) {
        path_rules_free(r);
        return nullptr;
    }
    r->file_mode = (r->file_include.count ? 1u : 0u) | (r->file_exclude.count ? 2u : 0u);
    r->dir_mode = (r->dir_include.count ? 1u : 0u) | (r->dir_exclude.count ? 2u : 0u);
    return r;
}

namespace
{

// A user without the shell right whom no allow rule bounds: one warning.
int warn_unbounded(void *, const char *user, void *data)
{
    const auto *uc = static_cast<const sd_user_conf_t *>(data);
    if (user == nullptr || user[0] == '\0' || uc == nullptr || uc->shell_enable != 0)
        return 0;
    const sd_path_rules_t *r = uc->rules;
    if (r != nullptr && ((r->file_mode | r->dir_mode) & 1u) != 0)
        return 0;
    LOGW("user [%s] has no path_allow_rule: it reaches every file and disk of this machine that "
         "its deny rules leave (the system's password hashes, raw disks); name what it may reach "
         "with path_allow_rule\n",
         user);
    return 0;
}

} // namespace

void path_rules_warn_unbounded(const sd_srv_conf_t *s)
{
    if (s != nullptr && s->pwd != nullptr)
        libpwd_user_foreach(s->pwd, warn_unbounded, nullptr);
}

int path_rules_free(sd_path_rules_t *rules)
{
    if (rules == nullptr)
        return 0;
    str_vector_clear(&rules->file_include);
    str_vector_clear(&rules->file_exclude);
    str_vector_clear(&rules->dir_include);
    str_vector_clear(&rules->dir_exclude);
    free(rules);
    return 0;
}

char *path_rules_dump(const sd_path_rules_t *rules, const char *user)
{
    if (rules == nullptr)
        return nullptr;
    str_buf_t *b = str_buf_new();
    if (b == nullptr)
        return nullptr;
    const char *name = user != nullptr ? user : "";
    const struct {
        const str_vector_t *v;
        const char *head;
    } groups[] = {{&rules->file_include, "file_include"},
                  {&rules->file_exclude, "file_exclude"},
                  {&rules->dir_include, "dir_include"},
                  {&rules->dir_exclude, "dir_exclude"}};
    for (const auto &g : groups) {
        str_buf_printf(b, "[%s_%s_rule]\n", name, g.head);
        for (u32 i = 0; i < g.v->count; i++)
            str_buf_printf(b, "%u=[%s]\n", i, g.v->items[i]);
        str_buf_printf(b, "\n");
    }
    return str_buf_free_str(b);
}

namespace
{

// sd_path_canon, and whether the walk found a folder above the name missing
// where a link leads (canon_walk's unmade_by_link).
int path_canon(const char *path, u32 flags, const char *root, char *out, u32 size,
               bool *unmade_by_link, sd_walk_links_t *links = nullptr)
{
    if (path == nullptr || out == nullptr || size < SD_PATH_MAX)
        return VERR_INVALID_PARAMETER;
    out[0] = '\0';
    return pl_nothrow((int)VERR_NO_MEMORY, [&] {
        std::string p(path);
        if ((flags & SD_CHK_AS_GIVEN) == 0) {
            path_clean(p.data());
            p.resize(strlen(p.c_str()));
        }
        if (p.empty() || p.size() >= size)
            return (int)VERR_INVALID_NAME;
        if (p[0] != '/')
            p = std::string(root != nullptr && root[0] == '/' ? root : "/") + "/" + p;
        return canon_walk(p, (flags & SD_CHK_NOFOLLOW) == 0, (flags & SD_CHK_LEXICAL) != 0, out,
                          size, unmade_by_link, links);
    });
}

} // namespace

int sd_path_canon(const char *path, u32 flags, const char *root, char *out, u32 size)
{
    return path_canon(path, flags, root, out, size, nullptr);
}

int sd_rules_match(const sd_path_rules_t *r, const char *canon, int debug)
{
    if (r == nullptr || (r->file_mode == 0 && r->dir_mode == 0))
        return 1;
    int matched = 0;
    if (r->file_mode != 0) {
        const int ok = rule_match(&r->file_include, &r->file_exclude, r->file_mode, canon, false,
                                  &matched, debug);
        if (r->dir_mode == 0 || matched != 0)
            return ok;
    }
    return rule_match(&r->dir_include, &r->dir_exclude, r->dir_mode, canon, true, &matched, debug);
}

int check_rule_allowed_2(sd_ctx_t *ctx, const char *path, u32 flags, char *canon, u32 size,
                         verror_t *err)
{
    return check_rule_allowed_at(ctx, path, flags, sd_ctx_cwd(ctx), canon, size, err);
}

namespace
{

// What a check of chk does to the name, for the secrets' check.
sd_secret_intent_t intent_of(u32 chk)
{
    if (chk & SD_CHK_MOVE)
        return SD_SECRET_MOVE;
    if (chk & SD_CHK_META)
        return SD_SECRET_META;
    return (chk & (SD_CHK_WRITE | SD_CHK_PARENTS)) != 0 ? SD_SECRET_WRITE : SD_SECRET_READ;
}

// What every path check asks first: a login, and the write check.
int check_session(sd_ctx_t *ctx, u32 flags, verror_t *err)
{
    if (ctx != nullptr && !ctx->logged_in)
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_CONFIG);
    return (flags & SD_CHK_WRITE) == 0 || check_write_allowed_2(ctx, err);
}

// The user's rules on a canonical path.
int rules_allow(sd_ctx_t *ctx, const char *canon, verror_t *err)
{
    const sd_user_conf_t *uc = user_of(ctx);
    const int debug = uc != nullptr && uc->path_rule_debug_enable;
    const int ok = sd_rules_match(uc != nullptr ? uc->rules : nullptr, canon, debug);
    if (debug)
        LOGD("[%s] %s\n", canon, ok ? "Allow" : "No Allow");
    return ok ? 1 : refuse(err, VERR_PERMISSION_DENIED, SD_MSG_RULE);
}

// The path check. by_name: the secrets are judged by what the caller opens,
// not here. links (may be NULL) gets the links the walk followed; judged:
// the folder of the name as os_at opens it, judged with its entry, is handed
// to the caller (its dfd -1 when it is not there).
int check_path(sd_ctx_t *ctx, const char *path, u32 flags, const char *root, char *canon, u32 size,
               verror_t *err, bool by_name, sd_walk_links_t *links = nullptr,
               os_at_t *judged = nullptr)
{
    if (err != nullptr)
        verror_clear(err);
    if (canon == nullptr || size < SD_PATH_MAX)
        return refuse(err, VERR_INVALID_PARAMETER, "path buffer too small");
    canon[0] = '\0';
    if (!check_session(ctx, flags, err))
        return 0;
    bool unmade_by_link = false;
    sd_walk_links_t own;
    if (links == nullptr)
        links = &own;
    links->links.clear();
    const int rc = path_canon(path, flags, root, canon, size, &unmade_by_link, links);
    if (rc != 0 || ((flags & SD_CHK_AS_GIVEN) == 0 && !clean_is_stable(canon))) {
        canon[0] = '\0';
        return refuse_name(err, rc);
    }
    const sd_user_conf_t *uc = user_of(ctx);
    const int debug = uc != nullptr && uc->path_rule_debug_enable;
    if (!rules_allow(ctx, canon, err)) {
        canon[0] = '\0';
        return 0;
    }
    // A folder is made only where the name itself asks for one: a folder
    // above it that a link leads to and that is not there is refused as
    // mkdir refuses the name such a link holds.
    if ((flags & SD_CHK_PARENTS) && unmade_by_link) {
        if (debug)
            LOGD("[%s] a folder above leads through a link to nothing\n", canon);
        canon[0] = '\0';
        return refuse(err, os_verr_get(EACCES), os_strerror(EACCES));
    }
    if (by_name)
        return 1;
    const u32 secret_flags = (flags & SD_CHK_NOFOLLOW) ? SD_SECRET_NOFOLLOW : 0u;
    const sd_secret_link_t *walked =
        pl_nothrow<const sd_secret_link_t *>(nullptr, [&] { return links->get(); });
    const u32 nlinks = walked != nullptr ? (u32)links->links.size() : 0;
    int ok;
    if (judged != nullptr && os_at_open(judged, canon) == 0) {
        sd_secret_of_t what;
        sd_secret_of_at(&what, judged->dfd, judged->leaf, canon, secret_flags);
        what.links = walked;
        what.nlinks = nlinks;
        ok = sd_secret_check(ctx, &what, intent_of(flags), err);
    } else {
        ok = sd_secret_check_path(ctx, canon, secret_flags, walked, nlinks, intent_of(flags), err);
    }
    if (!ok) {
        if (judged != nullptr)
            os_at_close(judged);
        canon[0] = '\0';
        return 0;
    }
    return 1;
}

// Whether path is what the lexical walk of the canonical form gives for
// itself: absolute, and no empty, "." or ".." component.
bool lexically_canonical(std::string_view path)
{
    if (path.size() < 2 || path.size() >= SD_PATH_MAX || path[0] != '/' || path.back() == '/')
        return false;
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = end + 1;
    }
    return true;
}

} // namespace

int check_rule_allowed_at(sd_ctx_t *ctx, const char *path, u32 flags, const char *root, char *canon,
                          u32 size, verror_t *err)
{
    return check_path(ctx, path, flags, root, canon, size, err, false);
}

int check_rule_allowed_in(sd_ctx_t *ctx, const char *path, u32 flags, char *canon, u32 size,
                          os_at_t *at, verror_t *err)
{
    if (at == nullptr)
        return refuse(err, VERR_INVALID_PARAMETER, "no folder to open");
    os_at_close(at);
    return check_path(ctx, path, flags, sd_ctx_cwd(ctx), canon, size, err, false, nullptr, at);
}

int check_found_allowed(sd_ctx_t *ctx, const char *path, u32 flags, struct stat *st,
                        const struct stat *dir_st, int dir_fd, int last_look, verror_t *err)
{
    if (err != nullptr)
        verror_clear(err);
    if (path == nullptr || st == nullptr || dir_st == nullptr)
        return refuse(err, VERR_INVALID_PARAMETER, "no entry to judge");
    if (!check_session(ctx, flags, err))
        return 0;
    if (!lexically_canonical(path))
        return refuse_name(err, VERR_INVALID_NAME);
    if (!rules_allow(ctx, path, err))
        return 0;
    sd_secret_of_t what;
    sd_secret_of_entry(&what, st, dir_st, dir_fd, path, last_look ? SD_SECRET_LAST_LOOK : 0u);
    const int ok = sd_secret_check(ctx, &what, intent_of(flags), err);
    *st = what.st;
    return ok;
}

int check_rule_allowed(sd_ctx_t *ctx, const char *path, u32 flags, char *canon, u32 size)
{
    return check_rule_allowed_2(ctx, path, flags, canon, size,
                                ctx != nullptr ? &ctx->err : nullptr);
}

int sd_name_is_remote(const char *name)
{
    if (name == nullptr)
        return 0;
    char buf[SD_PATH_MAX];
    if (str_safecopy(buf, sizeof buf, name) != 0)
        return 1; // too long to judge: not a local path either
    url_normalize(buf);
    if (strncmp(buf, "///", 3) == 0)
        return 1;
    if (strstr(buf, "://") == nullptr)
        return 0;
    return url_scheme_type(buf) != URL_SCHEME_FILE;
}

u32 sd_open_chk(os_pflag_t flags)
{
    u32 chk = os_pflag_is_write(flags) ? SD_CHK_READ | SD_CHK_WRITE : SD_CHK_READ;
    if (flags & OS_PF_NAME_NO_FMT)
        chk |= SD_CHK_AS_GIVEN;
    return chk;
}

int check_open_allowed(sd_ctx_t *ctx, const char *path, os_pflag_t flags, char *canon, u32 size,
                       verror_t *err)
{
    const u32 chk = sd_open_chk(flags);
    if ((flags & OS_PF_BDEV) == 0)
        return check_rule_allowed_2(ctx, path, chk, canon, size, err);

    if (err != nullptr)
        verror_clear(err);
    if (canon == nullptr || size < SD_PATH_MAX || path == nullptr)
        return refuse(err, VERR_INVALID_PARAMETER, "path buffer too small");
    canon[0] = '\0';
    if (ctx != nullptr && !ctx->logged_in)
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_CONFIG);
    if ((chk & SD_CHK_WRITE) && !check_write_allowed_2(ctx, err))
        return 0;
    if (sd_name_is_remote(path) && !remote_allowed(ctx))
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_REMOTE);
    // The name is judged where it is parsed and opened: in the block layer,
    // through sd_bd_access, on its final path and flags.
    if (str_safecopy(canon, size, path) != 0)
        return refuse(err, VERR_INVALID_NAME, SD_MSG_BADPATH);
    return 1;
}

namespace
{

// O_TRUNC's effect on a descriptor opened without it.
int truncate_opened(int fd, int posix_flags)
{
    struct stat st;
    if (posix_flags & O_PATH)
        return 0;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return 0; // the kernel ignores it on FIFOs and devices
    if ((posix_flags & O_ACCMODE) != O_RDONLY)
        return ftruncate(fd, 0);
    char p[32];
    return truncate(os_fd_path(fd, p, sizeof p), 0);
}

// The end of a checked open: what was opened is judged (a hard link to a
// secret, or one swapped in after the path check, is refused here), then
// admitted into the session's share, and only then truncated as the open
// asked, so a refused open leaves the file as it was.
int open_failed(int fd, int e, verror_t *err)
{
    if (e == 0)
        e = EIO;
    close(fd);
    if (err != nullptr)
        VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
    errno = e;
    return -1;
}

// st (may be NULL) gets the file's stat, as judged and after the truncation.
// A descriptor opened for a change (chk's write check: a descriptor that
// only names the file, for its attributes) is judged as one that writes.
// What is judged is what the kernel opened: its identity, and the folder it
// lies in (dir_fd, the folder a create made it in; else found by its name);
// links: those the request's walk followed. A refusal leaves no canonical
// path, as the path check's.
int open_done(sd_ctx_t *ctx, int fd, char *canon, u32 chk, int posix_flags, struct stat *st,
              int dir_fd, sd_walk_links_t *links, verror_t *err)
{
    const bool writes = (chk & SD_CHK_WRITE) != 0 ||
                        ((posix_flags & O_PATH) == 0 &&
                         ((posix_flags & O_ACCMODE) != O_RDONLY || (posix_flags & O_TRUNC) != 0));
    const sd_secret_intent_t intent = (chk & SD_CHK_WRITE) != 0 ? intent_of(chk)
                                      : writes                  ? SD_SECRET_WRITE
                                                                : SD_SECRET_READ;
    if (st != nullptr && fstat(fd, st) != 0)
        return open_failed(fd, errno, err);
    sd_secret_of_t what;
    sd_secret_of_fd(&what, fd, st, canon, (chk & SD_CHK_NOFOLLOW) ? SD_SECRET_NOFOLLOW : 0u);
    if (dir_fd >= 0 && fstat(dir_fd, &what.dir) != 0)
        what.dir = {};
    if (links != nullptr && !links->links.empty()) {
        what.links = pl_nothrow<const sd_secret_link_t *>(nullptr, [&] { return links->get(); });
        what.nlinks = what.links != nullptr ? (u32)links->links.size() : 0;
    }
    if (!sd_secret_check(ctx, &what, intent, err)) {
        close(fd);
        canon[0] = '\0';
        errno = EACCES;
        return -1;
    }
    if (!sd_fd_admit(ctx, fd, err))
        return -1;
    if ((posix_flags & O_TRUNC) &&
        (truncate_opened(fd, posix_flags) != 0 || (st != nullptr && fstat(fd, st) != 0)))
        return open_failed(fd, errno, err);
    return fd;
}

// The name of at opened, as os_open_nofollow opens a path: no link
// followed, never waiting for a FIFO's other end.
int open_in(const os_at_t *at, int flags, u32 mode)
{
    if (at->dfd < 0) {
        errno = ENOENT;
        return -1;
    }
    const bool keep = (flags & (O_NONBLOCK | O_PATH)) != 0;
    const int fd =
        openat(at->dfd, at->leaf, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
    if (fd < 0 || keep)
        return fd;
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The open of a judged canonical path: a create in the folder judged (at),
// anything else by the path.
int open_judged(const char *canon, const os_at_t *at, int flags, u32 mode)
{
    return (flags & O_CREAT) != 0 ? open_in(at, flags, mode) : os_open_nofollow(canon, flags, mode);
}

} // namespace

int sd_path_open(sd_ctx_t *ctx, const char *path, u32 chk, int posix_flags, u32 mode, char *canon,
                 u32 size, verror_t *err)
{
    return sd_path_open_st(ctx, path, chk, posix_flags, mode, canon, size, nullptr, err);
}

int sd_path_open_st(sd_ctx_t *ctx, const char *path, u32 chk, int posix_flags, u32 mode,
                    char *canon, u32 size, struct stat *st, verror_t *err)
{
    // An open that neither creates nor writes does nothing before what it
    // opened is judged: the secrets are judged there, not before. A name
    // the file layer serves itself is never opened here.
    const bool by_name = (posix_flags & (O_CREAT | O_TRUNC)) == 0 &&
                         (posix_flags & O_ACCMODE) == O_RDONLY &&
                         (chk & (SD_CHK_WRITE | SD_CHK_MOVE | SD_CHK_PARENTS | SD_CHK_ROWS)) == 0;
    const char *cwd = sd_ctx_cwd(ctx);
    if (chk & SD_CHK_NOFOLLOW)
        posix_flags |= O_NOFOLLOW;
    // An open that creates or truncates acts as it opens: its place outside
    // the reserve is taken first, so a refused one leaves the file alone.
    const bool changes = (posix_flags & (O_CREAT | O_TRUNC)) != 0;
    const int open_flags = posix_flags & ~O_TRUNC; // truncated once judged
    // A create is made in the folder that was judged, as the kernel
    // resolved it for the judgement.
    os_at_scope at;
    os_at_t *judged = (posix_flags & O_CREAT) != 0 ? &at.at : nullptr;
    // What a session creates gets its own mask (on top of the process's).
    if (ctx != nullptr && (posix_flags & O_CREAT))
        mode &= ~sd_ctx_umask(ctx);
    sd_walk_links_t links;
    // Most names hold no link: judged as written, an open that refuses every
    // link proves them canonical, and the walk's lookups are saved. A failed
    // open has done nothing, and the walk then decides as before. Rule
    // tracing shows the walk's one decision.
    const sd_user_conf_t *uc = user_of(ctx);
    if ((uc == nullptr || uc->path_rule_debug_enable == 0) &&
        check_path(ctx, path, chk | SD_CHK_LEXICAL, cwd, canon, size, nullptr, by_name, &links,
                   judged) &&
        (!(chk & SD_CHK_ROWS) || os_file_find_drv(canon) == &g_os_file_local_drv)) {
        const int claim = changes ? sd_fd_claim(ctx, err) : SD_FD_NO_CLAIM;
        if (claim == -1)
            return -1;
        const int fd = sd_fd_settle(claim, open_judged(canon, judged, open_flags, mode));
        if (fd >= 0) {
            if (err != nullptr)
                verror_clear(err);
            return open_done(ctx, fd, canon, chk, posix_flags, st, at->dfd, &links, err);
        }
    }
    os_at_close(&at.at);
    if (!check_path(ctx, path, chk, cwd, canon, size, err, by_name, &links, judged))
        return -1;
    if ((chk & SD_CHK_ROWS) && os_file_find_drv(canon) != &g_os_file_local_drv)
        return SD_PATH_BY_NAME;
    const int claim = changes ? sd_fd_claim(ctx, err) : SD_FD_NO_CLAIM;
    if (claim == -1)
        return -1;
    errno = 0;
    const int fd = sd_fd_settle(claim, open_judged(canon, judged, open_flags, mode));
    if (fd < 0) {
        const int e = errno != 0 ? errno : EIO;
        if (err != nullptr)
            VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
        errno = e;
        return -1;
    }
    return open_done(ctx, fd, canon, chk, posix_flags, st, at->dfd, &links, err);
}

namespace
{

int bd_open_path(void *arg, const char *path, u32 oflag, char *canon, u32 size, verror_t *err)
{
    auto *ctx = static_cast<sd_ctx_t *>(arg);
    // The block layer has cleaned and parsed the name: the path is judged
    // as the driver found it.
    // A writing open makes the folders above an allowed file, as the file
    // driver does, inside the judged path only.
    const bool makes = (oflag & (OS_PF_WO | OS_PF_RW | OS_PF_CREAT)) != 0;
    const u32 chk =
        (sd_open_chk(oflag) & ~SD_CHK_AS_GIVEN) | SD_CHK_ROWS | (makes ? SD_CHK_PARENTS : 0);
    const int fd = sd_path_open(ctx, path, chk, os_pflag2posix(oflag), 0644, canon, size, err);
    if (fd != -1 || errno != ENOENT || !makes || canon[0] == '\0' ||
        os_mkdirs_parent_nofollow(canon) != 0)
        return fd;
    return sd_path_open(ctx, path, chk, os_pflag2posix(oflag), 0644, canon, size, err);
}

int bd_allow_source(void *arg, const char *url, u32 oflag, verror_t *err)
{
    auto *ctx = static_cast<sd_ctx_t *>(arg);
    if (err != nullptr)
        verror_clear(err);
    if (ctx != nullptr && !ctx->logged_in)
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_CONFIG);
    if (os_pflag_is_write(oflag) && !check_write_allowed_2(ctx, err))
        return 0;
    // A local name here is a file that a driver of its own reads (an
    // image): the rules cannot follow what that driver opens.
    if (!remote_allowed(ctx))
        return refuse(err, VERR_PERMISSION_DENIED,
                      sd_name_is_remote(url) ? SD_MSG_REMOTE : SD_MSG_IMAGE);
    return 1;
}

} // namespace

bd_access_t sd_bd_access(sd_ctx_t *ctx)
{
    bd_access_t a = {};
    a.open_path = bd_open_path;
    a.allow_source = bd_allow_source;
    a.arg = ctx;
    return a;
}

int sd_rules_entry_visible(sd_ctx_t *ctx, const char *dir, const os_dirent_t *e)
{
    const sd_user_conf_t *uc = user_of(ctx);
    const sd_path_rules_t *rules = uc != nullptr ? uc->rules : nullptr;
    if (rules == nullptr || e == nullptr || dir == nullptr)
        return 1;
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0)
        return 1;
    return pl_nothrow(0, [&] {
        std::string p(dir);
        if (p.empty() || p.back() != '/')
            p += '/';
        p += e->name;
        if (!sd_rules_match(rules, p.c_str(), 0))
            return 0;
        if ((e->stat.type & OS_STAT_TYPE_LINK) == 0)
            return 1;
        // A link shows its target's figures: the target must pass as well.
        char target[SD_PATH_MAX];
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 1;
        if (sd_path_canon(p.c_str(), SD_CHK_AS_GIVEN, "/", target, sizeof target) != 0)
            return 0;
        return sd_rules_match(rules, target, 0);
    });
}

u32 sd_wopen_chk(u32 access, u32 disposition, u32 attributes)
{
    return os_wopen_is_write(access, disposition, attributes) ? SD_CHK_READ | SD_CHK_WRITE
                                                              : SD_CHK_READ;
}

int check_wopen_allowed(sd_ctx_t *ctx, const char *path, u32 access, u32 disposition,
                        u32 attributes, char *canon, u32 size, verror_t *err)
{
    return check_rule_allowed_2(ctx, path, sd_wopen_chk(access, disposition, attributes), canon,
                                size, err);
}

int check_write_allowed_2(sd_ctx_t *ctx, verror_t *err)
{
    if (sd_conf_readonly(sd_ctx_conf(ctx)))
        return refuse(err, VERR_WRITE_PROTECT, SD_MSG_READONLY);
    if (ctx == nullptr)
        return 1; // local caller
    const sd_user_conf_t *uc = user_of(ctx);
    if (!ctx->logged_in || uc == nullptr || uc->write_enable == 0)
        return refuse(err, VERR_WRITE_PROTECT, SD_MSG_CONFIG);
    return 1;
}

int check_write_allowed(sd_ctx_t *ctx)
{
    verror_t *err = ctx != nullptr ? &ctx->err : nullptr;
    if (err != nullptr)
        verror_clear(err);
    return check_write_allowed_2(ctx, err);
}

int check_lsblk_allowed(sd_ctx_t *ctx)
{
    return check_right(ctx, &sd_user_conf_t::lsblk_enable);
}

int check_shell_allowed(sd_ctx_t *ctx)
{
    return check_right(ctx, &sd_user_conf_t::shell_enable);
}

int check_xattr_allowed(sd_ctx_t *ctx, const char *name, verror_t *err)
{
    if (ctx == nullptr)
        return 1; // local caller
    const sd_user_conf_t *uc = user_of(ctx);
    if (!ctx->logged_in || uc == nullptr)
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_CONFIG);
    if (uc->shell_enable != 0)
        return 1;
    // The kernel picks the namespace by this exact prefix.
    constexpr std::string_view user_ns = "user.";
    if (name != nullptr && std::string_view(name).substr(0, user_ns.size()) == user_ns)
        return 1;
    return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_XATTR);
}

int check_mode_allowed(sd_ctx_t *ctx, u32 mode, int nodes, verror_t *err)
{
    const sd_user_conf_t *uc = user_of(ctx);
    if (ctx == nullptr || (ctx->logged_in && uc != nullptr && uc->shell_enable))
        return 1;
    if (nodes && (S_ISBLK(mode) || S_ISCHR(mode)))
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_DEVNODE);
    if ((mode & 07000u) != 0)
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_MODEBITS);
    return 1;
}

int sd_path_fold(const char *text, const char *folder, char *out, u32 size, int *climbs)
{
    if (climbs != nullptr)
        *climbs = 0;
    if (text == nullptr || text[0] == '\0' || out == nullptr || size < SD_PATH_MAX)
        return VERR_INVALID_NAME;
    out[0] = '\0';
    return pl_nothrow((int)VERR_NO_MEMORY, [&] {
        const bool rel = text[0] != '/';
        std::vector<std::string_view> keep;
        const std::string base = rel && folder != nullptr ? folder : "/";
        if (rel)
            for (std::string_view part : split_slash(base))
                if (!part.empty() && part != ".")
                    keep.push_back(part);
        const size_t fixed = keep.size(); // the folder's own names
        for (std::string_view part : split_slash(text)) {
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (keep.size() > fixed && climbs != nullptr)
                    *climbs = 1;
                if (!keep.empty())
                    keep.pop_back();
                continue;
            }
            keep.push_back(part);
        }
        std::string folded;
        for (std::string_view part : keep)
            folded.append("/").append(part);
        if (folded.empty())
            folded = "/";
        if (folded.size() >= size)
            return (int)VERR_INVALID_NAME;
        memcpy(out, folded.c_str(), folded.size() + 1);
        return 0;
    });
}

int check_link_target_allowed(sd_ctx_t *ctx, const char *target, const char *folder, verror_t *err)
{
    if (ctx != nullptr && !ctx->logged_in)
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_CONFIG);
    char folded[SD_PATH_MAX];
    int climbs = 0;
    const int rc = sd_path_fold(target, folder, folded, sizeof folded, &climbs);
    if (rc != 0)
        return refuse_name(err, rc);
    const sd_user_conf_t *uc = user_of(ctx);
    const int debug = uc != nullptr && uc->path_rule_debug_enable;
    if (climbs && uc != nullptr && uc->rules != nullptr &&
        (uc->rules->file_mode != 0 || uc->rules->dir_mode != 0)) {
        LOGD("link target [%s] climbs back through a name: refused\n", target);
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_RULE);
    }
    if (!sd_rules_match(uc != nullptr ? uc->rules : nullptr, folded, debug))
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_RULE);
    // Where it leads through the links that exist now must be allowed too.
    char canon[SD_PATH_MAX];
    return check_rule_allowed_at(ctx, target, SD_CHK_READ, folder, canon, sizeof canon, err);
}

namespace
{

// Whether a rename of src can take anything below it along that the rules
// judge otherwise than src itself: a directory deny rule below either end,
// any file rule, or directory allow rules that do not cover both ends.
bool rename_needs_walk(const sd_path_rules_t *r, const char *src, const char *dst)
{
    if (r->file_mode != 0)
        return true;
    // Deny rules are judged without regard to case: so is what lies below.
    auto below = [](const char *rule, const char *path) {
        const size_t n = strlen(path);
        const bool root = strcmp(path, "/") == 0;
        return root ? rule[0] != '\0'
                    : strnlen(rule, n) == n && chars_equal(rule, path, n, letters::any_case) &&
                          rule[n] == '/';
    };
    for (u32 i = 0; i < r->dir_exclude.count; i++)
        if (below(r->dir_exclude.items[i], src) || below(r->dir_exclude.items[i], dst))
            return true;
    if ((r->dir_mode & 1u) == 0)
        return false;
    auto covered = [&](const char *path) {
        for (u32 i = 0; i < r->dir_include.count; i++)
            if (dir_rule_covers(r->dir_include.items[i], path, letters::exact))
                return true;
        return false;
    };
    return !covered(src) || !covered(dst);
}

// The folder of a canonical path: "/a/b" -> "/a", "/a" -> "/".
std::string folder_of(std::string_view canon)
{
    const size_t cut = canon.rfind('/');
    return cut == 0 || cut == std::string_view::npos ? "/" : std::string(canon.substr(0, cut));
}

// A link's target read through an open folder: true with the text.
bool read_target(int dfd, const char *name, std::string &target)
{
    target.assign(SD_PATH_MAX, '\0');
    const ssize_t n = readlinkat(dfd, name, target.data(), target.size());
    if (n <= 0 || (size_t)n >= target.size())
        return false;
    target.resize((size_t)n);
    return true;
}

// A link at a new place: a relative target now starts from folder, and is
// judged there as a link made there would be. An absolute one reaches what
// it reached before from anywhere.
bool moved_link_ok(sd_ctx_t *ctx, const std::string &target, const char *folder)
{
    if (target[0] == '/')
        return true;
    verror_t scratch{};
    if (check_link_target_allowed(ctx, target.c_str(), folder, &scratch))
        return true;
    LOGD("link target [%s] from [%s] after the move: refused\n", target.c_str(), folder);
    return false;
}

// A folder about to be renamed: its entries judged at their old and new
// place (with the rules that need it) and its links at their new folder, at
// most `left` entries, counted one by one; with whole, every entry by the
// path check as one that goes too, at most `whole_left`, a folder's entries
// counted as it is entered.
struct move_walk_t {
    sd_ctx_t *ctx;
    const sd_path_rules_t *r;
    bool rules; // the entries themselves are judged at both ends
    bool moved; // the rename's own judgement: the rules and links as moved
    bool whole; // the path check
    u32 left;
    u32 whole_left;
    u32 max;
    verr_t code = 0; // the refusal of the rename's own judgement, or its bound
    const char *why = nullptr;
    bool checked = false; // the path check refused, or its bound: in err
    verror_t err{};
    int sys = 0; // a walk of the path check alone: the system's error
};

bool walk_refuse(move_walk_t &w, verr_t code, const char *why)
{
    w.code = code;
    w.why = why;
    return false;
}

// A walk that cannot go on after the system's error e: a refusal of the
// rename's own judgement, or e itself for the path check alone.
bool walk_fail(move_walk_t &w, int e)
{
    if (w.moved)
        return walk_refuse(w, VERR_PERMISSION_DENIED, SD_MSG_RENAME_TREE);
    w.sys = e != 0 ? e : EIO;
    return false;
}

// A folder a walk reads, and the lengths of its old and new path.
struct level_t {
    DIR *d;
    size_t fl, tl;
};

// The folders a walk has open, on the heap: a tree is as deep as a path is
// long, a thread's stack is small.
struct levels_t {
    std::vector<level_t> v;
    levels_t() = default;
    levels_t(const levels_t &) = delete;
    levels_t &operator=(const levels_t &) = delete;
    ~levels_t()
    {
        for (const level_t &l : v)
            closedir(l.d);
    }
};

// The folder open at fd (O_PATH, closed here) as the next level, fl and tl
// the lengths of its paths; for the path check, its entries counted. false
// where the walk ends.
bool enter(move_walk_t &w, levels_t &lv, int fd, size_t fl, size_t tl)
{
    if (fd < 0)
        return walk_fail(w, errno);
    if (lv.v.size() > SD_PATH_MAX / 2) {
        close(fd);
        return walk_fail(w, ENAMETOOLONG);
    }
    const int rd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int e = errno;
    close(fd);
    DIR *d = rd >= 0 ? fdopendir(rd) : nullptr;
    if (d == nullptr) {
        if (rd >= 0) {
            e = errno;
            close(rd);
        }
        return walk_fail(w, e);
    }
    try {
        lv.v.push_back({d, fl, tl});
    } catch (...) {
        closedir(d);
        throw;
    }
    if (!w.whole || w.checked)
        return true;
    u32 n = 0;
    errno = 0;
    while (const dirent *de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            n++;
    if (errno != 0)
        return walk_fail(w, errno);
    rewinddir(d);
    if (n <= w.whole_left) {
        w.whole_left -= n;
        return true;
    }
    w.checked = true;
    VERROR_SET(&w.err, VERR_OUT_OF_RESOURCES,
               "too many entries below the renamed folder to judge (rename_walk_max=%u)", w.max);
    return w.moved;
}

// One entry, name in the folder open at dfd, from and to its old and new
// path, tl the length of its new folder's path in to; a folder's
// descriptor (O_PATH) in *sub, to be walked next. false where the walk
// ends: the path check's refusal ends it only without the rename's own
// judgement, whose refusals come first.
bool entry_allowed(move_walk_t &w, int dfd, const char *name, const std::string &from,
                   const std::string &to, size_t tl, int *sub)
{
    *sub = -1;
    if (w.whole && !w.checked) {
        char canon[SD_PATH_MAX];
        constexpr u32 chk =
            SD_CHK_READ | SD_CHK_WRITE | SD_CHK_NOFOLLOW | SD_CHK_MOVE | SD_CHK_AS_GIVEN;
        w.checked = !check_rule_allowed_2(w.ctx, from.c_str(), chk, canon, sizeof canon, &w.err);
        if (w.checked && !w.moved)
            return false;
    }
    if (w.moved && (from.size() >= SD_PATH_MAX || to.size() >= SD_PATH_MAX ||
                    (w.rules && (!sd_rules_match(w.r, from.c_str(), 0) ||
                                 !sd_rules_match(w.r, to.c_str(), 0)))))
        return walk_refuse(w, VERR_PERMISSION_DENIED, SD_MSG_RENAME_TREE);
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || walk_fail(w, errno); // gone meanwhile: nothing of it goes
    if (S_ISDIR(st.st_mode)) {
        *sub = openat(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return *sub >= 0 || walk_fail(w, errno);
    }
    if (!w.moved || !S_ISLNK(st.st_mode))
        return true;
    std::string target;
    const std::string folder = tl == 0 ? "/" : to.substr(0, tl);
    return (read_target(dfd, name, target) && moved_link_ok(w.ctx, target, folder.c_str())) ||
           walk_refuse(w, VERR_PERMISSION_DENIED, SD_MSG_LINK_MOVED);
}

// Every entry below the folder open at fd (O_PATH, closed here), from and
// to its old and new path; links are entries, never followed, mount points
// are entered. false where the walk ends.
bool tree_allowed(move_walk_t &w, int fd, std::string &from, std::string &to)
{
    levels_t lv;
    if (!enter(w, lv, fd, from.size(), to.size()))
        return false;
    while (!lv.v.empty()) {
        const level_t l = lv.v.back();
        errno = 0;
        const dirent *e = readdir(l.d);
        if (e == nullptr) {
            if (errno != 0)
                return walk_fail(w, errno);
            closedir(l.d);
            lv.v.pop_back();
            continue;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (w.moved) {
            if (w.left == 0)
                return walk_refuse(w, VERR_OUT_OF_RESOURCES, nullptr);
            w.left--;
        }
        from.resize(l.fl);
        to.resize(l.tl);
        from.append("/").append(e->d_name);
        to.append("/").append(e->d_name);
        int sub = -1;
        if (!entry_allowed(w, dirfd(l.d), e->d_name, from, to, l.tl, &sub))
            return false;
        if (sub >= 0 && !enter(w, lv, sub, from.size(), to.size()))
            return false;
    }
    return true;
}

bool rules_active(const sd_path_rules_t *r)
{
    return r != nullptr && (r->file_mode != 0 || r->dir_mode != 0);
}

} // namespace

int check_link_move_allowed(sd_ctx_t *ctx, const char *src, const char *dst, const os_at_t *src_at,
                            verror_t *err)
{
    const sd_user_conf_t *uc = user_of(ctx);
    struct stat st;
    if (!rules_active(uc != nullptr ? uc->rules : nullptr) || os_at_stat(src_at, &st) != 0 ||
        !S_ISLNK(st.st_mode))
        return 1; // a missing source fails in the effect
    const int ok = pl_nothrow(-1, [&] {
        // In its own folder a link reaches what it reached.
        const std::string folder = folder_of(dst);
        if (folder == folder_of(src))
            return 1;
        std::string target;
        if (!read_target(src_at->dfd, src_at->leaf, target))
            return refuse(err, os_verr_get(errno != 0 ? errno : EINVAL), SD_MSG_LINK_MOVED);
        return moved_link_ok(ctx, target, folder.c_str())
                   ? 1
                   : refuse(err, VERR_PERMISSION_DENIED, SD_MSG_LINK_MOVED);
    });
    return ok >= 0 ? ok : refuse(err, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
}

namespace
{

// A rename of src (open at src_at) to dst that takes the place of the
// folder open at dst_at (NULL: replaces nothing): see check_rename_allowed
// and check_rename_replace_allowed.
int rename_judged(sd_ctx_t *ctx, const char *src, const char *dst, const os_at_t *src_at,
                  const os_at_t *dst_at, verror_t *err)
{
    const sd_user_conf_t *uc = user_of(ctx);
    const sd_path_rules_t *r = uc != nullptr ? uc->rules : nullptr;
    const bool rules = rules_active(r);
    if (!rules && dst_at == nullptr)
        return 1;
    struct stat st;
    if (os_at_stat(src_at, &st) != 0)
        return 1; // a missing source fails in the rename
    if (S_ISLNK(st.st_mode))
        return check_link_move_allowed(ctx, src, dst, src_at, err);
    if (!S_ISDIR(st.st_mode))
        return 1;
    // A folder over a folder: the one replaced (empty, or the rename fails)
    // and the tree that moves are judged whole.
    struct stat ts;
    const bool whole = dst_at != nullptr && os_at_stat(dst_at, &ts) == 0 && S_ISDIR(ts.st_mode) &&
                       (st.st_dev != ts.st_dev || st.st_ino != ts.st_ino);
    const sd_srv_conf_t *conf = sd_ctx_conf(ctx);
    const u32 max = conf != nullptr ? conf->rename_walk_max : SD_RENAME_WALK_MAX_DEF;
    move_walk_t w{ctx, r, rules && rename_needs_walk(r, src, dst), false, whole, max, max, max};
    const int ok = pl_nothrow(-1, [&] {
        // Renamed in its own folder, where no rule tells anything below from
        // the folder itself, every link below reaches what it reached.
        w.moved = rules && (w.rules || folder_of(src) != folder_of(dst));
        if (!w.moved && !w.whole)
            return 1;
        std::string from = strcmp(src, "/") == 0 ? "" : src;
        std::string to = strcmp(dst, "/") == 0 ? "" : dst;
        if (!tree_allowed(w, os_at_open_leaf(src_at, O_PATH | O_DIRECTORY, 0), from, to) ||
            w.checked)
            return 0;
        if (!w.whole)
            return 1;
        // What the replaced folder holds goes: the path check alone.
        w.rules = w.moved = false;
        from = strcmp(dst, "/") == 0 ? "" : dst;
        to = from;
        return tree_allowed(w, os_at_open_leaf(dst_at, O_PATH | O_DIRECTORY, 0), from, to) ? 1 : 0;
    });
    if (ok > 0)
        return 1;
    if (ok < 0)
        return refuse(err, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    if (w.code == VERR_OUT_OF_RESOURCES) {
        if (err != nullptr)
            VERROR_SET(err, VERR_OUT_OF_RESOURCES,
                       "too many entries below the renamed folder to judge (rename_walk_max=%u)",
                       max);
        return 0;
    }
    if (w.code != 0)
        return refuse(err, VERR_PERMISSION_DENIED, w.why != nullptr ? w.why : SD_MSG_RENAME_TREE);
    if (w.checked) {
        if (err != nullptr)
            verror_copy(err, &w.err);
        return 0;
    }
    return refuse(err, os_verr_get(w.sys), os_strerror(w.sys));
}

} // namespace

int check_rename_allowed(sd_ctx_t *ctx, const char *src, const char *dst, const os_at_t *src_at,
                         verror_t *err)
{
    return rename_judged(ctx, src, dst, src_at, nullptr, err);
}

int check_rename_replace_allowed(sd_ctx_t *ctx, const char *src, const char *dst,
                                 const os_at_t *src_at, const os_at_t *dst_at, verror_t *err)
{
    return rename_judged(ctx, src, dst, src_at, dst_at, err);
}

int check_owner_allowed(sd_ctx_t *ctx, u32 uid, u32 gid, u32 *effect_flags, verror_t *err)
{
    if (effect_flags != nullptr)
        *effect_flags &= ~OS_AT_DROP_SETID;
    if (ctx == nullptr)
        return 1; // local caller
    const sd_user_conf_t *uc = user_of(ctx);
    if (!ctx->logged_in || uc == nullptr)
        return refuse(err, VERR_PERMISSION_DENIED, SD_MSG_CONFIG);
    const bool change = uid != 0xFFFFFFFFu || gid != 0xFFFFFFFFu;
    if (change && uc->shell_enable == 0 && effect_flags != nullptr)
        *effect_flags |= OS_AT_DROP_SETID;
    return 1;
}

int check_attr_allowed(sd_ctx_t *ctx, const os_file_attr_t *attr, u32 *effect_flags, verror_t *err)
{
    if (attr == nullptr)
        return refuse(err, VERR_INVALID_PARAMETER, "no attributes");
    return check_mode_allowed(ctx, os_file_attr_mode(attr), 0, err) &&
           check_owner_allowed(ctx, attr->uid, attr->gid, effect_flags, err);
}

u32 sd_rules_create_mode(sd_ctx_t *ctx, u32 mode)
{
    const sd_user_conf_t *uc = user_of(ctx);
    const bool special = ctx == nullptr || (ctx->logged_in && uc != nullptr && uc->shell_enable);
    return mode & (special ? 07777u : 0777u);
}
