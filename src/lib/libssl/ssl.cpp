// TLS sessions over a net_t, on mbed TLS.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sslcli"

#include "libssl/ssl.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libnet/net.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/env/os_env.h"
#include "ssl_mbed.h"

namespace
{

// One generator per configuration; its sessions may run on many threads.
struct rng_t {
    std::mutex mu;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

int rng_random(void *arg, unsigned char *out, size_t len)
{
    rng_t *r = static_cast<rng_t *>(arg);
    std::lock_guard<std::mutex> g(r->mu);
    return mbedtls_ctr_drbg_random(&r->drbg, out, len);
}

void rng_init(rng_t *r)
{
    mbedtls_entropy_init(&r->entropy);
    mbedtls_ctr_drbg_init(&r->drbg);
}

int rng_seed(rng_t *r, const char *pers)
{
    const int rc =
        mbedtls_ctr_drbg_seed(&r->drbg, mbedtls_entropy_func, &r->entropy,
                              reinterpret_cast<const unsigned char *>(pers), strlen(pers));
    if (rc != 0)
        LOGE("mbedtls_ctr_drbg_seed failed");
    return rc;
}

void rng_free(rng_t *r)
{
    mbedtls_ctr_drbg_free(&r->drbg);
    mbedtls_entropy_free(&r->entropy);
}

// TLS_RSA_WITH_AES_256_CBC_SHA, the one suite of the "aes_256_ecb" cipher name.
const int k_forced_suites[] = {MBEDTLS_TLS_RSA_WITH_AES_256_CBC_SHA, 0};
#define FORCED_CIPHER_NAME "aes_256_ecb"

const char *err_text(int rc, char (&buf)[512])
{
    mbedtls_strerror(rc, buf, sizeof(buf));
    return buf;
}

// Client settings, read when the client configuration is built.
std::mutex g_cli_mu;
std::string g_ca_file;
bool g_ca_file_set = false; // by a call; else the environment names it
std::atomic<int> g_check_host{1};
std::atomic<int> g_check_host_set{0};
std::atomic<int> g_check_off_logged{0};
// The global client configuration; its lock is taken before g_cli_mu.
std::mutex g_conf_mu;
ssl_cli_conf_t *g_cli_conf;

} // namespace

int ssl_bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    const u32 n = len > INT_MAX ? INT_MAX : static_cast<u32>(len);
    const int rc = net_sock_write(static_cast<net_t *>(ctx), buf, n);
    return rc < 0 ? -1 : rc;
}

// 0 (the time-out passed or the peer closed) is the end of the connection to
// the library.
int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    const u32 n = len > INT_MAX ? INT_MAX : static_cast<u32>(len);
    const int rc = net_sock_read(static_cast<net_t *>(ctx), buf, n);
    return rc < 0 ? -1 : rc;
}

struct ssl_cli_conf_t {
    rng_t rng;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf;
    // Ciphersuites belong to a configuration, so the forced suite needs one
    // of its own.
    mbedtls_ssl_config forced;
};

struct ssl_srv_conf_t {
    rng_t rng;
    mbedtls_x509_crt chain;
    mbedtls_pk_context key;
    mbedtls_ssl_config conf;
};

struct ssl_sess_t {
    mbedtls_ssl_context ssl;
};

int ssl_cli_set_ca_file(const char *ca_file)
{
    try {
        std::lock_guard<std::mutex> g(g_cli_mu);
        g_ca_file = ca_file ? ca_file : "";
        g_ca_file_set = true;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int ssl_cli_set_check_host(int check_host)
{
    g_check_host = check_host ? 1 : 0;
    g_check_host_set = 1;
    g_check_off_logged = 0;
    return 0;
}

static int cli_conf_setup(ssl_cli_conf_t *c, mbedtls_ssl_config *conf, const int *suites)
{
    if (mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        LOGE("mbedtls_ssl_config_defaults failed");
        return -1;
    }
    kpssl::conf_tls12_only(conf);
    mbedtls_ssl_conf_ciphersuites(conf, suites);
    mbedtls_ssl_conf_rng(conf, rng_random, &c->rng);
    mbedtls_ssl_conf_ca_chain(conf, &c->ca, nullptr);
    mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    return 0;
}

ssl_cli_conf_t *ssl_cli_conf_new(void)
{
    ssl_cli_conf_t *c = new (std::nothrow) ssl_cli_conf_t;
    if (!c)
        return nullptr;
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ssl_config_init(&c->forced);
    mbedtls_x509_crt_init(&c->ca);
    rng_init(&c->rng);
    if (rng_seed(&c->rng, "kpmo tls client") != 0 ||
        cli_conf_setup(c, &c->conf, mbedtls_ssl_list_ciphersuites()) != 0 ||
        cli_conf_setup(c, &c->forced, k_forced_suites) != 0) {
        ssl_cli_conf_free(c);
        return nullptr;
    }
    std::string ca;
    try {
        std::lock_guard<std::mutex> g(g_cli_mu);
        const char *env = g_ca_file_set ? nullptr : os_getenv(KP_ENV_TLS_CA_FILE);
        ca = env != nullptr ? env : g_ca_file;
    } catch (const std::bad_alloc &) {
        ssl_cli_conf_free(c);
        return nullptr;
    }
    if (!g_check_host_set) {
        const char *env = os_getenv(KP_ENV_TLS_CHECK_HOST);
        g_check_host = env != nullptr && strcmp(env, "0") == 0 ? 0 : 1;
    }
    // Without trusted certificates the configuration still works, but no
    // server passes verification.
    if (ca.empty())
        LOGW("no trusted certificates: TLS servers cannot be verified");
    else if (mbedtls_x509_crt_parse_file(&c->ca, ca.c_str()) < 0)
        LOGE("mbedtls_x509_crt_parse_file %s failed", ca.c_str());
    return c;
}

int ssl_cli_conf_free(ssl_cli_conf_t *c)
{
    if (!c)
        return 0;
    mbedtls_ssl_config_free(&c->forced);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_x509_crt_free(&c->ca);
    rng_free(&c->rng);
    delete c;
    return 0;
}

int libssl_init(void)
{
    std::lock_guard<std::mutex> g(g_conf_mu);
    if (!g_cli_conf) {
        g_cli_conf = ssl_cli_conf_new();
        if (!g_cli_conf)
            LOGE("ssl_cli_conf_new failed\n");
    }
    return 0;
}

int libssl_exit(void)
{
    std::lock_guard<std::mutex> g(g_conf_mu);
    ssl_cli_conf_free(g_cli_conf);
    g_cli_conf = nullptr;
    return 0;
}

static void sess_free(ssl_sess_t *s)
{
    mbedtls_ssl_free(&s->ssl);
    delete s;
}

static void sess_release(void *s)
{
    ssl_cli_free(static_cast<ssl_sess_t *>(s));
}

// The connection reads, writes and frees through the session from now on.
static void attach(net_t *nc, ssl_sess_t *s)
{
    nc->ssl = s;
    net_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
    nc->ssl_free = sess_release;
}

static int net_connect(net_t *nc, int *err)
{
    return ssl_cli_connect2(nullptr, nc, nullptr, err) != nullptr ? 0 : -1;
}

namespace
{

const net_tls_ops_t k_net_ops = {libssl_init, libssl_exit, net_connect, sess_release};

// Secure URLs of libnet and libnet_init work as soon as this module is in
// the program; the link options of kpssl make sure it is.
struct net_registrar_t {
    net_registrar_t() { net_tls_register(&k_net_ops); }
} g_net_registrar;

} // namespace

extern "C" const int kpssl_net_glue = 0;

ssl_sess_t *ssl_cli_connect2(ssl_cli_conf_t *conf, net_t *nc, const char *cipher, int *err)
{
    if (err)
        *err = -1;
    if (!conf) {
        libssl_init();
        std::lock_guard<std::mutex> g(g_conf_mu);
        conf = g_cli_conf;
    }
    if (!conf || !nc)
        return nullptr;
    const bool forced = cipher && strcmp(cipher, FORCED_CIPHER_NAME) == 0;
    if (forced)
        LOGD("force_ciphersuite=%d", k_forced_suites[0]);
    ssl_sess_t *s = new (std::nothrow) ssl_sess_t;
    if (!s)
        return nullptr;
    mbedtls_ssl_init(&s->ssl);
    if (mbedtls_ssl_setup(&s->ssl, forced ? &conf->forced : &conf->conf) != 0) {
        LOGE("mbedtls_ssl_setup failed");
        sess_free(s);
        return nullptr;
    }
    // Without a name to match, any certificate that chains to a trusted one
    // would pass for any server.
    if (nc->host[0]) {
        if (g_check_host) {
            if (mbedtls_ssl_set_hostname(&s->ssl, nc->host) != 0) {
                LOGE("mbedtls_ssl_set_hostname failed");
                sess_free(s);
                return nullptr;
            }
        } else if (g_check_off_logged.exchange(1) == 0) {
            LOGW("TLS server host names are not checked");
        }
    }
    mbedtls_ssl_set_bio(&s->ssl, nc, ssl_bio_send, ssl_bio_recv, nullptr);
    const int rc = mbedtls_ssl_handshake(&s->ssl);
    if (rc != 0) {
        if (err)
            *err = rc == MBEDTLS_ERR_SSL_CONN_EOF ? VERR_TRY_AGAIN : -1;
        char text[512];
        LOGD("mbedtls_ssl_handshake eno=%d err=[%s]", rc, err_text(rc, text));
        const uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
        if (flags != 0 && flags != static_cast<uint32_t>(-1)) {
            char info[512];
            if (mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags) > 0)
                LOGD("certificate: %s", info);
        }
        sess_free(s);
        return nullptr;
    }
    attach(nc, s);
    return s;
}

ssl_sess_t *ssl_cli_connect(ssl_cli_conf_t *conf, net_t *nc, const char *cipher)
{
    return ssl_cli_connect2(conf, nc, cipher, nullptr);
}

int ssl_cli_free(ssl_sess_t *s)
{
    if (!s)
        return 0;
    mbedtls_ssl_close_notify(&s->ssl);
    sess_free(s);
    return 0;
}

ssl_srv_conf_t *ssl_srv_conf_new(const char *cert_file, const char *key_file)
{
    if (!cert_file || !key_file)
        return nullptr;
    ssl_srv_conf_t *c = new (std::nothrow) ssl_srv_conf_t;
    if (!c)
        return nullptr;
    mbedtls_ssl_config_init(&c->conf);
    rng_init(&c->rng);
    mbedtls_x509_crt_init(&c->chain);
    mbedtls_pk_init(&c->key);
    int rc;
    if (rng_seed(&c->rng, "kpmo tls server") != 0)
        goto fail;
    if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        LOGE("mbedtls_ssl_config_defaults failed");
        goto fail;
    }
    if (mbedtls_x509_crt_parse_file(&c->chain, cert_file) < 0) {
        LOGE("mbedtls_x509_crt_parse_file %s failed", cert_file);
        goto fail;
    }
    if (c->chain.next)
        mbedtls_ssl_conf_ca_chain(&c->conf, c->chain.next, nullptr);
    if (kpssl::pk_parse_keyfile(&c->key, key_file, rng_random, &c->rng) != 0) {
        LOGE("mbedtls_pk_parse_keyfile %s failed", key_file);
        goto fail;
    }
    // A key of another certificate would fail every handshake later, with a
    // less telling message.
    if (mbedtls_pk_check_pair(&c->chain.pk, &c->key) != 0) {
        LOGE("key %s does not match certificate %s", key_file, cert_file);
        goto fail;
    }
    rc = mbedtls_ssl_conf_own_cert(&c->conf, &c->chain, &c->key);
    if (rc != 0) {
        LOGE("mbedtls_ssl_conf_own_cert returned %d", rc);
        goto fail;
    }
    kpssl::conf_tls12_only(&c->conf);
    mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_rng(&c->conf, rng_random, &c->rng);
    // Clients prove themselves by their login, not by a certificate.
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
    return c;
fail:
    ssl_srv_conf_free(c);
    return nullptr;
}

int ssl_srv_conf_free(ssl_srv_conf_t *c)
{
    if (!c)
        return 0;
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_pk_free(&c->key);
    mbedtls_x509_crt_free(&c->chain);
    rng_free(&c->rng);
    delete c;
    return 0;
}

ssl_sess_t *ssl_srv_new(ssl_srv_conf_t *conf, net_t *nc)
{
    if (!conf || !nc)
        return nullptr;
    ssl_sess_t *s = new (std::nothrow) ssl_sess_t;
    if (!s)
        return nullptr;
    mbedtls_ssl_init(&s->ssl);
    int rc = mbedtls_ssl_setup(&s->ssl, &conf->conf);
    if (rc != 0) {
        LOGE("mbedtls_ssl_setup returned %d", rc);
        sess_free(s);
        return nullptr;
    }
    mbedtls_ssl_session_reset(&s->ssl);
    mbedtls_ssl_set_bio(&s->ssl, nc, ssl_bio_send, ssl_bio_recv, nullptr);
    do
        rc = mbedtls_ssl_handshake(&s->ssl);
    while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (rc != 0) {
        char text[512];
        LOGE("mbedtls_ssl_handshake eno=%d err=[%s]", rc, err_text(rc, text));
        sess_free(s);
        return nullptr;
    }
    LOGV("Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(&s->ssl),
         mbedtls_ssl_get_ciphersuite(&s->ssl));
    attach(nc, s);
    return s;
}

int ssl_sess_set_net(ssl_sess_t *sess, net_t *nc)
{
    mbedtls_ssl_set_bio(&sess->ssl, nc, ssl_bio_send, ssl_bio_recv, nullptr);
    return 0;
}

int ssl_srv_free(ssl_sess_t *s)
{
    return ssl_cli_free(s);
}

int ssl_recv_proc(net_t *nc, void *buf, u32 len)
{
    ssl_sess_t *s = static_cast<ssl_sess_t *>(nc->ssl);
    if (!s)
        return -1;
    unsigned char *p = static_cast<unsigned char *>(buf);
    const u64 start = os_clock_ms();
    u32 got = 0;
    while (got < len) {
        const int rc = mbedtls_ssl_read(&s->ssl, p + got, len - got);
        // 0: the transport ended the wait, closed (net_sock_read marked it)
        // or timed out (the session stays usable). Asking again at once
        // would only spin until the time-out.
        if (rc == 0)
            return static_cast<int>(got);
        if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            nc->peer_closed = 1;
            return static_cast<int>(got);
        }
        if (rc > 0)
            got += static_cast<u32>(rc);
        else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            LOGV("mbedtls_ssl_read = %d\n", rc);
            return -1;
        }
        if (got < len && os_clock_ms() - start >= nc->read_timeout)
            break;
    }
    return static_cast<int>(got);
}

int ssl_send_proc(net_t *nc, const void *buf, u32 len)
{
    ssl_sess_t *s = static_cast<ssl_sess_t *>(nc->ssl);
    if (!s)
        return -1;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    const u64 start = os_clock_ms();
    u32 put = 0;
    while (put < len) {
        const int rc = mbedtls_ssl_write(&s->ssl, p + put, len - put);
        if (rc > 0)
            put += static_cast<u32>(rc);
        else if (rc < 0 && rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            LOGV("mbedtls_ssl_write = %d\n", rc);
            return -1;
        }
        if (put < len && os_clock_ms() - start >= nc->read_timeout)
            break;
    }
    return static_cast<int>(put);
}

void mbedtls_ssl_ciphersuite_dump(void)
{
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id; ++id)
        LOGD("[%s]", mbedtls_ssl_get_ciphersuite_name(*id));
}
