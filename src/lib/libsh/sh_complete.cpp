// The shell's side of the line editor: reading a console line and offering
// completions (command names, and the names and values of the registries).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libline/line.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_vector.h"
#include "libsh/libsh.h"
#include "sh_internal.h"

std::atomic<sh_comp_add_fn> g_sh_comp_add{line_completion_add};

namespace
{

void add(line_completion_t *store, const char *word, u32 word_color, const char *help,
         u32 help_color)
{
    g_sh_comp_add.load()(store, word, word_color, help, help_color);
}

constexpr u32 k_col_first = 0x84; // bright yellow: the first eight rows of a table
constexpr u32 k_col_rest = 0x87;  // bright cyan
constexpr u32 k_col_plain = 0x86; // bright magenta: names without help
constexpr u32 k_help_even = 7;
constexpr u32 k_help_odd = 8;

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

void offer_rows(line_completion_t *store, const libsh_cmd_t *table, const char *prefix)
{
    int row = 0;
    for (const libsh_cmd_t *c = table; c != nullptr && c->name != nullptr; ++c, ++row) {
        if (!starts_with(c->name, prefix))
            continue;
        add(store, c->name, row < 8 ? k_col_first : k_col_rest, c->help ? c->help : "",
            row % 2 == 0 ? k_help_even : k_help_odd);
    }
}

// Names (and for options their value lists) copied out under the lock.
std::vector<std::string> registry_names(int which)
{
    sh_state_t &s = sh_state();
    std::vector<std::string> names;
    std::shared_lock g(s.reg_lock);
    str_array_t *a = nullptr;
    if (which == 0 && s.dvars != nullptr)
        a = dvar_mgr_names(s.dvars);
    else if (which == 1 && s.rvars != nullptr)
        a = rvar_mgr_names(s.rvars);
    else if (which == 2 && s.fvars != nullptr)
        a = fvar_mgr_names(s.fvars);
    if (a != nullptr) {
        for (u32 i = 0; i < a->count; ++i)
            names.emplace_back(a->items[i]);
        str_array_free(a);
    }
    return names;
}

std::vector<std::string> option_values(const char *name)
{
    sh_state_t &s = sh_state();
    std::vector<std::string> values;
    std::shared_lock g(s.reg_lock);
    if (s.dvars == nullptr)
        return values;
    str_vector_t *v = dvar_mgr_enum_values(s.dvars, name);
    if (v != nullptr) {
        for (u32 i = 0; i < v->count; ++i)
            values.emplace_back(v->items[i]);
        str_vector_free(v);
    }
    return values;
}

void offer(line_completion_t *store, const char *prefix, const std::vector<std::string> &names)
{
    std::vector<const char *> ptrs;
    for (const std::string &n : names)
        ptrs.push_back(n.c_str());
    libsh_complete_list(store, prefix, ptrs.data(), nullptr, static_cast<int>(ptrs.size()));
}

void comp_registry(const libsh_comp_req_t *req, int which)
{
    if (req->nwords == 1 && req->last_char == ' ')
        offer(req->store, "", registry_names(which));
    else if (req->nwords == 2 && req->last_char != ' ')
        offer(req->store, req->words[1], registry_names(which));
}

} // namespace

void sh_comp_show(const libsh_comp_req_t *req)
{
    comp_registry(req, 1);
}

void sh_comp_call(const libsh_comp_req_t *req)
{
    comp_registry(req, 2);
}

void sh_comp_set(const libsh_comp_req_t *req)
{
    const bool blank = req->last_char == ' ';
    if (req->nwords == 1 && blank)
        offer(req->store, "", registry_names(0));
    else if (req->nwords == 2 && blank)
        offer(req->store, "", option_values(req->words[1]));
    else if (req->nwords == 2)
        offer(req->store, req->words[1], registry_names(0));
    else if (req->nwords == 3 && !blank)
        offer(req->store, req->words[2], option_values(req->words[1]));
}

void libsh_complete_add(line_completion_t *store, const char *word)
{
    add(store, word, 0, "", 0);
}

void libsh_complete_list(line_completion_t *store, const char *prefix, const char *const *names,
                         const char *const *helps, int count)
{
    if (names == nullptr || count <= 0)
        return;
    if (prefix == nullptr)
        prefix = "";
    if (prefix[0] == '\0' && count == 1)
        libsh_complete_add(store, names[0]);
    for (int i = 0; i < count; ++i) {
        if (!starts_with(names[i], prefix))
            continue;
        if (helps != nullptr)
            add(store, names[i], i < 8 ? k_col_first : k_col_rest, helps[i] ? helps[i] : "",
                i % 2 == 0 ? k_help_even : k_help_odd);
        else
            add(store, names[i], k_col_plain, "", 0);
    }
}

void libsh_complete_cmds(const char *line, line_completion_t *store, const libsh_cmd_t *table)
{
    offer_rows(store, table, line != nullptr ? line : "");
}

void libsh_complete(const char *line, line_completion_t *store)
{
    if (line == nullptr || store == nullptr)
        return;
    libsh_comp_req_t req{};
    req.store = store;
    const size_t len = strlen(line);
    req.last_char = len > 0 ? line[len - 1] : '\0';
    for (const char *p = line; *p && req.nwords < 4;) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p && *p != ' ')
            ++p;
        const size_t n = std::min<size_t>(size_t(p - start), LIBSH_WORD_MAX - 1);
        memcpy(req.words[req.nwords], start, n);
        req.words[req.nwords][n] = '\0';
        ++req.nwords;
    }
    const libsh_cmd_fn fn = req.nwords > 0 ? libsh_cmd_func(req.words[0]) : nullptr;
    if (fn == nullptr) {
        if (req.nwords <= 1) {
            sh_state_t &s = sh_state();
            {
                std::shared_lock g(s.reg_lock);
                offer_rows(store, s.app_cmds, line);
            }
            offer_rows(store, g_sh_builtins, line);
        }
        return;
    }
    libsh_comp_fn comp = nullptr;
    for (const libsh_cmd_t *c = g_sh_builtins; c->name != nullptr; ++c)
        if (strcmp(c->name, req.words[0]) == 0)
            comp = c->complete;
    if (comp == nullptr) {
        sh_state_t &s = sh_state();
        std::shared_lock g(s.reg_lock);
        for (const libsh_cmd_t *c = s.app_cmds; c != nullptr && c->name != nullptr; ++c)
            if (strcmp(c->name, req.words[0]) == 0) {
                comp = c->complete;
                break;
            }
    }
    if (comp != nullptr)
        comp(&req);
}

int libsh_readline(const char *prompt, char *buf, int size)
{
    if (buf == nullptr || size < 2)
        return 0;
    buf[0] = '\0';
    if (!libsh_is_init())
        libsh_init(nullptr);
    errno = 0;
    if (line_readline(prompt, buf, size) == nullptr) {
        const int err = errno;
        buf[0] = '\0';
        // Nothing more will come: a closed input or a plain read at its end.
        if (line_input_ended())
            return -1;
        return err == EINTR ? LIBSH_READ_INTR : 0;
    }
    return static_cast<int>(strlen(buf));
}
