// RC4 against published keystreams and against openssl enc -rc4.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "libpal/hash/rc4.h"

namespace
{

std::vector<u8> unhex(const std::string &h)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(u8(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::string hex(const u8 *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string crypt_hex(const std::string &key, const std::string &text)
{
    rc4_state_t st;
    EXPECT_EQ(rc4_init(&st, key.data(), u32(key.size())), 0);
    std::vector<u8> out(text.size());
    EXPECT_EQ(rc4_crypt(&st, text.data(), out.data(), u32(text.size())), 0);
    return hex(out.data(), out.size());
}

TEST(Rc4, PublishedVectors)
{
    struct V {
        std::string key, plain, cipher;
    };
    const V vs[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
    };
    for (const auto &v : vs)
        EXPECT_EQ(crypt_hex(v.key, v.plain), v.cipher) << v.key;

    // RFC 6229: keystream at offset 0 for the 40-bit and the 128-bit key.
    const std::string zeros(16, '\0');
    EXPECT_EQ(crypt_hex(std::string("\x01\x02\x03\x04\x05", 5), zeros),
              "b2396305f03dc027ccc3524a0a1118a8");
    auto k128 = unhex("0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(crypt_hex(std::string(k128.begin(), k128.end()), zeros),
              "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(Rc4, MatchesOpensslOnAMegabyte)
{
    std::mt19937 rng(77);
    std::vector<u8> key(16), data(1048576 + 3);
    for (auto &b : key)
        b = u8(rng());
    for (auto &b : data)
        b = u8(rng());
    const char *dir = getenv("KP_TEST_TMP");
    std::string d = dir && *dir ? dir : "/tmp";
    if (system(("mkdir -p '" + d + "'").c_str()) != 0)
        d = "/tmp";
    std::string in = d + "/rc4_" + std::to_string(getpid()) + ".in";
    std::string out = in + ".out";
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string cmd = "openssl enc -rc4 -K " + hex(key.data(), key.size()) +
                      " -nosalt -provider legacy -provider default -in '" + in + "' -out '" + out +
                      "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::vector<u8> ref(data.size());
    f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(ref.data(), 1, ref.size(), f), ref.size());
    fclose(f);
    unlink(in.c_str());
    unlink(out.c_str());

    rc4_state_t st;
    ASSERT_EQ(rc4_init(&st, key.data(), 16), 0);
    // In place, in uneven pieces: the counters carry the keystream on.
    std::vector<u8> buf = data;
    size_t off = 0;
    while (off < buf.size()) {
        size_t n = std::min<size_t>(buf.size() - off, rng() % 70000);
        ASSERT_EQ(rc4_crypt(&st, buf.data() + off, buf.data() + off, u32(n)), 0);
        off += n;
    }
    EXPECT_TRUE(buf == ref);

    // Deciphering with a state keyed the same way gives the bytes back.
    ASSERT_EQ(rc4_init(&st, key.data(), 16), 0);
    ASSERT_EQ(rc4_crypt(&st, buf.data(), buf.data(), u32(buf.size())), 0);
    EXPECT_TRUE(buf == data);
}

TEST(Rc4, HalvesEqualWhole)
{
    std::string text(1001, 'q');
    rc4_state_t a, b;
    ASSERT_EQ(rc4_init(&a, "k", 1), 0);
    ASSERT_EQ(rc4_init(&b, "k", 1), 0);
    std::vector<u8> whole(text.size()), halves(text.size());
    rc4_crypt(&a, text.data(), whole.data(), u32(text.size()));
    rc4_crypt(&b, text.data(), halves.data(), 500);
    rc4_crypt(&b, text.data() + 500, halves.data() + 500, 501);
    EXPECT_TRUE(whole == halves);
    EXPECT_EQ(a.i, b.i);
    EXPECT_EQ(a.j, b.j);
}

TEST(Rc4, EmptyOrNullKeyIsRefused)
{
    rc4_state_t st;
    ASSERT_EQ(rc4_init(&st, "key", 3), 0);
    rc4_state_t before = st;
    EXPECT_EQ(rc4_init(&st, "key", 0), -1);
    EXPECT_EQ(rc4_init(&st, nullptr, 3), -1);
    EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0);
    EXPECT_EQ(rc4_init(nullptr, "key", 3), -1);
    u8 b = 0;
    EXPECT_EQ(rc4_crypt(&st, nullptr, &b, 1), -1);
    EXPECT_EQ(rc4_crypt(&st, nullptr, nullptr, 0), 0);
}

TEST(Rc4, WipeClearsTheState)
{
    rc4_state_t st;
    ASSERT_EQ(rc4_init(&st, "secret", 6), 0);
    rc4_wipe(&st);
    rc4_state_t zero{};
    EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
}

} // namespace
