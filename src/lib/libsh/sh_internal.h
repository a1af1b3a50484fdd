// Process-wide state of the shell, shared by its source files.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libsh/libsh.h"

struct sh_state_t {
    std::atomic<u32> inited{0};
    // Guards the registries, the application table and the prompt: shared to
    // look up, exclusive to change. Never held while a handler runs.
    std::shared_mutex reg_lock;
    // Serialises option changes and option listings.
    std::mutex opt_lock;
    dvar_mgr_t *dvars = nullptr;
    rvar_mgr_t *rvars = nullptr;
    fvar_mgr_t *fvars = nullptr;
    const libsh_cmd_t *app_cmds = nullptr;
    u32 app_rows = 0;
    u32 builtin_rows = 0;
    std::atomic<void (*)(void)> exit_hook{nullptr};
    std::atomic<void (*)(void)> sys3_before{nullptr};
    std::atomic<void (*)(void)> sys3_after{nullptr};
    char prompt[LIBSH_PROMPT_MAX] = {};
};

sh_state_t &sh_state();

extern const libsh_cmd_t g_sh_builtins[];

// Blanks the runner trims: space, tab, newline, vertical tab, form feed, CR.
std::string_view sh_trim(std::string_view s);
bool sh_is_blank(char c);

// Builtins defined across the files.
int sh_cmd_show(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_set(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_call(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_pwd(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_alias(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_unalias(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_unset(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_echo(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_env(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_source(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_system2(libsh_ctx_t *ctx, int argc, char **argv);
int sh_cmd_system3(libsh_ctx_t *ctx, int argc, char **argv);

void sh_comp_show(const libsh_comp_req_t *req);
void sh_comp_set(const libsh_comp_req_t *req);
void sh_comp_call(const libsh_comp_req_t *req);

// The one judge of what a session may run: true (and the refusal written)
// when flags, a row's or a call item's, meet the session's deny mask.
bool sh_refused(libsh_ctx_t *ctx, u32 flags, const char *name);

// The line runner without the reply's NUL (source runs file lines with it).
int sh_run_line(libsh_ctx_t *ctx, const char *line);
// The same for a line a client sent: memory that runs out in it ends the
// line with an error line (unless its reply has ended) and VERR_NO_MEMORY.
int sh_run_request(libsh_ctx_t *ctx, const char *line);
// What exit does: ends the reply, runs the exit hook, ends the session.
void sh_exit_session(libsh_ctx_t *ctx);

// Where completion candidates go: the line editor's store, unless a test
// puts a recorder in its place.
typedef void (*sh_comp_add_fn)(line_completion_t *store, const char *word, u32 word_color,
                               const char *help, u32 help_color);
extern std::atomic<sh_comp_add_fn> g_sh_comp_add;

// Help text of a builtin by name ("" when none).
const char *sh_builtin_help(const char *name);

// Aliases with the deny mask of the session that defined them; running one
// adds that mask to the running session's own.
int alias_set_deny(const char *name, const char *text, u32 deny);
int alias_lookup_deny(const char *name, char *out, u32 size, u32 *deny);

// The runner's own steps, shared by the line runner and the line judge
// (libsh_line_flags), so that the two cannot disagree on what a line runs.

// Aliases as the commands judged so far would leave them: their changes
// over the table, which the judge never touches.
struct sh_alias_overlay_t {
    struct entry_t {
        std::string text;
        u32 deny = 0;
    };
    std::map<std::string, std::optional<entry_t>> changed; // nullopt: removed
    bool cleared = false;                                  // unalias -a
};

// The pieces of text split at seps outside quotes, each trimmed, empty ones
// dropped. false, with nothing logged, when the quotes do not pair up (or
// memory runs out): the caller tells the user in its own words.
bool sh_split_pieces(const char *text, const char *seps, std::vector<std::string> *out);
// The text before the first space: the command word that aliases and the
// pipeline's check look at.
std::string sh_first_word(std::string_view piece);

// One command (a piece of a line) after the runner's steps: the alias
// applied, an assignment told apart, the arguments split.
struct sh_plan_t {
    const char *error = nullptr; // the runner says this, status -1
    bool assign = false;         // NAME=VALUE: sets a variable, runs nothing
    std::string name, value;     // of an assignment
    u32 alias_deny = 0;          // what the alias's author could not run
    std::string word;            // as typed
    std::string cmd;             // after the alias
    pl_unique<char *, os_free> argv;
    int argc = 0;
};
// aliases: NULL for the table, else the table under a judge's changes.
void sh_plan_command(const char *command, const sh_alias_overlay_t *aliases, sh_plan_t *plan);
// NAME=VALUE as an assignment takes it (bounds, no blank in the name, no
// second '=').
bool sh_var_parse(std::string_view command, std::string *name, std::string *value);

// How builtins read their arguments, for the judge to read them the same.
// alias: -h only shows help; an argument NAME=TEXT defines NAME.
bool sh_alias_help(libsh_ctx_t *ctx, int argc, char **argv);
bool sh_alias_def(const char *arg, std::string *name, const char **text);
// unalias: 'a' removes every alias, 'h' shows help, 0 removes the named ones.
int sh_unalias_opt(libsh_ctx_t *ctx, int argc, char **argv);
// system3: the pipeline it runs, or NULL when it runs none (help or no
// operand: the usage is due).
const char *sh_system3_operand(libsh_ctx_t *ctx, int argc, char **argv, bool *help);
// exit and quit with -h explain themselves instead.
bool sh_wants_help(int argc, char **argv);
// call with no item or with -h lists the items.
bool sh_call_lists(int argc, char **argv);
