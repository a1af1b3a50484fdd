// The configuration read once and judged, the instance lock and the
// listeners' check before anything serves.
#include "kpmo_start.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kpmo_app.h"
#include "libconf/conf.h"
#include "libdbg/dbgsh.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_conf_keys.h"
#include "libkpmo/server/sd_secrets.h"
#include "liblog/log.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_net.h"
#include "liblogsink/log_setup.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/kpfile.h"
#include "libpal/tframe/app_frame.h"
#include "libssl/ssl.h"

namespace
{

conf_t *g_conf = nullptr; // the file read at start, until the checks are done
std::string g_conf_name;  // its name in messages
bool g_conf_failed = false;
bool g_bad_credential = false;
std::vector<std::string> g_cli_settings;

// The lock's line that names the running debug shell, for -e.
constexpr const char *k_shell_line = "debug shell ";

int g_lock_fd = -1;
int g_conf_lock_fd = -1; // the configuration file, held for its hard links
std::string g_lock_path;
dev_t g_lock_dev = 0;
ino_t g_lock_ino = 0;

std::string log_section(const char *name)
{
    return name != nullptr && name[0] != '\0' ? std::string("log_") + name : "log";
}

bool log_section_good(const char *name)
{
    const std::string sec = log_section(name);
    pl_unique<str_vector_t, str_vector_free> keys(conf_get_keys(g_conf, sec.c_str()));
    for (u32 i = 0; keys && i < keys->count; i++) {
        const sd_conf_key_t *r = sd_conf_key_find("log", keys->items[i]);
        char why[512];
        if (r != nullptr &&
            sd_conf_key_judge(r, conf_get(g_conf, sec.c_str(), r->key, ""), why, sizeof(why)) == 0)
            return false;
    }
    return true;
}

std::string where(const char *section, const char *key, const char *setting = nullptr);

// Where a log key was set, its key named as the file's sections name it.
std::string log_key_at(const std::string &sec, const char *key)
{
    std::string at = where(sec.c_str(), key);
    const std::string named = "[" + sec + "] " + key;
    if (at.find(named) == std::string::npos)
        at += " (" + named + ")";
    return at;
}

const char *given(const std::string &sec, const char *key)
{
    const char *v = conf_get(g_conf, sec.c_str(), key, "");
    return v != nullptr ? v : "";
}

// A log file the section names that did not open stops the start: a daemon
// whose log went nowhere would be found out only when its log is needed.
bool log_file_opened(const std::string &sec)
{
    char tried[LOG_FILE_PATH_SIZE] = "", why[256] = "";
    if (given(sec, "file")[0] == '\0' ||
        !log_file_open_failed(nullptr, tried, sizeof(tried), why, sizeof(why)))
        return true;
    LOGE("%s: the log file [%s] cannot be opened%s%s; name a file this program can create and "
         "write, or leave it empty for no log file\n",
         log_key_at(sec, "file").c_str(), tried, why[0] != '\0' ? ": " : "", why);
    return false;
}

// The receivers' URLs are judged with the file, before anything serves:
// one that does not parse would send nothing without a word.
bool log_receivers_good(const std::string &sec)
{
    bool ok = true;
    for (const char *key : {"syslog", "bsvlog"}) {
        const bool syslog = key[0] == 's';
        const char *url = given(sec, key);
        char why[256] = "";
        if (url[0] == '\0' || log_net_url_judge(url, syslog ? LOG_NET_URL_SYSLOG : LOG_NET_URL_BSV,
                                                why, sizeof(why)) == 0)
            continue;
        // A URL the reader cannot take apart may hold a password anywhere.
        url_text_t shown;
        LOGE("%s: [%s] is no receiver: %s; write %s\n", log_key_at(sec, key).c_str(),
             log_net_url_shown(url, shown), why, syslog ? LOG_NET_SYSLOG_HINT : LOG_NET_BSV_HINT);
        ok = false;
    }
    return ok;
}

// A receiver whose name does not resolve now is said once at the start;
// its sender says no more until a send gets through.
void log_receivers_resolve(const std::string &sec, u32 what)
{
    log_conf_t lc{};
    if (log_get_conf(nullptr, &lc) != 0)
        return;
    char why[512] = "";
    if ((what & LOG_CONF_SYSLOG) != 0 && given(sec, "syslog")[0] != '\0' && lc.syslog != nullptr &&
        log_net_resolve(lc.syslog, why, sizeof(why)) != 0)
        LOGW("%s: %s; the log is sent there once the name resolves\n",
             log_key_at(sec, "syslog").c_str(), why);
    if (given(sec, "bsvlog")[0] != '\0' && lc.bsv != nullptr &&
        log_bsv_resolve(lc.bsv, why, sizeof(why)) != 0)
        LOGW("%s: %s; nothing is sent there until the next start\n",
             log_key_at(sec, "bsvlog").c_str(), why);
}

// A key for the log file without a cipher to use it would leave the file
// in the clear while the file asks for it enciphered. The file is the
// section's, or the one -o names (which opens in every run).
bool log_key_usable(const std::string &sec, bool o_file)
{
    if ((!o_file && given(sec, "file")[0] == '\0') || given(sec, "key")[0] == '\0' ||
        kpfile_crypt_hooked())
        return true;
    LOGE("%s: this program has no cipher for the log file, which would be written in the clear; "
         "leave the key empty\n",
         log_key_at(sec, "key").c_str());
    return false;
}

// A variable of the file's name that is not set would make a file named
// after the variable itself, the same one at every start.
bool log_file_name_set(const std::string &sec)
{
    const char *name = given(sec, "file");
    char var[128];
    if (!log_file_name_unset(name, var, sizeof(var)))
        return true;
    LOGE("%s: [%s] names the variable %s, which is not set; set it in the environment of the "
         "start, or name the file without it\n",
         log_key_at(sec, "file").c_str(), name, var);
    return false;
}

// -o: the frame opens it at once, in every run. Until this instance serves
// it is appended to: a one-shot run (-p, -x, -e, the -s actions) and a start
// that is refused (another instance holds the lock, a fault) leave what it
// holds, a running instance's log among it. A serving start empties it as
// file_mode says, once it holds the lock (empty_o_file).
struct o_file_t {
    bool open = false;
    char mode = 'w'; // file_mode
    std::string path;
    off_t before = -1; // the size it had before this run wrote to it; -1: unknown
    bool capture = false;
};
o_file_t g_o;

int log_ioctl(log_ctx_t *ctx, u32 code, void *arg, u32 len)
{
    const app_log_ops_t *base = log_setup_app_ops();
    log_file_sink_t *s =
        code == LOG_IOC_FILE_OPEN && arg != nullptr ? log_file_attach(log_ctx_get(ctx)) : nullptr;
    if (s == nullptr)
        return base->ioctl(ctx, code, arg, len);
    g_o = o_file_t{};
    log_file_conf_t fc{};
    (void)log_file_get_conf(ctx, &fc);
    g_o.mode = fc.mode[0];
    // The frame gives the name absolute; the open writes the lines kept for
    // the file first, so the size is taken before.
    const char *name = static_cast<const char *>(arg);
    struct stat st;
    if (name[0] == '/' && strchr(name, '$') == nullptr)
        g_o.before = stat(name, &st) == 0 ? st.st_size : 0;
    (void)log_file_set_mode(s, "a");
    const int rc = base->ioctl(ctx, code, arg, len);
    const int e = errno;
    const char mode[2] = {g_o.mode, '\0'};
    (void)log_file_set_mode(s, mode);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(s->mu);
        g_o.open = s->fp != nullptr || s->pcap != nullptr;
        g_o.path = s->path;
        g_o.capture = s->kind == LOG_FILE_KIND_PCAP;
    }
    if (g_o.path != name)
        g_o.before = -1;
    errno = e;
    return rc;
}

// The bytes [from, end) of fd moved to `to`, the rest cut. true when done.
bool move_down(int fd, off_t from, off_t end, off_t to)
{
    char buf[65536];
    off_t at = from;
    while (at < end) {
        const ssize_t n = pread(fd, buf, size_t(std::min<off_t>(end - at, sizeof(buf))), at);
        if (n <= 0 || pwrite(fd, buf, size_t(n), to + (at - from)) != n)
            return false;
        at += n;
    }
    return ftruncate(fd, to + (end - from)) == 0;
}

// The serving start's emptying of the -o file (file_mode w): what it held
// before this run goes; what this run wrote there stays, the start's lines
// before the lock among them, as a section's file has them. A capture file
// keeps its header.
void empty_o_file()
{
    if (!g_o.open || g_o.mode != 'w' || g_o.before <= 0)
        return;
    log_file_sink_t *s = log_file_flush(nullptr);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> g(s->mu);
    if (g_o.path != s->path || (s->fp == nullptr && s->pcap == nullptr))
        return;
    constexpr off_t k_pcap_head = 24;
    const off_t keep = g_o.capture ? std::min(k_pcap_head, g_o.before) : 0;
    const int fd = open(g_o.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    // Only the file that is open: a name that leads elsewhere now is left.
    struct stat open_st;
    const int open_fd = s->fp != nullptr ? kpfileno(s->fp) : -1;
    const bool same = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      (open_fd < 0 || (fstat(open_fd, &open_st) == 0 &&
                                       open_st.st_dev == st.st_dev && open_st.st_ino == st.st_ino));
    if (same && !move_down(fd, g_o.before, st.st_size, keep))
        LOG_X(LOG_WARN | LOG_F_ERRNO,
              "-o [%s]: the lines of earlier runs cannot be removed: ", g_o.path.c_str());
    if (fd >= 0)
        close(fd);
}

// The log file that opened, and its own folder when the log has one: the
// next start opens them, so users may read them and change none of it, as
// the lock beside the configuration.
void own_log_files()
{
    char file[LOG_FILE_PATH_SIZE] = "", dir[LOG_FILE_PATH_SIZE] = "";
    if (log_file_sink_t *s = log_file_flush(nullptr)) {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->fp != nullptr || s->pcap != nullptr) {
            snprintf(file, sizeof file, "%s", s->file);
            snprintf(dir, sizeof dir, "%s", s->dir);
        }
    }
    sd_secrets_set_own_file(SD_OWN_LOG, file);
    sd_secrets_set_own_file(SD_OWN_LOG_DIR, dir);
}

// Once this instance holds the lock and its listeners can start: the
// section's file and receivers, but those -o and -n named instead.
int open_outputs(const char *path, const char *name, u32 given)
{
    (void)path;
    if ((given & APP_LOG_GIVEN_FILE) != 0)
        empty_o_file();
    if (g_conf == nullptr) {
        log_keep_start_lines(nullptr, 0);
        own_log_files();
        return 0;
    }
    const std::string sec = log_section(name);
    const u32 what = log_conf_outputs(given);
    if ((what & LOG_CONF_FILE) != 0 && (!log_key_usable(sec, false) || !log_file_name_set(sec))) {
        kpmo_instance_release();
        return -1;
    }
    (void)log2_apply_conf(nullptr, g_conf, name, what);
    // The start's lines went into the file that opened; none are kept for
    // a file any more.
    log_keep_start_lines(nullptr, 0);
    if ((what & LOG_CONF_FILE) != 0 && !log_file_opened(sec)) {
        // A refused start leaves the lock as a stop does.
        kpmo_instance_release();
        return -1;
    }
    log_receivers_resolve(sec, what);
    own_log_files();
    return 0;
}

int init_file(const char *path, const char *name)
{
    // Warnings of the start reach the log file once it opens.
    log_keep_start_lines(nullptr, 1);
    kpmo_conf_close();
    g_conf_name = path != nullptr ? path : "";
    char why[256] = "";
    if (conf_file_check(path, why, sizeof(why)) == 0)
        g_conf = conf_load_strict(path);
    if (g_conf == nullptr) {
        // A file that fails to parse was reported by the reader, line and all.
        LOGE("configuration [%s]: %s\n", g_conf_name.c_str(), why[0] ? why : "it does not load");
        g_conf_failed = true;
        return -1;
    }
    // A log section with a fault is not applied: the load reports the fault
    // and the start stops, with nothing half set.
    if (!log_section_good(name))
        return -1;
    // A file that -o names opens in every run: with a key it cannot honour
    // no run may go on.
    if (!log_receivers_good(log_section(name)) ||
        (g_app_opt.log_file != nullptr && !log_key_usable(log_section(name), true))) {
        g_conf_failed = true;
        return -1;
    }
    // The outputs wait for the serving start (open_outputs): a run that
    // does not serve must leave a running instance's log alone.
    if (log2_init_conf_part(g_conf, name, LOG_CONF_SETTINGS) == nullptr)
        return -1;
    return 0;
}

const app_log_ops_t *ops()
{
    static const app_log_ops_t o = [] {
        app_log_ops_t v = *log_setup_app_ops();
        v.init_file = init_file;
        v.ioctl = log_ioctl;
        v.open_outputs = open_outputs;
        return v;
    }();
    return &o;
}

bool given_on_command_line(const char *setting)
{
    for (const std::string &s : g_cli_settings)
        if (setting != nullptr && s == setting)
            return true;
    return false;
}

// Where a user mends a value: "-s name", "file:line: key", or the file and
// the key it lacks.
std::string where(const char *section, const char *key, const char *setting)
{
    if (given_on_command_line(setting))
        return std::string("-s ") + setting;
    const u32 line = g_conf != nullptr ? conf_get_line(g_conf, section, key) : 0;
    if (line != 0)
        return g_conf_name + ":" + std::to_string(line) + ": " + key;
    if (g_conf != nullptr)
        return g_conf_name + ": [" + section + "] " + key;
    return std::string("built-in ") + key;
}

struct listener_t {
    const char *name;
    const char *section;
    const char *port_key;
    const char *addr_key;
    const char *setting; // -s name of the port
    u32 port;
    char **addrs;         // rewritten with the addresses names stand for
    const char *fallback; // when none is given
    bool one_addr;        // binds the first address only
};

std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t cut = text.find_first_of(",;");
        std::string_view item = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (!item.empty())
            out.emplace_back(item);
    }
    return out;
}

bool to_sockaddr(const std::string &addr, u32 port, sockaddr_storage *ss, socklen_t *len)
{
    *ss = sockaddr_storage{};
    auto *a4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(u16(port));
        *len = sizeof(*a4);
        return true;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(u16(port));
        *len = sizeof(*a6);
        return true;
    }
    return false;
}

// Whether a listener could bind addr:port now: 0, or the errno. Without
// SO_REUSEPORT, so that any listener there already counts.
int probe_bind(const std::string &addr, u32 port)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!to_sockaddr(addr, port, &ss, &len))
        return EINVAL;
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ss.ss_family == AF_INET6)
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    const int rc = bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// The numeric addresses of an item: itself, or what the name resolves to.
// Empty (logged) when it is neither.
std::vector<std::string> resolve(const listener_t &l, const std::string &item)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (to_sockaddr(item, 0, &ss, &len))
        return {item};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const int rc = getaddrinfo(item.c_str(), nullptr, &hints, &res);
    std::vector<std::string> out;
    for (addrinfo *a = res; rc == 0 && a != nullptr; a = a->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof(host), nullptr, 0,
                        NI_NUMERICHOST) != 0)
            continue;
        bool seen = false;
        for (const std::string &o : out)
            seen = seen || o == host;
        if (!seen)
            out.emplace_back(host);
    }
    if (res != nullptr)
        freeaddrinfo(res);
    if (out.empty())
        LOGE("%s: [%s] is not an address and does not resolve (%s); write an address such as "
             "127.0.0.1, ::1 or 0.0.0.0\n",
             where(l.section, l.addr_key).c_str(), item.c_str(),
             rc != 0 ? gai_strerror(rc) : "no address");
    return out;
}

void bind_fault(const listener_t &l, const std::string &addr, u32 port, int e)
{
    const std::string at = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    switch (e) {
    case EADDRINUSE:
        LOGE("%s: port %u of %s is in use by another program; stop it, or choose another port\n",
             where(l.section, l.port_key, l.setting).c_str(), port, at.c_str());
        break;
    case EACCES:
        LOGE("%s: port %u is below 1024, which only root may open; run as root, or choose a "
             "port from 1024\n",
             where(l.section, l.port_key, l.setting).c_str(), port);
        break;
    case EADDRNOTAVAIL:
        LOGE("%s: %s is not an address of this machine; write one of its addresses, 127.0.0.1 "
             "or 0.0.0.0\n",
             where(l.section, l.addr_key).c_str(), at.c_str());
        break;
    default:
        LOGE("%s: the %s cannot listen on %s port %u: %s\n",
             where(l.section, l.port_key, l.setting).c_str(), l.name, at.c_str(), port,
             strerror(e));
        break;
    }
}

// The index in addrs of the one that stands for the same address as a
// (another spelling of it: ::1 and 0::1), or SIZE_MAX.
size_t same_address(const std::vector<std::string> &addrs, const std::string &a)
{
    sockaddr_storage x;
    socklen_t xl = 0;
    if (!to_sockaddr(a, 0, &x, &xl))
        return SIZE_MAX;
    for (size_t i = 0; i < addrs.size(); i++) {
        sockaddr_storage y;
        socklen_t yl = 0;
        if (to_sockaddr(addrs[i], 0, &y, &yl) && xl == yl && memcmp(&x, &y, xl) == 0)
            return i;
    }
    return SIZE_MAX;
}

// The listener's addresses, resolved and each one bound once for a try;
// names are replaced by their addresses in the record. true when it can
// start.
bool check_listener(const listener_t &l)
{
    const char *given = *l.addrs != nullptr ? *l.addrs : "";
    const bool implicit = split(given).empty();
    const std::vector<std::string> items = split(implicit ? l.fallback : given);
    bool ok = true;
    bool changed = false;
    std::vector<std::string> kept;
    // Where each address kept came from, as the file spells it.
    std::vector<std::string> kept_from;
    // A port the system picks (1) is tried as any port.
    const u32 port = l.port == SD_PORT_ANY ? 0 : l.port;
    for (const std::string &item : items) {
        const std::vector<std::string> addrs = resolve(l, item);
        if (addrs.empty()) {
            ok = false;
            continue;
        }
        const bool named = addrs.size() != 1 || addrs[0] != item;
        changed = changed || named;
        for (const std::string &a : addrs) {
            // Twice the same address would be two listeners on one port (or
            // the second would fail); however it is spelt, it is one.
            const size_t twice = same_address(kept, a);
            if (twice != SIZE_MAX) {
                const std::string as = kept_from[twice] == item
                                           ? std::string()
                                           : ", as " + kept_from[twice] + " and as " + item;
                LOGE("%s: %s is given twice%s; name each address once\n",
                     where(l.section, l.addr_key).c_str(), a.c_str(), as.c_str());
                ok = false;
                continue;
            }
            const int e = probe_bind(a, port);
            // A name may stand for an IPv6 address on a machine without
            // IPv6, as may the built-in "::".
            if (e != 0 && (implicit || named) && (e == EADDRNOTAVAIL || e == EAFNOSUPPORT)) {
                changed = true;
                continue;
            }
            if (e != 0) {
                bind_fault(l, a, l.port, e);
                ok = false;
                continue;
            }
            kept.push_back(a);
            kept_from.push_back(item);
            if (l.one_addr)
                break;
        }
        if (l.one_addr && !kept.empty())
            break;
    }
    if (ok && kept.empty()) {
        LOGE("%s: the %s has no address it can listen on\n", where(l.section, l.addr_key).c_str(),
             l.name);
        return false;
    }
    // The listener would leave the rest out in silence.
    if (ok && kept.size() > SOCK_SRV_MAX_SOCKS) {
        LOGE("%s: %zu addresses, and the %s listens on at most %u; name fewer\n",
             where(l.section, l.addr_key).c_str(), kept.size(), l.name, SOCK_SRV_MAX_SOCKS);
        return false;
    }
    if (ok && changed) {
        std::string list;
        for (const std::string &a : kept)
            list += (list.empty() ? "" : ",") + a;
        (void)sd_conf_set_str(l.addrs, list.c_str());
    }
    return ok;
}

// The key or certificate as opened: the daemon's own, as those it makes
// are. Another account that owns it, or may write it, may have put a key
// there that it knows, which clients would then trust.
bool check_own(const char *key, const char *path, const struct stat &st)
{
    const u32 faults = os_trust_judge(u32(st.st_uid), u32(st.st_mode));
    char who[256];
    if ((faults & OS_TRUST_OWNER) != 0)
        LOGE("%s: [%s] is owned by %s, who is neither root nor the daemon's user and may have "
             "put a key there that it knows; remove both files and make new ones: %s -s "
             "new_key_x509_file=1\n",
             where(SD_CONF_SECTION, key).c_str(), path,
             os_trust_owner_name(u32(st.st_uid), who, sizeof(who)), app_self_cmd());
    else if ((faults & OS_TRUST_WRITABLE) != 0)
        LOGE("%s: mode %04o of [%s] lets other users change it, and may have let them put a key "
             "there that they know; remove both files and make new ones: %s -s "
             "new_key_x509_file=1\n",
             where(SD_CONF_SECTION, key).c_str(), unsigned(st.st_mode & 07777), path,
             app_self_cmd());
    return faults == 0;
}

bool check_readable(const char *key, const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    int e = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    if (fd >= 0)
        close(fd);
    if (e == 0)
        return check_own(key, path, st);
    std::string shown = path;
    if (path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) != nullptr)
            shown += std::string(" (in ") + cwd + ")";
    }
    // A new pair at the names given would replace the other file, which may
    // be the key that clients know: a slip in a name must not cost it.
    if (e == ENOENT || e == ENOTDIR)
        LOGE("%s: [%s] does not exist; mend the name, or remove both files and the "
             "kpps_crt_file and kpps_key_file lines to have new ones made: make run makes "
             "them, and so does: %s -s new_key_x509_file=1\n",
             where(SD_CONF_SECTION, key).c_str(), shown.c_str(), app_self_cmd());
    else if (e == EISDIR)
        LOGE("%s: [%s] is not a file; name the file\n", where(SD_CONF_SECTION, key).c_str(),
             shown.c_str());
    else // the file is there: a hint to make a new pair would cost it
        LOGE("%s: cannot read [%s]: %s; let the program's user read it (its owner and mode)\n",
             where(SD_CONF_SECTION, key).c_str(), shown.c_str(), strerror(e));
    return false;
}

bool check_tls()
{
    const char *crt = g_srv_conf.kpps_crt_file != nullptr ? g_srv_conf.kpps_crt_file : "";
    const char *key = g_srv_conf.kpps_key_file != nullptr ? g_srv_conf.kpps_key_file : "";
    const bool crt_ok = check_readable("kpps_crt_file", crt);
    const bool key_ok = check_readable("kpps_key_file", key);
    // Whoever may swap a file on its way may swap the key (a certificate
    // without its key serves nobody).
    const bool way_ok = sd_conf_judge_way(key, "the key the kpps listener serves with") == 0;
    if (!crt_ok || !key_ok || !way_ok)
        return false;
    ssl_srv_conf_t *tls = ssl_srv_conf_new(crt, key);
    if (tls == nullptr) {
        LOGE("%s: [%s] and [%s] are not a certificate and its key; make new ones with: %s -s "
             "new_key_x509_file=1\n",
             where(SD_CONF_SECTION, "kpps_crt_file").c_str(), crt, key, app_self_cmd());
        return false;
    }
    ssl_srv_conf_free(tls);
    return true;
}

std::vector<listener_t> listeners()
{
    sd_srv_conf_t &c = g_srv_conf;
    std::vector<listener_t> v;
    if (c.kpp_server_port != 0)
        v.push_back({"kpp listener", SD_CONF_SECTION, "kpp_server_port", "kpp_server_addr",
                     "kpp_server_port", c.kpp_server_port, &c.kpp_server_addr,
                     "0.0.0.0,::", false});
    if (c.kpps_server_port != 0)
        v.push_back({"kpps listener", SD_CONF_SECTION, "kpps_server_port", "kpps_server_addr",
                     "kpps_server_port", c.kpps_server_port, &c.kpps_server_addr,
                     "0.0.0.0,::", false});
    if (g_app_opt.http_port != 0)
        v.push_back({"web debug console", "debug", "http_server_port", "http_server_addr",
                     "http_server_port", g_app_opt.http_port, &c.debug.http_server_addr,
                     "127.0.0.1", true});
    const char *secret = c.debug.shell_server_secret;
    if (g_app_opt.debug_port != 0 && secret != nullptr && secret[0] != '\0')
        v.push_back({"debug shell", "debug", "shell_server_port", "shell_server_addr",
                     "debug_server_port", g_app_opt.debug_port, &c.debug.shell_server_addr,
                     DBGSH_DEF_ADDR, false});
    return v;
}

bool check_listeners()
{
    const std::vector<listener_t> ls = listeners();
    bool ok = true;
    for (size_t i = 0; i < ls.size(); i++) {
        // Two listeners of this program on one port would share or refuse it.
        for (size_t j = 0; j < i; j++) {
            if (ls[i].port == ls[j].port && ls[i].port != SD_PORT_ANY) {
                LOGE("%s: port %u is the port of the %s too; give each its own\n",
                     where(ls[i].section, ls[i].port_key, ls[i].setting).c_str(), ls[i].port,
                     ls[j].name);
                ok = false;
            }
        }
        ok = check_listener(ls[i]) && ok;
    }
    if (g_srv_conf.kpps_server_port != 0)
        ok = check_tls() && ok;
    return ok;
}

// The configuration's file itself: every name of it (a symbolic link,
// another spelling) leads there. The name given when it cannot be resolved.
std::string conf_file_path()
{
    const std::string conf =
        g_app_opt.conf_default || g_conf_name.empty() ? KPMO_CONF : g_conf_name;
    char real[PATH_MAX];
    return realpath(conf.c_str(), real) != nullptr ? real : conf;
}

// Beside the configuration's file, named after it: one instance per
// configuration, whichever name leads to it.
std::string lock_path()
{
    std::string conf = conf_file_path();
    const size_t slash = conf.rfind('/');
    const size_t dot = conf.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        conf.resize(dot);
    return conf + ".lock";
}

bool lock_is_ours()
{
    struct stat st;
    return g_lock_fd >= 0 && fstat(g_lock_fd, &st) == 0 && st.st_dev == g_lock_dev &&
           st.st_ino == g_lock_ino;
}

void write_lock(const std::string &text)
{
    if (g_lock_fd < 0)
        return;
    if (ftruncate(g_lock_fd, 0) != 0 ||
        pwrite(g_lock_fd, text.data(), text.size(), 0) != ssize_t(text.size()))
        LOG_X(LOG_WARN | LOG_F_ERRNO, "instance lock [%s]: ", g_lock_path.c_str());
}

// Whether a /proc text holds a whole-file lock (flock) on the file whose
// /proc/locks form ("fe:00:1234 ") is key.
bool names_flock(const char *path, const std::string &key)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr)
        found = strstr(line, " FLOCK ") != nullptr && strstr(line, key.c_str()) != nullptr;
    fclose(f);
    return found;
}

bool holds_flock(const std::string &pid_dir, const std::string &key)
{
    DIR *d = opendir((pid_dir + "/fdinfo").c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (!found) {
        const struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] != '.')
            found = names_flock((pid_dir + "/fdinfo/" + e->d_name).c_str(), key);
    }
    closedir(d);
    return found;
}

// The process that holds the whole-file lock of the file st, or 0 when that
// cannot be learned. /proc/locks names the process that took it, which a
// daemon has left by forking; then the process whose descriptors hold it is
// looked for (only processes this user may look into are seen).
pid_t flock_holder(const struct stat &st)
{
    char key[64];
    snprintf(key, sizeof(key), "%02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long>(st.st_ino));
    pid_t taker = 0;
    if (FILE *f = fopen("/proc/locks", "re")) {
        char line[256];
        while (taker == 0 && fgets(line, sizeof(line), f) != nullptr) {
            int pid = 0;
            char dev_ino[64];
            if (sscanf(line, "%*d: FLOCK %*s %*s %d %63s", &pid, dev_ino) == 2 && pid > 0 &&
                std::string(dev_ino) + " " == key)
                taker = pid;
        }
        fclose(f);
    }
    if (taker > 0 && holds_flock("/proc/" + std::to_string(taker), key))
        return taker;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    pid_t holder = 0;
    while (holder == 0) {
        const struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && pid != getpid() &&
            holds_flock(std::string("/proc/") + e->d_name, key))
            holder = pid_t(pid);
    }
    closedir(d);
    return holder;
}

// Another instance holds the file itself, whose own lock this start took
// (or could not make): that one was started by another name of the file (a
// hard link, which no resolving finds), or its lock was removed and this
// start made a new one. Who it is, and how to stop it.
std::string conf_held_by(const std::string &conf, int fd, bool no_lock)
{
    struct stat st;
    const bool stated = fstat(fd, &st) == 0;
    const pid_t pid = stated ? flock_holder(st) : 0;
    const std::string who = pid > 0 ? "pid " + std::to_string(pid) + " holds [" + conf + "]"
                                    : "an instance holds [" + conf + "]";
    const std::string stop = pid > 0 ? "stop it (kill " + std::to_string(pid) + ")"
                                     : "stop it where it runs (Ctrl-C, or SIGTERM to its pid)";
    if (no_lock)
        return who + "; no instance lock can be made at [" + g_lock_path +
               "], so the file itself tells that it runs; " + stop + ", then start again";
    if (stated && st.st_nlink > 1)
        return who +
               " under another name of the file: a hard link of it, with its own lock beside "
               "that name, or this name, whose lock [" +
               g_lock_path + "] was removed; " + stop + ", then start again";
    return who + ", and its lock [" + g_lock_path + "] was removed; " + stop +
           ", then start again: the lock is made anew";
}

// A hard link is another name of the file that no resolving finds: the
// file itself is held as well (a whole-file lock for the start, and a record
// lock besides for those who ask, as on the lock). 0, or -1 when another
// instance holds it (said).
int take_conf_lock(bool no_lock)
{
    if (g_app_opt.conf_default || g_conf_lock_fd >= 0)
        return 0;
    const std::string conf = conf_file_path();
    const int fd = open(conf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK)
            LOGE("already running (%s)\n", conf_held_by(conf, fd, no_lock).c_str());
        close(fd);
        return e == EWOULDBLOCK ? -1 : 0;
    }
    struct flock held = {};
    held.l_type = F_RDLCK;
    held.l_whence = SEEK_SET;
    (void)fcntl(fd, F_OFD_SETLK, &held);
    g_conf_lock_fd = fd;
    os_daemon_keep_fd(fd, 1);
    return 0;
}

// What makes the file st at the lock's name not the daemon's own, or "":
// only a regular file that root or one of the daemon's accounts owns (this
// process's, and for a reader the configuration's owner) and that no one
// but its owner may write. Any other was put there by another account,
// which may write into it what the commands that read it trust.
std::string lock_fault(const struct stat &st, uid_t conf_owner)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link, not the daemon's file";
    if (!S_ISREG(st.st_mode))
        return "not a file";
    if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != conf_owner) {
        char who[256];
        return std::string("owned by ") + os_trust_owner_name(u32(st.st_uid), who, sizeof(who)) +
               ", who is neither root nor the daemon's user";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[64];
        snprintf(mode, sizeof(mode), "mode %04o lets other users write it",
                 unsigned(st.st_mode & 07777));
        return mode;
    }
    return "";
}

// The serving start's line for a lock that is not its own: nothing of it is
// taken, and the start stops.
void lock_refused(const std::string &why)
{
    LOGE("instance lock [%s] is not this daemon's: %s; another account may have put it there "
         "for the commands that read it to trust: remove it (rm %s), and keep the "
         "configuration in a folder that only root or the daemon's user may write\n",
         g_lock_path.c_str(), why.c_str(), g_lock_path.c_str());
}

// 0 when this process holds the lock (or no lock can be made and the
// configuration file itself is held: warned), -1 when another instance
// does, or the file at the lock's name is not the daemon's (said).
int take_lock()
{
    g_lock_path = lock_path();
    // Not through a link, not blocking on what stands there: the file is
    // judged by what was opened.
    const int fd = open(g_lock_path.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        const int e = errno;
        struct stat st;
        // What stands there and cannot be opened is judged by its name.
        if (e == ELOOP || (lstat(g_lock_path.c_str(), &st) == 0 && !lock_fault(st, 0).empty())) {
            lock_refused(e == ELOOP ? "a symbolic link, not the daemon's file" : lock_fault(st, 0));
            return -1;
        }
        // The configuration itself still tells of a running instance.
        LOGW("instance lock [%s] cannot be made: %s; a second start of this configuration is "
             "still refused, but commands that read the lock (-e) do not find this instance's "
             "debug shell on a port the system picked; let the daemon's user write the folder "
             "of the configuration\n",
             g_lock_path.c_str(), strerror(e));
        return take_conf_lock(true);
    }
    struct stat st;
    const std::string fault = fstat(fd, &st) != 0 ? strerror(errno) : lock_fault(st, 0);
    if (!fault.empty()) {
        // Judged before it is taken: another account's lock on it says
        // nothing of an instance.
        close(fd);
        lock_refused(fault);
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        char text[512] = "";
        const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        text[n > 0 ? n : 0] = '\0';
        text[strcspn(text, "\n")] = '\0';
        close(fd);
        if (e == EWOULDBLOCK) {
            LOGE("already running (%s)\n", text[0] != '\0' ? text : "starting");
            return -1;
        }
        LOGW("instance lock [%s]: %s: a second instance would not be noticed\n",
             g_lock_path.c_str(), strerror(e));
        return 0;
    }
    // A record lock besides: whoever asks who holds the file (the
    // certificate tool) reads it without taking it, which a whole-file lock
    // cannot tell. Without one, only that question goes unanswered.
    struct flock held = {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    (void)fcntl(fd, F_OFD_SETLK, &held);
    g_lock_dev = st.st_dev;
    g_lock_ino = st.st_ino;
    // Its facts are the owner's, as the rest of the folder.
    if ((st.st_mode & 077) != 0 && st.st_uid == geteuid())
        (void)fchmod(fd, st.st_mode & 0700);
    g_lock_fd = fd;
    // Users may read it (it says which process serves), never change it.
    sd_secrets_set_own_file(SD_OWN_LOCK, g_lock_path.c_str());
    // Held through daemon mode, whatever descriptors it closes.
    os_daemon_keep_fd(fd, 1);
    if (take_conf_lock(false) != 0) {
        write_lock("");
        return -1;
    }
    // A daemon has its process id only once it has forked: until it serves,
    // the lock names nobody, so one that dies before then leaves it empty.
    write_lock(g_app_opt.daemon ? "" : "pid " + std::to_string(getpid()));
    return 0;
}

// The owner of the configuration's file: a reader trusts a lock of the
// account that owns the file it belongs to (the start judged the file
// itself). The process's own when it cannot be learned.
uid_t conf_owner()
{
    struct stat st;
    return !g_app_opt.conf_default && stat(conf_file_path().c_str(), &st) == 0 ? st.st_uid
                                                                               : geteuid();
}

} // namespace

const app_log_ops_t *kpmo_log_ops(void)
{
    return ops();
}

int kpmo_conf_load(const char *path)
{
    (void)path;
    if (g_app_opt.conf_default) {
        // No file: serve nobody but this machine, and open no console.
        (void)sd_conf_set_str(&g_srv_conf.kpp_server_addr, "127.0.0.1");
        g_srv_conf.kpps_server_port = 0;
        g_app_opt.http_port = 0;
        g_app_opt.debug_port = 0;
        // A login authority without users: guesses are counted and paced
        // as with a file.
        (void)kpmo_load_user_conf(nullptr);
        return 0;
    }
    if (g_conf_failed || g_conf == nullptr)
        return -1;
    const int rc = kpmo_load_conf2(g_conf, g_conf_name.c_str());
    g_bad_credential = rc == SD_CONF_BAD_CREDENTIAL;
    return rc == 0 || g_bad_credential ? 0 : -1;
}

bool kpmo_conf_bad_credential(void)
{
    return g_bad_credential;
}

void kpmo_conf_note_setting(const char *name_eq_value)
{
    const char *eq = name_eq_value != nullptr ? strchr(name_eq_value, '=') : nullptr;
    if (eq != nullptr)
        g_cli_settings.emplace_back(name_eq_value, size_t(eq - name_eq_value));
}

int kpmo_conf_judge(void)
{
    const char *file = g_app_opt.conf_file != nullptr ? g_app_opt.conf_file : KPMO_CONF;
    // The load said which key and line, with the mend.
    if (g_bad_credential)
        return -1;
    if (g_srv_conf.kpp_server_port == 0 && g_srv_conf.kpps_server_port == 0) {
        LOGE("%s: no listener: kpp_server_port and kpps_server_port of [%s] are 0 or missing; "
             "set kpp_server_port (for example 6688) or kpps_server_port\n",
             g_conf_name.empty() ? file : g_conf_name.c_str(), SD_CONF_SECTION);
        return -1;
    }
    return 0;
}

int kpmo_conf_check_start(void)
{
    if (g_app_opt.conf_default) {
        if (g_app_opt.http_port != 0)
            LOGW("web debug console off: there is no configuration file\n");
        g_app_opt.http_port = 0;
        LOGW("no %s beside the program and none named (-c): built-in defaults, kpp on "
             "127.0.0.1 only, no consoles, and no login until a user is set (%s -s "
             "create_user_pwd=1)\n",
             KPMO_CONF, app_self_cmd());
    }
    return kpmo_conf_judge();
}

int kpmo_start_check(void)
{
    if (take_lock() != 0)
        return -1;
    if (check_listeners())
        return 0;
    // A refused start leaves the lock as a stop does.
    kpmo_instance_release();
    return -1;
}

void kpmo_instance_announce(const char *urls, const char *shell_url)
{
    if (g_lock_fd >= 0 && !lock_is_ours()) {
        // The descriptor no longer stands for the lock: it is taken anew.
        g_lock_fd = -1;
        if (take_lock() != 0)
            return;
    }
    std::string text = "pid " + std::to_string(getpid());
    if (urls != nullptr && urls[0] != '\0')
        text += std::string(", ") + urls;
    // A line of its own: "already running" shows the first alone.
    if (shell_url != nullptr && shell_url[0] != '\0')
        text += std::string("\n") + k_shell_line + shell_url;
    write_lock(text + "\n");
}

std::string kpmo_instance_lock_path(void)
{
    return lock_path();
}

int kpmo_instance_lock_read(std::string *why)
{
    if (why != nullptr)
        why->clear();
    if (g_lock_path.empty())
        g_lock_path = lock_path();
    const int fd = open(g_lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    std::string fault;
    if (fd < 0 && errno == ELOOP)
        fault = "a symbolic link, not the daemon's file";
    else if (fd >= 0)
        fault = fstat(fd, &st) != 0 ? strerror(errno) : lock_fault(st, conf_owner());
    if (fault.empty())
        return fd;
    if (fd >= 0)
        close(fd);
    if (why != nullptr)
        *why = fault;
    return -1;
}

std::string kpmo_instance_shell_url(std::string *why)
{
    const int fd = kpmo_instance_lock_read(why);
    if (fd < 0)
        return "";
    char text[1024] = "";
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.substr(0, strlen(k_shell_line)) == k_shell_line)
            return std::string(line.substr(strlen(k_shell_line)));
    }
    return "";
}

bool kpmo_instance_conf_held(void)
{
    if (g_app_opt.conf_default)
        return false;
    const int fd = open(conf_file_path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Asked, not taken, as the lock's holder is asked.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

bool kpmo_setting_given(const char *setting)
{
    return given_on_command_line(setting);
}

void kpmo_instance_release(void)
{
    if (lock_is_ours())
        write_lock("");
}

void kpmo_conf_close(void)
{
    if (g_conf != nullptr)
        conf_close(g_conf);
    g_conf = nullptr;
}
