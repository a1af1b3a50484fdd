// The table of the server file's keys, their reader, the check of names and
// the dump by section.
#include "libkpmo/server/sd_conf_keys.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libconf/conf.h"
#include "libconf/iniparser.h"
#include "libdbg/dbghttp.h"
#include "libdbg/dbgsh.h"
#include "libhttpd/httpd.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_fds.h"
#include "liblog/log.h"
#include "liblogsink/log_setup.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_edit.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_token.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"

namespace
{

using vector_ptr = pl_unique<str_vector_t, str_vector_free>;

i64 fix_timeout(i64 v)
{
    return v < SD_TIMEOUT_MIN / 1000 ? SD_TIMEOUT_MIN / 1000 : v;
}

i64 fix_not_negative(i64 v)
{
    return v < 0 ? 0 : v;
}

i64 fix_at_least_1(i64 v)
{
    return v < 1 ? 1 : v;
}

constexpr i64 k_u32 = 0xFFFFFFFFll;
constexpr i64 k_i64 = INT64_MAX;
constexpr const char *k_port_hint = "a port is 1 to 65535; 0 turns it off, 1 lets the system pick";

#define F(field) u32(offsetof(sd_srv_conf_t, field)), u8(sizeof(sd_srv_conf_t::field))
#define D(field) u32(offsetof(sd_srv_conf_t, debug.field)), u8(sizeof(sd_debug_conf_t::field))
#define NONE     0u, u8(0)

// Field, then width, as the record holds them (see the row type).
struct row_init_t {
    const char *section;
    const char *key;
    sd_key_kind_t kind;
    u32 off;
    u8 width;
    i64 lo, hi;
    i64 (*fix)(i64);
    const char *def;
    const char *hint;
};

const row_init_t k_init[] = {
    {"kpmo", "kpp_server_port", SD_KEY_PORT, F(kpp_server_port), 0, 65535, nullptr, "0",
     k_port_hint},
    {"kpmo", "kpp_server_addr", SD_KEY_ADDRS, F(kpp_server_addr), 0, 0, nullptr, "", nullptr},
    {"kpmo", "kpps_server_port", SD_KEY_PORT, F(kpps_server_port), 0, 65535, nullptr, "0",
     k_port_hint},
    {"kpmo", "kpps_server_addr", SD_KEY_ADDRS, F(kpps_server_addr), 0, 0, nullptr, "", nullptr},
    {"kpmo", "kpps_crt_file", SD_KEY_TEXT, F(kpps_crt_file), 0, 0, nullptr, "kpmo.crt", nullptr},
    {"kpmo", "kpps_key_file", SD_KEY_TEXT, F(kpps_key_file), 0, 0, nullptr, "kpmo.key", nullptr},
    {"kpmo", "vdev_conf_file", SD_KEY_TEXT, F(vdev_conf_file), 0, 0, nullptr, "", nullptr},
    {"kpmo", "read_timeout", SD_KEY_SEC, F(read_timeout), 0, 86400, fix_timeout, "10",
     "seconds; below 3 counts as 3"},
    {"kpmo", "max_clients", SD_KEY_NUM, F(max_clients), 0, 1000000, nullptr, "0", nullptr},
    {"kpmo", "idle_session_timeout", SD_KEY_SEC, F(idle_session_timeout), 0, k_u32 / 1000,
     fix_timeout, "600", "seconds; below 3 counts as 3"},
    {"kpmo", "upload_max_rate", SD_KEY_SIZE, F(upload_max_rate), 0, k_u32, nullptr, "0",
     "bytes per second, 0: no limit"},
    {"kpmo", "download_max_rate", SD_KEY_SIZE, F(download_max_rate), 0, k_u32, nullptr, "0",
     "bytes per second, 0: no limit"},
    {"kpmo", "trace_file_access_enable", SD_KEY_BOOL, F(trace_file_access_enable), 0, 1, nullptr,
     "0", nullptr},
    {"kpmo", "user", SD_KEY_TEXT, F(user), 0, 0, nullptr, "", nullptr},
    {"kpmo", "passwd", SD_KEY_SECRET, F(passwd), 0, 0, nullptr, "", nullptr},
    {"kpmo", "permit_root_login", SD_KEY_BOOL, F(permit_root_login), 0, 1, nullptr, "1", nullptr},
    {"kpmo", "readonly", SD_KEY_BOOL, F(readonly), 0, 1, nullptr, "0", nullptr},
    {"kpmo", "lsblk_blacklist", SD_KEY_TEXT, F(lsblk_blacklist), 0, 0, nullptr, "", nullptr},
    {"kpmo", "user_conf", SD_KEY_TEXT, F(user_conf), 0, 0, nullptr, "", nullptr},
    {"kpmo", "login_timeout", SD_KEY_SEC, F(login_timeout), 1, 3600, nullptr, "30", nullptr},
    {"kpmo", "listen_backlog", SD_KEY_NUM, F(listen_backlog), 1, 65535, nullptr, "511", nullptr},
    {"kpmo", "max_startups", SD_KEY_STARTUPS, NONE, 0, 0, nullptr, SD_STARTUPS_DEF, nullptr},
    {"kpmo", "max_startups_per_addr", SD_KEY_NUM, F(startups_per_addr), 1, 0x100000, nullptr, "32",
     nullptr},
    {"kpmo", "max_handles", SD_KEY_NUM, F(handles_max), 1, 0x1000000, nullptr, "4096", nullptr},
    {"kpmo", "max_user_handles", SD_KEY_NUM, F(user_handles_max), 0, 0x1000000, nullptr, "0",
     "0 follows the descriptor limit"},
    {"kpmo", "fd_reserve", SD_KEY_NUM, F(fd_reserve), 0, 0x1000000, nullptr, "0",
     "0: a quarter of the descriptor limit, 16 to 1024"},
    {"kpmo", "fd_admin_reserve", SD_KEY_NUM, F(fd_admin_reserve), 0, 0x1000000, nullptr, "0",
     "0: a quarter of what lies outside fd_reserve, at most 1024"},
    {"kpmo", "max_user_sessions", SD_KEY_NUM, F(user_sessions_max), 0, 1000000, nullptr, "0",
     nullptr},
    {"kpmo", "req_mem_max", SD_KEY_SIZE, F(req_mem_max), 2 * i64(SD_RECV_BUF_INIT), k_i64, nullptr,
     "1G", nullptr},
    {"kpmo", "lock_wait_timeout", SD_KEY_SEC, F(lock_wait), 1, 86400, nullptr, "30", nullptr},
    {"kpmo", "stop_timeout", SD_KEY_SEC, F(stop_timeout), 1, 3600, nullptr, "10", nullptr},
    {"kpmo", "rename_walk_max", SD_KEY_NUM, F(rename_walk_max), 1, 0x40000000, nullptr, "100000",
     nullptr},
    {"kpmo", "login_fails_max", SD_KEY_NUM, F(login_fails_max), 1, 1000, nullptr, "3", nullptr},
    {"kpmo", "login_fail_delay_ms", SD_KEY_NUM, F(login_fail_delay), 0, 60000, nullptr, "300",
     nullptr},
    {"kpmo", "rsync_block_max", SD_KEY_NUM, F(rsync_block_max), 64, SD_RSYNC_BLOCK_MAX_DEF, nullptr,
     "1048576", nullptr},
    {"kpmo", "rsync_queue_max", SD_KEY_NUM, F(rsync_queue_max), 0x10000, 0x40000000, nullptr,
     "16777216", nullptr},
    {"kpmo", "rsync_sig_max", SD_KEY_SIZE, F(rsync_sig_max), 0x1000, k_i64, nullptr, "256M",
     nullptr},
    {"kpmo", "rsync_threads", SD_KEY_NUM, F(rsync_threads), 1, 64, nullptr, "4",
     "1: a signature is read by its job alone"},

    {"login", "login_file", SD_KEY_TEXT, F(login_file), 0, 0, nullptr, "", nullptr},
    {"login", "login_file_size", SD_KEY_SIZE, F(login_file_size), 0, k_u32, nullptr, "2M", nullptr},
    {"login", "login_fail_count", SD_KEY_NUM, F(login_fail_count), INT32_MIN, INT32_MAX,
     fix_not_negative, "5", "0 or less: no blocking"},
    {"login", "login_fail_wait_m", SD_KEY_NUM, F(login_fail_wait_m), INT32_MIN, INT32_MAX,
     fix_at_least_1, "60", "minutes; below 1 counts as 1"},
    {"login", "login_guess_interval_ms", SD_KEY_NUM, F(login_guess_interval), 1, 60000, nullptr,
     "1000", "a host past login_fail_count gets one login a turn"},
    {"login", "login_guess_queue", SD_KEY_NUM, F(login_guess_queue), 1, 1000, nullptr, "4",
     "logins that may wait for their turn; more are closed"},
    {"login", "login_fail_rate", SD_KEY_NUM, F(login_fail_rate), 1, 1000000, nullptr, "60",
     "failures a minute of all hosts that slow every unknown host"},

    {"debug", "shell_server_port", SD_KEY_PORT, D(shell_server_port), 0, 65535, nullptr, "0",
     k_port_hint},
    {"debug", "shell_server_addr", SD_KEY_ADDRS, D(shell_server_addr), 0, 0, nullptr, "", nullptr},
    {"debug", "shell_server_secret", SD_KEY_SECRET, D(shell_server_secret), 0, 0, nullptr, "",
     nullptr},
    {"debug", "shell_auth_timeout", SD_KEY_NUM, D(shell_auth_timeout), 0, 3600000, nullptr, "0",
     "ms"},
    {"debug", "shell_reply_timeout", SD_KEY_NUM, D(shell_reply_timeout), 0, 86400000, nullptr, "0",
     "ms"},
    {"debug", "debug_pipe_name", SD_KEY_TEXT, D(debug_pipe_name), 0, 0, nullptr, "", nullptr},
    {"debug", "http_server_port", SD_KEY_PORT, D(http_server_port), 0, 65535, nullptr, "0",
     k_port_hint},
    {"debug", "http_server_addr", SD_KEY_ADDRS, D(http_server_addr), 0, 0, nullptr, "", nullptr},
    {"debug", "http_remote_basic", SD_KEY_BOOL, D(http_remote_basic), 0, 1, nullptr, "0", nullptr},
    {"debug", "http_line_max", SD_KEY_NUM, D(http_line_max), 0, 0x100000, nullptr, "0", "bytes"},
    {"debug", "http_head_max", SD_KEY_NUM, D(http_head_max), 0, 0x1000000, nullptr, "0", "bytes"},
    {"debug", "http_header_count", SD_KEY_NUM, D(http_header_count), 0, 10000, nullptr, "0",
     nullptr},
    {"debug", "http_first_byte_timeout", SD_KEY_NUM, D(http_first_byte_timeout), 0, 3600000,
     nullptr, "0", "ms"},
    {"debug", "http_piece_timeout", SD_KEY_NUM, D(http_piece_timeout), 0, 3600000, nullptr, "0",
     "ms"},
    {"debug", "http_request_timeout", SD_KEY_NUM, D(http_request_timeout), 0, 3600000, nullptr, "0",
     "ms"},
    {"debug", "http_max_clients", SD_KEY_NUM, D(http_max_clients), 0, 100000, nullptr, "0",
     nullptr},
    {"debug", "http_log_lines", SD_KEY_NUM, D(http_log_lines), 0, 20000, nullptr, "0", "lines"},
    {"debug", "panic_dump_dir", SD_KEY_TEXT, D(panic_dump_dir), 0, 0, nullptr, "", nullptr},

    // Read by the logger's set-up; checked and named here.
    {"log", "level", SD_KEY_LEVEL, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "file", SD_KEY_TEXT, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "file_size", SD_KEY_SIZE, NONE, 2048, k_u32, nullptr, "", "bytes, at least 2048"},
    {"log", "max_num_file", SD_KEY_NUM, NONE, 0, 10000, nullptr, "", nullptr},
    {"log", "file_dir", SD_KEY_TEXT, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "file_mode", SD_KEY_TEXT, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "syslog", SD_KEY_TEXT, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "bsvlog", SD_KEY_TEXT, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "bsv_key", SD_KEY_SECRET, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "key", SD_KEY_SECRET, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "flags", SD_KEY_TEXT, NONE, 0, 0, nullptr, "", nullptr},
    {"log", "debug", SD_KEY_BOOL, NONE, 0, 1, nullptr, "", nullptr},
};

#undef F
#undef D
#undef NONE

constexpr size_t k_nrows = sizeof(k_init) / sizeof(k_init[0]);

// Keys whose 0 stands for a fixed number of the part that reads them (0
// turns nothing off there): the reader stores the number, so that a dump
// shows what is in effect, and the hint names it.
struct zero_is_t {
    const char *key;
    u32 value;
};
const zero_is_t k_zero_is[] = {
    {"max_clients", SD_MAX_CLIENTS_DEF},
    {"max_user_sessions", SD_USER_SESSIONS_DEF},
    {"shell_auth_timeout", DBGSH_AUTH_WAIT_MS},
    {"shell_reply_timeout", DBGSH_TIMEOUT_DEF},
    {"http_line_max", HTTPD_LINE_MAX_DEF},
    {"http_head_max", HTTPD_HEAD_MAX_DEF},
    {"http_header_count", HTTPD_HEADER_COUNT_DEF},
    {"http_first_byte_timeout", HTTPD_FIRST_BYTE_MS_DEF},
    {"http_piece_timeout", HTTPD_PIECE_MS_DEF},
    {"http_request_timeout", HTTPD_REQUEST_MS_DEF},
    {"http_max_clients", SOCK_SRV_MAX_CONNS_DEF},
    {"http_log_lines", DBG_HTTP_LOG_KEEP_DEF},
};

const std::vector<sd_conf_key_t> &rows()
{
    // The hints that name a number; never freed, as the table.
    static std::deque<std::string> *hints = new std::deque<std::string>;
    static const std::vector<sd_conf_key_t> t = [] {
        std::vector<sd_conf_key_t> v;
        v.reserve(k_nrows);
        for (const row_init_t &i : k_init) {
            sd_conf_key_t r{i.section, i.key, u8(i.kind), i.width, i.off, i.lo,
                            i.hi,      i.fix, i.def,      i.hint,  0};
            for (const zero_is_t &z : k_zero_is) {
                if (strcmp(z.key, i.key) != 0)
                    continue;
                r.zero_is = z.value;
                hints->push_back((i.hint ? std::string(i.hint) + "; " : std::string()) +
                                 "0: " + std::to_string(z.value));
                r.hint = hints->back().c_str();
            }
            v.push_back(r);
        }
        return v;
    }();
    return t;
}

// The keys of a user file, in every section (a user each).
const sd_conf_key_t k_user_rows[] = {
    {"", "passwd", SD_KEY_SECRET, 0, 0, 0, 0, nullptr, "", nullptr, 0},
    {"", "path_allow_rule", SD_KEY_TEXT, 0, 0, 0, 0, nullptr, "", nullptr, 0},
    {"", "path_deny_rule", SD_KEY_TEXT, 0, 0, 0, 0, nullptr, "", nullptr, 0},
    {"", "path_rule_debug_enable", SD_KEY_BOOL, 0, 0, 0, 1, nullptr, "", nullptr, 0},
    {"", "lsblk_enable", SD_KEY_BOOL, 0, 0, 0, 1, nullptr, "", nullptr, 0},
    {"", "shell_enable", SD_KEY_BOOL, 0, 0, 0, 1, nullptr, "", nullptr, 0},
    {"", "write_enable", SD_KEY_BOOL, 0, 0, 0, 1, nullptr, "", nullptr, 0},
    {"", "trace_file_access_enable", SD_KEY_BOOL, 0, 0, 0, 1, nullptr, "", nullptr, 0},
    {"", "upload_max_rate", SD_KEY_SIZE, 0, 0, 0, k_u32, nullptr, "", "bytes per second", 0},
    {"", "download_max_rate", SD_KEY_SIZE, 0, 0, 0, k_u32, nullptr, "", "bytes per second", 0},
};

// Sections whose keys are the "log" rows.
bool is_log_section(std::string_view s)
{
    return s == "log" || (s.size() > 4 && s.substr(0, 4) == "log_");
}

std::string_view row_section(std::string_view s)
{
    return is_log_section(s) ? std::string_view("log") : s;
}

bool known_section(std::string_view s)
{
    if (is_log_section(s))
        return true;
    for (const sd_conf_key_t &r : rows())
        if (s == r.section)
            return true;
    return false;
}

// A decimal whole number, nothing else.
bool parse_num(const char *v, i64 *out)
{
    const char *p = v;
    if (*p == '+' || *p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p != '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    const long long n = strtoll(v, &end, 10);
    if (errno == ERANGE || end != p)
        return false;
    *out = n;
    return true;
}

// Digits, an optional fraction, at most two unit letters.
bool parse_size(const char *v, i64 *out)
{
    const char *p = v;
    if (*p < '0' || *p > '9')
        return false;
    while ((*p >= '0' && *p <= '9') || *p == '.')
        p++;
    const size_t letters = strlen(p);
    for (const char *q = p; *q; q++)
        if (!((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z')))
            return false;
    if (letters > 2 || std::count(v, p, '.') > 1)
        return false;
    const u64 n = str_parse_size(v);
    // 0 is the parser's failure too: only a text of zeros means it.
    if (n == 0 && strspn(v, "0.") != size_t(p - v))
        return false;
    if (n > u64(INT64_MAX))
        return false;
    *out = i64(n);
    return true;
}

bool is_log_row(const sd_conf_key_t &r)
{
    return strcmp(r.section, "log") == 0;
}

// The [log] values the file gave, by row, for the dump: the logger keeps
// no copy of most of them.
std::mutex g_log_mu;
std::vector<std::pair<const sd_conf_key_t *, std::string>> g_log_given;

void log_given_clear()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_given.clear();
}

void log_given_set(const sd_conf_key_t &r, const char *v)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_given.emplace_back(&r, v);
}

std::string log_given(const char *key)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    for (const auto &[r, v] : g_log_given)
        if (strcmp(r->key, key) == 0)
            return v;
    return "";
}

std::atomic<sd_conf_bound_port_fn> g_bound_port{nullptr};
std::atomic<sd_conf_port_setting_fn> g_port_setting{nullptr};

bool is_level_name(std::string_view v)
{
    std::string_view names = LOG_LEVEL_NAMES;
    while (!names.empty()) {
        const size_t bar = names.find('|');
        if (names.substr(0, bar) == v)
            return true;
        names = bar == std::string_view::npos ? std::string_view() : names.substr(bar + 1);
    }
    return false;
}

std::string shown(const char *v)
{
    std::string s = "\"";
    s += std::string_view(v).substr(0, 64);
    return s + "\"";
}

// The cause of a bad value and the hint, or "" when the value is good; the
// number the value stands for into *num.
std::string judge(const sd_conf_key_t &r, const char *v, i64 *num)
{
    *num = 0;
    // The logger takes an empty value as one not given.
    if (is_log_row(r) && v[0] == '\0')
        return "";
    if (is_log_row(r) && strcmp(r.key, "file_mode") == 0 && strcmp(v, "a") != 0 &&
        strcmp(v, "w") != 0)
        return shown(v) + " is not a file mode; a (append) or w (empty the file at each serving "
                          "start)";
    std::string cause;
    std::string hint = r.hint ? r.hint : "";
    const auto range = [&r](const char *unit) {
        return std::string(unit) + " from " + std::to_string(r.lo) + " to " + std::to_string(r.hi);
    };
    switch (r.kind) {
    case SD_KEY_PORT:
    case SD_KEY_NUM:
    case SD_KEY_SEC:
        if (!parse_num(v, num))
            cause = shown(v) + " is not a whole number";
        else if (*num < r.lo || *num > r.hi)
            cause = std::to_string(*num) + " is out of range";
        if (!cause.empty() && hint.empty())
            hint = range(r.kind == SD_KEY_SEC ? "seconds" : "a number");
        else if (!cause.empty() && r.kind != SD_KEY_PORT)
            hint = range(r.kind == SD_KEY_SEC ? "seconds" : "a number") + " (" + hint + ")";
        break;
    case SD_KEY_SIZE:
        if (!parse_size(v, num))
            cause = shown(v) + " is not a size";
        else if (*num < r.lo || *num > r.hi)
            cause = std::string(v) + " is out of range";
        if (!cause.empty())
            hint = "a byte count from " + std::to_string(r.lo) + " to " + std::to_string(r.hi) +
                   ", optionally with K, M or G" + (r.hint ? std::string(" (") + r.hint + ")" : "");
        break;
    case SD_KEY_BOOL: {
        const int b = strlen(v) <= 15 ? str_bool_parse(v) : -1;
        if (b < 0)
            cause = shown(v) + " is not a yes or no";
        hint = "write 1 or 0 (yes or no, on or off)";
        *num = b > 0;
        break;
    }
    case SD_KEY_LEVEL:
        // The logger's own lookup complains on standard error.
        if (!is_level_name(v))
            cause = shown(v) + " is not a log level";
        hint = "one of verb, dbg, info, noti, warn, err, crit";
        break;
    case SD_KEY_STARTUPS: {
        sd_srv_conf_t probe{};
        if (sd_conf_parse_startups(v, &probe) != 0)
            cause = shown(v) + " is not start:rate:full";
        hint = "three numbers such as 64:30:256 (rate at most 100, start not above full, each "
               "at most " +
               std::to_string(SD_STARTUPS_MAX) + "), or one number";
        break;
    }
    default:
        break;
    }
    if (cause.empty())
        return cause;
    return cause + "; " + hint;
}

void report(const char *file, u32 line, const sd_conf_key_t &r, const std::string &why)
{
    if (line != 0)
        LOGE("%s:%u: %s: %s\n", file, line, r.key, why.c_str());
    else
        LOGE("%s: [%s] %s: %s\n", file, r.section, r.key, why.c_str());
}

template <typename T> void put(void *field, i64 v)
{
    T t = T(v);
    memcpy(field, &t, sizeof(t));
}

void store_num(sd_srv_conf_t *s, const sd_conf_key_t &r, i64 v)
{
    if (v == 0 && r.zero_is != 0)
        v = r.zero_is;
    if (r.fix)
        v = r.fix(v);
    if (r.kind == SD_KEY_SEC)
        v *= 1000;
    void *field = reinterpret_cast<char *>(s) + r.off;
    switch (r.width) {
    case 1:
        put<u8>(field, v);
        break;
    case 4:
        put<u32>(field, v);
        break;
    case 8:
        put<u64>(field, v);
        break;
    default:
        break;
    }
}

bool store_text(sd_srv_conf_t *s, const sd_conf_key_t &r, const char *v)
{
    char **field = reinterpret_cast<char **>(reinterpret_cast<char *>(s) + r.off);
    char *copy = os_strdup(v);
    if (copy == nullptr) {
        LOGE("no memory for [%s] %s\n", r.section, r.key);
        return false;
    }
    if (r.kind == SD_KEY_SECRET)
        str_wipe(*field);
    os_free(*field);
    *field = copy;
    return true;
}

bool is_text(u8 kind)
{
    return kind == SD_KEY_TEXT || kind == SD_KEY_ADDRS || kind == SD_KEY_SECRET;
}

// Edits from a to b, two swapped neighbours counting as one.
size_t distance(std::string_view a, std::string_view b)
{
    const size_t w = b.size() + 1;
    std::vector<size_t> d((a.size() + 1) * w);
    for (size_t i = 0; i <= a.size(); i++)
        d[i * w] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0u : 1u;
            size_t v = std::min(
                {d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1, d[(i - 1) * w + j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, d[(i - 2) * w + j - 2] + 1);
            d[i * w + j] = v;
        }
    }
    return d[a.size() * w + b.size()];
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = char(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits from a typed name to a known one, letter case aside: a name typed
// in capitals is as near as one typed right.
size_t name_distance(std::string_view typed, std::string_view known)
{
    return distance(lower(typed), lower(known));
}

// Close enough to be a slip of the fingers.
bool near(std::string_view typed, size_t d)
{
    return d <= (typed.size() <= 4 ? 1u : typed.size() <= 10 ? 2u : 3u);
}

// The row of rows whose key is nearest to key, when it is near enough; a
// tie goes to the row prefer(row) likes. NULL when none is near.
template <typename Rows, typename Prefer>
const sd_conf_key_t *nearest_row(const Rows &rows, std::string_view key, Prefer prefer)
{
    const sd_conf_key_t *best = nullptr;
    size_t best_d = SIZE_MAX;
    for (const sd_conf_key_t &r : rows) {
        const size_t d = name_distance(key, r.key);
        if (d < best_d || (d == best_d && best && prefer(r))) {
            best = &r;
            best_d = d;
        }
    }
    return best != nullptr && near(key, best_d) ? best : nullptr;
}

// The nearest known key for a key of section sec: "key" in the same
// section, "[other] key" elsewhere; "" when none is near.
std::string nearest_key(std::string_view sec, std::string_view key)
{
    // The same section wins a tie.
    const sd_conf_key_t *best = nearest_row(
        rows(), key, [&](const sd_conf_key_t &r) { return row_section(sec) == r.section; });
    if (best == nullptr)
        return "";
    if (row_section(sec) == best->section)
        return best->key;
    return std::string("[") + best->section + "] " + best->key;
}

// The nearest key of a user file, or "" when none is near.
std::string nearest_user_key(std::string_view key)
{
    const sd_conf_key_t *best =
        nearest_row(k_user_rows, key, [](const sd_conf_key_t &) { return false; });
    return best != nullptr ? best->key : "";
}

std::string nearest_section(std::string_view sec)
{
    std::string best;
    size_t best_d = SIZE_MAX;
    for (const sd_conf_key_t &r : rows()) {
        const size_t d = name_distance(sec, r.section);
        if (d < best_d) {
            best = r.section;
            best_d = d;
        }
    }
    return near(sec, best_d) ? best : "";
}

// Faults of a file, each "<file>:<line>: <where>: <cause>; <hint>", logged in
// the order of its lines.
struct faults_t {
    std::vector<std::pair<u32, std::string>> list;

    void add(const char *file, u32 line, const std::string &where, const std::string &why)
    {
        list.emplace_back(line, std::string(file) + ":" + std::to_string(line) + ": " + where +
                                    ": " + why);
    }

    u32 log()
    {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[line, text] : list)
            LOGE("%s\n", text.c_str());
        return u32(list.size());
    }
};

// "[section] key", "[section]" or "key", as the faults name a place.
std::string place(std::string_view sec, std::string_view key)
{
    std::string p;
    if (!sec.empty())
        p = "[" + std::string(sec) + "]";
    if (!sec.empty() && !key.empty())
        p += " ";
    return p + std::string(key);
}

// A setting of a known section: its name is one of the section's keys, and
// the file gives it once.
void check_key(conf_t *c, const char *file, const char *sec, const char *key, faults_t *out)
{
    const u32 line = conf_get_line(c, sec, key);
    if (sec[0] == '\0') {
        const std::string near_key = nearest_key("", key);
        const size_t cut = near_key.find("] ");
        std::string hint = "move it into its section, or remove it";
        if (cut != std::string::npos && near_key.substr(cut + 2) == key)
            hint = "move it into " + near_key.substr(0, cut + 1);
        else if (cut != std::string::npos)
            hint = "move it into its section; did you mean " + near_key + "?";
        out->add(file, line, key, "stands above every [section] and is not read; " + hint);
        return;
    }
    if (sd_conf_key_find(std::string(row_section(sec)).c_str(), key) == nullptr) {
        const std::string near_key = nearest_key(sec, key);
        out->add(file, line, place(sec, key),
                 "unknown key of [" + std::string(sec) + "]; " +
                     (near_key.empty() ? std::string("remove it or correct its name")
                                       : "did you mean " + near_key + "?"));
        return;
    }
    if (const u32 first = conf_get_first_line(c, sec, key); first != 0)
        out->add(file, line, place(sec, key),
                 "given twice in this section (first on line " + std::to_string(first) +
                     "), and only this one would count; keep the one you mean");
}

// A value as the file reader takes it back: quoted where a comment sign,
// outer blanks or a leading quote would change it; '' when empty.
std::string ini_value(const char *v)
{
    if (v == nullptr || v[0] == '\0')
        return "''";
    const int quote = iniparser_value_quote(v);
    // No quote keeps it (both kinds inside): as it stands, as the writer does.
    if (quote <= 0)
        return v;
    return std::string(1, char(quote)) + v + char(quote);
}

// The logger's URL of an output (without credentials), from its own dump.
std::string log_url(const char *dump, const char *name)
{
    if (dump == nullptr)
        return "";
    const std::string want = std::string(name) + "=";
    std::string_view rest(dump);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.substr(0, want.size()) != want)
            continue;
        line.remove_prefix(want.size());
        if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'')
            line = line.substr(1, line.size() - 2);
        return std::string(line);
    }
    return "";
}

std::string hidden_url(const std::string &url)
{
    if (url.empty())
        return url;
    url_text_t out = "";
    url_hide_key_fmt(url.c_str(), out);
    return out;
}

// The logger's value of a [log] setting the file leaves out ("" for one
// whose empty value is what is in effect: no folder, no receiver).
std::string log_in_effect(std::string_view key, const log_conf_t &lc, const log_file_conf_t &fc)
{
    if (key == "file_size")
        return std::to_string(fc.max_size);
    if (key == "file_mode")
        return fc.mode;
    if (key == "max_num_file")
        return "0";
    if (key == "flags") {
        // Colour is the terminal's choice, made at every start, not a setting.
        char tags[128];
        return log_flags_2_str(lc.flags | LOG_PF_COLOUR, tags, sizeof(tags));
    }
    if (key == "debug")
        return log_dbg_get() ? "1" : "0";
    return "";
}

// Every [log] key but the secrets: the level and the outputs the logger
// runs now (the command line may have chosen them), the rest as the file
// gave them, and for a key it leaves out the value in effect. A file's name
// is shown as it was given, variables and all: a start from the dump makes
// its names as this one did.
int dump_log(str_buf_t *b)
{
    log_conf_t lc{};
    (void)log_get_conf(nullptr, &lc);
    log_file_conf_t fc{};
    (void)log_file_get_conf(nullptr, &fc);
    pl_unique<char, os_free> d(log_conf_dump(nullptr));
    int rc = str_buf_printf(b, "[log]\n");
    for (const sd_conf_key_t &r : rows()) {
        if (!is_log_row(r) || r.kind == SD_KEY_SECRET)
            continue;
        const std::string_view key = r.key;
        std::string v = log_given(r.key);
        if (key == "level") {
            v = log_get_level_str(nullptr);
        } else if (key == "file") {
            if (lc.file_on && fc.name[0] != '\0')
                v = fc.name;
            // Options after '?' may carry the file's key.
            v = v.substr(0, v.find('?'));
        } else if (key == "syslog" || key == "bsvlog") {
            const std::string now =
                log_url(d.get(), r.key[0] == 's' ? "log_syslog_url" : "log_bsvlog_url");
            v = now.empty() ? hidden_url(v) : now;
        } else if (v.empty()) {
            v = log_in_effect(key, lc, fc);
        }
        rc |= str_buf_printf(b, "%s=%s\n", r.key, ini_value(v.c_str()).c_str());
    }
    return rc;
}

template <typename T> i64 get(const void *field)
{
    T t;
    memcpy(&t, field, sizeof(t));
    return i64(t);
}

// The descriptor budgets follow the descriptor limit where the setting is 0,
// and are held below a part of it: the number in use, for the dump to show
// beside the setting as a comment the reader drops (the setting itself
// reads back as it is). "" where the setting is the number in use.
std::string fds_in_use(const sd_srv_conf_t *s, std::string_view key, i64 v)
{
    const u32 limit = sd_fd_limit();
    const std::string of = " (descriptor limit " + std::to_string(limit) + ")";
    if (key == "fd_reserve" || key == "fd_admin_reserve") {
        const u32 n = key == "fd_reserve" ? sd_fd_reserve(s, limit) : sd_fd_admin_reserve(s, limit);
        return i64(n) == v ? "" : "in use: " + std::to_string(n) + of;
    }
    if (key != "max_user_handles")
        return "";
    const u32 admin = sd_user_handles_max(s, 1);
    const u32 other = sd_user_handles_max(s, 0);
    if (admin == other)
        return i64(admin) == v ? "" : "in use: " + std::to_string(admin) + of;
    return "in use: " + std::to_string(admin) + " for a user with the shell right, " +
           std::to_string(other) + " for others" + of;
}

int dump_row(const sd_srv_conf_t *s, const sd_conf_key_t &r, str_buf_t *b)
{
    const char *field = reinterpret_cast<const char *>(s) + r.off;
    if (r.kind == SD_KEY_STARTUPS)
        return str_buf_printf(b, "%s=%u:%u:%u\n", r.key, s->startups_begin, s->startups_rate,
                              s->startups_full);
    if (r.width == 0 || r.kind == SD_KEY_SECRET)
        return 0;
    if (is_text(r.kind)) {
        const char *v = *reinterpret_cast<char *const *>(field);
        return str_buf_printf(b, "%s=%s\n", r.key, ini_value(v).c_str());
    }
    i64 v = r.width == 1 ? get<u8>(field) : r.width == 4 ? get<u32>(field) : get<u64>(field);
    if (r.kind == SD_KEY_SEC)
        v /= 1000;
    u32 setting = 0;
    const sd_conf_port_setting_fn apart = g_port_setting.load();
    if (r.kind == SD_KEY_PORT && apart != nullptr && apart(r.section, r.key, &setting) != 0)
        v = setting;
    // A port the system picked: the setting, and beside it, as a comment
    // the reader drops, the port it is.
    const sd_conf_bound_port_fn bound = g_bound_port.load();
    if (r.kind == SD_KEY_PORT && v == SD_PORT_ANY && bound != nullptr)
        if (const u32 port = bound(r.section, r.key))
            return str_buf_printf(b, "%s=%lld  # bound to %u\n", r.key, static_cast<long long>(v),
                                  port);
    if (const std::string used = fds_in_use(s, r.key, v); !used.empty())
        return str_buf_printf(b, "%s=%lld  # %s\n", r.key, static_cast<long long>(v), used.c_str());
    return str_buf_printf(b, "%s=%lld\n", r.key, static_cast<long long>(v));
}

} // namespace

void sd_conf_set_bound_port_fn(sd_conf_bound_port_fn fn)
{
    g_bound_port.store(fn);
}

void sd_conf_set_port_setting_fn(sd_conf_port_setting_fn fn)
{
    g_port_setting.store(fn);
}

const char *sd_conf_key_unit(const sd_conf_key_t *r)
{
    if (r == nullptr)
        return nullptr;
    if (r->kind == SD_KEY_SEC)
        return "s";
    if (r->kind == SD_KEY_SIZE)
        return "bytes";
    if (r->kind != SD_KEY_NUM || r->hint == nullptr)
        return nullptr;
    // A number's hint starts with its unit when it has one.
    static const char *const k_units[] = {"ms", "bytes", "lines", "minutes", "seconds"};
    const std::string_view hint(r->hint);
    for (const char *u : k_units) {
        const std::string_view w(u);
        if (hint.substr(0, w.size()) == w &&
            (hint.size() == w.size() || hint[w.size()] == ';' || hint[w.size()] == ' '))
            return w == "seconds" ? "s" : u;
    }
    return nullptr;
}

const sd_conf_key_t *sd_conf_key_find(const char *section, const char *key)
{
    if (section == nullptr || key == nullptr)
        return nullptr;
    for (const sd_conf_key_t &r : rows())
        if (strcmp(r.section, section) == 0 && strcmp(r.key, key) == 0)
            return &r;
    return nullptr;
}

int sd_conf_key_judge(const sd_conf_key_t *r, const char *value, char *buf, u32 size)
{
    i64 n = 0;
    return sd_conf_key_judge_num(r, value, &n, buf, size);
}

int sd_conf_key_judge_num(const sd_conf_key_t *r, const char *value, i64 *num, char *buf, u32 size)
{
    if (r == nullptr || value == nullptr || num == nullptr || buf == nullptr || size == 0)
        return 0;
    const std::string why = judge(*r, value, num);
    snprintf(buf, size, "%s", why.c_str());
    return why.empty() ? 1 : 0;
}

u32 sd_conf_keys_read(sd_srv_conf_t *s, conf_t *c, const char *file)
{
    u32 errors = 0;
    log_given_clear();
    for (const sd_conf_key_t &r : rows()) {
        const char *v = conf_get(c, r.section, r.key, CONF_NOT_EXIST_VAL);
        const bool missing = v == nullptr || strcmp(v, CONF_NOT_EXIST_VAL) == 0;
        // The logger reads its own keys; only what is there is checked.
        if (missing && r.width == 0 && r.kind != SD_KEY_STARTUPS)
            continue;
        if (missing)
            v = r.def;
        i64 n = 0;
        const std::string why = judge(r, v, &n);
        if (!why.empty()) {
            report(file, conf_get_line(c, r.section, r.key), r, why);
            errors++;
            continue;
        }
        if (r.kind == SD_KEY_STARTUPS)
            (void)sd_conf_parse_startups(v, s);
        else if (r.width == 0 && !missing && r.kind != SD_KEY_SECRET)
            log_given_set(r, v);
        else if (r.width == 0)
            continue;
        else if (is_text(r.kind))
            (void)store_text(s, r, v);
        else
            store_num(s, r, n);
    }
    return errors;
}

int sd_conf_keys_defaults(sd_srv_conf_t *s)
{
    int rc = 0;
    log_given_clear();
    for (const sd_conf_key_t &r : rows()) {
        i64 n = 0;
        if (r.kind == SD_KEY_STARTUPS)
            rc |= sd_conf_parse_startups(r.def, s);
        else if (r.width == 0 || !judge(r, r.def, &n).empty())
            continue;
        else if (is_text(r.kind))
            rc |= store_text(s, r, r.def) ? 0 : -1;
        else
            store_num(s, r, n);
    }
    return rc == 0 ? 0 : -1;
}

u32 sd_conf_keys_check_names(conf_t *c, const char *file)
{
    faults_t faults;
    const conf_line_fault_t *lines = nullptr;
    const u32 nlines = conf_get_line_faults(c, &lines);
    for (u32 i = 0; i < nlines; i++) {
        const conf_line_fault_t &f = lines[i];
        char text[1024];
        sd_conf_line_fault_text(&f, file, 0, text, sizeof(text));
        // A section the daemon does not read may follow rules of its own.
        if ((f.kind == CONF_FAULT_SYNTAX || f.kind == CONF_FAULT_COMMENT_CONTINUED ||
             f.kind == CONF_FAULT_VALUE_CONTINUED) &&
            f.section[0] != '\0' && !known_section(f.section)) {
            if (f.kind == CONF_FAULT_SYNTAX)
                LOGW("%s:%u: not a [section], a key = value line or a comment: ignored\n", file,
                     f.line);
            else
                LOGW("%s\n", text);
            continue;
        }
        faults.list.emplace_back(f.line, text);
    }
    vector_ptr top(conf_get_keys(c, ""));
    for (u32 i = 0; top && i < top->count; i++)
        check_key(c, file, "", top->items[i], &faults);
    vector_ptr secs(conf_get_sections(c));
    for (u32 i = 0; secs && i < secs->count; i++) {
        const char *sec = secs->items[i];
        if (!known_section(sec)) {
            const u32 line = conf_get_line(c, sec, nullptr);
            const std::string near_sec = nearest_section(sec);
            if (near_sec.empty())
                LOGW("%s:%u: [%s]: unknown section: not read\n", file, line, sec);
            else
                LOGW("%s:%u: [%s]: unknown section, did you mean [%s]?\n", file, line, sec,
                     near_sec.c_str());
            continue;
        }
        vector_ptr keys(conf_get_keys(c, sec));
        for (u32 j = 0; keys && j < keys->count; j++)
            check_key(c, file, sec, keys->items[j], &faults);
    }
    return faults.log();
}

void sd_conf_line_fault_text(const conf_line_fault_t *f, const char *file, int users, char *buf,
                             u32 size)
{
    if (buf == nullptr || size == 0)
        return;
    buf[0] = '\0';
    if (f == nullptr || file == nullptr)
        return;
    const std::string_view sec = f->section != nullptr ? f->section : "";
    const std::string_view word = f->word != nullptr ? f->word : "";
    const std::string_view joined = f->joined != nullptr ? f->joined : "";
    // Only a key's name is shown: a line may hold a password alone.
    const auto known = [&](std::string_view w) {
        if (w.empty())
            return false;
        if (users) {
            for (const sd_conf_key_t &u : k_user_rows)
                if (w == u.key)
                    return true;
            return false;
        }
        return sd_conf_key_find(std::string(row_section(sec)).c_str(), std::string(w).c_str()) !=
               nullptr;
    };
    std::string where;
    std::string why;
    switch (f->kind) {
    case CONF_FAULT_COMMENT_CONTINUED:
        where = place(sec, "");
        why = "a comment that ends in a backslash takes in the next line" +
              (known(joined) ? ", the setting " + std::string(joined) : std::string()) +
              ", which is then not read; remove the backslash";
        break;
    case CONF_FAULT_VALUE_CONTINUED:
        where = place(sec, known(word) ? word : std::string_view());
        why = std::string("ends in a backslash, so the setting ") +
              (known(joined) ? std::string(joined) + " " : std::string()) +
              "on the next line is read as part of this line; remove the backslash";
        break;
    case CONF_FAULT_NO_SECTION:
        where = "[]";
        why = std::string("a section header that names no section, and the settings below it "
                          "would belong to none; write the ") +
              (users ? "user's" : "section's") + " name between the brackets";
        break;
    case CONF_FAULT_SECTION_TAB:
        why = std::string("a ") + (users ? "user" : "section") +
              " name that holds a TAB, which no name can hold; write it without one";
        break;
    default: {
        const bool is_key = known(word);
        where = place(sec, is_key ? word : std::string_view());
        why = "not a [section], a key = value line or a comment; " +
              (is_key ? "write it as " + std::string(word) + " = <value>"
                      : std::string("write a setting as key = value, a comment after # or ;"));
        break;
    }
    }
    snprintf(buf, size, "%s:%u: %s%s%s", file, f->line, where.c_str(), where.empty() ? "" : ": ",
             why.c_str());
}

const char *sd_conf_nearest_name(const char *typed, const char *const *names, u32 count)
{
    if (typed == nullptr || names == nullptr)
        return nullptr;
    return pl_nothrow<const char *>(nullptr, [&]() -> const char * {
        const char *best = nullptr;
        size_t best_d = SIZE_MAX;
        for (u32 i = 0; i < count; i++) {
            if (names[i] == nullptr)
                continue;
            const size_t d = name_distance(typed, names[i]);
            if (d < best_d) {
                best = names[i];
                best_d = d;
            }
        }
        return best != nullptr && near(typed, best_d) ? best : nullptr;
    });
}

int sd_conf_user_key_judge(const char *key, const char *value, char *why, u32 size)
{
    if (key == nullptr || why == nullptr || size == 0)
        return 0;
    why[0] = '\0';
    const sd_conf_key_t *r = nullptr;
    for (const sd_conf_key_t &u : k_user_rows)
        if (strcmp(u.key, key) == 0)
            r = &u;
    if (r == nullptr) {
        const std::string near_key = nearest_user_key(key);
        std::string known;
        for (const sd_conf_key_t &u : k_user_rows)
            known += (known.empty() ? "" : ", ") + std::string(u.key);
        snprintf(why, size, "%s",
                 (near_key.empty() ? "unknown key of a user; a user's keys are " + known
                                   : "unknown key of a user; did you mean " + near_key + "?")
                     .c_str());
        return -1;
    }
    i64 n = 0;
    const std::string bad = judge(*r, value != nullptr ? value : "", &n);
    snprintf(why, size, "%s", bad.c_str());
    return bad.empty() ? 1 : 0;
}

int sd_conf_keys_dump(const sd_srv_conf_t *s, str_buf_t *b)
{
    const char *sec = "";
    int rc = 0;
    for (const sd_conf_key_t &r : rows()) {
        if (strcmp(r.section, "log") == 0)
            continue;
        if (strcmp(sec, r.section) != 0) {
            sec = r.section;
            rc |= str_buf_printf(b, "[%s]\n", sec);
        }
        rc |= dump_row(s, r, b);
    }
    rc |= dump_log(b);
    return rc < 0 ? -1 : 0;
}
