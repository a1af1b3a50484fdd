// Compressors: opening by name and id, the bound, the scratch buffer, the
// bounds on a peer's plain length, and lz4 blocks checked both ways against
// python3's lz4.block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/mem_util.h"
#include "libpack/mixed_data.h"
#include "libpack/zcomp.h"
#include "support/spawn.h"
#include "support/test_util.h"

using namespace pack_test;

namespace
{

std::string random_bytes(size_t n)
{
    std::string s(n, '\0');
    uint64_t x = 88172645463325252ull;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

struct zc_guard {
    zcomp_t zc{};
    ~zc_guard() { zcomp_close_ex(&zc); }
};

TEST(Zcomp, Bound)
{
    const struct {
        u32 n, bound;
    } cases[] = {
        {0, 16},
        {1, 17},
        {255, 272},
        {4096, 4096 + 16 + 16},
        {0x7E000000, 0x7E000000 + 0x7E000000 / 255 + 16},
        {0x7E000001, 0},
        {0xFFFFFFFF, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zcomp_bound(c.n), c.bound) << c.n;
}

TEST(Zcomp, OpenByNameOrId)
{
    const struct {
        const char *name;
        u32 id;
        int ret;
        u32 id_after;
    } cases[] = {
        {"lz4", 0, 0, ZCOMP_ID_LZ4}, {"none", 1, 0, ZCOMP_ID_NONE},
        {"", 0, 0, ZCOMP_ID_NONE},   {"", 1, 0, ZCOMP_ID_LZ4},
        {"LZ4", 0, -1, 0},           {"lz", 1, -1, 1},
        {"lz4 ", 0, -1, 0},          {"", 2, -1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name [") + c.name + "] id " + std::to_string(c.id));
        zc_guard g;
        strcpy(g.zc.name, c.name);
        g.zc.id = c.id;
        ASSERT_EQ(zcomp_open_ex(&g.zc), c.ret);
        EXPECT_EQ(g.zc.id, c.id_after);
        char out[64];
        if (c.ret == 0) {
            EXPECT_GT(sdcomp_pack(&g.zc, "abc", 3, out, sizeof(out)), 0);
        } else {
            // A context that failed to open stays closed.
            EXPECT_EQ(g.zc.obj, nullptr);
            EXPECT_EQ(sdcomp_pack(&g.zc, "abc", 3, out, sizeof(out)), -1);
            EXPECT_EQ(sdcomp_unpack(&g.zc, "abc", 3, out, sizeof(out)), -1);
            void *p = nullptr;
            EXPECT_EQ(zcomp_unpack2_ex(&g.zc, "abc", 3, &p, 3), -1);
        }
    }
    // A full name field without its NUL matches nothing and reads nothing past it.
    zc_guard g;
    memset(g.zc.name, 'n', sizeof(g.zc.name));
    EXPECT_EQ(zcomp_open_ex(&g.zc), -1);
}

TEST(Zcomp, ReopenReplacesAndCloseIsRepeatable)
{
    zc_guard g;
    strcpy(g.zc.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&g.zc), 0);
    ASSERT_NE(zcomp_alloc_align_pagesize(&g.zc, 100), nullptr);
    strcpy(g.zc.name, "none");
    ASSERT_EQ(zcomp_open_ex(&g.zc), 0);
    EXPECT_EQ(g.zc.id, u32(ZCOMP_ID_NONE));
    EXPECT_EQ(zcomp_close_ex(&g.zc), 0);
    EXPECT_EQ(g.zc.scratch_size, 0u);
    EXPECT_EQ(zcomp_close_ex(&g.zc), 0);
    EXPECT_EQ(sdcomp_unpack(&g.zc, "abc", 3, g.zc.name, 3), -1);
}

TEST(Zcomp, NoneCopiesOnlyWhatFits)
{
    zc_guard g;
    ASSERT_EQ(zcomp_open_ex(&g.zc), 0);
    char dst[8];
    memset(dst, '#', sizeof(dst));
    EXPECT_EQ(sdcomp_unpack(&g.zc, "0123456789", 10, dst, 8), -1);
    EXPECT_EQ(std::string(dst, 8), "########");
    EXPECT_EQ(sdcomp_pack(&g.zc, "0123456789", 10, dst, 8), -1);
    EXPECT_EQ(sdcomp_pack(&g.zc, "01234567", 8, dst, 8), 8);
    EXPECT_EQ(std::string(dst, 8), "01234567");
    EXPECT_EQ(sdcomp_pack(&g.zc, "", 0, dst, 0), 0);
}

TEST(Zcomp, ScratchBufferOnlyGrows)
{
    zc_guard g;
    u8 *a = static_cast<u8 *>(zcomp_alloc_align_pagesize(&g.zc, 10000));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % static_cast<uintptr_t>(g_mem_pagesize), 0u);
    EXPECT_EQ(a[0], 0);
    a[0] = 1;
    EXPECT_EQ(zcomp_alloc_align_pagesize(&g.zc, 5000), a);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(g.zc.scratch_size, 10000u);
    u8 *b = static_cast<u8 *>(zcomp_alloc_align_pagesize(&g.zc, 10001));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g.zc.scratch_size, 10001u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % static_cast<uintptr_t>(g_mem_pagesize), 0u);
}

TEST(Zcomp, TrimFreesOnlyAScratchBufferAboveWhatIsKept)
{
    zc_guard g;
    ASSERT_NE(zcomp_alloc_align_pagesize(&g.zc, 10000), nullptr);
    zcomp_scratch_trim(&g.zc, 10000);
    EXPECT_EQ(g.zc.scratch_size, 10000u);
    zcomp_scratch_trim(&g.zc, 9999);
    EXPECT_EQ(g.zc.scratch, nullptr);
    EXPECT_EQ(g.zc.scratch_size, 0u);
    zcomp_scratch_trim(&g.zc, 0); // nothing held: nothing to do
    EXPECT_NE(zcomp_alloc_align_pagesize(&g.zc, 100), nullptr);
}

TEST(Zcomp, Lz4IntoTooSmallADestinationGivesZero)
{
    zc_guard g;
    strcpy(g.zc.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&g.zc), 0);
    const std::string plain = mixed_data(4096, 7);
    std::vector<char> dst(zcomp_bound(4096));
    const int packed = sdcomp_pack(&g.zc, plain.data(), 4096, dst.data(), u32(dst.size()));
    ASSERT_GT(packed, 0);
    EXPECT_EQ(sdcomp_pack(&g.zc, plain.data(), 4096, dst.data(), u32(packed - 1)), 0);
    // Corrupt or cut input gives a negative result, never bytes past the
    // capacity.
    std::vector<char> out(4096 + 64, 'Z');
    EXPECT_LT(sdcomp_unpack(&g.zc, dst.data(), u32(packed - 3), out.data(), 4096), 0);
    EXPECT_EQ(std::string(out.data() + 4096, 64), std::string(64, 'Z'));
}

// The plain length of a write comes from the peer: it must come out exactly,
// and nothing is sized by a length that the packed bytes cannot give.
TEST(Zcomp, Unpack2BoundsAndExactLength)
{
    for (const char *name : {"none", "lz4"}) {
        SCOPED_TRACE(name);
        zc_guard g;
        strcpy(g.zc.name, name);
        ASSERT_EQ(zcomp_open_ex(&g.zc), 0);
        const std::string plain = mixed_data(4095, 3);
        std::vector<char> packed(zcomp_bound(4095));
        const int n = sdcomp_pack(&g.zc, plain.data(), 4095, packed.data(), u32(packed.size()));
        ASSERT_GT(n, 0);
        void *out = nullptr;
        EXPECT_EQ(zcomp_unpack2_ex(&g.zc, packed.data(), u32(n), &out, 4096), -1);
        EXPECT_EQ(zcomp_unpack2_ex(&g.zc, packed.data(), u32(n), &out, 4094), -1);
        ASSERT_EQ(zcomp_unpack2_ex(&g.zc, packed.data(), u32(n), &out, 4095), 0);
        EXPECT_EQ(std::string(static_cast<char *>(out), 4095), plain);
        EXPECT_EQ(out, g.zc.scratch);

        // Lengths that no packed input of this size can give are refused
        // before the scratch buffer is sized by them.
        zc_guard fresh;
        strcpy(fresh.zc.name, name);
        ASSERT_EQ(zcomp_open_ex(&fresh.zc), 0);
        const u32 beyond = std::string(name) == "none" ? u32(n) + 1 : u32(n) * 255 + 1;
        EXPECT_EQ(zcomp_unpack2_ex(&fresh.zc, packed.data(), u32(n), &out, beyond), -1);
        EXPECT_EQ(zcomp_unpack2_ex(&fresh.zc, packed.data(), u32(n), &out, 0xFFFFFFFF), -1);
        EXPECT_EQ(fresh.zc.scratch, nullptr);
        EXPECT_EQ(fresh.zc.scratch_size, 0u);
    }
}

TEST(Zcomp, Unpack2RefusesAboveTheNamedLimit)
{
    // The most compressible input: its plain length is within the ratio
    // bound, so only the named limit refuses it.
    zc_guard g;
    strcpy(g.zc.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&g.zc), 0);
    const u32 big = ZCOMP_UNPACK_MAX + 4096;
    std::vector<char> zeros(big, 0);
    std::vector<char> packed(zcomp_bound(big));
    const int n = sdcomp_pack(&g.zc, zeros.data(), big, packed.data(), u32(packed.size()));
    ASSERT_GT(n, 0);
    ASSERT_LE(u64(big), u64(n) * 255);
    void *out = nullptr;
    EXPECT_EQ(zcomp_unpack2_ex(&g.zc, packed.data(), u32(n), &out, big), -1);
    EXPECT_EQ(g.zc.scratch, nullptr);
    // The same at the limit comes through.
    const int m =
        sdcomp_pack(&g.zc, zeros.data(), ZCOMP_UNPACK_MAX, packed.data(), u32(packed.size()));
    ASSERT_GT(m, 0);
    ASSERT_EQ(zcomp_unpack2_ex(&g.zc, packed.data(), u32(m), &out, ZCOMP_UNPACK_MAX), 0);
    EXPECT_EQ(memcmp(out, zeros.data(), ZCOMP_UNPACK_MAX), 0);
}

// lz4 blocks agree with python3's lz4.block both ways, for a table of inputs.
TEST(Zcomp, Lz4AgreesWithPythonLz4Block)
{
    struct lz_case {
        const char *label;
        std::string plain;
    };
    const std::vector<lz_case> cases = {
        {"empty", ""},
        {"one byte", "a"},
        {"text", std::string(4000, 'x') + "the end"},
        {"mixed 1 MiB and a bit", mixed_data((1u << 20) + 123, 11)},
        {"random", random_bytes(70000)},
        {"zeros 8 MiB", std::string(8u << 20, '\0')},
    };
    kp_test::TempDir dir("zcomp");
    zc_guard g;
    strcpy(g.zc.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&g.zc), 0);
    std::vector<std::string> args = {
        "/usr/bin/python3", "-c",
        "import lz4.block as b, sys\n"
        "d = sys.argv[1]\n"
        "for i in range(int(sys.argv[2])):\n"
        "    p = open('%s/%d.plain' % (d, i), 'rb').read()\n"
        "    c = open('%s/%d.ours' % (d, i), 'rb').read()\n"
        "    if b.decompress(c, uncompressed_size=len(p)) != p:\n"
        "        print('case %d: our block decodes to other bytes' % i)\n"
        "    open('%s/%d.theirs' % (d, i), 'wb').write(b.compress(p, store_size=False))\n"
        "print('done')\n",
        dir.path(), std::to_string(cases.size())};
    for (size_t i = 0; i < cases.size(); i++) {
        const std::string &p = cases[i].plain;
        std::vector<char> packed(zcomp_bound(u32(p.size())));
        const int n =
            sdcomp_pack(&g.zc, p.data(), u32(p.size()), packed.data(), u32(packed.size()));
        ASSERT_GT(n, 0) << cases[i].label;
        ASSERT_TRUE(kp_test::write_file(dir / (std::to_string(i) + ".plain"), p));
        ASSERT_TRUE(kp_test::write_file(dir / (std::to_string(i) + ".ours"),
                                        std::string(packed.data(), size_t(n))));
    }
    const kp_test::run_result_t r = kp_test::run(args);
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(r.out, "done\n");
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].label);
        const std::string &p = cases[i].plain;
        const std::string theirs = kp_test::read_file(dir / (std::to_string(i) + ".theirs"));
        ASSERT_FALSE(theirs.empty());
        void *out = nullptr;
        ASSERT_EQ(zcomp_unpack2_ex(&g.zc, theirs.data(), u32(theirs.size()), &out, u32(p.size())),
                  0);
        EXPECT_TRUE(p.empty() || memcmp(out, p.data(), p.size()) == 0);
    }
}

} // namespace
