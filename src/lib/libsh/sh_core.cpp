// The line runner, the command lookup, the builtins help, exit and quit,
// the capture mode and the shell's start and stop.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "liblog/log.h"
#include "libline/line.h"
#include "liblogsink/log_setup.h"
#include "libnet/net.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_token.h"
#include "libpal/string/str_vector.h"
#include "libsh/libsh.h"
#include "sh_internal.h"

extern char **environ;

namespace
{

int cmd_help(libsh_ctx_t *ctx, int argc, char **argv);
int cmd_exit(libsh_ctx_t *ctx, int argc, char **argv);
int cmd_quit(libsh_ctx_t *ctx, int argc, char **argv);

std::mutex g_init_lock;

} // namespace

const libsh_cmd_t g_sh_builtins[] = {
    {"show", sh_cmd_show, sh_comp_show, "Show the status of the program"},
    {"set", sh_cmd_set, sh_comp_set, "Set public options"},
    {"call", sh_cmd_call, sh_comp_call, "call application commands", LIBSH_DENY_CALL},
    {"pwd", sh_cmd_pwd, nullptr, "Print working directory"},
    {"alias", sh_cmd_alias, nullptr, "Define or display alias"},
    {"unalias", sh_cmd_unalias, nullptr, "Delete the alias set by alias"},
    {"unset", sh_cmd_unset, nullptr, "Cancel environment variable"},
    {"echo", sh_cmd_echo, nullptr, "Echo the STRING(s) to output"},
    {"env", sh_cmd_env, nullptr, "Display all variables"},
    {"source", sh_cmd_source, nullptr, "Exec commands from file", LIBSH_DENY_FILES},
    {"system2", sh_cmd_system2, nullptr, "Execute a shell command", LIBSH_DENY_SYSTEM},
    {"system3", sh_cmd_system3, nullptr, "Execute a quick shell command"},
    {"exit", cmd_exit, nullptr, "Exit the service program", LIBSH_DENY_EXIT},
    {"quit", cmd_quit, nullptr, "Quit the current session"},
    {"help", cmd_help, nullptr, "Display this text"},
    {"?", cmd_help, nullptr, "Synonym for `help'"},
    {nullptr, nullptr, nullptr, nullptr},
};

sh_state_t &sh_state()
{
    static sh_state_t s;
    return s;
}

bool sh_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view sh_trim(std::string_view s)
{
    while (!s.empty() && sh_is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && sh_is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

const char *sh_builtin_help(const char *name)
{
    for (const libsh_cmd_t *c = g_sh_builtins; c->name != nullptr; ++c)
        if (strcmp(c->name, name) == 0)
            return c->help;
    return "";
}

namespace
{

// The row of a command: a builtin first, then the application's table.
bool find_cmd(const char *name, libsh_cmd_t *out)
{
    if (name == nullptr)
        return false;
    for (const libsh_cmd_t *c = g_sh_builtins; c->name != nullptr; ++c) {
        if (strcmp(c->name, name) == 0) {
            *out = *c;
            return true;
        }
    }
    sh_state_t &s = sh_state();
    std::shared_lock g(s.reg_lock);
    for (const libsh_cmd_t *c = s.app_cmds; c != nullptr && c->name != nullptr; ++c) {
        if (strcmp(c->name, name) == 0) {
            *out = *c;
            return true;
        }
    }
    return false;
}

void print_list(libsh_ctx_t *ctx)
{
    sh_state_t &s = sh_state();
    // Rows are copied out: a slow client must not hold the registry lock.
    std::vector<libsh_cmd_t> app;
    {
        std::shared_lock g(s.reg_lock);
        for (const libsh_cmd_t *c = s.app_cmds; c != nullptr && c->name != nullptr; ++c)
            app.push_back(*c);
    }
    for (const libsh_cmd_t &c : app)
        ctx->printf(ctx->io, "%-10s\t%s\n", c.name, c.help ? c.help : "");
    for (const libsh_cmd_t *c = g_sh_builtins; c->name != nullptr; ++c)
        ctx->printf(ctx->io, "%-10s\t%s\n", c->name, c->help);
    ctx->printf(ctx->io, "\nFor more information, type 'help command' for each command.\n");
    ctx->printf(ctx->io, "e.g. help pwd\n");
}

int cmd_help(libsh_ctx_t *ctx, int argc, char **argv)
{
    libsh_cmd_t row{};
    if (argc >= 2 && find_cmd(argv[1], &row)) {
        char text[LIBSH_LINE_MAX];
        snprintf(text, sizeof(text), "%s -h", argv[1]);
        u32 n = 0;
        pl_unique<char *, os_free> hargv(str_cmdline_to_argv(text, &n));
        if (!hargv)
            return 1;
        ctx->opt = {nullptr, 1, 1, '?', 0};
        row.func(ctx, 2, hargv.get());
        return 0;
    }
    print_list(ctx);
    return 0;
}

// exit and quit take -h, so that "help exit" explains rather than stops.
int cmd_exit(libsh_ctx_t *ctx, int argc, char **argv)
{
    if (sh_wants_help(argc, argv)) {
        ctx->printf(ctx->io, "%s\n%s\n\t-h Display this help\n", argv[0], sh_builtin_help("exit"));
        return 0;
    }
    sh_exit_session(ctx);
    return 0;
}

int cmd_quit(libsh_ctx_t *ctx, int argc, char **argv)
{
    if (sh_wants_help(argc, argv)) {
        ctx->printf(ctx->io, "%s\n%s\n\t-h Display this help\n", argv[0], sh_builtin_help("quit"));
        return 0;
    }
    libsh_end_reply(ctx);
    ctx->exit_flag = 1;
    return 0;
}

// Capture mode's writers: io is a str_buf_t.
int cap_printf(void *io, const char *fmt, ...)
{
    char buf[LIBSH_PRINTF_MAX];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    u32 len = static_cast<u32>(n) < sizeof(buf) ? static_cast<u32>(n) : u32(sizeof(buf) - 1);
    return str_buf_append(static_cast<str_buf_t *>(io), buf, len) == 0 ? static_cast<int>(len) : -1;
}

// Output stops at a NUL, as on the connections: the NUL ends the reply.
int cap_write(void *io, const char *text, u32 len)
{
    const u32 n = static_cast<u32>(strnlen(text, len));
    return str_buf_append(static_cast<str_buf_t *>(io), text, n) == 0 ? static_cast<int>(n) : -1;
}

int cap_end_reply(void *io)
{
    return str_buf_append(static_cast<str_buf_t *>(io), "", 1) == 0 ? 1 : -1;
}

int run_line(libsh_ctx_t *ctx, const char *line)
{
    const size_t raw_len = strlen(line);
    if (raw_len >= LIBSH_LINE_MAX) {
        // Refused rather than cut: a cut line is a different command.
        LOGE("line of %zu characters refused\n", raw_len);
        ctx->printf(ctx->io, "error: the line is longer than %u characters\n", LIBSH_LINE_MAX - 1);
        ctx->last_line[0] = '\0';
        return -1;
    }
    char buf[LIBSH_LINE_MAX];
    std::string_view t = sh_trim(line);
    memcpy(buf, t.data(), t.size());
    buf[t.size()] = '\0';
    if (buf[0] == '\0') {
        if (ctx->last_line[0] == '\0')
            return 0;
        snprintf(buf, sizeof(buf), "%s", ctx->last_line);
    }

    std::vector<std::string> pieces;
    if (!sh_split_pieces(buf, ";", &pieces)) {
        ctx->last_line[0] = '\0';
        // The wire's reply stays empty, as its clients expect, and the
        // service's log keeps why; a person at a local console is told in
        // the one line, which the log would only precede.
        if (ctx->mode == LIBSH_MODE_STDIO)
            ctx->printf(ctx->io, "%s", LIBSH_QUOTE_HINT);
        else
            LOGI("line refused: a quote is not closed\n");
        return -1;
    }
    snprintf(ctx->last_line, sizeof(ctx->last_line), "%s", buf);

    int status = 0;
    for (const std::string &piece : pieces) {
        if (piece.front() == '#') {
            status = 0;
            continue;
        }
        status = exec_command2(ctx, piece.c_str());
        if (status < 0 || ctx->exit_flag)
            break;
    }
    return status;
}

} // namespace

bool sh_refused(libsh_ctx_t *ctx, u32 flags, const char *name)
{
    if ((ctx->deny & flags) == 0)
        return false;
    LOGI("[%s] refused: not allowed in this session\n", name);
    ctx->printf(ctx->io, "error: %s is not allowed here\n", name);
    return true;
}

int sh_run_line(libsh_ctx_t *ctx, const char *line)
{
    return run_line(ctx, line);
}

int sh_run_request(libsh_ctx_t *ctx, const char *line)
{
    // A line is a request of its own: memory that runs out in it (a
    // command's containers, a thread a command cannot have) ends that line
    // with an error, and the session and the process go on.
    const u32 deny = ctx->deny;
    int status = 0;
    pl_why_t why;
    if (pl_worker_edge("the line", &why, [&] { status = run_line(ctx, line); }))
        return status;
    ctx->deny = deny;
    if (!ctx->replied)
        ctx->printf(ctx->io, "error: %s\n", why.text);
    char text[sizeof(why.text) + 64];
    snprintf(text, sizeof(text), "shell: %s: answered with an error", why.text);
    sock_conn_short(text);
    return why.status;
}

void sh_exit_session(libsh_ctx_t *ctx)
{
    libsh_end_reply(ctx);
    if (auto hook = sh_state().exit_hook.load())
        hook();
    ctx->exit_flag = 1;
}

int libsh_quotes_closed(const char *line)
{
    // Both kinds count together, as the line runner's splitter counts them.
    size_t n = 0;
    for (const char *p = line; p != nullptr && *p != '\0'; ++p)
        n += *p == '\'' || *p == '"';
    return n % 2 == 0 ? 1 : 0;
}

int libsh_split_cmds(const char *text, str_vector_t *out)
{
    // The pieces are built here, so the vector must keep copies.
    if (text == nullptr || out == nullptr || (out->flags & STR_VEC_OWN) == 0)
        return -1;
    std::string cmd;
    bool quoted = false;
    auto push = [&]() {
        const std::string t(sh_trim(cmd));
        cmd.clear();
        return t.empty() || str_vector_push_back(out, t.c_str()) == 0;
    };
    for (const char *p = text; *p != '\0'; ++p) {
        // Every quote toggles, as in the line runner's splitter.
        if (*p == '\'' || *p == '"')
            quoted = !quoted;
        if (*p == ';' && !quoted) {
            if (!push())
                return -1;
            continue;
        }
        cmd.push_back(*p);
    }
    if (!push())
        return -1;
    return static_cast<int>(out->count);
}

bool sh_wants_help(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

bool sh_split_pieces(const char *text, const char *seps, std::vector<std::string> *out)
{
    str_vector_t v;
    str_vector_init(&v, 0);
    const std::unique_ptr<str_vector_t, decltype(&str_vector_clear)> guard(&v, str_vector_clear);
    if (str_split_escape(text, seps, "'\"", &v) < 0)
        return false;
    for (u32 i = 0; i < v.count; ++i) {
        const std::string_view p = sh_trim(v.items[i]);
        if (!p.empty())
            out->emplace_back(p);
    }
    return true;
}

std::string sh_first_word(std::string_view piece)
{
    return std::string(piece.substr(0, piece.find(' ')));
}

namespace
{

// An alias as the runner finds it, or as a judged line would have left it.
int find_alias(const sh_alias_overlay_t *aliases, const std::string &name, char *out, u32 size,
               u32 *deny)
{
    if (aliases != nullptr) {
        const auto it = aliases->changed.find(name);
        if (it != aliases->changed.end()) {
            out[0] = '\0';
            *deny = 0;
            if (!it->second || it->second->text.size() >= size)
                return 0;
            memcpy(out, it->second->text.c_str(), it->second->text.size() + 1);
            *deny = it->second->deny;
            return 1;
        }
        if (aliases->cleared) {
            out[0] = '\0';
            *deny = 0;
            return 0;
        }
    }
    return alias_lookup_deny(name.c_str(), out, size, deny);
}

} // namespace

void sh_plan_command(const char *command, const sh_alias_overlay_t *aliases, sh_plan_t *plan)
{
    // The word ends at a space only (a tab does not end it), and is bounded.
    const char *sp = strchr(command, ' ');
    size_t wlen = sp ? size_t(sp - command) : strlen(command);
    if (wlen >= LIBSH_WORD_MAX)
        wlen = LIBSH_WORD_MAX - 1;
    plan->word.assign(command, wlen);
    plan->cmd = command;
    char text[LIBSH_LINE_MAX];
    // Once, not recursively: an alias's text is not looked up again.
    if (find_alias(aliases, plan->word, text, sizeof(text), &plan->alias_deny) == 1) {
        std::string expanded = std::string(text) + (sp ? sp : "");
        if (expanded.size() >= LIBSH_LINE_MAX) {
            plan->error = "error: command too long after alias expansion\n";
            return;
        }
        plan->cmd = std::move(expanded);
    }
    plan->assign = sh_var_parse(plan->cmd, &plan->name, &plan->value);
    u32 slots = 0;
    plan->argv.reset(str_cmdline_to_argv(plan->cmd.c_str(), &slots));
    plan->argc = plan->argv && slots > 0 ? static_cast<int>(slots - 1) : 0;
}

namespace
{

// Nesting of in-process pipelines the judge follows; deeper ones are taken
// to do anything at all.
constexpr int k_judge_depth_max = 32;
constexpr u32 k_all_flags =
    LIBSH_DENY_SYSTEM | LIBSH_DENY_FILES | LIBSH_DENY_CALL | LIBSH_DENY_EXIT;

// The line judge: walks a line through the runner's steps without running
// a command. Where a command's status is known only by running it, the
// judge takes it for a success, since a failure only keeps later commands
// from running: the flags are those of every command that may run.
struct judge_t {
    u32 flags = 0;
    sh_alias_overlay_t aliases;
    std::unique_ptr<libsh_ctx_t> opt = std::make_unique<libsh_ctx_t>(); // getopt state

    libsh_ctx_t *getopt_ctx()
    {
        opt->opt = {nullptr, 1, 1, '?', 0};
        return opt.get();
    }

    int command(const char *piece, u32 deny, bool *ended, int depth);
    int pipeline(const char *text, u32 deny, bool *ended, int depth);
    int builtin(const libsh_cmd_t &row, int argc, char **argv, u32 deny, bool *ended, int depth);
};

// As the runner's line loop: pieces at ';', comments skipped, a negative
// status or an ended session stops the line.
int judge_line(judge_t &j, const char *line, u32 deny)
{
    if (line == nullptr || strlen(line) >= LIBSH_LINE_MAX)
        return -1;
    const std::string t(sh_trim(line));
    std::vector<std::string> pieces;
    if (t.empty() || !sh_split_pieces(t.c_str(), ";", &pieces))
        return 0;
    int status = 0;
    bool ended = false;
    for (const std::string &piece : pieces) {
        if (piece.front() == '#') {
            status = 0;
            continue;
        }
        status = j.command(piece.c_str(), deny, &ended, 0);
        if (status < 0 || ended)
            break;
    }
    return status;
}

// As exec_command2 and libsh_exec_argv.
int judge_t::command(const char *piece, u32 deny, bool *ended, int depth)
{
    sh_plan_t plan;
    sh_plan_command(piece, &aliases, &plan);
    if (plan.error != nullptr)
        return -1;
    if (plan.assign)
        return 0;
    if (!plan.argv)
        return -1;
    libsh_cmd_t row{};
    if (plan.argc < 1 || !find_cmd(plan.argv.get()[0], &row) || row.func == nullptr)
        return LIBSH_NOT_IMPL;
    deny |= plan.alias_deny;
    if ((deny & row.flags) != 0)
        return -1;
    flags |= row.flags;
    return builtin(row, plan.argc, plan.argv.get(), deny, ended, depth);
}

// What the builtins that change what later commands run do with their
// arguments; every other command is taken to succeed.
int judge_t::builtin(const libsh_cmd_t &row, int argc, char **argv, u32 deny, bool *ended,
                     int depth)
{
    const std::string_view name(row.name);
    if (name == "exit" || name == "quit") {
        if (!sh_wants_help(argc, argv))
            *ended = true;
        return 0;
    }
    if (name == "alias") {
        if (sh_alias_help(getopt_ctx(), argc, argv))
            return 0;
        for (int i = 1; i < argc; ++i) {
            std::string def;
            const char *text = nullptr;
            if (sh_alias_def(argv[i], &def, &text))
                aliases.changed[def] = sh_alias_overlay_t::entry_t{text, deny};
        }
        return 0;
    }
    if (name == "unalias") {
        const int opt = sh_unalias_opt(getopt_ctx(), argc, argv);
        if (opt == 'a') {
            aliases.changed.clear();
            aliases.cleared = true;
        } else if (opt == 0) {
            for (int i = 1; i < argc; ++i)
                aliases.changed[argv[i]] = std::nullopt;
        }
        return 0;
    }
    if (name == "call") {
        if (sh_call_lists(argc, argv))
            return argc < 2 ? -1 : 0;
        u32 item = 0;
        {
            sh_state_t &s = sh_state();
            std::shared_lock g(s.reg_lock);
            const fvar_t *f = s.fvars != nullptr ? fvar_mgr_find(s.fvars, argv[1]) : nullptr;
            if (f == nullptr)
                return LIBSH_NOT_IMPL;
            item = f->flags;
        }
        if ((deny & item) != 0)
            return -1;
        flags |= item;
        return 0;
    }
    if (name == "system3") {
        bool help = false;
        const char *text = sh_system3_operand(getopt_ctx(), argc, argv, &help);
        if (text == nullptr)
            return help ? 0 : 1;
        return pipeline(text, deny, ended, depth + 1);
    }
    return 0;
}

// As libsh_system3: pieces at '|', each a shell command by its word as
// typed, run in turn until one fails or ends the session.
int judge_t::pipeline(const char *text, u32 deny, bool *ended, int depth)
{
    if (depth > k_judge_depth_max) {
        flags |= k_all_flags;
        return 0;
    }
    std::vector<std::string> pieces;
    if (!sh_split_pieces(text, "|", &pieces))
        return -1;
    int status = 0;
    for (const std::string &piece : pieces) {
        if (piece.front() == '#')
            continue;
        if (libsh_cmd_func(sh_first_word(piece).c_str()) == nullptr)
            return -1;
        bool stage_ended = false;
        status = command(piece.c_str(), deny, &stage_ended, depth);
        if (stage_ended)
            *ended = true;
        if (status != 0 || *ended)
            break;
    }
    return status;
}

} // namespace

u32 libsh_line_flags(const char *line)
{
    return libsh_line_flags_for(line, 0);
}

u32 libsh_line_flags_for(const char *line, u32 deny)
{
    // Out of memory the judge cannot tell: the line may do anything.
    // Out of memory, the judge cannot tell: the line may do anything.
    return pl_nothrow(k_all_flags, [&] {
        judge_t j;
        judge_line(j, line, deny);
        return j.flags;
    });
}

int libsh_end_reply(libsh_ctx_t *ctx)
{
    if (ctx->replied)
        return 0;
    ctx->replied = 1;
    return ctx->end_reply ? ctx->end_reply(ctx->io) : 0;
}

int libsh_exec_line(libsh_ctx_t *ctx, const char *line)
{
    if (ctx == nullptr || line == nullptr)
        return -1;
    ctx->replied = 0;
    const int status = sh_run_request(ctx, line);
    libsh_end_reply(ctx);
    return status;
}

int exec_command2(libsh_ctx_t *ctx, const char *command)
{
    sh_plan_t plan;
    sh_plan_command(command, nullptr, &plan);
    if (plan.error != nullptr) {
        ctx->printf(ctx->io, "%s", plan.error);
        return -1;
    }
    if (plan.assign && libsh_setenv(plan.name.c_str(), plan.value.c_str()) == 0)
        return 0;
    if (!plan.argv)
        return -1;
    LOGV("cmd=[%s] func=[%s]\n", plan.cmd.c_str(), plan.word.c_str());
    const u32 own_deny = ctx->deny;
    ctx->deny |= plan.alias_deny;
    const int rc = libsh_exec_argv(ctx, plan.argc, plan.argv.get());
    ctx->deny = own_deny;
    return rc;
}

int libsh_exec_argv(libsh_ctx_t *ctx, int argc, char **argv)
{
    libsh_cmd_t row{};
    if (argc < 1 || !find_cmd(argv[0], &row) || row.func == nullptr) {
        const char *name = argc >= 1 && argv[0] ? argv[0] : "";
        ctx->printf(ctx->io, "command not found: [%s]\n", name);
        ctx->printf(ctx->io, "Type `help` to learn how to use prompt\n");
        ctx->last_line[0] = '\0';
        return LIBSH_NOT_IMPL;
    }
    if (sh_refused(ctx, row.flags, argv[0]))
        return -1;
    ctx->opt = {nullptr, 1, 1, '?', 0};
    return row.func(ctx, argc, argv);
}

libsh_cmd_fn libsh_cmd_func(const char *name)
{
    libsh_cmd_t row{};
    return find_cmd(name, &row) ? row.func : nullptr;
}

const char *libsh_cmd_help(const char *name)
{
    libsh_cmd_t row{};
    if (!find_cmd(name, &row) || row.help == nullptr)
        return "get cmd help failed";
    return row.help;
}

int libsh_exec_argv_stdio(int argc, char **argv)
{
    libsh_ctx_t ctx{};
    net_t net{};
    libsh_ctx_stdio_init(&ctx, &net);
    return libsh_exec_argv(&ctx, argc, argv);
}

void libsh_ctx_capture_init(libsh_ctx_t *ctx, str_buf_t *buf)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->mode = LIBSH_MODE_CAPTURE;
    ctx->io = buf;
    ctx->printf = cap_printf;
    ctx->write = cap_write;
    ctx->end_reply = cap_end_reply;
}

int libsh_exec_cmd(const char *line, char *out, u32 size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (line == nullptr)
        return -1;
    pl_unique<str_buf_t, str_buf_destroy> buf(str_buf_new());
    if (!buf)
        return -1;
    pl_unique<libsh_ctx_t, os_free> ctx(
        static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t))));
    if (!ctx)
        return -1;
    libsh_ctx_capture_init(ctx.get(), buf.get());
    const int status = libsh_exec_line(ctx.get(), line);
    if (status < 0)
        LOGD("exec [%s] failed\n", line);
    if (out != nullptr && size > 0 && buf->len > 0) {
        // The whole reply up to its NUL: every command of the line.
        const size_t n = strnlen(buf->data, buf->len);
        if (n < size) {
            memcpy(out, buf->data, n);
            out[n] = '\0';
        }
    }
    return status;
}

int libsh_getopt(libsh_ctx_t *ctx, int argc, char **argv, const char *optstring)
{
    libsh_getopt_t &o = ctx->opt;
    o.optarg = nullptr;
    if (o.nextchar == 0) {
        if (o.optind >= argc || argv[o.optind] == nullptr)
            return -1;
        const char *a = argv[o.optind];
        if (a[0] != '-' || a[1] == '\0')
            return -1;
        if (strcmp(a, "--") == 0) {
            ++o.optind;
            return -1;
        }
        o.nextchar = 1;
    }
    const char *a = argv[o.optind];
    const char c = a[o.nextchar++];
    const bool at_end = a[o.nextchar] == '\0';
    const char *p = c == ':' ? nullptr : strchr(optstring, c);
    auto next_arg = [&o] {
        ++o.optind;
        o.nextchar = 0;
    };
    if (p == nullptr) {
        o.optopt = static_cast<unsigned char>(c);
        if (at_end)
            next_arg();
        return '?';
    }
    if (p[1] == ':') {
        if (!at_end) {
            o.optarg = const_cast<char *>(a + o.nextchar);
        } else if (o.optind + 1 < argc) {
            o.optarg = argv[o.optind + 1];
            ++o.optind;
        } else {
            o.optopt = static_cast<unsigned char>(c);
            next_arg();
            return '?';
        }
        next_arg();
        return static_cast<unsigned char>(c);
    }
    if (at_end)
        next_arg();
    return static_cast<unsigned char>(c);
}

// Start and stop ---------------------------------------------------------------

int libsh_is_init(void)
{
    return sh_state().inited.load() ? 1 : 0;
}

const char *libsh_prompt(void)
{
    return sh_state().prompt;
}

int libsh_init(const libsh_opts_t *opts)
{
    sh_state_t &s = sh_state();
    std::lock_guard ig(g_init_lock);
    LOGV("==>\n");
    if (s.inited.load())
        return 0;
    {
        std::unique_lock g(s.reg_lock);
        s.prompt[0] = '\0';
        if (opts != nullptr) {
            if (opts->prompt == nullptr)
                snprintf(s.prompt, sizeof(s.prompt), ">");
            else if (strlen(opts->prompt) < sizeof(s.prompt))
                snprintf(s.prompt, sizeof(s.prompt), "%s", opts->prompt);
        }
    }
    init_envv(environ);
    line_completion_register(libsh_complete);
    line_prompt_color_set(0x83);
    alias_init();
    {
        std::unique_lock g(s.reg_lock);
        s.builtin_rows = 0;
        for (const libsh_cmd_t *c = g_sh_builtins; c->name != nullptr; ++c)
            ++s.builtin_rows;
        s.dvars = dvar_mgr_new();
        s.rvars = rvar_mgr_new();
        s.fvars = fvar_mgr_new();
        if (s.dvars == nullptr || s.rvars == nullptr || s.fvars == nullptr)
            LOGC("malloc failed\n");
        if (log_dvar_register(s.dvars) != 0)
            LOGE("log.level not registered\n");
    }
    s.inited.store(1);
    libsh_show_register();
    libsh_call_register();
    return 0;
}

int libsh_exit(void)
{
    sh_state_t &s = sh_state();
    std::lock_guard ig(g_init_lock);
    LOGV("==>\n");
    if (!s.inited.load())
        return 0;
    s.inited.store(0);
    alias_free_all();
    libsh_env_free();
    {
        std::unique_lock g(s.reg_lock);
        dvar_mgr_free(s.dvars);
        rvar_mgr_free(s.rvars);
        fvar_mgr_free(s.fvars);
        s.dvars = nullptr;
        s.rvars = nullptr;
        s.fvars = nullptr;
    }
    LOGV("<==\n");
    return 0;
}

int libsh_dvar_add(dvar_t *var)
{
    sh_state_t &s = sh_state();
    std::unique_lock g(s.reg_lock);
    return s.dvars != nullptr && var != nullptr ? dvar_mgr_add(s.dvars, var) : -1;
}

int libsh_show_add(rvar_t *var)
{
    sh_state_t &s = sh_state();
    std::unique_lock g(s.reg_lock);
    return s.rvars != nullptr && var != nullptr ? rvar_mgr_add(s.rvars, var) : -1;
}

int libsh_call_add(fvar_t *var)
{
    sh_state_t &s = sh_state();
    std::unique_lock g(s.reg_lock);
    return s.fvars != nullptr && var != nullptr ? fvar_mgr_add(s.fvars, var) : -1;
}

dvar_t *libsh_dvar_find(const char *name)
{
    sh_state_t &s = sh_state();
    std::shared_lock g(s.reg_lock);
    return s.dvars != nullptr && name != nullptr ? dvar_mgr_find(s.dvars, name) : nullptr;
}

char *libsh_dvar_json(void)
{
    sh_state_t &s = sh_state();
    std::lock_guard og(s.opt_lock);
    std::shared_lock g(s.reg_lock);
    return s.dvars != nullptr ? dvar_mgr_json(s.dvars) : nullptr;
}

int libsh_dvar_set(const char *name, const char *value, char *reply)
{
    sh_state_t &s = sh_state();
    if (reply != nullptr)
        reply[0] = '\0';
    if (name == nullptr || value == nullptr || reply == nullptr)
        return -1;
    std::lock_guard og(s.opt_lock);
    std::shared_lock g(s.reg_lock);
    if (s.dvars == nullptr)
        return -1;
    return dvar_mgr_set(s.dvars, name, value, reply);
}

int libsh_set_exit_hook(void (*hook)(void))
{
    sh_state().exit_hook.store(hook);
    return 0;
}

int libsh_set_cmds(const libsh_cmd_t *table)
{
    sh_state_t &s = sh_state();
    std::unique_lock g(s.reg_lock);
    s.app_cmds = table;
    s.app_rows = 0;
    for (const libsh_cmd_t *c = table; c != nullptr && c->name != nullptr; ++c)
        ++s.app_rows;
    return 0;
}

int libsh_set_system3_hooks(void (*before)(void), void (*after)(void))
{
    sh_state().sys3_before.store(before);
    sh_state().sys3_after.store(after);
    return 0;
}
