// The file attribute text that other services send to set a file's
// attributes: exactly eight tab-separated fields of fixed types, or a
// refusal that leaves the record alone.
#include <gtest/gtest.h>

#include <memory>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_file/sd_stat.h"
#include "support/log_capture.h"

namespace
{

struct attr_case {
    const char *what;
    const char *text;
    bool ok;
    os_file_attr_t want; // link_target, type, mode, mode2, uid, gid, atime, mtime, ctime
};

TEST(SdStat, AttributeTextHasEightTypedFields)
{
    const attr_case cases[] = {
        {"plain folder",
         "1\t1ed\t0\t64\t64\t64\t0\t0",
         true,
         {nullptr, 1, 0x1ed, 0, 0, 0, 100, 100, 100}},
        {"distinct times, link with second mode",
         "2306\tFFFFFFFF\t20\t1\t7fffffffffffffff\t2\t"
         "4294967295\t1000",
         true,
         {nullptr, 0x902, 0xffffffffu, 0x20, 0xffffffffu, 1000, 2, 0x7fffffffffffffffull, 1}},
        {"seven fields", "1\t1ed\t0\t64\t64\t64\t0", false, {}},
        {"nine fields", "1\t1ed\t0\t64\t64\t64\t0\t0\t0", false, {}},
        {"empty field", "1\t\t0\t64\t64\t64\t0\t0", false, {}},
        {"mode not hexadecimal", "1\t1zz\t0\t64\t64\t64\t0\t0", false, {}},
        {"type not decimal", "0x1\t1ed\t0\t64\t64\t64\t0\t0", false, {}},
        {"owner above 32 bits", "1\t1ed\t0\t64\t64\t64\t4294967296\t0", false, {}},
        {"blanks as separators", "1 1ed 0 64 64 64 0 0", false, {}},
        {"empty text", "", false, {}},
    };
    for (const attr_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = std::make_unique<sd_ctx_t>();
        os_file_attr_t attr;
        memset(&attr, 0x5a, sizeof(attr));
        const os_file_attr_t before = attr;
        LogCapture log;
        const int r = sd_scanf_file_set_stat(ctx.get(), &attr, c.text);
        if (c.ok) {
            EXPECT_EQ(r, 8);
            EXPECT_EQ(ctx->err.code, 0);
            EXPECT_EQ(attr.link_target, before.link_target); // not part of the text
            EXPECT_EQ(attr.type, c.want.type);
            EXPECT_EQ(attr.mode, c.want.mode);
            EXPECT_EQ(attr.mode2, c.want.mode2);
            EXPECT_EQ(attr.uid, c.want.uid);
            EXPECT_EQ(attr.gid, c.want.gid);
            EXPECT_EQ(attr.atime, c.want.atime);
            EXPECT_EQ(attr.mtime, c.want.mtime);
            EXPECT_EQ(attr.ctime, c.want.ctime);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(ctx->err.code, VERR_INVALID_PARAMETER);
            EXPECT_STREQ(verror_msg(&ctx->err), "Invalid parameter.");
            EXPECT_EQ(memcmp(&attr, &before, sizeof(attr)), 0) << "a refused text changes nothing";
            EXPECT_TRUE(log.contains(LOG_ERR, "", "error: ret!=8"));
        }
    }
}

} // namespace
