// The line runner, the builtins and the reply bytes every channel gets: each
// line a client sends is answered by its output and exactly one NUL.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace std::string_literals;

namespace
{

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string cwd()
{
    char buf[4096];
    return getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

// One capture session: the raw reply bytes of each line, NULs included.
class Session
{
  public:
    Session()
    {
        buf_ = str_buf_new();
        ctx_ = new libsh_ctx_t;
        libsh_ctx_capture_init(ctx_, buf_);
    }
    ~Session()
    {
        delete ctx_;
        str_buf_destroy(buf_);
    }
    std::string run(const std::string &line, int *status = nullptr)
    {
        str_buf_reset(buf_);
        const int st = libsh_exec_line(ctx_, line.c_str());
        if (status != nullptr)
            *status = st;
        return std::string(buf_->data, buf_->len);
    }
    libsh_ctx_t *ctx() { return ctx_; }

  private:
    str_buf_t *buf_;
    libsh_ctx_t *ctx_;
};

class ShellTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        libsh_opts_t opts = {"kpmo>"};
        ASSERT_EQ(libsh_init(&opts), 0);
    }
    // Tests change aliases; every test starts from the defaults.
    void TearDown() override { alias_init(); }
};

const std::string k_not_found_tail = "Type `help` to learn how to use prompt\n";

struct LineCase {
    const char *line;
    std::string reply; // "<cwd>" stands for the working directory
    int status;
};

std::string expand(std::string s)
{
    for (size_t at; (at = s.find("<cwd>")) != std::string::npos;)
        s.replace(at, 5, cwd());
    return s;
}

TEST_F(ShellTest, RepliesOfOneLineEndWithOneNul)
{
    const LineCase cases[] = {
        {"pwd;;pwd", "<cwd>\n<cwd>\n\0"s, 0},
        {"echo 'a;b'", "a;b\n\0"s, 0},
        {"\"pwd\"", "<cwd>\n\0"s, 0},
        {"# note;pwd", "<cwd>\n\0"s, 0},
        {"pwd # two words", "<cwd>\n\0"s, 0},
        {" ; ", "\0"s, 0},
        {"# only a comment", "\0"s, 0},
        {"'", "\0"s, -1},
        {"VAR_T1=5", "\0"s, 0},
        {"nosuch", "command not found: [nosuch]\n" + k_not_found_tail + "\0"s, -12},
        {"a=", "command not found: [a=]\n" + k_not_found_tail + "\0"s, -12},
        {"pwd;nosuch;pwd", "<cwd>\ncommand not found: [nosuch]\n" + k_not_found_tail + "\0"s, -12},
        {"echo hi", "hi\n\0"s, 0},
        {"echo -n hi", "hi\0"s, 0},
        {"echo -x", "-x\n\0"s, 0},
        {"echo -e a\\tb", "a\tb\n\0"s, 0},
        {"echo -e a\\cb", "ab\0"s, 0},
        {"echo -e -E a\\tb", "a\\tb\n\0"s, 0},
        {"echo - x", "- x\n\0"s, 0},
        {"echo -e 'a\\101\\\\'", "aA\\\n\0"s, 0},
        // An escaped NUL would end the reply early: it is left out.
        {"echo -e 'a\\0b'", "ab\n\0"s, 0},
        {"echo -h",
         "echo [opt] [string|var]...\nEcho the STRING(s) to output\n\t-h Display this help\n\0"s,
         1},
        {"pwd -h", "pwd\nPrint working directory\n\t-h Display this help\n\0"s, 0},
        {"help pwd", "pwd\nPrint working directory\n\t-h Display this help\n\0"s, 0},
        {"help exit", "exit\nExit the service program\n\t-h Display this help\n\0"s, 0},
        {"unset", "unsetenv: Too few arguments\n\0"s, -1},
        {"unset -h", "unset [var ...]\nCancel environment variable\n\t-h Display this help\n\0"s,
         0},
        {"unset NO_SUCH_VAR_T", "\0"s, 0},
        {"show memory", "\0"s, 0},
        {"show nosuch", "error: The show variable 'nosuch' does not exist\n\0"s, -12},
        {"call nosuch", "error: The call func 'nosuch' does not exist\n\0"s, -12},
        {"set nosuch 1", "error: The set variable 'nosuch' does not exist\n\0"s, -12},
        {"alias =x", "=x not found\n\0"s, 1},
        {"alias x=show info", "info not found\n\0"s, 1},
        {"source", "source [opt] [file]...\nExec commands from file\n-h: Display this help\n\0"s,
         1},
        {"system3",
         "system3 \"cmd|cmd2|cmd3\"\nExecute a quick shell command\n-h: Display this help\n\0"s, 1},
        {"system2 -h",
         "system2 \"cmd|cmd2|cmd3\"\nExecute a shell command\n-h: Display this help\n\0"s, 0},
    };
    for (const LineCase &c : cases) {
        Session s;
        int st = 99;
        EXPECT_EQ(s.run(c.line, &st), expand(c.reply)) << c.line;
        EXPECT_EQ(st, c.status) << c.line;
    }
}

TEST_F(ShellTest, UnpairedQuotesRunNothingAndAreToldOnce)
{
    // (channel, reply, what the log gets): a person at the console reads the
    // one line, which a log line would only precede; a wire's reply stays
    // empty and the service's log keeps why.
    struct Case {
        u32 mode;
        std::string reply;
        const char *logged; // NULL: nothing
    };
    const Case cases[] = {
        {LIBSH_MODE_STDIO, LIBSH_QUOTE_HINT "\0"s, nullptr},
        {LIBSH_MODE_CAPTURE, "\0"s, "line refused: a quote is not closed\n"},
        {LIBSH_MODE_NET, "\0"s, "line refused: a quote is not closed\n"},
    };
    for (const char *line : {"echo \"abc", "pwd;echo 'x"}) {
        for (const Case &c : cases) {
            LogCapture cap;
            Session s;
            // The channel's mode with the capture's writers.
            s.ctx()->mode = c.mode;
            int st = 0;
            EXPECT_EQ(s.run(line, &st), c.reply) << line << " mode " << c.mode;
            EXPECT_EQ(st, -1);
            size_t said = 0;
            for (const LogRecord &r : cap.records())
                said += r.level <= LOG_INFO;
            EXPECT_EQ(said, c.logged != nullptr ? 1u : 0u) << line << "\n" << cap.dump();
            if (c.logged != nullptr) {
                EXPECT_TRUE(cap.contains(LOG_INFO, "", c.logged)) << cap.dump();
            }
        }
    }
}

TEST_F(ShellTest, BlankLineRepeatsTheLastGoodLine)
{
    struct Step {
        const char *line;
        std::string reply;
    };
    const std::vector<std::vector<Step>> sessions = {
        {{"pwd", "<cwd>\n\0"s}, {"   ", "<cwd>\n\0"s}, {"", "<cwd>\n\0"s}},
        {{"", "\0"s}},
        {{"nosuch", "command not found: [nosuch]\n" + k_not_found_tail + "\0"s}, {" \t", "\0"s}},
        {{"'", "\0"s}, {"", "\0"s}},
        {{";", "\0"s}, {"", "\0"s}},
        {{"echo a;pwd", "a\n<cwd>\n\0"s}, {"", "a\n<cwd>\n\0"s}},
    };
    for (const auto &steps : sessions) {
        Session s;
        for (const Step &st : steps)
            EXPECT_EQ(s.run(st.line), expand(st.reply)) << "[" << st.line << "]";
    }
}

TEST_F(ShellTest, LongLineIsRefusedNotCut)
{
    Session s;
    int st = 0;
    const std::string line = "echo " + std::string(LIBSH_LINE_MAX, 'x');
    EXPECT_EQ(s.run(line, &st), "error: the line is longer than 4095 characters\n\0"s);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(s.run(""), "\0"s);
    const std::string fits = "echo " + std::string(LIBSH_LINE_MAX - 1 - 5, 'y');
    EXPECT_EQ(s.run(fits, &st), std::string(LIBSH_LINE_MAX - 1 - 5, 'y') + "\n\0"s);
}

TEST_F(ShellTest, ExitAndQuitEndTheSessionWithOneNul)
{
    static int hook_runs = 0;
    libsh_set_exit_hook([] { ++hook_runs; });
    struct Case {
        const char *line;
        std::string reply;
        int hooks;
    };
    const Case cases[] = {
        {"quit", "\0"s, 0},
        {"exit", "\0"s, 1},
        {"e", "\0"s, 1},
        {"q", "\0"s, 0},
        {"echo a;quit;echo b", "a\n\0"s, 0},
        {"system3 'echo a|quit'", "\0"s, 0},
    };
    for (const Case &c : cases) {
        hook_runs = 0;
        Session s;
        EXPECT_EQ(s.run(c.line), c.reply) << c.line;
        EXPECT_EQ(s.ctx()->exit_flag, 1u) << c.line;
        EXPECT_EQ(hook_runs, c.hooks) << c.line;
    }
    libsh_set_exit_hook(nullptr);
}

TEST_F(ShellTest, HelpListsApplicationRowsThenBuiltins)
{
    static const libsh_cmd_t app[] = {
        {"zap",
         [](libsh_ctx_t *ctx, int, char **) { return ctx->printf(ctx->io, "zap!\n") > 0 ? 7 : -1; },
         nullptr, "Zap things"},
        {"pwd", [](libsh_ctx_t *, int, char **) { return 5; }, nullptr, "shadowed"},
        {"nul",
         [](libsh_ctx_t *ctx, int, char **) { return ctx->write(ctx->io, "a\0b", 3) > 0 ? 0 : -1; },
         nullptr, "writes a NUL"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    libsh_set_cmds(app);
    Session s;
    int st = 0;
    const std::string list = s.run("help", &st);
    EXPECT_EQ(st, 0);
    std::vector<std::string> names;
    for (const std::string &l : split_lines(list))
        if (l.find('\t') != std::string::npos)
            names.push_back(l.substr(0, l.find_first_of(" \t")));
    const std::vector<std::string> want = {
        "zap",  "pwd", "nul",    "show",    "set",     "call", "pwd",  "alias", "unalias", "unset",
        "echo", "env", "source", "system2", "system3", "exit", "quit", "help",  "?"};
    EXPECT_EQ(names, want);
    EXPECT_NE(list.find("zap       \tZap things\n"), std::string::npos);
    EXPECT_TRUE(list.ends_with("\nFor more information, type 'help command' for each command.\n"
                               "e.g. help pwd\n\0"s));
    EXPECT_EQ(s.run("help nosuch"), list);
    EXPECT_EQ(s.run("zap", &st), "zap!\n\0"s);
    EXPECT_EQ(st, 7);
    // A handler's NUL cannot end the reply early.
    EXPECT_EQ(s.run("nul", &st), "a\0"s);
    // A builtin of the same name wins.
    EXPECT_EQ(s.run("pwd", &st), cwd() + "\n\0"s);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(libsh_cmd_help("zap"), "Zap things");
    EXPECT_STREQ(libsh_cmd_help("nosuch"), "get cmd help failed");
    libsh_set_cmds(nullptr);
}

TEST_F(ShellTest, CaptureModeReturnsTheWholeLine)
{
    char out[8192];
    EXPECT_EQ(libsh_exec_cmd("echo hi", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "hi\n");
    EXPECT_EQ(libsh_exec_cmd("pwd;echo hi", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), cwd() + "\nhi\n");
    EXPECT_EQ(libsh_exec_cmd("", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(libsh_exec_cmd("nosuch", out, sizeof(out)), -12);
    EXPECT_EQ(std::string(out), "command not found: [nosuch]\n" + k_not_found_tail);
    // Too small a buffer gets nothing rather than a cut reply.
    char small[3] = "zz";
    EXPECT_EQ(libsh_exec_cmd("echo hello", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(libsh_exec_cmd("echo x", nullptr, 0), 0);
}

TEST_F(ShellTest, AliasesExpandTheCommandWordOnce)
{
    Session s;
    int st = 0;
    std::string listing = s.run("alias", &st);
    EXPECT_EQ(listing, "e='exit'\ns='show'\nc='call'\nq='quit'\na='alias'\nsc='show config'\n"
                       "sd='show dvar'\nsi='show info'\nsl='show llog'\nsm='show memory'\n\0"s);
    EXPECT_EQ(s.run("alias 'x=echo it'"), "\0"s);
    EXPECT_EQ(s.run("x works"), "it works\n\0"s);
    EXPECT_EQ(s.run("alias x"), "x='echo it'\n\0"s);
    // An alias whose text names an alias is not expanded again.
    EXPECT_EQ(s.run("alias y=x"), "\0"s);
    EXPECT_EQ(s.run("y"), "command not found: [x]\n" + k_not_found_tail + "\0"s);
    ASSERT_EQ(alias_set("q2", "it's"), 0);
    EXPECT_EQ(s.run("alias q2"), "q2='it'\\''s'\n\0"s);
    EXPECT_EQ(s.run("sm"), "\0"s);
    EXPECT_EQ(s.run("unalias x nosuch", &st), "nosuch not found\n\0"s);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(s.run("x"), "command not found: [x]\n" + k_not_found_tail + "\0"s);
    EXPECT_EQ(s.run("alias -h"), "\0"s);
    EXPECT_EQ(s.run("unalias -a"), "\0"s);
    EXPECT_EQ(s.run("alias"), "\0"s);
    EXPECT_EQ(s.run("sm"), "command not found: [sm]\n" + k_not_found_tail + "\0"s);
}

TEST_F(ShellTest, AssignmentsSetTheShellEnvironmentOnly)
{
    Session s;
    struct Case {
        const char *line;
        const char *name;
        const char *value; // NULL: not set
    };
    const Case cases[] = {
        {"SHT_A=a b", "SHT_A", "a b"},   {"SHT_B='q'", "SHT_B", "'q'"},
        {"SHT_C=1=2", "SHT_C", nullptr}, {"SHT D=1", "SHT D", nullptr},
        {"SHT_A=c", "SHT_A", "c"},
    };
    for (const Case &c : cases) {
        s.run(c.line);
        char v[LIBSH_WORD_MAX];
        EXPECT_EQ(libsh_getenv(c.name, v, sizeof(v)), c.value ? 1 : 0) << c.line;
        if (c.value) {
            EXPECT_STREQ(v, c.value) << c.line;
        }
    }
    EXPECT_EQ(getenv("SHT_A"), nullptr);
    const std::string env = s.run("env");
    EXPECT_NE(env.find("\nSHT_A=c\n"), std::string::npos);
    EXPECT_NE(env.find("\nSHT_B='q'\n"), std::string::npos);
    EXPECT_EQ(s.run("unset SHT_A SHT_B"), "\0"s);
    char v[LIBSH_WORD_MAX];
    EXPECT_EQ(libsh_getenv("SHT_A", v, sizeof(v)), 0);
    EXPECT_EQ(s.run("env").find("SHT_"), std::string::npos);
}

TEST_F(ShellTest, SetChangesAnOption)
{
    static char storage[64] = "one";
    static dvar_t var = {"sht.mode",
                         DVAR_KIND_ENUM,
                         "one|two",
                         "a test option",
                         [](const char *value, char *reply) {
                             if (strcmp(value, "one") != 0 && strcmp(value, "two") != 0) {
                                 snprintf(reply, DVAR_REPLY_SIZE, "bad value '%s'", value);
                                 return -1;
                             }
                             snprintf(storage, sizeof(storage), "%s", value);
                             return 0;
                         },
                         [](char *buf, u32 size) { return snprintf(buf, size, "%s", storage); },
                         {}};
    ASSERT_EQ(libsh_dvar_add(&var), 0);
    EXPECT_EQ(libsh_dvar_add(&var), -1);
    Session s;
    int st = 0;
    EXPECT_EQ(s.run("set sht.mode two", &st), "\0"s);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(storage, "two");
    EXPECT_EQ(s.run("set sht.mode three", &st), "error: bad value 'three'\n\0"s);
    EXPECT_EQ(st, -1);
    const std::string usage = s.run("set sht.mode", &st);
    EXPECT_EQ(st, -1);
    EXPECT_TRUE(usage.starts_with("Set public options\n"));
    EXPECT_NE(usage.find("set sht.mode [one|two] -- a test option\n"), std::string::npos);
    EXPECT_EQ(s.run("set -h", &st), usage);
    EXPECT_EQ(st, 0);
    EXPECT_NE(s.run("show dvar").find("sht.mode=two\n"), std::string::npos);
    // The logger's level is an option from the start.
    const int level = log_get_level(nullptr);
    EXPECT_EQ(s.run("set log.level dbg", &st), "\0"s);
    EXPECT_EQ(log_get_level(nullptr), LOG_DBG);
    log_set_level(nullptr, level);
    char *json = libsh_dvar_json();
    ASSERT_NE(json, nullptr);
    EXPECT_NE(std::string(json).find("\"name\":\"sht.mode\""), std::string::npos);
    os_free(json);
}

TEST_F(ShellTest, ShowAndCallReachTheirRegistries)
{
    Session s;
    int st = 1;
    const std::string list = s.run("show", &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(
        list.starts_with("Show the status of the program\nshow info -- View program running "
                         "global info\nshow memory -- View program memory stats\n"));
    EXPECT_EQ(s.run("show a b"), list);
    const std::string info = s.run("si");
    const std::vector<std::string> lines = split_lines(info.substr(0, info.size() - 1));
    const std::vector<std::string> keys = {
        "ver=",     "ver_date=", "start_time=",   "is_root=", "log_level=", "cpu_endian=little",
        "os_info=", "hw_info=",  "os_start_time="};
    ASSERT_EQ(lines.size(), keys.size()) << info;
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with(keys[i])) << lines[i];
    EXPECT_EQ(lines[3], geteuid() == 0 ? "is_root=1" : "is_root=0");

    const std::string calls = s.run("call", &st);
    EXPECT_EQ(st, -1);
    EXPECT_NE(calls.find("call tlog -- Test All log level output\n"), std::string::npos);

    // Their help is the list, asked for without a failure.
    EXPECT_EQ(s.run("help show", &st), list);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(s.run("show -h", &st), list);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(s.run("call -h", &st), calls);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(s.run("help call", &st), calls);
    EXPECT_EQ(st, 0);

    static std::vector<std::string> seen;
    static fvar_t echo_args = {"sht_args", "test",
                               [](uintptr_t ctx, uintptr_t argc, uintptr_t argv) {
                                   seen.clear();
                                   for (uintptr_t i = 0; i < argc; ++i)
                                       seen.emplace_back(reinterpret_cast<char **>(argv)[i]);
                                   auto *c = reinterpret_cast<libsh_ctx_t *>(ctx);
                                   c->printf(c->io, "n=%d\n", static_cast<int>(argc));
                                   return 3;
                               }};
    ASSERT_EQ(libsh_call_add(&echo_args), 0);
    EXPECT_EQ(s.run("c sht_args a 'b c'", &st), "n=3\n\0"s);
    EXPECT_EQ(st, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"sht_args", "a", "b c"}));
}

TEST_F(ShellTest, CallTlogLogsEveryLevelAndCarriesOn)
{
    LogCapture cap;
    Session s;
    int st = 1;
    EXPECT_EQ(s.run("call tlog;echo after", &st), "after\n\0"s);
    EXPECT_EQ(st, 0);
    const char *msgs[] = {"log_verb\n", "log_debug\n", "log_info\n", "log_notice\n",
                          "log_warn\n", "log_error\n", "log_crit2\n"};
    const u32 levels[] = {LOG_VERB, LOG_DBG, LOG_INFO, LOG_NOTI, LOG_WARN, LOG_ERR, LOG_CRIT};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_TRUE(cap.contains(levels[i], "mish", msgs[i])) << msgs[i];
}

TEST_F(ShellTest, GetoptParsesClustersAndArguments)
{
    struct Case {
        std::vector<const char *> argv;
        std::string parsed; // one word per option: the letter, ":arg" after an argument
        int optind;
    };
    const Case cases[] = {
        {{"x", "-ab", "-c", "v", "rest"}, "a b c:v", 4},
        {{"x", "-cv", "-a"}, "c:v a", 3},
        {{"x", "-z", "-a", "--", "-b"}, "? a", 4},
        {{"x", "-", "-a"}, "", 1},
        {{"x", "-c"}, "?", 2},
        {{"x"}, "", 1},
    };
    for (const Case &c : cases) {
        libsh_ctx_t ctx{};
        ctx.opt = {nullptr, 1, 1, '?', 0};
        std::vector<char *> argv;
        for (const char *a : c.argv)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        std::string parsed;
        int ch;
        while ((ch = libsh_getopt(&ctx, static_cast<int>(c.argv.size()), argv.data(), "abc:")) !=
               -1) {
            if (!parsed.empty())
                parsed += ' ';
            parsed += static_cast<char>(ch);
            if (ctx.opt.optarg != nullptr)
                parsed += ":"s + ctx.opt.optarg;
        }
        EXPECT_EQ(parsed, c.parsed) << c.argv[1 < c.argv.size() ? 1 : 0];
        EXPECT_EQ(ctx.opt.optind, c.optind);
    }
}

} // namespace
