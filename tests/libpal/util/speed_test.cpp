// The transfer meter on a clock of the test's own, its lines read from a
// pipe; and the range check of integer settings.
#include "libpal/utils/pl_speed.h"

#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

u64 g_now_ms;
u64 fake_clock()
{
    return g_now_ms;
}

// A meter whose lines go into a pipe and whose time is g_now_ms.
class Meter
{
  public:
    explicit Meter(u32 mode, u64 total = 0, const char *suffix = nullptr)
    {
        g_now_ms = 10000;
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
        speed_param_t p = {mode, total, suffix};
        s_ = speed_new(&p);
        s_->clock_ms = fake_clock;
        s_->out_fd = fds_[1];
        speed_reset(s_);
    }
    ~Meter()
    {
        if (s_ != nullptr)
            speed_free(s_);
        close(fds_[0]);
        close(fds_[1]);
    }
    speed_t *get() { return s_; }
    // What was written since the last call, split at each '\r'.
    std::vector<std::string> lines()
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0)
            all.append(buf, size_t(n));
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = all.find('\r', at)) != std::string::npos) {
            const size_t next = all.find('\r', at + 1);
            out.push_back(all.substr(at, next == std::string::npos ? next : next - at));
            at += 1;
        }
        return out;
    }
    void free_now()
    {
        speed_free(s_);
        s_ = nullptr;
    }
    std::string rest()
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0)
            all.append(buf, size_t(n));
        return all;
    }

  private:
    int fds_[2] = {-1, -1};
    speed_t *s_ = nullptr;
};

TEST(Speed, RedrawsAtMostOnceASecondAndAtOnceOnFlush)
{
    Meter m(SPEED_BYTES);
    for (int i = 0; i < 30; i++) {
        speed_update(m.get(), 100);
        g_now_ms += 100;
    }
    // The first update draws, then one line a second: at 10000, 11000, 12000.
    EXPECT_EQ(m.lines().size(), 3u);
    speed_flush(m.get());
    EXPECT_EQ(m.lines().size(), 1u);
    speed_add(m.get(), 100);
    g_now_ms += 5000;
    speed_add(m.get(), 100);
    EXPECT_TRUE(m.lines().empty()) << "speed_add never draws";
    EXPECT_EQ(m.get()->all, 3200u);
}

TEST(Speed, LineLayoutsOfEveryMode)
{
    struct row {
        u32 mode;
        u64 total;
        u64 n;
        const char *suffix;
        const char *line;
    };
    const row rows[] = {
        {SPEED_BYTES, 0, 2048, nullptr, "\rall=2048bytes (2K) avg=2.0KB/S now=2.0KB/S"},
        {SPEED_BYTES, 8192, 2048, " x", "\r25.00% all=2048bytes (2K) avg=2.0KB/S now=2.0KB/S x"},
        {SPEED_BYTES, 2048, 2048, nullptr, "\r100% all=2048bytes (2K) avg=2.0KB/S now=2.0KB/S"},
        {SPEED_COUNT, 0, 7, nullptr, "\rall=7 (7 B) speed=7 B/S (7 B)"},
        {SPEED_POSITION, 14, 7, nullptr, "\r50.00% all=7 (7 B) speed=7 B/S (7 B)"},
        {SPEED_BAR, 1000, 500, nullptr,
         "\r1000 500B/S [=========================                         ] 50.00% "},
        {SPEED_BAR, 0, 500, nullptr,
         "\r0 500B/S [==================================================] "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line + 1);
        Meter m(r.mode, r.total, r.suffix);
        speed_update(m.get(), r.n);
        const std::vector<std::string> lines = m.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], r.line);
    }
}

TEST(Speed, ALineCoversALongerOneBeforeIt)
{
    Meter m(SPEED_COUNT);
    speed_update(m.get(), 123456789);
    g_now_ms += 60000;
    speed_update(m.get(), 0);
    const std::vector<std::string> lines = m.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].size(), lines[0].size());
    EXPECT_EQ(lines[1].rfind("\rall=123456789 (1.23 Y) speed=0 B/S (0 B)", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].find_last_not_of(' ') + 1,
              strlen("\rall=123456789 (1.23 Y) speed=0 B/S (0 B)"));
}

TEST(Speed, PositionsBehindTheLastAreIgnored)
{
    Meter m(SPEED_POSITION);
    for (u64 pos : {100u, 50u, 300u})
        speed_add(m.get(), pos);
    EXPECT_EQ(m.get()->all, 300u);
    g_now_ms += 1000;
    speed_add(m.get(), 400);
    // 400 - 100 over the second since the first computation.
    EXPECT_DOUBLE_EQ(m.get()->now_speed, 300.0);
}

TEST(Speed, MinAndMaxFollowTheIntervals)
{
    Meter m(SPEED_BYTES);
    speed_add(m.get(), 2048);
    EXPECT_DOUBLE_EQ(m.get()->min_speed, 2048.0);
    EXPECT_DOUBLE_EQ(m.get()->max_speed, 2048.0);
    g_now_ms += 2000;
    speed_add(m.get(), 1024);
    EXPECT_DOUBLE_EQ(m.get()->min_speed, 512.0);
    EXPECT_DOUBLE_EQ(m.get()->max_speed, 2048.0);
    EXPECT_STREQ(speed_max_text(m.get()), "2.0KB/S");
    EXPECT_STREQ(speed_avg_text(m.get()), "1.5KB/S");
    EXPECT_STREQ(speed_now_text(m.get()), "512B/S");
    EXPECT_STREQ(speed_summary_text(m.get()),
                 "all=3072bytes (3K) avg=1.5KB/S min=512B/S max=2.0KB/S");
    // The current speed of a meter not computed for over 2 s is "0".
    g_now_ms += 2001;
    EXPECT_STREQ(speed_now_text(m.get()), "0");
}

TEST(Speed, ADrawnLineEndsWithANewlineWhenFreed)
{
    Meter m(SPEED_BYTES);
    speed_update(m.get(), 1);
    m.lines();
    m.free_now();
    const std::string rest = m.rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(rest[0], '\r');

    Meter quiet(SPEED_BYTES);
    speed_add(quiet.get(), 1);
    quiet.free_now();
    EXPECT_EQ(quiet.rest(), "") << "nothing drawn, nothing to end";
}

TEST(VarIntCheck, OutOfRangeValuesAreFixedWithAWarning)
{
    struct row {
        int value;
        const char *name;
        int min, max, fix, want;
        const char *warning; // nullptr: none
    };
    const row rows[] = {
        {5, "read_timeout", 10, 0, 10, 10, "[read_timeout]=5 < min=10 fix=10"},
        {500, "n", 1, 100, 100, 100, "[n]=500 > max=100 fix=100"},
        {500, nullptr, 1, 100, 100, 100, nullptr},
        {1 << 30, "big", 1, 0, 7, 1 << 30, nullptr},
        {-1, "neg", 0, 0, 3, 3, "[neg]=-1 < min=0 fix=3"},
        {100, "edge", 1, 100, 9, 100, nullptr},
    };
    for (const row &r : rows) {
        LogCapture cap;
        EXPECT_EQ(var_int_check(r.value, r.name, r.min, r.max, r.fix), r.want);
        if (r.warning != nullptr)
            EXPECT_TRUE(cap.contains(LOG_WARN, "pal", r.warning)) << cap.dump();
        else
            EXPECT_EQ(cap.count(LOG_WARN, "pal", ""), 0u) << cap.dump();
    }
}

} // namespace
