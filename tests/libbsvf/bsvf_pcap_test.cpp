// Capture-file export of binary records, read back byte for byte and by
// Wireshark's own readers (capinfos, tshark).
#include "libbsvf/bsvf_pcap.h"

#include "libbsv/bsv.h"

#include "libpal/basic/pl_coding.h"
#include "support/capinfos.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using bytes_t = std::vector<u8>;

bytes_t read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(f), {});
}

// A log record (types 1 and 2) or session record (5 and 6) built by hand in
// the type's byte order: odd types little-endian, even ones big-endian.
bytes_t make_record(u32 type, u64 sec, u32 usec, const std::string &msg)
{
    const bool be = type % 2 == 0;
    bytes_t r;
    auto put = [&](u64 v, int n) {
        u8 b[8];
        for (int i = 0; i < n; i++)
            b[be ? i : n - 1 - i] = (u8)(v >> (8 * (n - 1 - i)));
        r.insert(r.end(), b, b + n);
    };
    auto text = [&](const std::string &s) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    };
    if (type <= 2) {
        put(sec, 8);
        put(usec, 4);
        put(4242, 4); // pid
        put(4243, 4); // tid
        r.push_back(6);
        for (const char *s : {"tag", "main", "file.cpp", "12", "func"})
            text(s);
        text(msg);
    } else {
        // The session record has no time fields of its own: its sid and bid
        // stand where a log record keeps them.
        put(sec, 8);
        put(usec, 8);
        put(1700000000, 8);
        put(0x01080C00, 4);
        put(1, 2);
        r.push_back(2);
        r.push_back(2);
        put(2, 2);
        text("host");
        text(msg);
    }
    return r;
}

struct pcap_rec_t {
    u32 sec, usec, caplen, len;
    bytes_t data;
};

// The file header's fields and its records, read in the file's byte order.
struct pcap_file_t {
    bool be = false;
    u32 link = 0, snaplen = 0;
    std::vector<pcap_rec_t> recs;
    bool whole = false; // every byte belongs to a header or a record
};

pcap_file_t parse_pcap(const bytes_t &b)
{
    pcap_file_t f;
    if (b.size() < 24)
        return f;
    f.be = b[0] == 0xA1;
    auto u32at = [&](size_t off) { return f.be ? pl_get_be32(&b[off]) : pl_get_le32(&b[off]); };
    f.snaplen = u32at(16);
    f.link = u32at(20);
    size_t off = 24;
    while (off + 16 <= b.size()) {
        pcap_rec_t r{u32at(off), u32at(off + 4), u32at(off + 8), u32at(off + 12), {}};
        if (off + 16 + r.caplen > b.size())
            break;
        r.data.assign(b.begin() + off + 16, b.begin() + off + 16 + r.caplen);
        f.recs.push_back(r);
        off += 16 + r.caplen;
    }
    f.whole = off == b.size();
    return f;
}

using kp_test::capinfos;

// tshark's "time_epoch<TAB>frame length" line of each packet.
std::vector<std::string> tshark_times(const std::string &path)
{
    kp_test::run_result_t r = kp_test::run(
        {"tshark", "-r", path, "-T", "fields", "-e", "frame.time_epoch", "-e", "frame.len"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && isdigit((unsigned char)line[0]))
            lines.push_back(line);
    return lines;
}

// One record into a new capture file or appended to one; false on failure.
bool write_file(const std::string &path, u32 type, bool append, const bytes_t &rec)
{
    bsvf_pcap_t *w =
        append ? bsvf_pcap_open_append(path.c_str(), type) : bsvf_pcap_create(path.c_str(), type);
    if (w == nullptr)
        return false;
    const int rc = bsvf_pcap_write(w, rec.data(), rec.size());
    return bsvf_pcap_close(w) == 0 && rc == 0;
}

struct type_case_t {
    u32 type;
    u32 link;
    bool be;
    const char *encap;
};

class BsvfTypes : public ::testing::TestWithParam<type_case_t>
{
};

TEST_P(BsvfTypes, RecordsBecomePacketsInTheTypesByteOrder)
{
    const type_case_t c = GetParam();
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/log.pcap";
    bsvf_pcap_t *w = bsvf_pcap_create(path.c_str(), c.type);
    ASSERT_NE(w, nullptr);
    std::vector<bytes_t> recs;
    for (int i = 0; i < 3; i++) {
        recs.push_back(make_record(c.type, 1700000000 + i, 250000, "message " + std::to_string(i)));
        ASSERT_EQ(bsvf_pcap_write(w, recs.back().data(), recs.back().size()), 0);
    }
    ASSERT_EQ(bsvf_pcap_close(w), 0);

    const bytes_t b = read_file(path);
    ASSERT_GE(b.size(), 24u);
    const bytes_t magic = c.be ? bytes_t{0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x02, 0x00, 0x04}
                               : bytes_t{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00};
    EXPECT_EQ(bytes_t(b.begin(), b.begin() + 8), magic);
    const pcap_file_t f = parse_pcap(b);
    EXPECT_TRUE(f.whole);
    EXPECT_EQ(f.link, c.link);
    EXPECT_EQ(f.snaplen, 65536u);
    ASSERT_EQ(f.recs.size(), 3u);
    for (int i = 0; i < 3; i++) {
        const pcap_rec_t &r = f.recs[i];
        EXPECT_EQ(r.sec, 1700000000u + i);
        if (c.type <= 2) {
            EXPECT_EQ(r.usec, 250000u);
        }
        EXPECT_EQ(r.caplen, recs[i].size() - 12);
        EXPECT_EQ(r.len, r.caplen);
        EXPECT_EQ(r.data, bytes_t(recs[i].begin() + 12, recs[i].end()));
    }

    const auto [count, encap] = capinfos(path);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(encap, c.encap);
    const std::vector<std::string> times = tshark_times(path);
    ASSERT_EQ(times.size(), 3u);
    if (c.type > 2)
        return; // a session record's second field is no microsecond count
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(times[i], std::to_string(1700000000 + i) + ".250000000\t" +
                                std::to_string(recs[i].size() - 12));
}

INSTANTIATE_TEST_SUITE_P(Types, BsvfTypes,
                         ::testing::Values(type_case_t{1, 147, false, "user0"},
                                           type_case_t{2, 148, true, "user1"},
                                           type_case_t{5, 151, false, "user4"},
                                           type_case_t{6, 152, true, "user5"}),
                         [](const auto &info) { return "type" + std::to_string(info.param.type); });

TEST(BsvfPcap, AppendAddsPacketsWithoutASecondHeader)
{
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/log.pcap";
    // A missing file is made with its header.
    const bytes_t r1 = make_record(1, 1700000000, 1, "first");
    ASSERT_TRUE(write_file(path, 1, true, r1));
    const bytes_t r2 = make_record(1, 1700000001, 2, "second");
    ASSERT_TRUE(write_file(path, 1, true, r2));

    const bytes_t b = read_file(path);
    EXPECT_EQ(b.size(), 24 + 16 + (r1.size() - 12) + 16 + (r2.size() - 12));
    const pcap_file_t f = parse_pcap(b);
    EXPECT_TRUE(f.whole);
    ASSERT_EQ(f.recs.size(), 2u);
    EXPECT_EQ(f.recs[1].sec, 1700000001u);
    EXPECT_EQ(capinfos(path).first, 2);
}

TEST(BsvfPcap, AppendRefusesACaptureOfTheOtherByteOrder)
{
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/log.pcap";
    ASSERT_TRUE(write_file(path, 2, false, make_record(2, 1700000000, 1, "be")));
    const bytes_t before = read_file(path);

    EXPECT_EQ(bsvf_pcap_open_append(path.c_str(), 1), nullptr);
    EXPECT_EQ(read_file(path), before);
}

TEST(BsvfPcap, TypesOutsideTheUserLinkRangeAreRefused)
{
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/x.pcap";
    for (u32 type : {0u, 16u, 100u}) {
        LogCapture cap;
        EXPECT_EQ(bsvf_pcap_create(path.c_str(), type), nullptr);
        EXPECT_TRUE(cap.contains(LOG_ERR, "bsvf", "type=" + std::to_string(type) + " error"))
            << cap.dump();
    }
    // A type in the range without a record layout has no time fields to read.
    LogCapture cap;
    EXPECT_EQ(bsvf_pcap_create(path.c_str(), 7), nullptr);
    EXPECT_TRUE(cap.contains("bsv_value_init_form_type failed.")) << cap.dump();
}

TEST(BsvfPcap, RecordsWithoutDataAfterTheTimeFields)
{
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/log.pcap";
    bsvf_pcap_t *w = bsvf_pcap_create(path.c_str(), 1);
    ASSERT_NE(w, nullptr);
    const bytes_t r = make_record(1, 1700000000, 5, "m");
    for (size_t len : {1u, 12u}) {
        LogCapture cap;
        EXPECT_EQ(bsvf_pcap_write(w, r.data(), len), -1);
        EXPECT_TRUE(cap.contains("len > 12")) << cap.dump();
    }
    EXPECT_EQ(bsvf_pcap_write(w, r.data(), 0), 0);
    EXPECT_EQ(bsvf_pcap_write(w, r.data(), 13), 0);
    bsvf_pcap_close(w);

    const pcap_file_t f = parse_pcap(read_file(path));
    EXPECT_TRUE(f.whole);
    ASSERT_EQ(f.recs.size(), 2u);
    EXPECT_EQ(f.recs[0].caplen, 0u);
    EXPECT_EQ(f.recs[1].caplen, 1u);
    EXPECT_EQ(f.recs[1].sec, 1700000000u);
    EXPECT_EQ(capinfos(path).first, 2);
}

TEST(BsvfPcap, CapAfterEveryRecordKeepsAReadableFileOfTheNewestRecords)
{
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/log.pcap";
    bsvf_pcap_t *w = bsvf_pcap_create(path.c_str(), 1);
    ASSERT_NE(w, nullptr);
    const u64 cap = 4096;
    for (int i = 0; i < 300; i++) {
        const bytes_t r = make_record(1, 1700000000 + i, 0, std::string(10 + i % 50, 'a'));
        ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
        bsvf_pcap_set_fsize(w, cap);
        bsvf_pcap_flush(w);
        // The file is whole and below the cap after every step (one record
        // more than the cap at most before the cut).
        const bytes_t b = read_file(path);
        ASSERT_LT(b.size(), cap) << i;
        ASSERT_TRUE(parse_pcap(b).whole) << i;
    }
    bsvf_pcap_close(w);
    const pcap_file_t f = parse_pcap(read_file(path));
    ASSERT_FALSE(f.recs.empty());
    EXPECT_EQ(f.recs.back().sec, 1700000000u + 299);
    for (size_t i = 1; i < f.recs.size(); i++)
        EXPECT_EQ(f.recs[i].sec, f.recs[i - 1].sec + 1);
    EXPECT_EQ(capinfos(path).first, (int)f.recs.size());
}

// The logger's capture output: every record of the logger goes through the
// record hook into the file, from any thread.
struct hook_sink_t {
    std::mutex mu;
    bsvf_pcap_t *w;
};

void to_pcap(u32, const void *rec, u32 len, void *arg)
{
    auto *s = static_cast<hook_sink_t *>(arg);
    std::lock_guard<std::mutex> g(s->mu);
    bsvf_pcap_write(s->w, rec, len);
    bsvf_pcap_set_fsize(s->w, 1 << 20);
    bsvf_pcap_flush(s->w);
}

TEST(BsvfPcap, LoggedMessagesArriveAsPackets)
{
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/log.pcap";
    hook_sink_t sink;
    sink.w = bsvf_pcap_create(path.c_str(), (u32)bsv_get_log_type());
    ASSERT_NE(sink.w, nullptr);
    ASSERT_EQ(bsv_set_record_hook(to_pcap, &sink), 0);
    constexpr int kThreads = 3, kEach = 40;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < kEach; i++)
                log_write(nullptr, LOG_ERR | LOG_F_BSVONLY, "pcaptest", __FILE__, __LINE__,
                          __func__, "pcap message %d.%d", t, i);
        });
    for (std::thread &t : ts)
        t.join();
    ASSERT_EQ(bsv_set_record_hook(nullptr, nullptr), 0);
    bsvf_pcap_close(sink.w);

    const pcap_file_t f = parse_pcap(read_file(path));
    EXPECT_TRUE(f.whole);
    EXPECT_EQ(f.link, 146u + (u32)bsv_get_log_type());
    // Other tests' threads may log meanwhile: count this test's messages.
    std::set<std::string> seen;
    for (const pcap_rec_t &r : f.recs) {
        const std::string data(r.data.begin(), r.data.end());
        const size_t at = data.find("pcap message ");
        if (at != std::string::npos && data.find("pcaptest") != std::string::npos)
            seen.insert(data.substr(at, data.find('\0', at) - at));
    }
    EXPECT_EQ(seen.size(), (size_t)(kThreads * kEach));
    EXPECT_EQ(capinfos(path).first, (int)f.recs.size());
}

TEST(BsvfPcap, MemoryModesAreNotAvailable)
{
    kp_test::TempDir dir("bsvf");
    const std::string path = dir.path() + "/log.pcap";
    bsvf_pcap_t *w = bsvf_pcap_create(path.c_str(), 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bsvf_pcap_mem_reset(w), -1);
    EXPECT_EQ(bsvf_pcap_mem_check(w), -1);
    bsvf_pcap_close(w);
}

} // namespace
