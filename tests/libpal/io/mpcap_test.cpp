// Capture-file writer: golden bytes of both byte orders, appending, the size
// cap on whole and torn files, and the files read back by capinfos and tshark.
#include "libpal/mpcap/mpcap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

struct HeadFree {
    void operator()(mpcap_head_t *h) const { pcap_close(h); }
};
using head_ptr = std::unique_ptr<mpcap_head_t, HeadFree>;

std::string unhex(const std::string &h)
{
    std::string out;
    std::string digits;
    for (char c : h)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += char(std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string &b)
{
    std::string s;
    char x[3];
    for (unsigned char c : b) {
        snprintf(x, sizeof(x), "%02x", c);
        s += x;
    }
    return s;
}

// Equal bytes; else where they first differ (files here are kilobytes).
testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return testing::AssertionFailure()
           << got.size() << " bytes, want " << want.size() << "; first difference at offset " << i;
}

// The test's own encoder, written from the file format, not from the writer.
std::string u32_bytes(bool be, u32 v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[be ? 3 - i : i] = char((v >> (8 * i)) & 0xFF);
    return s;
}

std::string file_head(bool be, u32 link, u32 snap = 65536)
{
    std::string s = be ? unhex("a1b2c3d4 0002 0004") : unhex("d4c3b2a1 0200 0400");
    return s + u32_bytes(be, 0) + u32_bytes(be, 0) + u32_bytes(be, snap) + u32_bytes(be, link);
}

std::string payload(u32 n, u32 seed)
{
    std::string s(n, '\0');
    for (u32 i = 0; i < n; i++)
        s[i] = char('a' + (i + seed) % 26);
    return s;
}

std::string record(bool be, u32 sec, u32 caplen, const std::string &data)
{
    return u32_bytes(be, sec) + u32_bytes(be, 1000) + u32_bytes(be, caplen) +
           u32_bytes(be, caplen) + data;
}

int dump(mpcap_dumper_t *d, u32 sec, const std::string &data)
{
    const mpcap_pkthdr_t h = {sec, 1000, u32(data.size()), u32(data.size())};
    return pcap_dump(d, &h, data.data());
}

// `n` records of `size` bytes: what the writer should have put after the header.
std::string records(bool be, int n, u32 size)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += record(be, u32(i), size, payload(size, u32(i)));
    return s;
}

// capinfos's table row "<path>\t<encapsulation>\t<packets>"; it exits
// non-zero on a file that is not whole.
struct capinfo_t {
    bool ok;
    std::string encap;
    long packets;
};

capinfo_t capinfos(const std::string &path)
{
    const kp_test::run_result_t r = kp_test::run({"capinfos", "-T", "-r", "-E", "-c", path});
    capinfo_t c{r.exited(0), "", -1};
    const std::string row = path + "\t";
    const size_t at = r.out.find(row);
    if (at == std::string::npos) {
        ADD_FAILURE() << "capinfos printed:\n" << r.out;
        return c;
    }
    const std::string rest = r.out.substr(at + row.size());
    const size_t tab = rest.find('\t');
    c.encap = rest.substr(0, tab);
    c.packets = std::stol(rest.substr(tab + 1));
    if (!c.ok)
        ADD_FAILURE() << "capinfos printed:\n" << r.out;
    return c;
}

// Frame numbers, seconds and lengths of the packets tshark reads.
std::vector<std::string> tshark_rows(const std::string &path)
{
    const kp_test::run_result_t r =
        kp_test::run({"tshark", "-r", path, "-T", "fields", "-e", "frame.number", "-e",
                      "frame.time_epoch", "-e", "frame.len"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    std::vector<std::string> rows;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        if (nl == std::string::npos)
            nl = r.out.size();
        const std::string line = r.out.substr(pos, nl - pos);
        // tshark's warnings (running as root) share the stream.
        if (!line.empty() && line[0] >= '0' && line[0] <= '9')
            rows.push_back(line);
        pos = nl + 1;
    }
    return rows;
}

bool cloexec(const mpcap_dumper_t *d)
{
    return d && d->fp && (fcntl(fileno(d->fp), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(Mpcap, GoldenBytesOfBothByteOrders)
{
    kp_test::TempDir tmp("mpcap");
    const struct {
        int big_endian;
        const char *file;
    } cases[] = {
        {1, "a1b2c3d4 0002 0004 00000000 00000000 00010000 00000094"
            "01020304 0003d090 00000003 00000005 616263"
            "ffffffff 00000000 00000000 00000000"},
        {0, "d4c3b2a1 0200 0400 00000000 00000000 00000100 94000000"
            "04030201 90d00300 03000000 05000000 616263"
            "ffffffff 00000000 00000000 00000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.big_endian);
        const std::string path = tmp / "golden.pcap";
        head_ptr head(pcap_open_dead(148, 65536, c.big_endian));
        ASSERT_TRUE(head);
        // The head is the header as it will stand in the file.
        const std::string golden = unhex(c.file);
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char *>(head.get()), 24)),
                  hex(golden.substr(0, 24)));
        EXPECT_EQ(head->swap, c.big_endian ? 1u : 0u); // this host is little-endian
        mpcap_dumper_t *d = pcap_dump_open(head.get(), path.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(cloexec(d));
        const mpcap_pkthdr_t h1 = {0x01020304, 250000, 3, 5};
        EXPECT_EQ(pcap_dump(d, &h1, "abc"), 0);
        const mpcap_pkthdr_t h2 = {0xFFFFFFFF, 0, 0, 0};
        EXPECT_EQ(pcap_dump(d, &h2, nullptr), 0);
        EXPECT_EQ(pcap_dump_flush(d), 0);
        EXPECT_EQ(pcap_dump_close(d), 0);
        EXPECT_EQ(hex(kp_test::read_file(path)), hex(golden));
    }
}

TEST(Mpcap, CapinfosAndTsharkReadBothByteOrders)
{
    kp_test::TempDir tmp("mpcap");
    const struct {
        int link;
        int big_endian;
        const char *encap;
    } cases[] = {{147, 0, "user0"}, {147, 1, "user0"}, {148, 0, "user1"}, {148, 1, "user1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.link) + (c.big_endian ? " big" : " little"));
        const std::string path = tmp / ("read" + std::to_string(c.link) + ".pcap");
        head_ptr head(pcap_open_dead(c.link, 65536, c.big_endian));
        mpcap_dumper_t *d = pcap_dump_open(head.get(), path.c_str());
        ASSERT_NE(d, nullptr);
        for (u32 i = 0; i < 7; i++) {
            const mpcap_pkthdr_t h = {1700000000 + i, 250000, 10 + i, 10 + i};
            ASSERT_EQ(pcap_dump(d, &h, payload(10 + i, i).data()), 0);
        }
        ASSERT_EQ(pcap_dump_close(d), 0);
        const capinfo_t ci = capinfos(path);
        EXPECT_TRUE(ci.ok);
        EXPECT_EQ(ci.encap, c.encap);
        EXPECT_EQ(ci.packets, 7);
        const std::vector<std::string> rows = tshark_rows(path);
        ASSERT_EQ(rows.size(), 7u);
        EXPECT_EQ(rows[0], "1\t1700000000.250000000\t10");
        EXPECT_EQ(rows[6], "7\t1700000006.250000000\t16");
    }
}

TEST(Mpcap, AppendWritesTheHeaderOnlyIntoAnEmptyFile)
{
    kp_test::TempDir tmp("mpcap");
    for (int be : {0, 1}) {
        SCOPED_TRACE(be);
        head_ptr head(pcap_open_dead(147, 65536, be));
        const std::string hdr = file_head(be, 147);
        const struct {
            const char *name;
            bool exists;
            std::string before; // content before the append
        } cases[] = {
            {"missing.pcap", false, ""},
            {"empty.pcap", true, ""},
            {"two.pcap", true, hdr + records(be, 2, 30)},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = tmp / c.name;
            unlink(path.c_str());
            if (c.exists) {
                ASSERT_TRUE(kp_test::write_file(path, c.before));
            }
            mpcap_dumper_t *d = pcap_dump_open_append(head.get(), path.c_str());
            ASSERT_NE(d, nullptr);
            EXPECT_TRUE(cloexec(d));
            ASSERT_EQ(dump(d, 7, payload(40, 7)), 0);
            ASSERT_EQ(pcap_dump_close(d), 0);
            const std::string want =
                (c.before.empty() ? hdr : c.before) + record(be, 7, 40, payload(40, 7));
            EXPECT_TRUE(same_bytes(kp_test::read_file(path), want));
            EXPECT_EQ(capinfos(path).packets, c.before.empty() ? 1 : 3);
        }
    }
}

TEST(Mpcap, AppendRefusesAFileOfAnotherFormat)
{
    kp_test::TempDir tmp("mpcap");
    head_ptr head(pcap_open_dead(148, 65536, 1));
    const std::string rec = record(true, 1, 4, "abcd");
    const struct {
        const char *name;
        std::string content;
    } cases[] = {
        {"little-endian", file_head(false, 148) + record(false, 1, 4, "abcd")},
        {"other link type", file_head(true, 147) + rec},
        {"other snapshot length", file_head(true, 148, 262144) + rec},
        {"other version", unhex("a1b2c3d4 0001 0000") + file_head(true, 148).substr(8) + rec},
        {"shorter than a header", file_head(true, 148).substr(0, 23)},
        {"text", "a log line that is not a capture file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp / "foreign.pcap";
        ASSERT_TRUE(kp_test::write_file(path, c.content));
        LogCapture cap;
        EXPECT_EQ(pcap_dump_open_append(head.get(), path.c_str()), nullptr);
        EXPECT_TRUE(cap.contains(LOG_ERR, "bsv", path)) << cap.dump();
        EXPECT_TRUE(same_bytes(kp_test::read_file(path), c.content));
    }
    // Zone and accuracy words do not change how records read.
    const std::string path = tmp / "zone.pcap";
    std::string zoned = file_head(true, 148) + rec;
    zoned[11] = 1;
    zoned[15] = 2;
    ASSERT_TRUE(kp_test::write_file(path, zoned));
    mpcap_dumper_t *d = pcap_dump_open_append(head.get(), path.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pcap_dump_close(d), 0);
}

// 100 records of 100 bytes make an 11624-byte file; a cap of 8000 keeps the
// header and the records from the first boundary at or after 4000 (4084):
// the last 65.
TEST(Mpcap, SizeCapKeepsTheNewerHalfInEitherByteOrder)
{
    kp_test::TempDir tmp("mpcap");
    for (int be : {0, 1}) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(std::string(be ? "big" : "little") + (append ? " append" : " create"));
            const std::string path = tmp / "cap.pcap";
            unlink(path.c_str());
            head_ptr head(pcap_open_dead(147 + be, 65536, be));
            mpcap_dumper_t *d = append ? pcap_dump_open_append(head.get(), path.c_str())
                                       : pcap_dump_open(head.get(), path.c_str());
            ASSERT_NE(d, nullptr);
            for (int i = 0; i < 100; i++)
                ASSERT_EQ(dump(d, u32(i), payload(100, u32(i))), 0);
            ASSERT_EQ(pcap_dump_flush(d), 0);
            const std::string full = kp_test::read_file(path);
            ASSERT_EQ(full.size(), 11624u);
            EXPECT_TRUE(same_bytes(full, file_head(be, 147 + be) + records(be, 100, 100)));

            EXPECT_EQ(pcap_dump_set_fsize(d, 11625), 0); // below the cap
            EXPECT_EQ(kp_test::read_file(path).size(), 11624u);
            EXPECT_EQ(pcap_dump_set_fsize(d, 8000), 1);
            EXPECT_TRUE(cloexec(d));
            const std::string cut = kp_test::read_file(path);
            EXPECT_EQ(cut.size(), 24u + 65 * 116);
            EXPECT_TRUE(same_bytes(cut, full.substr(0, 24) + full.substr(4084)));

            // Later records follow the kept ones.
            ASSERT_EQ(dump(d, 100, payload(100, 100)), 0);
            ASSERT_EQ(pcap_dump_close(d), 0);
            EXPECT_TRUE(same_bytes(kp_test::read_file(path),
                                   cut + record(be, 100, 100, payload(100, 100))));
            const capinfo_t ci = capinfos(path);
            EXPECT_EQ(ci.packets, 66);
            EXPECT_EQ(ci.encap, be ? "user1" : "user0");
        }
    }
}

// Files whose last record is torn, caps below the size of a record, and a
// captured length near 4 GiB: the walk stays inside the file (ASan checks
// it) and the file is either cut to a header and whole records or left as
// it was.
TEST(Mpcap, SizeCapOnTornFilesAndTinyCaps)
{
    kp_test::TempDir tmp("mpcap");
    for (int be : {0, 1}) {
        const std::string hdr = file_head(be, 147);
        const std::string ra = record(be, 1, 20, payload(20, 1)); // 36 bytes
        const std::string rb = record(be, 2, 20, payload(20, 2));
        const std::string rc = record(be, 3, 20, payload(20, 3));
        const std::string huge = u32_bytes(be, 2) + u32_bytes(be, 0) + u32_bytes(be, 0xFFFFFFFFu) +
                                 u32_bytes(be, 0xFFFFFFFFu);
        const struct {
            const char *name;
            std::string file;
            u64 cap;
            int rc;
            std::string after; // empty: unchanged
            const char *log;   // expected line, "" none
        } cases[] = {
            {"torn data after the cut", hdr + ra + rb + rc.substr(0, 30), 120, 1, hdr + rb,
             "torn record dropped"},
            {"torn header after the cut", hdr + ra + rb.substr(0, 9), 40, 1, hdr + ra,
             "torn record dropped"},
            {"torn record across half the cap", hdr + ra.substr(0, 30), 54, -1, "",
             "file error offset=60 fsize=54"},
            {"captured length of 4 GiB - 1 (wraps 32-bit offsets)", hdr + huge + payload(60, 0),
             100, -1, "", "file error offset=4294967335 fsize=100"},
            {"cap below one record", hdr + ra, 10, 1, hdr + ra, ""},
            {"cap 0 on a header", hdr, 0, 1, hdr, ""},
            {"cap below one record, torn", hdr + ra.substr(0, 7), 31, 1, hdr,
             "torn record dropped"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (be ? " big" : " little"));
            const std::string path = tmp / "torn.pcap";
            ASSERT_TRUE(kp_test::write_file(path, c.file));
            head_ptr head(pcap_open_dead(147, 65536, be));
            mpcap_dumper_t *d = pcap_dump_open_append(head.get(), path.c_str());
            ASSERT_NE(d, nullptr);
            LogCapture cap;
            EXPECT_EQ(pcap_dump_set_fsize(d, c.cap), c.rc);
            ASSERT_EQ(pcap_dump_close(d), 0);
            const std::string after = c.after.empty() ? c.file : c.after;
            EXPECT_TRUE(same_bytes(kp_test::read_file(path), after));
            if (*c.log) {
                EXPECT_TRUE(cap.contains(c.rc < 0 ? LOG_ERR : LOG_WARN, "bsv", c.log))
                    << cap.dump();
            }
            if (c.rc > 0) {
                EXPECT_TRUE(capinfos(path).ok);
            }
        }
    }
}

TEST(Mpcap, SizeCapOnAFileCutShortBelowItsHeader)
{
    kp_test::TempDir tmp("mpcap");
    const std::string path = tmp / "short.pcap";
    head_ptr head(pcap_open_dead(147, 65536, 0));
    mpcap_dumper_t *d = pcap_dump_open(head.get(), path.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(pcap_dump_flush(d), 0);
    ASSERT_EQ(truncate(path.c_str(), 10), 0);
    LogCapture cap;
    EXPECT_EQ(pcap_dump_set_fsize(d, 8), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "bsv", "file error offset=24 fsize=10")) << cap.dump();
    EXPECT_EQ(kp_test::read_file(path).size(), 10u);
    EXPECT_EQ(pcap_dump_close(d), 0);
}

// The cut reopens the path; when a folder stands there now (the reopen fails
// even for root), the writer goes on without a file and says so once.
TEST(Mpcap, SizeCapReopenFailureLeavesTheWriterWithoutAFile)
{
    kp_test::TempDir tmp("mpcap");
    const std::string path = tmp / "gone.pcap";
    head_ptr head(pcap_open_dead(147, 65536, 0));
    mpcap_dumper_t *d = pcap_dump_open(head.get(), path.c_str());
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(dump(d, u32(i), payload(100, u32(i))), 0);
    ASSERT_EQ(pcap_dump_flush(d), 0);
    const std::string before = kp_test::read_file(path);
    ASSERT_EQ(rename(path.c_str(), (tmp / "moved.pcap").c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);

    LogCapture cap;
    EXPECT_EQ(pcap_dump_set_fsize(d, 1000), -1);
    ASSERT_EQ(cap.count(LOG_ERR, "bsv", "fopen error: "), 1u) << cap.dump();
    const std::vector<LogRecord> recs = cap.records();
    for (const LogRecord &r : recs)
        if (r.message.find("fopen error") != std::string::npos) {
            EXPECT_EQ(r.word, u32(LOG_ERR | LOG_F_ERRNO));
        }
    EXPECT_EQ(d->fp, nullptr);
    EXPECT_EQ(dump(d, 11, "lost"), -1);
    EXPECT_EQ(pcap_dump_flush(d), -1);
    EXPECT_EQ(pcap_dump_set_fsize(d, 1000), -1);
    EXPECT_EQ(pcap_dump_close(d), 0);
    EXPECT_TRUE(same_bytes(kp_test::read_file(tmp / "moved.pcap"), before));
}

TEST(Mpcap, OpenFailuresAndMemoryModes)
{
    kp_test::TempDir tmp("mpcap");
    head_ptr head(pcap_open_dead(147, 65536, 0));
    EXPECT_EQ(pcap_dump_open(head.get(), (tmp / "no/such/folder.pcap").c_str()), nullptr);
    EXPECT_EQ(pcap_dump_open_append(head.get(), tmp.path().c_str()), nullptr);
    EXPECT_EQ(pcap_dump_open(nullptr, (tmp / "x.pcap").c_str()), nullptr);
    EXPECT_EQ(pcap_open_dead(-1, 65536, 0), nullptr);

    mpcap_dumper_t *d = pcap_dump_open(head.get(), (tmp / "m.pcap").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pcap_dump_mem_reset(d), -1);
    EXPECT_EQ(pcap_dump_mem_check(d), -1);
    EXPECT_EQ(pcap_dump_close(d), 0);
    EXPECT_EQ(pcap_dump_close(nullptr), 0);
}

} // namespace
