// RSA keys, the self-signed certificate and their files.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sslcli"

#include "libssl/ssl_key.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "liblog/log.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_timefmt.h"

namespace
{

constexpr u32 k_key_buf = 4096;

std::atomic<ssl_key_year_fn> g_year_fn{nullptr};

int local_year()
{
    if (ssl_key_year_fn fn = g_year_fn.load())
        return fn();
    os_systime_t st;
    os_get_local_systime(&st);
    return st.year;
}

// The library's queued errors as one text (and the queue emptied).
std::string err_text()
{
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out.empty() ? "no detail" : out;
}

// Base64 digit value, -1 for a character outside the alphabet.
int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

constexpr int k_b64_bad = -44; // a character that is not Base64

// Decodes Base64 text (line breaks and blanks skipped) into out, or only
// counts with out NULL. The decoded length, or k_b64_bad.
long b64_decode(const unsigned char *in, size_t len, unsigned char *out)
{
    u32 acc = 0;
    int bits = 0, pad = 0;
    long n = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = in[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            if (++pad > 2)
                return k_b64_bad;
            continue;
        }
        const int v = b64_value(c);
        if (v < 0 || pad != 0)
            return k_b64_bad;
        acc = (acc << 6) | static_cast<u32>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (out)
                out[n] = static_cast<unsigned char>(acc >> bits);
            n++;
        }
    }
    return n;
}

// The BIO's bytes copied into buf[size] with a NUL; 0, or -1 when they do
// not fit.
int bio_to_text(BIO *bio, char *buf, u32 size)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len < 0 || static_cast<unsigned long>(len) + 1 > size)
        return -1;
    memcpy(buf, data, static_cast<size_t>(len));
    buf[len] = '\0';
    return 0;
}

// The host name of this machine, or "" when it has none.
std::string host_name()
{
    char h[256] = {};
    if (gethostname(h, sizeof(h) - 1) != 0)
        return {};
    return h;
}

// Key material on the stack, wiped whatever way its scope ends.
template <size_t N> struct secret_buf_t {
    unsigned char b[N];
    secret_buf_t() { memset(b, 0, N); }
    ~secret_buf_t() { explicit_bzero(b, N); }
    secret_buf_t(const secret_buf_t &) = delete;
    secret_buf_t &operator=(const secret_buf_t &) = delete;
};

// Writes data to a new file beside path with the given mode, flushed to disk.
// The name of that file, or "" (errno set).
std::string write_temp(const char *path, const void *data, size_t len, mode_t mode)
{
    // A failure shows in the open below, with its cause.
    (void)os_mkdirs_parent(path);
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    bool ok = fchmod(fd, mode) == 0;
    const auto *p = static_cast<const char *>(data);
    size_t left = len;
    while (ok && left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        errno = saved ? saved : EIO;
        return {};
    }
    return tmp;
}

} // namespace

void ssl_key_set_year_fn(ssl_key_year_fn fn)
{
    g_year_fn.store(fn);
}

int pem_to_der(const char *text, u32 len, u8 *der, u32 *der_len)
{
    if (!text || !der || !der_len)
        return -1;
    const std::string_view all(text, len);
    const size_t begin = all.find("-----BEGIN");
    const size_t end = all.find("-----END");
    if (begin == std::string_view::npos || end == std::string_view::npos)
        return -1;
    // Past the label line: its dashes, then one CR and one LF when present.
    size_t s = all.find('-', begin + 10);
    if (s == std::string_view::npos)
        return -1;
    while (s < len && all[s] == '-')
        s++;
    if (s < len && all[s] == '\r')
        s++;
    if (s < len && all[s] == '\n')
        s++;
    if (s >= end)
        return -1;
    const auto *body = reinterpret_cast<const unsigned char *>(text + s);
    const size_t body_len = end - s;
    const long need = b64_decode(body, body_len, nullptr);
    if (need < 0)
        return static_cast<int>(need);
    if (need == 0 || static_cast<unsigned long>(need) > *der_len)
        return -1;
    b64_decode(body, body_len, der);
    *der_len = static_cast<u32>(need);
    return 0;
}

int kp_rsa_export_key_pem(u32 type, EVP_PKEY *rsa, char *buf, u32 size)
{
    if (!rsa || !buf || size == 0)
        return -1;
    BIO *bio = BIO_new(BIO_s_secmem());
    if (!bio)
        return -1;
    // A key pair as PKCS#1 ("RSA PRIVATE KEY"), as the key files always were.
    const int ok =
        (type & KP_KEY_TYPE_PAIR_MASK) == KP_KEY_TYPE_PAIR_MASK
            ? PEM_write_bio_PrivateKey_traditional(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr)
            : PEM_write_bio_PUBKEY(bio, rsa);
    const int rc = ok == 1 ? bio_to_text(bio, buf, size) : -1;
    BIO_free(bio);
    return rc;
}

int kp_rsa_export_key_der(u32 type, EVP_PKEY *rsa, u8 *buf, u32 size)
{
    if (!rsa || !buf)
        return -1;
    const bool pair = (type & KP_KEY_TYPE_PAIR_MASK) == KP_KEY_TYPE_PAIR_MASK;
    const int len = pair ? i2d_PrivateKey(rsa, nullptr) : i2d_PUBKEY(rsa, nullptr);
    if (len <= 0 || static_cast<u32>(len) > size)
        return -1;
    unsigned char *p = buf;
    return pair ? i2d_PrivateKey(rsa, &p) : i2d_PUBKEY(rsa, &p);
}

int ssl_create_pem_der(char *pem, u32 pem_size, u8 *der, u32 *der_len)
{
    if (!pem || !der || !der_len)
        return -1;
    EVP_PKEY *rsa = EVP_RSA_gen(2048);
    int rc = 0;
    if (!rsa) {
        LOGE("EVP_RSA_gen - %s", err_text().c_str());
        rc = -1;
    } else if ((rc = kp_rsa_export_key_pem(KP_KEY_TYPE_RSA_PAIR, rsa, pem, pem_size)) != 0) {
        LOGE("kp_rsa_export_key_pem - %s", err_text().c_str());
    } else {
        rc = kp_rsa_export_key_der(KP_KEY_TYPE_RSA_PAIR, rsa, der, *der_len);
        if (rc < 0) {
            LOGE("kp_rsa_export_key_der - %s", err_text().c_str());
        } else {
            *der_len = static_cast<u32>(rc);
            rc = 0;
        }
    }
    EVP_PKEY_free(rsa);
    return rc;
}

namespace
{

// One X.509 v3 extension of the certificate x, in the configuration text.
bool add_ext(X509 *x, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) {
        LOGE("X509V3_EXT_conf_nid %s returned - %s", value.c_str(), err_text().c_str());
        return false;
    }
    const bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// The machine's own addresses, off loopback: colleagues who connect by
// address check it against the certificate. IPv6 link-local ones are left
// out, as they name no host without the interface. At most k_max_addrs.
std::vector<std::string> own_addresses()
{
    constexpr size_t k_max_addrs = 64;
    std::vector<std::string> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs *i = list; i != nullptr && out.size() < k_max_addrs; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            if ((ntohl(a->sin_addr.s_addr) >> 24) == 127)
                continue;
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr))
                continue;
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        }
        if (text[0] != '\0' && std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

// The names a client may reach the server by: the loopback names, this
// machine's host name and its addresses.
std::string alt_names(const std::string &host)
{
    std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // Only a name a DNS entry can hold.
    constexpr const char *k_dns_chars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
    if (!host.empty() && host != "localhost" &&
        host.find_first_not_of(k_dns_chars) == std::string::npos)
        san += ",DNS:" + host;
    for (const std::string &a : own_addresses())
        san += ",IP:" + a;
    return san;
}

} // namespace

int ssl_create_x509(const char *key_pem, char *out, u32 out_size)
{
    if (!key_pem || !out || out_size == 0)
        return -1;
    EVP_PKEY *key = nullptr;
    X509 *x = nullptr;
    BIGNUM *serial = nullptr;
    BIO *bio = nullptr;
    int rc = -1;
    const auto fail = [](const char *what) { LOGE("%s returned - %s", what, err_text().c_str()); };
    do {
        BIO *in = BIO_new_mem_buf(key_pem, -1);
        key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(in);
        if (!key) {
            fail("PEM_read_bio_PrivateKey");
            break;
        }
        x = X509_new();
        serial = BN_new();
        if (!x || !serial) {
            fail("X509_new");
            break;
        }
        // A random serial: two certificates of one issuer name must not share one.
        if (BN_rand(serial, 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
            !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x))) {
            fail("BN_rand");
            break;
        }
        const int year = local_year();
        if (year < 2024) {
            LOGE("Please set the correct time for the system");
            break;
        }
        X509_set_version(x, 2);
        const std::string host = host_name();
        const std::string cn = host.empty() ? "localhost" : host;
        X509_NAME *name = X509_get_subject_name(x);
        if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                       0) != 1 ||
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("telvo"), -1, -1,
                                       0) != 1 ||
            X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("CN"), -1, -1,
                                       0) != 1 ||
            X509_set_issuer_name(x, name) != 1) {
            fail("X509_NAME_add_entry_by_txt");
            break;
        }
        char not_before[32], not_after[32];
        snprintf(not_before, sizeof(not_before), "%d0101000000Z", year);
        snprintf(not_after, sizeof(not_after), "%d1231235959Z", year + 10);
        if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x), not_before) != 1 ||
            ASN1_TIME_set_string_X509(X509_getm_notAfter(x), not_after) != 1) {
            fail("ASN1_TIME_set_string_X509");
            break;
        }
        if (X509_set_pubkey(x, key) != 1) {
            fail("X509_set_pubkey");
            break;
        }
        if (!add_ext(x, NID_basic_constraints, "CA:FALSE") ||
            !add_ext(x, NID_subject_key_identifier, "hash") ||
            !add_ext(x, NID_authority_key_identifier, "keyid:always") ||
            !add_ext(x, NID_subject_alt_name, alt_names(host)))
            break;
        if (X509_sign(x, key, EVP_sha256()) <= 0) {
            fail("X509_sign");
            break;
        }
        bio = BIO_new(BIO_s_mem());
        if (!bio || PEM_write_bio_X509(bio, x) != 1) {
            fail("PEM_write_bio_X509");
            break;
        }
        rc = bio_to_text(bio, out, out_size);
        if (rc != 0)
            LOGE("certificate larger than %u bytes", out_size);
    } while (false);
    BIO_free(bio);
    BN_free(serial);
    X509_free(x);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return rc;
}

int ssl_create_key_x509_file(const char *key_path, const char *crt_path)
{
    if (!key_path || !crt_path)
        return -1;
    secret_buf_t<k_key_buf> pem;
    secret_buf_t<k_key_buf> der;
    u32 der_len = sizeof(der.b);
    int rc = ssl_create_pem_der(reinterpret_cast<char *>(pem.b), sizeof(pem.b), der.b, &der_len);
    if (rc != 0) {
        LOGE("ssl_create_pem_der eno=%d", rc);
        return rc;
    }
    char crt[k_key_buf];
    rc = ssl_create_x509(reinterpret_cast<char *>(pem.b), crt, sizeof(crt));
    if (rc != 0) {
        LOGE("ssl_create_x509 eno=%d", rc);
        return rc;
    }
    // Both files are complete on disk before either name changes, so a
    // failure here leaves the old pair in place.
    const std::string key_tmp = write_temp(key_path, der.b, der_len, 0600);
    if (key_tmp.empty()) {
        LOGE("cannot write [%s]: %s", key_path, strerror(errno));
        return -1;
    }
    const std::string crt_tmp = write_temp(crt_path, crt, strlen(crt), 0644);
    if (crt_tmp.empty()) {
        LOGE("cannot write [%s]: %s", crt_path, strerror(errno));
        unlink(key_tmp.c_str());
        return -1;
    }
    if (rename(key_tmp.c_str(), key_path) != 0) {
        LOGE("cannot write [%s]: %s", key_path, strerror(errno));
        unlink(key_tmp.c_str());
        unlink(crt_tmp.c_str());
        return -1;
    }
    if (rename(crt_tmp.c_str(), crt_path) != 0) {
        LOGE("cannot write [%s]: %s", crt_path, strerror(errno));
        unlink(crt_tmp.c_str());
        return -1;
    }
    return 0;
}

namespace
{

enum class pkcs1_op { pub_encrypt, priv_encrypt, pub_decrypt, priv_decrypt };

// OpenSSL's own PKCS#1 v1.5 padding: the decrypting checks run in constant
// time, which a hand-made check of a deciphered block would not.
int rsa_pkcs1(pkcs1_op op, EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len)
{
    if (!rsa || !out || !out_len || (!in && in_len) || EVP_PKEY_get_base_id(rsa) != EVP_PKEY_RSA)
        return -1;
    const int k = EVP_PKEY_get_size(rsa);
    const bool enc = op == pkcs1_op::pub_encrypt || op == pkcs1_op::priv_encrypt;
    if (k <= 11 || *out_len < static_cast<u32>(k))
        return -1;
    if (enc ? in_len > static_cast<u32>(k - 11) : in_len > static_cast<u32>(k))
        return -1;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa, nullptr);
    if (!ctx)
        return -1;
    int ok = 0;
    switch (op) {
    case pkcs1_op::pub_encrypt:
        ok = EVP_PKEY_encrypt_init(ctx);
        break;
    case pkcs1_op::priv_encrypt:
        ok = EVP_PKEY_sign_init(ctx);
        break;
    case pkcs1_op::pub_decrypt:
        ok = EVP_PKEY_verify_recover_init(ctx);
        break;
    case pkcs1_op::priv_decrypt:
        ok = EVP_PKEY_decrypt_init(ctx);
        break;
    }
    ok = ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // A block of the wrong form is an error here, not a random message.
    if (ok && op == pkcs1_op::priv_decrypt) {
        unsigned int off = 0;
        OSSL_PARAM p[] = {
            OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
            OSSL_PARAM_construct_end()};
        ok = EVP_PKEY_CTX_set_params(ctx, p) == 1;
    }
#endif
    size_t n = *out_len;
    if (ok) {
        switch (op) {
        case pkcs1_op::pub_encrypt:
            ok = EVP_PKEY_encrypt(ctx, out, &n, in, in_len);
            break;
        case pkcs1_op::priv_encrypt:
            ok = EVP_PKEY_sign(ctx, out, &n, in, in_len);
            break;
        case pkcs1_op::pub_decrypt:
            ok = EVP_PKEY_verify_recover(ctx, out, &n, in, in_len);
            break;
        case pkcs1_op::priv_decrypt:
            ok = EVP_PKEY_decrypt(ctx, out, &n, in, in_len);
            break;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    if (ok != 1) {
        LOGE("rsa pkcs1 operation failed - %s\n", err_text().c_str());
        return -1;
    }
    *out_len = static_cast<u32>(n);
    return 0;
}

} // namespace

int rsa_pkcs1_pub_encrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len)
{
    return rsa_pkcs1(pkcs1_op::pub_encrypt, rsa, out, out_len, in, in_len);
}

int rsa_pkcs1_priv_encrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len)
{
    return rsa_pkcs1(pkcs1_op::priv_encrypt, rsa, out, out_len, in, in_len);
}

int rsa_pkcs1_pub_decrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len)
{
    return rsa_pkcs1(pkcs1_op::pub_decrypt, rsa, out, out_len, in, in_len);
}

int rsa_pkcs1_priv_decrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len)
{
    return rsa_pkcs1(pkcs1_op::priv_decrypt, rsa, out, out_len, in, in_len);
}
