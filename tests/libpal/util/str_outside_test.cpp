// Text from outside (a peer, a file, a URL) that a string function refuses
// gives exactly one log line at the level its message says, and no stack
// dump: the dump would be a second error line.
#include <gtest/gtest.h>

#include <string>

#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_token.h"
#include "support/log_capture.h"

TEST(StrOutsideText, OneRefusalOneLine)
{
    static const std::string digits(5000, '7');
    static const std::string deep = [] {
        std::string p;
        for (int i = 0; i < 300; i++)
            p += "/a";
        return p;
    }();
    struct {
        const char *name;
        void (*run)();
        u32 level;
        const char *line;
    } rows[] = {
        {"atoi overflow", [] { (void)str_atoi("99999999999"); }, LOG_ERR, "overflow [99999999999]"},
        {"atoll overflow", [] { (void)str_atoll("-9223372036854775809"); }, LOG_ERR,
         "overflow [-9223372036854775809]"},
        {"ato8u overlimit", [] { (void)str_ato8u("1005"); }, LOG_ERR, "overlimit [1005]"},
        {"ato32x overlimit", [] { (void)str_ato32x("100000000"); }, LOG_ERR,
         "overlimit [100000000]"},
        {"atoi too long", [] { (void)str_atoi(digits.c_str()); }, LOG_ERR, "overflow [7777"},
        {"ato64u NULL", [] { (void)str_ato64u(nullptr); }, LOG_ERR, "expr[s!=NULL]"},
        {"atoi bad char", [] { (void)str_atoi("12a"); }, LOG_WARN, "illegal char [12a]"},
        {"base64 decode",
         [] {
             u8 out[8];
             (void)str_base64_decode("YW*j", out, sizeof(out));
         },
         LOG_ERR, "invalid chr=0x2a"},
        {"base64 decode_buf",
         [] {
             char out[8];
             str_base64_decode_buf("YW\nJj", out, sizeof(out));
         },
         LOG_ERR, "invalid chr=0xa"},
        {"unescape unknown",
         [] {
             char out[16];
             str_unescape_cstr_buf("a\\qb", out, sizeof(out), nullptr);
         },
         LOG_ERR, "unknown escape sequence"},
        {"unescape too long",
         [] {
             char out[4];
             str_unescape_cstr_buf("abcdefgh", out, sizeof(out), nullptr);
         },
         LOG_ERR, "too small"},
        {"kv item too long",
         [] {
             char out[8];
             std::string list = "a=" + std::string(9000, 'x') + ",b=1";
             (void)str_kv_get(list.c_str(), ",", "b", out, sizeof(out));
         },
         LOG_ERR, "item of 9002 characters"},
        {"token too long",
         [] {
             char out[4];
             (void)str_ctok("abcdef,g", ",", out, sizeof(out));
         },
         LOG_ERR, "need_len=7 req_len=4"},
        {"number literal",
         [] {
             value2_t v;
             str_parse_all_number_imp(&v, "08", 10, 1);
         },
         LOG_ERR, "[08] invalid digit"},
        {"bool word too long", [] { (void)str_bool_parse("availablexxxxxxx"); }, LOG_ERR,
         "buf_size=16 need_size=17 head=[availablexxxxxx]"},
        {"path too deep",
         [] {
             char out[PATH_BUF_SIZE];
             (void)path_resolve(deep.c_str(), "/", out, sizeof(out));
         },
         LOG_ERR, "path_normalize_imp"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture cap;
        r.run();
        ASSERT_EQ(cap.size(), 1u) << cap.dump();
        EXPECT_TRUE(cap.contains(r.level, "pal", r.line)) << cap.dump();
    }
}
