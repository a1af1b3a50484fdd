// Typed value cells and the registries of named variables, functions and
// views. The JSON listing is read back with python3's json module.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/dvar.h"
#include "support/log_capture.h"

namespace
{

std::string take(char *text)
{
    std::string s = text ? text : "<null>";
    os_free(text);
    return s;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

struct Registry {
    dvar_mgr_t *reg = dvar_mgr_new();
    ~Registry() { dvar_mgr_free(reg); }
};

// Fake "log.level": a set callback that checks the value against the list.
char g_level[16] = "info";
int level_set(const char *value, char *reply)
{
    static const char *names[] = {"verb", "dbg", "info", "noti", "warn", "err", "crit"};
    for (const char *n : names) {
        if (strcmp(n, value) == 0) {
            snprintf(g_level, sizeof(g_level), "%s", value);
            return 0;
        }
    }
    snprintf(reply, DVAR_REPLY_SIZE, "invalid param [%s]\n", value);
    return -1;
}
int level_get(char *buf, u32 size)
{
    snprintf(buf, size, "%s", g_level);
    return 0;
}

dvar_t make_level()
{
    dvar_t v{};
    v.name = "log.level";
    v.kind = DVAR_KIND_ENUM;
    v.values = "verb|dbg|info|noti|warn|err|crit";
    v.desc = "Set log output level";
    v.set = level_set;
    v.get = level_get;
    return v;
}

// A variable whose current value is a fixed text.
struct TextVar {
    static inline std::string current;
    static int get(char *buf, u32 size)
    {
        snprintf(buf, size, "%s", current.c_str());
        return 0;
    }
    static int set(const char *value, char *)
    {
        current = value;
        return 0;
    }
};

} // namespace

TEST(Value2, Minus)
{
    struct Case {
        value2_t in;
        u64 out_bits;
        int ret;
    } cases[] = {
        {{VALUE2_I32, {.i32_val = -5}}, 5, -2},
        {{VALUE2_I32, {.i32_val = 5}}, u64(u32(-5)), 0},
        {{VALUE2_I32, {.i32_val = INT32_MIN}}, u64(u32(INT32_MIN)), -2},
        {{VALUE2_U32, {.u32_val = 5}}, 4294967291u, 0},
        {{VALUE2_I64, {.i64_val = INT64_MIN}}, u64(INT64_MIN), -2},
        {{VALUE2_I64, {.i64_val = 7}}, u64(-7), 0},
        {{VALUE2_U64, {.u64_val = 1}}, UINT64_MAX, 0},
    };
    for (auto &c : cases) {
        value2_t v = c.in;
        v.v.u64_val &= v.type == VALUE2_I32 || v.type == VALUE2_U32 ? 0xFFFFFFFFu : UINT64_MAX;
        EXPECT_EQ(value2_minus(&v), c.ret) << c.in.type;
        u64 bits = v.type == VALUE2_I32 || v.type == VALUE2_U32 ? v.v.u32_val : v.v.u64_val;
        EXPECT_EQ(bits, c.out_bits) << c.in.type;
        EXPECT_EQ(v.type, c.in.type);
    }
    value2_t d;
    value2_set_double(&d, 1.5);
    EXPECT_EQ(value2_minus(&d), 0);
    EXPECT_EQ(d.v.dbl, -1.5);
    EXPECT_EQ(value2_minus(&d), -2);
    EXPECT_EQ(d.v.dbl, 1.5);

    LogCapture cap;
    value2_t other{VALUE2_INT, {.i32_val = 3}};
    EXPECT_EQ(value2_minus(&other), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "unsupport type=22\n"));
}

TEST(Value2, Conversions)
{
    struct Case {
        value2_t v;
        u64 as_u64;
        i64 as_i64;
        double as_double;
    } cases[] = {
        {{VALUE2_I32, {.i32_val = -5}}, u64(-5), -5, -5.0},
        {{VALUE2_U32, {.u32_val = 0xFFFFFFFFu}}, 0xFFFFFFFFu, 0xFFFFFFFF, 4294967295.0},
        {{VALUE2_I64, {.i64_val = INT64_MIN}}, u64(INT64_MIN), INT64_MIN, -9223372036854775808.0},
        {{VALUE2_U64, {.u64_val = UINT64_MAX}}, UINT64_MAX, -1, 18446744073709551616.0},
        {{VALUE2_DOUBLE, {.dbl = 5.9}}, 5, 5, 5.9},
        {{VALUE2_DOUBLE, {.dbl = -5.9}}, u64(-5), -5, -5.9},
        // Doubles out of the integer's range saturate instead of being
        // converted undefined.
        {{VALUE2_DOUBLE, {.dbl = 1e30}}, UINT64_MAX, INT64_MAX, 1e30},
        {{VALUE2_DOUBLE, {.dbl = -1e30}}, u64(INT64_MIN), INT64_MIN, -1e30},
        {{VALUE2_DOUBLE, {.dbl = INFINITY}}, UINT64_MAX, INT64_MAX, INFINITY},
        {{VALUE2_DOUBLE, {.dbl = 18446744073709551616.0}},
         UINT64_MAX,
         INT64_MAX,
         18446744073709551616.0},
    };
    for (const auto &c : cases) {
        value2_t v = c.v;
        if (v.type == VALUE2_I32 || v.type == VALUE2_U32)
            v.v.u64_val &= 0xFFFFFFFFu;
        EXPECT_EQ(value2_get_u64(&v), c.as_u64) << c.v.type;
        EXPECT_EQ(value2_get_i64(&v), c.as_i64) << c.v.type;
        EXPECT_EQ(value2_get_double(&v), c.as_double) << c.v.type;
    }
    value2_t nan_cell;
    value2_set_double(&nan_cell, NAN);
    EXPECT_EQ(value2_get_u64(&nan_cell), 0u);
    EXPECT_EQ(value2_get_i64(&nan_cell), 0);

    LogCapture cap;
    value2_t held{VALUE2_INT, {.i32_val = 3}};
    EXPECT_EQ(value2_get_u64(&held), UINT64_MAX);
    EXPECT_EQ(value2_get_i64(&held), -1);
    EXPECT_EQ(value2_get_double(&held), -1.0);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "unsupport type=22\n"), 3u);
}

TEST(Value2, TextForms)
{
    char buf[32];
    value2_t held{VALUE2_INT, {.i32_val = 0}};
    EXPECT_EQ(value2_set_str(&held, "-17"), 0);
    EXPECT_EQ(value2_get_str(&held, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "-17");

    int target = 0;
    value2_t ptr{VALUE2_INT_P, {.i32_ptr = &target}};
    EXPECT_EQ(value2_set_str(&ptr, "42"), 0);
    EXPECT_EQ(target, 42);
    EXPECT_EQ(value2_get_str(&ptr, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "42");

    LogCapture cap;
    value2_t other{VALUE2_I32, {.i32_val = 1}};
    EXPECT_EQ(value2_set_str(&other, "1"), -1);
    EXPECT_EQ(value2_get_str(&other, buf, sizeof(buf)), -1);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "unsupport type=8\n"), 2u);
    // str_atoi's own refusal: the text is not a number, the value becomes 0.
    EXPECT_EQ(value2_set_str(&ptr, "12x"), 0);
    EXPECT_EQ(target, 0);
}

TEST(Dvar, AddRefusals)
{
    Registry r;
    ASSERT_NE(r.reg, nullptr);
    dvar_t level = make_level();
    dvar_t level2 = make_level();
    EXPECT_EQ(dvar_mgr_add(r.reg, &level), 0);
    {
        LogCapture cap;
        EXPECT_EQ(dvar_mgr_add(r.reg, &level2), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "error: var=log.level already exists\n"));
    }
    dvar_t bare{};
    bare.name = "bare";
    {
        LogCapture cap;
        EXPECT_EQ(dvar_mgr_add(r.reg, &bare), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "var=bare set error\n"));
    }
    EXPECT_EQ(dvar_mgr_exists(r.reg, "log.level"), 1);
    EXPECT_EQ(dvar_mgr_exists(r.reg, "LOG.LEVEL"), 0); // case-sensitive
    EXPECT_EQ(dvar_mgr_exists(r.reg, "bare"), 0);
    EXPECT_EQ(dvar_mgr_find(r.reg, "log.level"), &level);

    fvar_mgr_t *f = fvar_mgr_new();
    rvar_mgr_t *v = rvar_mgr_new();
    fvar_t fn{"f", "d", nullptr};
    rvar_t view{"v", "d", nullptr};
    LogCapture cap;
    EXPECT_EQ(fvar_mgr_add(f, &fn), -1);
    EXPECT_EQ(rvar_mgr_add(v, &view), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "var=f init error\n"));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "var=v init error\n"));
    fvar_mgr_free(f);
    rvar_mgr_free(v);
}

TEST(Dvar, SetAndGet)
{
    Registry r;
    dvar_t level = make_level();
    int count = 7;
    dvar_t ptr{};
    ptr.name = "pool.count";
    ptr.desc = "threads";
    ptr.value = {VALUE2_INT_P, {.i32_ptr = &count}};
    // Held in the cell and 0 at first: still storage.
    dvar_t held{};
    held.name = "retry";
    held.value = {VALUE2_INT, {.i32_val = 0}};
    ASSERT_EQ(dvar_mgr_add(r.reg, &level), 0);
    ASSERT_EQ(dvar_mgr_add(r.reg, &ptr), 0);
    ASSERT_EQ(dvar_mgr_add(r.reg, &held), 0);

    char reply[DVAR_REPLY_SIZE];
    char value[DVAR_VALUE_SIZE];
    EXPECT_EQ(dvar_mgr_set(r.reg, "nosuch", "1", reply), -12);
    EXPECT_STREQ(reply, "The set variable 'nosuch' does not exist");
    std::string long_name(5000, 'n'); // a peer's name does not overrun the reply
    EXPECT_EQ(dvar_mgr_set(r.reg, long_name.c_str(), "1", reply), -12);
    EXPECT_EQ(strlen(reply), DVAR_REPLY_SIZE - 1);

    EXPECT_EQ(dvar_mgr_set(r.reg, "pool.count", "42", reply), 0);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(dvar_mgr_get(&ptr, value), 0);
    EXPECT_STREQ(value, "42");

    EXPECT_EQ(dvar_mgr_set(r.reg, "retry", "3", reply), 0);
    EXPECT_EQ(dvar_mgr_set(r.reg, "retry", "0", reply), 0);
    EXPECT_EQ(dvar_mgr_get(&held, value), 0);
    EXPECT_STREQ(value, "0");

    EXPECT_EQ(dvar_mgr_set(r.reg, "log.level", "warn", reply), 0);
    EXPECT_STREQ(reply, "");
    EXPECT_EQ(dvar_mgr_get(&level, value), 0);
    EXPECT_STREQ(value, "warn");
    EXPECT_EQ(dvar_mgr_set(r.reg, "log.level", "loud", reply), -1);
    EXPECT_STREQ(reply, "invalid param [loud]\n");

    dvar_t setonly{};
    setonly.name = "setonly";
    setonly.set = TextVar::set;
    ASSERT_EQ(dvar_mgr_add(r.reg, &setonly), 0);
    LogCapture cap;
    EXPECT_EQ(dvar_mgr_get(&setonly, value), -1);
    EXPECT_STREQ(value, "error: not support");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "error: var.name setonly get=NULL error\n"));
}

TEST(Dvar, Listings)
{
    Registry r;
    dvar_t level = make_level();
    TextVar::current = "a b";
    dvar_t text{};
    text.name = "path";
    text.desc = "where";
    text.set = TextVar::set;
    text.get = TextVar::get;
    ASSERT_EQ(dvar_mgr_add(r.reg, &level), 0);
    ASSERT_EQ(dvar_mgr_add(r.reg, &text), 0);
    snprintf(g_level, sizeof(g_level), "info");

    EXPECT_EQ(take(dvar_mgr_dump(r.reg)), "log.level=info\npath='a b'\n");
    TextVar::current = "x;y";
    EXPECT_EQ(take(dvar_mgr_dump(r.reg)), "log.level=info\npath='x;y'\n");
    EXPECT_EQ(take(dvar_mgr_help(r.reg)),
              "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n"
              "set path [] -- where\n");

    str_array_t *names = dvar_mgr_names(r.reg);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 2u);
    EXPECT_EQ(names->items[0], level.name); // borrowed, not copied
    EXPECT_STREQ(names->items[1], "path");
    EXPECT_EQ(names->items[2], nullptr);
    str_array_free(names);

    str_vector_t *vals = dvar_mgr_enum_values(r.reg, "log.level");
    ASSERT_NE(vals, nullptr);
    ASSERT_EQ(vals->count, 7u);
    EXPECT_STREQ(vals->items[0], "verb");
    EXPECT_STREQ(vals->items[6], "crit");
    str_vector_free(vals);
    EXPECT_EQ(dvar_mgr_enum_values(r.reg, "nosuch"), nullptr);
    EXPECT_EQ(dvar_mgr_enum_values(r.reg, "path"), nullptr);
}

TEST(Dvar, JsonShape)
{
    Registry empty;
    EXPECT_EQ(take(dvar_mgr_json(empty.reg)), "[ ]");

    Registry r;
    int on = 1;
    dvar_t flag{};
    flag.name = "trace";
    flag.kind = DVAR_KIND_ENUM;
    flag.values = "0|1";
    flag.desc = "Trace";
    flag.value = {VALUE2_INT_P, {.i32_ptr = &on}};
    ASSERT_EQ(dvar_mgr_add(r.reg, &flag), 0);
    EXPECT_EQ(take(dvar_mgr_json(r.reg)),
              "[{\"desc\":\"Trace\",\"name\":\"trace\",\"value\":\"1\",\"type\":\"enum\","
              "\"range\":\"0/1\"} ]");

    // A unit and a configuration key, when the variable has them.
    int wait = 250;
    dvar_t ms{};
    ms.name = "wait";
    ms.desc = "Wait";
    ms.value = {VALUE2_INT_P, {.i32_ptr = &wait}};
    ms.unit = "ms";
    ms.key = "[sec] wait_ms";
    ASSERT_EQ(dvar_mgr_add(r.reg, &ms), 0);
    EXPECT_EQ(take(dvar_mgr_json(r.reg)),
              "[{\"desc\":\"Trace\",\"name\":\"trace\",\"value\":\"1\",\"type\":\"enum\","
              "\"range\":\"0/1\"},{\"desc\":\"Wait\",\"name\":\"wait\",\"value\":\"250\","
              "\"type\":\"string\",\"unit\":\"ms\",\"key\":\"[sec] wait_ms\"} ]");
}

namespace
{

// Getters reporting g_json_values[I].
std::vector<std::string> g_json_values;
template <size_t I> int json_get(char *buf, u32 size)
{
    return snprintf(buf, size, "%s", g_json_values[I].c_str()) < 0 ? -1 : 0;
}
dvar_get_fn json_getters[] = {json_get<0>, json_get<1>, json_get<2>, json_get<3>, json_get<4>,
                              json_get<5>, json_get<6>, json_get<7>, json_get<8>};

} // namespace

// The listing feeds the web console: every string must survive a real JSON
// reader, and nothing in it may close the page's script element.
TEST(Dvar, JsonEscapesForTheWebPage)
{
    const std::vector<std::string> values = {
        "plain",
        "say \"hi\"",
        "C:\\temp\\new",
        "tab\tnl\ncr\rbell\x07 esc\x1b del\x7f",
        "</script><script>alert(1)</script>",
        "a & b > c",
        "line\xe2\x80\xa8sep\xe2\x80\xa9para",
        "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
        "",
    };
    std::vector<dvar_t> vars(values.size());
    std::vector<std::string> names, descs;
    Registry r;
    for (size_t i = 0; i < values.size(); i++) {
        names.push_back("v" + std::to_string(i) + "\"</x>");
        descs.push_back("desc " + values[i]);
    }
    ASSERT_EQ(PL_ARRAY_SIZE(json_getters), values.size());
    g_json_values = values;
    for (size_t i = 0; i < values.size(); i++) {
        vars[i].name = names[i].c_str();
        vars[i].desc = descs[i].c_str();
        vars[i].kind = i % 2 ? DVAR_KIND_ENUM : 0;
        vars[i].values = i % 2 ? "a|<b>|\"c\"" : "";
        vars[i].set = TextVar::set;
        vars[i].get = json_getters[i];
        ASSERT_EQ(dvar_mgr_add(r.reg, &vars[i]), 0);
    }

    std::string json = take(dvar_mgr_json(r.reg));
    EXPECT_EQ(json.find('<'), std::string::npos) << json;
    EXPECT_EQ(json.find('>'), std::string::npos) << json;
    EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
    for (char c : json)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << json;

    const char *tmpdir = getenv("KP_TEST_TMP");
    std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string path = dir + "/dvar_json_XXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, json.data(), json.size()), ssize_t(json.size()));
    close(fd);

    // python3 prints every field of every object as hex of its UTF-8 bytes.
    std::string py = "python3 -c 'import json,sys\n"
                     "for o in json.load(open(sys.argv[1], encoding=\"utf-8\")):\n"
                     "  print(\" \".join(o.get(k, \"-\").encode(\"utf-8\").hex()"
                     " for k in (\"desc\",\"name\",\"value\",\"type\",\"range\")))' '" +
                     path + "'";
    FILE *f = popen(py.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    int status = pclose(f);
    unlink(path.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        GTEST_SKIP() << "python3 not installed";
    ASSERT_EQ(status, 0) << json;

    std::string want;
    for (size_t i = 0; i < values.size(); i++) {
        bool is_enum = i % 2;
        want += hex(descs[i]) + " " + hex(names[i]) + " " + hex(values[i]) + " " +
                hex(is_enum ? "enum" : "string") + " " + (is_enum ? hex("a/<b>/\"c\"") : hex("-")) +
                "\n";
    }
    EXPECT_EQ(out, want) << json;
}

namespace
{
uintptr_t g_args[3];
int record_call(uintptr_t a1, uintptr_t a2, uintptr_t a3)
{
    g_args[0] = a1;
    g_args[1] = a2;
    g_args[2] = a3;
    return 5;
}
char *show_hello()
{
    return os_strdup("hello");
}
} // namespace

TEST(FvarRvar, CallShowAndHelp)
{
    fvar_mgr_t *f = fvar_mgr_new();
    rvar_mgr_t *v = rvar_mgr_new();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(v, nullptr);
    fvar_t fn{"crash", "end the process", record_call};
    fvar_t fn2{"crash", "again", record_call};
    rvar_t view{"memory", "Show memory", show_hello};
    EXPECT_EQ(fvar_mgr_add(f, &fn), 0);
    {
        LogCapture cap;
        EXPECT_EQ(fvar_mgr_add(f, &fn2), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "error: var=crash already exists\n"));
    }
    EXPECT_EQ(rvar_mgr_add(v, &view), 0);

    EXPECT_EQ(fvar_mgr_call(f, "crash", 1, 2, 3), 5);
    EXPECT_EQ(g_args[0], 1u);
    EXPECT_EQ(g_args[2], 3u);
    EXPECT_EQ(fvar_mgr_call(f, "nosuch", 0, 0, 0), -12);
    EXPECT_EQ(fvar_mgr_exists(f, "crash"), 1);
    EXPECT_EQ(take(rvar_mgr_show(v, "memory")), "hello");
    EXPECT_EQ(rvar_mgr_show(v, "nosuch"), nullptr);
    EXPECT_EQ(rvar_mgr_exists(v, "memory"), 1);

    EXPECT_EQ(take(fvar_mgr_help(f, "call")), "call crash -- end the process\n");
    EXPECT_EQ(take(rvar_mgr_help(v)), "show memory -- Show memory\n");
    str_array_t *names = fvar_mgr_names(f);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 1u);
    EXPECT_STREQ(names->items[0], "crash");
    str_array_free(names);
    names = rvar_mgr_names(v);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names->items[0], "memory");
    str_array_free(names);

    fvar_mgr_free(f);
    rvar_mgr_free(v);
}
