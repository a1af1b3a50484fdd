// The disk-image driver against images made by the formats' own tools
// (qemu-img, ewfacquire, split): each read back through the block layer and
// compared with cmp against the raw source. Created EWF images are checked
// with ewfinfo and ewfverify.
#include "libblock/bd.h"
#include "libblock/bdrv_smif.h"
#include "libblock/smif_io.h"
#include "libpal/basic/pl_fault.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

constexpr u32 kRO = OS_PF_RO | OS_PF_BDEV;
constexpr u64 kRawSize = 3u << 20; // 3 MiB: several EWF segments of 1 MiB

std::string sh(const std::string &cmd)
{
    kp_test::run_result_t r = kp_test::run({"/bin/sh", "-c", cmd});
    EXPECT_TRUE(r.exited(0)) << cmd << "\n" << r.out;
    return r.out;
}

// The raw source: random data with zero runs, so the sparse formats have
// both unallocated and allocated clusters.
struct images_t {
    kp_test::TempDir dir{"smif"};
    std::string raw;
    images_t()
    {
        raw = dir.path() + "/src.raw";
        std::mt19937 gen(7);
        std::string bytes(kRawSize, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            if ((i / 65536) % 3 != 1) // every third 64 KiB run stays zero
                bytes[i] = char(gen());
        EXPECT_TRUE(kp_test::write_file(raw, bytes));
    }
};

images_t &images()
{
    static images_t im;
    return im;
}

class SmifTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { bd_init(NULL); }
    std::string dir() { return images().dir.path(); }
    std::string raw() { return images().raw; }

    // Every byte of the device, read in odd-sized pieces, into a file.
    std::string dump(bd_dev_t *dev, const std::string &name)
    {
        const std::string out = dir() + "/" + name + ".dump";
        std::string all;
        std::vector<char> buf(200000);
        for (u64 off = 0;;) {
            int n = bd_pread(dev, buf.data(), u32(buf.size()), i64(off));
            EXPECT_GE(n, 0) << bd_last_error(dev);
            if (n <= 0)
                break;
            all.append(buf.data(), size_t(n));
            off += u64(n);
        }
        EXPECT_TRUE(kp_test::write_file(out, all));
        return out;
    }

    void expect_same_as_raw(const std::string &image, const std::string &label)
    {
        verror_t err{};
        bd_dev_t *dev = bd_open(image.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << label << ": " << verror_msg(&err);
        expect_reads_as_raw(dev, label);
        bd_close(dev);
    }

    // An open image reads as the raw source, every byte of it, and only.
    void expect_reads_as_raw(bd_dev_t *dev, const std::string &label)
    {
        EXPECT_EQ(bd_drv_type(dev), u32(BD_DRV_SMIF)) << label;
        EXPECT_EQ(bd_size(dev), kRawSize) << label;
        const std::string d = dump(dev, label);
        sh("cmp '" + raw() + "' '" + d + "'");
        // A piece across a cluster boundary at an odd offset.
        char piece[1000];
        ASSERT_EQ(bd_pread(dev, piece, sizeof piece, 65536 - 333), int(sizeof piece)) << label;
        EXPECT_EQ(std::string(piece, sizeof piece),
                  kp_test::read_file(raw()).substr(65536 - 333, sizeof piece))
            << label;
        char tail[512];
        EXPECT_EQ(bd_pread(dev, tail, sizeof tail, i64(kRawSize)), 0) << label;
        // Opened read-only: a write is refused and says why.
        EXPECT_EQ(bd_pwrite(dev, piece, 512, 0), -1) << label;
        EXPECT_NE(bd_last_error(dev)[0], '\0') << label;
    }

    // Refused at open, as not supported, with the one line want.
    void expect_refused(const std::string &image, const std::string &want)
    {
        verror_t err{};
        bd_dev_t *dev = bd_open(image.c_str(), kRO, &err);
        EXPECT_EQ(dev, nullptr);
        if (dev != nullptr)
            bd_close(dev);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verror_msg(&err)), want);
    }
};

// Every format qemu-img writes that the libraries read.
TEST_F(SmifTest, QemuImagesReadAsTheirSource)
{
    const struct {
        const char *label, *file, *args;
    } cases[] = {
        {"vmdk-sparse", "a.vmdk", "-O vmdk -o subformat=monolithicSparse"},
        {"vmdk-2gb", "b.vmdk", "-O vmdk -o subformat=twoGbMaxExtentSparse"},
        {"vmdk-stream", "c.vmdk", "-O vmdk -o subformat=streamOptimized"},
        {"vpc-fixed", "d.vhd", "-O vpc -o subformat=fixed,force_size=on"},
        {"vpc-dynamic", "e.vhd", "-O vpc -o subformat=dynamic,force_size=on"},
        {"vhdx", "f.vhdx", "-O vhdx"},
        {"qcow1", "g.qcow", "-O qcow"},
        {"qcow2-0.10", "h.qcow2", "-O qcow2 -o compat=0.10"},
        {"qcow2-1.1", "i.QCOW2", "-O qcow2 -o compat=1.1"},
        // Compressed clusters, and clusters smaller and larger than a
        // block-layer read piece.
        {"qcow2-compressed", "j.qcow2", "-O qcow2 -c"},
        {"qcow2-compressed-4k", "k.qcow2", "-O qcow2 -c -o cluster_size=4096"},
        {"qcow2-512", "l.qcow2", "-O qcow2 -o cluster_size=512"},
        {"qcow2-2m", "m.qcow2", "-O qcow2 -o cluster_size=2M"},
    };
    for (const auto &c : cases) {
        const std::string img = dir() + "/" + c.file;
        sh("qemu-img convert -f raw " + std::string(c.args) + " '" + raw() + "' '" + img + "'");
        expect_same_as_raw(img, c.label);
    }
    // The 2 GB-extent form keeps its data in a file beside the descriptor.
    EXPECT_NE(sh("ls '" + dir() + "'").find("b-s001.vmdk"), std::string::npos);
}

// A VMDK that holds its descriptor names itself as its one extent, by the
// name it was made under. A copy of it reads its own disk, whatever file
// now stands at that name, in its folder or in another; an image of
// several files reads the extent files its descriptor names.
TEST_F(SmifTest, VmdkCopiesReadTheirOwnDisk)
{
    const struct {
        const char *label, *args;
        bool one_file;
    } cases[] = {
        {"monolithicSparse", "-o subformat=monolithicSparse", true},
        {"streamOptimized", "-o subformat=streamOptimized", true},
        {"monolithicFlat", "-o subformat=monolithicFlat", false},
        {"twoGbMaxExtentSparse", "-o subformat=twoGbMaxExtentSparse", false},
        {"twoGbMaxExtentFlat", "-o subformat=twoGbMaxExtentFlat", false},
    };
    const std::string other = dir() + "/other.raw";
    sh("yes other-disk | head -c " + std::to_string(kRawSize) + " > '" + other + "'");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string d = dir() + "/copy-" + c.label;
        const std::string conv = "qemu-img convert -f raw -O vmdk " + std::string(c.args) + " ";
        sh("mkdir -p '" + d + "/away' && cd '" + d + "' && " + conv + "'" + raw() +
           "' a.vmdk && cp a.vmdk x.vmdk && cp a.vmdk away/y.vmdk");
        if (c.one_file) {
            // Another disk at the name the copies' descriptors give.
            sh("cd '" + d + "' && rm a.vmdk && " + conv + "'" + other + "' a.vmdk");
            expect_same_as_raw(d + "/away/y.vmdk", std::string(c.label) + "-away");
        } else {
            sh("cd '" + d + "' && ls a-*.vmdk >/dev/null");
        }
        expect_same_as_raw(d + "/x.vmdk", std::string(c.label) + "-copy");
    }
}

// Clusters a guest zeroed (qemu-io write -z) read as zeros, as qemu-img
// reads them, whether their old bytes stay in the file or not; each image
// is compared byte for byte with qemu-img's raw conversion of it.
TEST_F(SmifTest, ZeroedQcowClustersReadAsQemuReadsThem)
{
    const struct {
        const char *label, *create, *zero;
    } cases[] = {
        {"kept", "-o compat=1.1", "write -z 65536 131072"},
        {"unmapped", "-o compat=1.1", "write -z -u 65536 131072"},
        // Across the dump's read piece (200000) and the end of the media.
        {"4k-across-a-read", "-o compat=1.1,cluster_size=4096",
         "write -z 196608 8192' -c 'write -z 3141632 4096"},
        {"512-across-l2-tables", "-o compat=1.1,cluster_size=512", "write -z 30720 1048576"},
        {"2m-whole", "-o compat=1.1,cluster_size=2M", "write -z 0 2097152"},
        {"compressed", "-c -o compat=1.1", "write -z 0 196608"},
        {"v2", "-o compat=0.10", "write -z 65536 131072"},
    };
    for (const auto &c : cases) {
        const std::string img = dir() + "/z-" + c.label + ".qcow2";
        const std::string want = img + ".raw";
        sh("qemu-img convert -f raw -O qcow2 " + std::string(c.create) + " '" + raw() + "' '" +
           img + "' && qemu-io -f qcow2 -c '" + c.zero + "' '" + img + "' >/dev/null");
        sh("qemu-img convert -f qcow2 -O raw '" + img + "' '" + want + "'");
        // The source had data there: the zeros are the image's, not the source's.
        EXPECT_NE(sh("cmp '" + raw() + "' '" + want + "' >/dev/null || echo differs"), "")
            << c.label;
        verror_t err{};
        bd_dev_t *dev = bd_open(img.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << c.label << ": " << verror_msg(&err);
        EXPECT_EQ(bd_size(dev), kRawSize) << c.label;
        sh("cmp '" + want + "' '" + dump(dev, std::string("z-") + c.label) + "'");
        bd_close(dev);
    }
}

// The runs a qcow2 image's tables tell of (code 40): a copy that reads only
// the data runs and leaves the zero runs as holes is byte-equal to
// qemu-img's raw conversion. Clusters never written read as zeros (an image
// with a backing file does not open).
TEST_F(SmifTest, QcowZeroRunsMatchQemuConvert)
{
    const struct {
        const char *label, *make;
        u64 zero_bytes; // told as zeros
    } cases[] = {
        // Every third 64 KiB of the source is zero: never written.
        {"holes", "qemu-img convert -f raw -O qcow2 -o compat=1.1 '$R' \"$Q\"", 1u << 20},
        {"holes-4k", "qemu-img convert -f raw -O qcow2 -o compat=1.1,cluster_size=4096 '$R' \"$Q\"",
         1u << 20},
        // Two more runs marked as zeros, one with its bytes kept, one unmapped.
        {"marked",
         "qemu-img convert -f raw -O qcow2 -o compat=1.1 '$R' \"$Q\" && qemu-io -f qcow2 -c "
         "'write -z 0 65536' -c 'write -z -u 262144 131072' \"$Q\" >/dev/null",
         (1u << 20) + 131072},
        {"empty", "qemu-img create -f qcow2 \"$Q\" 3M >/dev/null", 3u << 20},
        // Clusters written last to first lie in the file in the other order.
        {"scattered",
         "qemu-img create -f qcow2 \"$Q\" 3M >/dev/null && qemu-io -f qcow2 -c 'write -P 1 "
         "2097152 1048576' -c 'write -P 2 65536 65536' -c 'write -P 3 0 65536' \"$Q\" >/dev/null",
         (1u << 21) - 131072},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string img = dir() + "/runs-" + c.label + ".qcow2";
        std::string make = c.make;
        for (const auto &[k, v] : {std::pair<std::string, std::string>{"$R", raw()}, {"$Q", img}})
            for (size_t at; (at = make.find(k)) != std::string::npos;)
                make.replace(at, k.size(), v);
        sh(make);
        sh("qemu-img convert -f qcow2 -O raw '" + img + "' '" + img + ".raw'");
        const std::string want = kp_test::read_file(img + ".raw");
        verror_t err{};
        bd_dev_t *dev = bd_open(img.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        ASSERT_EQ(bd_size(dev), want.size());
        std::string got;
        u64 zero_bytes = 0;
        for (u64 off = 0; off < want.size();) {
            bd_zero_run_t r{};
            r.offset = off;
            r.length = 1u << 20;
            ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_ZERO_RUN, &r, sizeof r), 0) << bd_last_error(dev);
            ASSERT_GT(r.run, 0u);
            ASSERT_LE(r.run, std::min<u64>(r.length, want.size() - off));
            if (r.zero != 0) {
                EXPECT_EQ(want.compare(off, r.run, std::string(r.run, '\0')), 0) << off;
                got.append(r.run, '\0');
                zero_bytes += r.run;
            } else {
                std::string piece(r.run, '\0');
                ASSERT_EQ(bd_pread(dev, piece.data(), u32(r.run), i64(off)), int(r.run));
                got += piece;
            }
            off += r.run;
        }
        bd_zero_run_t end{};
        end.offset = want.size();
        end.length = 4096;
        EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_ZERO_RUN, &end, sizeof end), 0);
        EXPECT_EQ(end.run, 0u);
        // One read across every kind of cluster.
        std::string whole(want.size(), '\0');
        EXPECT_EQ(bd_pread(dev, whole.data(), u32(whole.size()), 0), int(whole.size()));
        EXPECT_TRUE(whole == want);
        bd_close(dev);
        EXPECT_TRUE(got == want);
        EXPECT_EQ(zero_bytes, c.zero_bytes);
    }
    // Images whose tables do not tell (qcow2 version 2, other formats) refuse.
    const std::string v2 = dir() + "/runs-v2.qcow2", vmdk = dir() + "/runs.vmdk";
    sh("qemu-img convert -f raw -O qcow2 -o compat=0.10 '" + raw() + "' '" + v2 +
       "' && qemu-img convert -f raw -O vmdk '" + raw() + "' '" + vmdk + "'");
    for (const std::string &f : {v2, vmdk}) {
        verror_t err{};
        bd_dev_t *dev = bd_open(f.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        bd_zero_run_t r{};
        r.length = 4096;
        EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_ZERO_RUN, &r, sizeof r), -1) << f;
        EXPECT_EQ(bd_last_verr(dev), VERR_NOT_SUPPORTED) << f;
        bd_close(dev);
    }
}

// A version-3 image whose zero marks cannot be read (an L2 table past the
// end of the file, or clusters larger than the format allows) is
// refused with the reason, never read with its stale bytes.
TEST_F(SmifTest, QcowWithUnreadableZeroMarksIsRefused)
{
    const struct {
        const char *label, *patch;
    } cases[] = {
        // The first L1 entry (at the offset in the header's u64 at 40).
        {"l2-past-end", "printf '\\200\\000\\000\\000\\100\\000\\000\\000' | dd of=F bs=1 "
                        "seek=$(($(od -An -tu8 --endian=big -j40 -N8 F))) conv=notrunc"},
        {"cluster-bits", "printf '\\000\\000\\000\\026' | dd of=F bs=1 seek=20 conv=notrunc"},
    };
    for (const auto &c : cases) {
        const std::string f = dir() + "/bad-" + c.label + ".qcow2";
        std::string patch = c.patch;
        for (size_t at; (at = patch.find('F')) != std::string::npos;)
            patch.replace(at, 1, "\"$Q\"");
        sh("Q='" + f + "'; qemu-img convert -f raw -O qcow2 -o compat=1.1 '" + raw() +
           "' \"$Q\" && qemu-io -f qcow2 -c 'write -z 0 65536' \"$Q\" >/dev/null && " + patch +
           " 2>/dev/null");
        verror_t err{};
        bd_dev_t *dev = bd_open(f.c_str(), kRO, &err);
        EXPECT_EQ(dev, nullptr) << c.label;
        if (dev != nullptr) {
            bd_close(dev);
            continue;
        }
        EXPECT_NE(std::string(verror_msg(&err)).find("cluster tables"), std::string::npos)
            << c.label << ": " << verror_msg(&err);
    }
}

// An image kept on a block device (here a loop device, under a name the
// driver knows) reads at the device's size, which stat does not tell.
TEST_F(SmifTest, ImagesOnABlockDeviceReadAsTheirSource)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup";
    const struct {
        const char *label, *args, *file;
    } cases[] = {
        {"qcow2", "-O qcow2", "on-dev.qcow2"},
        {"vhd", "-O vpc -o subformat=dynamic,force_size=on", "on-dev.vhd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string img = dir() + "/" + c.file + ".img";
        sh("qemu-img convert -f raw " + std::string(c.args) + " '" + raw() + "' '" + img + "'");
        kp_test::run_result_t r = kp_test::run({"losetup", "-f", "--show", img});
        if (!r.exited(0))
            GTEST_SKIP() << "losetup: " << r.out;
        struct detach_t {
            std::string dev;
            ~detach_t() { kp_test::run({"losetup", "-d", dev}); }
        } detach{r.out.substr(0, r.out.find('\n'))};
        const std::string link = dir() + "/" + c.file;
        sh("ln -s '" + detach.dev + "' '" + link + "'");
        expect_same_as_raw(link, c.label);
    }
}

TEST_F(SmifTest, EwfSegmentSetAndSplitRawReadAsOneDevice)
{
    sh("cd '" + dir() + "' && ewfacquire -u -q -t acq -S 1MiB -c none src.raw");
    EXPECT_NE(sh("ls '" + dir() + "'").find("acq.E02"), std::string::npos);
    expect_same_as_raw(dir() + "/acq.E01", "ewf");

    sh("cd '" + dir() + "' && split -b 1000000 -d -a 3 --numeric-suffixes=1 src.raw one.");
    expect_same_as_raw(dir() + "/one.001", "split-001");
    sh("cd '" + dir() + "' && split -b 1000000 -d -a 3 --numeric-suffixes=0 src.raw zero.");
    expect_same_as_raw(dir() + "/zero.000", "split-000");
}

// A segment set without some of its segments, or with its last one cut
// short, is refused at open naming what is missing: the library would read
// the lost part as zeros, or fail it read by read.
TEST_F(SmifTest, EwfSetMissingSegmentsIsRefusedNamingTheFirst)
{
    const struct {
        const char *label, *format, *keep, *named;
    } cases[] = {
        // (label, ewfacquire -f, shell line run in the copy of the set,
        // the missing file named)
        {"only-first", "encase6", "rm i.E02 i.E03", "i.E02"},
        {"middle-gone", "encase6", "rm i.E02", "i.E02"},
        {"last-gone", "encase6", "rm i.E03", "i.E03"},
        {"lower-case", "ewf", "rm i.e03", "i.e03"},
        {"smart", "smart", "rm i.s02 i.s03", "i.s02"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string d = dir() + "/gone-" + c.label;
        sh("mkdir '" + d + "' && cd '" + d + "' && ewfacquire -u -q -f " + c.format +
           " -t i -S 1MiB -c none '" + raw() + "' >/dev/null && " + c.keep);
        const std::string first = d + "/" +
                                  (c.format == std::string("smart") ? "i.s01"
                                   : c.format == std::string("ewf") ? "i.e01"
                                                                    : "i.E01");
        expect_refused(first, first + " belongs to a segment set whose next file " + d + "/" +
                                  c.named +
                                  " is missing: put every segment file of the set beside it and "
                                  "open it again");
    }
    // A segment cut short: no file is missing, the set is still not whole.
    for (const char *cut : {"i.E02", "i.E04"}) {
        SCOPED_TRACE(cut);
        const std::string d = dir() + "/cut-" + cut;
        sh("mkdir '" + d + "' && cd '" + d + "' && ewfacquire -u -q -t i -S 1MiB -c none '" +
           raw() + "' >/dev/null && test -f i.E04 && truncate -s -2000 " + cut);
        expect_refused(d + "/i.E01", d + "/i.E01 belongs to a segment set that is cut short or "
                                         "damaged: copy the whole set again and open it");
    }
}

// A set whose size ends inside a sector: every byte up to the end reads
// back, nothing past it.
TEST_F(SmifTest, SplitRawOfOddSizeReadsToItsLastByte)
{
    const std::string odd = dir() + "/odd.raw";
    sh("head -c 1000100 '" + raw() + "' > '" + odd + "' && cd '" + dir() +
       "' && split -b 300000 -d -a 3 --numeric-suffixes=1 odd.raw odd.");
    verror_t err{};
    bd_dev_t *dev = bd_open((dir() + "/odd.001").c_str(), kRO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(dev), 1000100u);
    char tail[700];
    ASSERT_EQ(bd_pread(dev, tail, sizeof tail, 1000100 - 300), 300) << bd_last_error(dev);
    EXPECT_EQ(std::string(tail, 300), kp_test::read_file(odd).substr(1000100 - 300));
    sh("cmp '" + odd + "' '" + dump(dev, "odd") + "'");
    bd_close(dev);
}

TEST_F(SmifTest, OpenRefusalsCarryTheirMessages)
{
    const std::string qcow = dir() + "/ro.qcow2";
    sh("qemu-img create -f qcow2 '" + qcow + "' 1M");
    const std::string e01 = dir() + "/new.E01";
    const struct {
        std::string name;
        u32 oflag;
        const char *msg;
    } cases[] = {
        {qcow, OS_PF_RW | OS_PF_BDEV, "Only read-only operations are supported"},
        {e01, OS_PF_RW | OS_PF_BDEV, "Only supports creating and writing files"},
        {e01, OS_PF_RW | OS_PF_CREAT | OS_PF_APPEND | OS_PF_BDEV,
         "This format does not support resume"},
        {e01 + "?pack_level=3", OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV,
         "url param pack_level=3 invalid"},
        {dir() + "/missing.vhdx", kRO, "/missing.vhdx: No such file or directory"},
    };
    for (const auto &c : cases) {
        verror_t err{};
        bd_dev_t *dev = bd_open(c.name.c_str(), c.oflag, &err);
        EXPECT_EQ(dev, nullptr) << c.name;
        if (dev != nullptr)
            bd_close(dev);
        EXPECT_NE(std::string(verror_msg(&err)).find(c.msg), std::string::npos)
            << c.name << ": " << verror_msg(&err);
        EXPECT_NE(verror_msg(&err)[0], '\0') << c.name;
    }
    // The refused pack level left nothing behind.
    EXPECT_EQ(sh("ls '" + dir() + "' | grep -c '^new\\.' || true"), "0\n");
}

// An image that names a backing file is refused at open with one line that
// names it: the library does not read it, so every read of a cluster left
// to it would fail. Made standalone, the same image reads as qemu reads the
// pair.
TEST_F(SmifTest, QcowNamingABackingFileIsRefusedNamingIt)
{
    sh("cd '" + dir() + "' && qemu-img convert -f raw -O qcow2 '" + raw() +
       "' back.qcow2 && qemu-img convert -f raw -O qcow '" + raw() + "' back.qcow");
    const struct {
        const char *file, *make, *named;
    } cases[] = {
        {"over.qcow2", "qemu-img create -f qcow2 -b back.qcow2 -F qcow2 over.qcow2", "back.qcow2"},
        {"written.qcow2",
         "qemu-img create -f qcow2 -b \"$PWD/back.qcow2\" -F qcow2 written.qcow2 && qemu-io -f "
         "qcow2 -c 'write -P 90 65536 65536' -c 'write -z 196608 131072' written.qcow2",
         "$DIR/back.qcow2"},
        {"over.qcow", "qemu-img create -f qcow -b back.qcow -F qcow over.qcow", "back.qcow"},
        // A name from the file is shown without its control characters.
        {"odd.qcow2", "qemu-img create -f qcow2 -u -b 'a\nb\033[2J.qcow2' -F qcow2 odd.qcow2 3M",
         "a?b?[2J.qcow2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        sh("cd '" + dir() + "' && " + c.make + " >/dev/null");
        std::string named = c.named;
        if (named.rfind("$DIR", 0) == 0)
            named.replace(0, 4, dir());
        const std::string img = dir() + "/" + c.file;
        expect_refused(img, img + " names the backing file " + named +
                                ", which is not read: convert it to a standalone image (qemu-img "
                                "convert -O qcow2) and open that");
    }
    const std::string whole = dir() + "/whole.qcow2";
    sh("cd '" + dir() +
       "' && qemu-img convert -f qcow2 -O qcow2 written.qcow2 whole.qcow2 && "
       "qemu-img convert -f qcow2 -O raw written.qcow2 written.raw");
    const std::string want = kp_test::read_file(dir() + "/written.raw");
    ASSERT_EQ(want.size(), kRawSize);
    verror_t err{};
    bd_dev_t *dev = bd_open(whole.c_str(), kRO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    std::string got(kRawSize, '\0');
    EXPECT_EQ(bd_pread(dev, got.data(), u32(got.size()), 0), int(got.size())) << bd_last_error(dev);
    EXPECT_TRUE(got == want);
    bd_close(dev);
}

// Images that read only with what the driver is not given (a key, a parent
// image, a feature the library does not read) are refused at open in one
// line that says what to do; the library would hand out ciphertext, fail
// every read or refuse with a bare flag word. The dirty mark alone reads.
TEST_F(SmifTest, ImagesThatNeedMoreAreRefusedSayingWhatToDo)
{
    const std::string d = dir();
    // The incompatible feature word of a qcow2 version-3 header set to bits.
    const auto set_features = [](const std::string &file, u64 bits) {
        std::string img = kp_test::read_file(file);
        for (int i = 0; i < 8; i++)
            img[size_t(72 + i)] = char(bits >> (56 - 8 * i));
        ASSERT_TRUE(kp_test::write_file(file, img));
    };
    const std::string plain = "convert it to a plain qcow2 image (qemu-img convert -O qcow2) and "
                              "open that";
    const struct {
        const char *file, *make;
        u64 features; // set after make when not 0
        std::string want;
    } cases[] = {
        {"dirty.qcow2", "qemu-img convert -f raw -O qcow2 src.raw dirty.qcow2", 1, ""},
        {"corrupt.qcow2", "qemu-img convert -f raw -O qcow2 src.raw corrupt.qcow2", 2,
         "is marked corrupt, which the image library does not read: check and repair it "
         "(qemu-img check -r all) and open it again"},
        {"both.qcow2",
         "qemu-img convert -f raw -O qcow2 -c -o extended_l2=on,compression_type=zstd src.raw "
         "both.qcow2",
         0,
         "uses extended L2 entries and zstd compression, which the image library does not read: " +
             plain},
        {"ext.qcow2", "qemu-img convert -f raw -O qcow2 -o data_file=ext.data src.raw ext.qcow2", 0,
         "uses the external data file ext.data, which the image library does not read: " + plain},
        {"bit9.qcow2", "qemu-img convert -f raw -O qcow2 src.raw bit9.qcow2", 1u << 9,
         "uses the incompatible feature bit 9, which the image library does not read: " + plain},
        // A LUKS header times its key derivation on the thread's CPU clock,
        // which a busy machine may leave at 0: qemu-img then gives up.
        {"luks.qcow2",
         "for i in 1 2 3 4 5; do qemu-img convert --object secret,id=s,data=abc123 -f raw -O "
         "qcow2 -o encrypt.format=luks,encrypt.key-secret=s,encrypt.iter-time=10 src.raw "
         "luks.qcow2 && break; done",
         0,
         "is encrypted (LUKS) and no key is given to read it: convert it to a plain image with its "
         "key (qemu-img convert --object secret,id=k,file=<key file> --image-opts "
         "driver=qcow2,file.filename=<image>,encrypt.key-secret=k -O qcow2 <new image>) and open "
         "that"},
        {"child.vmdk",
         "qemu-img convert -f raw -O vmdk src.raw parent.vmdk && qemu-img create -f vmdk -b "
         "parent.vmdk -F vmdk child.vmdk 3M",
         0,
         "names the parent image parent.vmdk, which is not read: convert it to a standalone image "
         "(qemu-img convert -O vmdk) and open that"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        sh("cd '" + d + "' && " + c.make + " >/dev/null");
        const std::string img = d + "/" + c.file;
        if (c.features != 0)
            set_features(img, c.features);
        if (c.want.empty()) {
            expect_same_as_raw(img, c.file);
            continue;
        }
        expect_refused(img, img + " " + c.want);
    }
    // The advice for the encrypted image, followed with its key, gives an
    // image that reads as the source.
    sh("cd '" + d +
       "' && printf abc123 > key && qemu-img convert --object secret,id=k,file=key "
       "--image-opts driver=qcow2,file.filename=luks.qcow2,encrypt.key-secret=k -O qcow2 "
       "unlocked.qcow2");
    expect_same_as_raw(d + "/unlocked.qcow2", "unlocked");
}

// The libraries open an image's files with a blocking open: a FIFO in the
// place of the image, an extent or a segment is refused before they do,
// instead of holding the open until someone writes to it.
TEST_F(SmifTest, AFifoInAnImageFilesPlaceIsRefusedWithoutWaiting)
{
    const std::string d = dir() + "/fifos";
    sh("mkdir '" + d + "' && cd '" + d +
       "' && mkfifo a.qcow2 b.vhd c.E01 d-flat.vmdk s.002 && head -c 4096 /dev/zero > s.001");
    ASSERT_TRUE(kp_test::write_file(d + "/d.vmdk", "# Disk DescriptorFile\nversion=1\n"
                                                   "CID=12345678\nparentCID=ffffffff\n"
                                                   "createType=\"monolithicFlat\"\n\n"
                                                   "# Extent description\n"
                                                   "RW 8 FLAT \"d-flat.vmdk\" 0\n\n"
                                                   "# The Disk Data Base\n"
                                                   "ddb.adapterType = \"ide\"\n"));
    const struct {
        const char *image, *fifo;
    } cases[] = {
        {"a.qcow2", "a.qcow2"},    {"b.vhd", "b.vhd"}, {"c.E01", "c.E01"},
        {"d.vmdk", "d-flat.vmdk"}, {"s.001", "s.002"},
    };
    for (const auto &c : cases)
        expect_refused(d + "/" + c.image, d + "/" + c.fifo +
                                              " is neither a file nor a block device: an image is "
                                              "read from one");
}

// The FIFO that the driver's judged-file hook renames over the name `at`,
// once the driver has judged the file there.
struct fifo_swap_t {
    std::string at, fifo;
    std::atomic<bool> done{false};
} g_swap;

void swap_in_fifo(const char *path)
{
    if (!g_swap.done && g_swap.at == path) {
        EXPECT_EQ(rename(g_swap.fifo.c_str(), path), 0) << path;
        g_swap.done = true;
    }
}

// An open on a thread of its own: a test that waits on it can give up.
struct open_run_t {
    std::string image;
    bd_dev_t *dev = nullptr;
    verror_t err{};
    std::atomic<bool> ended{false};
};

// A FIFO put in the place of an image's file (the image, an extent, a
// segment) after the driver judged the file and before its library reads
// it: no library opens the FIFO, which would hold the open until someone
// writes, and the image reads as the file that was judged.
TEST_F(SmifTest, AFifoSwappedInAfterTheCheckIsNeverOpened)
{
    const struct {
        const char *label, *make, *image, *at;
    } cases[] = {
        {"qcow2", "qemu-img convert -f raw -O qcow2 \"$R\" i.qcow2", "i.qcow2", "i.qcow2"},
        {"vhd", "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on \"$R\" i.vhd",
         "i.vhd", "i.vhd"},
        {"vhdx", "qemu-img convert -f raw -O vhdx \"$R\" i.vhdx", "i.vhdx", "i.vhdx"},
        // Its own extent: the file judged as the image.
        {"vmdk-sparse", "qemu-img convert -f raw -O vmdk \"$R\" i.vmdk", "i.vmdk", "i.vmdk"},
        {"vmdk-descriptor",
         "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat \"$R\" i.vmdk", "i.vmdk",
         "i.vmdk"},
        {"vmdk-extent", "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat \"$R\" i.vmdk",
         "i.vmdk", "i-flat.vmdk"},
        {"ewf-first", "ewfacquire -u -q -t i -S 1MiB -c none \"$R\"", "i.E01", "i.E01"},
        {"ewf-later", "ewfacquire -u -q -t i -S 1MiB -c none \"$R\"", "i.E01", "i.E03"},
        {"split-first", "split -b 1000000 -d -a 3 --numeric-suffixes=1 \"$R\" i.", "i.001",
         "i.001"},
        {"split-later", "split -b 1000000 -d -a 3 --numeric-suffixes=1 \"$R\" i.", "i.001",
         "i.003"},
    };
    struct hook_guard_t {
        hook_guard_t() { g_smif_io_judged_hook = swap_in_fifo; }
        ~hook_guard_t() { g_smif_io_judged_hook = nullptr; }
    } guard;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string d = dir() + "/swap-" + c.label;
        sh("mkdir '" + d + "' && cd '" + d + "' && R='" + raw() + "' && " + c.make +
           " >/dev/null && mkfifo swap.fifo");
        g_swap.at = d + "/" + c.at;
        g_swap.fifo = d + "/swap.fifo";
        g_swap.done = false;
        auto run = std::make_shared<open_run_t>();
        run->image = d + "/" + c.image;
        std::thread opener([run] {
            run->dev = bd_open(run->image.c_str(), kRO, &run->err);
            run->ended = true;
        });
        // A reader waiting on the FIFO is the fault: a writer that comes
        // and goes lets it read the end and go on.
        bool read = false;
        const bool ended = kp_test::wait_until(
            [&] {
                if (g_swap.done) {
                    const int w = open(g_swap.at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (w >= 0) {
                        read = true;
                        close(w);
                    }
                }
                return run->ended.load();
            },
            std::string("the open of ") + c.label + " to end");
        if (!ended) {
            opener.detach();
            continue;
        }
        opener.join();
        EXPECT_TRUE(g_swap.done) << "the driver judged " << c.at;
        EXPECT_FALSE(read) << "a library opened the FIFO put in the place of " << c.at;
        EXPECT_NE(run->dev, nullptr) << verror_msg(&run->err);
        if (run->dev == nullptr)
            continue;
        expect_reads_as_raw(run->dev, c.label);
        bd_close(run->dev);
    }
}

// Whether another open of path holds byte `at` of qemu's lock bytes.
bool lock_byte_held(const std::string &path, off_t at)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

// While an image is open its reader holds the locks qemu honours: qemu's
// tools refuse to rewrite, resize, commit into or rebase it, their reads go
// on, and the open handle reads the disk it was opened on. After the close
// the same rewrite goes in and a new open reads the new disk.
TEST_F(SmifTest, QemuToolsCannotWriteAnOpenImage)
{
    const std::string other = dir() + "/locked-other.raw";
    sh("yes another-disk | head -c " + std::to_string(kRawSize) + " > '" + other + "'");
    const struct {
        const char *fmt, *opts, *file;
    } formats[] = {
        {"qcow2", "", "w.qcow2"},
        {"vpc", "-o subformat=dynamic,force_size=on", "w.vhd"},
        {"vmdk", "", "w.vmdk"},
        {"vhdx", "", "w.vhdx"},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.fmt);
        const std::string d = dir() + "/locked-" + f.fmt;
        const std::string img = d + "/" + f.file;
        const std::string make = std::string("qemu-img convert -f raw -O ") + f.fmt + " " + f.opts;
        sh("mkdir '" + d + "' && " + make + " '" + raw() + "' '" + img + "'");
        verror_t err{};
        bd_dev_t *dev = bd_open(img.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        char piece[4096];
        ASSERT_EQ(bd_pread(dev, piece, sizeof piece, 65536), int(sizeof piece));
        sh("cd '" + d + "' && qemu-img create -q -f qcow2 -b " + f.file + " -F " + f.fmt +
           " child.qcow2");
        const std::string writes[] = {
            make + " '" + other + "' " + f.file,
            std::string("qemu-img resize -f ") + f.fmt + " " + f.file + " 8M",
            "qemu-img commit child.qcow2",
            std::string("qemu-img rebase -u -b '' -f ") + f.fmt + " " + f.file,
        };
        for (const std::string &w : writes) {
            kp_test::run_result_t r = kp_test::run({"/bin/sh", "-c", "cd '" + d + "' && " + w});
            EXPECT_FALSE(r.exited(0)) << w;
            EXPECT_TRUE(r.has("Failed to get \"write\" lock")) << w << "\n" << r.out;
        }
        sh("cd '" + d + "' && qemu-img info " + f.file + " >/dev/null && qemu-img convert -f " +
           f.fmt + " -O raw " + f.file + " read.raw && cmp read.raw '" + raw() + "'");
        expect_reads_as_raw(dev, f.fmt);
        bd_close(dev);

        sh("cd '" + d + "' && " + make + " '" + other + "' " + f.file);
        dev = bd_open(img.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        sh("cmp '" + other + "' '" + dump(dev, std::string("relocked-") + f.fmt) + "'");
        bd_close(dev);
    }
}

// A file of an image that another program holds to write or resize it (as
// qemu marks it), or that it shares no consistent reads of, is refused at
// open, naming the file and the image; once that program lets go, the
// image opens. The first row is a real qemu-io writing the image.
TEST_F(SmifTest, AnImageAnotherProgramWritesIsRefusedNamingIt)
{
    const std::string d = dir() + "/held";
    sh("mkdir '" + d + "' && cd '" + d + "' && R='" + raw() +
       "' && qemu-img convert -f raw -O qcow2 \"$R\" q.qcow2 && "
       "qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse \"$R\" v.vmdk && "
       "ewfacquire -u -q -t e -S 1MiB -c none \"$R\" >/dev/null");
    const std::string tail = " is held by another program that may write or resize it (a qemu or "
                             "qemu-img, by the locks they honour): open it again once that "
                             "program has closed it";
    // qemu-io holds its image until its standard input ends.
    {
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        kp_test::spawn_opts_t o;
        o.in_fd = in[0];
        o.out_fd = quiet;
        const pid_t io = kp_test::spawn({"qemu-io", "-f", "qcow2", d + "/q.qcow2"}, o);
        close(in[0]);
        close(quiet);
        ASSERT_GT(io, 0);
        const std::string img = d + "/q.qcow2";
        EXPECT_TRUE(kp_test::wait_until([&] { return lock_byte_held(img, 101); },
                                        "qemu-io to hold its image for writing"));
        verror_t err{};
        bd_dev_t *dev = bd_open(img.c_str(), kRO, &err);
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(err.code, VERR_SHARING_VIOLATION);
        EXPECT_EQ(std::string(verror_msg(&err)), img + tail);
        if (dev != nullptr)
            bd_close(dev);
        close(in[1]);
        EXPECT_EQ(kp_test::reap(io), 0);
        expect_same_as_raw(img, "qcow2 after qemu-io");
    }
    // Another program's marks on one file of a set of several.
    const struct {
        const char *image, *file;
        off_t at; // 101: it writes; 103: it resizes; 200: it shares no consistent read
    } cases[] = {
        {"v.vmdk", "v-s001.vmdk", 101},
        {"e.E01", "e.E02", 103},
        {"e.E01", "e.E01", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + std::string(" ") + std::to_string(c.at));
        const std::string img = d + "/" + c.image, file = d + "/" + c.file;
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = c.at;
        fl.l_len = 1;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
        verror_t err{};
        bd_dev_t *dev = bd_open(img.c_str(), kRO, &err);
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(err.code, VERR_SHARING_VIOLATION);
        const std::string shown = img == file ? img : file + ", a file of the image " + img + ",";
        EXPECT_EQ(std::string(verror_msg(&err)), shown + tail);
        if (dev != nullptr)
            bd_close(dev);
        close(fd);
        expect_same_as_raw(img, c.file);
    }
}

// A writer that skips the locks (dd, cp over the file, a program that sets
// the modification time back) changes a file of an open image: the next
// read that reaches it fails, naming it and the image, and so does every
// later read of the handle, instead of handing out bytes of neither disk.
TEST_F(SmifTest, AChangeThatSkipsTheLocksFailsTheReads)
{
    const struct {
        const char *label, *make, *image, *file, *change;
        // Of the first read after the change: one the library cannot serve
        // from what it keeps of the reads before.
        i64 at;
    } cases[] = {
        {"qcow2 dd", "qemu-img convert -f raw -O qcow2 \"$R\" i.qcow2", "i.qcow2", "i.qcow2",
         "dd if=/dev/zero bs=65536 count=16 conv=notrunc status=none of=i.qcow2", 0},
        {"vhd cp",
         "qemu-img convert -f raw -O vpc -o subformat=dynamic \"$R\" i.vhd && "
         "head -c 3145728 /dev/urandom > o.raw && "
         "qemu-img convert -f raw -O vpc -o subformat=dynamic o.raw o.vhd",
         "i.vhd", "i.vhd", "cp o.vhd i.vhd", 1 << 20},
        // The same size and modification time: only the status time tells.
        {"vmdk time set back", "qemu-img convert -f raw -O vmdk \"$R\" i.vmdk", "i.vmdk", "i.vmdk",
         "touch -r i.vmdk t && dd if=/dev/zero bs=65536 count=16 conv=notrunc status=none "
         "of=i.vmdk && touch -r t i.vmdk",
         2 << 20},
        {"vmdk extent",
         "qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse \"$R\" "
         "i.vmdk",
         "i.vmdk", "i-s001.vmdk",
         "dd if=/dev/zero bs=65536 count=16 conv=notrunc status=none of=i-s001.vmdk", 2 << 20},
        {"ewf segment", "ewfacquire -u -q -t i -S 1MiB -c none \"$R\" >/dev/null", "i.E01", "i.E02",
         "dd if=/dev/zero bs=4096 count=16 seek=4 conv=notrunc status=none of=i.E02",
         (3 << 20) / 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string d = dir() + "/changed-" + std::to_string(&c - cases);
        sh("mkdir '" + d + "' && cd '" + d + "' && R='" + raw() + "' && " + c.make);
        const std::string img = d + "/" + c.image, file = d + "/" + c.file;
        verror_t err{};
        bd_dev_t *dev = bd_open(img.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        std::vector<char> buf(65536);
        for (i64 at : {i64(0), i64(1 << 20), i64(kRawSize) - 65536})
            ASSERT_EQ(bd_pread(dev, buf.data(), u32(buf.size()), at), int(buf.size()))
                << bd_last_error(dev);
        ASSERT_TRUE(kp_test::wait_past_last_change(file));
        sh("cd '" + d + "' && " + c.change);
        const std::string shown = img == file ? img : file + ", a file of the image " + img + ",";
        for (i64 at : {c.at, i64(0), c.at}) {
            EXPECT_EQ(bd_pread(dev, buf.data(), u32(buf.size()), at), -1) << at;
            EXPECT_EQ(dev->err.code, VERR_INVALID_STATE) << at;
            EXPECT_EQ(std::string(bd_last_error(dev)),
                      shown + " changed under the open image; open it again")
                << at;
        }
        bd_close(dev);
    }
}

// A qcow2 file cut inside its last data cluster: the clusters before the
// cut read as their source, and the cut one fails with the reason, every
// time, instead of coming back short (the library would copy a whole
// cluster out of the short buffer) or as zeros that are not the image's.
TEST_F(SmifTest, QcowCutInsideAClusterFailsThatCluster)
{
    const std::string f = dir() + "/cut.qcow2";
    sh("qemu-img convert -f raw -O qcow2 '" + raw() + "' '" + f + "'");
    sh("truncate -s -1000 '" + f + "'");
    verror_t err{};
    bd_dev_t *dev = bd_open(f.c_str(), kRO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    const std::string src = kp_test::read_file(raw());
    std::vector<char> buf(65536);
    ASSERT_EQ(bd_pread(dev, buf.data(), u32(buf.size()), 0), int(buf.size()));
    EXPECT_EQ(std::string(buf.data(), buf.size()), src.substr(0, buf.size()));
    for (int again = 0; again < 2; again++) {
        EXPECT_EQ(bd_pread(dev, buf.data(), u32(buf.size()), i64(kRawSize - buf.size())), -1);
        EXPECT_NE(std::string(bd_last_error(dev)).find("past the end of its file"),
                  std::string::npos)
            << bd_last_error(dev);
    }
    bd_close(dev);
}

// Images that are not what their names say, or whose headers lie about
// sizes and counts: the open fails or the reads stay inside the media;
// nothing crashes, hangs or allocates what the header asks for.
TEST_F(SmifTest, HostileImagesFailCleanly)
{
    const std::string q = dir() + "/hostile.qcow2";
    sh("qemu-img create -f qcow2 -o compat=1.1 '" + q + "' 4M");
    // qcow2 header: size (u64 at 24), l1_size (u32 at 36), l1 offset (u64 at
    // 40), refcount table clusters (u32 at 56), snapshots (u32 at 60).
    const struct {
        const char *label, *file, *patch;
    } cases[] = {
        {"garbage-vmdk", "g.vmdk", "head -c 4096 /dev/urandom > F"},
        {"garbage-vhd", "g.vhd", "head -c 4096 /dev/urandom > F"},
        {"garbage-vhdx", "g.vhdx", "head -c 70000 /dev/urandom > F"},
        {"garbage-e01", "g.E01",
         "printf 'EVF\\011\\015\\012\\377\\000' > F; head -c 4000 "
         "/dev/urandom >> F"},
        {"garbage-qcow", "g.qcow",
         "printf 'QFI\\373\\000\\000\\000\\001' > F; head -c 600 "
         "/dev/urandom >> F"},
        {"empty-qcow2", "e.qcow2", ": > F"},
        {"qcow2-huge-size", "s.qcow2",
         "cp HOST F; printf '\\177\\377\\377\\377\\377\\377"
         "\\376\\000' | dd of=F bs=1 seek=24 conv=notrunc"},
        {"qcow2-huge-l1", "l.qcow2",
         "cp HOST F; printf '\\377\\377\\377\\377' | dd of=F bs=1 "
         "seek=36 conv=notrunc"},
        {"qcow2-l1-past-end", "o.qcow2",
         "cp HOST F; printf '\\000\\000\\100\\000\\000\\000"
         "\\000\\000' | dd of=F bs=1 seek=40 conv=notrunc"},
        {"qcow2-many-snapshots", "n.qcow2",
         "cp HOST F; printf '\\177\\377\\377\\377' | dd of=F "
         "bs=1 seek=60 conv=notrunc"},
        {"vmdk-truncated", "t.vmdk",
         "qemu-img convert -f raw -O vmdk SRC F && truncate -s 70000 F"},
    };
    for (const auto &c : cases) {
        const std::string f = dir() + "/" + c.file;
        // One pass over the template: a substituted path may hold a marker
        // itself (a scratch folder named ...F...).
        const std::pair<std::string, std::string> subs[] = {{"HOST", q}, {"SRC", raw()}, {"F", f}};
        const std::string_view patch = c.patch;
        std::string cmd;
        for (size_t i = 0; i < patch.size();) {
            bool hit = false;
            for (const auto &[from, to] : subs)
                if (patch.compare(i, from.size(), from) == 0) {
                    cmd += "'" + to + "'";
                    i += from.size();
                    hit = true;
                    break;
                }
            if (!hit)
                cmd += patch[i++];
        }
        sh(cmd + " 2>/dev/null");
        verror_t err{};
        bd_dev_t *dev = bd_open(f.c_str(), kRO, &err);
        if (dev == nullptr) {
            EXPECT_NE(verror_msg(&err)[0], '\0') << c.label;
            continue;
        }
        // Opened: every read either fails or stays within the media.
        std::vector<char> buf(1 << 20);
        const u64 size = bd_size(dev);
        for (u64 off : {u64(0), size / 2, size > 4096 ? size - 4096 : 0}) {
            const int n = bd_pread(dev, buf.data(), u32(buf.size()), i64(off));
            EXPECT_LE(n, int(buf.size())) << c.label;
            EXPECT_LE(u64(n > 0 ? n : 0), size - off) << c.label;
        }
        bd_close(dev);
    }
}

// An EWF image made through the block layer: its case metadata and hash
// values as ewfinfo reads them, checked by ewfverify, and read back.
TEST_F(SmifTest, CreatedEwfImageCarriesMetadataAndHashes)
{
    // A stale segment of an older, larger set must not join the new one.
    sh("cd '" + dir() + "' && ewfacquire -u -q -t made -S 1MiB -c none src.raw");
    const std::string small = dir() + "/small.raw";
    sh("head -c 1048576 '" + raw() + "' > '" + small + "'");
    const std::string name =
        dir() + "/made.E01?case_number=42&examiner=Ann%20Lee&ewf_notes=two%20words&pack_level=1";
    verror_t err{};
    bd_dev_t *dev = bd_open(name.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    os_file_info_t info{};
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_FILE_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.type, u32(BD_DEV_TYPE_FILE));
    std::string data = kp_test::read_file(small);
    for (size_t off = 0; off < data.size(); off += 65536)
        ASSERT_EQ(bd_pwrite(dev, data.data() + off, 65536, i64(off)), 65536) << bd_last_error(dev);
    EXPECT_EQ(bd_close(dev), 0);

    const std::string ls = sh("ls '" + dir() + "'");
    EXPECT_EQ(ls.find("made.E02"), std::string::npos) << ls;
    const std::string ewfinfo = sh("ewfinfo '" + dir() + "/made.E01'");
    const std::string md5 = sh("md5sum '" + small + "' | cut -d' ' -f1");
    const std::string sha1 = sh("sha1sum '" + small + "' | cut -d' ' -f1");
    for (const std::string &want :
         {std::string("42"), std::string("Ann Lee"), std::string("two words"), md5.substr(0, 32),
          sha1.substr(0, 40)})
        EXPECT_NE(ewfinfo.find(want), std::string::npos) << want << "\n" << ewfinfo;
    // Its segments carry a set identifier (ewfinfo shows none that is zero).
    EXPECT_NE(ewfinfo.find("Set identifier:"), std::string::npos) << ewfinfo;
    sh("ewfverify -q '" + dir() + "/made.E01'");

    dev = bd_open((dir() + "/made.E01").c_str(), kRO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(dev), u64(data.size()));
    bd_dev_info_t di{};
    ASSERT_EQ(bd_get_dev_info(dev, &di), 0);
    EXPECT_EQ(di.dev_type, u32(BD_DEV_TYPE_BDEV));
    EXPECT_STREQ(di.bd_type, "ewf");
    sh("cmp '" + small + "' '" + dump(dev, "made") + "'");
    bd_close(dev);
}

// The library writes EWF as a stream: a write that skips ahead or goes back
// is refused, and so is a read of what was written (the library would move
// its stream back); the image stays whole, its SHA-1 that of its media.
TEST_F(SmifTest, EwfWritesOutOfOrderAreRefused)
{
    verror_t err{};
    const std::string name = dir() + "/jump.E01";
    bd_dev_t *dev = bd_open(name.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    std::string block(65536, 'x');
    ASSERT_EQ(bd_pwrite(dev, block.data(), 65536, 0), 65536);
    char back[512];
    EXPECT_EQ(bd_pread(dev, back, sizeof back, 0), -1);
    EXPECT_EQ(bd_last_verr(dev), VERR_NOT_SUPPORTED) << bd_last_error(dev);
    EXPECT_EQ(bd_pread(dev, back, sizeof back, 65536), 0) << "nothing written there yet";
    block.assign(65536, 'y');
    for (i64 off : {i64(3 * 65536), i64(0)}) {
        EXPECT_EQ(bd_pwrite(dev, block.data(), 65536, off), -1) << off;
        EXPECT_NE(std::string(bd_last_error(dev)).find("written in order"), std::string::npos)
            << bd_last_error(dev);
    }
    ASSERT_EQ(bd_pwrite(dev, block.data(), 65536, 65536), 65536);
    bd_close(dev);
    sh("ewfverify -q '" + name + "'");
    dev = bd_open(name.c_str(), kRO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(dev), 2u * 65536);
    const std::string media = dump(dev, "jump");
    bd_close(dev);
    EXPECT_EQ(kp_test::read_file(media), std::string(65536, 'x') + std::string(65536, 'y'));
    EXPECT_EQ(sh("ewfinfo '" + name + "' | sed -n 's/.*SHA1:[[:space:]]*//p'"),
              sh("sha1sum '" + media + "' | cut -c1-40"));
}

// EWF images written in order in requests of any size verify with
// ewfverify, and ewfexport gives back the source. EWF media are whole
// sectors: a source that ends inside one is completed with zeros, and the
// stored hashes are those of the media so completed.
TEST_F(SmifTest, EwfWritesOfAnySizeVerifyAndExportTheSource)
{
    const struct {
        const char *label;
        u64 size;
        u32 request;
    } cases[] = {
        {"mib-and-sector", 3 * 1049088 + 1536, 1049088},
        {"odd-requests", 1000000, 100000},
        {"pages", 300000, 4096},
        {"one-odd-request", 100000, 100000},
    };
    std::mt19937 gen(11);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string data(c.size, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            if ((i / 40000) % 4 != 3)
                data[i] = char(gen());
        const std::string img = dir() + "/" + c.label + ".E01";
        verror_t err{};
        bd_dev_t *dev = bd_open(img.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_BDEV, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        for (u64 off = 0; off < c.size; off += c.request) {
            const u32 n = u32(std::min<u64>(c.request, c.size - off));
            ASSERT_EQ(bd_pwrite(dev, data.data() + off, n, i64(off)), int(n))
                << off << ": " << bd_last_error(dev);
        }
        EXPECT_EQ(bd_close(dev), 0);

        const std::string media = data + std::string((512 - c.size % 512) % 512, '\0');
        const std::string want = dir() + "/" + c.label + ".want";
        ASSERT_TRUE(kp_test::write_file(want, media));
        sh("ewfverify -q '" + img + "'");
        const std::string out = dir() + "/" + c.label + ".export";
        sh("ewfexport -q -u -f raw -t '" + out + "' '" + img + "'");
        sh("cmp '" + want + "' '" + out + ".raw'");
        EXPECT_EQ(sh("ewfinfo '" + img + "' | sed -n 's/.*MD5:[[:space:]]*//p'"),
                  sh("md5sum '" + want + "' | cut -c1-32"));

        dev = bd_open(img.c_str(), kRO, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        EXPECT_EQ(bd_size(dev), u64(media.size()));
        sh("cmp '" + want + "' '" + dump(dev, c.label) + "'");
        bd_close(dev);
    }
}

// An image whose library cannot be opened again after a change of its
// file's status time (here for want of memory) reads no more, saying why:
// what the library loaded is of the file before the change. A new open
// reads it whole.
TEST_F(SmifTest, AnImageItsLibraryCannotOpenAgainReadsNoMore)
{
    const std::string img = dir() + "/again.qcow2";
    sh("qemu-img convert -f raw -O qcow2 '" + raw() + "' '" + img + "'");
    verror_t err{};
    bd_dev_t *dev = bd_open(img.c_str(), kRO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    std::vector<char> buf(65536);
    ASSERT_EQ(bd_pread(dev, buf.data(), u32(buf.size()), 0), int(buf.size())) << bd_last_error(dev);
    ASSERT_EQ(chmod(img.c_str(), 0600), 0);
    // The first thing the open again allocates fails.
    ASSERT_EQ(pl_fault_arm("nothrow:1"), 0);
    const int got = bd_pread(dev, buf.data(), u32(buf.size()), 0);
    ASSERT_EQ(pl_fault_arm(""), 0);
    const std::string why = img + ": whether it changed cannot be told: " + strerror(ENOMEM);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(std::string(bd_last_error(dev)), why);
    EXPECT_EQ(bd_pread(dev, buf.data(), u32(buf.size()), 65536), -1);
    EXPECT_EQ(std::string(bd_last_error(dev)), why);
    bd_close(dev);
    expect_same_as_raw(img, "opened anew");
}

TEST_F(SmifTest, TableFindsRowsByGlob)
{
    const struct {
        const char *path, *row;
    } cases[] = {{"/a/b.VMDK", "vmdk"}, {"x.vhd", "vhdi"},      {"x.vhdx", "vhdi"},
                 {"x.e01", "ewf"},      {"x.Ex01", "ewf"},      {"x.s01", "ewf"},
                 {"x.000", "smraw"},    {"x.001", "smraw"},     {"x.qcow3", "qcow"},
                 {"x.raw", nullptr},    {"x.vmdk.bak", nullptr}};
    for (const auto &c : cases) {
        const char *got = libyal_smif_find(c.path);
        EXPECT_STREQ(got != nullptr ? got : "(none)", c.row != nullptr ? c.row : "(none)")
            << c.path;
    }
    char globs[256];
    ASSERT_GT(libyal_smif_globs(globs, sizeof globs), 0);
    EXPECT_STREQ(globs,
                 ";*.qcow;*.qcow2;*.qcow3;*.000;*.001;*.s01;*.e01;*.ex01;*.vhd;*.vhdx;*.vmdk");
    // A plain path with an image name goes to this driver only when the
    // caller asks for the block layer.
    EXPECT_EQ(bd_name_drv_type("file:///x/y.qcow2"), u32(BD_DRV_SMIF));
}

} // namespace
