// Command files and the two pipeline runners.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace std::string_literals;

namespace
{

class PipeTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        libsh_opts_t opts = {"kpmo>"};
        ASSERT_EQ(libsh_init(&opts), 0);
    }
    void SetUp() override
    {
        buf_ = str_buf_new();
        libsh_ctx_capture_init(&ctx_, buf_);
    }
    void TearDown() override { str_buf_destroy(buf_); }

    std::string run(const std::string &line, int *status = nullptr)
    {
        str_buf_reset(buf_);
        const int st = libsh_exec_line(&ctx_, line.c_str());
        if (status != nullptr)
            *status = st;
        return std::string(buf_->data, buf_->len);
    }

    kp_test::TempDir dir_{"sh_pipe"};
    str_buf_t *buf_ = nullptr;
    libsh_ctx_t ctx_{};
};

TEST_F(PipeTest, SourceRunsEachLineOfEachFile)
{
    const std::string a = dir_.path() + "/a.sh";
    const std::string b = dir_.path() + "/b.sh";
    ASSERT_TRUE(
        kp_test::write_file(a, "# a comment\necho a1\n\n   \necho 'broken\necho a2;echo a3\n"));
    ASSERT_TRUE(kp_test::write_file(b, "SRC_B=1\necho b1\r\n"));
    int st = 1;
    // The blank lines are skipped, the syntax error does not stop the file.
    EXPECT_EQ(run("source " + a + " " + b, &st), "a1\na2\na3\nb1\n\0"s);
    EXPECT_EQ(st, 0);
    char v[16];
    EXPECT_EQ(libsh_getenv("SRC_B", v, sizeof(v)), 1);
    // The session's line to repeat stays the source command.
    EXPECT_EQ(run(""), "a1\na2\na3\nb1\n\0"s);
}

TEST_F(PipeTest, SourceStopsAtAMissingFile)
{
    const std::string b = dir_.path() + "/b.sh";
    ASSERT_TRUE(kp_test::write_file(b, "echo never\n"));
    int st = 0;
    const std::string missing = dir_.path() + "/none.sh";
    EXPECT_EQ(run("source " + missing + " " + b, &st),
              "open:[" + missing + "] error:No such file or directory\n\0"s);
    EXPECT_EQ(st, -1);
}

TEST_F(PipeTest, SourceSplitsOverlongLinesAndRefusesEndlessNesting)
{
    const std::string f = dir_.path() + "/long.sh";
    // 4095 characters make one read; the rest is a line of its own.
    const std::string first = "echo " + std::string(4090, 'x');
    ASSERT_TRUE(kp_test::write_file(f, first + "echo tail\n"));
    EXPECT_EQ(run("source " + f), std::string(4090, 'x') + "\ntail\n\0"s);

    const std::string self = dir_.path() + "/self.sh";
    ASSERT_TRUE(kp_test::write_file(self, "echo in\nsource " + self + "\n"));
    const std::string out = run("source " + self);
    EXPECT_NE(out.find("error: source nested more than 16 deep\n"), std::string::npos);
    EXPECT_EQ(out.back(), '\0');
    EXPECT_EQ(std::count(out.begin(), out.end(), '\0'), 1);
}

TEST_F(PipeTest, System3PassesEachOutputToTheNextCommand)
{
    static std::string seen_input;
    static const libsh_cmd_t app[] = {
        {"upper",
         [](libsh_ctx_t *ctx, int, char **) {
             const char *in = libsh_system3_input();
             seen_input = in ? in : "(none)";
             std::string up = seen_input;
             for (char &c : up)
                 c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
             ctx->write(ctx->io, up.c_str(), static_cast<u32>(up.size()));
             return 0;
         },
         nullptr, "upper-case the input"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    libsh_set_cmds(app);
    char *out = nullptr;
    char *err = nullptr;
    EXPECT_EQ(libsh_system3("echo abc | upper", &ctx_, nullptr, &out, &err), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "ABC\n");
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(seen_input, "abc\n");
    os_free(out);

    EXPECT_EQ(libsh_system3("upper", &ctx_, "given", &out, &err), 0);
    EXPECT_STREQ(out, "GIVEN");
    os_free(out);

    // Through the builtin the result reaches the caller's channel.
    int st = 1;
    EXPECT_EQ(run("system3 'echo x y|upper|upper'", &st), "X Y\n\0"s);
    EXPECT_EQ(st, 0);
    libsh_set_cmds(nullptr);
}

TEST_F(PipeTest, System3RefusesAPieceThatIsNoShellCommand)
{
    static int ran = 0;
    static const libsh_cmd_t app[] = {
        {"count", [](libsh_ctx_t *, int, char **) { return ++ran, 0; }, nullptr, "count"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    libsh_set_cmds(app);
    LogCapture cap;
    ran = 0;
    int st = 0;
    EXPECT_EQ(run("system3 'count | ls -l'", &st), "\0"s);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "mish", "func=[ls] not imp!\n"));
    libsh_set_cmds(nullptr);
}

TEST_F(PipeTest, APipelineWithAnUnpairedQuoteIsToldInOneLine)
{
    // A quote the line doubles inside quotes, or escapes, pairs up on the
    // line and reaches the pipeline alone: the command says so on the
    // channel, and nothing else is logged.
    const std::string marker = dir_.path() + "/ran";
    // (line, reply)
    const std::pair<std::string, std::string> cases[] = {
        {"system3 \"echo \"\"a\"",
         "error: system3: a quote is not closed in the pipeline [echo \"a] (' and \" come in "
         "pairs, also inside a word); it did not run\n\0"s},
        {"system2 \"touch " + marker + " \\\"x\" \\\"",
         "error: system2: a quote is not closed in the pipeline [touch " + marker +
             " \"x] (' and \" come in pairs, also inside a word); it did not run\n\0"s},
    };
    for (const auto &[line, reply] : cases) {
        LogCapture cap;
        int st = 0;
        EXPECT_EQ(run(line, &st), reply) << line;
        EXPECT_EQ(st, -1) << line;
        for (const LogRecord &r : cap.records())
            EXPECT_GT(r.level, LOG_INFO) << line << ": " << r.message;
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // Called directly, the runners answer -1 and leave the telling to the
    // caller.
    LogCapture cap;
    char *out = nullptr;
    char *err = nullptr;
    EXPECT_EQ(libsh_system3("echo 'a", &ctx_, nullptr, &out, &err), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(libsh_system2("echo \"a", &out, &err), -1);
    EXPECT_EQ(out, nullptr);
    for (const LogRecord &r : cap.records())
        EXPECT_GT(r.level, LOG_INFO) << r.message;
}

TEST_F(PipeTest, System3HooksRunAroundEachPipeline)
{
    static std::string trace;
    libsh_set_system3_hooks([] { trace += "<"; }, [] { trace += ">"; });
    trace.clear();
    EXPECT_EQ(run("system3 'echo a'"), "a\n\0"s);
    EXPECT_EQ(trace, "<>");
    libsh_set_system3_hooks(nullptr, nullptr);
}

TEST_F(PipeTest, System2RunsThroughTheSystemShell)
{
    struct Case {
        const char *text;
        int status;
        const char *out; // NULL: none
    };
    const Case cases[] = {
        {"printf hello | tr a-z A-Z", 0, "HELLO"},
        {"printf 'a\\nb\\n' | wc -l | tr -d ' '", 0, "2\n"},
        {"sh -c 'exit 3'", 3, nullptr},
        // Shell commands go to the tool "wemi"; without it the shell says so.
        {"show info", 127, nullptr},
        {"printf x | echo y", 127, nullptr},
    };
    for (const Case &c : cases) {
        char *out = nullptr;
        char *err = nullptr;
        EXPECT_EQ(libsh_system2(c.text, &out, &err), c.status) << c.text;
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out) << c.text;
        } else {
            EXPECT_EQ(out, nullptr) << c.text;
        }
        if (c.status == 127) {
            ASSERT_NE(err, nullptr);
            EXPECT_NE(std::string(err).find("wemi"), std::string::npos) << err;
        }
        os_free(out);
        os_free(err);
    }
    char *out = nullptr;
    char *err = nullptr;
    EXPECT_EQ(libsh_system2("echo \"a", &out, &err), -1);

    int st = 1;
    EXPECT_EQ(run("system2 'printf hi | cat'", &st), "hi\0"s);
    EXPECT_EQ(st, 0);
}

TEST_F(PipeTest, DeniedBuiltinsAnswerWithAnError)
{
    const std::string f = dir_.path() + "/f.sh";
    ASSERT_TRUE(kp_test::write_file(f, "echo from file\n"));
    struct Case {
        u32 deny;
        std::string line;
        std::string reply;
        int status;
    };
    const Case cases[] = {
        {LIBSH_DENY_SYSTEM, "system2 'printf hi'", "error: system2 is not allowed here\n\0"s, -1},
        {LIBSH_DENY_SYSTEM, "system3 'system2 x'", "error: system2 is not allowed here\n\0"s, -1},
        {LIBSH_DENY_FILES, "source " + f, "error: source is not allowed here\n\0"s, -1},
        {LIBSH_DENY_CALL, "c tlog", "error: call is not allowed here\n\0"s, -1},
        {LIBSH_DENY_EXIT, "e", "error: exit is not allowed here\n\0"s, -1},
        {LIBSH_DENY_EXIT, "quit", "\0"s, 0},
        {LIBSH_DENY_SYSTEM, "source " + f, "from file\n\0"s, 0},
    };
    for (const Case &c : cases) {
        ctx_.deny = c.deny;
        ctx_.exit_flag = 0;
        int st = 1;
        EXPECT_EQ(run(c.line, &st), c.reply) << c.line;
        EXPECT_EQ(st, c.status) << c.line;
    }
}

// What a peer off loopback may not do is a flag on each row and call item:
// nothing that starts a program, reads a file or ends the program runs, the
// rest does. A refused row is never entered (kill, null and thread_except
// would end this test).
TEST_F(PipeTest, RemotePeersRunNothingThatStartsAProgramOrStops)
{
    static int ran = 0;
    static const auto count = [](uintptr_t, uintptr_t, uintptr_t) { return ++ran, 0; };
    static fvar_t prog = {"sht_prog", "starts a program", count, LIBSH_DENY_SYSTEM};
    static fvar_t plain = {"sht_plain", "only counts", count};
    static const libsh_cmd_t app[] = {
        {"sht_run", [](libsh_ctx_t *, int, char **) { return ++ran, 0; }, nullptr, "runs",
         LIBSH_DENY_SYSTEM},
        {"sht_look", [](libsh_ctx_t *, int, char **) { return ++ran, 0; }, nullptr, "looks"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    ASSERT_EQ(libsh_call_add(&prog), 0);
    ASSERT_EQ(libsh_call_add(&plain), 0);
    libsh_set_cmds(app);
    const std::string f = dir_.path() + "/f.sh";
    ASSERT_TRUE(kp_test::write_file(f, "echo from file\n"));
    // (line, reply, status, times a test row ran)
    struct Case {
        std::string line;
        std::string reply;
        int status;
        int ran;
    };
    const auto no = [](const char *what) {
        return "error: "s + what + " is not allowed here\n\0"s;
    };
    const Case cases[] = {
        {"system2 'printf hi'", no("system2"), -1, 0},
        {"system3 'system2 x'", no("system2"), -1, 0},
        {"source " + f, no("source"), -1, 0},
        {"exit", no("exit"), -1, 0},
        {"e", no("exit"), -1, 0},
        {"call kill", no("kill"), -1, 0},
        {"call null", no("null"), -1, 0},
        {"c thread_except; echo after", no("thread_except"), -1, 0},
        {"call sht_prog", no("sht_prog"), -1, 0},
        {"sht_run", no("sht_run"), -1, 0},
        {"call sht_plain", "\0"s, 0, 1},
        {"sht_look", "\0"s, 0, 1},
        {"call tlog; echo hi", "hi\n\0"s, 0, 0},
        {"help exit", "exit\nExit the service program\n\t-h Display this help\n\0"s, 0, 0},
        {"quit", "\0"s, 0, 0},
    };
    for (const Case &c : cases) {
        ctx_.deny = LIBSH_DENY_REMOTE;
        ctx_.exit_flag = 0;
        ran = 0;
        int st = 1;
        EXPECT_EQ(run(c.line, &st), c.reply) << c.line;
        EXPECT_EQ(st, c.status) << c.line;
        EXPECT_EQ(ran, c.ran) << c.line;
    }
    libsh_set_cmds(nullptr);
}

// An alias keeps what its author could not run: a peer off loopback that
// names a harmless word after system2 cannot have a console run it, while
// the console's own aliases stay as they were.
TEST_F(PipeTest, AnAliasRunsWithTheRightsOfTheSessionThatMadeIt)
{
    ctx_.exit_flag = 0;
    int st = 1;
    ctx_.deny = LIBSH_DENY_REMOTE;
    EXPECT_EQ(run("alias shtpl=system2", &st), "\0"s);
    ctx_.deny = 0;
    EXPECT_EQ(run("alias shtok=system2", &st), "\0"s);
    EXPECT_EQ(run("shtpl 'printf planted'", &st), "error: system2 is not allowed here\n\0"s);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(run("shtok 'printf mine'", &st), "mine\0"s);
    EXPECT_EQ(st, 0);
    // The mask holds for that one command, not for the session after it.
    EXPECT_EQ(ctx_.deny, 0u);
    EXPECT_EQ(run("system2 'printf after'", &st), "after\0"s);
    EXPECT_EQ(run("unalias shtpl; unalias shtok", &st), "\0"s);
}

// The check the web console makes before it sends a line: a line is said
// to stop the program exactly when a session that may not stop refuses it.
// The runner sees each line after the judge, in order, so that aliases a
// line defines are there for the lines after it, as for the judge.
TEST_F(PipeTest, LineFlagsSayWhetherALineStopsWithoutRunningIt)
{
    // (line, whether it stops)
    const std::pair<std::string, bool> cases[] = {
        {"echo hi", false},
        {"echo exit", false},
        {"echo 'a; exit'", false},
        {"# exit", false},
        {"x=exit", false},
        {"quit", false},
        {"call tlog", false},
        {"exit", true},
        {"  exit  ", true},
        {"e", true},
        {"echo a; exit", true},
        {"call kill", true},
        {"c null", true},
        {"system3 'echo x | exit'", true},
        // An alias the line defines runs as the alias.
        {"alias zz=exit; zz", true},
        {"alias zy=echo; zy exit", false},
        {"alias zx=exit; unalias zx; zx", false},
        {"alias show=exit; show", true},
        {"unalias show; show", false},
        {"a zw=exit; zw now", true},
        // system3 runs its first operand after the options.
        {"system3 exit x", true},
        {"system3 -x exit", true},
        {"system3 -h exit", false},
        {"system3 'echo x' exit", false},
        {"system3 'alias zv=exit'; zv", true},
        {"system3 'echo a | e'", false},
        {"system3 zz", false},
        // The line is trimmed before it is split; a piece wholly in quotes
        // loses them.
        {" \"exit \"", true},
        {"'exit'", true},
        {"\"ex\"it", true},
        {"exit\tnow", true},
        {"'#'; exit", true},
        {"echo a\"; exit\"", false},
        // What ends the line before exit.
        {"quit; exit", false},
        {"nosuch; exit", false},
        {"call nosuch; exit", false},
        // Refused as exit, though it only explains itself.
        {"exit -h", true},
        {"help exit", false},
        {"echo \"unclosed; exit", false},
    };
    for (const auto &[line, stops] : cases) {
        const u32 flags = libsh_line_flags(line.c_str());
        EXPECT_EQ((flags & LIBSH_DENY_EXIT) != 0, stops) << line;
        // A session that may not stop: nothing of the line stops it.
        EXPECT_EQ(libsh_line_flags_for(line.c_str(), LIBSH_DENY_EXIT) & LIBSH_DENY_EXIT, 0u)
            << line;
        ctx_.deny = LIBSH_DENY_EXIT;
        ctx_.exit_flag = 0;
        int st = 1;
        const std::string reply = run(line, &st);
        EXPECT_EQ(reply.find("is not allowed here") != std::string::npos, stops)
            << line << ": " << reply;
    }
    // Every alias the lines defined goes, the shell's own come back.
    ctx_.deny = 0;
    run("unalias -a");
    alias_init();
    EXPECT_EQ(libsh_line_flags("call kill") & LIBSH_DENY_CALL, LIBSH_DENY_CALL);
    EXPECT_EQ(libsh_line_flags(std::string(LIBSH_LINE_MAX, 'x').c_str()), 0u);
}

// The judge defines nothing: an alias its line would make is not there
// afterwards, and one it would remove stays.
TEST_F(PipeTest, LineFlagsChangeNoAlias)
{
    char text[64];
    EXPECT_EQ(libsh_line_flags("alias zq=exit; unalias e; unalias -a") & LIBSH_DENY_EXIT, 0u);
    EXPECT_EQ(alias_lookup("zq", text, sizeof text), 0);
    EXPECT_EQ(alias_lookup("e", text, sizeof text), 1);
    EXPECT_STREQ(text, "exit");
    EXPECT_EQ(libsh_line_flags("unalias -a; e") & LIBSH_DENY_EXIT, 0u);
    EXPECT_NE(libsh_line_flags("unalias -a; alias e=exit; e") & LIBSH_DENY_EXIT, 0u);
    EXPECT_EQ(alias_lookup("e", text, sizeof text), 1);
}

} // namespace
