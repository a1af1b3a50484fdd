#include "libpal/string/path.h"

#include <climits>
#include <pwd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"

namespace
{

constexpr u32 kMaxElems = 256;

inline bool is_sep(char c)
{
    return c == '/' || c == '\\';
}
inline bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_drive(const char *p)
{
    return is_letter(p[0]) && p[1] == ':';
}

char *last_sep(const char *path)
{
    const char *last = nullptr;
    for (const char *p = path; *p; p++)
        if (is_sep(*p))
            last = p;
    return const_cast<char *>(last);
}

// Copies text into a working string so the in-place tools can run on it.
std::string work_copy(const char *text)
{
    return std::string(text ? text : "");
}

} // namespace

// ---- Tests ----

int path_is_absolute(const char *path)
{
    chk_assert_ret(path, 0);
    if (is_sep(path[0]) || is_drive(path))
        return 1;
    return strstr(path, "://") || strstr(path, ":\\");
}

int path_is_relative(const char *path)
{
    if (!path)
        return 0;
    const char *p = path;
    while (is_letter(*p) || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.')
        p++;
    if (p > path && strncmp(p, "://", 3) == 0)
        return 0;
    if (is_drive(path) && is_sep(path[2]))
        return 0;
    return !is_sep(path[0]);
}

int path_has_sep_tail(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    return n > 0 && is_sep(path[n - 1]);
}

int path_has_sep_head(const char *path)
{
    return path && is_sep(path[0]);
}

int path_is_root(const char *path)
{
    return pl_nothrow<int>(0, [&]() -> int {
        if (!path)
            return 0;
        std::string s(path);
        for (char &c : s)
            if (c == '\\')
                c = '/';
        return s == "//./" || s == "//?/" || s == "///" || s == "//" || s == "/";
    });
}

int path_is_dos_form(const char *path)
{
    if (!path)
        return 0;
    return pl_glob_imatch_list(path, "?:*") || path[0] == '\\';
}

int path_is_bare_name(const char *path)
{
    return path && !strpbrk(path, "/\\");
}

int path_same_dir(const char *a, const char *b)
{
    return pl_nothrow<int>(0, [&]() -> int {
        if (!a || !b)
            return 0;
        std::string x = work_copy(a), y = work_copy(b);
        path_clean(path_dirname(x.data()));
        path_clean(path_dirname(y.data()));
        return strcmp(x.c_str(), y.c_str()) == 0;
    });
}

// ---- Splitting ----

char *path_basename(const char *path)
{
    char *sep = last_sep(path);
    return sep ? sep + 1 : const_cast<char *>(path);
}

char *path_dirname(char *path)
{
    char *sep = last_sep(path);
    if (sep)
        sep[1] = '\0';
    else
        path[0] = '\0';
    return path;
}

char *path_dirname_static(const char *path)
{
    // One buffer per thread: sessions call this concurrently.
    static thread_local char buf[PATH_BUF_SIZE];
    if (!path || str_safecopy(buf, sizeof(buf), path) != 0)
        return nullptr;
    return path_dirname(buf);
}

char *path_strip_last(char *path)
{
    char *sep = last_sep(path);
    if (sep)
        *sep = '\0';
    return path;
}

char *path_strip_ext(char *path)
{
    char *elem = path_basename(path);
    char *dot = strrchr(elem, '.');
    if (dot)
        *dot = '\0';
    return path;
}

char *path_get_ext(const char *path)
{
    const char *elem = path_basename(path);
    const char *dot = strrchr(elem, '.');
    const char *end = elem + strlen(elem);
    if (!dot || dot == elem || dot == path || dot + 1 == end)
        return const_cast<char *>(end);
    return const_cast<char *>(dot + 1);
}

char *path_stem(const char *path, char *out, u32 size)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        std::string s = work_copy(path);
        path_clean(s.data());
        char *elem = path_basename(s.c_str());
        char *dot = strrchr(elem, '.');
        if (dot)
            *dot = '\0';
        str_safecopy2(out, size, elem);
        return out;
    });
}

u32 path_count_sep(const char *path)
{
    u32 n = 0;
    for (const char *p = path; p && *p; p++)
        n += is_sep(*p);
    return n;
}

void path_del_sep_tail(char *path)
{
    size_t n = strlen(path);
    if (n > 1 && is_sep(path[n - 1]))
        path[n - 1] = '\0';
}

char *path_drop_dot_tail(char *path)
{
    size_t n = strlen(path);
    if (n >= 2 && path[n - 1] == '.' && is_sep(path[n - 2])) {
        // "/." alone is the root, not the empty text.
        path[n == 2 ? 1 : n - 2] = '\0';
        return path;
    }
    if (n >= 3 && path[n - 1] == '.' && path[n - 2] == '.' && is_sep(path[n - 3])) {
        if (n == 3)
            path[1] = '\0';
        else if (n == 5 && is_drive(path))
            path[3] = '\0';
        else
            path[n - 3] = '\0';
    }
    return path;
}

// ---- Building ----

char *path_cat(char *dst, u32 size, const char *name)
{
    if (!path_has_sep_tail(dst) && str_safecat(dst, size, "/") != 0)
        return nullptr;
    if (name) {
        if (is_sep(name[0]))
            name++;
        if (str_safecat(dst, size, name) != 0)
            return nullptr;
    }
    return dst;
}

char *path_append(char *dst, u32 size, const char *name)
{
    return path_cat(dst, size, name);
}

char *path_cat_list(char *dst, u32 size, const char *name, ...)
{
    va_list va;
    va_start(va, name);
    char *ret = dst;
    for (const char *n = name; n; n = va_arg(va, const char *)) {
        if (!path_cat(dst, size, n)) {
            ret = nullptr;
            break;
        }
    }
    va_end(va);
    return ret;
}

char *path_join_imp(char *out, u32 size, const char *folder, const char *name)
{
    if (str_safecopy(out, size, folder ? folder : "") != 0)
        return nullptr;
    return path_cat(out, size, name);
}

char *path_join(char *out, u32 size, const char *folder, const char *name)
{
    return path_join_imp(out, size, folder, name);
}

char *path_add_sep_not_exist_tail2(char *path, u32 size, char sep)
{
    const u32 olen = size;
    const size_t len = strlen(path);
    if (len == 0) {
        chk_assert_null(olen >= 2);
        path[0] = sep;
        path[1] = '\0';
        return path;
    }
    if (is_sep(path[len - 1]))
        return path;
    // A full buffer may hold a peer's text: refuse instead of ending the process.
    if (len + 2 > olen) {
        pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__, "len+2<=olen", 1);
        return nullptr;
    }
    path[len] = sep;
    path[len + 1] = '\0';
    return path;
}

char *path_add_sep_tail(char *path, u32 size)
{
    return path_add_sep_not_exist_tail2(path, size, '/');
}

char *path_build_unescape_name(char *out, u32 size, const char *folder, const char *escaped_name)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        if (str_safecopy(out, size, folder ? folder : "") != 0)
            return nullptr;
        if (!escaped_name || !escaped_name[0])
            return out;
        if (!path_has_sep_tail(out) && str_safecat(out, size, "/") != 0)
            return nullptr;
        std::vector<char> name(PATH_BUF_SIZE);
        u32 len = 0;
        str_unescape_cstr_buf(escaped_name, name.data(), PATH_BUF_SIZE, &len);
        const char *decoded = name.data();
        if (is_sep(decoded[0]))
            decoded++;
        if (!decoded[0]) {
            out[0] = '\0';
            return nullptr;
        }
        if (strlen(out) + strlen(decoded) + 1 > size) {
            LOGE("path=[%s] escape_name=[%s] error: too long!!", folder ? folder : "",
                 escaped_name);
            out[0] = '\0';
            return nullptr;
        }
        str_safecat(out, size, decoded);
        return out;
    });
}

char *path_tmp_guid_name(const char *path, path_buf_t &out, const pl_guid_t *guid)
{
    pl_guid_t fresh;
    if (!guid) {
        guid_get_buf(fresh.bytes, sizeof(fresh.bytes));
        guid = &fresh;
    }
    char text[PL_GUID_MAX_STR];
    guid_fmt_str(guid->bytes, text, sizeof(text));
    if (str_safecopy(out, PATH_BUF_SIZE, path ? path : "") != 0)
        return nullptr;
    path_strip_ext(out);
    if (str_safecat(out, PATH_BUF_SIZE, text) != 0)
        return nullptr;
    return out;
}

char *path_expand_dir(const char *dir, char *out, u32 size)
{
    if (!str_expand_env_buf(dir ? dir : "", out, size)) {
        out[0] = '\0';
        return nullptr;
    }
    path_clean(out);
    return path_add_sep_tail(out, size);
}

// ---- Rewriting ----

char *path_clean(char *path)
{
    str_trim(path);
    str_trim_quotes(path);
    str_replace_chr(path, '\\', '/');
    if (str_is_all_chr(path, '/')) {
        path[1] = '\0';
        return path;
    }
    if (strncmp(path, "file://", 7) == 0)
        memmove(path, path + 7, strlen(path + 7) + 1);
    str_squeeze_chr(path, '/');
    return path;
}

char *path_clean_buf(const char *in, char *out, u32 size)
{
    if (str_safecopy(out, size, in ? in : "") != 0)
        return nullptr;
    return path_clean(out);
}

char *path_squeeze_sep(char *path, char sep)
{
    str_replace_chr(path, sep == '/' ? '\\' : '/', sep);
    return str_squeeze_chr(path, sep);
}

char *path_squeeze_slash(char *path)
{
    return path_squeeze_sep(path, '/');
}

wchar_t *path_to_backslash_w(wchar_t *path)
{
    str_replace_wchr(path, L'/', L'\\');
    wchar_t *w = path;
    for (const wchar_t *r = path; *r; r++)
        if (!(*r == L'\\' && w > path && w[-1] == L'\\'))
            *w++ = *r;
    *w = L'\0';
    return path;
}

char *path_drive_to_dir(char *path, u32 size)
{
    if (!path[0] || path[1] != ':')
        return path;
    if (str_prepend(path, size, "/") != 0)
        return nullptr;
    path[2] = '_';
    return path;
}

char *path_posix_drive(char *path, u32 size)
{
    str_trim(path);
    str_replace_chr(path, '\\', '/');
    str_squeeze_chr(path, '/');
    if (pl_glob_imatch_list(path, "/?:*"))
        path[2] = '_';
    else if (pl_glob_imatch_list(path, "?:*"))
        return path_drive_to_dir(path, size);
    return path;
}

char *path_to_posix(const char *in, char *out, u32 size)
{
    if (str_safecopy(out, size, in ? in : "") != 0)
        return nullptr;
    return path_posix_drive(out, size);
}

char *path_quote_buf(const char *path, char *out, u32 size)
{
    // The quoting helper leaves out empty when the result does not fit.
    str_quote_dq_buf(path, out, size);
    return out[0] ? out : nullptr;
}

char *path_quote(char *path, u32 size)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        std::vector<char> tmp(size);
        if (!path_quote_buf(path, tmp.data(), size))
            return nullptr;
        memcpy(path, tmp.data(), strlen(tmp.data()) + 1);
        return path;
    });
}

int path_cmp_imp(const char *a, const char *b, int nocase)
{
    auto cmp = [nocase](const char *x, const char *y) {
        return nocase ? strcasecmp(x, y) : strcmp(x, y);
    };
    // A comparison has no failure code: without memory for the cleaned
    // copies the texts are compared as given.
    int raw = cmp(a ? a : "", b ? b : "");
    return pl_nothrow<int>(raw, [&]() -> int {
        std::string x = work_copy(a), y = work_copy(b);
        path_clean(x.data());
        path_clean(y.data());
        return cmp(x.c_str(), y.c_str());
    });
}

int path_cmp(const char *a, const char *b)
{
    return path_cmp_imp(a, b, 0);
}
int path_casecmp(const char *a, const char *b)
{
    return path_cmp_imp(a, b, 1);
}

char *path_realpath(const char *path, path_buf_t &out)
{
    static_assert(PATH_BUF_SIZE >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
    if (!path)
        return nullptr;
    return realpath(path, out);
}

// ---- Resolving ----

char *path_normalize_imp(char *out, u32 size, const char *path)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        if (!out || size == 0 || !path)
            return nullptr;
        out[0] = '\0';
        const bool absolute = path[0] == '/';
        std::vector<std::string_view> stack;
        std::string_view rest(path);
        while (!rest.empty()) {
            size_t cut = rest.find('/');
            std::string_view elem = rest.substr(0, cut);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            if (elem.empty() || elem == ".")
                continue;
            if (elem == "..") {
                if (!stack.empty() && stack.back() != "..") {
                    stack.pop_back();
                    continue;
                }
                if (absolute)
                    continue;
            }
            if (stack.size() >= kMaxElems)
                return nullptr;
            stack.push_back(elem);
        }
        std::string res = absolute ? "/" : "";
        for (size_t i = 0; i < stack.size(); i++) {
            if (i)
                res += '/';
            res += stack[i];
        }
        if (res.empty())
            res.push_back('.'); // assigning "." trips a g++ 12 -Wrestrict false alarm
        if (res.size() + 1 > size)
            return nullptr;
        memcpy(out, res.c_str(), res.size() + 1);
        return out;
    });
}

namespace
{

// Home folder for "~": HOME, else the user database, else "".
std::string home_dir()
{
    const char *home = getenv("HOME");
    if (home)
        return home;
    struct passwd pw;
    struct passwd *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return "";
}

char *resolve_fail(char *out, const char *work)
{
    LOGE("path_normalize_imp [%s] error", work);
    out[0] = '\0';
    return nullptr;
}

} // namespace

char *path_resolve_mode(int mode, const char *path, const char *base, char *out, u32 size)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        if (!path || !out || size == 0)
            return nullptr;
        out[0] = '\0';
        std::vector<char> work(PATH_BUF_SIZE);
        if (!path_is_absolute(path)) {
            if (path[0] == '~') {
                std::string home = home_dir();
                if (str_sprintf_s(work.data(), PATH_BUF_SIZE, "%s%s", home.c_str(), path + 1) >=
                    int(PATH_BUF_SIZE))
                    return nullptr;
            } else {
                std::vector<char> cwd;
                if (!base) {
                    cwd.resize(PATH_BUF_SIZE);
                    if (!getcwd(cwd.data(), cwd.size()))
                        return nullptr;
                    base = cwd.data();
                }
                if (!path_join_imp(work.data(), PATH_BUF_SIZE, base, path))
                    return nullptr;
            }
        } else {
            if ((is_drive(path) && path[2] == '\0') || strncmp(path, "\\\\.\\", 4) == 0)
                return str_safecopy(out, size, path) == 0 ? out : nullptr;
            if (str_safecopy(work.data(), PATH_BUF_SIZE, path) != 0)
                return nullptr;
        }

        char *w = work.data();
        if (mode == 0) {
            path_clean(w);
            if (is_drive(w)) {
                if (size < 3)
                    return resolve_fail(out, w);
                out[0] = w[0];
                out[1] = ':';
                if (!path_normalize_imp(out + 2, size - 2, w + 2))
                    return resolve_fail(out, w);
                return out;
            }
        } else {
            if (!path_posix_drive(w, PATH_BUF_SIZE))
                return resolve_fail(out, w);
        }
        if (!path_normalize_imp(out, size, w))
            return resolve_fail(out, w);
        return out;
    });
}

char *path_resolve(const char *path, const char *base, char *out, u32 size)
{
    return path_resolve_mode(0, path, base, out, size);
}

char *path_resolve_posix(const char *path, const char *base, char *out, u32 size)
{
    return path_resolve_mode(1, path, base, out, size);
}

char *path_normalize_posix(char *out, u32 size, const char *path)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        if (!out || size == 0 || !path)
            return nullptr;
        out[0] = '\0';
        std::vector<char> work(PATH_BUF_SIZE);
        if (str_safecopy(work.data(), PATH_BUF_SIZE, path) != 0)
            return nullptr;
        char *w = work.data();
        str_trim(w);
        str_replace_chr(w, '\\', '/');
        if (strncmp(w, "///", 3) == 0) {
            // A named volume keeps its three slashes in front of the resolved
            // rest; squeezing them first would turn the volume into a root path.
            if (!path_posix_drive(w + 2, PATH_BUF_SIZE - 2) || size < 3 ||
                !path_normalize_imp(out + 2, size - 2, w + 2)) {
                out[0] = '\0';
                return nullptr;
            }
            out[0] = '/';
            out[1] = '/';
            return out;
        }
        if (!path_posix_drive(w, PATH_BUF_SIZE))
            return nullptr;
        return path_normalize_imp(out, size, w);
    });
}
