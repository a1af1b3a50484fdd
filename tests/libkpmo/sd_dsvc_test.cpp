// Data services of the real server through the project's client: digests
// against the system's own tools over the same ranges, resumption from state
// texts, byte counts, pattern writes, batched transfers, the bounds a
// request meets before anything is allocated, and cut connections and
// time-outs in the middle of a hash.
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_server.h"
#include "drop_proxy.h"
#include "libkpmo/client/sd_client.h"
#include "libkpmo/cmd_ioctl/sd_dsvc.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/wire/sd_codes.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/value/dvar.h"

namespace
{

using kp_test::sh_out;

constexpr u32 SHORT_TIMEOUT = 19901; // stand-in: the session's hashing time-out becomes 1 ms

int short_timeout(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    ctx->hash_timeout = 1;
    return 0;
}

using kp_test::bytes;
using kp_test::hex;

class Dsvc : public kp_test::CliServerTest
{
  protected:
    Dsvc() : CliServerTest("dsvc") {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        serve(
            sd_ns_op_t{SHORT_TIMEOUT, "short_timeout", SD_NS_IOCTL2, SD_RIGHT_NONE, short_timeout});
        start_server();
        ASSERT_FALSE(HasFatalFailure());
        sd_dsvc_limits_get(&saved_);
        conn_ = connect(port());
        ASSERT_NE(conn_, nullptr) << verror_msg(&err_);
    }
    void TearDown() override
    {
        for (kpmo_cli_file_t *f : files_)
            kpmo_cli_close(f);
        if (conn_ != nullptr)
            kpmo_cli_exit(conn_);
        kpmo_stop_server();
        sd_dsvc_limits_set(&saved_);
        CliServerTest::TearDown();
    }
    kpmo_cli_ctx_t *connect(int at, const std::string &query = "")
    {
        return kpmo_cli_connect(url_at(at, false, query).c_str(), nullptr, &err_);
    }
    kpmo_cli_file_t *open(const std::string &name, const std::string &content,
                          os_pflag_t flags = OS_PF_RW, kpmo_cli_ctx_t *conn = nullptr)
    {
        if (!content.empty() && !kp_test::write_file(dir_ / name, content))
            return nullptr;
        kpmo_cli_file_t *f =
            kpmo_cli_open(conn != nullptr ? conn : conn_, (dir_ / name).c_str(), flags);
        if (f != nullptr && conn == nullptr)
            files_.push_back(f);
        return f;
    }
    // The system tool's digest of [off, off + len) of a scratch file.
    std::string tool(const std::string &cmd, const std::string &name, u64 off, u64 len)
    {
        return sh_out("tail -c +" + std::to_string(off + 1) + " '" + (dir_ / name) +
                      "' | head -c " + std::to_string(len) + " | " + cmd + " | cut -c1-128 | " +
                      "awk '{print $1}'");
    }
    std::string last_error() const { return kpmo_cli_get_last_error(conn_); }

    verror_t err_{};
    kpmo_cli_ctx_t *conn_ = nullptr;
    std::vector<kpmo_cli_file_t *> files_;
    sd_dsvc_limits_t saved_{};
};

const char k_crc32c[] = "/usr/bin/python3 -c \"import sys,crcmod.predefined as p; "
                        "print('%08x' % p.mkCrcFun('crc-32c')(sys.stdin.buffer.read()))\"";

struct form {
    u32 bit;
    u32 size;
    const char *cmd;
};
const form k_forms[] = {
    {FILE_HASH_MD5, 16, "md5sum"},
    {FILE_HASH_SHA1, 20, "sha1sum"},
    {FILE_HASH_SHA256, 32, "sha256sum"},
    {FILE_HASH_SHA512, 64, "sha512sum"},
    {FILE_HASH_SM3, 32, "openssl dgst -sm3 -r"},
    {FILE_HASH_XXH3, 16, "xxhsum -H2"},
    {FILE_HASH_CRC32C, 4, k_crc32c},
};

// Every whole-range form at once, over ranges that start off a block
// boundary and end in a short block, in one or several requests, with and
// without the pool.
TEST_F(Dsvc, DigestsEqualTheSystemTools)
{
    const std::string data = bytes((3 << 20) + 4321, 7);
    kpmo_cli_file_t *f = open("d.bin", data);
    ASSERT_NE(f, nullptr) << last_error();
    u32 all = 0;
    for (const form &fm : k_forms)
        all |= fm.bit;
    const struct {
        u64 off;
        std::vector<u32> pieces; // whole blocks except the last
        u32 block;
        u32 pool;
    } cases[] = {
        {0, {(u32)data.size()}, 1 << 20, 0},
        {777, {65536 * 3, 65536, 1000}, 65536, 0},
        {4096, {1 << 20, 1 << 20, 12345}, 1 << 20, 1},
        {(u64)data.size() - 1, {1}, 4096, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("off=" + std::to_string(c.off) + " pool=" + std::to_string(c.pool));
        ASSERT_EQ(kpmo_cli_hash_init(f, all, c.block, c.pool, nullptr), 0) << last_error();
        u64 at = c.off, total = 0;
        char state[FILE_HASH_CTX_TEXT_SIZE];
        for (u32 len : c.pieces) {
            ASSERT_GT(kpmo_cli_hash_cal(f, at, len, state, sizeof(state)), 0) << last_error();
            at += len;
            total += len;
        }
        for (const form &fm : k_forms) {
            u8 dig[64];
            ASSERT_EQ(kpmo_cli_hash_get(f, fm.bit, dig, fm.size), (int)fm.size) << fm.cmd;
            EXPECT_EQ(hex(dig, fm.size), tool(fm.cmd, "d.bin", c.off, total)) << fm.cmd;
        }
    }
}

// Per-block forms against a python reference: hashlib per block, the
// per-position column sums, CRC-8 (0x07) of each sum most significant byte
// first; and the block list of the last range.
TEST_F(Dsvc, PerBlockDigestsEqualAReference)
{
    const u32 block = 4096;
    const std::string data = bytes(block * 4, 3); // four blocks
    kpmo_cli_file_t *f = open("p.bin", data);
    ASSERT_NE(f, nullptr) << last_error();
    const u32 forms = FILE_HASH_PMD5 | FILE_HASH_PSHA256;
    ASSERT_EQ(kpmo_cli_hash_init(f, forms, block, 1, nullptr), 0) << last_error();
    char state[FILE_HASH_CTX_TEXT_SIZE];
    ASSERT_GT(kpmo_cli_hash_cal(f, 0, (u32)data.size(), state, sizeof(state)), 0) << last_error();
    char blocks[8192];
    ASSERT_GT(kpmo_cli_hash_get2(f, blocks, sizeof(blocks)), 0) << last_error();
    u8 pmd5[16], psha[32];
    ASSERT_EQ(kpmo_cli_hash_get(f, FILE_HASH_PMD5, pmd5, 16), 16) << last_error();
    ASSERT_EQ(kpmo_cli_hash_get(f, FILE_HASH_PSHA256, psha, 32), 32) << last_error();
    const std::string py = "/usr/bin/python3 -c \"\nimport "
                           "hashlib,crcmod\ncrc8=crcmod.mkCrcFun(0x107,initCrc=0,rev=False,"
                           "xorOut=0)\nd=open('" +
                           (dir_ / "p.bin") +
                           "','rb').read()\nout=[]\nfor name,alg in "
                           "(('pmd5',hashlib.md5),('psha256',hashlib.sha256)):\n"
                           " bl=[alg(d[i:i+4096]).digest() for i in range(0,len(d),4096)]\n"
                           " sums=[sum(b[k] for b in bl)&0xffffffff for k in range(len(bl[0]))]\n"
                           " out.append(bytes(crc8(s.to_bytes(4,'big')) for s in sums).hex())\n"
                           " out.append(name+' '+'|'.join(b.hex() for b in bl))\n"
                           "print('\\n'.join(out))\"";
    const std::string want = sh_out(py);
    const std::string got = hex(pmd5, 16) + "\n" + "pmd5 " +
                            std::string(blocks).substr(5, std::string(blocks).find('\n') - 5) +
                            "\n" + hex(psha, 32) + "\n" +
                            std::string(blocks).substr(std::string(blocks).find('\n') + 1);
    EXPECT_EQ(got, want);
    // Four 32-digit digests on the pmd5 line.
    const std::string first = std::string(blocks).substr(0, std::string(blocks).find('\n'));
    EXPECT_EQ(first.size(), 5 + 4 * 32 + 3u) << first;
}

// A hash stopped after its first range and resumed from the state text, on
// the same connection and on a new one, gives the one-shot digests.
TEST_F(Dsvc, ResumedFromTheStateTextEqualsOneShot)
{
    const u32 block = 65536;
    const std::string data = bytes(block * 20 + 999, 11);
    kpmo_cli_file_t *f = open("r.bin", data);
    ASSERT_NE(f, nullptr) << last_error();
    const u32 split = block * 7;
    const u32 sizes[] = {16, 20, 16, 20, 32, 32, 64, 64, 32, 32, 16, 16, 4};
    auto digests = [&](kpmo_cli_file_t *h) {
        std::string all;
        for (u32 i = 0; i < 13; i++) {
            u8 d[64];
            EXPECT_EQ(kpmo_cli_hash_get(h, 1u << i, d, sizes[i]), (int)sizes[i]) << i;
            all += hex(d, sizes[i]) + "\n";
        }
        return all;
    };
    char state[FILE_HASH_CTX_TEXT_SIZE];
    ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_ALL, block, 0, nullptr), 0) << last_error();
    ASSERT_GT(kpmo_cli_hash_cal(f, 0, (u32)data.size(), state, sizeof(state)), 0);
    const std::string one_shot = digests(f);

    for (bool new_conn : {false, true}) {
        SCOPED_TRACE(new_conn ? "new connection" : "same connection");
        ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_ALL, block, 0, nullptr), 0) << last_error();
        ASSERT_GT(kpmo_cli_hash_cal(f, 0, split, state, sizeof(state)), 0) << last_error();
        kpmo_cli_ctx_t *c2 = new_conn ? connect(port()) : nullptr;
        kpmo_cli_file_t *g = new_conn ? open("r.bin", "", OS_PF_RO, c2) : f;
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(kpmo_cli_hash_init(g, FILE_HASH_ALL, block, 0, state), 0)
            << kpmo_cli_get_last_error(g->conn);
        char st2[FILE_HASH_CTX_TEXT_SIZE];
        ASSERT_GT(kpmo_cli_hash_cal(g, split, (u32)data.size() - split, st2, sizeof(st2)), 0);
        EXPECT_EQ(digests(g), one_shot);
        if (new_conn) {
            kpmo_cli_close(g);
            kpmo_cli_exit(c2);
        }
    }
}

TEST_F(Dsvc, HashRefusalsAndTheirReasons)
{
    kpmo_cli_file_t *f = open("e.bin", std::string(8192, 'e'));
    ASSERT_NE(f, nullptr) << last_error();
    u64 mask = 0;
    EXPECT_EQ(kpmo_cli_hash_types(f, &mask), 0x1fff);
    EXPECT_EQ(mask, 0x1fffu);
    char answer[16] = {};
    u32 alen = 0;
    ASSERT_EQ(kpmo_cli_ioctl2(f, KPMO_IOCTL2_HASH_TYPES, "", -1, answer, sizeof(answer), &alen), 0);
    EXPECT_EQ(std::string(answer, alen), std::string("1fff", 5));

    char st[FILE_HASH_CTX_TEXT_SIZE];
    u8 d[16];
    // Nothing before a start.
    EXPECT_LT(kpmo_cli_hash_cal(f, 0, 10, st, sizeof(st)), 0);
    EXPECT_LT(kpmo_cli_hash_get(f, FILE_HASH_MD5, d, 16), 0);
    char blocks[64];
    EXPECT_LT(kpmo_cli_hash_get2(f, blocks, sizeof(blocks)), 0);

    struct {
        const char *text;
        int code;
        const char *msg;
    } bad[] = {
        {"%llx\t0\t4096\t0\t", -37, "unsupported hash, please upgrade kpmo to the latest version"},
        {"%llx\t8192\t4096\t0\t", -37, "unsupported hash"},
        {"%llx\t1\t0\t0\t", -2, ""},         // block 0
        {"%llx\t1\t999999999\t0\t", -2, ""}, // block above the bound
        {"%llx\t1\t4096", -2, ""},           // too few fields
        {"ffff\t1\t4096\t0\t", -4, ""},      // no such handle
    };
    for (const auto &b : bad) {
        char text[128];
        snprintf(text, sizeof(text), b.text, (unsigned long long)f->fd);
        SCOPED_TRACE(text);
        EXPECT_NE(kpmo_cli_ioctl2(f, KPMO_IOCTL2_HASH_INIT, text, -1, answer, 16, &alen), 0);
        EXPECT_EQ(kpmo_cli_get_last_errno(conn_), b.code);
        EXPECT_NE(last_error().find(b.msg), std::string::npos) << last_error();
    }
    // md5 answers 16 bytes; 15 are too few.
    ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_MD5, 4096, 0, nullptr), 0);
    ASSERT_GT(kpmo_cli_hash_cal(f, 0, 8192, st, sizeof(st)), 0);
    EXPECT_LT(kpmo_cli_hash_get(f, FILE_HASH_MD5, d, 15), 0);
    ASSERT_EQ(kpmo_cli_hash_get(f, FILE_HASH_MD5, d, 16), 16);
    EXPECT_EQ(hex(d, 16), tool("md5sum", "e.bin", 0, 8192));
    // A form the context does not have.
    EXPECT_LT(kpmo_cli_hash_get(f, FILE_HASH_SHA1, d, 16), 0);
}

// Handles closed between requests: the context reads through the handle's
// number, so it fails cleanly instead of reaching a freed handle.
TEST_F(Dsvc, AClosedHandleFailsTheNextRange)
{
    kpmo_cli_file_t *f = open("c.bin", bytes(1 << 20, 5));
    ASSERT_NE(f, nullptr);
    char st[FILE_HASH_CTX_TEXT_SIZE];
    ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_SHA256 | FILE_HASH_PSHA1, 65536, 1, nullptr), 0);
    ASSERT_EQ(kpmo_cli_bcount_init(f, 0, 65536, 1, nullptr), 0) << last_error();
    ASSERT_EQ(kpmo_cli_pwritex_init(f, 1, 4096), 0) << last_error();
    ASSERT_GT(kpmo_cli_hash_cal(f, 0, 65536, st, sizeof(st)), 0);
    files_.clear();
    ASSERT_EQ(kpmo_cli_close(f), 0);
    kpmo_cli_file_t *g = open("other.bin", std::string(1 << 20, 'o'));
    ASSERT_NE(g, nullptr);
    // The old file's context must not read the new handle or the freed one.
    EXPECT_LT(kpmo_cli_hash_cal(g, 65536, 65536, st, sizeof(st)), 0);
    EXPECT_LT(kpmo_cli_bcount_cal(g, 0, 65536, st, sizeof(st)), 0);
    char answer[16];
    u32 alen = 0;
    EXPECT_NE(kpmo_cli_ioctl2(g, KPMO_IOCTL2_PWRITEX, "0\t100", -1, answer, 16, &alen), 0);
    EXPECT_EQ(kp_test::read_file(dir_ / "other.bin"), std::string(1 << 20, 'o'));
}

TEST_F(Dsvc, ByteCounts)
{
    kpmo_cli_file_t *z = open("z.bin", std::string(10, '\0'));
    ASSERT_NE(z, nullptr);
    char text[FILE_BCOUNT_TEXT_SIZE];
    ASSERT_EQ(kpmo_cli_bcount_init(z, 0, 0, 0, nullptr), 0) << last_error();
    ASSERT_GT(kpmo_cli_bcount_cal(z, 0, 10, text, sizeof(text)), 0) << last_error();
    std::string want = "a";
    for (int i = 1; i < 256; i++)
        want += ",0";
    EXPECT_EQ(std::string(text), want);

    // Two ranges, resumed once from the counts, against python's Counter.
    const std::string data = bytes(300000, 9);
    kpmo_cli_file_t *f = open("b.bin", data);
    ASSERT_NE(f, nullptr);
    for (int pool : {0, 1}) {
        ASSERT_EQ(kpmo_cli_bcount_init(f, 0, 65536, pool, nullptr), 0) << last_error();
        ASSERT_GT(kpmo_cli_bcount_cal(f, 0, 65536 * 2, text, sizeof(text)), 0) << last_error();
        ASSERT_EQ(kpmo_cli_bcount_init(f, 0, 65536, pool, text), 0) << last_error();
        ASSERT_GT(kpmo_cli_bcount_cal(f, 65536 * 2, 65536 * 2, text, sizeof(text)), 0);
        ASSERT_GT(kpmo_cli_bcount_cal(f, 65536 * 4, 300000 - 65536 * 4, text, sizeof(text)), 0);
        EXPECT_EQ(std::string(text),
                  sh_out("/usr/bin/python3 -c \"import collections; c=collections.Counter(open('" +
                         (dir_ / "b.bin") +
                         "','rb').read()); print(','.join('%x' % c[i] for i in range(256)))\""))
            << "pool=" << pool;
    }
}

TEST_F(Dsvc, PatternWrites)
{
    kpmo_cli_file_t *f = open("w.bin", std::string(20000, 'x'));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kpmo_cli_pwritex_init(f, 0, 4096), 0) << last_error();
    EXPECT_EQ(kpmo_cli_pwritex(f, 0, 10000, 100), 10000) << last_error();
    std::string want(20000, 'x');
    want.replace(100, 10000, std::string(10000, '\0'));
    EXPECT_EQ(kp_test::read_file(dir_ / "w.bin"), want);
    // The answer text itself.
    char answer[32] = {};
    u32 alen = 0;
    ASSERT_EQ(kpmo_cli_ioctl2(f, KPMO_IOCTL2_PWRITEX, "0\t10000", -1, answer, 32, &alen), 0);
    EXPECT_EQ(std::string(answer, alen), std::string("10000", 6));

    ASSERT_EQ(kpmo_cli_pwritex_init(f, 256, 4096), 0) << last_error();
    EXPECT_EQ(kpmo_cli_pwritex(f, 0, 4096 * 4, 0), 4096 * 4);
    const std::string r = kp_test::read_file(dir_ / "w.bin");
    for (int i = 1; i < 4; i++)
        EXPECT_NE(r.substr(0, 4096), r.substr((size_t)i * 4096, 4096)) << i;
    // Patterns that are neither a byte nor random, and blocks out of bounds.
    for (const char *bad : {"%llx\t257\t4096", "%llx\t1\t0", "%llx\t1\t134217728", "%llx\t1"}) {
        char text[64];
        snprintf(text, sizeof(text), bad, (unsigned long long)f->fd);
        EXPECT_NE(kpmo_cli_ioctl2(f, KPMO_IOCTL2_PWRITEX_INIT, text, -1, answer, 32, &alen), 0)
            << text;
    }
}

// Little-endian requests built by hand, as a peer would.
std::string chain_req(u64 base, const std::vector<std::pair<i32, std::string>> &items, bool write,
                      const std::vector<u32> &lens = {})
{
    std::string r(reinterpret_cast<const char *>(&base), 8);
    for (size_t i = 0; i < items.size(); i++) {
        const i32 off = items[i].first;
        const u32 len = write ? (u32)items[i].second.size() : lens[i];
        r.append(reinterpret_cast<const char *>(&off), 4);
        r.append(reinterpret_cast<const char *>(&len), 4);
        if (write)
            r += items[i].second;
    }
    return r;
}

TEST_F(Dsvc, BatchedReadsAndWrites)
{
    const std::string data = bytes(10000, 21);
    kpmo_cli_file_t *f = open("ch.bin", data);
    ASSERT_NE(f, nullptr);
    // Two reads around a base, one at a negative displacement.
    std::string req = chain_req(5000, {{-100, ""}, {200, ""}}, false, {50, 60});
    std::string reply(4096, '\0');
    int n = kpmo_cli_chain_read(f, req.data(), (u32)req.size(), reply.data(), (u32)reply.size());
    ASSERT_EQ(n, 4 + 50 + 4 + 60) << last_error();
    u32 c1 = 0, c2 = 0;
    memcpy(&c1, reply.data(), 4);
    memcpy(&c2, reply.data() + 54, 4);
    EXPECT_EQ(c1, 50u);
    EXPECT_EQ(c2, 60u);
    EXPECT_EQ(reply.substr(4, 50), data.substr(4900, 50));
    EXPECT_EQ(reply.substr(58, 60), data.substr(5200, 60));
    // The first item reaches the end of the file: its short count, no second.
    req = chain_req(9990, {{0, ""}, {-5000, ""}}, false, {100, 10});
    n = kpmo_cli_chain_read(f, req.data(), (u32)req.size(), reply.data(), (u32)reply.size());
    ASSERT_EQ(n, 4 + 10);
    memcpy(&c1, reply.data(), 4);
    EXPECT_EQ(c1, 10u);
    // 12 bytes: a base and half an item.
    req = std::string(12, '\0');
    EXPECT_LT(kpmo_cli_chain_read(f, req.data(), 12, reply.data(), (u32)reply.size()), 0);
    EXPECT_NE(last_error().find("invalid param lbs=4 <8"), std::string::npos) << last_error();
    // Writes: two items, counts back, bytes on disk.
    req = chain_req(1000, {{0, "hello"}, {-1000, "head"}}, true);
    n = kpmo_cli_chain_write(f, req.data(), (u32)req.size(), reply.data(), (u32)reply.size());
    ASSERT_EQ(n, 8) << last_error();
    memcpy(&c1, reply.data(), 4);
    memcpy(&c2, reply.data() + 4, 4);
    EXPECT_EQ(c1, 5u);
    EXPECT_EQ(c2, 4u);
    std::string want = data;
    want.replace(1000, 5, "hello");
    want.replace(0, 4, "head");
    EXPECT_EQ(kp_test::read_file(dir_ / "ch.bin"), want);
    // A write item whose data runs past the request writes nothing of it.
    req = chain_req(0, {{0, "abcdef"}}, true);
    req.resize(req.size() - 2);
    EXPECT_LT(kpmo_cli_chain_write(f, req.data(), (u32)req.size(), reply.data(), 4096), 0);
    EXPECT_EQ(kp_test::read_file(dir_ / "ch.bin"), want);
}

// Limits hold before anything is allocated, and the memory all sessions'
// contexts hold, as the engines count it, is one budget.
TEST_F(Dsvc, BoundsAreCheckedFirst)
{
    kpmo_cli_file_t *f = open("l.bin", bytes(4 << 20, 2));
    ASSERT_NE(f, nullptr);
    // What the server opens for a sha256 context of 64 KiB blocks: before
    // its first range, and with a range of 1 MiB.
    file_hash_param_t hp{};
    hp.flags = FILE_HASH_SHA256;
    hp.block_size = 65536;
    const u64 base = file_hash_mem_need(&hp, 0);
    const u64 need = file_hash_mem_need(&hp, 1 << 20);
    ASSERT_GT(need, base + (1 << 20));
    sd_dsvc_limits_t l{};
    l.max_block = 65536;
    l.max_range = 1 << 20;
    l.queue_total = 3 * need + base;
    // The admin may take all of it; alice half of what lies outside a
    // reserve of one byte.
    l.user_total = l.queue_total;
    l.admin_reserve = 1;
    sd_dsvc_limits_set(&l);
    char st[FILE_HASH_CTX_TEXT_SIZE];
    EXPECT_NE(kpmo_cli_hash_init(f, FILE_HASH_SHA256, 131072, 0, nullptr), 0);
    EXPECT_NE(kpmo_cli_bcount_init(f, 0, 131072, 0, nullptr), 0);
    EXPECT_NE(kpmo_cli_pwritex_init(f, 0, 131072), 0);
    ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_SHA256, 65536, 0, nullptr), 0);
    EXPECT_EQ(sd_dsvc_queued(), base);
    EXPECT_LT(kpmo_cli_hash_cal(f, 0, (1 << 20) + 1, st, sizeof(st)), 0);
    EXPECT_NE(last_error().find("above"), std::string::npos) << last_error();
    ASSERT_GT(kpmo_cli_hash_cal(f, 0, 1 << 20, st, sizeof(st)), 0) << last_error();
    EXPECT_EQ(sd_dsvc_queued(), need);
    // Two more sessions' contexts fill the budget; the third is refused.
    std::vector<kpmo_cli_ctx_t *> conns;
    int refused = 0;
    for (int i = 0; i < 3; i++) {
        kpmo_cli_ctx_t *c = kpmo_cli_connect(
            url_at(port(), false, "", "admin", kp_test::k_cli_admin_pw).c_str(), nullptr, &err_);
        ASSERT_NE(c, nullptr);
        conns.push_back(c);
        kpmo_cli_file_t *g = kpmo_cli_open(c, (dir_ / "l.bin").c_str(), OS_PF_RO);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(kpmo_cli_hash_init(g, FILE_HASH_SHA256, 65536, 0, nullptr), 0);
        if (kpmo_cli_hash_cal(g, 0, 1 << 20, st, sizeof(st)) < 0) {
            refused++;
            EXPECT_EQ(kpmo_cli_get_last_errno(c), -8);
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(sd_dsvc_queued(), 3 * need + base);
    // A new start gives its context's memory back and holds the new one's.
    ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_SHA256, 65536, 0, nullptr), 0);
    EXPECT_EQ(sd_dsvc_queued(), 2 * need + 2 * base);
    // A pattern block is held too.
    l.queue_total = 4 * need;
    sd_dsvc_limits_set(&l);
    ASSERT_EQ(kpmo_cli_pwritex_init(f, 0, 65536), 0) << last_error();
    EXPECT_EQ(sd_dsvc_queued(), 2 * need + 2 * base + 65536);
    for (kpmo_cli_ctx_t *c : conns)
        kpmo_cli_exit(c);
    kpmo_stop_server();
    EXPECT_EQ(sd_dsvc_queued(), 0u);
}

// The total and the reserve set as the shells set them: a total below the
// reserve is refused naming both and changes nothing; a reserve of 0 turns
// the reserve off, and then a user without the shell right is served.
TEST_F(Dsvc, ATotalBelowTheReserveIsRefusedUntilTheReserveIsOff)
{
    ASSERT_EQ(saved_.admin_reserve, 268435456u);
    ASSERT_EQ(saved_.queue_total, 1073741824u);
    kpmo_cli_file_t *f = open("r.bin", bytes(1 << 20, 3));
    ASSERT_NE(f, nullptr) << last_error();
    std::unique_ptr<dvar_mgr_t, void (*)(dvar_mgr_t *)> reg(dvar_mgr_new(), dvar_mgr_free);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(sd_dsvc_dvar_register(reg.get()), 0);
    auto set = [&](const char *name, const char *value) -> std::string {
        char reply[DVAR_REPLY_SIZE] = "";
        return dvar_mgr_set(reg.get(), name, value, reply) == 0 ? "ok" : reply;
    };
    auto now = [] {
        sd_dsvc_limits_t l{};
        sd_dsvc_limits_get(&l);
        return std::make_pair(l.queue_total, l.admin_reserve);
    };
    EXPECT_EQ(set("dsvc.queue_total", "100663296"),
              "dsvc.queue_total=100663296 is smaller than dsvc.admin_reserve=268435456; lower "
              "dsvc.admin_reserve first, or set it to 0 to turn the reserve off\n");
    EXPECT_EQ(set("dsvc.admin_reserve", "1073741825"),
              "dsvc.queue_total=1073741824 is smaller than dsvc.admin_reserve=1073741825; raise "
              "dsvc.queue_total first, or set a smaller dsvc.admin_reserve (0 turns the reserve "
              "off)\n");
    EXPECT_EQ(set("dsvc.admin_reserve", "1073741824"),
              "dsvc.queue_total=1073741824 equals dsvc.admin_reserve=1073741824, which leaves "
              "nothing for users without the shell right; raise dsvc.queue_total first, or set a "
              "smaller dsvc.admin_reserve (0 turns the reserve off)\n");
    EXPECT_EQ(now(), std::make_pair(u64{1073741824}, u64{268435456})) << "refusals change nothing";
    EXPECT_EQ(set("dsvc.admin_reserve", "0"), "ok");
    EXPECT_EQ(set("dsvc.queue_total", "100663296"), "ok");
    EXPECT_EQ(now(), std::make_pair(u64{100663296}, u64{0}));
    char value[DVAR_VALUE_SIZE] = "";
    ASSERT_EQ(dvar_mgr_get(dvar_mgr_find(reg.get(), "dsvc.admin_reserve"), value), 0);
    EXPECT_STREQ(value, "0");
    EXPECT_NE(set("dsvc.admin_reserve", "-1"), "ok");
    EXPECT_NE(set("dsvc.user_total", "0"), "ok");
    // The session's user has no shell right.
    char st[FILE_HASH_CTX_TEXT_SIZE];
    ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_SHA256, 65536, 0, nullptr), 0) << last_error();
    EXPECT_GT(kpmo_cli_hash_cal(f, 0, 1 << 20, st, sizeof(st)), 0) << last_error();
}

// A connection cut while the server hashes, over and over, and a hash that
// times out with blocks still on the pool: nothing in use is freed (the
// sanitizers watch), the memory comes back, and the next hash is right.
TEST_F(Dsvc, CutsAndTimeOutsInTheMiddleOfAHash)
{
    const std::string data = bytes(32 << 20, 4);
    ASSERT_TRUE(kp_test::write_file(dir_ / "big.bin", data));
    const u32 forms = FILE_HASH_PSHA256 | FILE_HASH_PSHA512 | FILE_HASH_PMD5;
    // The cut sessions hash on until their own time-out, and a new start
    // waits for the blocks still on the pool: on a loaded machine that
    // takes longer than a client waits by default.
    const std::string patient = "read_timeout=600";
    kpmo_cli_exit(conn_);
    conn_ = connect(port(), patient);
    ASSERT_NE(conn_, nullptr) << verror_msg(&err_);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        kp_test::DropProxy proxy(port());
        ASSERT_TRUE(proxy.start());
        kpmo_cli_ctx_t *c = connect(proxy.port(), patient);
        ASSERT_NE(c, nullptr) << verror_msg(&err_);
        kpmo_cli_disable_reconnect(c);
        kpmo_cli_file_t *g = kpmo_cli_open(c, (dir_ / "big.bin").c_str(), OS_PF_RO);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(kpmo_cli_hash_init(g, forms, 1 << 20, 1, nullptr), 0);
        const u64 sent = proxy.forwarded(kp_test::DropProxy::to_server);
        std::thread t([&] {
            char st[FILE_HASH_CTX_TEXT_SIZE];
            (void)kpmo_cli_hash_cal(g, 0, (u32)data.size(), st, sizeof(st));
        });
        // Once the request is through, the connection goes.
        ASSERT_TRUE(proxy.wait_forwarded(kp_test::DropProxy::to_server, sent + 1));
        proxy.stop();
        t.join();
        kpmo_cli_exit(c);
    }
    // A time-out of 1 ms: the range fails, its context takes no more ranges.
    kpmo_cli_file_t *f = open("big.bin", "", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    char answer[8];
    u32 alen = 0;
    ASSERT_EQ(kpmo_cli_ioctl2(conn_, SHORT_TIMEOUT, "", -1, answer, 8, &alen), 0);
    char st[FILE_HASH_CTX_TEXT_SIZE];
    ASSERT_EQ(kpmo_cli_hash_init(f, forms, 1 << 20, 1, nullptr), 0);
    if (kpmo_cli_hash_cal(f, 0, (u32)data.size(), st, sizeof(st)) < 0) {
        EXPECT_EQ(kpmo_cli_get_last_errno(conn_), -40) << last_error();
        EXPECT_LT(kpmo_cli_hash_cal(f, 0, 1 << 20, st, sizeof(st)), 0);
    }
    // A new start waits for those blocks; hashing is right again.
    ASSERT_EQ(kpmo_cli_hash_init(f, FILE_HASH_SHA256, 1 << 20, 0, nullptr), 0);
    ASSERT_GT(kpmo_cli_hash_cal(f, 0, 1 << 20, st, sizeof(st)), 0) << last_error();
    u8 d[32];
    ASSERT_EQ(kpmo_cli_hash_get(f, FILE_HASH_SHA256, d, 32), 32);
    EXPECT_EQ(hex(d, 32), tool("sha256sum", "big.bin", 0, 1 << 20));
    files_.clear();
    kpmo_cli_close(f);
    kpmo_cli_exit(conn_);
    conn_ = nullptr;
    kpmo_stop_server();
    EXPECT_EQ(sd_dsvc_queued(), 0u);
}

} // namespace

namespace
{

// The limits as the shells' named variables: whole numbers within the
// engines' own bounds, others refused with the value kept.
TEST(DsvcSettings, NamedVariables)
{
    sd_dsvc_limits_t saved{};
    sd_dsvc_limits_get(&saved);
    dvar_mgr_t *reg = dvar_mgr_new();
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(sd_dsvc_dvar_register(reg), 0);
    ASSERT_EQ(sd_dsvc_dvar_register(reg), 0) << "once per registry";
    char reply[DVAR_REPLY_SIZE] = "";
    const struct {
        const char *name;
        const char *value;
        bool ok;
    } rows[] = {
        {"dsvc.max_block", "65536", true},        {"dsvc.max_block", "0", false},
        {"dsvc.max_block", "67108865", false},    {"dsvc.max_block", "-1", false},
        {"dsvc.max_range", "1048576", true},      {"dsvc.max_range", "268435457", false},
        {"dsvc.queue_total", "5000000000", true}, {"dsvc.queue_total", "x", false},
        {"dsvc.max_mem", "1048576", true},        {"dsvc.max_mem", "0", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        char before[DVAR_VALUE_SIZE] = "", after[DVAR_VALUE_SIZE] = "";
        ASSERT_EQ(dvar_mgr_get(dvar_mgr_find(reg, r.name), before), 0);
        EXPECT_EQ(dvar_mgr_set(reg, r.name, r.value, reply) == 0, r.ok) << reply;
        ASSERT_EQ(dvar_mgr_get(dvar_mgr_find(reg, r.name), after), 0);
        EXPECT_EQ(std::string(after), r.ok ? std::string(r.value) : std::string(before));
    }
    sd_dsvc_limits_t now{};
    sd_dsvc_limits_get(&now);
    EXPECT_EQ(now.max_block, 65536u);
    EXPECT_EQ(now.max_range, 1048576u);
    EXPECT_EQ(now.queue_total, 5000000000ull);
    EXPECT_EQ(now.max_mem, 1048576u);
    dvar_mgr_free(reg);
    sd_dsvc_limits_set(&saved);
}

} // namespace
