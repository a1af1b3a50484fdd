// Server settings: the values a file gives, the user records, the -p dump,
// who may change settings at run time, and readers of the password while a
// change replaces it.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "libdbg/dbghttp.h"
#include "libdbg/dbgsh.h"
#include "libhttpd/httpd.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/rpc/kpmo_rpc.h"
#include "libkpmo/server/sd_server.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpwd/libpwd.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

const char k_ip[] = "10.0.0.5";

class ConfFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(libkpmo_init(), 0);
        reset();
    }
    void TearDown() override
    {
        sd_conf_free(&conf_);
        libkpmo_exit();
    }
    // The defaults again, as before a load.
    void reset() { sd_srv_conf_defaults(&conf_); }

    // Writes the server file (and a user file named in it when users is not
    // empty) and loads it.
    int load(const std::string &kpmo, const std::string &users = "", const std::string &extra = "")
    {
        std::string text = "[kpmo]\n" + kpmo;
        if (!users.empty()) {
            EXPECT_TRUE(kp_test::write_file(dir_ / "users.ini", users));
            text += "user_conf=" + (dir_ / "users.ini") + "\n";
        }
        EXPECT_TRUE(kp_test::write_file(dir_ / "kpmo.ini", text + extra));
        return sd_conf_load(&conf_, (dir_ / "kpmo.ini").c_str());
    }
    int check(const char *user, const char *pw)
    {
        char err[LIBPWD_ERR_SIZE];
        return libpwd_check_user_pwd(conf_.pwd, k_ip, user, pw, err);
    }
    const sd_user_conf_t *record(const char *user)
    {
        return static_cast<const sd_user_conf_t *>(libpwd_user_get_data(conf_.pwd, user));
    }

    kp_test::TempDir dir_{"sdconf"};
    sd_srv_conf_t conf_{};
};

struct file_case {
    const char *what;
    const char *kpmo;
    const char *extra;
    u32 sd_srv_conf_t::*field;
    u32 want;
};

TEST_F(ConfFile, ValuesOfAFile)
{
    const file_case cases[] = {
        {"kpp port", "kpp_server_port=7000\n", "", &sd_srv_conf_t::kpp_server_port, 7000},
        {"kpps off when missing", "kpp_server_port=7000\n", "", &sd_srv_conf_t::kpps_server_port,
         0},
        {"read time-out missing", "kpp_server_port=7000\n", "", &sd_srv_conf_t::read_timeout,
         10000},
        {"idle time-out missing", "kpp_server_port=7000\n", "",
         &sd_srv_conf_t::idle_session_timeout, 600000},
        {"read time-out raised", "read_timeout=2\n", "", &sd_srv_conf_t::read_timeout, 3000},
        {"read time-out in seconds", "read_timeout=20\n", "", &sd_srv_conf_t::read_timeout, 20000},
        {"idle 0 raised", "idle_session_timeout=0\n", "", &sd_srv_conf_t::idle_session_timeout,
         3000},
        {"failures -1: no blocking", "", "[login]\nlogin_fail_count=-1\n",
         &sd_srv_conf_t::login_fail_count, 0},
        {"failures missing", "", "", &sd_srv_conf_t::login_fail_count, 5},
        {"wait 0 raised", "", "[login]\nlogin_fail_wait_m=0\n", &sd_srv_conf_t::login_fail_wait_m,
         1},
        {"guess turn missing", "", "", &sd_srv_conf_t::login_guess_interval, 1000},
        {"guess turn", "", "[login]\nlogin_guess_interval_ms=250\n",
         &sd_srv_conf_t::login_guess_interval, 250},
        {"guess queue missing", "", "", &sd_srv_conf_t::login_guess_queue, 4},
        {"server failure rate missing", "", "", &sd_srv_conf_t::login_fail_rate, 60},
        {"server failure rate", "", "[login]\nlogin_fail_rate=600\n",
         &sd_srv_conf_t::login_fail_rate, 600},
        {"audit size missing", "", "", &sd_srv_conf_t::login_file_size, 0x200000},
        {"audit size with unit", "", "[login]\nlogin_file_size=1m\n",
         &sd_srv_conf_t::login_file_size, 0x100000},
        {"rate with unit", "upload_max_rate=2k\n", "", &sd_srv_conf_t::upload_max_rate, 2048},
        {"no limit keeps the client cap", "max_clients=0\n", "", &sd_srv_conf_t::max_clients,
         SD_MAX_CLIENTS_DEF},
        {"pre-login deadline missing", "", "", &sd_srv_conf_t::login_timeout, 30000},
        {"pre-login deadline in seconds", "login_timeout=5\n", "", &sd_srv_conf_t::login_timeout,
         5000},
        {"backlog missing", "", "", &sd_srv_conf_t::listen_backlog, 511},
        {"backlog", "listen_backlog=2048\n", "", &sd_srv_conf_t::listen_backlog, 2048},
        {"startups", "max_startups=10:30:100\n", "", &sd_srv_conf_t::startups_rate, 30},
        {"startups full", "max_startups=10:30:100\n", "", &sd_srv_conf_t::startups_full, 100},
        {"startups hard cap", "max_startups=40\n", "", &sd_srv_conf_t::startups_begin, 40},
        {"per address", "max_startups_per_addr=3\n", "", &sd_srv_conf_t::startups_per_addr, 3},
        {"handles", "max_handles=100\n", "", &sd_srv_conf_t::handles_max, 100},
        {"handles missing", "", "", &sd_srv_conf_t::handles_max, SD_HANDLES_MAX_DEF},
        {"handles per user", "max_user_handles=300\n", "", &sd_srv_conf_t::user_handles_max, 300},
        {"handles per user missing: from the limit", "", "", &sd_srv_conf_t::user_handles_max, 0},
        {"handles per user 0: from the limit", "max_user_handles=0\n", "",
         &sd_srv_conf_t::user_handles_max, 0},
        {"descriptor reserve", "fd_reserve=64\n", "", &sd_srv_conf_t::fd_reserve, 64},
        {"descriptor reserve missing: from the limit", "", "", &sd_srv_conf_t::fd_reserve, 0},
        {"admins' reserve", "fd_admin_reserve=32\n", "", &sd_srv_conf_t::fd_admin_reserve, 32},
        {"admins' reserve missing: from the limit", "", "", &sd_srv_conf_t::fd_admin_reserve, 0},
        {"sessions per user", "max_user_sessions=5\n", "", &sd_srv_conf_t::user_sessions_max, 5},
        {"sessions per user missing: the default", "", "", &sd_srv_conf_t::user_sessions_max,
         SD_USER_SESSIONS_DEF},
        {"lock wait in seconds", "lock_wait_timeout=2\n", "", &sd_srv_conf_t::lock_wait, 2000},
        {"stop bound in seconds", "stop_timeout=4\n", "", &sd_srv_conf_t::stop_timeout, 4000},
        {"rename walk", "rename_walk_max=50\n", "", &sd_srv_conf_t::rename_walk_max, 50},
        {"rename walk missing", "", "", &sd_srv_conf_t::rename_walk_max, SD_RENAME_WALK_MAX_DEF},
        {"failed logins", "login_fails_max=7\n", "", &sd_srv_conf_t::login_fails_max, 7},
        {"failure delay", "login_fail_delay_ms=0\n", "", &sd_srv_conf_t::login_fail_delay, 0},
        {"boolean word", "trace_file_access_enable=yes\n", "",
         &sd_srv_conf_t::trace_file_access_enable, 1},
        {"web console bound", "", "[debug]\nhttp_line_max=4096\n", nullptr, 0},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        ASSERT_EQ(load(c.kpmo, "", c.extra), 0);
        if (c.field != nullptr) {
            EXPECT_EQ(conf_.*c.field, c.want);
        }
    }
    EXPECT_EQ(conf_.debug.http_line_max, 4096u);
    EXPECT_STREQ(conf_.kpps_crt_file, "kpmo.crt");
    EXPECT_STREQ(conf_.kpps_key_file, "kpmo.key");
    EXPECT_EQ(conf_.permit_root_login, 1);
}

TEST_F(ConfFile, NoFileKeepsTheDefaults)
{
    EXPECT_EQ(sd_conf_load(&conf_, (dir_ / "missing.ini").c_str()), -1);
    EXPECT_EQ(conf_.kpp_server_port, SD_KPP_PORT_DEF);
    EXPECT_EQ(conf_.kpps_server_port, SD_KPPS_PORT_DEF);
    EXPECT_EQ(conf_.read_timeout, SD_READ_TIMEOUT_DEF);
    EXPECT_EQ(conf_.permit_root_login, 1);
    EXPECT_EQ(conf_.pwd, nullptr);
}

// Without a file the record holds what a file without the keys gives, the
// listeners' ports excepted: the caps and the login pace are the same.
TEST_F(ConfFile, NoFileDumpsAsAFileWithoutTheKeys)
{
    pl_unique<char, os_free> none(sd_conf_dump(&conf_));
    ASSERT_EQ(load(""), 0);
    pl_unique<char, os_free> empty(sd_conf_dump(&conf_));
    ASSERT_TRUE(none && empty);
    std::string a = none.get(), b = empty.get();
    const std::string head = "# " + (dir_ / "kpmo.ini") + "\n";
    const std::pair<std::string, std::string> edits[] = {
        {"kpp_server_port=6688\n", "kpp_server_port=0\n"},
        {"kpps_server_port=6686\n", "kpps_server_port=0\n"},
        {"# no configuration file: built-in defaults\n", head}};
    for (const auto &[from, to] : edits) {
        const size_t at = a.find(from);
        ASSERT_NE(at, std::string::npos) << from << a;
        a.replace(at, from.size(), to);
    }
    EXPECT_EQ(a, b);
    for (const char *line : {"\nlogin_file_size=2097152\n", "\nlogin_guess_interval_ms=1000\n",
                             "\nlogin_guess_queue=4\n", "\nlogin_fail_rate=60\n",
                             "\nhttp_log_lines=1000\n", "\nshell_reply_timeout=60000\n",
                             "\nshell_auth_timeout=10000\n", "\nmax_user_sessions=64\n"})
        EXPECT_NE(a.find(line), std::string::npos) << line << a;
}

// A 0 in these keys stands for a fixed number of the part that reads them:
// the record holds that number, the one that part itself takes for 0, so
// the dump shows what is in effect and reads back to it.
TEST_F(ConfFile, AZeroThatStandsForANumberIsThatNumber)
{
    httpd_limits_t lim;
    httpdLimitsDefault(&lim);
    dbgcli_set_timeout(0);
    const u32 reply_wait = dbgcli_timeout();
    struct zero_case {
        const char *section, *key;
        u32 sd_debug_conf_t::*field;
        u32 want;
    };
    const zero_case cases[] = {
        {"debug", "shell_auth_timeout", &sd_debug_conf_t::shell_auth_timeout, DBGSH_AUTH_WAIT_MS},
        {"debug", "shell_reply_timeout", &sd_debug_conf_t::shell_reply_timeout, reply_wait},
        {"debug", "http_line_max", &sd_debug_conf_t::http_line_max, lim.line_max},
        {"debug", "http_head_max", &sd_debug_conf_t::http_head_max, lim.head_max},
        {"debug", "http_header_count", &sd_debug_conf_t::http_header_count, lim.header_count},
        {"debug", "http_first_byte_timeout", &sd_debug_conf_t::http_first_byte_timeout,
         lim.first_byte_ms},
        {"debug", "http_piece_timeout", &sd_debug_conf_t::http_piece_timeout, lim.piece_ms},
        {"debug", "http_request_timeout", &sd_debug_conf_t::http_request_timeout, lim.request_ms},
        {"debug", "http_max_clients", &sd_debug_conf_t::http_max_clients, SOCK_SRV_MAX_CONNS_DEF},
        {"debug", "http_log_lines", &sd_debug_conf_t::http_log_lines, DBG_HTTP_LOG_KEEP_DEF},
    };
    for (const bool given : {true, false}) {
        for (const zero_case &c : cases) {
            SCOPED_TRACE(std::string(c.key) + (given ? "=0" : " missing"));
            reset();
            const std::string line = given ? std::string(c.key) + "=0\n" : "";
            ASSERT_EQ(load("", "", "[" + std::string(c.section) + "]\n" + line), 0);
            EXPECT_EQ(conf_.debug.*c.field, c.want);
            pl_unique<char, os_free> d(sd_conf_dump(&conf_));
            ASSERT_TRUE(d);
            const std::string shown = "\n" + std::string(c.key) + "=" + std::to_string(c.want);
            EXPECT_NE(std::string(d.get()).find(shown + "\n"), std::string::npos) << d.get();
        }
        // The server's own caps, read through the functions that apply them.
        reset();
        ASSERT_EQ(load(given ? "max_clients=0\nmax_user_sessions=0\n" : ""), 0);
        EXPECT_EQ(conf_.max_clients, SD_MAX_CLIENTS_DEF);
        EXPECT_EQ(sd_user_sessions_max(&conf_), sd_user_sessions_max(nullptr));
        EXPECT_EQ(conf_.user_sessions_max, sd_user_sessions_max(nullptr));
    }
    dbgcli_set_timeout(0);
}

// A value that does not parse or lies out of its range is one error line
// naming file, line, key, cause and hint, and the file must not be served.
TEST_F(ConfFile, BadValuesStopTheLoad)
{
    const struct {
        const char *kpmo;  // lines of [kpmo], the faulty one on line 3
        const char *extra; // more sections, the faulty key on line 3 of the file
        const char *line;  // what follows "<file>:3: "
    } rows[] = {
        {"max_clients=10\nkpp_server_port=abc\n", "",
         "kpp_server_port: \"abc\" is not a whole number; a port is 1 to 65535; 0 turns it off, 1 "
         "lets the system pick"},
        {"max_clients=10\nkpp_server_port=70000\n", "",
         "kpp_server_port: 70000 is out of range; a port is 1 to 65535; 0 turns it off, 1 lets "
         "the system pick"},
        {"max_clients=10\nread_timeout=-1\n", "",
         "read_timeout: -1 is out of range; seconds from 0 to 86400 (seconds; below 3 counts as "
         "3)"},
        {"max_clients=10\nlogin_timeout=0\n", "",
         "login_timeout: 0 is out of range; seconds from 1 to 3600"},
        {"max_clients=10\nreadonly=maybe\n", "",
         "readonly: \"maybe\" is not a yes or no; write 1 or 0 (yes or no, on or off)"},
        {"max_clients=10\nupload_max_rate=4q\n", "",
         "upload_max_rate: \"4q\" is not a size; a byte count from 0 to 4294967295, optionally "
         "with K, M or G (bytes per second, 0: no limit)"},
        {"max_clients=10\nupload_max_rate=8G\n", "",
         "upload_max_rate: 8G is out of range; a byte count from 0 to 4294967295, optionally with "
         "K, M or G (bytes per second, 0: no limit)"},
        {"max_clients=10\nmax_startups=50:30:10\n", "",
         "max_startups: \"50:30:10\" is not start:rate:full; three numbers such as 64:30:256 "
         "(rate at most 100, start not above full, each at most 1000000), or one number"},
        // Past the cap, signed, or past 32 bits: refused, never wrapped.
        {"max_clients=10\nmax_startups=4294967297\n", "",
         "max_startups: \"4294967297\" is not start:rate:full; three numbers such as 64:30:256 "
         "(rate at most 100, start not above full, each at most 1000000), or one number"},
        {"max_clients=10\nmax_startups=-1\n", "",
         "max_startups: \"-1\" is not start:rate:full; three numbers such as 64:30:256 "
         "(rate at most 100, start not above full, each at most 1000000), or one number"},
        {"max_clients=10\nmax_startups=-5:30:-1\n", "",
         "max_startups: \"-5:30:-1\" is not start:rate:full; three numbers such as 64:30:256 "
         "(rate at most 100, start not above full, each at most 1000000), or one number"},
        {"max_clients=10\nmax_startups=1000001\n", "",
         "max_startups: \"1000001\" is not start:rate:full; three numbers such as 64:30:256 "
         "(rate at most 100, start not above full, each at most 1000000), or one number"},
        {"max_clients=10\nmax_startups_per_addr=0\n", "",
         "max_startups_per_addr: 0 is out of range; a number from 1 to 1048576"},
        {"", "[log]\nlevel=verbose\n",
         "level: \"verbose\" is not a log level; one of verb, dbg, info, noti, warn, err, crit"},
        {"", "[debug]\nshell_server_port=6681x\n",
         "shell_server_port: \"6681x\" is not a whole number; a port is 1 to 65535; 0 turns it "
         "off, 1 lets the system pick"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        reset();
        LogCapture cap;
        EXPECT_EQ(load(r.kpmo, "", r.extra), SD_CONF_BAD_VALUE);
        const std::string want = (dir_ / "kpmo.ini") + ":3: " + r.line + "\n";
        EXPECT_EQ(cap.count(LOG_ERR, "", want), 1u) << cap.dump();
        EXPECT_EQ(cap.count(LOG_ERR, "", ""), 1u) << cap.dump();
    }
}

// Both files are judged as written: a line that is no section, setting or
// comment, a header that names no section, a setting above every section,
// a key a section the daemon reads does not have (with the nearest known
// one), and a key given twice each stop the load, in one line that names the
// file, the line, the section, the key, the cause and a hint, never a text
// that may be a password.
TEST_F(ConfFile, SlipsOfEitherFileStopTheLoad)
{
    const std::string kpmo = dir_ / "kpmo.ini";
    const std::string users = dir_ / "users.ini";
    const std::string never = "not a [section], a key = value line or a comment; ";
    const std::string other = never + "write a setting as key = value, a comment after # or ;";
    const std::string none = "a section header that names no section, and the settings below it "
                             "would belong to none; write the ";
    const std::string twice = "given twice in this section (first on line 2), and only this one "
                              "would count; keep the one you mean";
    const struct {
        bool users; // the slip is in the users file, else in the server file
        std::string text;
        std::string line; // what follows "<file>:"
    } rows[] = {
        {false, "[kpmo]\nkpp_server_port: 5\n",
         "2: [kpmo] kpp_server_port: " + never + "write it as kpp_server_port = <value>"},
        {false, "[kpmo]\nkpp_server_port=1\n  S3cret-alone\n", "3: [kpmo]: " + other},
        {false, "S3cret-alone\n[kpmo]\nkpp_server_port=1\n", "1: " + other},
        {false, "[kpmo]\nkpp_server_port=1\nkpp_server_prot=6688\n",
         "3: [kpmo] kpp_server_prot: unknown key of [kpmo]; did you mean kpp_server_port?"},
        {false, "[kpmo]\nkpp_server_port=1\nshell_server_port=1\n",
         "3: [kpmo] shell_server_port: unknown key of [kpmo]; did you mean [debug] "
         "shell_server_port?"},
        {false, "[kpmo]\nkpp_server_port=1\nfrobnicate=1\n",
         "3: [kpmo] frobnicate: unknown key of [kpmo]; remove it or correct its name"},
        {false, "[kpmo]\nkpp_server_port=1\n[log_audit]\nlevle=dbg\n",
         "4: [log_audit] levle: unknown key of [log_audit]; did you mean level?"},
        {false, "[kpmo]\nkpp_server_port=1\nkpp_server_port=2\n",
         "3: [kpmo] kpp_server_port: " + twice},
        {false,
         "[kpmo]\nkpp_server_port=1\n[debug]\nhttp_server_port=0\n[kpmo]\nkpp_server_port=2\n",
         "6: [kpmo] kpp_server_port: " + twice},
        {false, "[kpmo]\nkpp_server_port=1\n[]\nreadonly=1\n",
         "3: []: " + none + "section's name between the brackets"},
        {false, "[kpmo]\nkpp_server_port=1\n[de\tbug]\nhttp_server_port=1\n",
         "3: a section name that holds a TAB, which no name can hold; write it without one"},
        {false, "kpp_server_port=1\n[kpmo]\nkpps_server_port=1\n",
         "1: kpp_server_port: stands above every [section] and is not read; move it into [kpmo]"},
        {false, "kpp_sever_port=1\n[kpmo]\nkpps_server_port=1\n",
         "1: kpp_sever_port: stands above every [section] and is not read; move it into its "
         "section; did you mean [kpmo] kpp_server_port?"},
        {true, "[alice]\npasswd=alice-pw\npath_deny_rule: *.key\n",
         "3: [alice] path_deny_rule: " + never + "write it as path_deny_rule = <value>"},
        {true, "[alice]\npasswd=alice-pw\n  S3cret-alone\n", "3: [alice]: " + other},
        {true, "[alice]\npasswd=alice-pw\n[]\nshell_enable=1\n",
         "3: []: " + none + "user's name between the brackets"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        reset();
        LogCapture cap;
        if (r.users) {
            ASSERT_TRUE(kp_test::write_file(users, r.text));
            ASSERT_TRUE(kp_test::write_file(kpmo, "[kpmo]\nkpp_server_port=1\nuser=admin\n"
                                                  "passwd=Adm1n-pw\nuser_conf=" +
                                                      users + "\n"));
        } else {
            ASSERT_TRUE(kp_test::write_file(kpmo, r.text));
        }
        EXPECT_EQ(sd_conf_load(&conf_, kpmo.c_str()), SD_CONF_BAD_VALUE);
        EXPECT_EQ(cap.count(LOG_ERR, "", (r.users ? users : kpmo) + ":" + r.line + "\n"), 1u)
            << cap.dump();
        EXPECT_EQ(cap.count(LOG_ERR, "", ""), 1u) << cap.dump();
        EXPECT_EQ(cap.count(LOG_WARN, "", ""), 0u) << cap.dump();
        EXPECT_EQ(cap.dump().find("S3cret"), std::string::npos) << cap.dump();
    }
}

// A section the daemon does not read belongs to another part or another
// build: it is named once with the nearest known section, and its lines
// are not judged.
TEST_F(ConfFile, AnUnknownSectionIsWarnedOf)
{
    LogCapture cap;
    ASSERT_EQ(load("kpp_server_port=7000\n", "", "[kmpo]\nx=1\nx=2\nnot a setting\n"), 0);
    const std::string f = dir_ / "kpmo.ini";
    for (const std::string &line :
         {f + ":3: [kmpo]: unknown section, did you mean [kpmo]?\n",
          f + ":6: not a [section], a key = value line or a comment: ignored\n"})
        EXPECT_EQ(cap.count(LOG_WARN, "", line), 1u) << line << cap.dump();
    EXPECT_EQ(cap.count(LOG_WARN, "", ""), 2u) << cap.dump();
    EXPECT_EQ(cap.count(LOG_ERR, "", ""), 0u) << cap.dump();
    EXPECT_EQ(conf_.kpp_server_port, 7000u);
}

// A file that says who logs in and with which rights is refused when
// others than root and the daemon's user may change it: its group or
// others may write it, or another user owns it. The line names the command
// that mends it; a file others may only read is not refused.
TEST_F(ConfFile, AFileOthersMayChangeStopsTheLoad)
{
    const std::string kpmo = dir_ / "kpmo.ini";
    const std::string users = dir_ / "users.ini";
    const std::string rights = "and with it who logs in and with which rights; make it ";
    const std::string owner = ", who is neither root nor the daemon's user and may change who "
                              "logs in and with which rights; give it to the daemon's user: ";
    const bool root = geteuid() == 0;
    const std::string me = root ? "root" : std::to_string(geteuid());
    const struct {
        bool users; // the users file, else the server file
        mode_t mode;
        bool nobody;      // owned by nobody (65534)
        std::string line; // what follows "<file>: "; "" for none
    } rows[] = {
        {true, 0602, false,
         "mode 0602 lets other users change it, " + rights + "its owner's alone: chmod 600 " +
             users},
        {true, 0620, false,
         "mode 0620 lets other users change it, " + rights + "its owner's alone: chmod 600 " +
             users},
        {true, 0600, true, "owned by nobody (uid 65534)" + owner + "chown " + me + " " + users},
        {false, 0666, false,
         "mode 0666 lets other users change it, " + rights + "its owner's alone: chmod 600 " +
             kpmo},
        {false, 0644, true, "owned by nobody (uid 65534)" + owner + "chown " + me + " " + kpmo},
        {true, 0644, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        if (r.nobody && !root)
            continue; // only root gives a file away
        reset();
        // New files: ours, whoever the last row gave them to.
        unlink(users.c_str());
        unlink(kpmo.c_str());
        ASSERT_TRUE(kp_test::write_file(users, "[alice]\npasswd=alice-pw\n"));
        ASSERT_TRUE(kp_test::write_file(kpmo, "[kpmo]\nkpp_server_port=1\nuser=admin\n"
                                              "passwd=Adm1n-pw\nuser_conf=" +
                                                  users + "\n"));
        const std::string &file = r.users ? users : kpmo;
        ASSERT_EQ(chmod(file.c_str(), r.mode), 0);
        if (r.nobody) {
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        LogCapture cap;
        const int rc = sd_conf_load(&conf_, kpmo.c_str());
        if (r.line.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(cap.count(LOG_ERR, "", ""), 0u) << cap.dump();
            continue;
        }
        EXPECT_EQ(rc, SD_CONF_BAD_VALUE);
        EXPECT_EQ(cap.count(LOG_ERR, "", file + ": " + r.line + "\n"), 1u) << cap.dump();
        EXPECT_EQ(cap.count(LOG_ERR, "", ""), 1u) << cap.dump();
        if (r.users) {
            EXPECT_NE(check("alice", "alice-pw"), LIBPWD_OK);
        }
    }
    // A server file without secrets needs only its write bits closed.
    reset();
    unlink(kpmo.c_str());
    ASSERT_TRUE(kp_test::write_file(kpmo, "[kpmo]\nkpp_server_port=1\n"));
    ASSERT_EQ(chmod(kpmo.c_str(), 0664), 0);
    LogCapture cap;
    EXPECT_EQ(sd_conf_load(&conf_, kpmo.c_str()), SD_CONF_BAD_VALUE);
    EXPECT_EQ(cap.count(LOG_ERR, "",
                        kpmo + ": mode 0664 lets other users change it, " + rights +
                            "writable by its owner alone: chmod go-w " + kpmo + "\n"),
              1u)
        << cap.dump();
}

// The user file is configuration too: a value it cannot honour, or a file
// that is named but cannot be read, stops the load.
TEST_F(ConfFile, UserFileFaultsStopTheLoad)
{
    LogCapture cap;
    EXPECT_EQ(
        load("user=admin\npasswd=Adm1n-pw\n", "[alice]\npasswd=alice-pw\nwrite_enable=maybe\n"),
        SD_CONF_BAD_VALUE);
    EXPECT_EQ(cap.count(LOG_ERR, "",
                        (dir_ / "users.ini") +
                            ":3: [alice] write_enable: \"maybe\" is not a yes or no; write 1 or 0 "
                            "(yes or no, on or off)\n"),
              1u)
        << cap.dump();
    reset();
    cap.clear();
    EXPECT_EQ(load("user=admin\npasswd=Adm1n-pw\nuser_conf=" + (dir_ / "nobody.ini") + "\n"),
              SD_CONF_BAD_VALUE);
    EXPECT_EQ(cap.count(LOG_ERR, "",
                        (dir_ / "kpmo.ini") + ":4: user_conf: cannot read [" +
                            (dir_ / "nobody.ini") +
                            "]: No such file or directory; name a readable ini file of users\n"),
              1u)
        << cap.dump();
}

// A user file's slips: an unknown key stops the load, with the nearest
// known key when one is near, and then nobody of that file logs in (its
// other users neither: the start stops, and nothing of it is served
// meanwhile). A user without a password is only named: it can never log in.
TEST_F(ConfFile, UserFileSlipsStopTheLoadAndServeNobody)
{
    LogCapture cap;
    ASSERT_EQ(load("user=admin\npasswd=Adm1n-pw\n",
                   "[erin]\npasswd=erin-pw\npath_alow_rule=/srv/\ncolour=red\n"
                   "[frank]\nwrite_enable=1\n[gina]\npasswd=\n[hal]\npasswd=hal-pw\n"),
              SD_CONF_BAD_VALUE);
    const std::string f = dir_ / "users.ini";
    for (const std::string &line :
         {f + ":3: [erin] path_alow_rule: unknown key of a user; did you mean path_allow_rule?\n",
          f + ":4: [erin] colour: unknown key of a user; a user's keys are passwd, "
              "path_allow_rule, path_deny_rule, path_rule_debug_enable, lsblk_enable, "
              "shell_enable, write_enable, trace_file_access_enable, upload_max_rate, "
              "download_max_rate\n"})
        EXPECT_EQ(cap.count(LOG_ERR, "", line), 1u) << line << cap.dump();
    EXPECT_EQ(cap.count(LOG_ERR, "", ""), 2u) << cap.dump();
    for (const std::string &line :
         {f + ":5: [frank]: no passwd, so this user can never log in; give it a password "
              "(passwd=)\n",
          f + ":8: [gina]: passwd is empty, so this user can never log in; give it a password "
              "(passwd=)\n"})
        EXPECT_EQ(cap.count(LOG_WARN, "", line), 1u) << line << cap.dump();
    EXPECT_EQ(cap.count(LOG_WARN, "", ""), 2u) << cap.dump();
    EXPECT_NE(check("erin", "erin-pw"), LIBPWD_OK);
    EXPECT_NE(check("hal", "hal-pw"), LIBPWD_OK);
    EXPECT_EQ(check("admin", "Adm1n-pw"), LIBPWD_OK);

    // Without the slip the same users load, and the password-less ones
    // are still only named.
    reset();
    cap.clear();
    ASSERT_EQ(load("user=admin\npasswd=Adm1n-pw\n",
                   "[erin]\npasswd=erin-pw\npath_allow_rule=/srv/\n"
                   "[frank]\nwrite_enable=1\n[gina]\npasswd=\n[hal]\npasswd=hal-pw\n"),
              0);
    EXPECT_EQ(cap.count(LOG_ERR, "", ""), 0u) << cap.dump();
    EXPECT_EQ(cap.count(LOG_WARN, "", ""), 2u) << cap.dump();
    EXPECT_EQ(check("erin", "erin-pw"), LIBPWD_OK);
    EXPECT_EQ(check("hal", "hal-pw"), LIBPWD_OK);
}

TEST_F(ConfFile, RootLoginOffLeavesOnlyTheUserFile)
{
    ASSERT_EQ(
        load("user=admin\npasswd=Adm1n-pw\npermit_root_login=0\n", "[alice]\npasswd=alice-pw\n"),
        0);
    EXPECT_EQ(check("admin", "Adm1n-pw"), LIBPWD_WRONG);
    EXPECT_EQ(check("alice", "alice-pw"), LIBPWD_OK);
}

// A bad value in a file is refused without ending the process: the load
// says the file must not be served, and meanwhile the configured user is
// unset (never half-used) while the users of the user file stay.
TEST_F(ConfFile, ForbiddenCharactersRefuseTheConfiguredUser)
{
    const struct {
        const char *user;
        const char *passwd;
    } rows[] = {{"ad?min", "Adm1n-pw"},
                {"admin", "pw@host"},
                {"ad min", "Adm1n-pw"},
                {"admin", "a\\b"},
                {"ad/min", "Adm1n-pw"},
                // The file reader would cut these at the comment sign.
                {"admin", "pw#1"},
                {"admin", "pw;1"},
                {"ad#min", "Adm1n-pw"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.user) + " / " + r.passwd);
        reset();
        ASSERT_EQ(load(std::string("user=") + r.user + "\npasswd=" + r.passwd + "\n",
                       "[alice]\npasswd=alice-pw\n"),
                  SD_CONF_BAD_CREDENTIAL);
        char buf[64];
        EXPECT_STREQ(sd_conf_user_copy(&conf_, buf, sizeof(buf)), "");
        EXPECT_STREQ(sd_conf_passwd_copy(&conf_, buf, sizeof(buf)), "");
        EXPECT_NE(check(r.user, r.passwd), LIBPWD_OK);
        EXPECT_EQ(check("alice", "alice-pw"), LIBPWD_OK);
    }
}

TEST_F(ConfFile, UserRecords)
{
    ASSERT_EQ(load("user=admin\npasswd=Adm1n-pw\nreadonly=1\ndownload_max_rate=4k\n",
                   "[alice]\npasswd=alice-pw\nwrite_enable=1\nshell_enable=1\n"
                   "[bob]\npasswd=bob-pw\nupload_max_rate=1k\n"),
              0);
    ASSERT_EQ(check("admin", "Adm1n-pw"), LIBPWD_OK);
    const sd_user_conf_t *admin = record("admin");
    const sd_user_conf_t *alice = record("alice");
    const sd_user_conf_t *bob = record("bob");
    ASSERT_TRUE(admin && alice && bob);
    EXPECT_EQ(admin->write_enable, 0) << "read-only server";
    EXPECT_EQ(admin->shell_enable, 1);
    EXPECT_EQ(alice->write_enable, 0) << "write_enable=1 on a read-only server";
    EXPECT_EQ(alice->shell_enable, 1);
    EXPECT_EQ(alice->download_max_rate, 4096u) << "the server's rate by default";
    EXPECT_EQ(bob->upload_max_rate, 1024u);
    EXPECT_EQ(bob->shell_enable, 0);
}

TEST_F(ConfFile, DumpText)
{
    ASSERT_EQ(load("kpp_server_port=7000\nkpp_server_addr=127.0.0.1\nuser=admin\n"
                   "passwd=Adm1n-pw\nlsblk_blacklist=sda sdb\n",
                   "[alice]\npasswd=alice-pw\nwrite_enable=1\n",
                   "[debug]\nhttp_server_port=6680\nhttp_server_addr=127.0.0.1\n"),
              0);
    char *d = sd_conf_dump(&conf_);
    ASSERT_NE(d, nullptr);
    const std::string text = d;
    os_free(d);
    // The file's own names, by section, as a user writes them.
    const std::string head =
        "# " + (dir_ / "kpmo.ini") +
        "\n[kpmo]\nkpp_server_port=7000\nkpp_server_addr=127.0.0.1\nkpps_server_port=0\n"
        "kpps_server_addr=''\nkpps_crt_file=kpmo.crt\nkpps_key_file=kpmo.key\n"
        "vdev_conf_file=''\nread_timeout=10\nmax_clients=1024\nidle_session_timeout=600\n"
        "upload_max_rate=0\ndownload_max_rate=0\ntrace_file_access_enable=0\nuser=admin\n"
        "permit_root_login=1\nreadonly=0\nlsblk_blacklist=sda sdb\nuser_conf=" +
        (dir_ / "users.ini") + "\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    for (const char *line : {"\n[login]\nlogin_file=''\nlogin_file_size=2097152\n"
                             "login_fail_count=5\nlogin_fail_wait_m=60\n"
                             "login_guess_interval_ms=1000\nlogin_guess_queue=4\n"
                             "login_fail_rate=60\n[debug]\n",
                             "\nhttp_server_port=6680\nhttp_server_addr=127.0.0.1\n",
                             "\nmax_startups=64:30:256\n", "\n[log]\nlevel="})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The users come from their own file: comments, which a reader drops.
    const std::string users =
        "# [alice]\n# lsblk_enable=[0]\n# write_enable=[1]\n# shell_enable=[0]\n"
        "# upload_max_rate=[0]\n# download_max_rate=[0]\n"
        "# trace_file_access_enable=[0]\n# path_rule_debug_enable=[0]\n\n";
    ASSERT_GE(text.size(), users.size());
    EXPECT_EQ(text.substr(text.size() - users.size()), users) << "the default user is not listed";
    EXPECT_EQ(text.find("Adm1n-pw"), std::string::npos);
    EXPECT_EQ(text.find("alice-pw"), std::string::npos);
    EXPECT_EQ(text.find("passwd"), std::string::npos);
}

// The file's key may ride in the log file's name: the dump names the file
// without it.
TEST_F(ConfFile, DumpShowsNoKeyALogFileNameCarries)
{
    const std::string key = "S3cretS3cretS3cretS3cretS3cret00";
    ASSERT_EQ(load("kpp_server_port=1\n", "", "[log]\nfile=/x/k.log?key=" + key + "\n"), 0);
    char *d = sd_conf_dump(&conf_);
    ASSERT_NE(d, nullptr);
    const std::string text = d;
    os_free(d);
    EXPECT_NE(text.find("\n[log]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nfile=/x/k.log\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
}

std::unique_ptr<sd_ctx_t> fake_session(sd_srv_conf_t *conf, const char *ip, u8 tls, u8 logged_in,
                                       sd_user_conf_t *rec)
{
    auto ctx = std::make_unique<sd_ctx_t>();
    snprintf(ctx->ip, sizeof(ctx->ip), "%s", ip);
    ctx->tls = tls;
    ctx->logged_in = logged_in;
    ctx->user = rec;
    ctx->conf = conf;
    return ctx;
}

TEST_F(ConfFile, WhoMayChangeSettings)
{
    struct row {
        const char *what;
        const char *ip;
        u8 tls;
        u8 logged_in;
        u8 write_enable;
        u8 shell_enable;
        int want;
    };
    // The switch is server-wide: the admin (shell) right, not the write
    // right, lets a user turn it on.
    const row rows[] = {
        {"plain kpp from afar", k_ip, 0, 1, 1, 1, -1},
        {"kpps from afar", k_ip, 1, 1, 1, 1, 0},
        {"plain kpp from loopback", "127.0.0.1", 0, 1, 1, 1, 0},
        {"plain kpp from IPv6 loopback", "::1", 0, 1, 1, 1, 0},
        {"admin without the write right", k_ip, 1, 1, 0, 1, 0},
        {"write right without the admin right", k_ip, 1, 1, 1, 0, -1},
        {"no right", k_ip, 1, 1, 0, 0, -1},
        {"not logged in", "127.0.0.1", 0, 0, 1, 1, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        ASSERT_EQ(load("user=admin\npasswd=Adm1n-pw\n"), 0);
        sd_user_conf_t rec{};
        rec.write_enable = r.write_enable;
        rec.shell_enable = r.shell_enable;
        auto ctx = fake_session(&conf_, r.ip, r.tls, r.logged_in, &rec);
        const char req[] = "readonly=1";
        EXPECT_EQ(srv_conf_set(ctx.get(), req, sizeof(req)), r.want);
        EXPECT_EQ(sd_conf_readonly(&conf_), r.want == 0 ? 1 : 0);
        if (r.want != 0) {
            EXPECT_EQ(ctx->err.code, VERR_PERMISSION_DENIED);
        }
    }
    struct stat st;
    ASSERT_EQ(stat((dir_ / "kpmo.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the saved file holds a password";
}

// Readers copy the password while ioctl2 11 replaces it: each copy is the old
// or the new text, never freed memory (the sanitizer builds check the rest).
TEST_F(ConfFile, ReadersWhileThePasswordIsReplaced)
{
    const char new_pw[] = "N3w-admin-pw";
    const char key[] = "0123456789abcdef0123456789abcdef01234567";
    char enc_user[256], enc_pw[256];
    ASSERT_EQ(libpwd_pwd_encode("admin", key, enc_user, sizeof(enc_user)), 0);
    ASSERT_EQ(libpwd_pwd_encode(new_pw, key, enc_pw, sizeof(enc_pw)), 0);
    const std::string req = std::string("user=") + enc_user + "\npasswd=" + enc_pw;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        reset();
        ASSERT_EQ(load("permit_root_login=1\n", "[alice]\npasswd=alice-pw\nshell_enable=1\n"), 0);
        std::atomic<bool> stop{false};
        std::atomic<bool> saw_new{false};
        std::atomic<int> bad{0};
        std::thread reader([&] {
            char buf[LIBPWD_PWD_SIZE];
            while (!stop.load()) {
                sd_conf_passwd_copy(&conf_, buf, sizeof(buf));
                if (strcmp(buf, new_pw) == 0)
                    saw_new = true;
                else if (buf[0] != '\0')
                    bad++;
                char *d = sd_conf_dump(&conf_);
                os_free(d);
            }
        });
        auto ctx =
            fake_session(&conf_, "127.0.0.1", 0, 1, const_cast<sd_user_conf_t *>(record("alice")));
        snprintf(ctx->lkey, sizeof(ctx->lkey), "%s", key);
        EXPECT_EQ(srv_conf_set(ctx.get(), req.c_str(), (u32)req.size() + 1), 0);
        EXPECT_TRUE(kp_test::wait_until([&] { return saw_new.load(); }, "the new password read"));
        stop = true;
        reader.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(check("admin", new_pw), LIBPWD_OK);
    }
}

} // namespace
