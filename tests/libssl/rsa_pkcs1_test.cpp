// The raw PKCS#1 v1.5 block operations, against openssl pkeyutl (and
// rsautl, which signs longer inputs) on a key that openssl made.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "libssl/ssl_key.h"
#include "support/spawn.h"
#include "support/test_util.h"

using kp_test::read_file;
using kp_test::run;
using kp_test::TempDir;
using kp_test::write_file;

namespace
{

void openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> all{"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    const kp_test::run_result_t r = run(all);
    ASSERT_TRUE(r.exited(0)) << "openssl " << args[1] << ":\n" << r.out;
}

struct pkey_free_t {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free_t>;

pkey_ptr load(const std::string &path, bool priv)
{
    BIO *bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr)
        return nullptr;
    EVP_PKEY *k = priv ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return pkey_ptr(k);
}

std::string bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed) & 0xff);
    return s;
}

using op_fn = int (*)(EVP_PKEY *, u8 *, u32 *, const u8 *, u32);

// The operation's output, or "<failed>".
std::string call(op_fn fn, EVP_PKEY *key, const std::string &in, u32 room = 512)
{
    std::vector<u8> out(room);
    u32 len = room;
    if (fn(key, out.data(), &len, reinterpret_cast<const u8 *>(in.data()), (u32)in.size()) != 0)
        return "<failed>";
    return std::string(reinterpret_cast<char *>(out.data()), len);
}

// One 2048-bit pair for the suite, made by openssl.
class RsaPkcs1 : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>("rsa");
        openssl({"genrsa", "-out", key_path(), "2048"});
        openssl({"rsa", "-in", key_path(), "-pubout", "-out", pub_path()});
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override
    {
        priv_ = load(key_path(), true);
        pub_ = load(pub_path(), false);
        ASSERT_NE(priv_, nullptr);
        ASSERT_NE(pub_, nullptr);
    }
    static std::string key_path() { return *dir_ / "k.pem"; }
    static std::string pub_path() { return *dir_ / "p.pem"; }
    // openssl pkeyutl with `what` on in; its output file's bytes.
    std::string pkeyutl(const std::vector<std::string> &what, const std::string &in)
    {
        EXPECT_TRUE(write_file(*dir_ / "in", in));
        std::vector<std::string> args{"pkeyutl"};
        args.insert(args.end(), what.begin(), what.end());
        args.insert(args.end(), {"-in", *dir_ / "in", "-out", *dir_ / "out"});
        openssl(args);
        return read_file(*dir_ / "out");
    }
    std::string rsautl_sign(const std::string &in)
    {
        EXPECT_TRUE(write_file(*dir_ / "in", in));
        openssl(
            {"rsautl", "-sign", "-inkey", key_path(), "-in", *dir_ / "in", "-out", *dir_ / "out"});
        return read_file(*dir_ / "out");
    }
    std::vector<std::string> with_priv(const char *op) { return {op, "-inkey", key_path()}; }
    std::vector<std::string> with_pub(const char *op)
    {
        return {op, "-pubin", "-inkey", pub_path()};
    }

    static std::unique_ptr<TempDir> dir_;
    pkey_ptr priv_, pub_;
};
std::unique_ptr<TempDir> RsaPkcs1::dir_;

} // namespace

TEST_F(RsaPkcs1, BlocksOpensslReadsAndWrites)
{
    for (size_t n : {1, 64, 100, 245}) {
        SCOPED_TRACE(n);
        const std::string msg = bytes(n, (unsigned)n);
        // Ours enciphered with the public key, openssl deciphers.
        const std::string enc = call(rsa_pkcs1_pub_encrypt, pub_.get(), msg);
        ASSERT_EQ(enc.size(), 256u);
        EXPECT_TRUE(pkeyutl(with_priv("-decrypt"), enc) == msg);
        // openssl's enciphered, ours deciphers.
        EXPECT_TRUE(call(rsa_pkcs1_priv_decrypt, priv_.get(), pkeyutl(with_pub("-encrypt"), msg)) ==
                    msg);
        // Type 1 blocks are deterministic: ours is openssl's, byte for byte,
        // and each side recovers the other's.
        const std::string sig = call(rsa_pkcs1_priv_encrypt, priv_.get(), msg);
        ASSERT_EQ(sig.size(), 256u);
        // pkeyutl signs at most a digest's 64 bytes; rsautl makes the same
        // type 1 block for any length.
        const std::string ref = n <= 64 ? pkeyutl(with_priv("-sign"), msg) : rsautl_sign(msg);
        EXPECT_TRUE(sig == ref);
        EXPECT_TRUE(pkeyutl(with_pub("-verifyrecover"), sig) == msg);
        EXPECT_TRUE(call(rsa_pkcs1_pub_decrypt, pub_.get(), ref) == msg);
    }
}

TEST_F(RsaPkcs1, SizesAndBlockFormsAreChecked)
{
    const std::string m245 = bytes(245, 1), m246 = bytes(246, 2);
    const std::string enc = call(rsa_pkcs1_pub_encrypt, pub_.get(), m245);
    const std::string sig = call(rsa_pkcs1_priv_encrypt, priv_.get(), m245);
    ASSERT_EQ(enc.size(), 256u);
    ASSERT_EQ(sig.size(), 256u);
    std::string bent = enc;
    bent[100] ^= 1;
    const struct {
        const char *what;
        op_fn fn;
        EVP_PKEY *key;
        std::string in;
        u32 room;
    } refused[] = {
        {"246 bytes to encipher", rsa_pkcs1_pub_encrypt, pub_.get(), m246, 512},
        {"246 bytes to sign", rsa_pkcs1_priv_encrypt, priv_.get(), m246, 512},
        {"room below the modulus", rsa_pkcs1_pub_encrypt, pub_.get(), m245, 255},
        {"room below the modulus on deciphering", rsa_pkcs1_priv_decrypt, priv_.get(), enc, 255},
        {"input longer than the modulus", rsa_pkcs1_pub_decrypt, pub_.get(), sig + "x", 512},
        {"a type 2 block where type 1 belongs", rsa_pkcs1_pub_decrypt, pub_.get(), enc, 512},
        {"a type 1 block where type 2 belongs", rsa_pkcs1_priv_decrypt, priv_.get(), sig, 512},
        {"a bent block", rsa_pkcs1_priv_decrypt, priv_.get(), bent, 512},
        {"private operation with a public key", rsa_pkcs1_priv_encrypt, pub_.get(), m245, 512},
    };
    for (const auto &c : refused)
        EXPECT_EQ(call(c.fn, c.key, c.in, c.room), "<failed>") << c.what;
    // The room may be exactly the modulus; the private key serves the
    // public operations too.
    EXPECT_TRUE(call(rsa_pkcs1_priv_decrypt, priv_.get(), enc, 256) == m245);
    EXPECT_TRUE(call(rsa_pkcs1_pub_decrypt, priv_.get(), sig, 256) == m245);
    // Random padding: the same message never enciphers the same twice.
    EXPECT_NE(call(rsa_pkcs1_pub_encrypt, pub_.get(), m245), enc);
}
