// Aliases, the shell environment, options and the small builtins that work
// on them (alias, unalias, unset, env, pwd, echo, set).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/os/os_cmd.h"
#include "libpal/string/str_escape.h"
#include "libsh/libsh.h"
#include "sh_internal.h"

namespace
{

constexpr u32 k_alias_buckets = 39;

struct alias_t {
    std::string name;
    std::string text;
    // What the defining session could not run: an alias planted by a
    // restricted peer must not run those commands for a console that can.
    u32 deny = 0;
};

// Aliases and the environment change at run time from any session, so both
// sit behind one lock; lookups copy out what they found.
std::shared_mutex g_vars_lock;
std::vector<alias_t> g_alias[k_alias_buckets];
bool g_alias_ready = false;
std::vector<std::string> g_env;

u32 alias_bucket(std::string_view name)
{
    u32 h = name.empty() ? 0 : 16u * static_cast<unsigned char>(name[0]);
    for (char c : name)
        h += static_cast<unsigned char>(c);
    return h % k_alias_buckets;
}

alias_t *alias_find_locked(std::string_view name)
{
    for (alias_t &a : g_alias[alias_bucket(name)])
        if (a.name == name)
            return &a;
    return nullptr;
}

// Index of NAME=... in the environment, or -1.
int env_find_locked(std::string_view name)
{
    for (size_t i = 0; i < g_env.size(); ++i) {
        const std::string &e = g_env[i];
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return static_cast<int>(i);
    }
    return -1;
}

std::string shell_quoted(const std::string &text)
{
    std::vector<char> buf(text.size() * 4 + 8);
    if (str_shell_quote_buf(text.c_str(), buf.data(), static_cast<u32>(buf.size())) == nullptr)
        return "''";
    return buf.data();
}

bool seen_option(libsh_ctx_t *ctx, int argc, char **argv, const char *optstring, char want)
{
    int c;
    bool seen = false;
    while ((c = libsh_getopt(ctx, argc, argv, optstring)) != -1)
        if (c == want)
            seen = true;
    return seen;
}

} // namespace

// Aliases -------------------------------------------------------------------

int alias_init(void)
{
    static const char *const k_defaults[][2] = {
        {"a", "alias"},      {"c", "call"},         {"e", "exit"},       {"s", "show"},
        {"q", "quit"},       {"sc", "show config"}, {"sd", "show dvar"}, {"si", "show info"},
        {"sl", "show llog"}, {"sm", "show memory"},
    };
    {
        std::unique_lock g(g_vars_lock);
        for (auto &b : g_alias)
            b.clear();
        g_alias_ready = true;
    }
    for (const auto &d : k_defaults)
        alias_set(d[0], d[1]);
    return 0;
}

int alias_set(const char *name, const char *text)
{
    return alias_set_deny(name, text, 0);
}

int alias_set_deny(const char *name, const char *text, u32 deny)
{
    if (name == nullptr || text == nullptr || *name == '\0')
        return -1;
    std::unique_lock g(g_vars_lock);
    if (!g_alias_ready)
        return -1;
    if (alias_t *a = alias_find_locked(name)) {
        a->text = text;
        a->deny = deny;
        return 0;
    }
    g_alias[alias_bucket(name)].push_back({name, text, deny});
    return 0;
}

int alias_lookup(const char *name, char *out, u32 size)
{
    return alias_lookup_deny(name, out, size, nullptr);
}

int alias_lookup_deny(const char *name, char *out, u32 size, u32 *deny)
{
    if (size > 0)
        out[0] = '\0';
    if (deny != nullptr)
        *deny = 0;
    std::shared_lock g(g_vars_lock);
    const alias_t *a = alias_find_locked(name);
    if (a == nullptr || a->text.size() >= size)
        return 0;
    memcpy(out, a->text.c_str(), a->text.size() + 1);
    if (deny != nullptr)
        *deny = a->deny;
    return 1;
}

int alias_remove(const char *name)
{
    std::unique_lock g(g_vars_lock);
    auto &b = g_alias[alias_bucket(name)];
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (it->name == name) {
            b.erase(it);
            return 0;
        }
    }
    return -1;
}

void alias_free_all(void)
{
    std::unique_lock g(g_vars_lock);
    for (auto &b : g_alias)
        std::vector<alias_t>().swap(b);
    g_alias_ready = false;
}

// The shell environment ----------------------------------------------------------

int init_envv(char **envp)
{
    std::unique_lock g(g_vars_lock);
    g_env.clear();
    for (char **e = envp; e != nullptr && *e != nullptr; ++e)
        g_env.emplace_back(*e);
    return 0;
}

void libsh_env_free(void)
{
    std::unique_lock g(g_vars_lock);
    std::vector<std::string>().swap(g_env);
}

int libsh_setenv(const char *name, const char *value)
{
    if (name == nullptr || value == nullptr || *name == '\0' || strchr(name, '=') != nullptr)
        return -1;
    std::string entry = std::string(name) + "=" + value;
    std::unique_lock g(g_vars_lock);
    const int i = env_find_locked(name);
    if (i >= 0)
        g_env[static_cast<size_t>(i)] = std::move(entry);
    else
        g_env.push_back(std::move(entry));
    return 0;
}

int libsh_unsetenv(const char *name)
{
    std::unique_lock g(g_vars_lock);
    const int i = env_find_locked(name);
    if (i >= 0)
        g_env.erase(g_env.begin() + i);
    return 0;
}

int libsh_getenv(const char *name, char *out, u32 size)
{
    if (size > 0)
        out[0] = '\0';
    std::shared_lock g(g_vars_lock);
    const int i = env_find_locked(name);
    if (i < 0)
        return 0;
    const std::string &e = g_env[static_cast<size_t>(i)];
    const size_t n = e.size() - strlen(name) - 1;
    if (n >= size)
        return 0;
    memcpy(out, e.c_str() + strlen(name) + 1, n + 1);
    return 1;
}

bool sh_var_parse(std::string_view command, std::string *name, std::string *value)
{
    const size_t eq = command.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view n = command.substr(0, eq);
    const std::string_view v = command.substr(eq + 1);
    if (n.empty() || v.empty() || n.size() >= LIBSH_WORD_MAX || v.size() >= LIBSH_WORD_MAX)
        return false;
    if (n.find_first_of(" \t") != std::string_view::npos || v.find('=') != std::string_view::npos)
        return false;
    name->assign(n);
    value->assign(v);
    return true;
}

int libsh_var_assign(const char *command)
{
    std::string name, value;
    if (command == nullptr || !sh_var_parse(command, &name, &value))
        return -1;
    return libsh_setenv(name.c_str(), value.c_str()) == 0 ? 0 : -1;
}

// Builtins ------------------------------------------------------------------------

bool sh_alias_help(libsh_ctx_t *ctx, int argc, char **argv)
{
    return seen_option(ctx, argc, argv, "h", 'h');
}

bool sh_alias_def(const char *arg, std::string *name, const char **text)
{
    const char *eq = arg[0] != '\0' ? strchr(arg + 1, '=') : nullptr;
    if (eq == nullptr)
        return false;
    name->assign(arg, static_cast<size_t>(eq - arg));
    *text = eq + 1;
    return true;
}

int sh_unalias_opt(libsh_ctx_t *ctx, int argc, char **argv)
{
    int c;
    while ((c = libsh_getopt(ctx, argc, argv, "ah")) != -1)
        if (c == 'a' || c == 'h')
            return c;
    return 0;
}

int sh_cmd_alias(libsh_ctx_t *ctx, int argc, char **argv)
{
    if (sh_alias_help(ctx, argc, argv))
        return 0;
    if (argc <= 1) {
        std::vector<alias_t> all;
        {
            std::shared_lock g(g_vars_lock);
            for (const auto &b : g_alias)
                all.insert(all.end(), b.begin(), b.end());
        }
        for (const alias_t &a : all)
            ctx->printf(ctx->io, "%s=%s\n", a.name.c_str(), shell_quoted(a.text).c_str());
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        std::string name;
        const char *def = nullptr;
        if (sh_alias_def(arg, &name, &def)) {
            alias_set_deny(name.c_str(), def, ctx->deny);
            continue;
        }
        std::string text;
        bool found = false;
        {
            std::shared_lock g(g_vars_lock);
            if (const alias_t *a = alias_find_locked(arg)) {
                text = a->text;
                found = true;
            }
        }
        if (found) {
            ctx->printf(ctx->io, "%s=%s\n", arg, shell_quoted(text).c_str());
        } else {
            ctx->printf(ctx->io, "%s not found\n", arg);
            status = 1;
        }
    }
    return status;
}

int sh_cmd_unalias(libsh_ctx_t *ctx, int argc, char **argv)
{
    const int opt = sh_unalias_opt(ctx, argc, argv);
    if (opt == 'a') {
        std::unique_lock g(g_vars_lock);
        for (auto &b : g_alias)
            b.clear();
        return 0;
    }
    if (opt == 'h')
        return 0;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (alias_remove(argv[i]) != 0) {
            ctx->printf(ctx->io, "%s not found\n", argv[i]);
            status = 1;
        }
    }
    return status;
}

int sh_cmd_unset(libsh_ctx_t *ctx, int argc, char **argv)
{
    if (seen_option(ctx, argc, argv, "h", 'h')) {
        ctx->printf(ctx->io, "unset [var ...]\n%s\n\t-h Display this help\n",
                    sh_builtin_help("unset"));
        return 0;
    }
    if (ctx->opt.optind >= argc) {
        ctx->printf(ctx->io, "unsetenv: Too few arguments\n");
        return -1;
    }
    for (int i = ctx->opt.optind; i < argc; ++i)
        libsh_unsetenv(argv[i]);
    return 0;
}

int sh_cmd_env(libsh_ctx_t *ctx, int, char **)
{
    std::vector<std::string> copy;
    {
        std::shared_lock g(g_vars_lock);
        copy = g_env;
    }
    for (const std::string &e : copy)
        ctx->printf(ctx->io, "%s\n", e.c_str());
    return 0;
}

int sh_cmd_pwd(libsh_ctx_t *ctx, int argc, char **argv)
{
    if (seen_option(ctx, argc, argv, "h", 'h')) {
        ctx->printf(ctx->io, "pwd\n%s\n\t-h Display this help\n", sh_builtin_help("pwd"));
        return 0;
    }
    char dir[4096];
    if (os_getcwd(dir, sizeof(dir)) == nullptr) {
        ctx->printf(ctx->io, "os_getcwd err: [%s]\n", strerror(errno));
        return -1;
    }
    ctx->printf(ctx->io, "%s\n", dir);
    return 0;
}

namespace
{

bool is_echo_option(const char *a)
{
    if (a[0] != '-' || a[1] == '\0')
        return false;
    for (const char *p = a + 1; *p; ++p)
        if (strchr("neEh", *p) == nullptr)
            return false;
    return true;
}

} // namespace

int sh_cmd_echo(libsh_ctx_t *ctx, int argc, char **argv)
{
    bool newline = true;
    bool escapes = false;
    int i = 1;
    for (; i < argc && is_echo_option(argv[i]); ++i) {
        for (const char *p = argv[i] + 1; *p; ++p) {
            switch (*p) {
            case 'n':
                newline = false;
                break;
            case 'e':
                escapes = true;
                break;
            case 'E':
                escapes = false;
                break;
            default:
                ctx->printf(ctx->io, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n",
                            sh_builtin_help("echo"));
                return 1;
            }
        }
    }
    std::string out;
    for (int first = i; i < argc; ++i) {
        if (i > first)
            out += ' ';
        for (const char *p = argv[i]; *p;) {
            if (!escapes || *p != '\\' || p[1] == '\0') {
                out += *p++;
                continue;
            }
            ++p;
            if (*p == 'c') {
                newline = false;
                ++p;
                continue;
            }
            const char *before = p;
            const int v = str_parse_c_escape(&p);
            if (p == before) {
                out += '\\';
                continue;
            }
            // A NUL would end the reply early: it is the reply's own marker.
            if (v != 0)
                out += static_cast<char>(v);
        }
    }
    if (newline)
        out += '\n';
    if (!out.empty())
        ctx->write(ctx->io, out.c_str(), static_cast<u32>(out.size()));
    return 0;
}

int sh_cmd_set(libsh_ctx_t *ctx, int argc, char **argv)
{
    sh_state_t &s = sh_state();
    if (argc == 3) {
        char reply[DVAR_REPLY_SIZE];
        const int st = libsh_dvar_set(argv[1], argv[2], reply);
        if (st < 0) {
            // Some setters end their reason with a line feed, some do not.
            size_t n = strlen(reply);
            while (n > 0 && (reply[n - 1] == '\n' || reply[n - 1] == '\r'))
                reply[--n] = '\0';
            ctx->printf(ctx->io, "error: %s\n", reply);
        }
        return st;
    }
    pl_unique<char, os_free> list;
    {
        std::lock_guard og(s.opt_lock);
        std::shared_lock g(s.reg_lock);
        if (s.dvars != nullptr)
            list.reset(dvar_mgr_help(s.dvars));
    }
    ctx->printf(ctx->io, "%s\n", sh_builtin_help("set"));
    if (list)
        ctx->write(ctx->io, list.get(), static_cast<u32>(strlen(list.get())));
    return argc == 2 && strcmp(argv[1], "-h") == 0 ? 0 : -1;
}
