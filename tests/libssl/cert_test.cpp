// Keys and self-signed certificates, read back by the openssl command line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libssl/ssl.h"
#include "libssl/ssl_key.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

using kp_test::read_file;
using kp_test::run;
using kp_test::TempDir;
using kp_test::write_file;

namespace
{

int year_2020()
{
    return 2020;
}
int year_2031()
{
    return 2031;
}

std::string openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> all{"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    const kp_test::run_result_t r = run(all);
    EXPECT_TRUE(r.exited(0)) << "openssl " << args[0] << ":\n" << r.out;
    return r.out;
}

// One key pair made in this year for the whole suite: a 2048-bit key costs
// seconds under the sanitizers.
class CertFile : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>("cert");
        rc_ = ssl_create_key_x509_file(key().c_str(), crt().c_str());
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void TearDown() override { ssl_key_set_year_fn(nullptr); }
    static std::string key() { return *dir_ / "sub/kpmo.key"; }
    static std::string crt() { return *dir_ / "sub/kpmo.crt"; }
    static std::unique_ptr<TempDir> dir_;
    static int rc_;
};
std::unique_ptr<TempDir> CertFile::dir_;
int CertFile::rc_ = -1;

TEST_F(CertFile, CertificateFields)
{
    ASSERT_EQ(rc_, 0);
    const std::string text = openssl({"x509", "-in", crt(), "-noout", "-text"});
    const std::string host = kp_test::sh_out("hostname");
    const std::string dn = "CN = " + host + ", O = telvo, C = CN";
    for (const std::string &want :
         {std::string("Version: 3 (0x2)"),
          std::string("Signature Algorithm: sha256WithRSAEncryption"), "Issuer: " + dn,
          "Subject: " + dn, std::string("Public-Key: (2048 bit)"),
          std::string("Exponent: 65537 (0x10001)"), std::string("CA:FALSE"),
          std::string("X509v3 Subject Key Identifier"),
          std::string("X509v3 Authority Key Identifier"),
          std::string("DNS:localhost, IP Address:127.0.0.1")})
        EXPECT_NE(text.find(want), std::string::npos) << want << " missing in\n" << text;
    if (host != "localhost") {
        EXPECT_NE(text.find("DNS:" + host), std::string::npos) << text;
    }
    // A random serial: two certificates of one name never share one.
    EXPECT_EQ(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    TempDir d("cert");
    ASSERT_EQ(ssl_create_key_x509_file((d / "k").c_str(), (d / "c").c_str()), 0);
    EXPECT_NE(openssl({"x509", "-in", crt(), "-noout", "-serial"}),
              openssl({"x509", "-in", d / "c", "-noout", "-serial"}));
    EXPECT_EQ(text.find("Key Usage"), std::string::npos);
    EXPECT_EQ(text.find("Netscape Cert Type"), std::string::npos);
    EXPECT_EQ(text.find("pathlen"), std::string::npos);

    const std::string y = kp_test::sh_out("date +%Y");
    const std::string dates = openssl({"x509", "-in", crt(), "-noout", "-dates"});
    EXPECT_EQ(dates, "notBefore=Jan  1 00:00:00 " + y + " GMT\nnotAfter=Dec 31 23:59:59 " +
                         std::to_string(std::stoi(y) + 10) + " GMT\n");

    const std::string pem = read_file(crt());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_NE(pem.back(), '\0');
}

TEST_F(CertFile, KeyIsDerPkcs1MatchingTheCertificateAndPrivate)
{
    ASSERT_EQ(rc_, 0);
    EXPECT_EQ(openssl({"rsa", "-inform", "DER", "-in", key(), "-check", "-noout"}), "RSA key ok\n");
    const std::string der = read_file(key());
    ASSERT_GT(der.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30); // a DER SEQUENCE, not PEM text
    EXPECT_EQ(openssl({"x509", "-in", crt(), "-noout", "-modulus"}),
              openssl({"rsa", "-inform", "DER", "-in", key(), "-noout", "-modulus"}));
    EXPECT_EQ(openssl({"verify", "-partial_chain", "-CAfile", crt(), crt()}), crt() + ": OK\n");

    struct stat st;
    ASSERT_EQ(stat(key().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The listener's configuration takes the pair as written, without conversion.
    ssl_srv_conf_t *conf = ssl_srv_conf_new(crt().c_str(), key().c_str());
    EXPECT_NE(conf, nullptr);
    ssl_srv_conf_free(conf);
}

TEST_F(CertFile, YearComesFromTheClock)
{
    TempDir d("cert");
    ssl_key_set_year_fn(year_2031);
    ASSERT_EQ(ssl_create_key_x509_file((d / "k").c_str(), (d / "c").c_str()), 0);
    EXPECT_EQ(openssl({"x509", "-in", d / "c", "-noout", "-dates"}),
              "notBefore=Jan  1 00:00:00 2031 GMT\nnotAfter=Dec 31 23:59:59 2041 GMT\n");
}

// A colleague who connects by one of the machine's addresses checks it
// against the certificate; an address of no interface here is not named.
TEST_F(CertFile, NamesTheMachinesOwnAddresses)
{
    ASSERT_EQ(rc_, 0);
    // Every address but loopback and IPv6 link-local ones.
    std::vector<std::string> own;
    for (const auto &row : kp_test::sh_word_rows("hostname -I"))
        for (const std::string &a : row)
            if (!a.empty())
                own.push_back(a);
    const std::string absent = "203.0.113.77";
    for (const std::string &a : own)
        ASSERT_NE(a, absent);
    own.push_back("127.0.0.1");
    own.push_back("::1");
    // (address, whether the certificate names it)
    std::vector<std::pair<std::string, bool>> cases{{absent, false}, {"fe80::1", false}};
    for (const std::string &a : own)
        cases.emplace_back(a, true);
    for (const auto &[addr, named] : cases) {
        const kp_test::run_result_t r =
            run({"openssl", "verify", "-verify_ip", addr, "-CAfile", crt(), crt()});
        EXPECT_EQ(r.exited(0), named) << addr << ":\n" << r.out;
        if (!named) {
            EXPECT_NE(r.out.find("IP address mismatch"), std::string::npos) << addr << r.out;
        }
    }
}

// A clock before 2024 must not replace a working key while its certificate
// stays: the listener would then fail every handshake.
TEST_F(CertFile, ClockBefore2024LeavesTheOldPair)
{
    TempDir d("cert");
    const std::string k = d / "kpmo.key", c = d / "kpmo.crt";
    ASSERT_TRUE(write_file(k, "old key"));
    ASSERT_TRUE(write_file(c, "old certificate"));
    ssl_key_set_year_fn(year_2020);
    LogCapture cap;
    EXPECT_LT(ssl_create_key_x509_file(k.c_str(), c.c_str()), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "sslcli", "Please set the correct time for the system"));
    EXPECT_EQ(read_file(k), "old key");
    EXPECT_EQ(read_file(c), "old certificate");
    EXPECT_EQ(kp_test::sh_out("ls -A " + d.path()), "kpmo.crt\nkpmo.key"); // no temporaries left
}

TEST(CertWrite, UnwritableFolderFailsAndLeavesNothing)
{
    TempDir d("cert");
    ASSERT_TRUE(write_file(d / "file", "x"));
    // A regular file where the folder should be.
    EXPECT_EQ(ssl_create_key_x509_file((d / "file/k").c_str(), (d / "c").c_str()), -1);
    EXPECT_EQ(kp_test::sh_out("ls -A " + d.path()), "file");
}

TEST(CertKey, PemAndDerAgreeWithOpenssl)
{
    TempDir d("cert");
    char pem[4096];
    unsigned char der[4096];
    u32 der_len = sizeof(der);
    ASSERT_EQ(ssl_create_pem_der(pem, sizeof(pem), der, &der_len), 0);
    const std::string text(pem);
    EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    ASSERT_TRUE(write_file(d / "k.pem", text));
    openssl({"rsa", "-in", d / "k.pem", "-traditional", "-outform", "DER", "-out", d / "k.der"});
    const std::string want = read_file(d / "k.der");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(der), der_len), want);

    unsigned char back[4096];
    u32 len = sizeof(back);
    ASSERT_EQ(pem_to_der(pem, static_cast<u32>(text.size()), back, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), len), want);
    // One byte short of the decoded length.
    len = static_cast<u32>(want.size()) - 1;
    EXPECT_EQ(pem_to_der(pem, static_cast<u32>(text.size()), back, &len), -1);

    // The certificate of another writer's key: openssl reads it.
    char crt[4096];
    ASSERT_EQ(ssl_create_x509(pem, crt, sizeof(crt)), 0);
    ASSERT_TRUE(write_file(d / "c.pem", crt));
    EXPECT_EQ(openssl({"x509", "-in", d / "c.pem", "-noout", "-modulus"}),
              openssl({"rsa", "-in", d / "k.pem", "-noout", "-modulus"}));
    explicit_bzero(pem, sizeof(pem));
}

TEST(CertKey, RefusedKeyText)
{
    char crt[4096];
    LogCapture cap;
    EXPECT_LT(
        ssl_create_x509("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                        crt, sizeof(crt)),
        0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "sslcli", "PEM_read_bio_PrivateKey returned"));
}

TEST(CertPemToDer, Cases)
{
    struct case_t {
        const char *text;
        u32 cap;
        int rc;
        std::string der;
    } cases[] = {
        {"-----BEGIN X-----\nAQID\n-----END X-----\n", 16, 0, "\x01\x02\x03"},
        {"-----BEGIN X-----\r\nAQID\r\nBAU=\r\n-----END X-----\r\n", 16, 0, "\x01\x02\x03\x04\x05"},
        {"junk before -----BEGIN X-----\nAQID\n-----END X-----", 16, 0, "\x01\x02\x03"},
        {"-----BEGIN X-----\nAQID\n", 16, -1, ""},            // no end marker
        {"AQID\n-----END X-----\n", 16, -1, ""},              // no begin marker
        {"-----BEGIN X-----\n-----END X-----\n", 16, -1, ""}, // empty body
        {"-----BEGIN X-----\nAQID\n-----END X-----\n", 2, -1, ""},
        {"-----BEGIN X-----\nAQ*D\n-----END X-----\n", 16, -44, ""},
    };
    for (const case_t &c : cases) {
        unsigned char out[16];
        u32 len = c.cap;
        EXPECT_EQ(pem_to_der(c.text, static_cast<u32>(strlen(c.text)), out, &len), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), c.der) << c.text;
        }
    }
    // The end marker must lie within the given length.
    const char *t = "-----BEGIN X-----\nAQID\n-----END X-----\n";
    unsigned char out[16];
    u32 len = sizeof(out);
    EXPECT_EQ(pem_to_der(t, 24, out, &len), -1);
}

} // namespace
