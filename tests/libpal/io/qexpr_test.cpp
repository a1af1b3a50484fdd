#include "libpal/qexpr/qexpr.h"
#include "qexpr_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/hash/crc.h"
#include "libpal/qexpr/qexpr_internal.h"
#include "libpal/string/str_map.h"
#include "libpal/utils/pl_map.h"
#include "support/lock_at_log.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

using qexpr_test::Rec;
using qexpr_test::rec_source;

struct QexprDel {
    void operator()(qexpr_t *q) const { qexpr_free(q); }
};
using QexprPtr = std::unique_ptr<qexpr_t, QexprDel>;

QexprPtr make_set(qexpr_owner_t *owner = nullptr)
{
    return QexprPtr(qexpr_new(owner));
}

std::string take(char *text)
{
    std::string s = text != nullptr ? text : "<null>";
    os_free(text);
    return s;
}

std::string dump(qexpr_t *q, int with_include = 1)
{
    return take(qexpr_dump(q, with_include));
}

std::string normalize(const std::string &text, std::string *err = nullptr)
{
    char errbuf[QEXPR_ERRBUF_SIZE] = "";
    std::string out = take(qparser_normalize(text.c_str(), errbuf));
    if (err != nullptr)
        *err = errbuf;
    return out;
}

char *fixed_day(const char *word, char *buf, u32 size)
{
    const char *d = std::strcmp(word, "today") == 0       ? "2026-03-15"
                    : std::strcmp(word, "last_week") == 0 ? "2026-03-08"
                    : std::strcmp(word, "last_mon") == 0  ? "2026-02-13"
                                                          : "2025-03-15";
    std::snprintf(buf, size, "%s", d);
    return buf;
}

// Puts the fixed clock behind the date words for one test.
struct FixedDay {
    qexpr_day_fn prev = qexpr_set_day_fn(fixed_day);
    ~FixedDay() { qexpr_set_day_fn(prev); }
};

struct ErrCase {
    std::string text;
    std::string err;
};

TEST(QexprTokenize, ErrorTextsAndPositions)
{
    const std::string long_name(256, 'n');
    const std::string long_value(256, 'v');
    const std::string long_op = "!" + std::string(63, 'f');
    const ErrCase cases[] = {
        {"1abc == 1", "1:1 [1-0x31] error: Var must start with letter or underscore"},
        {"a == 1;;b == 2", "1:8 [;-0x3b] error: Var must start with letter or underscore"},
        {"! 1a == 1", "1:3 [1-0x31] error: Var must start with letter or underscore"},
        {"~ 1a == 1", "1:3 [1-0x31] error:  ban_cmd character cannot appear"},
        {"a\t== 1", "1:2 [\t-0x 9] syntax error=2"},
        {"a 5", "1:3 [5-0x35] syntax error=3"},
        {"a =,1", "1:4 [,-0x2c] syntax error=4"},
        {"a == \n1", "1:6 [\n-0x a] syntax error=5"},
        {"a == 1 2", "1:8 [2-0x32] syntax error=6"},
        {"a ==", "1:0 mode=7 Incomplete expression error"},
        {"!", "1:0 mode=1 Incomplete expression error"},
        {"'open\ncomment", "2:0 mode=3 Incomplete expression error"},
        {"~", "1:0 mode=4 Incomplete expression error"},
        {"abc", "1:0 mode=5 Incomplete expression error"},
        {"abc ", "1:0 mode=6 Incomplete expression error"},
        {"a == ", "1:0 mode=8 Incomplete expression error"},
        {"a!=5 b", "1:0 opcode=[!=5] Unsupported"},
        {"\n\nx fnd 1", "3:0 opcode=[fnd] Unsupported"},
        // Line feeds inside comments still count for later positions.
        {"'block\ncomment'\na == 1 2", "3:8 [2-0x32] syntax error=6"},
        {"# note\n a 5", "2:4 [5-0x35] syntax error=3"},
        {"a == 1 # x\r\nb == 2 3", "2:8 [3-0x33] syntax error=6"},
        // Over-long fields are refused at the first character that does not fit.
        {long_name + " == 1", "1:256 [n-0x6e] error: name too long"},
        {"a == " + long_value, "1:261 [v-0x76] error: value too long"},
        {"a == \"" + long_value + "\"", "1:262 [v-0x76] error: value too long"},
        {"a " + long_op + " 1", "1:66 [f-0x66] error: operator too long"},
    };
    for (const auto &c : cases) {
        char errbuf[QEXPR_ERRBUF_SIZE] = "junk";
        EXPECT_EQ(qparser_check(c.text.c_str(), errbuf), -1) << c.text;
        EXPECT_EQ(std::string(errbuf), c.err) << c.text;
    }
}

TEST(QexprTokenize, LongestFieldsFit)
{
    const std::string text = std::string(255, 'n') + " " + "!" + std::string(62, 'f') + " \"" +
                             std::string(255, 'v') + "\"";
    char errbuf[QEXPR_ERRBUF_SIZE] = "";
    // The operator is unknown, so the whole rule got through the tokenizer.
    EXPECT_EQ(qparser_check(text.c_str(), errbuf), -1);
    EXPECT_EQ(std::string(errbuf), "1:0 opcode=[!" + std::string(62, 'f') + "] Unsupported");
}

TEST(QexprTokenize, CallbackSeesEachRule)
{
    struct Seen {
        std::vector<std::string> rows;
    } seen;
    auto cb = [](void *arg, u8 enabled, const char *name, u32 opcode, const char *value, int expand,
                 u32 prefix) {
        static_cast<Seen *>(arg)->rows.push_back(
            std::to_string(enabled) + "|" + name + "|" + std::to_string(opcode) + "|" + value +
            "|" + std::to_string(expand) + "|" + std::to_string(prefix));
        return 0;
    };
    char errbuf[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(qexpr_tokenize("a==5;~ !b find 'x y'\n@include \"$P/f\" # c\nc !glob a\\tb", cb,
                             &seen, errbuf),
              0)
        << errbuf;
    const std::vector<std::string> want = {
        "1|a|2|5|1|0",
        "0|b|14|x y|0|1",
        "1|include|0|$P/f|0|2",
        "1|c|31|a\tb|1|0",
    };
    EXPECT_EQ(seen.rows, want);

    // The callback's failure stops the walk with its own text.
    auto fail = [](void *, u8, const char *, u32, const char *, int, u32) { return -2; };
    EXPECT_EQ(qexpr_tokenize("zz == 1\nyy == 2", fail, nullptr, errbuf), -2);
    EXPECT_STREQ(errbuf, "var [zz] does not exist");
    auto oom = [](void *, u8, const char *, u32, const char *, int, u32) { return -1; };
    EXPECT_EQ(qexpr_tokenize("zz == 1", oom, nullptr, errbuf), -1);
    EXPECT_STREQ(errbuf, "expr malloc failed");
}

TEST(QexprParser, NormalizeTexts)
{
    const ErrCase cases[] = {
        {"", ""},
        {"a==5", "a == 5\n"},
        {"a <5;b>=6", "a < 5\nb >= 6\n"},
        {"~ !level == 7", "~ !level == 7\n"},
        {"# note; level == 7", "level == 7\n"},
        {"'a block\ncomment' x != y", "x != y\n"},
        {"msg find \"disk full\"", "msg find \"disk full\"\n"},
        {"msg find ' lead'", "msg find lead\n"},
        {"msg find 'x$HOME'", "msg find x$HOME\n"},
        {"msg find a\\tb", "msg find a\\tb\n"},
        {"msg find a\\x41", "msg find aA\n"},
        {"@ rule_mode and", "@ rule_mode and\n"},
        {"~@include 'a b'", "~ @ include \"a b\"\n"},
        {"_x.y-z@1 !findhex 4D5A??00\r\n", "_x.y-z@1 !findhex 4D5A??00\n"},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(normalize(c.text, &err), c.err) << c.text << " / " << err;
    }
    std::string err;
    EXPECT_EQ(normalize("a == 1 2", &err), "<null>");
    EXPECT_EQ(err, "1:8 [2-0x32] syntax error=6");
}

TEST(QexprParser, FilesThatCannotBeRead)
{
    kp_test::TempDir dir("qexpr");
    char errbuf[QEXPR_ERRBUF_SIZE] = "";
    const std::string missing = dir / "missing";
    EXPECT_EQ(qparser_check_file(missing.c_str(), errbuf), -1);
    EXPECT_STREQ(errbuf, "file open failed");
    errbuf[0] = '\0';
    EXPECT_EQ(qparser_normalize_file(missing.c_str(), errbuf), nullptr);
    EXPECT_STREQ(errbuf, "file open failed");

    const std::string good = dir / "good";
    ASSERT_TRUE(kp_test::write_file(good, "a==1\n@rule_mode and\n"));
    EXPECT_EQ(qparser_check_file(good.c_str(), errbuf), 0);
    EXPECT_EQ(take(qparser_normalize_file(good.c_str(), errbuf)), "a == 1\n@ rule_mode and\n");
}

TEST(QexprParser, OperatorNames)
{
    const struct {
        const char *name;
        i32 code;
    } names[] = {
        {"==", 2},          {"!=", 3},           {"<", 6},         {"<=", 10},
        {">", 7},           {">=", 11},          {"find", 14},     {"!find", 15},
        {"gfind", 18},      {"!gfind", 19},      {"findhex", 0},   {"!findhex", 1},
        {"startswith", 22}, {"!startswith", 23}, {"endswith", 26}, {"!endswith", 27},
        {"glob", 30},       {"!glob", 31},       {"match", 34},    {"!match", 35},
    };
    for (const auto &n : names) {
        EXPECT_EQ(qexpr_opcode_from_name(n.name), n.code) << n.name;
        EXPECT_STREQ(qexpr_opcode_name(u32(n.code)), n.name);
    }
    EXPECT_EQ(qexpr_opcode_from_name("FIND"), -1);
    EXPECT_EQ(qexpr_opcode_from_name(""), -1);
    EXPECT_EQ(qexpr_opcode_from_name(nullptr), -1);
    EXPECT_STREQ(qexpr_opcode_name(4), "unkown(4)");
    EXPECT_STREQ(qexpr_opcode_name(99), "unkown(99)");
}

struct Verdict {
    const char *rules;
    Rec rec;
    int drop;
};

Rec msg(const char *m)
{
    Rec r;
    r.msg = m;
    return r;
}
Rec level(u8 l, const char *m = "")
{
    Rec r;
    r.level = l;
    r.msg = m;
    return r;
}
Rec pid(u32 p)
{
    Rec r;
    r.pid = p;
    return r;
}
Rec port(u16 p)
{
    Rec r;
    r.port = p;
    return r;
}
Rec id(u64 i)
{
    Rec r;
    r.id = i;
    return r;
}

TEST(QexprFilter, VerdictsOverRecords)
{
    const Verdict cases[] = {
        // The empty set drops everything in mode or and keeps it in mode and.
        {"", level(1), 1},
        {"@rule_mode and", level(1), 0},
        {"~ level == 1", level(1), 1},
        {"level == 7", level(7), 0},
        {"level == 7", level(3), 1},
        {"!level == 7", level(7), 1},
        {"!level == 7", level(3), 0},
        // A record that no rule stops gets the verdict of the last rule.
        {"!msg find debug\nmsg find error", msg("debug error"), 1},
        {"!msg find debug\nmsg find error", msg("disk error"), 0},
        {"!msg find debug\nmsg find error", msg("info"), 1},
        {"!level == 3; !level == 4", level(9), 0},
        {"!level == 3; !level == 4", level(3), 1},
        {"level == 3; level == 4", level(9), 1},
        // Mode and, from any line of the text.
        {"@rule_mode and\nlevel <= 4\nmsg find disk", level(4, "disk full"), 0},
        {"level <= 4\nmsg find disk\n@rule_mode and", level(5, "disk full"), 1},
        {"level <= 4\n@rule_mode and\nmsg find disk", level(2, "net down"), 1},
        {"@rule_mode or\nlevel <= 4\nmsg find disk\n@rule_mode and", level(2, "net"), 1},
        // Case switch on without an owner.
        {"msg find ERROR", msg("disk error"), 0},
        {"msg == DISK", msg("disk"), 0},
        {"msg < B", msg("a"), 0},
        {"msg endswith SK", msg("disk"), 0},
        {"msg startswith dis", msg("disk"), 0},
        {"msg !startswith dis", msg("disk"), 1},
        {"msg gfind err", msg("an err here"), 0},
        {"msg gfind err", msg("errors"), 1},
        {"msg glob *.log|*.txt", msg("a.txt"), 0},
        {"msg glob *.log|*.txt", msg("a.bin"), 1},
        {"msg glob *.LOG", msg("a.log"), 0},
        {"msg !glob *.log", msg("a.log"), 1},
        {"msg match '^disk [0-9]+$'", msg("disk 12"), 0},
        {"msg match '^disk [0-9]+$'", msg("disk x"), 1},
        {"msg match ^DISK", msg("disk"), 0},
        {"msg !match ^net", msg("disk"), 0},
        {"msg findhex 6469?6b", msg("disk"), 0},
        {"msg findhex 6469?6c", msg("disk"), 1},
        {"msg findhex 6469??6b", msg("disk"), 1},
        {"msg !findhex 7a", msg("disk"), 0},
        // Numbers: the rule's value is cut to the field's width.
        {"level == 263", level(7), 0},
        {"level > 263", level(8), 0},
        {"pid find 12", pid(3120), 0},
        {"pid !find 12", pid(3120), 1},
        {"pid == 3120", pid(3120), 0},
        {"pid >= 3121", pid(3120), 1},
        {"pid < 0x0c31", pid(3120), 0},
        {"port > 1000", port(8080), 0},
        {"port > 1000", port(80), 1},
        {"port == 65616", port(80), 0},
        {"id == 18446744073709551615", id(~u64(0)), 0},
        {"id endswith 615", id(~u64(0)), 0},
        {"level gfind 7", level(7), 0},
        // findhex on a number searches its own bytes in host order.
        {"pid findhex 300c", pid(0x0c30), 0},
        {"pid findhex 30?0000", pid(0x0c30), 0},
        {"pid findhex 0c30", pid(0x0c30), 1},
        {"level findhex 07", level(7), 0},
        {"level findhex 0700", level(7), 1},
        {"id findhex ffffffffffffffff", id(~u64(0)), 0},
        // A variable the source cannot give is counted but decides nothing.
        {"nosuch == 1", level(1), 0},
        {"nosuch == 1\nlevel == 2", level(1), 1},
        {"@rule_mode and\nlevel == 1\nnosuch == 1", level(1), 0},
    };
    for (const auto &c : cases) {
        QexprPtr q = make_set();
        char errbuf[QEXPR_ERRBUF_SIZE];
        ASSERT_EQ(qexpr_load_rules(q.get(), c.rules, errbuf), 0) << c.rules << ": " << errbuf;
        Rec rec = c.rec;
        EXPECT_EQ(qexpr_filter_drop(q.get(), rec_source, &rec), c.drop)
            << c.rules << " / level " << int(rec.level) << " msg " << rec.msg;
    }
}

TEST(QexprFilter, UnknownVariableLogsOncePerRecord)
{
    QexprPtr q = make_set();
    ASSERT_EQ(qexpr_load_rules(q.get(), "nosuch == 1", nullptr), 0);
    LogCapture cap;
    Rec rec = level(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(qexpr_filter_drop(q.get(), rec_source, &rec), 0);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "var_proc get_arg1 [nosuch] failed"), 3u);
}

TEST(QexprFilter, WithoutSourceOrOwnerNothingIsEvaluated)
{
    QexprPtr q = make_set();
    ASSERT_EQ(qexpr_load_rules(q.get(), "!level == 1", nullptr), 0);
    EXPECT_EQ(qexpr_filter_drop(q.get(), nullptr, nullptr), 0);
    ASSERT_EQ(qexpr_load_rules(q.get(), "~ level == 1", nullptr), 0);
    EXPECT_EQ(qexpr_filter_drop(q.get(), nullptr, nullptr), 1);
    EXPECT_EQ(qexpr_filter_drop(nullptr, rec_source, nullptr), 0);
}

struct OwnerFixture {
    str_map_t *text = str_map_new(STR_MAP_COPY);
    str_map_t *typed = str_map_new(STR_MAP_KEY_IN);
    pl_map_t *expand = pl_map_new_simple(PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_COPY);
    qexpr_value_t level{};
    qexpr_owner_t owner{};
    OwnerFixture()
    {
        level.type = QEXPR_TYPE_U8;
        level.v.u8_val = 7;
        EXPECT_EQ(str_map_add(typed, "level", &level), 0);
        EXPECT_EQ(str_map_add(text, "msg", "Disk Error"), 0);
        EXPECT_EQ(pl_map_set(expand, "word", const_cast<char *>("Error")), 0);
        owner = {text, typed, expand, 0, 0};
    }
    ~OwnerFixture()
    {
        str_map_free(text);
        str_map_free(typed);
        pl_map_free(expand);
    }
};

TEST(QexprFilter, OwnerVariablesCaseSwitchAndTrace)
{
    OwnerFixture f;
    QexprPtr q = make_set(&f.owner);
    char errbuf[QEXPR_ERRBUF_SIZE];
    EXPECT_EQ(qexpr_load_rules(q.get(), "level == 7\nother == 1", errbuf), -1);
    EXPECT_STREQ(errbuf, "var [other] does not exist");
    EXPECT_EQ(qexpr_add_rules(q.get(), 1, "other", "==", "1", 0), -2);
    qexpr_clear_pending(q.get());

    // Case switch off: the text operators compare exactly.
    ASSERT_EQ(qexpr_load_rules(q.get(), "msg find error", errbuf), 0) << errbuf;
    EXPECT_EQ(qexpr_filter_drop(q.get(), nullptr, nullptr), 1);
    f.owner.icase = 1;
    EXPECT_EQ(qexpr_filter_drop(q.get(), nullptr, nullptr), 0);

    // The owner's expansion map comes before the environment.
    setenv("word", "nothing", 1);
    f.owner.icase = 0;
    f.owner.trace = 1;
    ASSERT_EQ(qexpr_load_rules(q.get(), "msg find ${word}\n@rule_mode and\nlevel == 7", errbuf), 0)
        << errbuf;
    unsetenv("word");
    LogCapture cap;
    EXPECT_EQ(qexpr_filter_drop(q.get(), nullptr, nullptr), 0);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "find msg[Disk Error] [Error] = 1"));
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "== level[7] [7] = 1"));
}

TEST(QexprFilter, TraceStopsAtTheFirstLineThatDoesNotFit)
{
    // The middle rule's line is longer than the whole trace: the lines after
    // it are not shown either, so that the trace has no hole.
    OwnerFixture f;
    f.owner.trace = 1;
    const std::string big(3000, 'x');
    ASSERT_EQ(str_map_add(f.text, "big", big.c_str()), 0);
    QexprPtr q = make_set(&f.owner);
    char errbuf[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(
        qexpr_load_rules(q.get(), "@rule_mode and\nlevel == 7\nbig find x\nlevel == 8", errbuf), 0)
        << errbuf;
    LogCapture cap;
    EXPECT_EQ(qexpr_filter_drop(q.get(), nullptr, nullptr), 1);
    std::vector<std::string> traces;
    for (const LogRecord &r : cap.records())
        if (r.level == LOG_DBG && r.tag == "pal")
            traces.push_back(r.message);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0], "== level[7] [7] = 1\n(more rules, not shown)\n");
}

TEST(QexprFilter, WhatAPassLogsComesAfterItLetsTheRulesGo)
{
    OwnerFixture f;
    f.owner.trace = 1;
    struct row {
        qexpr_owner_t *owner;
        const char *rules;
        qexpr_var_fn source;
    };
    const row rows[] = {
        {nullptr, "nosuch == 1", rec_source},          // a variable the source does not give
        {&f.owner, "msg find Error", nullptr},         // the trace
        {&f.owner, "level == 7\nlevel == 8", nullptr}, // the trace of more rules
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.rules);
        QexprPtr q = make_set(r.owner);
        char errbuf[QEXPR_ERRBUF_SIZE];
        ASSERT_EQ(qexpr_load_rules(q.get(), r.rules, errbuf), 0) << errbuf;
        Rec rec = level(1);
        // A logger that reads the rules (a filtered output judging its own
        // lines) finds them free.
        LockAtLog watch(q->mutex);
        (void)qexpr_filter_drop(q.get(), r.source, &rec);
        EXPECT_EQ(watch.held(), 0);
        EXPECT_GE(watch.free(), 1) << "the pass logged";
    }
}

TEST(QexprExpand, QuotesEnvironmentAndDateWords)
{
    FixedDay day;
    setenv("QX_HOME", "/home/q", 1);
    const ErrCase cases[] = {
        {"msg find \"x$QX_HOME\"", "msg find x/home/q\n"},
        {"msg find x${QX_HOME}/y", "msg find x/home/q/y\n"},
        {"msg find 'x$QX_HOME'", "msg find x$QX_HOME\n"},
        {"msg find ${QX_NONE_SET}", "msg find ${QX_NONE_SET}\n"},
        {"msg == ${today}", "msg == 2026-03-15\n"},
        {"msg >= $last_week", "msg >= 2026-03-08\n"},
        {"msg >= ${last_mon}", "msg >= 2026-02-13\n"},
        {"msg >= ${last_year}", "msg >= 2025-03-15\n"},
        {"@rule_mode $QX_HOME", "@ rule_mode $QX_HOME\n"},
    };
    for (const auto &c : cases) {
        QexprPtr q = make_set();
        ASSERT_EQ(qexpr_load_rules(q.get(), c.text.c_str(), nullptr), c.text[0] == '@' ? -1 : 0);
        if (c.text[0] == '@')
            continue;
        std::string d = dump(q.get(), 0);
        EXPECT_NE(d.find("\n" + c.err), std::string::npos) << c.text << "\n" << d;
    }
    unsetenv("QX_HOME");

    QexprPtr q = make_set();
    ASSERT_EQ(qexpr_load_rules(q.get(), "msg == ${today}", nullptr), 0);
    Rec rec = msg("2026-03-15");
    EXPECT_EQ(qexpr_filter_drop(q.get(), rec_source, &rec), 0);
}

TEST(QexprLoad, CommandErrorsKeepTheOldRules)
{
    kp_test::TempDir dir("qexpr");
    const std::string nested = dir / "nested", inner = dir / "inner";
    ASSERT_TRUE(kp_test::write_file(inner, "msg find x\n"));
    ASSERT_TRUE(kp_test::write_file(nested, "@include " + inner + "\n"));
    const std::string missing = dir / "missing";
    setenv("QX_DIR", dir.path().c_str(), 1);
    const ErrCase cases[] = {
        {"@foo 1", "unsupprot cmd [foo] error"},
        {"@rule_mode xor", "rule_mode = xor error, [or and]"},
        {"level == 1\n@include " + nested, "Only one level of include is supported"},
        {"@include $QX_DIR/missing",
         "include [$QX_DIR/missing][" + missing + "] error: No such file or directory"},
        {"level == 1 2", "1:12 [2-0x32] syntax error=6"},
        {"~ @foo 1\nlevel fnd 1", "2:0 opcode=[fnd] Unsupported"},
    };
    QexprPtr q = make_set();
    ASSERT_EQ(qexpr_load_rules(q.get(), "level == 7", nullptr), 0);
    const std::string before = dump(q.get());
    for (const auto &c : cases) {
        char errbuf[QEXPR_ERRBUF_SIZE] = "";
        EXPECT_EQ(qexpr_load_rules(q.get(), c.text.c_str(), errbuf), -1) << c.text;
        EXPECT_EQ(std::string(errbuf), c.err);
        EXPECT_EQ(dump(q.get()), before);
        EXPECT_EQ(q->pending_main, nullptr);
        EXPECT_EQ(q->pending_include, nullptr);
    }
    unsetenv("QX_DIR");

    // A mode set earlier in a failing text stays set.
    EXPECT_EQ(qexpr_load_rules(q.get(), "@rule_mode and\n@foo 1", nullptr), -1);
    EXPECT_EQ(q->rule_mode, u32(QEXPR_MODE_AND));
    EXPECT_EQ(dump(q.get()), "# rule_mode=and\n#main----------------------\nlevel == 7\n"
                             "#include-------------------\n#end-----------------------\n");
}

TEST(QexprLoad, IncludedRulesComeAfterTheMainRules)
{
    kp_test::TempDir dir("qexpr");
    const std::string a = dir / "a", b = dir / "b";
    ASSERT_TRUE(kp_test::write_file(a, "msg find x\n@rule_mode or\n"));
    ASSERT_TRUE(kp_test::write_file(b, "~ level == 3\n"));
    QexprPtr q = make_set();
    char errbuf[QEXPR_ERRBUF_SIZE];
    const std::string text =
        "@rule_mode and\n@include " + a + "\n!msg find x\n@include '" + b + "'\n";
    ASSERT_EQ(qexpr_load_rules(q.get(), text.c_str(), errbuf), 0) << errbuf;
    // The included file's commands run where its "@include" stands.
    EXPECT_EQ(q->rule_mode, u32(QEXPR_MODE_OR));
    EXPECT_EQ(qexpr_main_count(q.get()), 4);
    // The main text's negated rule is met first and decides.
    Rec rec = msg("x");
    EXPECT_EQ(qexpr_filter_drop(q.get(), rec_source, &rec), 1);
    EXPECT_EQ(dump(q.get()), "# rule_mode=or\n#main----------------------\n@ rule_mode and\n"
                             "@ include " +
                                 a + "\n!msg find x\n@ include " + b +
                                 "\n#include-------------------\nmsg find x\n@ rule_mode or\n"
                                 "~ level == 3\n#end-----------------------\n");
    EXPECT_EQ(dump(q.get(), 0), "# rule_mode=or\n#main----------------------\n@ rule_mode and\n"
                                "@ include " +
                                    a + "\n!msg find x\n@ include " + b +
                                    "\n#end-----------------------\n");
}

TEST(QexprLoad, LoadFile)
{
    kp_test::TempDir dir("qexpr");
    QexprPtr q = make_set();
    ASSERT_EQ(qexpr_load_rules(q.get(), "level == 7", nullptr), 0);
    const std::string before = dump(q.get());
    char errbuf[QEXPR_ERRBUF_SIZE] = "";
    EXPECT_EQ(qexpr_load_file(q.get(), (dir / "missing").c_str(), errbuf), 0);
    EXPECT_STREQ(errbuf, "");
    EXPECT_EQ(dump(q.get()), before);

    const std::string bad = dir / "bad", good = dir / "good";
    ASSERT_TRUE(kp_test::write_file(bad, "level ==\n"));
    EXPECT_EQ(qexpr_load_file(q.get(), bad.c_str(), errbuf), -1);
    EXPECT_STREQ(errbuf, "1:9 [\n-0x a] syntax error=4");
    EXPECT_EQ(dump(q.get()), before);

    ASSERT_TRUE(kp_test::write_file(good, "@rule_mode and\nmsg find disk\n"));
    EXPECT_EQ(qexpr_load_file(q.get(), good.c_str(), errbuf), 0) << errbuf;
    EXPECT_EQ(dump(q.get()), "# rule_mode=and\n#main----------------------\n@ rule_mode and\n"
                             "msg find disk\n#include-------------------\n"
                             "#end-----------------------\n");
}

TEST(QexprDump, TextsAndCrc)
{
    QexprPtr q = make_set();
    EXPECT_EQ(dump(q.get()), "# rule_mode=or\n#main----------------------\n"
                             "#end-----------------------\n");
    ASSERT_EQ(qexpr_load_rules(q.get(), "~ !level == 7", nullptr), 0);
    EXPECT_EQ(dump(q.get(), 0), "# rule_mode=or\n#main----------------------\n~ !level == 7\n"
                                "#end-----------------------\n");

    ASSERT_EQ(qexpr_load_rules(q.get(),
                               "msg find \"disk full\"\nmsg == a\\\\b\\tc\n@rule_mode and\n"
                               "~@ include '/x y'",
                               nullptr),
              0);
    const std::string d = dump(q.get());
    EXPECT_EQ(d, "# rule_mode=and\n#main----------------------\nmsg find \"disk full\"\n"
                 "msg == a\\\\b\\tc\n@ rule_mode and\n~ @ include '/x y'\n"
                 "#include-------------------\n#end-----------------------\n");
    EXPECT_EQ(qexpr_dump_crc64(q.get()), hash_crc64(d.data(), u32(d.size()), 0));
    EXPECT_NE(qexpr_dump_crc64(q.get()), 0u);

    // A dumped set loads back to the same set.
    QexprPtr again = make_set();
    ASSERT_EQ(qexpr_load_rules(again.get(), d.c_str(), nullptr), 0);
    EXPECT_EQ(dump(again.get()), d);
}

TEST(QexprSet, CountCopyForeachAndHasFilter)
{
    QexprPtr q = make_set();
    EXPECT_EQ(qexpr_main_count(q.get()), 0);
    EXPECT_EQ(qexpr_has_filter_rules(q.get()), 0);
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "level == " + std::to_string(i) + "\n";
    ASSERT_EQ(qexpr_load_rules(q.get(), many.c_str(), nullptr), 0);
    EXPECT_EQ(qexpr_main_count(q.get()), 300);

    const struct {
        const char *text;
        int has;
    } has_cases[] = {
        {"", 0}, {"@rule_mode and", 0}, {"~ a == 1", 0}, {"a == 1", 1}, {"~a == 1\n!b == 2", 1},
    };
    for (const auto &c : has_cases) {
        ASSERT_EQ(qexpr_load_rules(q.get(), c.text, nullptr), 0);
        EXPECT_EQ(qexpr_has_filter_rules(q.get()), c.has) << c.text;
    }

    ASSERT_EQ(qexpr_load_rules(q.get(), "@rule_mode and\n~ !a find x\nb >= 2", nullptr), 0);
    std::vector<std::string> seen;
    qexpr_foreach_main_rule(
        q.get(),
        [](u8 enabled, int is_command, const char *var, u32 opcode, const char *value, u32 prefix,
           void *arg, const qexpr_rule_t *rule) {
            EXPECT_STREQ(rule->var, var);
            static_cast<std::vector<std::string> *>(arg)->push_back(
                std::to_string(enabled) + std::to_string(is_command) + var +
                std::to_string(opcode) + value + std::to_string(prefix));
            return 0;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"11rule_mode0and0", "00a14x1", "10b1120"}));

    // The copy owns its rules: the source can change or go.
    QexprPtr dst = make_set();
    ASSERT_EQ(qexpr_load_rules(dst.get(), "zz == 1", nullptr), 0);
    const std::string want = dump(q.get());
    ASSERT_EQ(qexpr_copy(dst.get(), q.get()), 0);
    EXPECT_EQ(dump(dst.get()), want);
    ASSERT_EQ(qexpr_load_rules(q.get(), "@rule_mode or\nc == 3", nullptr), 0);
    q.reset();
    EXPECT_EQ(dump(dst.get()), want);
    EXPECT_EQ(dst->rule_mode, u32(QEXPR_MODE_AND));

    QexprPtr empty = make_set();
    ASSERT_EQ(qexpr_copy(dst.get(), empty.get()), 0);
    EXPECT_EQ(dst->main, nullptr);
    EXPECT_EQ(dst->rule_mode, u32(QEXPR_MODE_OR));
}

TEST(QexprSet, AddRulesAndCommit)
{
    QexprPtr q = make_set();
    setenv("QX_LVL", "7", 1);
    EXPECT_EQ(qexpr_add_rules(q.get(), 1, "level", "==", "$QX_LVL", 0), 0);
    EXPECT_EQ(qexpr_add_rules(q.get(), 1, "msg", "find", "a\\tb", 1), 0);
    EXPECT_EQ(qexpr_add_rules(q.get(), 1, "rule_mode", nullptr, "and", 2), 0);
    unsetenv("QX_LVL");
    {
        LogCapture cap;
        EXPECT_EQ(qexpr_add_rules(q.get(), 1, "level", "=~", "1", 0), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "opcode=[=~] Unsupported"));
    }
    // Nothing is live before the commit.
    EXPECT_EQ(qexpr_main_count(q.get()), 0);
    char errbuf[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(qexpr_commit(q.get(), errbuf), 0) << errbuf;
    EXPECT_EQ(q->rule_mode, u32(QEXPR_MODE_AND));
    EXPECT_EQ(dump(q.get(), 0),
              "# rule_mode=and\n#main----------------------\nlevel == 7\n"
              "!msg find a\\\\tb\n@ rule_mode and\n#end-----------------------\n");

    EXPECT_EQ(qexpr_add_rules(q.get(), 1, "x", nullptr, "1", 2), 0);
    EXPECT_EQ(qexpr_commit(q.get(), errbuf), -1);
    EXPECT_STREQ(errbuf, "unsupprot cmd [x] error");
    EXPECT_EQ(qexpr_main_count(q.get()), 3);

    EXPECT_EQ(qexpr_add_rules(q.get(), 1, "a", "==", "1", 0), 0);
    qexpr_clear_pending(q.get());
    ASSERT_EQ(qexpr_commit(q.get(), errbuf), 0);
    EXPECT_EQ(qexpr_main_count(q.get()), 0);
}

TEST(QexprEval, CellsAndOperators)
{
    qexpr_value_t cmp{};
    cmp.type = QEXPR_TYPE_TEXT;
    cmp.v.str = "12";
    qexpr_value_t n{};
    n.type = QEXPR_TYPE_U16;
    n.v.u16_val = 3120;
    // Without a text form the number's own one is made.
    EXPECT_EQ(qexpr_eval(&n, &cmp, QEXPR_OP_FIND), 1);
    EXPECT_EQ(qexpr_eval(&n, &cmp, QEXPR_OP_GT), 1);
    n.text = "no digits";
    EXPECT_EQ(qexpr_eval(&n, &cmp, QEXPR_OP_FIND), 0);
    EXPECT_EQ(qexpr_eval(&n, &cmp, 38), 0);
    n.type = 26;
    EXPECT_EQ(qexpr_eval(&n, &cmp, QEXPR_OP_NE), 0);

    const struct {
        const char *text;
        const char *value;
        u32 op;
        int icase;
        int held;
    } cases[] = {
        {"Disk", "disk", QEXPR_OP_EQ, 0, 0},     {"Disk", "disk", QEXPR_OP_EQ, 1, 1},
        {"Disk", "disk", QEXPR_OP_NE, 1, 0},     {"abc", "abd", QEXPR_OP_LT, 0, 1},
        {"abc", "abc", QEXPR_OP_LE, 0, 1},       {"abc", "ABD", QEXPR_OP_GE, 1, 0},
        {"a b", "B", QEXPR_OP_GFIND, 1, 1},      {"a b", "B", QEXPR_OP_GFIND, 0, 0},
        {"x.LOG", "*.log", QEXPR_OP_GLOB, 1, 1}, {"x.LOG", "*.log", QEXPR_OP_NGLOB, 0, 1},
        {"AB", "4142", QEXPR_OP_FINDHEX, 1, 1},  {"AB", "4142", QEXPR_OP_NFINDHEX, 0, 0},
        {"AB", "zz", QEXPR_OP_FINDHEX, 0, 0},    {"abc", "(", QEXPR_OP_MATCH, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expr_operate_str(c.text, c.value, c.op, c.icase, 0), c.held)
            << c.text << " " << qexpr_opcode_name(c.op) << " " << c.value;

    LogCapture cap;
    EXPECT_EQ(expr_operate_str("disk", "is", QEXPR_OP_FIND, 0, 1), 1);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "find [disk] [is]"));
}

TEST(QexprThreads, FilterWhileAnotherThreadReloads)
{
    QexprPtr q = make_set();
    ASSERT_EQ(qexpr_load_rules(q.get(), "level == 7", nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> filtered{0};
    std::atomic<long> bad{0};
    std::thread filter([&] {
        Rec rec = level(7, "disk");
        while (!stop.load()) {
            // Every text loaded keeps a level-7 record in disk.
            if (qexpr_filter_drop(q.get(), rec_source, &rec) != 0)
                bad.fetch_add(1);
            char *d = qexpr_dump(q.get(), 1);
            if (d == nullptr)
                bad.fetch_add(1);
            os_free(d);
            filtered.fetch_add(1);
        }
    });
    const char *texts[] = {"level == 7", "msg find disk\n!level == 3", "!msg find net"};
    long loads = 0;
    const auto deadline = std::chrono::steady_clock::now() + kp_test::kWaitLimit;
    while ((loads < 300 || filtered.load() < 100) && std::chrono::steady_clock::now() < deadline) {
        if (qexpr_load_rules(q.get(), texts[loads % 3], nullptr) != 0) {
            ADD_FAILURE() << "load failed";
            break;
        }
        ++loads;
    }
    stop.store(true);
    filter.join();
    EXPECT_GE(filtered.load(), 100) << "the filter thread hardly ran within the wait limit";
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
