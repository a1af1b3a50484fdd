// Log records: the record layout, the writer fed by the logger, its
// callbacks and the live log reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bsv_internal.h"
#include "libpal/basic/pl_unique.h"
#include "libbsv/bsv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_sys.h"
#include "liblog/log.h"
#include "support/wait.h"

namespace
{

using Desc = pl_unique<bsv_value_t, bsv_value_exit>;

using LogReader = pl_unique<bsv_log_reader_t, bsv_close_log>;

// The record clock of a test: a fixed instant.
struct timespec g_fixed_ts;
int fixed_clock(struct timespec *ts)
{
    *ts = g_fixed_ts;
    return 0;
}

struct FixedClock {
    explicit FixedClock(time_t sec, long nsec)
    {
        g_fixed_ts = {sec, nsec};
        prev = bsv_set_clock(fixed_clock);
    }
    ~FixedClock() { bsv_set_clock(prev); }
    bsv_clock_fn prev;
};

TEST(BsvLog, RecordLayoutByteForByte)
{
    if (!PL_HOST_LITTLE_ENDIAN)
        GTEST_SKIP() << "the golden record is the little-endian type";
    const struct timespec ts = {0x5F5E1000, 250000000};
    const bsv_log_texts_t t = {"app", "main_1a2b", "src/a.cpp", 42, "run", "hello\nXX", 6};
    u8 rec[BSV_LOG_REC_MAX];
    const int n = bsv_log_record_build(rec, sizeof(rec), 0, &ts, 0x1234, 0x5678, 6, &t);
    const u8 want[] = {0x00, 0x10, 0x5E, 0x5F, 0x00, 0x00, 0x00, 0x00, // sec
                       0x90, 0xD0, 0x03, 0x00,                         // usec 250000
                       0x34, 0x12, 0x00, 0x00,                         // pid
                       0x78, 0x56, 0x00, 0x00,                         // tid
                       0x06,                                           // level
                       'a',  'p',  'p',  0,    'm',  'a',  'i',  'n',  '_', '1', 'a',  '2', 'b',
                       0,    's',  'r',  'c',  '/',  'a',  '.',  'c',  'p', 'p', 0,    '4', '2',
                       0,    'r',  'u',  'n',  0,    'h',  'e',  'l',  'l', 'o', '\n', 0};
    ASSERT_EQ(n, int(sizeof(want)));
    EXPECT_EQ(memcmp(rec, want, sizeof(want)), 0);

    // The kernel form: cpu 1 and irql 2 before the level, always little-endian.
    u8 krec[BSV_KLOG_REC_MAX];
    const int kn = bsv_log_record_build(krec, sizeof(krec), 1, &ts, 0x1234, 0x5678, 6, &t);
    ASSERT_EQ(kn, n + 3);
    EXPECT_EQ(memcmp(krec, want, 20), 0);
    const u8 kmid[] = {0x01, 0x00, 0x02, 0x06};
    EXPECT_EQ(memcmp(krec + 20, kmid, 4), 0);
    EXPECT_EQ(memcmp(krec + 24, want + 21, sizeof(want) - 21), 0);
    Desc kd(bsv_type_open_value(BSV_TYPE_KLOG));
    bsv_log_t k;
    ASSERT_EQ(bsv_kernel_record_parse(kd.get(), krec, u32(kn), &k), 0);
    EXPECT_EQ(k.cpu_num, 1);
    EXPECT_EQ(k.irql, 2);
    EXPECT_EQ(k.level, 6);
    EXPECT_STREQ(k.msg, "hello\n");
}

TEST(BsvLog, LongMessageIsCutToTheRecordLimit)
{
    const struct timespec ts = {1, 0};
    const std::string msg(2000, 'm');
    const bsv_log_texts_t t = {"app", "main", "f.cpp", 7, "fn", msg.data(), u32(msg.size())};
    u8 rec[BSV_LOG_REC_MAX + 64];
    const int n = bsv_log_record_build(rec, sizeof(rec), 0, &ts, 1, 2, 6, &t);
    ASSERT_EQ(n, 1470);
    EXPECT_EQ(rec[n - 1], 0);
    Desc d(bsv_type_open_value(bsv_get_log_type()));
    bsv_log_t r;
    ASSERT_EQ(bsv_log_record_parse(d.get(), rec, u32(n), &r), 0);
    EXPECT_EQ(strlen(r.msg), 1449u - (4 + 5 + 6 + 2 + 3) - 1);
    EXPECT_STREQ(r.func, "fn");

    // Texts that alone overrun the room still leave every field present.
    const std::string big_tag(1500, 't');
    const bsv_log_texts_t t2 = {big_tag.c_str(), "main", "f.cpp", 7, "fn", "x", 1};
    const int n2 = bsv_log_record_build(rec, sizeof(rec), 0, &ts, 1, 2, 6, &t2);
    ASSERT_EQ(n2, 1470);
    ASSERT_EQ(bsv_log_record_parse(d.get(), rec, u32(n2), &r), 0);
    EXPECT_STREQ(r.msg, "");
    EXPECT_STREQ(r.tid_name, "");

    // A NUL inside the message ends its text: nothing follows the last field.
    const bsv_log_texts_t t3 = {"app", "main", "f.cpp", 7, "fn", "ab\0cd", 5};
    const int n3 = bsv_log_record_build(rec, sizeof(rec), 0, &ts, 1, 2, 6, &t3);
    ASSERT_EQ(bsv_log_record_parse(d.get(), rec, u32(n3), &r), 0);
    EXPECT_STREQ(r.msg, "ab");
    EXPECT_EQ(r.msg + 3, reinterpret_cast<const char *>(rec) + n3);
}

// Collects what the record hook receives.
struct Hooked {
    std::mutex m;
    std::vector<std::string> recs;
    std::vector<u32> words;
    static void hook(u32 word, const void *rec, u32 len, void *arg)
    {
        auto *h = static_cast<Hooked *>(arg);
        std::lock_guard<std::mutex> g(h->m);
        h->recs.emplace_back(static_cast<const char *>(rec), len);
        h->words.push_back(word);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return recs.size();
    }
};

TEST(BsvLog, WriterSkipsItsOwnTagsAndStripsTheSourceRoot)
{
    Hooked h;
    ASSERT_EQ(bsv_set_record_hook(Hooked::hook, &h), 0);
    EXPECT_EQ(bsv_log_record_write(LOG_INFO, "bsv", "f", 1, "fn", "loop\n"), 0);
    EXPECT_EQ(bsv_log_record_write(LOG_INFO, "net", "f", 1, "fn", "loop\n"), 0);
    EXPECT_EQ(h.size(), 0u);
    EXPECT_EQ(bsv_log_record_write(LOG_WARN | LOG_F_BSVONLY, "app", "d:\\work\\kps\\src\\a.c", 9,
                                   "fn", "kept\n"),
              0);
    bsv_set_record_hook(nullptr, nullptr);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.words[0], LOG_WARN | LOG_F_BSVONLY);
    Desc d(bsv_type_open_value(bsv_get_log_type()));
    bsv_log_t r;
    ASSERT_EQ(bsv_log_record_parse(d.get(), h.recs[0].data(), u32(h.recs[0].size()), &r), 0);
    EXPECT_STREQ(r.file, "src\\a.c");
    EXPECT_STREQ(r.line, "9");
    EXPECT_STREQ(r.msg, "kept\n");
    EXPECT_EQ(r.level, LOG_WARN);
    EXPECT_EQ(r.pid, os_getpid());
    EXPECT_EQ(r.tid, os_gettid());
}

// A record made 250 ms after a full second shows .250.
TEST(BsvLog, ReaderShowsMillisecondsOfTheRecord)
{
    LogReader rd(bsv_open_log());
    ASSERT_TRUE(rd);
    time_t sec = 1700000000;
    {
        FixedClock fc(sec, 250000000);
        bsv_log_record_write(LOG_NOTI, "app", "f.cpp", 3, "fn", "quarter\n");
    }
    int level = -1;
    char line[2048];
    const int n = bsv_read_log(rd.get(), &level, line, sizeof(line));
    ASSERT_GT(n, 0);
    struct tm tm;
    localtime_r(&sec, &tm);
    char head[64];
    snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.250 ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string s(line, size_t(n));
    EXPECT_EQ(s.rfind(head, 0), 0u) << s;
    const std::string tail = "NOTI  " + std::to_string(os_getpid()) + " --- [";
    EXPECT_NE(s.find(tail), std::string::npos) << s;
    EXPECT_NE(s.find("] app fn(): quarter\n"), std::string::npos) << s;
    EXPECT_EQ(level, LOG_NOTI);
    EXPECT_EQ(bsv_read_log(rd.get(), &level, line, sizeof(line)), 0);
    char *stats = bsv_log_stats(rd.get());
    ASSERT_NE(stats, nullptr);
    EXPECT_NE(strstr(stats, "write_count=1\nread_count=1\ndrop_count=0\n"), nullptr) << stats;
    EXPECT_EQ(strncmp(stats, "write_byte=", 11), 0);
    os_free(stats);
    // Misuse (its stack dump is logged and becomes records too).
    EXPECT_EQ(bsv_read_log(rd.get(), nullptr, line, sizeof(line)), -1);
    EXPECT_EQ(bsv_read_log(nullptr, &level, line, sizeof(line)), -1);
}

// The whole way: a message of the logger reaches a reader as a record.
TEST(BsvLog, LoggerMessageReachesTheLogReader)
{
    ASSERT_EQ(bsv_log_attach(), 0);
    LogReader rd(bsv_open_log());
    ASSERT_TRUE(rd);
    ASSERT_GE(log_write(nullptr, LOG_WARN, "probe", "x.cpp", 77, "probe_fn",
                        "record %d of the logger\n", 5),
              0);
    // BSV-only messages make a record but no text line.
    ASSERT_GE(log_write(nullptr, LOG_INFO | LOG_F_BSVONLY, "probe", "x.cpp", 78, "probe_fn",
                        "record only\n"),
              0);
    // Other threads' messages go into the ring too: look for ours.
    std::vector<std::string> lines;
    int level = 0;
    char line[2048];
    for (int n; (n = bsv_read_log(rd.get(), &level, line, sizeof(line))) > 0;)
        if (strstr(line, "] probe probe_fn(): "))
            lines.emplace_back(line, size_t(n));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" WARN  "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("record 5 of the logger\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" INFO  "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("record only\n"), std::string::npos) << lines[1];
}

// Setting a callback while others log: once the setter returns, the old
// callback is not running and is never called again.
TEST(BsvLog, SettersRaceWithLoggingThreads)
{
    struct Probe {
        std::atomic<bool> retired{false};
        std::atomic<int> calls{0};
        std::atomic<int> late{0};
    };
    static Probe probes[2];
    // A call that sees the retirement at any moment while it runs started
    // or was still running after the setter returned.
    static auto check = [](Probe *p) {
        p->calls++;
        for (int i = 0; i < 2000; ++i)
            if (p->retired.load()) {
                p->late++;
                break;
            }
    };
    static auto hook = [](u32, const void *, u32, void *arg) { check(static_cast<Probe *>(arg)); };
    static auto sender = [](u32, const void *, u32, void *arg) {
        check(static_cast<Probe *>(arg));
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int i = 0; i < 4; ++i)
        th.emplace_back([&] {
            while (!stop.load())
                bsv_log_record_write(LOG_INFO | LOG_F_BSVNET, "app", "f", 1, "fn", "race\n");
        });
    for (int round = 0; round < 50; ++round) {
        for (Probe &p : probes) {
            p.retired = false;
            p.calls = 0;
        }
        bsv_set_record_hook(hook, &probes[0]);
        bsv_set_net_sender(sender, &probes[1]);
        ASSERT_TRUE(kp_test::wait_until(
            [&] { return probes[0].calls.load() > 0 && probes[1].calls.load() > 0; },
            "both callbacks to be called"));
        bsv_set_record_hook(nullptr, nullptr);
        probes[0].retired = true;
        bsv_set_net_sender(nullptr, nullptr);
        probes[1].retired = true;
    }
    stop = true;
    for (auto &t : th)
        t.join();
    EXPECT_EQ(probes[0].late.load(), 0);
    EXPECT_EQ(probes[1].late.load(), 0);
}

} // namespace
