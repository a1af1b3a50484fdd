// Devices over files the file layer opened (bd_open_os_file): every answer,
// failures included, is the file layer's own; and the file under any file
// device (locks, status, times) through control codes 34-39.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "support/test_util.h"

namespace
{

struct DevCloser {
    void operator()(bd_dev_t *d) const
    {
        if (d)
            (void)bd_close(d);
    }
};
using DevPtr = std::unique_ptr<bd_dev_t, DevCloser>;

// What one call gave: its result, and for a failure its status and text.
struct answer_t {
    i64 result;
    verr_t code;
    std::string msg;
    std::string data;
    bool operator==(const answer_t &o) const = default;
};

std::ostream &operator<<(std::ostream &os, const answer_t &a)
{
    return os << a.result << " [" << a.code << " " << a.msg << "] " << a.data.size() << "B";
}

// The same call on the file layer itself and on the device over it.
struct op_t {
    const char *what;
    std::function<i64(os_file_t *, std::string &)> file;
    std::function<i64(bd_dev_t *, std::string &)> dev;
};

answer_t on_file(const op_t &op, os_file_t *f)
{
    answer_t a{};
    errno = 0;
    a.result = op.file(f, a.data);
    if (a.result < 0) {
        const int e = errno != 0 ? errno : EIO;
        a.result = -1;
        a.code = os_verr_get(e);
        a.msg = os_strerror(e);
    }
    return a;
}

answer_t on_dev(const op_t &op, bd_dev_t *d)
{
    answer_t a{};
    errno = 0;
    a.result = op.dev(d, a.data);
    if (a.result < 0) {
        a.result = -1;
        a.code = bd_last_verr(d);
        a.msg = bd_last_error(d);
    }
    return a;
}

std::vector<op_t> sequence()
{
    auto read = [](u32 n) {
        return op_t{"read",
                    [n](os_file_t *f, std::string &out) {
                        out.assign(n, '\0');
                        int r = os_file_read(f, out.data(), n);
                        out.resize(r > 0 ? u32(r) : 0);
                        return i64(r);
                    },
                    [n](bd_dev_t *d, std::string &out) {
                        out.assign(n, '\0');
                        int r = bd_read(d, out.data(), n);
                        out.resize(r > 0 ? u32(r) : 0);
                        return i64(r);
                    }};
    };
    auto pread = [](u32 n, u64 off) {
        return op_t{"pread",
                    [=](os_file_t *f, std::string &out) {
                        out.assign(n, '\0');
                        int r = os_file_pread(f, out.data(), n, off);
                        out.resize(r > 0 ? u32(r) : 0);
                        return i64(r);
                    },
                    [=](bd_dev_t *d, std::string &out) {
                        out.assign(n, '\0');
                        int r = bd_pread(d, out.data(), n, i64(off));
                        out.resize(r > 0 ? u32(r) : 0);
                        return i64(r);
                    }};
    };
    auto write = [](std::string text) {
        return op_t{"write",
                    [=](os_file_t *f, std::string &) {
                        return i64(os_file_write(f, text.data(), u32(text.size())));
                    },
                    [=](bd_dev_t *d, std::string &) {
                        std::string copy = text;
                        return i64(bd_write(d, copy.data(), u32(copy.size())));
                    }};
    };
    auto pwrite = [](std::string text, u64 off) {
        return op_t{"pwrite",
                    [=](os_file_t *f, std::string &) {
                        return i64(os_file_pwrit(f, text.data(), u32(text.size()), off));
                    },
                    [=](bd_dev_t *d, std::string &) {
                        std::string copy = text;
                        return i64(bd_pwrite(d, copy.data(), u32(copy.size()), i64(off)));
                    }};
    };
    auto seek = [](u64 off, int whence) {
        return op_t{"seek",
                    [=](os_file_t *f, std::string &) {
                        u64 p = os_file_seek(f, off, whence);
                        return p == OS_FILE_BAD_POS ? i64(-1) : i64(p);
                    },
                    [=](bd_dev_t *d, std::string &) { return bd_lseek(d, off, whence); }};
    };
    auto truncate = [](u64 len) {
        return op_t{"truncate",
                    [=](os_file_t *f, std::string &) {
                        return os_file_ftruncate(f, len) != 0 ? i64(0) : i64(-1);
                    },
                    [=](bd_dev_t *d, std::string &) { return i64(bd_ftruncate(d, len)); }};
    };
    // Size and status, and the file information (the offset and size it
    // reports move with the calls before).
    op_t stat{"fstat",
              [](os_file_t *f, std::string &out) {
                  os_stat_t st{};
                  if (os_file_fstat(f, &st) == 0)
                      return i64(-1);
                  out = std::to_string(st.size) + " " + std::to_string(st.mode);
                  return i64(0);
              },
              [](bd_dev_t *d, std::string &out) {
                  os_stat_t st{};
                  if (bd_fstat(d, &st) != 0)
                      return i64(-1);
                  out = std::to_string(st.size) + " " + std::to_string(st.mode);
                  return i64(0);
              }};
    auto info_text = [](const os_file_info_t &i) {
        return std::to_string(i.type) + " " + std::to_string(i.size) + " " +
               std::to_string(i.offset) + " " + std::to_string(i.sector_bytes) + " " + i.model;
    };
    op_t info{"finfo",
              [=](os_file_t *f, std::string &out) {
                  os_file_info_t i{};
                  if (os_file_ioctl(f, OS_FILE_GET_INFO, &i, sizeof(i)) == 0)
                      return i64(-1);
                  out = info_text(i);
                  return i64(0);
              },
              [=](bd_dev_t *d, std::string &out) {
                  os_file_info_t i{};
                  if (bd_get_info(d, &i) != 0)
                      return i64(-1);
                  out = info_text(i);
                  return i64(0);
              }};
    op_t size{"size",
              [](os_file_t *f, std::string &) {
                  u64 n = os_file_size(f);
                  return n == OS_FILE_BAD_POS ? i64(-1) : i64(n);
              },
              [](bd_dev_t *d, std::string &) {
                  u64 n = bd_size(d);
                  return n == UINT64_MAX ? i64(-1) : i64(n);
              }};
    return {read(10),
            write("hello"),
            pread(100, 3),
            pread(10, 1ull << 40),
            seek(0, 2),
            write("tail"),
            seek(u64(-3), 1),
            read(100),
            info,
            seek(1ull << 63, 0),
            seek(u64(-100), 0),
            seek(5, 3),
            pwrite("Z", 20000),
            truncate(7),
            size,
            stat,
            seek(0, 0),
            read(100),
            info};
}

class BdOsFile : public ::testing::Test
{
  protected:
    std::string path(const std::string &name) { return dir_ / name; }
    kp_test::TempDir dir_{"bdosf"};
};

TEST_F(BdOsFile, EveryAnswerIsTheFileLayers)
{
    const std::string start = "0123456789abcdefghijklmnopqrstuvwxyz";
    const struct {
        const char *what;
        u32 flags;
    } cases[] = {
        {"read-write", OS_PF_RW},
        {"read-only", OS_PF_RO},
        {"write-only", OS_PF_WO},
        {"append", OS_PF_RW | OS_PF_APPEND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ref = path(std::string("ref-") + c.what);
        const std::string ours = path(std::string("dev-") + c.what);
        ASSERT_TRUE(kp_test::write_file(ref, start));
        ASSERT_TRUE(kp_test::write_file(ours, start));
        os_file_t *f = os_file_open(ref.c_str(), c.flags);
        ASSERT_NE(f, nullptr);
        verror_t err{};
        os_file_t *under = os_file_open(ours.c_str(), c.flags);
        ASSERT_NE(under, nullptr);
        DevPtr d(bd_open_os_file(under, ours.c_str(), &err));
        ASSERT_TRUE(d) << verror_msg(&err);
        for (const op_t &op : sequence()) {
            SCOPED_TRACE(op.what);
            answer_t want = on_file(op, f);
            answer_t got = on_dev(op, d.get());
            EXPECT_EQ(got, want);
        }
        EXPECT_TRUE(os_file_close(f));
        EXPECT_EQ(bd_close(d.release()), 0);
        EXPECT_EQ(kp_test::read_file(ours), kp_test::read_file(ref));
    }
}

TEST_F(BdOsFile, KeepsTheNameWithoutItsCredentials)
{
    const std::string name = path("a?key=s3cret");
    os_file_t *f = os_file_open(name.c_str(), OS_PF_RW | OS_PF_CREAT);
    ASSERT_NE(f, nullptr);
    verror_t err{};
    DevPtr d(bd_open_os_file(f, name.c_str(), &err));
    ASSERT_TRUE(d);
    const char *shown = nullptr;
    ASSERT_EQ(bd_ioctl(d.get(), BD_IOCTL_GET_NAME, &shown, sizeof(shown)), 0);
    EXPECT_EQ(std::string(shown).find("s3cret"), std::string::npos) << shown;
    // The file layer's handle and name stay the real ones.
    os_file_t *back = bd_get_os_file(d.get());
    EXPECT_EQ(back, f);
    EXPECT_STREQ(os_file_get_name(back), name.c_str());
}

// Locks land on the device's bytes: a range's offsets are moved by its base.
TEST_F(BdOsFile, LocksOfARangeCoverItsOwnBytes)
{
    ASSERT_EQ(bd_init(""), 0);
    const std::string f = path("disk.img");
    ASSERT_TRUE(kp_test::write_file(f, std::string(8192, 'd')));
    verror_t err{};
    DevPtr range(bd_open((f + "?sector_offset=2").c_str(), OS_PF_RW, &err));
    ASSERT_TRUE(range) << verror_msg(&err);
    os_file_t *plain_file = os_file_open(f.c_str(), OS_PF_RW);
    ASSERT_NE(plain_file, nullptr);
    DevPtr plain(bd_open_os_file(plain_file, f.c_str(), &err));
    ASSERT_TRUE(plain);

    ASSERT_EQ(bd_flock(range.get(), OS_FILE_LOCK_EX | OS_FILE_LOCK_NB, 0, 10), 0);
    const struct {
        u64 off;
        int want;
    } probes[] = {{0, 0}, {1023, 0}, {1024, -1}, {1033, -1}, {1034, 0}};
    for (const auto &p : probes) {
        SCOPED_TRACE(p.off);
        EXPECT_EQ(bd_flock(plain.get(), OS_FILE_LOCK_EX | OS_FILE_LOCK_NB, p.off, 1), p.want);
        if (p.want == 0) {
            EXPECT_EQ(bd_flock(plain.get(), OS_FILE_LOCK_UN, p.off, 1), 0);
        }
    }
    // Its bytes are not the file's, so its file is not handed out.
    EXPECT_EQ(bd_get_os_file(range.get()), nullptr);
    EXPECT_EQ(bd_last_verr(range.get()), VERR_NOT_SUPPORTED);
}

TEST_F(BdOsFile, DevicesWithoutAFileRefuseItsCodes)
{
    ASSERT_EQ(bd_init(""), 0);
    verror_t err{};
    DevPtr mem(bd_open("dev://umem_disk?size=1M", OS_PF_RW, &err));
    ASSERT_TRUE(mem) << verror_msg(&err);
    os_stat_t st{};
    os_file_times_t t{};
    os_file_attr_t a{};
    const struct {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"flock", [&] { return bd_flock(mem.get(), OS_FILE_LOCK_EX, 0, 1); }},
        {"fstat", [&] { return bd_fstat(mem.get(), &st); }},
        {"futime", [&] { return bd_futime(mem.get(), &t); }},
        {"set_file_fstat", [&] { return bd_set_file_fstat(mem.get(), &a); }},
        {"timeout", [&] { return bd_set_timeout(mem.get(), 1, 5000); }},
        {"os file", [&] { return bd_get_os_file(mem.get()) != nullptr ? 0 : -1; }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        verror_clear(&mem->err);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(bd_last_verr(mem.get()), VERR_NOT_SUPPORTED);
    }
}

} // namespace
