// TLS sessions over a net_t, on OpenSSL.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sslcli"

#include "libssl/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libnet/net.h"
#include "liblog/log.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/env/os_env.h"

namespace
{

// TLS_RSA_WITH_AES_256_CBC_SHA, the one suite of the "aes_256_ecb" cipher name:
// a client-side choice for old servers, never offered unless asked for.
constexpr const char *k_forced_list = "AES256-SHA";
#define FORCED_CIPHER_NAME "aes_256_ecb"

// ECDHE key exchange with AEAD ciphers only; the AES-GCM or the ChaCha20 half
// goes first by what the CPU does fast.
constexpr const char *k_tls12_gcm = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char *k_tls12_chacha = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *k_tls13_gcm = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char *k_tls13_chacha = "TLS_CHACHA20_POLY1305_SHA256";

// Bytes one transport read may take: several full records.
constexpr size_t k_read_buffer = 128 * 1024;
// The largest record's plain bytes, and the bytes of records gathered for
// one send.
constexpr u32 k_record = 16 * 1024;
constexpr u32 k_send_gather = 256 * 1024;

// A key file larger than this is no key of ours.
constexpr off_t k_key_file_max = 1 << 20;

// An IPv4 or IPv6 address text (not a name).
bool is_ip(const char *text)
{
    unsigned char a[16];
    return inet_pton(AF_INET, text, a) == 1 || inet_pton(AF_INET6, text, a) == 1;
}

bool cpu_has_aes()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & (1ul << 3)) != 0; // HWCAP_AES
#else
    return false;
#endif
}

// A text made without allocating: the texts of failures are made when
// memory may have run out, on a session's thread where a throw would end
// the process.
struct text_t {
    char s[512] = "";
    const char *c_str() const { return s; }
    bool empty() const { return s[0] == '\0'; }
};

text_t text_of(const char *a, const char *b = "")
{
    text_t t;
    snprintf(t.s, sizeof(t.s), "%s%s", a, b);
    return t;
}

// The library's queued errors as one text (and the queue emptied).
text_t err_text()
{
    text_t out;
    size_t used = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        const int n = snprintf(out.s + used, sizeof(out.s) - used, "%s%s", used ? "; " : "", buf);
        if (n > 0)
            used = std::min(sizeof(out.s) - 1, used + size_t(n));
    }
    return out;
}

// Client settings, read when the client configuration is built.
std::mutex g_cli_mu;
std::string g_ca_file;
bool g_ca_file_set = false; // by a call; else the environment names it
std::atomic<int> g_check_host{1};
std::atomic<int> g_check_host_set{0};
std::atomic<int> g_check_off_logged{0};
// Said once, by the first client that connects without trusted
// certificates: a server that never connects out has nothing to warn about.
std::atomic<int> g_untrusted_logged{0};
// The global client configuration; its lock is taken before g_cli_mu.
std::mutex g_conf_mu;
ssl_cli_conf_t *g_cli_conf;

} // namespace

struct ssl_cli_conf_t {
    SSL_CTX *ctx;
    // Ciphersuites belong to a configuration, so the forced suite needs one
    // of its own.
    SSL_CTX *forced;
    bool trusted; // holds trusted certificates
};

struct ssl_srv_conf_t {
    SSL_CTX *ctx;
};

// The locks of a session in shared use: mu around every call into the
// library, wr across one whole write (a record the library could not finish
// must be offered again with the same bytes before another goes out).
struct ssl_shared_t {
    std::mutex mu;
    std::mutex wr;
    bool eof;     // the transport saw the peer's close
    int io_errno; // the transport's last failure
};

struct ssl_sess_t {
    SSL *ssl;
    net_t *nc;
    // Handshake done: a transport time-out from then on is a pause, not the
    // end of the session.
    bool open;
    // A write failed: the library may have sent part of a record, or taken
    // a record's number without sending it. Nothing more goes out (not even
    // a close_notify): any later record would reach the peer as a broken
    // one. Reads fail too: the session is over.
    bool broken;
    bool check_host;
    char host[NET_HOST_MAX];
    // Set before a second thread uses the session, read-only afterwards.
    std::unique_ptr<ssl_shared_t> sh;
    // Records of one large write gathered for fewer, larger sends: the
    // library hands over one record (16 KiB at most) per transport write.
    // Clients only: measured on loopback, a client's large writes gain some
    // 15%, while a server's (on its fixed socket buffers) gain nothing.
    bool may_gather;
    std::unique_ptr<u8[]> out;
    u32 out_len;
    bool gather;
};

// Transport -------------------------------------------------------------------

// The BIO's read: at least one byte, and what else is there, through the
// connection's own socket transfers. The peer's close is the end of input;
// a time-out ends a handshake but only pauses an open session; the
// connection's deadline, a stop and an error end it.
// Shared use: one non-blocking call; "nothing yet" is a retry, and the
// caller waits outside the session's lock.
static int shared_bio_io(ssl_sess_t *s, BIO *b, char *buf, int len, bool rd)
{
    const int fd = os_socket_fd(s->nc->sock);
    for (;;) {
        const ssize_t n = rd ? recv(fd, buf, static_cast<size_t>(len), 0)
                             : send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0 && rd) {
            s->sh->eof = true;
            return 0;
        }
        const int e = n == 0 ? EAGAIN : errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (rd)
                BIO_set_retry_read(b);
            else
                BIO_set_retry_write(b);
            return -1;
        }
        s->sh->io_errno = e;
        if (rd && (e == ECONNRESET || e == EPIPE))
            s->sh->eof = true;
        return -1;
    }
}

int ssl_bio_recv(BIO *b, char *buf, int len)
{
    ssl_sess_t *s = static_cast<ssl_sess_t *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0)
        return 0;
    if (s->sh)
        return shared_bio_io(s, b, buf, len, true);
    const int rc = net_sock_read_some(s->nc, buf, static_cast<u32>(len));
    if (rc > 0)
        return rc;
    if (rc == 0 && s->nc->peer_closed)
        return 0;
    if (rc == 0 && s->open && s->nc->err.code == VERR_TIMEOUT)
        BIO_set_retry_read(b);
    return -1;
}

// Sends what was gathered: false when the transport failed.
static bool flush_out(ssl_sess_t *s)
{
    const u32 n = s->out_len;
    s->out_len = 0;
    return n == 0 || net_sock_write(s->nc, s->out.get(), n) == static_cast<int>(n);
}

// A write that could not finish within the time-out ends the session: the
// library cannot take back a record it has partly sent.

int ssl_bio_send(BIO *b, const char *buf, int len)
{
    ssl_sess_t *s = static_cast<ssl_sess_t *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0)
        return 0;
    if (s->sh)
        return shared_bio_io(s, b, const_cast<char *>(buf), len, false);
    const u32 n = static_cast<u32>(len);
    // A record whose first half went out, then the send failed, as when
    // memory runs out in the middle of one.
    if (pl_fault("tls_send", n)) {
        (void)net_sock_write(s->nc, buf, n / 2);
        VERROR_SET(&s->nc->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    if (s->gather) {
        if (s->out_len + n > k_send_gather && !flush_out(s))
            return -1;
        if (n <= k_send_gather) {
            memcpy(s->out.get() + s->out_len, buf, n);
            s->out_len += n;
            return len;
        }
    }
    const int rc = net_sock_write(s->nc, buf, n);
    return rc > 0 ? rc : -1;
}

namespace
{

long bio_ctrl(BIO *, int cmd, long, void *)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

// Made by the first session that finds none: one that could not be made
// (no memory) is tried again by the next, not missed for good.
std::atomic<BIO_METHOD *> g_bio_method{nullptr};

BIO_METHOD *bio_method()
{
    if (BIO_METHOD *m = g_bio_method.load(std::memory_order_acquire))
        return m;
    static const int index = BIO_get_new_index();
    BIO_METHOD *bm = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "kpmo net");
    if (!bm)
        return nullptr;
    if (BIO_meth_set_write(bm, ssl_bio_send) != 1 || BIO_meth_set_read(bm, ssl_bio_recv) != 1 ||
        BIO_meth_set_ctrl(bm, bio_ctrl) != 1 || BIO_meth_set_create(bm, bio_create) != 1) {
        BIO_meth_free(bm);
        return nullptr;
    }
    BIO_METHOD *was = nullptr;
    if (!g_bio_method.compare_exchange_strong(was, bm, std::memory_order_acq_rel)) {
        BIO_meth_free(bm);
        return was;
    }
    return bm;
}

// Common settings of every configuration: TLS 1.2 and 1.3, ECDHE with AEAD
// suites, no renegotiation.
bool ctx_common(SSL_CTX *ctx)
{
    const bool aes = cpu_has_aes();
    char tls12[256], tls13[128];
    snprintf(tls12, sizeof(tls12), "%s:%s", aes ? k_tls12_gcm : k_tls12_chacha,
             aes ? k_tls12_chacha : k_tls12_gcm);
    snprintf(tls13, sizeof(tls13), "%s:%s", aes ? k_tls13_gcm : k_tls13_chacha,
             aes ? k_tls13_chacha : k_tls13_gcm);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        LOGE("SSL_CTX_set_min_proto_version failed");
        return false;
    }
    if (SSL_CTX_set_cipher_list(ctx, tls12) != 1 || SSL_CTX_set_ciphersuites(ctx, tls13) != 1) {
        LOGE("SSL_CTX_set_cipher_list failed: %s", err_text().c_str());
        return false;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // One receive takes several records when they are there, instead of two
    // per record (header, then body). Bytes read ahead stay in the session,
    // and every read of the connection asks the session first.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, k_read_buffer);
    return true;
}

// Reads a whole small file; false (errno set) when it cannot. With
// private_key, a file that group or others may read is refused.
bool read_small_file(const char *path, std::string &out, bool private_key)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_size > k_key_file_max)) {
        errno = EINVAL;
        ok = false;
    }
    if (ok && private_key && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        LOGE("key file %s may be read by group or others (mode %04o): make it 0600", path,
             static_cast<unsigned>(st.st_mode & 07777));
        errno = EPERM;
        ok = false;
    }
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// A private key in PEM or DER, of any structure the library knows.
EVP_PKEY *load_key(const char *path)
{
    std::string data;
    if (!pl_nothrow(false, [&] { return read_small_file(path, data, true); }))
        return nullptr;
    EVP_PKEY *pkey = nullptr;
    OSSL_DECODER_CTX *dc = OSSL_DECODER_CTX_new_for_pkey(&pkey, nullptr, nullptr, nullptr,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    size_t left = data.size();
    if (dc == nullptr || OSSL_DECODER_from_data(dc, &p, &left) != 1) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    OSSL_DECODER_CTX_free(dc);
    OPENSSL_cleanse(data.data(), data.size());
    return pkey;
}

// Certificates of a PEM file (one or more) or of a DER file (one).
STACK_OF(X509) * load_certs(const char *path)
{
    std::string data;
    if (!pl_nothrow(false, [&] { return read_small_file(path, data, false); }))
        return nullptr;
    STACK_OF(X509) *certs = sk_X509_new_null();
    if (!certs)
        return nullptr;
    BIO *mem = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    X509 *x;
    while (mem && (x = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) != nullptr)
        sk_X509_push(certs, x);
    BIO_free(mem);
    if (sk_X509_num(certs) == 0) {
        const auto *p = reinterpret_cast<const unsigned char *>(data.data());
        x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
        if (x)
            sk_X509_push(certs, x);
    }
    // The library decodes a certificate's extensions on first use and keeps
    // them in it; done here, before the sessions of many threads share it
    // through a configuration, so that none of them writes it.
    for (int i = 0; i < sk_X509_num(certs); ++i)
        (void)X509_check_purpose(sk_X509_value(certs, i), -1, 0);
    ERR_clear_error();
    if (sk_X509_num(certs) == 0) {
        sk_X509_free(certs);
        return nullptr;
    }
    return certs;
}

// host names the certificate: a DNS name by subjectAltName (or the common
// name when it has none); an address by an IP subjectAltName, or by the
// common name of a certificate without IP entries, as older certificates
// name their server.
bool host_matches(X509 *cert, const char *host)
{
    // Called inside the library's handshake: nothing here may throw.
    char h[NET_HOST_MAX];
    size_t len = strnlen(host, sizeof(h) - 1);
    if (len > 2 && host[0] == '[' && host[len - 1] == ']') {
        host++;
        len -= 2;
    }
    memcpy(h, host, len);
    h[len] = '\0';
    if (!is_ip(h))
        return X509_check_host(cert, h, len, 0, nullptr) == 1;
    if (X509_check_ip_asc(cert, h, 0) == 1)
        return true;
    GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool has_ip = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
        has_ip = has_ip || sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD;
    GENERAL_NAMES_free(names);
    if (has_ip)
        return false;
    char cn[256];
    const int n =
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    return n > 0 && strcmp(h, cn) == 0;
}

int verify_cb(int ok, X509_STORE_CTX *x)
{
    if (!ok || X509_STORE_CTX_get_error_depth(x) != 0)
        return ok;
    SSL *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const ssl_sess_t *s = ssl ? static_cast<const ssl_sess_t *>(SSL_get_app_data(ssl)) : nullptr;
    if (!s || !s->check_host || s->host[0] == '\0')
        return 1;
    if (host_matches(X509_STORE_CTX_get_current_cert(x), s->host))
        return 1;
    X509_STORE_CTX_set_error(x, is_ip(s->host) ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                               : X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

// Why a client handshake failed, in the user's words.
text_t refusal_text(const ssl_sess_t *s, long v)
{
    switch (v) {
    case X509_V_OK:
        return {};
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return text_of("server certificate expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return text_of("server certificate not yet valid");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return text_of("server certificate from an unknown authority");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return text_of("server certificate does not name host ", s->host);
    default:
        return text_of("server certificate refused: ", X509_verify_cert_error_string(v));
    }
}

// The library allocates the session's records: without memory for them
// the connection's record says so (its caller logs it once).
ssl_sess_t *sess_new(SSL_CTX *ctx, net_t *nc)
{
    ssl_sess_t *s =
        pl_fault("alloc", sizeof(ssl_sess_t)) ? nullptr : new (std::nothrow) ssl_sess_t{};
    if (!s) {
        VERROR_SET(&nc->err, VERR_NO_MEMORY, "no memory for a TLS session");
        return nullptr;
    }
    s->nc = nc;
    s->ssl = SSL_new(ctx);
    BIO_METHOD *m = bio_method();
    BIO *b = m ? BIO_new(m) : nullptr;
    if (!s->ssl || !b) {
        const text_t why = err_text();
        VERROR_SET(&nc->err, VERR_NO_MEMORY, "no memory for a TLS session (%s)",
                   why.empty() ? "SSL_new" : why.c_str());
        BIO_free(b);
        SSL_free(s->ssl);
        delete s;
        return nullptr;
    }
    BIO_set_data(b, s);
    SSL_set_bio(s->ssl, b, b);
    SSL_set_app_data(s->ssl, s);
    return s;
}

void sess_free(ssl_sess_t *s)
{
    SSL_free(s->ssl);
    delete s;
}

} // namespace

static void sess_release(void *s)
{
    ssl_cli_free(static_cast<ssl_sess_t *>(s));
}

// The connection reads, writes and frees through the session from now on.
static void attach(net_t *nc, ssl_sess_t *s)
{
    s->open = true;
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

// Client side -----------------------------------------------------------------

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

static SSL_CTX *cli_ctx_new(X509_STORE *store, bool forced)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        LOGE("SSL_CTX_new failed: %s", err_text().c_str());
        return nullptr;
    }
    bool ok = ctx_common(ctx);
    if (ok && forced &&
        (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
         SSL_CTX_set_cipher_list(ctx, k_forced_list) != 1)) {
        LOGE("SSL_CTX_set_cipher_list %s failed: %s", k_forced_list, err_text().c_str());
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_cb);
    return ctx;
}

ssl_cli_conf_t *ssl_cli_conf_new(void)
{
    std::string ca;
    try {
        std::lock_guard<std::mutex> g(g_cli_mu);
        const char *env = g_ca_file_set ? nullptr : os_getenv(KP_ENV_TLS_CA_FILE);
        ca = env != nullptr ? env : g_ca_file;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (!g_check_host_set) {
        const char *env = os_getenv(KP_ENV_TLS_CHECK_HOST);
        g_check_host = env != nullptr && strcmp(env, "0") == 0 ? 0 : 1;
    }
    X509_STORE *store = X509_STORE_new();
    if (!store)
        return nullptr;
    // Without trusted certificates the configuration still works, but no
    // server passes verification.
    if (!ca.empty()) {
        STACK_OF(X509) *certs = load_certs(ca.c_str());
        if (!certs)
            LOGE("X509_STORE_add_cert %s failed: %s", ca.c_str(), strerror(errno));
        for (int i = 0; certs && i < sk_X509_num(certs); ++i)
            X509_STORE_add_cert(store, sk_X509_value(certs, i));
        sk_X509_pop_free(certs, X509_free);
    }
    ssl_cli_conf_t *c = new (std::nothrow) ssl_cli_conf_t{};
    if (c) {
        c->ctx = cli_ctx_new(store, false);
        c->forced = cli_ctx_new(store, true);
        c->trusted = !ca.empty();
        if (!c->ctx || !c->forced) {
            ssl_cli_conf_free(c);
            c = nullptr;
        }
    }
    X509_STORE_free(store);
    return c;
}

int ssl_cli_conf_free(ssl_cli_conf_t *c)
{
    if (!c)
        return 0;
    SSL_CTX_free(c->forced);
    SSL_CTX_free(c->ctx);
    delete c;
    return 0;
}

int libssl_init(void)
{
    net_tls_register(&k_net_ops);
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
    if (!conf->trusted && g_untrusted_logged.exchange(1) == 0)
        LOGW("no trusted certificates: TLS servers cannot be verified");
    const bool forced = cipher && strcmp(cipher, FORCED_CIPHER_NAME) == 0;
    if (forced)
        LOGD("force_ciphersuite=%d", 0x35);
    ssl_sess_t *s = sess_new(forced ? conf->forced : conf->ctx, nc);
    if (!s)
        return nullptr;
    s->may_gather = true;
    // Without a name to match, any certificate that chains to a trusted one
    // would pass for any server.
    if (nc->host[0]) {
        snprintf(s->host, sizeof(s->host), "%s", nc->host);
        s->check_host = g_check_host != 0;
        if (!s->check_host && g_check_off_logged.exchange(1) == 0)
            LOGW("TLS server host names are not checked");
        // An address is no server name.
        if (!is_ip(s->host) && SSL_set_tlsext_host_name(s->ssl, s->host) != 1) {
            LOGE("SSL_set_tlsext_host_name failed");
            sess_free(s);
            return nullptr;
        }
    }
    ERR_clear_error();
    const int rc = SSL_connect(s->ssl);
    if (rc != 1) {
        const int e = SSL_get_error(s->ssl, rc);
        const text_t why = refusal_text(s, SSL_get_verify_result(s->ssl));
        const text_t text = err_text();
        // The peer closed before it finished its part: worth one more try.
        if (err && why.empty() && nc->peer_closed &&
            (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL || e == SSL_ERROR_ZERO_RETURN))
            *err = VERR_TRY_AGAIN;
        LOGD("SSL_connect eno=%d err=[%s]", e, why.empty() ? text.c_str() : why.c_str());
        if (!why.empty())
            VERROR_SET(&nc->err, -1, "%s", why.c_str());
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
    // A close_notify only on a transport that can still carry it, after
    // whole records.
    if (s->open && !s->broken && !s->nc->peer_closed &&
        !(SSL_get_shutdown(s->ssl) & SSL_SENT_SHUTDOWN)) {
        s->open = false; // a time-out ends the alert, it does not pause it
        SSL_shutdown(s->ssl);
    }
    ERR_clear_error();
    sess_free(s);
    return 0;
}

// Server side -----------------------------------------------------------------

ssl_srv_conf_t *ssl_srv_conf_new(const char *cert_file, const char *key_file)
{
    if (!cert_file || !key_file)
        return nullptr;
    ssl_srv_conf_t *c = new (std::nothrow) ssl_srv_conf_t{};
    if (!c)
        return nullptr;
    STACK_OF(X509) *chain = nullptr;
    EVP_PKEY *key = nullptr;
    do {
        c->ctx = SSL_CTX_new(TLS_server_method());
        if (!c->ctx) {
            LOGE("SSL_CTX_new failed: %s", err_text().c_str());
            break;
        }
        if (!ctx_common(c->ctx))
            break;
        chain = load_certs(cert_file);
        if (!chain) {
            LOGE("SSL_CTX_use_certificate %s failed: %s", cert_file,
                 errno ? strerror(errno) : "no certificate");
            break;
        }
        key = load_key(key_file);
        if (!key) {
            LOGE("OSSL_DECODER_from_data %s failed: %s", key_file,
                 errno ? strerror(errno) : "no private key");
            break;
        }
        // The first certificate is the server's own, the rest its chain.
        X509 *own = sk_X509_shift(chain);
        const bool used = SSL_CTX_use_cert_and_key(c->ctx, own, key, chain, 1) == 1;
        X509 *leaf = own;
        // A key of another certificate would fail every handshake later, with
        // a less telling message.
        if (!used || X509_check_private_key(leaf, key) != 1) {
            LOGE("key %s does not match certificate %s", key_file, cert_file);
            X509_free(own);
            break;
        }
        X509_free(own);
        // Our order decides; a client that puts ChaCha20 first (one without AES
        // instructions) gets it.
        SSL_CTX_set_options(c->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
        // Clients prove themselves by their login, not by a certificate.
        SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
        ERR_clear_error();
        return c;
    } while (false);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    ERR_clear_error();
    ssl_srv_conf_free(c);
    return nullptr;
}

int ssl_srv_conf_free(ssl_srv_conf_t *c)
{
    if (!c)
        return 0;
    SSL_CTX_free(c->ctx);
    delete c;
    return 0;
}

namespace
{

// Why a server handshake failed, in words a person reads in the log.
text_t accept_refusal(const net_t *nc, int e)
{
    const unsigned long code = ERR_peek_error();
    const int reason = ERR_GET_REASON(code);
    const char *text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (code != 0) {
        switch (reason) {
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
            return text_of("the client sent plain HTTP, not TLS");
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
            return text_of("the client does not speak TLS");
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
            return text_of(
                "the client does not trust the server's certificate (unknown authority)");
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
            return text_of("the client refused the server's certificate");
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return text_of("the client closed the connection during the handshake");
        case SSL_R_NO_SHARED_CIPHER:
            return text_of("the client offers no cipher the server takes");
        case SSL_R_UNSUPPORTED_PROTOCOL:
            return text_of("the client offers no TLS version the server takes (1.2, 1.3)");
        default:
            break;
        }
        // The alerts a client may end a handshake with.
        if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256 && text)
            return text_of("the client ended the handshake: ", text);
        return text_of("TLS error: ", text ? text : "unknown");
    }
    if (nc->err.code == VERR_TIMEOUT)
        return text_of("the client did not finish the handshake in time");
    if (nc->peer_closed || e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL)
        return text_of("the client closed the connection during the handshake");
    return text_of("the connection failed during the handshake");
}

} // namespace

ssl_sess_t *ssl_srv_new(ssl_srv_conf_t *conf, net_t *nc)
{
    if (!conf || !nc)
        return nullptr;
    ssl_sess_t *s = sess_new(conf->ctx, nc);
    if (!s)
        return nullptr;
    ERR_clear_error();
    const int rc = SSL_accept(s->ssl);
    if (rc != 1) {
        // The caller logs it once, with the peer.
        const text_t why = accept_refusal(nc, SSL_get_error(s->ssl, rc));
        ERR_clear_error();
        VERROR_SET(&nc->err, -1, "%s", why.c_str());
        sess_free(s);
        return nullptr;
    }
    LOGV("Proto=[%s] Cipher=[%s]", SSL_get_version(s->ssl), SSL_get_cipher_name(s->ssl));
    attach(nc, s);
    return s;
}

int ssl_sess_set_net(ssl_sess_t *sess, net_t *nc)
{
    sess->nc = nc;
    return 0;
}

int ssl_srv_free(ssl_sess_t *s)
{
    return ssl_cli_free(s);
}

// Hooks -----------------------------------------------------------------------

// A read after the peer's close fails at once, as on a plain socket.
static bool peer_gone(net_t *nc)
{
    if (!nc->peer_closed)
        return false;
    VERROR_SET(&nc->err, VERR_NET_CONNECTION_RESET, "%s", verr2str(VERR_NET_CONNECTION_RESET));
    return true;
}

// A session whose write failed takes no further call.
static bool session_broken(net_t *nc, const ssl_sess_t *s)
{
    if (!s->broken)
        return false;
    VERROR_SET(&nc->err, VERR_NET_CONNECTION_RESET, "%s",
               "the TLS session ended: a write of it failed");
    return true;
}

// A write that failed ends the session (see ssl_sess_t::broken); the
// connection's record says why: the transport's failure, else the library's.
static void write_failed(net_t *nc, ssl_sess_t *s, int e, const text_t &why)
{
    s->broken = true;
    if (e == SSL_ERROR_SSL || nc->err.code == 0)
        VERROR_SET(&nc->err, VERR_NET_CONNECTION_RESET, "TLS write failed: %s",
                   !why.empty()             ? why.c_str()
                   : e == SSL_ERROR_SYSCALL ? "the connection failed"
                                            : "the library failed");
}

int ssl_recv_proc(net_t *nc, void *buf, u32 len)
{
    ssl_sess_t *s = static_cast<ssl_sess_t *>(nc->ssl);
    if (!s)
        return -1;
    if (peer_gone(nc) || session_broken(nc, s))
        return -1;
    unsigned char *p = static_cast<unsigned char *>(buf);
    const u64 start = os_clock_ms();
    u32 got = 0;
    while (got < len) {
        size_t n = 0;
        const int rc = SSL_read_ex(s->ssl, p + got, len - got, &n);
        if (rc == 1) {
            got += static_cast<u32>(n);
        } else {
            const int e = SSL_get_error(s->ssl, rc);
            // The peer's close_notify, or its close without one.
            if (e == SSL_ERROR_ZERO_RETURN || nc->peer_closed) {
                nc->peer_closed = 1;
                ERR_clear_error();
                return static_cast<int>(got);
            }
            // The transport's time-out passed: the session stays usable.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return static_cast<int>(got);
            LOGV("SSL_read_ex = %d [%s]\n", e, err_text().c_str());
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
    if (len == 0)
        return 0;
    if (session_broken(nc, s))
        return -1;
    // A write of several records goes out in sends of several records.
    if (s->may_gather && len > k_record && !s->out)
        s->out.reset(new (std::nothrow) u8[k_send_gather]);
    s->gather = len > k_record && s->out != nullptr;
    size_t n = 0;
    ERR_clear_error();
    const int rc = SSL_write_ex(s->ssl, buf, len, &n);
    const bool gathered = s->gather;
    s->gather = false;
    // Gathered records count as sent for the library: they must go out.
    const bool sent = !gathered || flush_out(s);
    if (rc != 1 || !sent) {
        write_failed(nc, s, rc != 1 ? SSL_get_error(s->ssl, rc) : SSL_ERROR_SYSCALL, err_text());
        LOGV("%s\n", verror_msg(&nc->err));
        return -1;
    }
    return static_cast<int>(n);
}

int ssl_peer_done(net_t *nc)
{
    ssl_sess_t *s = nc != nullptr ? static_cast<ssl_sess_t *>(nc->ssl) : nullptr;
    if (s == nullptr || s->sh)
        return -1;
    if (nc->peer_closed)
        return 1;
    if (SSL_pending(s->ssl) > 0)
        return 0;
    pollfd p = {os_socket_fd(nc->sock), POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    if ((p.revents & (POLLHUP | POLLERR)) != 0)
        return 1;
    if ((p.revents & POLLRDHUP) == 0)
        return 0;
    // The peer has sent all it will: what the socket holds is whole, so the
    // library's read of it ends at once. Data stay for the next read.
    unsigned char b;
    size_t n = 0;
    const int rc = SSL_peek_ex(s->ssl, &b, 1, &n);
    if (rc == 1)
        return 0;
    const int e = SSL_get_error(s->ssl, rc);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN || nc->peer_closed) {
        nc->peer_closed = 1;
        return 1;
    }
    return e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL ? 1 : 0;
}

void ssl_ciphersuite_dump(void)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || !ctx_common(ctx)) {
        SSL_CTX_free(ctx);
        return;
    }
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
        LOGD("[%s]", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    SSL_CTX_free(ctx);
}

// Shared use -------------------------------------------------------------------

namespace
{

enum class wait_t { ready, timeout, stopped, deadline, failed };

// One wait for the socket, at most one slice of the time-out left since
// start: the stop request, the abort hook (reads only) and the deadline are
// looked at before it.
wait_t shared_wait(net_t *nc, int ssl_err, u64 start, u32 cap, bool reading)
{
    if (__atomic_load_n(&nc->req_stop, __ATOMIC_RELAXED) != 0 ||
        (reading && net_abort_hook_check(nc->abort_hook, nc->read_timeout)))
        return wait_t::stopped;
    const u64 now = os_clock_ms();
    if (nc->deadline_ms != 0 && now >= nc->deadline_ms)
        return wait_t::deadline;
    const u64 elapsed = now - start;
    if (elapsed >= nc->read_timeout)
        return wait_t::timeout;
    u64 w = nc->read_timeout - elapsed;
    if (w > cap)
        w = cap;
    if (nc->deadline_ms != 0 && nc->deadline_ms - now < w)
        w = nc->deadline_ms - now;
    pollfd p = {os_socket_fd(nc->sock),
                static_cast<short>(ssl_err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    const int r = poll(&p, 1, static_cast<int>(w));
    return r < 0 && errno != EINTR ? wait_t::failed : wait_t::ready;
}

int shared_recv(net_t *nc, void *buf, u32 len)
{
    ssl_sess_t *s = static_cast<ssl_sess_t *>(nc->ssl);
    if (!s || !s->sh)
        return -1;
    if (peer_gone(nc))
        return -1;
    {
        std::lock_guard<std::mutex> g(s->sh->mu);
        if (session_broken(nc, s))
            return -1;
    }
    if (len > INT_MAX) {
        VERROR_SET(&nc->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    unsigned char *p = static_cast<unsigned char *>(buf);
    const u64 start = os_clock_ms();
    u32 got = 0;
    while (got < len) {
        size_t n = 0;
        int e = SSL_ERROR_NONE, io_errno = 0;
        bool eof = false;
        {
            std::lock_guard<std::mutex> g(s->sh->mu);
            const int rc = SSL_read_ex(s->ssl, p + got, len - got, &n);
            if (rc != 1)
                e = SSL_get_error(s->ssl, rc);
            eof = s->sh->eof;
            io_errno = s->sh->io_errno;
        }
        if (e == SSL_ERROR_NONE) {
            got += static_cast<u32>(n);
            continue;
        }
        // The peer's close_notify, or its close without one.
        if (e == SSL_ERROR_ZERO_RETURN || eof) {
            nc->peer_closed = 1;
            ERR_clear_error();
            return static_cast<int>(got);
        }
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            if (io_errno != 0)
                VERROR_SET_ERRNO(&nc->err, os_verr_get(io_errno), os_strerror(io_errno), "%s",
                                 "socket_recv");
            else
                VERROR_SET(&nc->err, -1, "%s", "TLS read failed");
            LOGV("SSL_read_ex = %d [%s]\n", e, err_text().c_str());
            return -1;
        }
        switch (shared_wait(nc, e, start, NET_READ_WAIT_MS, true)) {
        case wait_t::ready:
            break;
        case wait_t::timeout:
            // A pause, as with a plain socket: the count so far.
            VERROR_SET(&nc->err, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
            return static_cast<int>(got);
        case wait_t::stopped:
            VERROR_SET(&nc->err, VERR_OPERATION_CANCELLED, "%s",
                       verr2str(VERR_OPERATION_CANCELLED));
            return -1;
        case wait_t::deadline:
            VERROR_SET(&nc->err, VERR_TIMEOUT, "%s", "connection deadline passed");
            return -1;
        case wait_t::failed:
            VERROR_SET_ERRNO(&nc->err, os_verr_get(errno), os_strerror(errno), "%s", "socket_wait");
            return static_cast<int>(got);
        }
    }
    return static_cast<int>(got);
}

int shared_send(net_t *nc, const void *buf, u32 len)
{
    ssl_sess_t *s = static_cast<ssl_sess_t *>(nc->ssl);
    if (!s || !s->sh || len > INT_MAX)
        return -1;
    if (len == 0)
        return 0;
    std::lock_guard<std::mutex> one(s->sh->wr);
    const u64 start = os_clock_ms();
    for (;;) {
        size_t n = 0;
        int e = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> g(s->sh->mu);
            if (session_broken(nc, s))
                return -1;
            ERR_clear_error();
            const int rc = SSL_write_ex(s->ssl, buf, len, &n);
            if (rc != 1)
                e = SSL_get_error(s->ssl, rc);
        }
        if (e == SSL_ERROR_NONE)
            return static_cast<int>(n);
        // A record cut short cannot be taken back: whatever stops the wait
        // ends the session's writing.
        const wait_t w = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ
                             ? shared_wait(nc, e, start, NET_WRITE_WAIT_MS, false)
                             : wait_t::failed;
        if (w != wait_t::ready) {
            const text_t why = err_text();
            {
                std::lock_guard<std::mutex> g(s->sh->mu);
                write_failed(nc, s, e, why);
            }
            LOGV("%s wait=%d\n", verror_msg(&nc->err), static_cast<int>(w));
            return -1;
        }
    }
}

} // namespace

int ssl_sess_share(net_t *nc)
{
    ssl_sess_t *s = nc != nullptr ? static_cast<ssl_sess_t *>(nc->ssl) : nullptr;
    if (!s || (nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK2_TYPE) || nc->sock == 0)
        return -1;
    if (!s->sh) {
        s->sh.reset(new (std::nothrow) ssl_shared_t{});
        if (!s->sh)
            return -1;
    }
    net_set_ssl_procs(nc, shared_recv, shared_send);
    return 0;
}
