// The memory and kernel-memory drivers, driven through their descriptor
// slots. Available memory comes from a stand-in /proc/meminfo where a test
// needs a known figure.
#include "libblock/bd.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_space.h"

namespace
{

// One device opened through a driver's slots, as the block layer does.
class MemDev
{
  public:
    explicit MemDev(const bd_drv_t *drv) : drv_(drv) { dev_.sector_size = 512; }
    ~MemDev()
    {
        if (h_) {
            EXPECT_EQ(drv_->bdrv_close(h_), 0);
        }
    }
    MemDev(const MemDev &) = delete;
    MemDev &operator=(const MemDev &) = delete;

    bool open(const std::string &url)
    {
        bd_open_args_t args{};
        args.oflag = OS_PF_RW;
        args.dev = &dev_;
        args.name = url.c_str();
        h_ = drv_->bdrv_open(url.c_str(), &args);
        return h_ != nullptr;
    }
    int read(i64 off, void *buf, u32 len) { return drv_->bdrv_read(&dev_, h_, off, buf, len); }
    int write(i64 off, const void *buf, u32 len)
    {
        return drv_->bdrv_write(&dev_, h_, off, buf, len);
    }
    int ioctl(int code, void *rec, u32 len) { return drv_->bdrv_ioctl(&dev_, h_, code, rec, len); }
    std::string msg() const { return verror_msg(&dev_.err); }

    const bd_drv_t *drv_;
    bd_dev_t dev_{};
    void *h_ = nullptr;
};

// Puts a /proc/meminfo with a chosen MemAvailable in front of the real one.
class FakeMemInfo
{
  public:
    explicit FakeMemInfo(u64 avail_kib)
    {
        const std::string proc = tmp_.path() + "/proc";
        EXPECT_EQ(mkdir(proc.c_str(), 0755), 0);
        EXPECT_TRUE(kp_test::write_file(
            proc + "/meminfo",
            "MemTotal:       99999999 kB\nMemAvailable:   " + std::to_string(avail_kib) + " kB\n"));
        root_ = tmp_.path();
        os_sysfig_seam_t seam{root_.c_str(), nullptr};
        os_sysfig_set_seam(&seam);
    }
    ~FakeMemInfo() { os_sysfig_set_seam(nullptr); }
    FakeMemInfo(const FakeMemInfo &) = delete;
    FakeMemInfo &operator=(const FakeMemInfo &) = delete;

  private:
    kp_test::TempDir tmp_{"meminfo"};
    std::string root_;
};

std::string pattern(size_t n, u32 seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() | 1); // never zero, so holes show
    return s;
}

TEST(BdrvMemDesc, NamesTypesAndProbeRules)
{
    const bd_drv_t *mem = bdrv_mem_register();
    const bd_drv_t *kmem = bdrv_kmem_register();
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(kmem, nullptr);
    EXPECT_EQ(mem->type, 3u);
    EXPECT_STREQ(mem->name, "mem");
    EXPECT_EQ(kmem->type, 2u);
    EXPECT_STREQ(kmem->name, "kmem");

    struct Case {
        const char *name;
        bool mem, kmem;
    } cases[] = {
        {"dev://umem_disk?size=1G", true, false}, {"dev://UMEM_DISK?size=1G", true, false},
        {"DEV://Umem_Disk", true, false},         {"dev://kmem_disk?size=1M", false, true},
        {"dev://KMEM_DISK", false, true},         {"dev://other?size=1G", false, false},
        {"file:///umem_disk", false, false},      {"/dev/umem_disk", false, false},
        {"kpp://umem_disk/x", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mem->bdrv_probe(c.name, OS_PF_RO, mem->priv) == 0, c.mem) << c.name;
        EXPECT_EQ(kmem->bdrv_probe(c.name, OS_PF_RO, kmem->priv) == 0, c.kmem) << c.name;
    }
}

TEST(BdrvMem, WritesReadBackAndHolesReadZero)
{
    MemDev d(bdrv_mem_register());
    ASSERT_TRUE(d.open("dev://umem_disk?size=64M")) << d.msg();
    const u64 size = 64ull << 20;
    EXPECT_EQ(d.dev_.size, size);
    EXPECT_EQ(d.dev_.dev_type, 6u);
    EXPECT_EQ(d.dev_.own_seek, 0);
    EXPECT_EQ(d.drv_->bdrv_size(&d.dev_, d.h_), size);

    struct Piece {
        u64 off;
        u32 len;
    } pieces[] = {
        {0, 512},
        {65536 - 100, 300}, // across a page boundary
        {1 << 20, 1 << 20},
        {size - 512, 512}, // the last sector
    };
    u32 seed = 1;
    std::vector<std::string> written;
    for (const Piece &p : pieces) {
        written.push_back(pattern(p.len, seed++));
        ASSERT_EQ(d.write(p.off, written.back().data(), p.len), int(p.len)) << p.off;
    }
    for (size_t i = 0; i < std::size(pieces); ++i) {
        std::string got(pieces[i].len, '\0');
        ASSERT_EQ(d.read(pieces[i].off, got.data(), pieces[i].len), int(pieces[i].len));
        EXPECT_TRUE(got == written[i]) << pieces[i].off;
    }
    // Never written: zeros, also next to written bytes of the same page.
    for (u64 off : {u64(512), u64(65536 + 200), u64(32 << 20), size - 1024}) {
        std::string got(512, 'x');
        ASSERT_EQ(d.read(off, got.data(), 512), 512) << off;
        EXPECT_EQ(got, std::string(512, '\0')) << off;
    }
}

TEST(BdrvMem, SectorsOfOnePageWrittenFromManyThreadsAllStay)
{
    MemDev d(bdrv_mem_register());
    ASSERT_TRUE(d.open("dev://umem_disk?size=4M")) << d.msg();
    // Neighbouring sectors share pages, so the first writes race for them.
    const int threads = 4, sectors = 2048;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&d, t] {
            std::string s(512, char('A' + t));
            for (int i = t; i < sectors; i += threads)
                if (d.write(i64(i) * 512, s.data(), 512) != 512)
                    ADD_FAILURE() << "write of sector " << i;
        });
    for (std::thread &th : pool)
        th.join();
    std::string all(size_t(sectors) * 512, '\0');
    ASSERT_EQ(d.read(0, all.data(), u32(all.size())), int(all.size()));
    for (int i = 0; i < sectors; ++i)
        ASSERT_EQ(all.substr(size_t(i) * 512, 512), std::string(512, char('A' + i % threads)))
            << "sector " << i;
}

TEST(BdrvMem, TransfersAreCutAtTheEnd)
{
    MemDev d(bdrv_mem_register());
    ASSERT_TRUE(d.open("dev://umem_disk?size=1M")) << d.msg();
    const u64 size = 1 << 20;
    std::string buf(1024, 'q');
    struct Case {
        u64 off;
        u32 expect;
    } cases[] = {{size - 512, 512}, {size - 100, 100}, {size, 0}, {size + 512, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(d.write(c.off, buf.data(), 512), int(c.expect)) << c.off;
        std::string got(512, 'x');
        EXPECT_EQ(d.read(c.off, got.data(), 512), int(c.expect)) << c.off;
        EXPECT_EQ(got.substr(0, c.expect), buf.substr(0, c.expect)) << c.off;
        // Bytes past the end stay as the caller had them.
        EXPECT_EQ(got.substr(c.expect), std::string(512 - c.expect, 'x')) << c.off;
    }
    // No position of its own: -1 and below are no offsets.
    for (i64 off : {i64(-1), i64(-512)}) {
        EXPECT_EQ(d.read(off, buf.data(), 512), -1) << off;
        EXPECT_EQ(d.write(off, buf.data(), 512), -1) << off;
        EXPECT_EQ(d.dev_.err.code, VERR_INVALID_PARAMETER) << off;
    }
}

TEST(BdrvMem, MalformedOrMissingSizesAreRefused)
{
    for (const bd_drv_t *drv : {bdrv_mem_register(), bdrv_kmem_register()}) {
        for (const char *url :
             {"dev://umem_disk", "dev://umem_disk?size=", "dev://umem_disk?size=0",
              "dev://umem_disk?size=-1M", "dev://umem_disk?size=+4k", "dev://umem_disk?size=1x2",
              "dev://umem_disk?size=4k%20", "dev://umem_disk?size=%204k",
              "dev://umem_disk?size=abc", "dev://umem_disk?size=1.2.3", "dev://umem_disk?size=1e3",
              "dev://umem_disk?size=12Q"}) {
            MemDev d(drv);
            EXPECT_FALSE(d.open(url)) << drv->name << " " << url;
            EXPECT_EQ(d.msg(), "failed to get mem disk size") << drv->name << " " << url;
            EXPECT_EQ(d.dev_.err.code, VERR_GENERAL_FAILURE);
        }
    }
}

TEST(BdrvMem, SizesAreBoundedByAvailableMemory)
{
    FakeMemInfo avail(1 << 20); // 1 GiB available
    const u64 gib = 1ull << 30;
    struct Case {
        const char *size;
        u64 expect; // 0: refused with -8
    } cases[] = {
        {"100", 100}, // a count, not a share
        {"50", gib / 2}, {"1", gib / 100}, {"1G", gib}, {"1.5k", 1536},
        {"1025M", 0},    {"2G", 0},        {"1P", 0},
    };
    for (const bd_drv_t *drv : {bdrv_mem_register(), bdrv_kmem_register()}) {
        for (const Case &c : cases) {
            MemDev d(drv);
            const std::string url = std::string("dev://") +
                                    (drv->type == 3 ? "umem_disk" : "kmem_disk") +
                                    "?size=" + c.size;
            if (c.expect) {
                ASSERT_TRUE(d.open(url)) << url << ": " << d.msg();
                EXPECT_EQ(d.dev_.size, c.expect) << url;
            } else {
                EXPECT_FALSE(d.open(url)) << url;
                EXPECT_EQ(d.dev_.err.code, VERR_NO_MEMORY) << url;
                EXPECT_NE(d.msg().find("size need <= avail"), std::string::npos) << d.msg();
            }
        }
    }
}

TEST(BdrvMem, OpenDisksCountAgainstAvailableMemory)
{
    FakeMemInfo avail(4096); // 4 MiB, a figure that stays put while pages fill
    const u64 mib = 1 << 20;
    auto b = std::make_unique<MemDev>(bdrv_mem_register());
    MemDev a(bdrv_mem_register());
    ASSERT_TRUE(a.open("dev://umem_disk?size=3M")) << a.msg();
    // 3 MiB are promised to a: 1 MiB is left.
    EXPECT_FALSE(b->open("dev://umem_disk?size=2M"));
    EXPECT_EQ(b->dev_.err.code, VERR_NO_MEMORY) << b->msg();
    EXPECT_NE(b->msg().find("avail=1048576"), std::string::npos) << b->msg();
    // A kernel-memory disk holds nothing, so it is checked on its own.
    MemDev k(bdrv_kmem_register());
    EXPECT_TRUE(k.open("dev://kmem_disk?size=4M")) << k.msg();

    // Pages a has filled are no longer promised: they left MemAvailable.
    const std::string data(2 * mib, 'w');
    ASSERT_EQ(a.write(0, data.data(), u32(data.size())), int(data.size()));
    EXPECT_TRUE(b->open("dev://umem_disk?size=2M")) << b->msg();
    b.reset();

    MemDev c(bdrv_mem_register());
    EXPECT_TRUE(c.open("dev://umem_disk?size=3M")) << c.msg();
}

TEST(BdrvMem, UnknownAvailableMemoryRefusesTheOpen)
{
    FakeMemInfo avail(0);
    for (const bd_drv_t *drv : {bdrv_mem_register(), bdrv_kmem_register()}) {
        MemDev d(drv);
        EXPECT_FALSE(d.open(std::string("dev://") + (drv->type == 3 ? "umem_disk" : "kmem_disk") +
                            "?size=1M"));
        EXPECT_EQ(d.msg(), "failed to get phy memory size");
    }
}

TEST(BdrvMem, ControlCodesAndInfoText)
{
    struct Case {
        const bd_drv_t *drv;
        const char *url;
        const char *info;
    } cases[] = {
        {bdrv_mem_register(), "dev://umem_disk?size=1M", "bd_type=mem"},
        {bdrv_kmem_register(), "dev://kmem_disk?size=1M", "bd_type=kmem"},
    };
    for (const Case &c : cases) {
        MemDev d(c.drv);
        ASSERT_TRUE(d.open(c.url)) << d.msg();
        os_file_info_t info{};
        ASSERT_EQ(d.ioctl(BD_IOCTL_GET_FILE_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.type, 6u);
        EXPECT_STREQ(info.model, c.info);
        u32 pack = 9;
        ASSERT_EQ(d.ioctl(BD_IOCTL_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
        EXPECT_EQ(pack, 0u);
        u64 len = 4096;
        for (int code : {int(BD_IOCTL_FSYNC), int(BD_IOCTL_FTRUNCATE), int(BD_IOCTL_CHAIN_READ),
                         int(BD_IOCTL_SEEK), 0, 40}) {
            verror_clear(&d.dev_.err);
            EXPECT_EQ(d.ioctl(code, &len, sizeof(len)), -1) << c.url << " " << code;
            EXPECT_EQ(d.dev_.err.code, VERR_NOT_SUPPORTED) << c.url << " " << code;
        }
    }
}

TEST(BdrvKmem, ServesOnlyItsFirstSectorAsZeros)
{
    MemDev d(bdrv_kmem_register());
    ASSERT_TRUE(d.open("dev://kmem_disk?size=1M")) << d.msg();
    EXPECT_EQ(d.dev_.size, 1u << 20);
    EXPECT_EQ(d.dev_.dev_type, 6u);

    // A reused buffer full of earlier bytes comes back zeroed.
    std::string buf(512, '\xAA');
    ASSERT_EQ(d.read(0, buf.data(), 512), 512);
    EXPECT_EQ(buf, std::string(512, '\0'));

    struct Case {
        u64 off;
        u32 len;
    } refused[] = {{512, 512}, {0, 1024}, {0, 100}, {1, 512}};
    for (const Case &c : refused) {
        std::string b(c.len, 'k');
        EXPECT_EQ(d.read(c.off, b.data(), c.len), -1) << c.off << "+" << c.len;
        EXPECT_EQ(b, std::string(c.len, 'k'));
    }
    for (u64 off : {u64(0), u64(512)})
        EXPECT_EQ(d.write(off, buf.data(), 512), -1) << off;
}

} // namespace

// Through the block layer: dev:// names reach these drivers by the probe.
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

class BdrvMemOpen : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(bd_init(""), 0); }
};

TEST_F(BdrvMemOpen, ProbeOpensAndSectorSizes)
{
    struct Case {
        const char *name;
        u32 drv;
        int sector;
    } cases[] = {
        {"dev://UMEM_DISK?size=4M", BD_DRV_MEM, 512},
        {"dev://umem_disk?size=4M&sector_size=4096", BD_DRV_MEM, 4096},
        {"dev://Kmem_Disk?size=4M", BD_DRV_KMEM, 512},
    };
    for (const Case &c : cases) {
        verror_t err{};
        DevPtr d(bd_open(c.name, OS_PF_RW, &err));
        ASSERT_TRUE(d) << c.name << ": " << verror_msg(&err);
        EXPECT_EQ(bd_drv_type(d.get()), c.drv) << c.name;
        EXPECT_EQ(bd_get_sector_size(d.get()), c.sector) << c.name;
        EXPECT_EQ(bd_size(d.get()), 4u << 20) << c.name;
    }
}

TEST_F(BdrvMemOpen, WholeSectorsRoundTrip)
{
    verror_t err{};
    DevPtr d(bd_open("dev://umem_disk?size=8M&sector_size=4096", OS_PF_RW, &err));
    ASSERT_TRUE(d) << verror_msg(&err);
    const std::string data = pattern(3 * 4096, 77);
    ASSERT_EQ(bd_pwrite(d.get(), const_cast<char *>(data.data()), u32(data.size()), 8192),
              int(data.size()));
    std::string back(5 * 4096, 'x');
    ASSERT_EQ(bd_pread(d.get(), back.data(), u32(back.size()), 4096), int(back.size()));
    EXPECT_EQ(back.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_TRUE(back.substr(4096, data.size()) == data);
    EXPECT_EQ(back.substr(4096 + data.size()), std::string(4096, '\0'));
}

TEST_F(BdrvMemOpen, RefusedSizesFailTheOpen)
{
    FakeMemInfo avail(1 << 20); // 1 GiB
    struct Case {
        const char *name;
        verr_t code;
    } cases[] = {
        {"dev://umem_disk?size=2G", VERR_NO_MEMORY},
        {"dev://kmem_disk?size=1P", VERR_NO_MEMORY},
        {"dev://umem_disk?size=-1", VERR_GENERAL_FAILURE},
        {"dev://kmem_disk", VERR_GENERAL_FAILURE},
    };
    for (const Case &c : cases) {
        verror_t err{};
        DevPtr d(bd_open(c.name, OS_PF_RW, &err));
        EXPECT_FALSE(d) << c.name;
        EXPECT_EQ(err.code, c.code) << c.name << ": " << verror_msg(&err);
    }
}

} // namespace
