// RSA keys, the self-signed certificate and their files.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sslcli"

#include "libssl/ssl_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include "liblog/log.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_timefmt.h"

namespace
{

constexpr const char *k_dn = "CN=CA,O=telvo,C=CN";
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

const char *err_text(int rc, char *buf, size_t size)
{
    mbedtls_strerror(rc, buf, size);
    return buf;
}

// A CTR-DRBG seeded from the library's entropy source, freed with its scope.
struct drbg_t {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr;
    drbg_t()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctr);
    }
    ~drbg_t()
    {
        mbedtls_ctr_drbg_free(&ctr);
        mbedtls_entropy_free(&entropy);
    }
    int seed(const char *pers)
    {
        return mbedtls_ctr_drbg_seed(&ctr, mbedtls_entropy_func, &entropy,
                                     reinterpret_cast<const unsigned char *>(pers), strlen(pers));
    }
    drbg_t(const drbg_t &) = delete;
    drbg_t &operator=(const drbg_t &) = delete;
};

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
    size_t need = 0;
    int rc = mbedtls_base64_decode(nullptr, 0, &need, body, body_len);
    if (rc == MBEDTLS_ERR_BASE64_INVALID_CHARACTER)
        return rc;
    if (need > *der_len)
        return -1;
    rc = mbedtls_base64_decode(der, *der_len, &need, body, body_len);
    if (rc != 0)
        return rc;
    *der_len = static_cast<u32>(need);
    return 0;
}

int kp_rsa_export_key_pem(u32 type, mbedtls_rsa_context *rsa, char *buf, u32 size)
{
    if (!rsa || !buf || size == 0)
        return -1;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (rc == 0)
        rc = mbedtls_rsa_copy(mbedtls_pk_rsa(pk), rsa);
    if (rc == 0) {
        auto *out = reinterpret_cast<unsigned char *>(buf);
        rc = (type & KP_KEY_TYPE_PAIR_MASK) == KP_KEY_TYPE_PAIR_MASK
                 ? mbedtls_pk_write_key_pem(&pk, out, size)
                 : mbedtls_pk_write_pubkey_pem(&pk, out, size);
    }
    // mbedtls_pk_free wipes the copied key.
    mbedtls_pk_free(&pk);
    return rc;
}

int kp_rsa_export_key_der(u32 type, mbedtls_rsa_context *rsa, u8 *buf, u32 size)
{
    if (!buf)
        return -1;
    secret_buf_t<8192> pem;
    const int rc = kp_rsa_export_key_pem(type, rsa, reinterpret_cast<char *>(pem.b), sizeof(pem.b));
    if (rc != 0)
        return rc;
    u32 len = size;
    const u32 pem_len = static_cast<u32>(strnlen(reinterpret_cast<char *>(pem.b), sizeof(pem.b)));
    if (pem_to_der(reinterpret_cast<char *>(pem.b), pem_len, buf, &len) != 0)
        return -1;
    return static_cast<int>(len);
}

int ssl_create_pem_der(char *pem, u32 pem_size, u8 *der, u32 *der_len)
{
    if (!pem || !der || !der_len)
        return -1;
    char msg[4096];
    drbg_t rng;
    int rc = rng.seed("kpmo rsa key");
    if (rc != 0) {
        LOGE("mbedtls_ctr_drbg_seed returned %d - %s", rc, err_text(rc, msg, sizeof(msg)));
        return rc;
    }
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    rc = mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &rng.ctr, 2048, 65537);
    if (rc != 0) {
        LOGE("mbedtls_rsa_gen_key -0x%04x - %s", static_cast<unsigned>(-rc),
             err_text(rc, msg, sizeof(msg)));
    } else if ((rc = kp_rsa_export_key_pem(KP_KEY_TYPE_RSA_PAIR, &rsa, pem, pem_size)) != 0) {
        LOGE("kp_rsa_export_key_pem -0x%04x - %s", static_cast<unsigned>(-rc),
             err_text(rc, msg, sizeof(msg)));
    } else {
        rc = kp_rsa_export_key_der(KP_KEY_TYPE_RSA_PAIR, &rsa, der, *der_len);
        if (rc < 0) {
            LOGE("kp_rsa_export_key_der -0x%04x - %s", static_cast<unsigned>(-rc),
                 err_text(rc, msg, sizeof(msg)));
        } else {
            *der_len = static_cast<u32>(rc);
            rc = 0;
        }
    }
    mbedtls_rsa_free(&rsa);
    return rc;
}

int ssl_create_x509(const char *key_pem, char *out, u32 out_size)
{
    if (!key_pem || !out || out_size == 0)
        return -1;
    char msg[1024];
    mbedtls_x509write_cert crt;
    mbedtls_mpi serial;
    mbedtls_pk_context key;
    drbg_t rng;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi_init(&serial);
    mbedtls_pk_init(&key);
    int rc = 0;
    const auto fail = [&](const char *what) {
        LOGE("%s returned -0x%04x - %s", what, static_cast<unsigned>(-rc),
             err_text(rc, msg, sizeof(msg)));
    };
    do {
        if ((rc = rng.seed("kpmo self-signed certificate")) != 0) {
            LOGE("mbedtls_ctr_drbg_seed returned %d - %s", rc, err_text(rc, msg, sizeof(msg)));
            break;
        }
        if ((rc = mbedtls_mpi_read_string(&serial, 10, "1")) != 0) {
            fail("mbedtls_mpi_read_string");
            break;
        }
        rc = mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(key_pem),
                                  strlen(key_pem) + 1, nullptr, 0);
        if (rc != 0) {
            fail("mbedtls_pk_parse_key");
            break;
        }
        mbedtls_x509write_crt_set_subject_key(&crt, &key);
        mbedtls_x509write_crt_set_issuer_key(&crt, &key);
        if ((rc = mbedtls_x509write_crt_set_subject_name(&crt, k_dn)) != 0) {
            fail("mbedtls_x509write_crt_set_subject_name");
            break;
        }
        if ((rc = mbedtls_x509write_crt_set_issuer_name(&crt, k_dn)) != 0) {
            fail("mbedtls_x509write_crt_set_issuer_name");
            break;
        }
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        if ((rc = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0) {
            fail("mbedtls_x509write_crt_set_serial");
            break;
        }
        const int year = local_year();
        if (year < 2024) {
            LOGE("Please set the correct time for the system");
            rc = -1;
            break;
        }
        char not_before[256], not_after[256];
        snprintf(not_before, sizeof(not_before), "%d0101000000", year);
        snprintf(not_after, sizeof(not_after), "%d1231235959", year + 10);
        if ((rc = mbedtls_x509write_crt_set_validity(&crt, not_before, not_after)) != 0) {
            fail("mbedtls_x509write_crt_set_validity");
            break;
        }
        if ((rc = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1)) != 0) {
            fail("mbedtls_x509write_crt_set_basic_constraints");
            break;
        }
        if ((rc = mbedtls_x509write_crt_set_subject_key_identifier(&crt)) != 0) {
            fail("mbedtls_x509write_crt_set_subject_key_identifier");
            break;
        }
        if ((rc = mbedtls_x509write_crt_set_authority_key_identifier(&crt)) != 0) {
            fail("mbedtls_x509write_crt_set_authority_key_identifier");
            break;
        }
        rc = mbedtls_x509write_crt_pem(&crt, reinterpret_cast<unsigned char *>(out), out_size,
                                       mbedtls_ctr_drbg_random, &rng.ctr);
        if (rc != 0)
            fail("mbedtls_x509write_crt_pem");
    } while (false);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_mpi_free(&serial);
    mbedtls_pk_free(&key);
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
        LOGE("ssl_create_pem_der eno=%d: %s", rc, strerror(errno));
        return rc;
    }
    char crt[k_key_buf];
    rc = ssl_create_x509(reinterpret_cast<char *>(pem.b), crt, sizeof(crt));
    if (rc != 0) {
        LOGE("ssl_create_x509 eno=%d: %s", rc, strerror(errno));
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
