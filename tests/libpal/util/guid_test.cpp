#include "libpal/utils/guid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "libpal/utils/pl_rand.h"

namespace
{

std::string fmt(const u8 *bytes)
{
    char out[PL_GUID_MAX_STR];
    EXPECT_EQ(guid_fmt_str(bytes, out, sizeof(out)), out);
    return out;
}

// Python's uuid module prints the same grouping of the bytes in order.
std::vector<std::string> python_guid_texts(const std::vector<std::string> &hex)
{
    std::string cmd = "python3 -c 'import sys,uuid\nfor h in sys.argv[1:]: "
                      "print(\"{\" + str(uuid.UUID(hex=h)).upper() + \"}\")'";
    for (const auto &h : hex)
        cmd += " " + h;
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return lines;
    char buf[128];
    while (fgets(buf, sizeof(buf), p)) {
        std::string s(buf);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        lines.push_back(s);
    }
    pclose(p);
    return lines;
}

} // namespace

TEST(Guid, TextOfGivenBytes)
{
    struct {
        u8 bytes[16];
        const char *text;
    } cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
          0xFF},
         "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
        {{}, "{00000000-0000-0000-0000-000000000000}"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF},
         "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        {{0x01, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
         "{01000000-0002-0000-0000-000000000080}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fmt(c.bytes), c.text);
}

TEST(Guid, TextMatchesPythonUuid)
{
    std::vector<std::string> hex;
    std::vector<std::string> ours;
    for (int k = 0; k < 64; k++) {
        pl_guid_t g;
        guid_get_buf(g.bytes, sizeof(g.bytes));
        char h[33];
        for (int i = 0; i < 16; i++)
            snprintf(h + 2 * i, 3, "%02x", g.bytes[i]);
        hex.push_back(h);
        ours.push_back(fmt(g.bytes));
    }
    std::vector<std::string> ref = python_guid_texts(hex);
    if (ref.empty())
        GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(ours, ref);
}

TEST(Guid, NewGuidsDifferWithinOneSecond)
{
    char a[PL_GUID_MAX_STR], b[PL_GUID_MAX_STR];
    ASSERT_EQ(guid_get_str(a, sizeof(a)), a);
    ASSERT_EQ(guid_get_str(b, sizeof(b)), b);
    EXPECT_STRNE(a, b);
    std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_EQ(strlen(a), 38u);

    // Reseeding the clock-seeded generators does not make GUIDs repeat.
    std::set<std::string> seen;
    for (int k = 0; k < 2000; k++) {
        srand(1);
        pl_xorshift32_seed(1);
        pl_guid_t g;
        guid_get_buf(g.bytes, sizeof(g.bytes));
        seen.insert(std::string(reinterpret_cast<char *>(g.bytes), 16));
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(GuidDeathTest, CallerContracts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    u8 buf[32];
    char out[64];
    EXPECT_DEATH(guid_get_buf(buf, 15), "len==16");
    EXPECT_DEATH(guid_fmt_str(buf, out, PL_GUID_MAX_STR - 1), "len>=PL_GUID_MAX_STR");
    EXPECT_DEATH(guid_get_str(out, 39), "len>=PL_GUID_MAX_STR");
}
