// The URL image driver against real servers on loopback: an HTTP/1.1 server
// with byte ranges (and Python's own http.server, which has none), an https
// server with a test certificate, pyftpdlib for ftp and explicit ftps, sshd
// with its own host key for scp and sftp, and tinyproxy and microsocks in
// between. Every read is compared with the served file.
#include "libblock/bd.h"
#include "libblock/bdrv_curl.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/spawn.h"
#include "support/test_pki.h"
#include "support/test_util.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr u64 kSize = 3u << 20;
const char *const kPython = "/usr/bin/python3";

std::string sh(const std::string &cmd)
{
    kp_test::run_result_t r = kp_test::run({"/bin/sh", "-c", cmd});
    EXPECT_TRUE(r.exited(0)) << cmd << "\n" << r.out;
    return r.out;
}

std::string peer_script()
{
    return std::string(KP_TESTS_DIR) + "/helpers/url_peer.py";
}

// A server process of the test, ended with it.
struct peer_t {
    pid_t pid = -1;
    int port = 0;
    std::string log; // where its output goes
    peer_t() = default;
    peer_t(const peer_t &) = delete;
    ~peer_t()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            kp_test::reap(pid);
        }
    }
};

bool port_open(int port)
{
    const int fd = kp_test::loopback_connect(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int free_port()
{
    int port = 0;
    const int fd = kp_test::loopback_listen(0, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Starts a url_peer.py server and reads the port it prints.
std::unique_ptr<peer_t> start_script(const std::vector<std::string> &args)
{
    auto p = std::make_unique<peer_t>();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;
    kp_test::spawn_opts_t o;
    o.out_fd = fds[1];
    std::vector<std::string> argv = {kPython, peer_script()};
    argv.insert(argv.end(), args.begin(), args.end());
    p->pid = kp_test::spawn(argv, o);
    close(fds[1]);
    std::string out;
    kp_test::wait_until(
        [&] {
            struct pollfd pfd = {fds[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                char buf[256];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0)
                    out.append(buf, size_t(n));
                else
                    return true; // ended
            }
            return out.find('\n') != std::string::npos;
        },
        "the port of " + args[0]);
    close(fds[0]);
    if (out.compare(0, 5, "PORT ") != 0) {
        ADD_FAILURE() << args[0] << " server: " << out;
        return nullptr;
    }
    p->port = atoi(out.c_str() + 5);
    return p;
}

// Starts a program that listens on a port chosen here, and waits for it.
std::unique_ptr<peer_t> start_listener(const std::vector<std::string> &argv, int port,
                                       const std::string &log)
{
    auto p = std::make_unique<peer_t>();
    p->port = port;
    p->log = log;
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    kp_test::spawn_opts_t o;
    o.out_fd = fd;
    p->pid = kp_test::spawn(argv, o);
    close(fd);
    if (!kp_test::wait_until([&] { return port_open(port); }, argv[0] + " on its port"))
        ADD_FAILURE() << kp_test::read_file(log);
    return p;
}

// Percent-encoded base64 of text, for the proxy_url option.
std::string proxy_option(const std::string &proxy)
{
    std::string b64 = sh("printf %s '" + proxy + "' | base64 -w0");
    std::string out;
    for (char c : b64)
        out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return "proxy_url=" + out;
}

class CurlTest : public ::testing::Test
{
  protected:
    static kp_test::TempDir *dir_;
    static std::string root_, data_;
    static std::map<std::string, std::unique_ptr<peer_t>> peers_;

    static void SetUpTestSuite()
    {
        bd_init(NULL);
        dir_ = new kp_test::TempDir("curl");
        root_ = dir_->path() + "/www";
        sh("mkdir -p '" + root_ + "' && : > '" + root_ + "/empty.bin'");
        std::mt19937 gen(11);
        data_.assign(kSize, '\0');
        for (char &c : data_)
            c = char(gen());
        ASSERT_TRUE(kp_test::write_file(root_ + "/img.bin", data_));
    }
    static void TearDownTestSuite()
    {
        peers_.clear();
        delete dir_;
        dir_ = nullptr;
    }

    std::string dir() { return dir_->path(); }

    // The servers, started on first use.
    peer_t *peer(const std::string &name)
    {
        auto &p = peers_[name];
        if (p)
            return p.get();
        const kp_test::test_pki_t &pki = kp_test::test_pki();
        if (name == "http")
            p = start_script({"http", root_, "--log", dir() + "/http.log"});
        else if (name == "plain")
            p = start_script({"http", root_, "--no-range"});
        else if (name == "https")
            p = start_script({"http", root_, "--tls", pki.leaf, pki.key_pem});
        else if (name == "ftp")
            p = start_script({"ftp", root_, "u", "p w"});
        else if (name == "ftps") {
            sh("cat '" + pki.leaf + "' '" + pki.key_pem + "' > '" + dir() + "/ftps.pem'");
            p = start_script({"ftp", root_, "u", "p", "--tls", dir() + "/ftps.pem"});
        } else if (name == "tinyproxy") {
            const int port = free_port();
            kp_test::write_file(dir() + "/tinyproxy.conf",
                                "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                    "LogLevel Info\nLogFile \"" +
                                    dir() + "/tinyproxy.log\"\n");
            p = start_listener({"tinyproxy", "-d", "-c", dir() + "/tinyproxy.conf"}, port,
                               dir() + "/tinyproxy.out");
            p->log = dir() + "/tinyproxy.log";
        } else if (name == "socks") {
            const int port = free_port();
            // With a login, so that only a request that went through it succeeds.
            p = start_listener({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                                "ku", "-P", "sockspw"},
                               port, dir() + "/socks.log");
        } else if (name == "sshd") {
            p = start_sshd();
        }
        if (!p)
            ADD_FAILURE() << "server " << name << " did not start";
        return p.get();
    }

    std::unique_ptr<peer_t> start_sshd()
    {
        const std::string d = dir() + "/ssh";
        sh("mkdir -p '" + d + "' && cd '" + d +
           "' && ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' "
           "-f other_key && ssh-keygen -q -t ed25519 -N '' -f client_key && cp "
           "client_key.pub authorized_keys && chmod 600 authorized_keys");
        if (getuid() == 0)
            sh("mkdir -p /run/sshd && chmod 755 /run/sshd");
        const int port = free_port();
        kp_test::write_file(d + "/sshd_config",
                            "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                                d + "/host_key\nAuthorizedKeysFile " + d +
                                "/authorized_keys\nStrictModes no\nUsePAM no\n"
                                "PasswordAuthentication no\nPidFile none\n"
                                "Subsystem sftp internal-sftp\nLogLevel ERROR\n");
        const std::string hp = "[127.0.0.1]:" + std::to_string(port) + " ";
        sh("cd '" + d + "' && printf '%s' '" + hp +
           "' > known_hosts && cat host_key.pub >> "
           "known_hosts && printf '%s' '" +
           hp +
           "' > wrong_hosts && cat other_key.pub >> "
           "wrong_hosts");
        auto p = start_listener({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, port,
                                d + "/sshd.log");
        bdrv_curl_set_ssh_files((d + "/known_hosts").c_str(), (d + "/client_key").c_str());
        return p;
    }

    std::string url(const std::string &scheme, const std::string &server, const std::string &path,
                    const std::string &host = "127.0.0.1")
    {
        peer_t *p = peer(server);
        return scheme + "://" + host + ":" + std::to_string(p != nullptr ? p->port : 9) + path;
    }

    bd_dev_t *open_ok(const std::string &name)
    {
        verror_t err{};
        bd_dev_t *dev = bd_open(name.c_str(), OS_PF_RO, &err);
        EXPECT_NE(dev, nullptr) << name << ": " << verror_msg(&err);
        return dev;
    }

    std::string open_fails(const std::string &name, u32 oflag = OS_PF_RO)
    {
        verror_t err{};
        bd_dev_t *dev = bd_open(name.c_str(), oflag, &err);
        EXPECT_EQ(dev, nullptr) << name;
        if (dev != nullptr)
            bd_close(dev);
        EXPECT_NE(verror_msg(&err)[0], '\0') << name;
        return verror_msg(&err);
    }

    struct read_t {
        u64 off;
        u32 len;
    };
    // Reads at places that start and end inside, across and past the file.
    // scp has no ranges, so its reads stream the file from its start: its
    // table keeps near the start.
    void expect_reads_match(const std::string &name, bool near_start = false)
    {
        std::unique_ptr<bd_dev_t, int (*)(bd_dev_t *)> owner(open_ok(name), bd_close);
        bd_dev_t *dev = owner.get();
        if (dev == nullptr)
            return;
        EXPECT_EQ(bd_drv_type(dev), u32(BD_DRV_CURL)) << name;
        EXPECT_EQ(bd_size(dev), kSize) << name;
        static const std::vector<read_t> all = {
            {0, 4096}, {12345, 70000}, {kSize - 100, 4096}, {1 << 20, 1 << 20}, {7, 1}};
        static const std::vector<read_t> first = {{0, 4096}, {12345, 70000}, {7, 1}};
        for (const read_t &r : near_start ? first : all) {
            std::string buf(r.len, '\0');
            const int n = bd_pread(dev, buf.data(), r.len, i64(r.off));
            const u64 want = std::min<u64>(r.len, kSize - r.off);
            ASSERT_EQ(n, int(want)) << name << " at " << r.off << ": " << bd_last_error(dev);
            EXPECT_TRUE(buf.compare(0, want, data_, r.off, want) == 0) << name << " at " << r.off;
        }
        char b[16];
        EXPECT_EQ(bd_pread(dev, b, sizeof b, i64(kSize)), 0) << name;
    }
};

kp_test::TempDir *CurlTest::dir_ = nullptr;
std::string CurlTest::root_, CurlTest::data_;
std::map<std::string, std::unique_ptr<peer_t>> CurlTest::peers_;

// Ranges from a server that has them, and from one that answers every
// request with the whole file: the driver skips to the wanted bytes.
TEST_F(CurlTest, HttpReadsMatchTheFile)
{
    expect_reads_match(url("http", "http", "/img.bin"));
    expect_reads_match(url("HTTP", "plain", "/img.bin"));
    // The same scheme may redirect; the reads follow.
    expect_reads_match(
        url("http", "http", "/redirect/http/" + std::to_string(peer("http")->port) + "/img.bin"));
}

TEST_F(CurlTest, HttpsChecksTheCertificate)
{
    const kp_test::test_pki_t &pki = kp_test::test_pki();
    const char *saved = getenv("KP_TLS_CA_FILE");
    const std::string keep = saved != nullptr ? saved : "";
    setenv("KP_TLS_CA_FILE", pki.ca.c_str(), 1);
    expect_reads_match(url("https", "https", "/img.bin", "localhost"));
    // The certificate names localhost, not the address.
    open_fails(url("https", "https", "/img.bin"));
    setenv("KP_TLS_CA_FILE", pki.other_ca.c_str(), 1);
    open_fails(url("https", "https", "/img.bin", "localhost"));
    // Without the test authority only the system's are trusted.
    unsetenv("KP_TLS_CA_FILE");
    open_fails(url("https", "https", "/img.bin", "localhost"));
    if (saved != nullptr)
        setenv("KP_TLS_CA_FILE", keep.c_str(), 1);
}

// A redirect may not lead to another scheme: https to http would drop the
// protection, http to ftp would reach another service.
TEST_F(CurlTest, RedirectsToAnotherSchemeAreRefused)
{
    const kp_test::test_pki_t &pki = kp_test::test_pki();
    setenv("KP_TLS_CA_FILE", pki.ca.c_str(), 1);
    const std::string http_port = std::to_string(peer("http")->port);
    const std::string ftp_port = std::to_string(peer("ftp")->port);
    for (const std::string &name :
         {url("https", "https", "/redirect/http/" + http_port + "/img.bin", "localhost"),
          url("http", "http", "/redirect/ftp/" + ftp_port + "/img.bin")}) {
        const std::string msg = open_fails(name);
        EXPECT_EQ(msg.find("Unknown file size"), std::string::npos) << name << ": " << msg;
    }
    unsetenv("KP_TLS_CA_FILE");
}

// Credentials reach the server and nothing else: not the handle's name, not
// the log (also with libcurl's trace on), not the query the server sees.
TEST_F(CurlTest, CredentialsStayOutOfNamesLogsAndQueries)
{
    LogCapture cap;
    const std::string base = url("http", "http", "/auth/img.bin");
    const std::string with_options = base + "?username=user&password=secret&x=1&key=00ff&debug=1";
    const std::string in_authority =
        url("http", "http", "/auth/img.bin", "user:secret@127.0.0.1") + "?x=2";
    for (const std::string &name : {with_options, in_authority}) {
        bd_dev_t *dev = open_ok(name);
        if (dev == nullptr)
            continue;
        char b[100];
        EXPECT_EQ(bd_pread(dev, b, sizeof b, 5000), int(sizeof b));
        EXPECT_EQ(std::string(b, sizeof b), data_.substr(5000, sizeof b));
        EXPECT_EQ(std::string(dev->name).find("secret"), std::string::npos) << dev->name;
        bd_close(dev);
    }
    open_fails(base + "?username=user&password=wrong");
    const std::string basic = sh("printf %s user:secret | base64 -w0");
    for (const LogRecord &r : cap.records()) {
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(basic), std::string::npos) << r.message;
    }
    const std::string seen = kp_test::read_file(dir() + "/http.log");
    EXPECT_NE(seen.find("x=1"), std::string::npos) << seen;
    EXPECT_NE(seen.find("x=2"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("key="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("password"), std::string::npos) << seen;
}

TEST_F(CurlTest, FtpAndExplicitFtps)
{
    expect_reads_match(url("ftp", "ftp", "/img.bin", "u:p%20w@127.0.0.1"));
    expect_reads_match(url("ftp", "ftp", "/img.bin") + "?username=u&password=p%20w");
    open_fails(url("ftp", "ftp", "/img.bin", "u:bad@127.0.0.1"));
    const kp_test::test_pki_t &pki = kp_test::test_pki();
    setenv("KP_TLS_CA_FILE", pki.ca.c_str(), 1);
    // Debian's pyftpdlib 1.5.7 with pyOpenSSL 23 drops TLS data connections
    // (curl's own client fails there too), so the ftps case stops at the
    // control connection: the certificate check and the size.
    bd_dev_t *dev = open_ok(url("ftps", "ftps", "/img.bin", "u:p@localhost"));
    if (dev != nullptr) {
        EXPECT_EQ(bd_size(dev), kSize);
        bd_close(dev);
    }
    setenv("KP_TLS_CA_FILE", pki.other_ca.c_str(), 1);
    open_fails(url("ftps", "ftps", "/img.bin", "u:p@localhost"));
    unsetenv("KP_TLS_CA_FILE");
}

// scp and sftp log in with the client key and accept only the host key
// that known_hosts holds.
TEST_F(CurlTest, ScpAndSftpCheckTheHostKey)
{
    if (access("/usr/sbin/sshd", X_OK) != 0 || getuid() != 0)
        GTEST_SKIP() << "sshd needs root for its privilege separation";
    peer_t *sshd = peer("sshd");
    ASSERT_NE(sshd, nullptr);
    const std::string user = getpwuid(getuid())->pw_name;
    const std::string file = root_ + "/img.bin";
    const std::string host = user + "@127.0.0.1";
    expect_reads_match(url("sftp", "sshd", file, host));
    expect_reads_match(url("scp", "sshd", file, host), true);
    expect_reads_match(url("sftp", "sshd", file) + "?username=" + user);
    peer_t *socks = peer("socks");
    ASSERT_NE(socks, nullptr);
    expect_reads_match(
        url("sftp", "sshd", file, host) + "?" +
        proxy_option("socks5://ku:sockspw@127.0.0.1:" + std::to_string(socks->port)));

    const std::string d = dir() + "/ssh";
    bdrv_curl_set_ssh_files((d + "/wrong_hosts").c_str(), (d + "/client_key").c_str());
    for (const char *scheme : {"sftp", "scp"})
        open_fails(url(scheme, "sshd", file, host));
    bdrv_curl_set_ssh_files((d + "/no_such_file").c_str(), (d + "/client_key").c_str());
    EXPECT_NE(open_fails(url("sftp", "sshd", file, host)).find("known_hosts"), std::string::npos);
    bdrv_curl_set_ssh_files((d + "/known_hosts").c_str(), (d + "/client_key").c_str());
}

// The proxies of the network layer: an HTTP proxy (plain requests and
// CONNECT tunnels) and a SOCKS5 proxy; each logs what went through it.
TEST_F(CurlTest, ReadsGoThroughTheChosenProxy)
{
    const kp_test::test_pki_t &pki = kp_test::test_pki();
    peer_t *tiny = peer("tinyproxy");
    peer_t *socks = peer("socks");
    ASSERT_TRUE(tiny != nullptr && socks != nullptr);
    const std::string via_http = proxy_option("http://127.0.0.1:" + std::to_string(tiny->port));
    const std::string socks_at = "127.0.0.1:" + std::to_string(socks->port);
    const std::string via_socks = proxy_option("socks5://ku:sockspw@" + socks_at);
    expect_reads_match(url("http", "http", "/img.bin?") + via_http);
    setenv("KP_TLS_CA_FILE", pki.ca.c_str(), 1);
    expect_reads_match(url("https", "https", "/img.bin?", "localhost") + via_http);
    unsetenv("KP_TLS_CA_FILE");
    LogCapture cap;
    expect_reads_match(url("http", "plain", "/img.bin?") + via_socks);
    open_fails(url("http", "plain", "/img.bin?") + proxy_option("socks5://ku:bad@" + socks_at));
    EXPECT_FALSE(cap.contains("sockspw"));
    const std::string tiny_log = kp_test::read_file(tiny->log);
    EXPECT_NE(tiny_log.find(std::to_string(peer("http")->port)), std::string::npos) << tiny_log;
    EXPECT_NE(tiny_log.find("CONNECT"), std::string::npos) << tiny_log;
    // The server the proxies were asked for never saw the proxy option.
    EXPECT_EQ(kp_test::read_file(dir() + "/http.log").find("proxy_url"), std::string::npos);
    // A proxy that does not answer fails the open.
    open_fails(url("http", "http", "/img.bin?") +
               proxy_option("http://127.0.0.1:" + std::to_string(free_port())));
    open_fails(url("http", "http", "/img.bin?proxy_url=%25%25%25"));
}

TEST_F(CurlTest, SizesAndAnswersThatCannotServe)
{
    const struct {
        std::string name;
        u32 oflag;
        const char *msg;
    } cases[] = {
        {url("http", "http", "/nolength/img.bin"), OS_PF_RO,
         "Unknown file size or zero-length file"},
        {url("http", "http", "/empty.bin"), OS_PF_RO, "Unknown file size or zero-length file"},
        {url("http", "http", "/missing.bin"), OS_PF_RO, "404"},
        {url("http", "http", "/img.bin"), OS_PF_RW, "Only read-only operations are supported"},
        {url("http", "http", "/img.bin"), OS_PF_RO | OS_PF_CREAT | OS_PF_WO,
         "Only read-only operations are supported"},
    };
    for (const auto &c : cases) {
        const std::string msg = open_fails(c.name, c.oflag);
        EXPECT_NE(msg.find(c.msg), std::string::npos) << c.name << ": " << msg;
    }
    // A server that answers another range than the one asked for.
    bd_dev_t *dev = open_ok(url("http", "http", "/wrongrange/img.bin"));
    ASSERT_NE(dev, nullptr);
    char b[100];
    EXPECT_EQ(bd_pread(dev, b, sizeof b, 1000), -1);
    EXPECT_NE(std::string(bd_last_error(dev)).find("another range"), std::string::npos)
        << bd_last_error(dev);
    EXPECT_EQ(bd_pwrite(dev, b, sizeof b, 0), -1);
    bd_close(dev);
}

} // namespace
