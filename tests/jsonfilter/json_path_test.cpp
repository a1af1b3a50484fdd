// The path language: selections on one document, the lexer's tokens and the
// parser's error codes and offsets.
#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include <json-c/json_tokener.h>
#include <regex.h>

#include <initializer_list>
#include <string>

#include "jsonfilter/json_path.h"
#include "libjson/json_util.h"
#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

namespace
{

const char *const kDoc = R"({
  "a": {"b": 1},
  "s": {"b": "x"},
  "list": [10, 20, 30, 40, 50, 60, 70],
  "disks": [
    {"name": "sda", "size": 200},
    {"name": "SDB", "size": 150},
    {"name": "sdc", "size": 100.5},
    {"name": "hdd", "size": 100},
    {"name": "sde", "size": "300"}
  ],
  "n": null,
  "t": true,
  "f": [true, false, 1, "true"],
  "m": {"a": 1, "b": "two", "c": [1]},
  "nl": [null, 5, null]
})";

struct doc_t {
    json_object *v = parse_json(kDoc, nullptr);
    ~doc_t() { json_object_put(v); }
};

std::string filter(json_object *doc, const char *expr, int limit, bool *got)
{
    char *r = filter_json(doc, expr, limit);
    *got = r != nullptr;
    std::string s = r ? r : "";
    os_free(r);
    return s;
}

const char *const kNone = "<none>";

TEST(JsonPath, SelectionsOnOneDocument)
{
    struct row {
        const char *expr;
        int limit;
        const char *want; // kNone: NULL
    } rows[] = {
        {"$.a.b", 1, "1"},
        {"$.s.b", 1, "x"},
        {"x = $.a.b", 1, "1"},
        {" $ . a . b ", 1, "1"},
        {"$['a'][\"b\"]", 1, "1"},
        {"$['\\x61'].b", 1, "1"},
        {"$['\\141'].b", 1, "1"},
        {"$['\\u0061'].b", 1, "1"},
        {"$.list[-1]", 1, "70"},
        {"$.list[-7]", 1, "10"},
        {"$.list[-8]", 1, kNone},
        {"$.list[5]", 1, "60"},
        {"$.list[7]", 1, kNone},
        {"$.list[*]", 5, "10\n20\n30\n40\n50"},
        {"$.list[0,2]", 5, "10\n30"},
        // In a union a number is an index test, so -1 matches nothing.
        {"$.list[-1,0]", 5, "10"},
        {"$.list[@ > 40 || @ < 20]", 9, "10\n50\n60\n70"},
        {"$.list[@ ~ '^[1-3]0$']", 9, "10\n20\n30"},
        {"$.m['a','b']", 5, "1\ntwo"},
        {"$.m['b','a']", 5, "1\ntwo"},
        {"$.m.*", 2, "1\ntwo"},
        {"$.m.c[*]", 5, "1"},
        {"$.m[@ ~ 'two']", 5, "two"},
        {"$.disks[@.size > 100].name", 5, "sda\nSDB"},
        {"$.disks[@.size >= 100].name", 5, "sda\nSDB\nhdd"},
        {"$.disks[@.size = 100 && @.name = 'hdd'].size", 5, "100"},
        {"$.disks[@.size != 100].name", 5, "sda\nSDB"},
        {"$.disks[!(@.size > 100)].name", 5, "sdc\nhdd\nsde"},
        {"$.disks[@.name ~ /^sd/].name", 5, "sda\nsdc\nsde"},
        {"$.disks[@.name ~ /^sd/i].name", 5, "sda\nSDB\nsdc\nsde"},
        {"$.disks[/^h/ ~ @.name].name", 5, "hdd"},
        {"$.disks[@.name ~ /^(sd|hd)[ad]$/e].name", 5, "sda\nhdd"},
        {"$.disks[@.name ~ /(/e].name", 5, kNone},
        {"$.disks[@.name > 'sd'].name", 5, "sda\nsdc\nsde"},
        {"$.disks[@.name = \"sda\"].size", 5, "200"},
        {"$.disks[$.t = true && @.size < 150].name", 5, "hdd"},
        {"$.disks[$.nope].name", 5, kNone},
        {"$.disks[@.size].name", 1, "sda"},
        {"$.f[@ = true]", 5, "true"},
        {"$.f[@ = 1]", 5, "1"},
        {"$.f[@ = 'true']", 5, "true"},
        {"$.f[@ ~ 'true']", 5, "true\ntrue"},
        {"$.t", 1, "true"},
        {"$.n", 1, ""},
        {"$.nl[*]", 5, "5"},
        {"$.nope", 1, kNone},
        {"$.a.b.c", 1, kNone},
        {"$.list.a", 1, kNone},
        {"$.a[0]", 1, kNone},
        {"@.a.b", 1, "1"},
    };
    doc_t d;
    ASSERT_NE(d.v, nullptr);
    for (const row &r : rows) {
        bool got;
        std::string s = filter(d.v, r.expr, r.limit, &got);
        if (r.want == kNone)
            EXPECT_FALSE(got) << r.expr << " gave [" << s << "]";
        else
            EXPECT_TRUE(got && s == r.want) << r.expr << " gave [" << s << "]";
    }
}

TEST(JsonPath, WholeDocumentAndContainersAreJsonValues)
{
    doc_t d;
    for (const char *expr : {"$", "@", "$.m", "$.list"}) {
        bool got;
        std::string s = filter(d.v, expr, 1, &got);
        ASSERT_TRUE(got) << expr;
        json_object *back = parse_json(s.c_str(), nullptr);
        json_object *want = d.v;
        if (expr[1] == '.')
            json_object_object_get_ex(d.v, expr + 2, &want);
        EXPECT_TRUE(json_object_equal(back, want)) << expr << ": " << s;
        json_object_put(back);
    }
}

TEST(JsonPath, MatchReportsEveryValueInOrderAndReturnsTheFirst)
{
    doc_t d;
    jp_state_t *st = jp_parse("$.disks[*].size");
    ASSERT_TRUE(st && st->path);
    std::string seen;
    auto cb = [](json_object *v, void *priv) {
        *static_cast<std::string *>(priv) += json_object_to_json_string(v) + std::string(";");
    };
    json_object *first = jp_match(st->path, d.v, cb, &seen);
    EXPECT_EQ(seen, "200;150;100.5;100;\"300\";");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(json_object_get_int(first), 200);
    EXPECT_EQ(jp_match(st->path, d.v, nullptr, nullptr), first);
    jp_free(st);
}

u32 bits(std::initializer_list<int> toks)
{
    u32 b = 0;
    for (int t : toks)
        b |= 1u << t;
    return b;
}

TEST(JsonPath, ParseErrorsGiveCodeAndOffset)
{
    const u32 unary = bits({JP_T_BOOL, JP_T_NUMBER, JP_T_STRING, JP_T_REGEXP, JP_T_WILDCARD,
                            JP_T_POPEN, JP_T_NOT, JP_T_ROOT, JP_T_THIS});
    const u32 after_operand =
        bits({JP_T_EQ, JP_T_NE, JP_T_GT, JP_T_GE, JP_T_LT, JP_T_LE, JP_T_MATCH, JP_T_AND, JP_T_OR});
    const std::string label128(128, 'a'), text128(128, 'q');
    struct row {
        std::string expr;
        int code;
        int pos;
    } rows[] = {
        {"$.a['b", JP_ERR_UNTERMINATED, 4},
        {"$.a[/x", JP_ERR_UNTERMINATED, 4},
        {"$['b\\", JP_ERR_UNTERMINATED, 2},
        {"$.x" + label128, JP_ERR_TOO_LONG, 2 + 127},
        {"$['" + text128 + "']", JP_ERR_TOO_LONG, 3 + 127},
        {"$.a#", JP_ERR_CHAR, 3},
        {"$.a | $.b", JP_ERR_CHAR, 4},
        {"$[-]", JP_ERR_INVALID, 2},
        {"$['\\xZZ']", JP_ERR_INVALID, 3},
        {"$['\\x4']", JP_ERR_INVALID, 3},
        {"$['\\u12G4']", JP_ERR_INVALID, 3},
        {"$['\\400']", JP_ERR_INVALID, 3},
        {"$[99999999999999999999]", JP_ERR_INVALID, 2},
        {"", (int)bits({JP_T_LABEL, JP_T_ROOT, JP_T_THIS}), 0},
        {"a.b", (int)bits({JP_T_EQ}), 1},
        {"x = y", (int)bits({JP_T_ROOT, JP_T_THIS}), 4},
        {"$[@.a == 1]", (int)unary, 7},
        {"$[a]", (int)unary, 2},
        {"$[]", (int)unary, 2},
        {"$.[0]", (int)bits({JP_T_LABEL, JP_T_WILDCARD}), 2},
        {"$.true", (int)bits({JP_T_LABEL, JP_T_WILDCARD}), 2},
        {"$.a.b ]", (int)bits({JP_T_DOT, JP_T_BROPEN, JP_T_EOF}), 6},
        {"$[(1,2)]", (int)(after_operand | bits({JP_T_PCLOSE})), 4},
        {"$[1 2]", (int)(after_operand | bits({JP_T_UNION, JP_T_BRCLOSE})), 4},
        {"$[@.a = 1 = 2]", (int)bits({JP_T_AND, JP_T_OR, JP_T_UNION, JP_T_BRCLOSE}), 10},
    };
    for (const row &r : rows) {
        jp_state_t *st = jp_parse(r.expr.c_str());
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->error_code, r.code) << r.expr;
        EXPECT_EQ(st->error_pos, r.pos) << r.expr;
        EXPECT_EQ(st->path, nullptr) << r.expr;
        jp_free(st);
    }
}

TEST(JsonPath, DeepNestingIsRefusedNotRecursedInto)
{
    // Brackets inside brackets: $[@[@[*]]] is three deep.
    auto brackets = [](int n) {
        std::string e = "$";
        for (int i = 1; i < n; i++)
            e += "[@";
        return e + "[*]" + std::string((size_t)n - 1, ']');
    };
    const std::string ok_depth = brackets(JP_DEPTH_MAX);
    jp_state_t *st = jp_parse(ok_depth.c_str());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->error_code, 0);
    jp_free(st);
    const std::string too_deep[] = {
        brackets(JP_DEPTH_MAX + 1),
        brackets(100000),
        "$[" + std::string(100000, '!') + "1]",
        "$[" + std::string(100000, '(') + "1" + std::string(100000, ')') + "]",
    };
    for (const std::string &e : too_deep) {
        st = jp_parse(e.c_str());
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->error_code, JP_ERR_DEPTH) << e.substr(0, 8);
        jp_free(st);
    }
    // Long flat lists and chains stay flat in the tree and on the stack.
    std::string wide = "$[0";
    for (int i = 1; i < 20000; i++)
        wide += "," + std::to_string(i);
    wide += "]";
    std::string chain = "$";
    for (int i = 0; i < 20000; i++)
        chain += ".a";
    doc_t d;
    for (const std::string *e : {&wide, &chain}) {
        st = jp_parse(e->c_str());
        ASSERT_TRUE(st && st->path);
        (void)jp_match(st->path, d.v, nullptr, nullptr);
        jp_free(st);
    }
}

TEST(JsonPath, FilterLogsParseErrors)
{
    doc_t d;
    LogCapture cap;
    EXPECT_EQ(filter_json(d.v, "$.a#", 1), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "jsonpath", "jp_parse error_code=-4\n"));
    EXPECT_EQ(filter_json(d.v, "$[@.a == 1]", 1), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "jsonpath", "jp_parse error_code="));
}

TEST(JsonPath, LexerTokens)
{
    struct row {
        const char *in;
        int tok;
        std::string text;
        int64_t num;
        int end;
    } rows[] = {
        {"'\\a\\b\\e\\f\\n\\r\\t\\v'", JP_T_STRING, "\x07\x08\x1b\x0c\x0a\x0d\x09\x0b", 0, 18},
        {"'\\u00e9\\u20ac\\u0000x'", JP_T_STRING, "\xc3\xa9\xe2\x82\xacx", 0, 21},
        {"'\\x41\\101\\7\\q\\''", JP_T_STRING, "AA\x07q'", 0, 16},
        {"\"it's\"", JP_T_STRING, "it's", 0, 6},
        {"/a\\.b\\/c/ise", JP_T_REGEXP, "a\\.b\\/c", REG_NOSUB | REG_ICASE | REG_EXTENDED, 12},
        {"/x/q", JP_T_REGEXP, "x", REG_NEWLINE | REG_NOSUB, 3},
        {"/\\n/", JP_T_REGEXP, "\n", REG_NEWLINE | REG_NOSUB, 4},
        {"  \t\n_a9", JP_T_LABEL, "_a9", 0, 7},
        {"true", JP_T_BOOL, "true", 1, 4},
        {"false.", JP_T_BOOL, "false", 0, 5},
        {"truex", JP_T_LABEL, "truex", 0, 5},
        {"-42]", JP_T_NUMBER, "", -42, 3},
        {"-9223372036854775808", JP_T_NUMBER, "", INT64_MIN, 20},
        {"<=", JP_T_LE, "", 0, 2},
        {">=", JP_T_GE, "", 0, 2},
        {"!=", JP_T_NE, "", 0, 2},
        {"&&", JP_T_AND, "", 0, 2},
        {"||", JP_T_OR, "", 0, 2},
        {"==", JP_T_EQ, "", 0, 1},
        {"!x", JP_T_NOT, "", 0, 1},
        {"~", JP_T_MATCH, "", 0, 1},
        {"", JP_T_EOF, "", 0, 0},
        {"&", JP_ERR_CHAR, "", 0, 0},
        {"9223372036854775808", JP_ERR_INVALID, "", 0, 0},
    };
    for (const row &r : rows) {
        char text[JP_TEXT_MAX + 1];
        int len = -1, pos = 0;
        int64_t num = -1;
        int tok = jp_get_token(r.in, &pos, text, &len, &num);
        EXPECT_EQ(tok, r.tok) << r.in;
        EXPECT_EQ(pos, r.end) << r.in;
        if (tok < 0)
            continue;
        EXPECT_EQ(std::string(text, (size_t)len), r.text) << r.in;
        EXPECT_EQ(num, r.num) << r.in;
    }
    // Exactly the longest label and text are accepted.
    for (const std::string &in : {std::string(127, 'L'), "'" + std::string(127, 'q') + "'"}) {
        char text[JP_TEXT_MAX + 1];
        int len, pos = 0;
        int64_t num;
        EXPECT_GT(jp_get_token(in.c_str(), &pos, text, &len, &num), 0);
        EXPECT_EQ(len, 127);
    }
}

} // namespace
