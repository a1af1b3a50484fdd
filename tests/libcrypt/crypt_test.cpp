// XTS-AES against independent references: Python's cryptography (its own
// AES-XTS), and XTS written out from IEEE 1619 over AES-ECB taken from
// cryptography and from `openssl enc`. (`openssl enc` refuses XTS modes
// themselves, so the openssl peer is its ECB.)
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libcrypt/crypt_bs2.h"
#include "libcrypt/xts.h"
#include "libpal/string/str_array.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

using bytes = std::vector<u8>;

bytes random_bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (u8 &x : b)
        x = (u8)rng();
    return b;
}

std::string hex(const bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (u8 x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

std::string as_text(const bytes &b)
{
    return std::string(b.begin(), b.end());
}

bytes as_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// Runs the reference script in `mode` over data; the result, or empty.
bytes reference(kp_test::TempDir &dir, const std::string &mode, const bytes &key, u64 unit,
                const bytes &data)
{
    const std::string in = dir / "in.bin", out = dir / "out.bin";
    EXPECT_TRUE(kp_test::write_file(in, as_text(data)));
    auto r = kp_test::run({"python3", KP_XTS_REF, mode, hex(key), std::to_string(unit), in, out});
    EXPECT_TRUE(r.exited(0)) << mode << ": " << r.out;
    return as_bytes(kp_test::read_file(out));
}

// Holds the choice of the XTS mask code for one scope.
struct portable_guard {
    int prev;
    explicit portable_guard(int on) : prev(xts_accel_force_portable(on)) {}
    ~portable_guard() { xts_accel_force_portable(prev); }
};

struct cipher_closer {
    void operator()(cipher_bs_t *c) const { cipher_bs_close(c); }
};
using cipher_ptr = std::unique_ptr<cipher_bs_t, cipher_closer>;

cipher_ptr open_cipher(const bytes &key, i32 workers = 0)
{
    cipher_ptr c(cipher_bs_open_n("aes", workers));
    EXPECT_NE(c, nullptr);
    if (c != nullptr) {
        EXPECT_EQ(cipher_bs_set_key(c.get(), key.data(), (u32)key.size()), 0);
    }
    return c;
}

} // namespace

// Two different keys, AES-128 and AES-256: the module's XTS is
// cryptography's, both ways. The lengths cross the module's inner steps (8
// units at a time and per cipher call, single units, a partial last unit),
// the unit numbers are odd and high, the buffers also start off alignment.
TEST(Xts, TwoKeysMatchCryptographyBothWays)
{
    struct xts_case {
        u32 key_bytes;
        size_t len;
        u64 unit;
        size_t skew; // buffer start past an aligned address
    };
    const xts_case cases[] = {
        {16, 3 * 512 + 48, 0x1122334455ULL, 0},
        {32, 3 * 512 + 48, 0x1122334455ULL, 0},
        {32, 16, 7, 1},
        {32, 8 * 512, 0xffffffffULL, 0},
        {32, 25 * 512 + 32, 0xffffffffffffff01ULL, 3},
        {16, 41 * 512, 1, 8},
    };
    kp_test::TempDir dir("xts");
    for (const xts_case &tc : cases) {
        const u32 kb = tc.key_bytes;
        const bytes k1 = random_bytes(kb, 1 + kb), k2 = random_bytes(kb, 2 + kb);
        const bytes plain = random_bytes(tc.len, 3 + (u32)tc.len);
        xts_key_t *key = xts_key_new(k1.data(), k2.data(), kb);
        ASSERT_NE(key, nullptr);
        bytes both = k1;
        both.insert(both.end(), k2.begin(), k2.end());
        const bytes expect = reference(dir, "enc", both, tc.unit, plain);

        bytes room(tc.len + tc.skew);
        u8 *ours = room.data() + tc.skew;
        // Both forms of the mask passes (the wide one where the CPU has it).
        for (int portable : {0, 1}) {
            const portable_guard force(portable);
            std::copy(plain.begin(), plain.end(), ours);
            ASSERT_EQ(xts_encrypt(key, ours, tc.len, tc.unit), 0);
            EXPECT_EQ(bytes(ours, ours + tc.len), expect) << kb << " " << tc.len << " " << portable;

            std::copy(expect.begin(), expect.end(), ours);
            ASSERT_EQ(xts_decrypt(key, ours, tc.len, tc.unit), 0);
            EXPECT_EQ(bytes(ours, ours + tc.len), plain) << kb << " " << tc.len << " " << portable;
        }
        EXPECT_EQ(xts_encrypt(key, ours, 100, tc.unit), -1);
        xts_key_free(key);
    }
    EXPECT_EQ(xts_key_new(random_bytes(24, 1).data(), random_bytes(24, 2).data(), 24), nullptr);
}

// The device cipher: K (the first 32 bytes of the key block) is data key and
// tweak key, data units are offset / 512 (here beyond 2^32).
TEST(CipherBs, SingleKeyMatchesReferencesBothWays)
{
    kp_test::TempDir dir("xts");
    const bytes block = random_bytes(64, 7); // the second half is not used
    const bytes k(block.begin(), block.begin() + 32);
    const bytes plain = random_bytes(4 * 512, 8);
    const u64 unit = 5000000000ULL;
    cipher_ptr c = open_cipher(block);
    ASSERT_NE(c, nullptr);

    bytes ours = plain;
    ASSERT_EQ(cipher_bs_encrypt(c.get(), unit * 512, ours.data(), (u32)ours.size()), 0);
    EXPECT_EQ(ours, reference(dir, "ref-enc", k, unit, plain));
    EXPECT_EQ(ours, reference(dir, "ossl-enc", k, unit, plain));
    bytes kk = k;
    kk.insert(kk.end(), k.begin(), k.end());
    // cryptography deciphers with key1 == key2 (it only refuses to encipher).
    EXPECT_EQ(reference(dir, "dec", kk, unit, ours), plain);

    for (const char *mode : {"ref-enc", "ossl-enc"}) {
        bytes theirs = reference(dir, mode, k, unit, plain);
        ASSERT_EQ(cipher_bs_decrypt(c.get(), unit * 512, theirs.data(), (u32)theirs.size()), 0);
        EXPECT_EQ(theirs, plain) << mode;
    }
}

TEST(CipherBs, UnitNumberAndOffsetMatter)
{
    cipher_ptr c = open_cipher(random_bytes(64, 9));
    ASSERT_NE(c, nullptr);
    const bytes plain = random_bytes(512, 10);
    bytes a = plain, b = plain;
    ASSERT_EQ(cipher_bs_encrypt(c.get(), 0, a.data(), 512), 0);
    ASSERT_EQ(cipher_bs_encrypt(c.get(), 512, b.data(), 512), 0);
    EXPECT_NE(a, b);
    bytes back = a;
    ASSERT_EQ(cipher_bs_decrypt(c.get(), 0, back.data(), 512), 0);
    EXPECT_EQ(back, plain);
    back = a;
    ASSERT_EQ(cipher_bs_decrypt(c.get(), 512, back.data(), 512), 0);
    EXPECT_NE(back, plain);
    EXPECT_EQ(cipher_bs_encrypt(c.get(), 100, a.data(), 512), -1);
    EXPECT_EQ(cipher_bs_encrypt(c.get(), 0, a.data(), 100), -1);
}

// Long requests are shared with the pool in parts; the bytes are those of
// one piece, for any number of workers (also more workers than parts), on
// both sides of the length where sharing starts and with a short last part.
TEST(CipherBs, SharedRequestsGiveTheSerialBytes)
{
    const bytes block = random_bytes(64, 11);
    xts_key_t *serial = xts_key_new(block.data(), block.data(), 32);
    ASSERT_NE(serial, nullptr);
    const u32 lens[] = {65536u,
                        66048u,
                        CIPHER_BS_SHARED_MIN - 512u,
                        CIPHER_BS_SHARED_MIN,
                        CIPHER_BS_SHARED_MIN + 512u,
                        (1u << 20) + 512u};
    const u64 off = 512 * 77;
    std::vector<bytes> plain, expect;
    for (u32 len : lens) {
        plain.push_back(random_bytes(len, len));
        expect.push_back(plain.back());
        ASSERT_EQ(xts_encrypt(serial, expect.back().data(), len, 77), 0);
    }
    for (i32 workers : {1, 2, 3, 8, 200}) {
        cipher_ptr c = open_cipher(block, workers);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(cipher_bs_tasks(c.get()), workers);
        for (size_t i = 0; i < std::size(lens); i++) {
            const u32 len = lens[i];
            bytes got = plain[i];
            ASSERT_EQ(cipher_bs_encrypt(c.get(), off, got.data(), len), 0);
            EXPECT_EQ(got, expect[i]) << len << " bytes, " << workers << " workers";
            ASSERT_EQ(cipher_bs_decrypt(c.get(), off, got.data(), len), 0);
            EXPECT_EQ(got, plain[i]) << len << " bytes, " << workers << " workers";
        }
    }
    xts_key_free(serial);
}

// One handle, many shared requests back to back, both ways, at scattered
// offsets: workers woken for one request and reaching the next one late
// work on it correctly or not at all.
TEST(CipherBs, BackToBackSharedRequests)
{
    const bytes block = random_bytes(64, 12);
    xts_key_t *serial = xts_key_new(block.data(), block.data(), 32);
    ASSERT_NE(serial, nullptr);
    cipher_ptr c = open_cipher(block, 3);
    ASSERT_NE(c, nullptr);
    std::mt19937 rng(13);
    const bytes data = random_bytes(1200 * 1024, 14);
    for (int r = 0; r < 40; r++) {
        const u32 units = CIPHER_BS_SHARED_MIN / 512 + rng() % (2000 - CIPHER_BS_SHARED_MIN / 512);
        const u32 len = units * 512;
        const u64 unit = rng() % 100000;
        const bool enc = r % 2 == 0;
        bytes expect(data.begin(), data.begin() + len), got = expect;
        ASSERT_EQ(enc ? xts_encrypt(serial, expect.data(), len, unit)
                      : xts_decrypt(serial, expect.data(), len, unit),
                  0);
        ASSERT_EQ(enc ? cipher_bs_encrypt(c.get(), unit * 512, got.data(), len)
                      : cipher_bs_decrypt(c.get(), unit * 512, got.data(), len),
                  0);
        ASSERT_EQ(got, expect) << "request " << r << ": " << len << " bytes";
    }
    xts_key_free(serial);
}

TEST(CipherBs, AlgorithmNameIsExactlyAes)
{
    for (const char *alg : {"AES", "des", "", "aes "})
        EXPECT_EQ(cipher_bs_open(alg), nullptr) << alg;
    cipher_bs_t *c = cipher_bs_open("aes");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cipher_bs_set_key(c, random_bytes(31, 1).data(), 31), -1);
    bytes buf(512);
    EXPECT_EQ(cipher_bs_encrypt(c, 0, buf.data(), 512), -1); // no key yet
    EXPECT_EQ(cipher_bs_close(c), 0);
    str_array_t *algs = cipher_bs_algs();
    ASSERT_NE(algs, nullptr);
    ASSERT_EQ(algs->count, 1u);
    EXPECT_STREQ(algs->items[0], "aes");
    str_array_free(algs);
}

// Through the block layer: what lands in the file is the reference's
// ciphertext with units counted from the start of the file (here behind a
// sector offset), reads give the plain text back, and the key shows nowhere.
TEST(CipherBd, EncryptedFileThroughTheBlockLayer)
{
    LogCapture logs;
    ASSERT_EQ(bd_init(nullptr), 0);
    libcrypt_bd_init();
    kp_test::TempDir dir("xtsbd");
    const std::string path = dir / "disk.img";
    ASSERT_TRUE(kp_test::write_file(path, std::string(64 * 1024, '\0')));
    const bytes block = random_bytes(64, 21);
    const bytes k(block.begin(), block.begin() + 32);
    const std::string key_hex = hex(block);
    const std::string name = path + "?sector_offset=8&alg=aes&key=" + key_hex;
    const bytes plain = random_bytes(16 * 1024, 22);

    verror_t err{};
    bd_dev_t *dev = bd_open(name.c_str(), OS_PF_RW, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    const char *shown = nullptr;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_NAME, &shown, sizeof shown), 0);
    EXPECT_EQ(std::string(shown).find(key_hex.substr(0, 16)), std::string::npos) << shown;
    bytes buf = plain;
    ASSERT_EQ(bd_pwrite(dev, buf.data(), (u32)buf.size(), 0), (int)buf.size());
    EXPECT_EQ(bd_close(dev), 0);

    const std::string raw = kp_test::read_file(path);
    ASSERT_EQ(raw.size(), 64u * 1024);
    kp_test::TempDir ref("xtsref");
    EXPECT_EQ(as_bytes(raw.substr(4096, plain.size())), reference(ref, "ossl-enc", k, 8, plain));

    dev = bd_open(name.c_str(), OS_PF_RO, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    bytes back(plain.size());
    ASSERT_EQ(bd_pread(dev, back.data(), (u32)back.size(), 0), (int)back.size());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(bd_close(dev), 0);

    // A failed open names the device without its key.
    const std::string bad = dir / "missing.img?alg=aes&key=" + key_hex;
    EXPECT_EQ(bd_open(bad.c_str(), OS_PF_RO, &err), nullptr);
    EXPECT_EQ(std::string(verror_msg(&err)).find(key_hex.substr(0, 16)), std::string::npos);
    EXPECT_FALSE(logs.contains(key_hex.substr(0, 16))) << logs.dump();
    bd_set_cipher_ops(nullptr);
}
