// Binary log packets: layout, validation, encipherment, identifier tables,
// and an independent receiver reading what the builder wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bsv_internal.h"
#include "libpal/basic/pl_unique.h"
#include "libbsv/bsv_net.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/tframe/app_frame.h"
#include "liblog/log.h"
#include "support/log_capture.h"
#include "support/spawn.h"

namespace
{

using Desc = pl_unique<bsv_value_t, bsv_value_exit>;

const u8 k_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Made by an independent script from the byte layout: session header of a
// little-endian sender (sid aa:bb:cc:dd:ee:ff, boot 1700000000, start
// 1700000100, version 1.8.12.0, "kpmo", linux, x64, host "probe-host") around
// the log record of the record layout test.
const u8 k_plain[] = {
    0x62, 0x73, 0x76, 0x02, 0x71, 0x00, 0x05, 0x00, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x00,
    0x00, 0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00, 0x64, 0xf1, 0x53, 0x65, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x0c, 0x08, 0x01, 0x01, 0x00, 0x02, 0x02, 0x01, 0x00, 0x70, 0x72, 0x6f,
    0x62, 0x65, 0x2d, 0x68, 0x6f, 0x73, 0x74, 0x00, 0x00, 0x10, 0x5e, 0x5f, 0x00, 0x00, 0x00,
    0x00, 0x90, 0xd0, 0x03, 0x00, 0x34, 0x12, 0x00, 0x00, 0x78, 0x56, 0x00, 0x00, 0x06, 0x61,
    0x70, 0x70, 0x00, 0x6d, 0x61, 0x69, 0x6e, 0x5f, 0x31, 0x61, 0x32, 0x62, 0x00, 0x73, 0x72,
    0x63, 0x2f, 0x61, 0x2e, 0x63, 0x70, 0x70, 0x00, 0x34, 0x32, 0x00, 0x72, 0x75, 0x6e, 0x00,
    0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x0a, 0x00, 0x8e,
};
// The same packet enciphered with k_key (flags 0x06, so another CRC byte).
const u8 k_cipher[] = {
    0x62, 0x73, 0x76, 0x06, 0xeb, 0xc7, 0xc9, 0x9a, 0x9f, 0x73, 0xc3, 0x3b, 0x09, 0x39, 0x28,
    0x99, 0xcd, 0x15, 0x48, 0xf2, 0x52, 0x48, 0xc4, 0x95, 0xf4, 0xe5, 0x41, 0x0f, 0x6e, 0x8a,
    0x84, 0xf1, 0x1d, 0x16, 0x96, 0x1d, 0x0a, 0x9d, 0xe1, 0xe6, 0x54, 0x21, 0xd0, 0xcd, 0x34,
    0xf8, 0x05, 0x56, 0x9e, 0x5b, 0xbf, 0x81, 0xb5, 0x14, 0xac, 0x6a, 0xe3, 0x22, 0x0c, 0x8e,
    0x8f, 0xa3, 0x61, 0x89, 0xd5, 0x43, 0x2f, 0x7e, 0x06, 0xf2, 0xba, 0x7a, 0x6f, 0xd2, 0x03,
    0xf8, 0x75, 0x30, 0x0c, 0x88, 0x43, 0x18, 0x89, 0x37, 0xbb, 0xd2, 0x9b, 0x0c, 0xfd, 0x20,
    0xfd, 0xf7, 0xed, 0x9b, 0x99, 0x65, 0x70, 0x32, 0xf8, 0x16, 0x26, 0x9f, 0x2c, 0x0a, 0xb9,
    0xca, 0x50, 0x6f, 0x0e, 0xc0, 0x91, 0xd8, 0xe9,
};

// Fixed system identity and key for the golden packets; put back afterwards.
class BsvNet : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_ = g_app;
        g_app.mac = 0x0000AABBCCDDEEFFull;
        g_app.boot_time = 1700000000;
        g_app.start_time = 1700000100;
        snprintf(g_app.hostname, sizeof(g_app.hostname), "probe-host");
        g_app.os_id = 2;
        g_app.arch_id = 2;
        ASSERT_EQ(bsv_net_set_key(k_key, sizeof(k_key)), 0);
        bsv_net_set_cipher(0);
    }
    void TearDown() override
    {
        bsv_net_set_cipher(0);
        g_app = saved_;
    }

    static std::vector<u8> record()
    {
        const struct timespec ts = {0x5F5E1000, 250000000};
        const bsv_log_texts_t t = {"app", "main_1a2b", "src/a.cpp", 42, "run", "hello\n", 6};
        std::vector<u8> rec(BSV_LOG_REC_MAX);
        rec.resize(size_t(
            bsv_log_record_build(rec.data(), u32(rec.size()), 0, &ts, 0x1234, 0x5678, 6, &t)));
        return rec;
    }
    static std::vector<u8> packet()
    {
        const std::vector<u8> rec = record();
        std::vector<u8> pkt(BSV_NET_PKT_MAX);
        const int n =
            bsv_session_packet_build(pkt.data(), BSV_TYPE_LOG_LE, rec.data(), u32(rec.size()));
        pkt.resize(n > 0 ? size_t(n) : 0);
        return pkt;
    }

    app_frame_t saved_;
};

TEST_F(BsvNet, SessionPacketByteForBytePlainAndEnciphered)
{
    if (!PL_HOST_LITTLE_ENDIAN)
        GTEST_SKIP() << "the golden packets are a little-endian sender's";
    std::vector<u8> plain = packet();
    ASSERT_EQ(plain, std::vector<u8>(std::begin(k_plain), std::end(k_plain)));
    bsv_net_set_cipher(1);
    std::vector<u8> enc = packet();
    ASSERT_EQ(enc, std::vector<u8>(std::begin(k_cipher), std::end(k_cipher)));

    // Enciphering keeps the magic and flags and changes every later field.
    EXPECT_EQ(memcmp(enc.data(), plain.data(), 3), 0);
    EXPECT_EQ(enc[3], plain[3] | BSV_NET_F_CIPHER);
    EXPECT_NE(memcmp(enc.data() + 4, plain.data() + 4, 4), 0);
    // And deciphering gives the type back.
    EXPECT_EQ(bsv_parse_net_type(enc.data(), u32(enc.size())), BSV_TYPE_SESSION_LE);
    EXPECT_EQ(memcmp(enc.data() + 4, plain.data() + 4, plain.size() - 5), 0);
}

TEST_F(BsvNet, ParsedSessionGivesTheSendersFields)
{
    std::vector<u8> pkt = packet();
    const int type = bsv_parse_net_type(pkt.data(), u32(pkt.size()));
    ASSERT_EQ(type, bsv_get_log_type() == 2 ? 6 : 5);
    Desc d(bsv_type_open_value(type));
    bsv_session_t s;
    ASSERT_EQ(bsv_session_packet_parse(pkt.data(), u32(pkt.size()), d.get(), &s), 0);
    EXPECT_EQ(s.sid, 0x0000AABBCCDDEEFFull);
    EXPECT_EQ(s.bid, 1700000000u);
    EXPECT_EQ(s.stime, 1700000100u);
    EXPECT_EQ(s.ver_id, 0x01080C00u);
    EXPECT_EQ(s.app_id, 1);
    EXPECT_EQ(s.os_id, 2);
    EXPECT_EQ(s.arch_id, 2);
    EXPECT_EQ(s.type_id, BSV_TYPE_LOG_LE);
    EXPECT_STREQ(s.hostname, "probe-host");
    const std::vector<u8> rec = record();
    ASSERT_EQ(s.data_len, rec.size());
    EXPECT_EQ(memcmp(s.data, rec.data(), rec.size()), 0);

    // A packet cut anywhere is refused without a read past its end.
    for (u32 len = 0; len < pkt.size(); ++len) {
        std::vector<u8> cut(pkt.begin(), pkt.begin() + len);
        bsv_session_t c;
        const int r =
            bsv_session_packet_parse(cut.empty() ? pkt.data() : cut.data(), len, d.get(), &c);
        if (r == 0) {
            EXPECT_GE(len, 8u + 34u + 11u) << len;
        }
    }
}

TEST_F(BsvNet, ReceivedPacketsAreCheckedInOrder)
{
    const std::vector<u8> good = packet();
    ASSERT_FALSE(good.empty());
    struct Case {
        const char *what;
        std::vector<u8> pkt;
        const char *log;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"15 bytes", std::vector<u8>(good.begin(), good.begin() + 15), "len=15 error: len<16 \n"});
    {
        std::vector<u8> p = good;
        p[1] = 'x';
        cases.push_back({"magic", p, "magic 0x62-0x78-0x76 error\n"});
    }
    {
        std::vector<u8> p = good;
        p[3] = 0x12;
        cases.push_back({"version 1", p, "ver=1 not supportd\n"});
    }
    {
        std::vector<u8> p = good;
        p.back() ^= 0x01;
        cases.push_back({"last byte flipped", p, "crc check failed\n"});
    }
    {
        // A whole packet behind a too-long length: the CRC still holds.
        std::vector<u8> p(good.begin(), good.end() - 1);
        p.push_back(0);
        p.push_back(hash_crc8(p.data() + 3, u32(p.size() - 3), 0));
        cases.push_back({"length", p, "error: len!=dlen\n"});
    }
    for (Case &c : cases) {
        LogCapture cap;
        std::vector<u8> p = c.pkt;
        EXPECT_EQ(bsv_parse_net_type(p.data(), u32(p.size())), -1) << c.what;
        EXPECT_TRUE(cap.contains(LOG_DBG, "bsv", c.log)) << c.what << "\n" << cap.dump();
    }
}

TEST_F(BsvNet, OversizedPacketsAreNotBuilt)
{
    // Host name "probe-host" and its NUL take 11 of the 1429 bytes.
    std::vector<u8> rec(1429 - 11, 'r');
    std::vector<u8> pkt(BSV_NET_PKT_MAX);
    EXPECT_EQ(bsv_session_packet_build(pkt.data(), 1, rec.data(), u32(rec.size())), 1472);
    EXPECT_EQ(bsv_parse_net_type(pkt.data(), 1472), BSV_TYPE_SESSION_LE + !PL_HOST_LITTLE_ENDIAN);
    rec.push_back('r');
    EXPECT_EQ(bsv_session_packet_build(pkt.data(), 1, rec.data(), u32(rec.size())), -1);

    bsv_net_hdr_init(pkt.data(), 1);
    EXPECT_EQ(bsv_net_hdr_finish(pkt.data(), 1471), 1472);
    bsv_net_hdr_init(pkt.data(), 1);
    EXPECT_EQ(bsv_net_hdr_finish(pkt.data(), 1472), -1);
    EXPECT_EQ(bsv_net_hdr_finish(pkt.data(), 7), -1);
}

// Two threads enciphering at once each get the packet a lone thread gets.
TEST_F(BsvNet, ConcurrentEncipheringDoesNotMixStates)
{
    bsv_net_set_cipher(1);
    const std::vector<u8> want = packet();
    ASSERT_FALSE(want.empty());
    std::atomic<int> bad{0};
    std::atomic<int> ready{0};
    auto work = [&] {
        ready++;
        while (ready.load() < 2) {
        }
        for (int i = 0; i < 2000; ++i)
            if (packet() != want)
                bad++;
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(BsvNet, KeySettingRefusesEmptyAndOversizedKeys)
{
    u8 big[BSV_NET_KEY_MAX + 1] = {};
    EXPECT_EQ(bsv_net_set_key(k_key, 0), -1);
    EXPECT_EQ(bsv_net_set_key(nullptr, 16), -1);
    EXPECT_EQ(bsv_net_set_key(big, sizeof(big)), -1);
    EXPECT_EQ(bsv_net_set_key(big, BSV_NET_KEY_MAX), 0);
    EXPECT_EQ(bsv_net_set_key("k", 1), 0);
    bsv_net_set_cipher(1);
    std::vector<u8> pkt = packet();
    // Deciphered with the one-byte key by the RC4 of the base library.
    rc4_state_t st;
    rc4_init(&st, "k", 1);
    rc4_crypt(&st, pkt.data() + 4, pkt.data() + 4, u32(pkt.size() - 4));
    EXPECT_EQ(memcmp(pkt.data() + 4, k_plain + 4, 4), 0);
}

// The environment is read once per process: each case runs in a fresh one.
TEST(BsvNetEnv, KeyFromTheEnvironment)
{
    const struct {
        const char *env;
        const char *log; // a line that must be printed, or ""
        u8 key[16];
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0F",
         "",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"0001",
         "KP_BSV_KEY is not 32 hex digits",
         {'k', 'p', 'm', 'o', '.', 'b', 's', 'v', '.', 's', 't', 'r', 'e', 'a', 'm', '1'}},
        {"zz0102030405060708090a0b0c0d0e0f",
         "KP_BSV_KEY is not 32 hex digits",
         {'k', 'p', 'm', 'o', '.', 'b', 's', 'v', '.', 's', 't', 'r', 'e', 'a', 'm', '1'}},
    };
    for (const auto &c : cases) {
        auto body = [&] {
            setenv("KP_BSV_KEY", c.env, 1);
            bsv_net_set_cipher(1);
            u8 pkt[BSV_NET_PKT_MAX];
            const u8 rec[4] = {1, 2, 3, 4};
            const int n = bsv_session_packet_build(pkt, 1, rec, sizeof(rec));
            rc4_state_t st;
            rc4_init(&st, c.key, 16);
            rc4_crypt(&st, pkt + 4, pkt + 4, u32(n - 4));
            // Deciphered with the expected key: the length field is right.
            const u16 len = u16(pkt[4] | pkt[5] << 8);
            exit(len == n ? 0 : 1);
        };
        EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), c.log) << c.env;
    }
}

TEST(BsvIds, NamesAndIds)
{
    const struct {
        const char *(*fn)(const char *);
        const char *id;
        const char *name;
    } cases[] = {
        {bsv_tool_name, "1", "kpmo"},        {bsv_tool_name, "12", "wemi"},
        {bsv_tool_name, "13", "unkown(13)"}, {bsv_os_name, "2", "linux"},
        {bsv_os_name, "5", "freebsd"},       {bsv_arch_name, "2", "x64"},
        {bsv_arch_name, "27", "s390x"},      {bsv_arch_name, "40", "unkown(40)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.fn(c.id), c.name) << c.id;
    EXPECT_EQ(bsv_tool_id("kpmo"), 1);
    EXPECT_EQ(bsv_tool_id("mova-setup"), 6);
    EXPECT_EQ(bsv_tool_id("Kpmo"), 0);
    EXPECT_EQ(bsv_tool_id(""), 0);
    EXPECT_EQ(bsv_tool_id(nullptr), 0);
    // The build's own identity is in the tables.
    EXPECT_STREQ(bsv_arch_name(std::to_string(g_app.arch_id).c_str()), g_app.arch_name);
}

// Messages marked for the network reach the sender as session packets.
TEST_F(BsvNet, SenderReceivesMarkedMessagesOnly)
{
    struct Got {
        std::mutex m;
        std::vector<std::vector<u8>> pkts;
    } got;
    auto sender = [](u32 word, const void *pkt, u32 len, void *arg) {
        if (!(word & LOG_F_BSVNET))
            return;
        auto *g = static_cast<Got *>(arg);
        std::lock_guard<std::mutex> l(g->m);
        const u8 *p = static_cast<const u8 *>(pkt);
        g->pkts.emplace_back(p, p + len);
    };
    bsv_set_app_ident("zeno", 0x02000000);
    bsv_net_set_cipher(1);
    ASSERT_EQ(bsv_set_net_sender(sender, &got), 0);
    bsv_log_record_write(LOG_INFO, "app", "f.cpp", 1, "fn", "not sent\n");
    bsv_log_record_write(LOG_INFO | LOG_F_BSVNET, "app", "f.cpp", 2, "fn", "sent\n");
    bsv_set_net_sender(nullptr, nullptr);
    bsv_set_app_ident("kpmo", 0x01080C00u);
    ASSERT_EQ(got.pkts.size(), 1u);
    std::vector<u8> &p = got.pkts[0];
    const int type = bsv_parse_net_type(p.data(), u32(p.size()));
    ASSERT_GT(type, 0);
    Desc d(bsv_type_open_value(type));
    bsv_session_t s;
    ASSERT_EQ(bsv_session_packet_parse(p.data(), u32(p.size()), d.get(), &s), 0);
    EXPECT_EQ(s.app_id, 8);
    EXPECT_EQ(s.ver_id, 0x02000000u);
    Desc ld(bsv_type_open_value(s.type_id));
    bsv_log_t r;
    ASSERT_EQ(bsv_log_record_parse(ld.get(), s.data, s.data_len, &r), 0);
    EXPECT_STREQ(r.msg, "sent\n");
    EXPECT_STREQ(r.line, "2");
}

// The independent receiver reads both packets as the builder meant them.
TEST_F(BsvNet, PythonReceiverReadsPlainAndEncipheredPackets)
{
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::path script;
    for (std::filesystem::path d = exe.parent_path(); !d.empty() && d != d.root_path();
         d = d.parent_path())
        if (std::filesystem::exists(d / "tests/libbsv/bsv_receiver.py")) {
            script = d / "tests/libbsv/bsv_receiver.py";
            break;
        }
    ASSERT_FALSE(script.empty());
    const char *tmp = getenv("KP_TEST_TMP");
    const std::filesystem::path dir =
        std::filesystem::path(tmp ? tmp : "/tmp") / ("bsv_net_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto save = [&](const char *name, const std::vector<u8> &p) {
        std::ofstream f(dir / name, std::ios::binary);
        f.write(reinterpret_cast<const char *>(p.data()), std::streamsize(p.size()));
        return (dir / name).string();
    };
    const std::string plain = save("plain.bin", packet());
    bsv_net_set_cipher(1);
    const std::string enc = save("enc.bin", packet());
    std::vector<u8> broken = packet();
    broken[20] ^= 0x40;
    const std::string bad = save("bad.bin", broken);

    const kp_test::run_result_t r = kp_test::run(
        {"python3", script.string(), "--key", "0102030405060708090a0b0c0d0e0f10", plain, enc, bad});
    EXPECT_TRUE(r.exited(1)) << r.out;
    auto fields = [&](const std::string &file, const char *flags) {
        return "file=" + file + "\nflags=" + flags +
               "\ntype=5\nsid=0x0000aabbccddeeff\nbid=1700000000\nstime=1700000100\n"
               "ver_id=0x01080c00\napp_id=1\nos_id=2\narch_id=2\ntype_id=1\n"
               "hostname=probe-host\nrec.sec=1600000000\nrec.usec=250000\nrec.pid=4660\n"
               "rec.tid=22136\nrec.level=6\nrec.tag='app'\nrec.tid_name='main_1a2b'\n"
               "rec.file='src/a.cpp'\nrec.line='42'\nrec.func='run'\nrec.msg='hello\\n'\n";
    };
    if (PL_HOST_LITTLE_ENDIAN) {
        EXPECT_EQ(r.out,
                  fields(plain, "0x02") + fields(enc, "0x06") + "file=" + bad + "\nerror=crc\n");
    }
    std::filesystem::remove_all(dir);
}

} // namespace
