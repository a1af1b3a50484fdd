// The command shell behind every administration console: the console on
// standard input, the debug shell over TCP or a named pipe, the web
// console's command box and the protocol request that runs one shell line.
//
// Reply framing: each line handed to libsh_exec_line gets exactly one
// end_reply after all of its output, whatever the line held (commands,
// comments, an assignment, a syntax error, exit). On a connection, a named
// pipe and in capture mode that is one NUL byte, and a client that sends one
// line reads up to one NUL; the console (mode 0) writes plain lines and no
// NUL.
//
// A connection's line that begins with LIBSH_STATUS_MARK asks for its
// status as well: the reply's text is followed by the mark and the status in
// decimal, then the NUL ("hi\r\n\x01" "0\0"). A reply ended early (exit, the
// fault tests) carries none. Lines without the mark are answered as always.
//
// Shared state (aliases, the shell environment, the three registries and
// the option values) is process-wide and locked: any number of sessions may
// run lines at once, each with its own libsh_ctx_t.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_types.h"
#include "libpal/value/dvar.h"

typedef struct net_t net_t;
typedef struct line_completion_t line_completion_t;
typedef struct str_vector_t str_vector_t;

#define LIBSH_MODE_STDIO   0u
#define LIBSH_MODE_NET     1u
#define LIBSH_MODE_CAPTURE 2u
#define LIBSH_MODE_PIPE    3u

#define LIBSH_LINE_MAX    4096u // the line runner's buffer: longer lines are refused
#define LIBSH_PRINTF_MAX  8192u // one printf's formatted text (longer is cut)
#define LIBSH_WORD_MAX    256u  // command word, variable name and value bounds
#define LIBSH_PROMPT_MAX  32u
#define LIBSH_NOT_IMPL    (-12) // unknown command, show, call or option name
#define LIBSH_BUILTIN_CNT 16u
#define LIBSH_STATUS_MARK '\x01'
#define LIBSH_READ_INTR   (-2) // libsh_readline: the user pressed Ctrl-C
// What a local console says about a line whose quotes do not pair up.
#define LIBSH_QUOTE_HINT                                                                           \
    "error: a quote is not closed (' and \" come in pairs, also inside a word); the line did "     \
    "not run\n"

typedef int (*libsh_printf_fn)(void *io, const char *fmt, ...) PL_PRINTF(2, 3);
typedef int (*libsh_write_fn)(void *io, const char *text, u32 len);
typedef int (*libsh_end_reply_fn)(void *io);

// What a command does that a caller can keep from a session: the flags of
// a command row or a call item, and a session's deny mask. A row or item
// whose flags meet the mask answers "error: %s is not allowed here".
#define LIBSH_DENY_SYSTEM 0x1u // starts a program (system2, smctl, update)
#define LIBSH_DENY_FILES  0x2u // reads files (source)
#define LIBSH_DENY_CALL   0x4u // any call item at all
#define LIBSH_DENY_EXIT   0x8u // stops or ends the program (exit, kill, null)
// A peer off loopback: no program, no file, no stop.
#define LIBSH_DENY_REMOTE (LIBSH_DENY_SYSTEM | LIBSH_DENY_FILES | LIBSH_DENY_EXIT)

// The option parser's state of one context (reset before every builtin).
typedef struct libsh_getopt_t {
    char *optarg;
    int optind;
    int opterr;
    int optopt;
    int nextchar; // offset into argv[optind] of the next option letter, 0: none
} libsh_getopt_t;

// One session or one call. Zero it, then fill it (libsh_loop_ctx_init, or
// libsh_ctx_capture_init) before use.
typedef struct libsh_ctx_t {
    u32 mode;
    u32 exit_flag; // 1 after exit or quit: the session ends
    void *io;      // net_t in modes 0, 1 and 3; the capture's str_buf_t in mode 2
    libsh_printf_fn printf;
    libsh_write_fn write;
    libsh_end_reply_fn end_reply;
    libsh_getopt_t opt;
    char last_line[LIBSH_LINE_MAX]; // an empty line runs it again
    u32 replied;                    // the current line's NUL has been written
    u32 deny;                       // LIBSH_DENY_* bits: builtins this session may not run
} libsh_ctx_t;

// A command's handler: argv[0] is the command word, argv[argc] NULL.
typedef int (*libsh_cmd_fn)(libsh_ctx_t *ctx, int argc, char **argv);

// What a command's completion function is handed.
typedef struct libsh_comp_req_t {
    char words[4][LIBSH_WORD_MAX];
    int nwords;     // 0 to 4
    char last_char; // last character of the line, 0 for an empty one
    line_completion_t *store;
} libsh_comp_req_t;
typedef void (*libsh_comp_fn)(const libsh_comp_req_t *req);

typedef struct libsh_cmd_t {
    const char *name; // NULL ends a table
    libsh_cmd_fn func;
    libsh_comp_fn complete; // or NULL
    const char *help;       // one line
    u32 flags = 0;          // LIBSH_DENY_* bits of what it does
} libsh_cmd_t;

typedef struct libsh_opts_t {
    const char *prompt; // at most 31 characters, or NULL
} libsh_opts_t;

// Start and stop -----------------------------------------------------------

// Once per process (a second call returns 0 at once). 0.
int libsh_init(const libsh_opts_t *opts);
// Frees aliases, environment and registries (not their descriptors). 0.
int libsh_exit(void);
int libsh_is_init(void);
const char *libsh_prompt(void);

// Registries: 0, or -1 (a duplicate name, or before libsh_init).
int libsh_dvar_add(dvar_t *var);
int libsh_show_add(rvar_t *var);
int libsh_call_add(fvar_t *var);
// The option of that name, or NULL.
dvar_t *libsh_dvar_find(const char *name);
// A new JSON text of every option (os_free), or NULL.
char *libsh_dvar_json(void);
// Sets one option from text; reply: DVAR_REPLY_SIZE bytes. -12 unknown name.
int libsh_dvar_set(const char *name, const char *value, char *reply);

int libsh_set_exit_hook(void (*hook)(void));
// table ends with a row whose name is NULL; it must outlive the shell.
int libsh_set_cmds(const libsh_cmd_t *table);
int libsh_set_system3_hooks(void (*before)(void), void (*after)(void));

// Running -------------------------------------------------------------------

// Runs one line: the status of the last command run, 0 for comments or an
// empty line, -1 for a syntax error or a line longer than LIBSH_LINE_MAX - 1.
// Memory that runs out in the line (or a thread a command cannot have) ends
// it with "error: the line ran out of memory" (or "... could not start a
// thread (...)") and VERR_NO_MEMORY; the session goes on.
int libsh_exec_line(libsh_ctx_t *ctx, const char *line);
// Runs the ';'-separated commands of text one by one, each as a line of its
// own: a failing command does not keep the next one from running; exit and
// quit end the run. On the console a command "q" is exit. 0 when every
// command returned 0, else the first non-zero status.
int libsh_exec_cmds(libsh_ctx_t *ctx, const char *text);
// The commands of text, split at ';' where the line runner splits (outside
// quotes), trimmed, blank ones dropped; unbalanced quotes leave the rest in
// the last command. out: initialised with STR_VEC_OWN. The count, or -1.
int libsh_split_cmds(const char *text, str_vector_t *out);
// The LIBSH_DENY_* bits of what the commands of line may do (their rows and
// call items), found by the runner's own steps without running anything:
// aliases, those the line defines before included, in-process pipelines
// followed, the line ended where the runner ends it (an unknown command,
// exit, quit). A command whose status only running tells counts as one
// that succeeds. 0 for a line that would not run.
u32 libsh_line_flags(const char *line);
// The same for a session whose deny mask is deny: what it refuses does not
// run, and ends the line.
u32 libsh_line_flags_for(const char *line, u32 deny);
// 1 when the quotes of line pair up as the line runner needs, else 0.
int libsh_quotes_closed(const char *line);
// One command (a piece of a line), without the reply's NUL.
int exec_command2(libsh_ctx_t *ctx, const char *command);
int libsh_exec_argv(libsh_ctx_t *ctx, int argc, char **argv);
libsh_cmd_fn libsh_cmd_func(const char *name);
const char *libsh_cmd_help(const char *name);
int libsh_exec_argv_stdio(int argc, char **argv);

// Capture: runs the line and copies everything it wrote, up to the reply's
// NUL, into out (size bytes, NUL-ended; left empty when it does not fit or
// nothing was written). out may be NULL. The line's status.
int libsh_exec_cmd(const char *line, char *out, u32 size);
// A capture context over a caller's str_buf_t (the caller owns the buffer).
void libsh_ctx_capture_init(libsh_ctx_t *ctx, struct str_buf_t *buf);
// A console context (mode 0, plain lines on standard output) over a zeroed
// net, for commands run outside the console loop.
void libsh_ctx_stdio_init(libsh_ctx_t *ctx, net_t *net);

// Writes the current line's NUL unless written already (exit, call kill).
int libsh_end_reply(libsh_ctx_t *ctx);

// A small getopt over the context's state: the option letter, '?' for an
// unknown one or a missing argument, -1 at the first operand.
int libsh_getopt(libsh_ctx_t *ctx, int argc, char **argv, const char *optstring);

// Aliases and the shell environment -------------------------------------------

int alias_init(void);
int alias_set(const char *name, const char *text);
// The alias's text copied into out (size bytes): 1 found, 0 not. A copy,
// since another session may change or remove the alias meanwhile.
int alias_lookup(const char *name, char *out, u32 size);
int alias_remove(const char *name); // 0, -1 not found
void alias_free_all(void);

int init_envv(char **envp);
void libsh_env_free(void);
int libsh_setenv(const char *name, const char *value);
int libsh_unsetenv(const char *name);
// The value copied into out: 1 found, 0 not (out empty); a copy, as for
// alias_lookup.
int libsh_getenv(const char *name, char *out, u32 size);
// 0 when command was NAME=VALUE and is now set, -1 otherwise.
int libsh_var_assign(const char *command);

// Show and call items --------------------------------------------------------

int libsh_show_register(void);
int libsh_call_register(void);
// The program summary (os_free), or NULL.
char *show_info(void);

// Command files and pipelines ---------------------------------------------------

// Runs a '|' pipeline through /bin/sh; the shell's own commands are run by
// the tool "wemi" found on PATH. Exit status, or -1 (quotes that do not pair
// up, which the caller tells its user of, or no shell).
int libsh_system2(const char *text, char **out, char **err);
// Runs a '|' pipeline of the shell's own commands in the process, each
// command's output the next one's input. -1: quotes that do not pair up (not
// logged: the caller tells its user) or a piece that is no shell command
// (nothing handed back). out/err: new texts or NULL.
int libsh_system3(const char *text, libsh_ctx_t *ctx, const char *input, char **out, char **err);
// The input of the pipeline stage running on this thread (NULL outside one).
const char *libsh_system3_input(void);

// Read-execute loops ------------------------------------------------------------

// Prepares a zeroed ctx and net for mode 0 (console), 1 (handle: an
// os_socket_t, non-blocking) or 3 (handle: an os_name_pipe_srv_t). 0, or -1
// for another mode.
int libsh_loop_ctx_init(libsh_ctx_t *ctx, net_t *net, u32 mode, uintptr_t handle);
// 1 when a person reads the console at a terminal: not a service manager, a
// pipe or a file.
int libsh_console_at_terminal(void);
// The console's start hint ("Type `help` ..."), when a person sits at a
// terminal. libsh_loop_run prints it; a caller of libsh_loop_imp chooses
// when, or whether, to.
void libsh_console_hint(void);
// Reads lines and runs them until exit or quit, the end of the console's
// input, or the connection's end; then closes the connection (net_close).
// Memory that runs out while a line is read costs the console that line (it
// says so) and a connection its session (told in an error line).
// Ctrl-C at the console's prompt is exit: the exit hook runs (the program's
// stop), then the loop ends. A caller may set ctx->deny between init and this
// call. 0; -1 bad mode.
int libsh_loop_imp(libsh_ctx_t *ctx);
int libsh_loop_run(u32 mode, uintptr_t handle);
int libsh_stdio_loop(void);
// Runs the commands with libsh_exec_cmds on the console. Unless one of them
// was exit or quit (the loop's result, 0, is returned then), runs the exit
// hook and ends the process: code 0 when every command succeeded, else 1.
int libsh_stdio_loop_cmds(const char *text);
// Serves one client of the named-pipe pair `name` (see os_name_pipe.h):
// waits for it, runs its lines, ends when it goes. 0, or -1.
int libsh_pipe_loop(const char *name);
// Releases a pipe loop still waiting for its client; a loop serving one
// ends when that client goes. 0.
int libsh_pipe_loop_stop(void);
// The reply writers of modes 1 and 3 ("\n" becomes "\r\n", trailing blanks
// are dropped, the reply ends with a NUL); io is a net_t.
int libsh_net_write(void *io, const char *text, u32 len);
int libsh_net_printf(void *io, const char *fmt, ...) PL_PRINTF(2, 3);
int libsh_net_end_reply(void *io);
// The console's writers (mode 0): the text as it is on standard output, and
// no NUL; io is not used.
int libsh_stdio_write(void *io, const char *text, u32 len);
int libsh_stdio_printf(void *io, const char *fmt, ...) PL_PRINTF(2, 3);
int libsh_stdio_end_reply(void *io);
// After flushing standard output: 0 when everything written to it arrived,
// else the errno of the first write that failed (EIO when none is known).
int libsh_stdio_errno(void);

// Line editor glue ----------------------------------------------------------------

// One line from the console: its length, 0 when none was read, -1 at the
// end of input, LIBSH_READ_INTR when the user pressed Ctrl-C.
int libsh_readline(const char *prompt, char *buf, int size);
void libsh_complete(const char *line, line_completion_t *store);
void libsh_complete_list(line_completion_t *store, const char *prefix, const char *const *names,
                         const char *const *helps, int count);
void libsh_complete_cmds(const char *line, line_completion_t *store, const libsh_cmd_t *table);
void libsh_complete_add(line_completion_t *store, const char *word);
