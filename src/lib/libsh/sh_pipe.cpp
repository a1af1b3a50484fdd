// Command files (source) and the two pipeline runners (system2 through the
// system shell, system3 inside the process).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/os/os_cmd.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_vector.h"
#include "libsh/libsh.h"
#include "sh_internal.h"

namespace
{

// Nested source commands beyond this depth are refused: a file that sources
// itself would otherwise recurse until the stack runs out.
constexpr int k_source_depth_max = 16;
thread_local int t_source_depth = 0;
thread_local const char *t_sys3_input = nullptr;

// What system2 and system3 say of a pipeline whose quotes do not pair up
// (a quote the line escaped, or doubled inside quotes, reaches it alone).
bool pipeline_quotes_closed(libsh_ctx_t *ctx, const char *name, const char *text)
{
    if (libsh_quotes_closed(text))
        return true;
    ctx->printf(ctx->io,
                "error: %s: a quote is not closed in the pipeline [%s] (' and \" come in pairs, "
                "also inside a word); it did not run\n",
                name, text);
    return false;
}

char *dup_or_null(const std::string &s)
{
    return s.empty() ? nullptr : os_strdup(s.c_str());
}

void print_usage(libsh_ctx_t *ctx, const char *name)
{
    ctx->printf(ctx->io, "%s \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n", name,
                sh_builtin_help(name));
}

// Hands a runner's texts to the caller's channel, so that remote consoles
// see them too.
void print_texts(libsh_ctx_t *ctx, char *out, char *err)
{
    if (out != nullptr)
        ctx->write(ctx->io, out, static_cast<u32>(strlen(out)));
    if (err != nullptr)
        ctx->write(ctx->io, err, static_cast<u32>(strlen(err)));
    os_free(out);
    os_free(err);
}

} // namespace

int libsh_system2(const char *text, char **out, char **err)
{
    if (out != nullptr)
        *out = nullptr;
    if (err != nullptr)
        *err = nullptr;
    std::vector<std::string> pieces;
    if (text == nullptr || !sh_split_pieces(text, "|", &pieces))
        return -1;
    std::string cmd;
    for (const std::string &p : pieces) {
        if (libsh_cmd_func(sh_first_word(p).c_str()) != nullptr)
            cmd += "wemi ";
        cmd += p + " |";
    }
    if (!cmd.empty())
        cmd.pop_back();
    if (cmd.size() >= LIBSH_LINE_MAX) {
        LOGE("pipeline of %zu characters refused\n", cmd.size());
        return -1;
    }
    return os_system(cmd.c_str(), 0, out, err);
}

const char *libsh_system3_input(void)
{
    return t_sys3_input;
}

int libsh_system3(const char *text, libsh_ctx_t *ctx, const char *input, char **out, char **err)
{
    if (out != nullptr)
        *out = nullptr;
    if (err != nullptr)
        *err = nullptr;
    std::vector<std::string> pieces;
    if (text == nullptr || ctx == nullptr || !sh_split_pieces(text, "|", &pieces))
        return -1;
    sh_state_t &s = sh_state();
    if (auto before = s.sys3_before.load())
        before();

    // Each stage writes into its own capture context; its text becomes the
    // next stage's input. Nothing process-wide is redirected, so pipelines
    // of concurrent sessions stay apart.
    std::string data = input != nullptr ? input : "";
    int status = 0;
    bool refused = false;
    for (const std::string &p : pieces) {
        if (p[0] == '#')
            continue;
        const std::string word = sh_first_word(p);
        if (libsh_cmd_func(word.c_str()) == nullptr) {
            LOGE("func=[%s] not imp!\n", word.c_str());
            refused = true;
            status = -1;
            break;
        }
        pl_unique<str_buf_t, str_buf_destroy> buf(str_buf_new());
        pl_unique<libsh_ctx_t, os_free> sub(
            static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t))));
        if (!buf || !sub) {
            status = -1;
            break;
        }
        libsh_ctx_capture_init(sub.get(), buf.get());
        sub->deny = ctx->deny;
        t_sys3_input = data.c_str();
        status = exec_command2(sub.get(), p.c_str());
        t_sys3_input = nullptr;
        data.assign(buf->data, strnlen(buf->data, buf->len));
        if (sub->exit_flag)
            ctx->exit_flag = 1;
        if (status != 0 || ctx->exit_flag)
            break;
    }
    if (auto after = s.sys3_after.load())
        after();
    if (refused)
        return -1;
    if (out != nullptr)
        *out = dup_or_null(data);
    return status;
}

int sh_cmd_system2(libsh_ctx_t *ctx, int argc, char **argv)
{
    int c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') {
            print_usage(ctx, "system2");
            return 0;
        }
    }
    if (ctx->opt.optind >= argc) {
        print_usage(ctx, "system2");
        return 1;
    }
    if (!pipeline_quotes_closed(ctx, "system2", argv[ctx->opt.optind]))
        return -1;
    char *out = nullptr;
    char *err = nullptr;
    const int st = libsh_system2(argv[ctx->opt.optind], &out, &err);
    print_texts(ctx, out, err);
    return st;
}

const char *sh_system3_operand(libsh_ctx_t *ctx, int argc, char **argv, bool *help)
{
    *help = false;
    int c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') {
            *help = true;
            return nullptr;
        }
    }
    return ctx->opt.optind < argc ? argv[ctx->opt.optind] : nullptr;
}

int sh_cmd_system3(libsh_ctx_t *ctx, int argc, char **argv)
{
    bool help = false;
    const char *text = sh_system3_operand(ctx, argc, argv, &help);
    if (text == nullptr) {
        print_usage(ctx, "system3");
        return help ? 0 : 1;
    }
    if (!pipeline_quotes_closed(ctx, "system3", text))
        return -1;
    char *out = nullptr;
    char *err = nullptr;
    const int st = libsh_system3(text, ctx, nullptr, &out, &err);
    print_texts(ctx, out, err);
    return st;
}

int sh_cmd_source(libsh_ctx_t *ctx, int argc, char **argv)
{
    int c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') {
            ctx->printf(ctx->io, "source [opt] [file]...\n%s\n-h: Display this help\n",
                        sh_builtin_help("source"));
            return 0;
        }
    }
    if (ctx->opt.optind >= argc) {
        ctx->printf(ctx->io, "source [opt] [file]...\n%s\n-h: Display this help\n",
                    sh_builtin_help("source"));
        return 1;
    }
    if (t_source_depth >= k_source_depth_max) {
        ctx->printf(ctx->io, "error: source nested more than %d deep\n", k_source_depth_max);
        return -1;
    }
    // The file's lines must not become the session's line to repeat.
    std::string saved(ctx->last_line);
    int status = 0;
    ++t_source_depth;
    for (int i = ctx->opt.optind; i < argc && status == 0 && !ctx->exit_flag; ++i) {
        FILE *f = fopen(argv[i], "re");
        if (f == nullptr) {
            ctx->printf(ctx->io, "open:[%s] error:%s\n", argv[i], strerror(errno));
            status = -1;
            break;
        }
        char line[LIBSH_LINE_MAX];
        while (!ctx->exit_flag && fgets(line, sizeof(line), f) != nullptr) {
            // A blank line would repeat the last line: in a file that is a
            // loop, so blank lines are skipped.
            if (sh_trim(line).empty())
                continue;
            sh_run_line(ctx, line);
        }
        fclose(f);
    }
    --t_source_depth;
    snprintf(ctx->last_line, sizeof(ctx->last_line), "%s", saved.c_str());
    return status;
}
