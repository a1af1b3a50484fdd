// The file driver, driven through its descriptor slots, against files made
// here and read back or written by dd, cmp and sha256sum.
#include "libblock/bd.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libpal/tframe/file_chain.h"

namespace
{

using Bytes = std::vector<u8>;

std::string random_bytes(size_t n, u32 seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string run_out(const std::vector<std::string> &args)
{
    kp_test::run_result_t r = kp_test::run(args);
    EXPECT_TRUE(r.exited(0)) << args[0] << ": " << r.out;
    return r.out;
}

// Bytes [off, off + len) of a file as dd reads them.
std::string dd_read(const std::string &path, u64 off, u64 len)
{
    return run_out({"dd", "if=" + path, "iflag=skip_bytes,count_bytes", "bs=65536",
                    "skip=" + std::to_string(off), "count=" + std::to_string(len), "status=none"});
}

// Writes bytes at off into path as dd does, without cutting the file.
void dd_write(const std::string &path, const std::string &src, u64 off)
{
    run_out({"dd", "if=" + src, "of=" + path, "oflag=seek_bytes", "conv=notrunc", "bs=65536",
             "seek=" + std::to_string(off), "status=none"});
}

std::string sha256(const std::string &path)
{
    std::string out = run_out({"sha256sum", path});
    return out.substr(0, out.find(' '));
}

// One device opened through the driver's slots, as the block layer does.
class FileDev
{
  public:
    FileDev() : drv_(bdrv_file_register()) { dev_.sector_size = 0; }
    ~FileDev() { close(); }
    FileDev(const FileDev &) = delete;
    FileDev &operator=(const FileDev &) = delete;

    bool open(const std::string &url, u32 oflag)
    {
        bd_open_args_t args{};
        args.oflag = oflag;
        args.dev = &dev_;
        args.name = url.c_str();
        h_ = drv_->bdrv_open(url.c_str(), &args);
        return h_ != nullptr;
    }
    void close()
    {
        if (h_) {
            EXPECT_EQ(drv_->bdrv_close(h_), 0);
        }
        h_ = nullptr;
    }
    int read(i64 off, void *buf, u32 len) { return drv_->bdrv_read(&dev_, h_, off, buf, len); }
    int write(i64 off, const void *buf, u32 len)
    {
        return drv_->bdrv_write(&dev_, h_, off, buf, len);
    }
    int write(i64 off, const std::string &s) { return write(off, s.data(), u32(s.size())); }
    u64 size() { return drv_->bdrv_size(&dev_, h_); }
    int ioctl(int code, void *rec, u32 len) { return drv_->bdrv_ioctl(&dev_, h_, code, rec, len); }
    std::string read_str(i64 off, u32 len)
    {
        std::string s(len, '\0');
        int n = read(off, s.data(), len);
        s.resize(n > 0 ? size_t(n) : 0);
        return s;
    }

    const bd_drv_t *drv_;
    bd_dev_t dev_{};
    void *h_ = nullptr;
};

class BdrvFile : public ::testing::Test
{
  protected:
    kp_test::TempDir tmp_{"bdrvf"};
    std::string path(const std::string &name) { return tmp_.path() + "/" + name; }

    // Two files of the same random bytes: ours is written through the
    // driver, theirs by dd at the same offsets.
    const std::string ours_ = path("ours.bin"), theirs_ = path("theirs.bin");
    void twin_files(size_t size, u32 seed)
    {
        const std::string start = random_bytes(size, seed);
        ASSERT_TRUE(kp_test::write_file(ours_, start));
        ASSERT_TRUE(kp_test::write_file(theirs_, start));
    }
    void expect_twins_equal()
    {
        kp_test::run_result_t same = kp_test::run({"cmp", ours_, theirs_});
        EXPECT_TRUE(same.exited(0)) << same.out;
    }
};

TEST(BdrvFileDesc, NameTypeAndSlots)
{
    const bd_drv_t *d = bdrv_file_register();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, 1u);
    EXPECT_STREQ(d->name, "file");
    EXPECT_EQ(d->bdrv_readz, nullptr);
    EXPECT_EQ(d->bdrv_writez, nullptr);
    // The last driver the probe asks: it takes every name.
    for (const char *name : {"/x/y", "file:///x", "dev://other", "", "kpp://h/d"})
        EXPECT_EQ(d->bdrv_probe(name, OS_PF_RO, d->priv), 0) << name;
}

TEST_F(BdrvFile, ReadsMatchDdAtTheSameOffsets)
{
    const std::string f = path("data.bin");
    const u64 total = 1u << 20;
    ASSERT_TRUE(kp_test::write_file(f, random_bytes(total, 7)));
    FileDev d;
    ASSERT_TRUE(d.open(f, OS_PF_RO)) << verror_msg(&d.dev_.err);
    EXPECT_EQ(d.dev_.size, total);
    EXPECT_EQ(d.dev_.dev_type, u32(OS_FILE_TYPE_FILE));
    EXPECT_EQ(d.dev_.own_seek, 1);
    EXPECT_GT(d.dev_.sector_size, 0);

    struct Case {
        u64 off;
        u32 len;
        u32 expect;
    } cases[] = {
        {0, 512, 512},
        {1, 4095, 4095},
        {65536 + 17, 200000, 200000},
        {total - 100, 4096, 100}, // cut at the end
        {total, 512, 0},
        {total + 4096, 512, 0},
    };
    for (const Case &c : cases) {
        std::string got = d.read_str(c.off, c.len);
        EXPECT_EQ(got.size(), c.expect) << "off " << c.off;
        EXPECT_TRUE(got == dd_read(f, c.off, c.len)) << "off " << c.off;
    }

    // Offset -1 reads at the file's own position, which then moves on.
    u64 pos = 300000;
    ASSERT_EQ(d.ioctl(BD_IOCTL_SET_POS, &pos, sizeof(pos)), 0);
    EXPECT_TRUE(d.read_str(-1, 1000) == dd_read(f, 300000, 1000));
    EXPECT_TRUE(d.read_str(-1, 1000) == dd_read(f, 301000, 1000));
    // Below -1 there is no offset.
    char b[16];
    EXPECT_EQ(d.read(-2, b, sizeof(b)), -1);
    EXPECT_EQ(d.dev_.err.code, VERR_INVALID_PARAMETER);
}

TEST_F(BdrvFile, WritesMatchDdWritesAtTheSameOffsets)
{
    ASSERT_NO_FATAL_FAILURE(twin_files(100000, 1));
    FileDev d;
    ASSERT_TRUE(d.open(ours_, OS_PF_RW)) << verror_msg(&d.dev_.err);
    const u64 offs[] = {0, 4095, 99990, 100000, 250001}; // across and past the end
    u32 seed = 10;
    for (u64 off : offs) {
        const std::string piece = random_bytes(3000 + off % 1000, seed++);
        ASSERT_EQ(d.write(off, piece), int(piece.size())) << off;
        const std::string src = path("piece");
        ASSERT_TRUE(kp_test::write_file(src, piece));
        dd_write(theirs_, src, off);
    }
    d.close();
    expect_twins_equal();
    EXPECT_EQ(sha256(ours_), sha256(theirs_));
}

TEST_F(BdrvFile, FinishWriteCutsToTheHighestEndWritten)
{
    // {offset (-1: the file position), length} in order, and the length left.
    struct Case {
        const char *what;
        std::vector<std::pair<i64, u32>> writes;
        u64 expect;
    } cases[] = {
        {"sequential", {{-1, 100}, {-1, 200}}, 300},
        {"positioned", {{4096, 100}, {0, 50}}, 4196},
        {"mixed", {{1000, 10}, {-1, 20}}, 1010},
    };
    for (const Case &c : cases) {
        const std::string f = path(std::string(c.what) + ".bin");
        // A longer file than will be written: the cut must show.
        ASSERT_TRUE(kp_test::write_file(f, std::string(10000, 'x')));
        FileDev d;
        ASSERT_TRUE(d.open(f, OS_PF_RW)) << c.what;
        for (auto [off, len] : c.writes)
            ASSERT_EQ(d.write(off, std::string(len, 'a')), int(len)) << c.what;
        ASSERT_EQ(d.ioctl(BD_IOCTL_FINISH_WRITE, nullptr, 0), 0) << c.what;
        EXPECT_EQ(d.size(), c.expect) << c.what;
        d.close();
        EXPECT_EQ(kp_test::read_file(f).size(), c.expect) << c.what;
    }
}

TEST_F(BdrvFile, CreateMakesTheMissingFolders)
{
    const std::string f = path("a/b/c.img");
    FileDev d;
    ASSERT_TRUE(d.open(f, OS_PF_RW | OS_PF_CREAT)) << verror_msg(&d.dev_.err);
    EXPECT_EQ(d.write(0, "hello"), 5);
    d.close();
    EXPECT_EQ(kp_test::read_file(f), "hello");
}

TEST_F(BdrvFile, TimeOutOptionsAreKeptWithinTheFileLayerBounds)
{
    const std::string f = path("t.bin");
    ASSERT_TRUE(kp_test::write_file(f, "x"));
    struct Case {
        const char *query;
        const char *warning; // "" for none
    } cases[] = {
        {"read_timeout=0", "fix=1s error: too short"},
        {"write_timeout=0", "fix=1s error: too short"},
        {"read_timeout=4294968", "fix=600s error: too long"}, // * 1000 passes 2^32
        {"read_timeout=30&write_timeout=30", ""},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        FileDev d;
        ASSERT_TRUE(d.open("file://" + f + "?" + c.query, OS_PF_RO)) << c.query;
        if (*c.warning)
            EXPECT_TRUE(cap.contains(c.warning)) << c.query << "\n" << cap.dump();
        else
            EXPECT_FALSE(cap.contains("timeout=")) << c.query << "\n" << cap.dump();
    }
}

TEST_F(BdrvFile, OpenFailuresCarryTheirStatus)
{
    struct Case {
        std::string url;
        u32 oflag;
        verr_t code;
    } cases[] = {
        {path("missing.bin"), OS_PF_RO, os_verr_get(ENOENT)},
        {"?read_timeout=3", OS_PF_RO, VERR_INVALID_PARAMETER}, // no path
        {"", OS_PF_RO, VERR_INVALID_PARAMETER},
        {"dev://other", OS_PF_RO, os_verr_get(EISDIR)}, // the root folder
        {tmp_.path(), OS_PF_RO, os_verr_get(EISDIR)},
    };
    for (const Case &c : cases) {
        FileDev d;
        EXPECT_FALSE(d.open(c.url, c.oflag)) << c.url;
        EXPECT_EQ(d.dev_.err.code, c.code) << c.url << ": " << verror_msg(&d.dev_.err);
    }
}

TEST_F(BdrvFile, SizeTruncateAndGrowthShow)
{
    const std::string f = path("grow.bin");
    ASSERT_TRUE(kp_test::write_file(f, std::string(1000, 'z')));
    FileDev d;
    ASSERT_TRUE(d.open(f, OS_PF_RW)) << verror_msg(&d.dev_.err);
    EXPECT_EQ(d.size(), 1000u);

    u64 len = 8192;
    ASSERT_EQ(d.ioctl(BD_IOCTL_FTRUNCATE, &len, sizeof(len)), 0);
    EXPECT_EQ(d.size(), 8192u);
    EXPECT_EQ(kp_test::read_file(f).size(), 8192u);

    // Another writer extends the file: the driver's size and info follow.
    const std::string src = path("tail");
    ASSERT_TRUE(kp_test::write_file(src, std::string(100, 't')));
    dd_write(f, src, 20000);
    EXPECT_EQ(d.size(), 20100u);
    os_file_info_t info{};
    ASSERT_EQ(d.ioctl(BD_IOCTL_GET_FILE_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.size, 20100u);
    EXPECT_EQ(info.type, u32(OS_FILE_TYPE_FILE));
    EXPECT_EQ(info.sector_bytes, u32(d.dev_.sector_size));
    EXPECT_EQ(d.read_str(20000, 200), std::string(100, 't'));

    len = 10;
    ASSERT_EQ(d.ioctl(BD_IOCTL_FTRUNCATE, &len, sizeof(len)), 0);
    EXPECT_EQ(d.size(), 10u);
    EXPECT_EQ(kp_test::read_file(f), std::string(10, 'z'));
}

TEST_F(BdrvFile, SeekMovesTheOwnPosition)
{
    const std::string f = path("seek.bin");
    ASSERT_TRUE(kp_test::write_file(f, random_bytes(5000, 3)));
    FileDev d;
    ASSERT_TRUE(d.open(f, OS_PF_RO));
    struct Case {
        u64 off;
        u32 whence;
        u64 expect;
    } cases[] = {
        {100, SEEK_SET, 100},
        {50, SEEK_CUR, 150},
        {u64(-10), SEEK_END, 4990},
    };
    for (const Case &c : cases) {
        bd_seek_rec_t s{};
        s.offset = c.off;
        s.whence = c.whence;
        ASSERT_EQ(d.ioctl(BD_IOCTL_SEEK, &s, sizeof(s)), 0);
        EXPECT_EQ(s.result, c.expect);
        os_file_info_t info{};
        ASSERT_EQ(d.ioctl(BD_IOCTL_GET_FILE_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.offset, c.expect);
    }
    EXPECT_TRUE(d.read_str(-1, 100) == dd_read(f, 4990, 10));
}

void put32(Bytes &b, u32 v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(u8(v >> (8 * i)));
}

void put64(Bytes &b, u64 v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back(u8(v >> (8 * i)));
}

u32 get32(const u8 *p)
{
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

struct ChainItem {
    i32 disp;
    u32 len;
};

// The control code's record over a request and the room for its reply.
bd_chain_rec_t chain_rec(const Bytes &req, Bytes &reply)
{
    bd_chain_rec_t c{};
    c.req = req.data();
    c.req_len = u32(req.size());
    c.reply = reply.data();
    c.reply_size = u32(reply.size());
    return c;
}

TEST_F(BdrvFile, ChainReadServesEachItemLikeDd)
{
    const std::string f = path("chain.bin");
    const u64 total = 200000;
    ASSERT_TRUE(kp_test::write_file(f, random_bytes(total, 9)));
    FileDev d;
    ASSERT_TRUE(d.open(f, OS_PF_RO));

    const u64 base = 100000;
    // The last comes back short.
    const ChainItem items[] = {{0, 512}, {-100000, 1000}, {4097, 33}, {99990, 100}};
    Bytes req;
    put64(req, base);
    for (const ChainItem &it : items) {
        put32(req, u32(it.disp));
        put32(req, it.len);
    }
    Bytes reply(1 << 16);
    bd_chain_rec_t c = chain_rec(req, reply);
    const int n = d.ioctl(BD_IOCTL_CHAIN_READ, &c, sizeof(c));
    ASSERT_GT(n, 0) << verror_msg(&d.dev_.err);

    size_t at = 0;
    for (const ChainItem &it : items) {
        ASSERT_LE(at + 4, size_t(n));
        const u32 got = get32(&reply[at]);
        at += 4;
        const u64 off = base + it.disp;
        const std::string expect = dd_read(f, off, it.len);
        ASSERT_EQ(got, expect.size()) << "item at " << off;
        EXPECT_EQ(std::memcmp(&reply[at], expect.data(), got), 0) << "item at " << off;
        at += got;
    }
    EXPECT_EQ(at, size_t(n));
}

TEST_F(BdrvFile, ChainWriteLandsWhereDdPutsTheSameBytes)
{
    ASSERT_NO_FATAL_FAILURE(twin_files(50000, 4));
    FileDev d;
    ASSERT_TRUE(d.open(ours_, OS_PF_RW));

    const u64 base = 20000;
    const ChainItem items[] = {{0, 700}, {-20000, 10}, {35000, 900}}; // the last grows the file
    Bytes req;
    put64(req, base);
    u32 seed = 40;
    for (const ChainItem &it : items) {
        put32(req, u32(it.disp));
        put32(req, it.len);
        const std::string data = random_bytes(it.len, seed++);
        req.insert(req.end(), data.begin(), data.end());
        const std::string src = path("piece");
        ASSERT_TRUE(kp_test::write_file(src, data));
        dd_write(theirs_, src, base + it.disp);
    }
    Bytes results(64);
    bd_chain_rec_t c = chain_rec(req, results);
    ASSERT_EQ(d.ioctl(BD_IOCTL_CHAIN_WRITE, &c, sizeof(c)), int(4 * std::size(items)))
        << verror_msg(&d.dev_.err);
    for (size_t i = 0; i < std::size(items); ++i)
        EXPECT_EQ(get32(&results[4 * i]), items[i].len);
    d.close();
    expect_twins_equal();
}

TEST_F(BdrvFile, ControlCodesOutsideItsSetAreRefused)
{
    const std::string f = path("codes.bin");
    ASSERT_TRUE(kp_test::write_file(f, "abc"));
    FileDev d;
    ASSERT_TRUE(d.open(f, OS_PF_RW));
    u32 pack = 7;
    ASSERT_EQ(d.ioctl(BD_IOCTL_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
    EXPECT_EQ(pack, 0u);
    EXPECT_EQ(d.ioctl(BD_IOCTL_FSYNC, nullptr, 0), 0);

    u8 rec[64] = {};
    for (int code : {0, 4, 14, 21, 25, 40, 1000}) {
        verror_clear(&d.dev_.err);
        EXPECT_EQ(d.ioctl(code, rec, sizeof(rec)), -1) << code;
        EXPECT_EQ(d.dev_.err.code, VERR_NOT_SUPPORTED) << code;
    }
}

} // namespace

// Through the block layer: the open picks this driver for plain paths and
// file:// names, and whole files copied through it keep their bytes.
namespace
{

class BdrvFileOpen : public BdrvFile
{
  protected:
    void SetUp() override { ASSERT_EQ(bd_init(""), 0); }
};

struct DevCloser {
    void operator()(bd_dev_t *d) const
    {
        if (d)
            (void)bd_close(d);
    }
};
using DevPtr = std::unique_ptr<bd_dev_t, DevCloser>;

TEST_F(BdrvFileOpen, CopyThroughTheBlockLayerKeepsEveryByte)
{
    const std::string src = path("src.bin"), dst = path("out/dst.bin");
    const u32 total = (3u << 20) + 777; // not a whole number of pieces
    ASSERT_TRUE(kp_test::write_file(src, random_bytes(total, 21)));

    verror_t err{};
    DevPtr in(bd_open(("file://" + src + "?read_timeout=0").c_str(), OS_PF_RO, &err));
    ASSERT_TRUE(in) << verror_msg(&err);
    EXPECT_EQ(bd_drv_type(in.get()), u32(BD_DRV_FILE));
    EXPECT_EQ(bd_size(in.get()), total);
    DevPtr out(bd_open(dst.c_str(), OS_PF_RW | OS_PF_CREAT, &err));
    ASSERT_TRUE(out) << verror_msg(&err);

    std::vector<u8> buf(1 << 20);
    u64 done = 0;
    for (;;) {
        const int n = bd_pread(in.get(), buf.data(), u32(buf.size()), i64(done));
        ASSERT_GE(n, 0) << bd_last_error(in.get());
        if (n == 0)
            break;
        ASSERT_EQ(bd_pwrite(out.get(), buf.data(), u32(n), i64(done)), n);
        done += u64(n);
    }
    EXPECT_EQ(done, total);
    ASSERT_EQ(bd_fsync(out.get()), 0);
    out.reset();
    EXPECT_EQ(sha256(dst), sha256(src));
}

TEST_F(BdrvFileOpen, ReadsAtTheCurrentPositionFollowTheFile)
{
    const std::string f = path("pos.bin");
    ASSERT_TRUE(kp_test::write_file(f, random_bytes(100000, 5)));
    verror_t err{};
    DevPtr d(bd_open(f.c_str(), OS_PF_RO, &err));
    ASSERT_TRUE(d) << verror_msg(&err);
    ASSERT_EQ(bd_seek(d.get(), 4096 + 3), 0);
    std::string a(1000, '\0'), b(1000, '\0');
    ASSERT_EQ(bd_pread(d.get(), a.data(), 1000, -1), 1000);
    ASSERT_EQ(bd_pread(d.get(), b.data(), 1000, -1), 1000);
    EXPECT_TRUE(a == dd_read(f, 4099, 1000));
    EXPECT_TRUE(b == dd_read(f, 5099, 1000));
}

// Names of another machine never reach the URL's path on this one: the
// open fails (the URL driver is read-only, kpp is not served yet) and
// nothing is created there.
TEST_F(BdrvFileOpen, NamesOfAnotherMachineNeverReachLocalFiles)
{
    const std::string target = path("remote/x");
    for (const char *scheme : {"kpp", "KPPS", "http", "sftp", "ftp", "scp"}) {
        const std::string name = std::string(scheme) + "://127.0.0.1:9" + target;
        verror_t err{};
        DevPtr d(bd_open(name.c_str(), OS_PF_RW | OS_PF_CREAT, &err));
        EXPECT_FALSE(d) << name;
        EXPECT_NE(err.code, 0) << name;
        EXPECT_NE(access(path("remote").c_str(), F_OK), 0) << name;
    }
}

// A device whose kind lacks the transfer asked for (the null device has no
// reads, the zero and random devices no writes) refuses it as not
// supported, naming the device, with no failed check in the log.
TEST_F(BdrvFileOpen, TransfersADeviceLacksAreRefusedNamingIt)
{
    const struct {
        const char *name;
        u32 oflag;
        bool write;
        const char *want;
    } cases[] = {
        {"/dev/null", OS_PF_RO | OS_PF_BDEV, false, "/dev/null cannot be read"},
        {"/dev/zero", OS_PF_RW | OS_PF_BDEV, true, "/dev/zero cannot be written"},
        {"/dev/random", OS_PF_RW | OS_PF_BDEV, true, "/dev/random cannot be written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        verror_t err{};
        DevPtr d(bd_open(c.name, c.oflag, &err));
        ASSERT_TRUE(d) << verror_msg(&err);
        LogCapture cap;
        char buf[512] = {};
        for (i64 off : {i64(0), i64(-1)}) {
            const int n = c.write ? bd_pwrite(d.get(), buf, sizeof buf, off)
                                  : bd_pread(d.get(), buf, sizeof buf, off);
            EXPECT_EQ(n, -1) << off;
            EXPECT_EQ(d->err.code, VERR_NOT_SUPPORTED) << off;
            EXPECT_EQ(std::string(bd_last_error(d.get())),
                      std::string(c.want) + ": " + os_strerror(EOPNOTSUPP))
                << off;
        }
        EXPECT_FALSE(cap.contains("chk_assert")) << cap.dump();
    }
}

TEST_F(BdrvFileOpen, NamesThatNameNoFileFail)
{
    for (const std::string &name : {path("none.bin"), std::string("dev://other")}) {
        verror_t err{};
        DevPtr d(bd_open(name.c_str(), OS_PF_RO, &err));
        EXPECT_FALSE(d) << name;
        EXPECT_NE(err.code, 0) << name;
    }
}

} // namespace
