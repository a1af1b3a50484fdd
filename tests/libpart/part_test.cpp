// Partition tables written by parted, sfdisk and sgdisk: every volume's
// start and length as the tool reports it, and its bytes (opened by vol_idx)
// as dd reads them. Hand-made tables for the hostile shapes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/basic/pl_coding.h"
#include "libpart/libpart.h"
#include "libpart/libpart_internal.h"
#include "libvdi/vdi.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

constexpr u64 kImageBytes = 12 << 20;

struct vol_t {
    u64 start, count;
    std::string name;
};

// An image of random bytes, so every volume has content of its own.
void random_image(const std::string &path, u64 size = kImageBytes)
{
    std::mt19937 rng(7);
    std::string data(size, '\0');
    for (char &c : data)
        c = (char)rng();
    ASSERT_TRUE(kp_test::write_file(path, data));
}

void sh(const std::string &script)
{
    auto r = kp_test::run({"sh", "-c", script});
    ASSERT_TRUE(r.exited(0)) << script << "\n" << r.out;
}

std::vector<vol_t> tool_report(const std::string &tool, const std::string &img)
{
    auto r = kp_test::run({"python3", KP_TOOL_REPORT, tool, img});
    EXPECT_TRUE(r.exited(0)) << r.out;
    std::vector<vol_t> vols;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of("0123456789 ") == 0)
            continue; // a tool's warning on its output
        std::istringstream l(line);
        vol_t v;
        l >> v.start >> v.count;
        std::getline(l >> std::ws, v.name);
        vols.push_back(v);
    }
    return vols;
}

// The volumes libpart finds, without checks of the device.
std::vector<vol_t> ours_any(const std::string &img)
{
    libpart_list_t list;
    char msg[LIBPART_MSG_SIZE] = "";
    EXPECT_EQ(libpart_get(img.c_str(), &list, msg), 0) << msg;
    std::vector<vol_t> vols;
    for (u32 i = 0; i < list.count; i++)
        vols.push_back({list.items[i]->start, list.items[i]->count, list.items[i]->name});
    libpart_free(&list);
    return vols;
}

std::vector<vol_t> ours(const std::string &img, std::string *scheme)
{
    libpart_list_t list;
    char msg[LIBPART_MSG_SIZE] = "";
    EXPECT_EQ(libpart_get(img.c_str(), &list, msg), 0) << msg;
    std::vector<vol_t> vols;
    for (u32 i = 0; i < list.count; i++)
        vols.push_back({list.items[i]->start, list.items[i]->count, list.items[i]->name});
    *scheme = list.scheme_name;
    EXPECT_EQ(list.sector_bytes, 512u);
    EXPECT_EQ(list.size, kImageBytes);
    libpart_free(&list);
    EXPECT_EQ(list.count, 0u);
    return vols;
}

std::string dd(const std::string &img, u64 start, u64 count, const std::string &out)
{
    sh("dd if='" + img + "' of='" + out + "' bs=512 skip=" + std::to_string(start) +
       " count=" + std::to_string(count) + " status=none");
    return kp_test::read_file(out);
}

// Every byte of the device.
std::string read_dev(bd_dev_t *dev)
{
    std::string out;
    std::vector<char> buf(1 << 16);
    for (u64 off = 0;; off += buf.size()) {
        const int n = bd_pread(dev, buf.data(), (u32)buf.size(), (i64)off);
        EXPECT_GE(n, 0) << bd_last_error(dev);
        if (n <= 0)
            break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

// A 512-byte sector image from (offset, bytes) pieces over zeros.
void sector_image(const std::string &path, u64 size,
                  const std::vector<std::pair<u64, std::string>> &pieces)
{
    std::string data(size, '\0');
    for (const auto &[off, bytes] : pieces)
        data.replace(off, bytes.size(), bytes);
    ASSERT_TRUE(kp_test::write_file(path, data));
}

// An MBR/EBR sector: entries {type, start, count}, the signature.
std::string mbr(std::vector<std::tuple<u8, u32, u32>> entries)
{
    std::string s(512, '\0');
    for (size_t i = 0; i < entries.size(); i++) {
        u8 *e = reinterpret_cast<u8 *>(s.data()) + 446 + i * 16;
        e[4] = std::get<0>(entries[i]);
        pl_put_le32(e + 8, std::get<1>(entries[i]));
        pl_put_le32(e + 12, std::get<2>(entries[i]));
    }
    s[510] = 0x55;
    s[511] = (char)0xAA;
    return s;
}

class Part : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(bd_init(nullptr), 0);
        libvdi_bd_init();
        libpart_bd_init();
    }
    kp_test::TempDir dir{"part"};
};

} // namespace

namespace
{

// A table made by a tool: the command (IMG stands for the image), the tool
// that reports it, the scheme we must find and the tool's volume count.
struct tool_case_t {
    const char *what;
    std::string make;
    const char *report;
    const char *scheme;
    size_t volumes;
};

const std::string kParted = "parted -s IMG ";
const tool_case_t g_tool_cases[] = {
    {"parted msdos with logicals",
     kParted + "mklabel msdos mkpart primary 1MiB 3MiB mkpart extended 3MiB 11MiB "
               "mkpart logical 4MiB 5MiB mkpart logical 6MiB 8MiB mkpart logical 9MiB 10MiB",
     "parted", "MBR", 4},
    {"sfdisk msdos with logicals",
     "printf 'label: dos\\nstart=2048,size=2048,type=83\\nstart=4096,size=16384,type=5\\n"
     "start=6144,size=2048,type=82\\nstart=10240,size=4096,type=83\\n"
     "start=20480,size=2048,type=7\\n' | sfdisk -q IMG",
     "sfdisk", "MBR", 4},
    {"parted gpt", kParted + "mklabel gpt mkpart root 1MiB 4MiB mkpart home 5MiB 9MiB", "parted",
     "GPT", 2},
    {"sgdisk gpt, a deleted entry between",
     "sgdisk -n 1:2048:4095 -c 1:'Daten é' -n 2:4096:6143 -n 3:8192:12287 -c 3:swap IMG "
     ">/dev/null && sgdisk -d 2 IMG >/dev/null",
     "sgdisk", "GPT", 2},
    // A hybrid MBR whose protective entry is the second, behind an entry
    // whose boot indicator is not a DOS one.
    {"sgdisk gpt behind a hybrid MBR, a bad boot flag before its 0xEE entry",
     "sgdisk -n 1:2048:4095 -c 1:efi -n 2:4096:8191 -h 1:EE IMG >/dev/null && "
     "printf '\\001' | dd of=IMG bs=1 seek=446 conv=notrunc status=none",
     "sgdisk", "GPT", 2},
    {"fdisk gpt with 4096-byte blocks on 512-byte sectors",
     "printf 'g\\nn\\n1\\n256\\n767\\nn\\n2\\n1024\\n1279\\nx\\nn\\n1\\nbig\\nr\\nw\\n' | "
     "fdisk -b 4096 IMG >/dev/null",
     "fdisk4k", "GPT", 2},
    {"parted mac", kParted + "mklabel mac mkpart one 1MiB 3MiB mkpart two 4MiB 6MiB", "parted",
     "APPLE", 3},
    {"parted amiga", kParted + "mklabel amiga mkpart one 1MiB 3MiB mkpart two 4MiB 6MiB", "parted",
     "AMIGA", 2},
    {"parted dvh", kParted + "mklabel dvh mkpart primary 4MiB 6MiB mkpart primary 7MiB 9MiB",
     "parted", "DVH", 3},
};

void PrintTo(const tool_case_t &c, std::ostream *os)
{
    *os << c.what;
}

class PartTool : public Part, public ::testing::WithParamInterface<tool_case_t>
{
};

} // namespace

TEST_P(PartTool, MatchesTheToolAndDd)
{
    const tool_case_t &c = GetParam();
    SCOPED_TRACE(c.what);
    const std::string img = dir / "t.img";
    random_image(img);
    std::string make = c.make;
    for (size_t at; (at = make.find("IMG")) != std::string::npos;)
        make.replace(at, 3, "'" + img + "'");
    sh(make + " 2>/dev/null");
    std::vector<vol_t> want = tool_report(c.report, img);
    std::string scheme;
    const std::vector<vol_t> all = ours(img, &scheme);
    EXPECT_EQ(scheme, c.scheme);
    // An Apple map lists its free space too ("Extra" entries), which
    // keep their vol_idx; the tools do not show them.
    std::vector<vol_t> got;
    std::vector<size_t> idx; // vol_idx - 1 of got[i]
    for (size_t i = 0; i < all.size(); i++) {
        if (scheme == "APPLE" && all[i].name == "Extra")
            continue;
        got.push_back(all[i]);
        idx.push_back(i);
    }
    if (scheme == "DVH") {
        // parted lists the volume header (entry 8) before entries 0 and 1.
        std::vector<size_t> order(got.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return got[a].start < got[b].start; });
        std::vector<vol_t> g2;
        std::vector<size_t> i2;
        for (size_t o : order) {
            g2.push_back(got[o]);
            i2.push_back(idx[o]);
        }
        got = g2;
        idx = i2;
        std::sort(want.begin(), want.end(),
                  [](const vol_t &a, const vol_t &b) { return a.start < b.start; });
    }
    ASSERT_EQ(want.size(), c.volumes);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].start, want[i].start) << i;
        EXPECT_EQ(got[i].count, want[i].count) << i;
        if (scheme == "GPT" || scheme == "APPLE") { // the others carry no names
            EXPECT_EQ(got[i].name, want[i].name) << i;
        }
        const std::string name = img + "?vol_idx=" + std::to_string(idx[i] + 1);
        verror_t err{};
        bd_dev_t *dev = bd_open(name.c_str(), OS_PF_RO, &err);
        ASSERT_NE(dev, nullptr) << name << ": " << verror_msg(&err);
        EXPECT_EQ(bd_size(dev), want[i].count * 512);
        EXPECT_TRUE(read_dev(dev) == dd(img, want[i].start, want[i].count, dir / "dd.bin"))
            << "volume " << i + 1;
        EXPECT_EQ(bd_close(dev), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, PartTool, ::testing::ValuesIn(g_tool_cases), [](const auto &info) {
    return std::string(info.param.report) + "_" + info.param.scheme + "_" +
           std::to_string(info.index);
});

// The DOS type names, and what a table-less device is.
TEST_F(Part, TypeNamesAndTheWholeDevice)
{
    EXPECT_STREQ(mbr_type_name(0x83), "Linux (EXT2fs/xiafs)");
    EXPECT_STREQ(mbr_type_name(0x07), "HPFS, NTFS");
    EXPECT_STREQ(mbr_type_name(0xEF), "unknown type or empty");
    EXPECT_STREQ(libpart_type_name(5), "DVH");
    EXPECT_STREQ(libpart_type_name(6), "UNKOWN");

    const std::string img = dir / "blank.img";
    random_image(img, 1 << 20);
    libpart_list_t list;
    char msg[LIBPART_MSG_SIZE] = "";
    ASSERT_EQ(libpart_get(img.c_str(), &list, msg), 0) << msg;
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0]->start, 0u);
    EXPECT_EQ(list.items[0]->count, 2048u);
    EXPECT_STREQ(list.items[0]->name, "disk or volume");
    EXPECT_STREQ(list.scheme_name, "volume");
    libpart_free(&list);

    bd_vol_t vol{};
    EXPECT_EQ(libpart_get_vol(img.c_str(), 2, &vol, msg), -1);
    EXPECT_STREQ(msg, "vol_idx=2 valid values: 1-1");
    EXPECT_EQ(libpart_get(dir.path().c_str(), &list, msg), -1);
    EXPECT_EQ(libpart_get((dir / "none.img").c_str(), &list, msg), -1);
}

// Hostile tables end in bounded time with what they hold.
TEST_F(Part, HostileTablesAreBounded)
{
    const std::string img = dir / "h.img";
    LogCapture logs;
    // An EBR whose link points at itself.
    sector_image(img, 1 << 20,
                 {{0, mbr({{0x83, 100, 10}, {0x05, 200, 1000}})},
                  {200 * 512, mbr({{0x83, 5, 10}, {0x05, 0, 1000}})}});
    std::vector<vol_t> v = ours_any(img);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].start, 205u);
    EXPECT_TRUE(logs.contains("enter circular read exit"));

    // A chain of 200 EBRs, each linking the next: 128 table sectors are read.
    std::vector<std::pair<u64, std::string>> pieces = {{0, mbr({{0x05, 1, 2000}})}};
    for (u32 i = 0; i < 200; i++)
        pieces.push_back({(1 + i) * 512ULL, mbr({{0x83, 1000, 1}, {0x05, i + 1, 1}})});
    sector_image(img, 1 << 20, pieces);
    logs.clear();
    v = ours_any(img);
    EXPECT_EQ(v.size(), 127u);
    EXPECT_TRUE(logs.contains("too much nesting exit"));

    // Two EBRs linking each other twice over: past the limit the second
    // link of every table read so far would go on walking (the stack ran
    // out), so the limit holds for every table, not only the one at it.
    sector_image(img, 1 << 20,
                 {{0, mbr({{0x05, 1, 2000}})},
                  {512, mbr({{0x05, 1, 1}, {0x05, 1, 1}})},
                  {1024, mbr({{0x05, 0, 1}, {0x05, 0, 1}})}});
    logs.clear();
    v = ours_any(img);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "disk or volume");
    EXPECT_TRUE(logs.contains("too much nesting exit"));

    // A protective MBR and a GPT header asking for 2^32-1 entries of size 0,
    // then of size 128 (bounded by the device).
    std::string gpt(512, '\0');
    memcpy(gpt.data(), "EFI PART", 8);
    pl_put_le64(gpt.data() + 72, 2);
    pl_put_le32(gpt.data() + 80, 0xFFFFFFFF);
    std::string entry(128, '\0');
    entry[0] = 1; // a type GUID
    pl_put_le64(entry.data() + 32, 10);
    pl_put_le64(entry.data() + 40, 19);
    for (u32 esize : {0u, 100u, 128u}) {
        pl_put_le32(gpt.data() + 84, esize);
        sector_image(img, 1 << 20, {{0, mbr({{0xEE, 1, 2047}})}, {512, gpt}, {1024, entry}});
        v = ours_any(img);
        if (esize == 128) {
            ASSERT_EQ(v.size(), 1u); // the rest of the device holds zero GUIDs
            EXPECT_EQ(v[0].start, 10u);
            EXPECT_EQ(v[0].count, 10u);
        } else {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].name, "disk or volume");
        }
    }

    // An Amiga PART block that links itself.
    std::string rdsk(512, '\0'), part(512, '\0');
    memcpy(rdsk.data(), "RDSK", 4);
    pl_put_be32(rdsk.data() + 4, 64);
    pl_put_be32(rdsk.data() + 28, 2);
    memcpy(part.data(), "PART", 4);
    pl_put_be32(part.data() + 4, 64);
    pl_put_be32(part.data() + 16, 2);
    pl_put_be32(part.data() + 140, 1);
    pl_put_be32(part.data() + 148, 16);
    pl_put_be32(part.data() + 164, 2);
    pl_put_be32(part.data() + 168, 3);
    for (std::string *b : {&rdsk, &part}) {
        u32 sum = 0;
        for (u32 i = 0; i < 64; i++)
            sum += pl_get_be32(b->data() + i * 4);
        pl_put_be32(b->data() + 8, pl_get_be32(b->data() + 8) - sum);
    }
    sector_image(img, 1 << 20, {{0, rdsk}, {1024, part}});
    v = ours_any(img);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].start, 32u);
    EXPECT_EQ(v[0].count, 32u);

    // An SGI header whose checksum does not add up: the next scheme is tried.
    std::string dvh(512, '\0');
    pl_put_be32(dvh.data(), 0x0BE5A941);
    pl_put_be32(dvh.data() + 312, 100);
    pl_put_be32(dvh.data() + 316, 8);
    sector_image(img, 1 << 20, {{0, dvh}});
    v = ours_any(img);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "disk or volume");
}

// A write through a volume stays inside it, and volumes of an image of
// another format (VDI) read as those of its raw source.
TEST_F(Part, VolumesStayInsideAndWorkOnImages)
{
    const std::string img = dir / "r.img";
    random_image(img);
    sh("parted -s '" + img + "' mklabel msdos mkpart primary 1MiB 2MiB mkpart primary 2MiB 4MiB");
    const std::string before = kp_test::read_file(img);
    verror_t err{};
    const std::string name = img + "?vol_idx=1";
    bd_dev_t *dev = bd_open(name.c_str(), OS_PF_RW, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    ASSERT_EQ(bd_size(dev), 1u << 20);
    std::vector<char> ones(4096, 1);
    const int n = bd_pwrite(dev, ones.data(), 4096, (1 << 20) - 1024);
    EXPECT_LE(n, 1024);
    EXPECT_EQ(bd_close(dev), 0);
    const std::string after = kp_test::read_file(img);
    EXPECT_TRUE(after.substr(2 << 20) == before.substr(2 << 20)) << "volume 2 changed";

    const std::string vdi = dir / "r.vdi";
    auto r = kp_test::run({"qemu-img", "convert", "-f", "raw", "-O", "vdi", img, vdi});
    ASSERT_TRUE(r.exited(0)) << r.out;
    const std::string vname = vdi + "?vol_idx=2";
    dev = bd_open(vname.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_STREQ(bd_drv_name(dev), "vdi");
    EXPECT_TRUE(read_dev(dev) == after.substr(2 << 20, 2 << 20));
    EXPECT_EQ(bd_close(dev), 0);

    const std::string bad = img + "?vol_idx=5";
    EXPECT_EQ(bd_open(bad.c_str(), OS_PF_RO, &err), nullptr);
    EXPECT_STREQ(verror_msg(&err), "vol_idx=5 valid values: 1-2");
}

// A disk whose partition table was left plain while a cipher is asked for:
// the cipher finds no table, and the plain one names volumes of other
// bytes, so the open is refused and nothing is written. A disk enciphered
// whole without any table still opens as its one volume.
TEST_F(Part, PlainTableUnderACipherIsRefused)
{
    libcrypt_bd_init();
    const std::string key(64, 'a');
    const struct {
        const char *label, *script, *scheme;
    } cases[] = {
        {"mbr", "printf 'label: dos\\n2048,2048,83\\n4096,,83\\n' | sfdisk -q '%s'", "MBR"},
        {"gpt", "sgdisk -o -n 1:2048:4095 -n 2:4096:0 '%s' >/dev/null", "GPT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string img = dir / (std::string(c.label) + ".img");
        random_image(img, 4 << 20);
        char script[512];
        snprintf(script, sizeof script, c.script, img.c_str());
        sh(script);
        const std::string before = kp_test::read_file(img);
        verror_t err{};
        for (u32 oflag : {OS_PF_RO, OS_PF_RW}) {
            const std::string name = img + "?vol_idx=1&alg=aes&key=" + key;
            EXPECT_EQ(bd_open(name.c_str(), oflag, &err), nullptr);
            EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
            const std::string msg = verror_msg(&err);
            EXPECT_NE(msg.find("not enciphered"), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.scheme), std::string::npos) << msg;
            EXPECT_EQ(msg.find(key.substr(0, 16)), std::string::npos) << msg;
        }
        EXPECT_TRUE(kp_test::read_file(img) == before);
        // The plain table itself is still there for a plain open.
        bd_dev_t *dev = bd_open((img + "?vol_idx=1").c_str(), OS_PF_RO, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        EXPECT_EQ(bd_size(dev), u64(2048) * 512);
        EXPECT_EQ(bd_close(dev), 0);
    }

    const std::string whole = dir / "whole.img";
    ASSERT_TRUE(kp_test::write_file(whole, std::string(1 << 20, '\0')));
    const std::string opts = "alg=aes&key=" + key;
    verror_t err{};
    bd_dev_t *dev = bd_open((whole + "?" + opts).c_str(), OS_PF_RW, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    std::string data(1 << 20, 'z');
    ASSERT_EQ(bd_pwrite(dev, data.data(), (u32)data.size(), 0), (int)data.size());
    EXPECT_EQ(bd_close(dev), 0);
    dev = bd_open((whole + "?vol_idx=1&" + opts).c_str(), OS_PF_RO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(dev), u64(1) << 20);
    EXPECT_TRUE(read_dev(dev) == std::string(1 << 20, 'z'));
    EXPECT_EQ(bd_close(dev), 0);
    bd_set_cipher_ops(nullptr);
}

// On an encrypted disk the table is read through the cipher too; the key
// reaches neither a message nor a log line.
TEST_F(Part, VolumesOfAnEncryptedDisk)
{
    libcrypt_bd_init();
    const std::string plain = dir / "plain.img", enc = dir / "enc.img";
    random_image(plain, 4 << 20);
    sh("parted -s '" + plain + "' mklabel msdos mkpart primary 1MiB 2MiB mkpart primary 2MiB 3MiB");
    ASSERT_TRUE(kp_test::write_file(enc, std::string(4 << 20, '\0')));
    const std::string key(128, 'c');
    const std::string opts = "alg=aes&key=" + key;
    verror_t err{};
    bd_dev_t *dev = bd_open((enc + "?" + opts).c_str(), OS_PF_RW, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    std::string data = kp_test::read_file(plain);
    ASSERT_EQ(bd_pwrite(dev, data.data(), (u32)data.size(), 0), (int)data.size());
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_FALSE(kp_test::read_file(enc).substr(510, 2) == "\x55\xAA");

    LogCapture logs;
    dev = bd_open((enc + "?vol_idx=2&" + opts).c_str(), OS_PF_RO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_TRUE(read_dev(dev) == kp_test::read_file(plain).substr(2 << 20, 1 << 20));
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(bd_open((enc + "?vol_idx=9&" + opts).c_str(), OS_PF_RO, &err), nullptr);
    EXPECT_STREQ(verror_msg(&err), "vol_idx=9 valid values: 1-2");
    EXPECT_EQ(bd_open((dir / "gone.img?vol_idx=1&" + opts).c_str(), OS_PF_RO, &err), nullptr);
    EXPECT_EQ(std::string(verror_msg(&err)).find(key.substr(0, 16)), std::string::npos);
    EXPECT_GT(logs.size(), 0u);
    EXPECT_FALSE(logs.contains(key.substr(0, 16))) << logs.dump();
    bd_set_cipher_ops(nullptr);
}
