// The daemon's side of the application frame.
#include "kpmo_app.h"

#include <getopt.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kpmo_dbg.h"
#include "kpmo_start.h"
#include "libconf/conf.h"
#include "libdbg/dbghttp.h"
#include "libdbg/dbgsh.h"
#include "libhttpd/httpd.h"
#include "libpwd/libpwd.h"
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libsh/libsh.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_conf_keys.h"
#include "libkpmo/rpc/kpmo_rpc.h"
#include "librdir/rdir.h"
#include "libkpmo/cmd_ioctl/sd_dsvc.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "liblog/log_ctx.h"
#include "liblogsink/log_setup.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/string/path.h"
#include "libpal/env/os_opt.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_sock.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/string/str_edit.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/tframe/pl_init.h"
#include "libpal/value/dvar.h"
#include "libssl/ssl_key.h"
#include "libupdate/update.h"

namespace
{

// Targets of the -s table that belong to the daemon itself.
i32 g_new_key_x509_file = 0;
i32 g_create_user_pwd = 0;
i32 g_show_app_info = 0;
i32 g_update_stability_minute = 0;
char *g_update_check_url = nullptr;
char *g_if = nullptr;
char *g_of = nullptr;
char *g_new_wconf = nullptr;
char *g_old_rconf = nullptr;
char *g_conf_file = nullptr;
char *g_conf_get_key = nullptr;
char *g_ver_cmp1 = nullptr;
char *g_ver_cmp2 = nullptr;
char *g_kill_all = nullptr;
char *g_if_sha256 = nullptr;
char *g_update_script = nullptr;

os_opt_t g_kv[] = {
    {"kpp_server_port", &g_srv_conf.kpp_server_port, OS_OPT_INT, nullptr},
    {"kpps_server_port", &g_srv_conf.kpps_server_port, OS_OPT_INT, nullptr},
    {"http_server_port", &g_app_opt.http_port, OS_OPT_INT, nullptr},
    {"debug_server_port", &g_app_opt.debug_port, OS_OPT_INT, nullptr},
    {"trace_file_access", &g_srv_conf.trace_file_access_enable, OS_OPT_INT, nullptr},
    {"new_key_x509_file", &g_new_key_x509_file, OS_OPT_INT, nullptr},
    {"create_user_pwd", &g_create_user_pwd, OS_OPT_INT, nullptr},
    {"show_app_info", &g_show_app_info, OS_OPT_INT, nullptr},
    {"update_check_url", &g_update_check_url, OS_OPT_STR, nullptr},
    {"update_stability_minute", &g_update_stability_minute, OS_OPT_INT, nullptr},
    {"if", &g_if, OS_OPT_STR, nullptr},
    {"of", &g_of, OS_OPT_STR, nullptr},
    {"new_wconf", &g_new_wconf, OS_OPT_STR, nullptr},
    {"old_rconf", &g_old_rconf, OS_OPT_STR, nullptr},
    {"conf_file", &g_conf_file, OS_OPT_STR, nullptr},
    {"conf_get_key", &g_conf_get_key, OS_OPT_STR, nullptr},
    {"ver_cmp1", &g_ver_cmp1, OS_OPT_STR, nullptr},
    {"ver_cmp2", &g_ver_cmp2, OS_OPT_STR, nullptr},
    {"kill_all", &g_kill_all, OS_OPT_STR, nullptr},
    {"if_sha256", &g_if_sha256, OS_OPT_STR, nullptr},
    {"update_script", &g_update_script, OS_OPT_STR, nullptr},
    {"daemon_close_all_fd", &daemon_close_all_fd, OS_OPT_INT, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The -s names that set a key of the configuration file: their values are
// judged by that key's rules.
struct kv_key_t {
    const char *name;
    const char *section;
    const char *key;
};
const kv_key_t kKvKeys[] = {
    {"kpp_server_port", SD_CONF_SECTION, "kpp_server_port"},
    {"kpps_server_port", SD_CONF_SECTION, "kpps_server_port"},
    {"http_server_port", "debug", "http_server_port"},
    {"debug_server_port", "debug", "shell_server_port"},
    {"trace_file_access", SD_CONF_SECTION, "trace_file_access_enable"},
};

const kv_key_t *kv_key(std::string_view name)
{
    for (const kv_key_t &k : kKvKeys)
        if (name == k.name)
            return &k;
    return nullptr;
}

// What the other -s names do instead, for "-s list".
struct kv_where_t {
    const char *name;
    const char *where;
};
const kv_where_t kKvWhere[] = {
    {"new_key_x509_file", "no key: 1 writes a new key and certificate (kpps_key_file, "
                          "kpps_crt_file) and ends"},
    {"create_user_pwd", "no key: 1 writes user root (another name when the users file has a "
                        "root) and a new password into the file and ends"},
    {"daemon_close_all_fd", "no key: 1 makes -d close every descriptor"},
};

std::string kv_where(const char *name)
{
    if (const kv_key_t *k = kv_key(name))
        return std::string("[") + k->section + "] " + k->key;
    for (const kv_where_t &w : kKvWhere)
        if (strcmp(w.name, name) == 0)
            return w.where;
    return "no key: an action of the update tool (see README, Self-update)";
}

// The -s names of files, taken from the folder the user stands in (the
// program works from its own); "if" only when it is no URL, "kill_all" only
// when it is a path and not a name to look for.
bool kv_is_file(std::string_view name, std::string_view value)
{
    if (value.empty())
        return false;
    if (name == "if")
        return value.find("://") == std::string_view::npos;
    if (name == "kill_all")
        return value.find('/') != std::string_view::npos;
    for (const char *n : {"of", "new_wconf", "old_rconf", "conf_file", "update_script"})
        if (name == n)
            return true;
    return false;
}

// For a -s name that is none of the list: "; did you mean <name>?" with
// the nearest name, as a key of the file is named; the file's key of a -s
// name leads to that name. "" when none is near.
std::string kv_nearest(const char *text)
{
    const std::string typed(text, strcspn(text, "="));
    std::vector<const char *> names;
    std::vector<const char *> leads;
    for (const os_opt_t *r = g_kv; r->name != nullptr; r++)
        names.push_back(r->name), leads.push_back(r->name);
    for (const kv_key_t &k : kKvKeys)
        names.push_back(k.key), leads.push_back(k.name);
    const char *near = sd_conf_nearest_name(typed.c_str(), names.data(), u32(names.size()));
    for (size_t i = 0; near != nullptr && i < names.size(); i++)
        if (names[i] == near)
            return std::string("; did you mean ") + leads[i] + "?";
    return "";
}

// "-s list": every -s name with the file key beside it, on standard output.
[[noreturn]] void kv_list();

// A value in <> or quotes: each option that takes one needs it.
const char *const kUsage[] = {
    "Usage: kpmo [opt] [arguments] ...",
    "-c <config_file>  set config file",
    "-p dump current config",
    "-s <list|key=val> Set configuration options",
    "-e \"cmd;...\"  execute string 'cmd'",
    "-v, --version show version",
    "-q Do not display the startup banner and copyright message",
    "-d Run as a daemon",
    "-o <log_file>     set output log file",
    "-n <syslog_url>   send the log to a syslog receiver: udp://host[:port] (port 514) or "
    "tcp://host[:port] (port 601)",
    "-l <log_level>    set log level: verb, dbg, info, noti, warn, err, crit",
    "-h, --help display this help",
};

// After the usage text, how the two ways of running commands behave.
const char *const kUsageMore[] = {
    "-x \"cmd;...\"  run the commands here, without the service; -x sh opens a console",
    "-e sends each command to the running instance's debug shell (-e sh: interactive)",
    "-e and -x run every command, also after one that failed, and exit 1 when any failed",
};

// The start and the stop meet under one lock. A stop asked while the main
// thread still starts is only noted: the start sees it at its next step and
// stops what it made itself, so that no stop frees what a start is still
// making and the start goes no step further. Once serving, the stop runs on
// the thread that asks. Two stops stop once.
enum class life_t { starting, serving, stopping, stopped };
std::mutex g_service_life_mu;
std::condition_variable g_service_life_cv;
life_t g_service_life = life_t::starting; // under g_service_life_mu
std::atomic<bool> g_service_stop_asked{false};

// A stop must end the process even when a session thread never comes back
// (a slow device, a handler stuck in the kernel): threads are not cancelled,
// so after the bound the process ends itself. It waits for no lock (its
// line is dropped while another thread is inside the terminal's writer),
// so it may outlive everything else.
void start_stop_watchdog(u32 ms)
{
    if (ms == 0)
        return;
    try {
        std::thread([ms] {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            t.tv_sec += ms / 1000;
            t.tv_nsec += (long)(ms % 1000) * 1000000L;
            if (t.tv_nsec >= 1000000000L)
                t.tv_sec++, t.tv_nsec -= 1000000000L;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
            }
            // A terminal nobody reads must not hold the end either.
            static const char msg[] = "kpmo: the stop took too long; ending the process\n";
            (void)log_stderr_try_write(msg, sizeof(msg) - 1);
            _exit(1);
        }).detach();
    } catch (const std::system_error &) {
        LOGE("stop watchdog cannot start: the stop may wait for its sessions\n");
    }
}

// The option registry of the run-time settings ("log.level") until the
// command shell, which owns one, is built.
dvar_mgr_t *g_dvars = nullptr;

// The debug shell's secret ("debug:shell_server_secret" of the
// configuration file): without one the debug shell stays off, and the -e
// client has nothing to send.
std::string g_shell_secret;
dbgsrv_t *g_pipe_srv = nullptr;

// The console on the main thread: its read of the terminal cannot be
// interrupted, so a stop from another thread ends the process itself.
std::atomic<bool> g_console_on{false};
std::thread::id g_main_thread;

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Colour codes are for a terminal: pipes and files get plain lines. Run
// again after the logger reads its settings from the file.
void plain_console_unless_terminal()
{
    if (isatty(STDERR_FILENO))
        return;
    if (log_ctx_t *ctx = log_ctx_get(nullptr))
        ctx->flags.fetch_and(~LOG_PF_COLOUR);
}

void usage(FILE *out)
{
    for (size_t i = 0; i < sizeof(kUsage) / sizeof(kUsage[0]); i++)
        fprintf(out, "%s%s\n", i ? "\t" : "", kUsage[i]);
    fprintf(out, "\n");
    for (const char *line : kUsageMore)
        fprintf(out, "\t%s\n", line);
    fprintf(out, "\n");
    fflush(out);
}

// Ends the process after the frame's exit, so that everything started by
// the library start is torn down.
[[noreturn]] void leave(int code)
{
    // Another thread ends the process while the console's may be held in a
    // write to an output that takes nothing, its stream locked: the streams
    // are left to exit, which flushes them without their locks (and a
    // standard output that would hold it is let go first, by app_exit).
    if (std::this_thread::get_id() == g_main_thread) {
        fflush(stdout);
        fflush(stderr);
    }
    app_exit();
    exit(code);
}

void kv_list()
{
    printf("support the following key settings (-s name=value; the configuration key "
           "beside each)\n");
    for (const os_opt_t *r = g_kv; r->name != nullptr; r++)
        printf("%-24s %s\n", r->name, kv_where(r->name).c_str());
    leave(0);
}

// The port a running listener bound, for the dump beside a setting of 1.
u32 bound_port(const char *section, const char *key)
{
    const std::string_view k(key);
    if (strcmp(section, SD_CONF_SECTION) == 0)
        return k == "kpp_server_port"    ? kpmo_server_port(0)
               : k == "kpps_server_port" ? kpmo_server_port(1)
                                         : 0;
    if (strcmp(section, "debug") != 0)
        return 0;
    if (k == "http_server_port")
        return g_app_opt.http_port ? debug_http_server_port() : 0;
    if (k == "shell_server_port")
        return g_app_opt.debug_port ? debug_shell_server_port() : 0;
    return 0;
}

// The consoles' ports in effect, for the dump: -s sets them in the frame's
// options after the file was read, and a start without a file opens none.
int port_setting(const char *section, const char *key, u32 *port)
{
    const std::string_view k(key);
    if (strcmp(section, "debug") != 0 || (k != "http_server_port" && k != "shell_server_port"))
        return 0;
    *port = g_app_opt.conf_default    ? 0
            : k == "http_server_port" ? g_app_opt.http_port
                                      : g_app_opt.debug_port;
    return 1;
}

// What is wrong with the option getopt stopped at, in words.
std::string bad_option(int argc, char **argv, const char *letters)
{
    if (optopt != 0) {
        const char *at = strchr(letters, optopt);
        if (at != nullptr && at[1] == ':')
            return std::string("option -") + char(optopt) + " needs a value";
        return std::string("unknown option -") + char(optopt);
    }
    if (optind >= 1 && optind <= argc && argv[optind - 1] != nullptr)
        return std::string("unknown option ") + argv[optind - 1];
    return "unknown option";
}

void set_text(char *&slot, const char *text)
{
    char *copy = os_strdup(text);
    if (!copy)
        return;
    os_free(slot);
    slot = copy;
}

// The web console's request bounds and connection cap: settings of the
// "debug" section, the HTTP server's defaults where they are 0.
void take_http_limits()
{
    const sd_debug_conf_t &d = g_srv_conf.debug;
    httpd_limits_t lim;
    httpdLimitsDefault(&lim);
    const auto pick = [](u32 v, u32 def) { return v != 0 ? v : def; };
    lim.line_max = pick(d.http_line_max, lim.line_max);
    lim.head_max = pick(d.http_head_max, lim.head_max);
    lim.header_count = pick(d.http_header_count, lim.header_count);
    lim.first_byte_ms = pick(d.http_first_byte_timeout, lim.first_byte_ms);
    lim.piece_ms = pick(d.http_piece_timeout, lim.piece_ms);
    lim.request_ms = pick(d.http_request_timeout, lim.request_ms);
    lim.remote_basic = d.http_remote_basic != 0 ? 1 : 0;
    debug_http_server_set_limits(&lim, d.http_max_clients);
    http_log_set_keep(d.http_log_lines);
}

// Replaces the frame's debug settings by the file's, which the server
// configuration loader read.
void take_debug_conf()
{
    const sd_debug_conf_t &d = g_srv_conf.debug;
    g_app_opt.debug_port = d.shell_server_port;
    g_app_opt.http_port = d.http_server_port;
    os_free(g_app_opt.shell_pipe);
    g_app_opt.shell_pipe = nullptr;
    if (d.debug_pipe_name && d.debug_pipe_name[0])
        set_text(g_app_opt.shell_pipe, d.debug_pipe_name);
    os_free(g_app_opt.dump_dir);
    g_app_opt.dump_dir = nullptr;
    if (d.panic_dump_dir && d.panic_dump_dir[0])
        set_text(g_app_opt.dump_dir, d.panic_dump_dir);
    explicit_bzero(g_shell_secret.data(), g_shell_secret.size());
    g_shell_secret.clear();
    if (d.shell_server_secret != nullptr)
        g_shell_secret = d.shell_server_secret;
    dbgsrv_set_auth_timeout(d.shell_auth_timeout);
    dbgcli_set_timeout(d.shell_reply_timeout);
    // Wrong debug shell secrets are blocked like failed logins.
    dbgsrv_set_fail_limit(g_srv_conf.login_fail_count, g_srv_conf.login_fail_wait_m);
    take_http_limits();
}

int conf_load(const char *path)
{
    plain_console_unless_terminal();
    if (kpmo_conf_load(path) != 0)
        return -1;
    take_debug_conf();
    return 0;
}

// -p: the file is judged as the serving start judges it, so that -p ends
// with 1 on any file the start stops on.
char *conf_dump()
{
    if (kpmo_conf_judge() != 0)
        leave(1);
    return kpmo_conf_dump();
}

// -x: the ';'-separated commands run here one by one, their output on
// standard output as plain lines; "sh" or an empty line opens the console
// shell on the terminal instead. Nothing of the server starts. A failed
// command does not stop the others, but the exit code tells of it.
int shell_line(const char *line)
{
    const std::string text = line != nullptr ? line : "";
    // The console's own stop would stop a server that this run never started.
    libsh_set_exit_hook(nullptr);
    // Output that did not arrive ends the run with 1, saying why: a saved
    // output must not end short in silence.
    const auto check_output = [] {
        if (const int e = libsh_stdio_errno(); e != 0) {
            fprintf(stderr, "-x: standard output: %s\n", strerror(e));
            leave(1);
        }
    };
    if (text.empty() || text == "sh") {
        const int rc = libsh_loop_run(LIBSH_MODE_STDIO, 0);
        check_output();
        return rc;
    }
    libsh_ctx_t *ctx = static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t)));
    if (ctx == nullptr)
        leave(1);
    net_t net{};
    libsh_ctx_stdio_init(ctx, &net);
    const int rc = libsh_exec_cmds(ctx, text.c_str());
    os_free(ctx);
    check_output();
    if (rc != 0)
        leave(1);
    return 0;
}

// -e: the running instance's debug shell, over its pipe when one is
// configured, else its port on this machine.
int shell_cmd(const char *pipe_name, u32 port, const char *cmd)
{
    int rc = 0;
    // The running instance's lock names the port it bound, which is the
    // only way to it when the system picked one, and the way when its pipe
    // is gone. A port given with -s wins.
    const bool pipe = pipe_name != nullptr && pipe_name[0] != '\0';
    std::string foreign;
    const std::string url =
        kpmo_setting_given("debug_server_port") ? std::string() : kpmo_instance_shell_url(&foreign);
    // Another account's lock may name its own listener, which would be
    // sent the secret.
    if (!foreign.empty())
        fprintf(stderr,
                "-e: the instance lock [%s] is not the daemon's: %s; the debug shell it names is "
                "not used\n",
                kpmo_instance_lock_path().c_str(), foreign.c_str());
    if (!url.empty() && !pipe) {
        rc = dbgcli_exec_url(url.c_str(), g_shell_secret.c_str(), cmd);
    } else if (port == SD_PORT_ANY && !pipe) {
        fprintf(stderr,
                "error: no debug shell found: shell_server_port=1 lets the system pick its port "
                "at each start, and no running instance of this configuration names one; is it "
                "running?\n");
        rc = -1;
    } else {
        rc = dbgcli_exec_conf(pipe_name, port, url.c_str(), g_shell_secret.c_str(), cmd);
    }
    // A script must see that nothing ran, or that a command failed.
    if (rc != 0)
        leave(1);
    return rc;
}

// The [kpmo] user's name: root, or the first of the others that no user of
// the users file has (a start refuses a name both files give). "" when the
// users file has them all; *taken: those it has.
std::string free_user_name(std::string *taken)
{
    const char *file = g_srv_conf.user_conf;
    pl_unique<conf_t, conf_close> users(file != nullptr && file[0] != '\0' &&
                                                conf_file_check(file, nullptr, 0) == 0
                                            ? conf_load_strict(file)
                                            : nullptr);
    std::vector<std::string> names = {"root", "admin", "kpmo"};
    for (int i = 2; i < 100; i++)
        names.push_back("root" + std::to_string(i));
    for (const std::string &n : names) {
        if (!users || conf_has_section(users.get(), n.c_str()) == 0)
            return n;
        if (taken->size() < 64)
            *taken += (taken->empty() ? "" : ", ") + n;
    }
    return "";
}

std::string lock_holder(std::string *lock);
void tell_running_instance(const std::string &holder, const std::string &lock,
                           const std::string &what_then);

// Writes a user (root, unless the users file has a root) with a new random
// password into the configuration. The password is never printed: it is
// read from the file, which only the owner may read.
int create_user_pwd()
{
    const char *file = g_app_opt.conf_file ? g_app_opt.conf_file : KPMO_CONF;
    std::string taken;
    const std::string user = free_user_name(&taken);
    if (user.empty()) {
        LOGE("no name is free for the user of [%s]: the users file [%s] has %s...; write user "
             "and passwd of [%s] into [%s] yourself\n",
             SD_CONF_SECTION, g_srv_conf.user_conf, taken.c_str(), SD_CONF_SECTION, file);
        return -1;
    }
    std::string lock;
    const std::string holder = lock_holder(&lock);
    char pwd[17];
    if (!str_rand_passwd(pwd, sizeof(pwd), nullptr,
                         STR_PASSWD_DIGITS | STR_PASSWD_LOWER | STR_PASSWD_UPPER)) {
        LOGE("no random bytes for a password\n");
        return -1;
    }
    // A stop key while the file is written would leave its temporary copy,
    // password and all, beside it: the stop acts once the file is whole.
    os_sig_hold_stops();
    // The copy that replaces the file holds the password, and the save
    // gives it the mode of the file it replaces: the file is narrowed first
    // and the copy made owner-only, so others never read the password.
    const mode_t mask = umask(077);
    conf_t *conf = conf_load_create(file);
    int rc = -1;
    if (!conf)
        LOGE("cannot open [%s]\n", file);
    else if (conf_file_owner_only(file) != 0)
        LOGE("[%s] cannot be made readable by its owner alone: no password written\n", file);
    else if (conf_set(conf, SD_CONF_SECTION, "user", user.c_str()) != 0 ||
             conf_set(conf, SD_CONF_SECTION, "passwd", pwd) != 0 || conf_save(conf) != 0)
        LOGE("cannot write the user into [%s]\n", file);
    else
        rc = 0;
    explicit_bzero(pwd, sizeof(pwd));
    if (conf)
        conf_close(conf);
    umask(mask);
    os_sig_release_stops();
    if (rc != 0)
        return rc;
    const std::string why =
        taken.empty()
            ? ""
            : " (the users file [" + std::string(g_srv_conf.user_conf) + "] has " + taken + ")";
    LOGI("user %s%s and a new password written to [%s]; the password is read from there\n",
         user.c_str(), why.c_str(), file);
    tell_running_instance(holder, lock,
                          "keeps the old password until it restarts: restart it to log in with "
                          "the new one");
    return 0;
}

// A name as the user finds it: absolute, from the folder the program works in.
std::string full_name(const char *path)
{
    char buf[PATH_MAX];
    if (path[0] == '/' || getcwd(buf, sizeof(buf)) == nullptr)
        return path;
    return std::string(buf) + "/" + path;
}

// An instance that was given another name of the file (a hard link) holds
// the file itself; its lock is beside that name.
std::string conf_holder(std::string *lock)
{
    if (!kpmo_instance_conf_held())
        return "";
    *lock = full_name(g_app_opt.conf_file ? g_app_opt.conf_file : KPMO_CONF);
    return "started with another name of it";
}

// Whether an instance of this configuration runs: its lock (beside the
// file, named after it) is held, or the file itself (*lock names the one).
// The lock's "pid N", "a starting instance" when it names none yet, or ""
// when nobody holds it.
std::string lock_holder(std::string *lock)
{
    const std::string path = kpmo_instance_lock_path();
    // Another account's lock tells nothing of an instance.
    const int fd = kpmo_instance_lock_read(nullptr);
    if (fd < 0)
        return conf_holder(lock);
    // Asked, not taken: a start at this moment must find it free.
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    char text[512] = "";
    const ssize_t n = held ? pread(fd, text, sizeof(text) - 1, 0) : 0;
    close(fd);
    if (!held)
        return conf_holder(lock);
    text[n > 0 ? n : 0] = '\0';
    text[strcspn(text, ",\n")] = '\0';
    *lock = full_name(path.c_str());
    return strncmp(text, "pid ", 4) == 0 ? text : "a starting instance";
}

// A running instance read the files at its start and goes on with what it
// read: what a one-shot action wrote counts for it only once it restarts.
// The instance is the one lock_holder found (asked before a save gives the
// file a new identity).
void tell_running_instance(const std::string &holder, const std::string &lock,
                           const std::string &what_then)
{
    if (!holder.empty())
        LOGW("the instance that holds [%s] (%s) %s\n", lock.c_str(), holder.c_str(),
             what_then.c_str());
}

int new_key_x509_file()
{
    const std::string key =
        full_name(g_srv_conf.kpps_key_file && g_srv_conf.kpps_key_file[0] ? g_srv_conf.kpps_key_file
                                                                          : "kpmo.key");
    const std::string crt =
        full_name(g_srv_conf.kpps_crt_file && g_srv_conf.kpps_crt_file[0] ? g_srv_conf.kpps_crt_file
                                                                          : "kpmo.crt");
    const bool replaced = access(key.c_str(), F_OK) == 0 || access(crt.c_str(), F_OK) == 0;
    // A key without its certificate, or half a file, would stop every
    // later start: a stop key acts once both are written.
    os_sig_hold_stops();
    const int made = ssl_create_key_x509_file(key.c_str(), crt.c_str());
    // Public, but kept as the rest of the owner's folder.
    if (made == 0 && chmod(crt.c_str(), 0600) != 0)
        LOG_X(LOG_WARN | LOG_F_ERRNO, "chmod [%s]: ", crt.c_str());
    os_sig_release_stops();
    if (made != 0) {
        LOGE("cannot make the key [%s] and certificate [%s]\n", key.c_str(), crt.c_str());
        return -1;
    }
    LOGI("Certificate creation completed: key [%s], certificate [%s]%s\n", key.c_str(), crt.c_str(),
         replaced ? "; the old ones are replaced" : "");
    // A running instance read the old pair at its start and serves it on;
    // clients that trust the old certificate fail once it restarts.
    std::string lock;
    const std::string holder = replaced ? lock_holder(&lock) : std::string();
    tell_running_instance(holder, lock,
                          "still serves the old certificate: restart it, and give clients that "
                          "trust the old certificate the new one, [" +
                              crt + "]");
    return 0;
}

// The self-update tool: the first action asked for runs and its code ends
// the process (the update script tests it).
void update_actions()
{
    update_conf_t &c = g_update_conf;
    c.show_app_info = g_show_app_info;
    c.update_stability_minute = g_update_stability_minute;
    c.update_check_url = g_update_check_url;
    c.if_url = g_if;
    c.of_path = g_of;
    c.if_sha256 = g_if_sha256;
    c.new_wconf = g_new_wconf;
    c.old_rconf = g_old_rconf;
    c.conf_file = g_conf_file;
    c.conf_get_key = g_conf_get_key;
    c.ver_cmp1 = g_ver_cmp1;
    c.ver_cmp2 = g_ver_cmp2;
    c.kill_all = g_kill_all;
    c.update_script = g_update_script;
    // An action of the tool is no start: a stop ends it as it ends any
    // command (a download may take long).
    bool asked = g_show_app_info != 0;
    for (const char *text : {g_update_check_url, g_if, g_of, g_new_wconf, g_old_rconf, g_conf_file,
                             g_conf_get_key, g_ver_cmp1, g_ver_cmp2, g_kill_all})
        asked = asked || text != nullptr;
    if (asked)
        os_sig_release_stops();
    const int code = update_tool_action(KPMO_VER);
    if (code >= 0)
        leave(code);
}

void free_kv_texts()
{
    for (char **p :
         {&g_update_check_url, &g_if, &g_of, &g_new_wconf, &g_old_rconf, &g_conf_file,
          &g_conf_get_key, &g_ver_cmp1, &g_ver_cmp2, &g_kill_all, &g_if_sha256, &g_update_script}) {
        os_free(*p);
        *p = nullptr;
    }
}

// A -s value whose name suggests a secret is never shown.
std::string shown_setting(const char *text)
{
    const char *eq = strchr(text, '=');
    if (eq == nullptr)
        return text;
    const std::string name(text, static_cast<size_t>(eq - text));
    for (const char *word : {"passwd", "pwd", "key"})
        if (name.find(word) != std::string::npos)
            return name + "=***";
    return text;
}

// Stores one -s name=value in its row: the value of a configuration key
// judged by that key's rules and kept as the number the file reader would
// store, a file name made absolute from the folder the user stands in. 0;
// -1 when the name is not one of the list; -2 when the value is refused
// (said in one line).
int store_setting(const char *text)
{
    const char *eq = strchr(text, '=');
    if (eq == nullptr)
        return os_opt_kv_get(g_app_opt.kv_opts, text) == 0 ? 0 : -1;
    const std::string name(text, size_t(eq - text));
    const char *value = eq + 1;
    std::string stored = text;
    if (const kv_key_t *k = kv_key(name)) {
        const sd_conf_key_t *r = sd_conf_key_find(k->section, k->key);
        i64 n = 0;
        char why[512] = "built-in rules missing";
        if (r == nullptr || sd_conf_key_judge_num(r, value, &n, why, sizeof(why)) == 0) {
            fprintf(stderr, "-s %s ([%s] %s): %s\n", k->name, k->section, k->key, why);
            return -2;
        }
        stored = name + "=" + std::to_string(n);
    } else if (kv_is_file(name, value) && value[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            fprintf(stderr,
                    "-s %s: [%s]: the current folder cannot be read (%s); name the file "
                    "by its absolute path\n",
                    name.c_str(), value, strerror(errno));
            return -2;
        }
        char full[OS_OPT_PART_MAX + 1];
        if (path_join(full, sizeof(full), cwd, value) == nullptr) {
            fprintf(stderr,
                    "-s %s: [%s/%s] is longer than %u characters; name the file by a shorter "
                    "path\n",
                    name.c_str(), strcmp(cwd, "/") == 0 ? "" : cwd, value, OS_OPT_PART_MAX);
            return -2;
        }
        stored = name + "=" + full;
    }
    return os_opt_kv_get(g_app_opt.kv_opts, stored.c_str()) == 0 ? 0 : -1;
}

void append_urls(std::string &line, const char *scheme, const char *addrs, u32 port)
{
    if (port == 0)
        return;
    std::string_view rest = addrs != nullptr && addrs[0] != '\0' ? addrs : "0.0.0.0,::";
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of(";,");
        const std::string_view addr = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (addr.empty())
            continue;
        const bool v6 = addr.find(':') != std::string_view::npos;
        line += ' ';
        line += scheme;
        line += "://";
        line += v6 ? "[" : "";
        line += addr;
        line += v6 ? "]" : "";
        line += ':';
        line += std::to_string(port);
    }
}

std::string bracketed(const char *addr)
{
    return strchr(addr, ':') != nullptr ? std::string("[") + addr + "]" : addr;
}

// One line that tells a person or a script where to connect: a URL per
// address of each listener, with the port the system bound, then the
// consoles that are on. The lock file keeps the service's URLs.
void announce_listeners()
{
    std::string urls;
    append_urls(urls, "kpp", g_srv_conf.kpp_server_addr, kpmo_server_port(0));
    append_urls(urls, "kpps", g_srv_conf.kpps_server_addr, kpmo_server_port(1));
    std::string line = "listening on" + urls;
    std::string shell_url;
    const sd_debug_conf_t &d = g_srv_conf.debug;
    if (const u32 port = g_app_opt.http_port ? debug_http_server_port() : 0) {
        const char *addr =
            d.http_server_addr && d.http_server_addr[0] ? d.http_server_addr : "127.0.0.1";
        line +=
            ", web debug console on http://" + bracketed(addr) + ":" + std::to_string(port) + "/";
    }
    if (const u32 port = g_app_opt.debug_port ? debug_shell_server_port() : 0) {
        const char *addrs =
            d.shell_server_addr && d.shell_server_addr[0] ? d.shell_server_addr : DBGSH_DEF_ADDR;
        std::string first(addrs, strcspn(addrs, ",;"));
        shell_url = "tcp://" + bracketed(first.c_str()) + ":" + std::to_string(port);
        line += ", debug shell on " + shell_url;
    }
    kpmo_instance_announce(urls.empty() ? "" : urls.c_str() + 1, shell_url.c_str());
    if (g_pipe_srv != nullptr)
        line += std::string(", debug shell on pipe ") + g_app_opt.shell_pipe;
    // A daemon's standard output leads to the process that started it,
    // which shows the line. An output that takes nothing (a pipe whose
    // reader stopped, a terminal held with Ctrl-S) must not hold the start
    // short of serving: the line goes at once or is dropped and counted.
    line += '\n';
    (void)log_stdout_write(line.c_str(), static_cast<u32>(line.size()));
    line.pop_back();
    // The log file and syslog tell where the daemon listened; the terminal
    // has the line already.
    LOG_X(LOG_INFO | LOG_F_NOTERM, "%s\n", line.c_str());
}

void wait_for_stop();

// After a stop that came from another thread than the console's: the
// console's read cannot be woken, so this thread ends the process, once the
// stop is done (a second signal may come while the console itself stops).
// The console's thread, back from its loop, claims the end the same way.
void end_stopped_console()
{
    if (std::this_thread::get_id() == g_main_thread || !g_console_on.load())
        return;
    wait_for_stop();
    if (g_console_on.exchange(false))
        leave(0);
}

// The shell's exit: on the console it stops here; on a debug shell, web or
// protocol session the stop ends that very session and joins its thread,
// so it runs on a thread of its own.
void shell_exit_hook()
{
    if (std::this_thread::get_id() == g_main_thread) {
        app_stop_server();
        return;
    }
    try {
        std::thread([] {
            app_stop_server();
            end_stopped_console();
        }).detach();
    } catch (const std::system_error &) {
        LOGE("exit: the stop cannot start\n");
    }
}

void wait_for_stop()
{
    // The stop comes from the signal thread; the wake-up is prompt, the
    // second-long steps only bound a missed one.
    std::unique_lock<std::mutex> g(g_service_life_mu);
    while (g_service_life != life_t::stopped)
        g_service_life_cv.wait_for(g, std::chrono::seconds(1));
}

// Letters that fill a text or switch on a word of the option block; true when
// c is one of them.
bool option_row(int c)
{
    struct row_t {
        int letter;
        char **text;
        u32 *on;
    };
    app_opt_t &o = g_app_opt;
    const row_t rows[] = {
        {'c', &o.conf_file, nullptr}, {'o', &o.log_file, nullptr},  {'n', &o.syslog_url, nullptr},
        {'l', &o.log_level, nullptr}, {'e', &o.shell_cmd, nullptr}, {'x', &o.shell_line, nullptr},
        {'d', nullptr, &o.daemon},    {'q', nullptr, &o.quiet},     {'p', nullptr, &o.dump_conf},
    };
    for (const row_t &r : rows) {
        if (r.letter != c)
            continue;
        if (r.text)
            set_text(*r.text, optarg);
        else
            *r.on = 1;
        return true;
    }
    return false;
}

} // namespace

void kpmo_app_setup(void)
{
    // The program's own steps are for whoever asks for them (-l, the
    // file's [log] level, KP_LOG_LEVEL); until then it says what a user
    // needs, and --help or a refused start print nothing else.
    if (log_ctx_t *ctx = log_ctx_get(nullptr); ctx != nullptr && !ctx->level_from_env)
        (void)log_set_level(ctx, LOG_INFO);
    g_app.app_name = KPMO_NAME;
    g_app.app_ver = KPMO_VER;
    g_app.app_ver_date = KPMO_VER_DATE;
    g_app.app_desc = KPMO_DESC;
    g_app.app_ver_num = KPMO_VER_NUM;
    g_app.app_conf_file = KPMO_CONF;
    g_app.app_conf_hint = "let \"make run\" write one";
    g_app.not_root_note = KPMO_NOT_ROOT_NOTE;
    g_app.shell_stdio_loop = shell_line;
    g_app.shell_connet_cmd = shell_cmd;
    g_app.opt_proc = app_opt_proc;
    g_app.conf_load_proc = conf_load;
    g_app.conf_dump_proc = conf_dump;
    g_app.opt_set = kpmo_app_opt_set;
    g_app.check_instance = app_check_instance;
    g_app.signal_proc = app_signal_proc;
    g_app.lib_init = app_lib_init;
    g_app.lib_exit = app_lib_exit;

    g_app_opt.kv_opts = g_kv;
    g_app_opt.warn_not_root = 1;
    g_app_opt.log_cmdline = 1;
    g_app_opt.chdir_exe_dir = 1;
    g_app_opt.debug_port = KPMO_DEBUG_PORT_DEF;
    g_app_opt.http_port = KPMO_HTTP_PORT_DEF;
    app_set_log_ops(kpmo_log_ops());
}

int app_lib_init(void)
{
    pl_init();
    plain_console_unless_terminal();
    libnet_init();
    const libsh_opts_t sh_opts = {KPMO_PROMPT};
    libsh_init(&sh_opts);
    dbg_cmd_register();
    // No log-pipe server is offered; the call registers the log records
    // the web console reads.
    (void)debug_bsv_pipe_srv_init("kpmo");
    g_main_thread = std::this_thread::get_id();
    libsh_set_exit_hook(shell_exit_hook);
    g_dvars = dvar_mgr_new();
    if (!g_dvars || log_dvar_register(g_dvars) != 0)
        LOGE("log.level not registered\n");
    if (g_dvars != nullptr && rdir_dvar_register(g_dvars) != 0)
        LOGE("rdir settings not registered\n");
    if (g_dvars != nullptr && sd_dsvc_dvar_register(g_dvars) != 0)
        LOGE("dsvc settings not registered\n");
    libkpmo_init();
    sd_conf_set_bound_port_fn(bound_port);
    sd_conf_set_port_setting_fn(port_setting);
    sd_conf_set_str(&g_srv_conf.version, KPMO_VER);
    srv_set_shell_cmd_proc(kpmo_shell_exec);
    return 0;
}

int app_lib_exit(void)
{
    LOGD("==>\n");
    srv_set_shell_cmd_proc(nullptr);
    libsh_exit();
    libkpmo_exit();
    debug_bsv_pipe_srv_exit();
    libnet_exit();
    dvar_mgr_free(g_dvars);
    g_dvars = nullptr;
    free_kv_texts();
    kpmo_conf_close();
    os_thread_name_del();
    log2_exit(nullptr);
    pl_exit();
    return 0;
}

int app_opt_proc(int argc, char **argv)
{
    int c;
    opterr = 0;
    static const char letters[] = "c:o:n:l:dqpiue:vhs:wx:";
    while ((c = getopt_long(argc, argv, letters, kLongOptions, nullptr)) != -1) {
        if (option_row(c))
            continue;
        switch (c) {
        case 's':
            if (strcmp(optarg, "list") == 0)
                kv_list();
            kpmo_conf_note_setting(optarg);
            if (const int rc = store_setting(optarg); rc != 0) {
                if (rc == -1)
                    fprintf(stderr, "-s %s: not a setting of the list (-s list)%s\n",
                            shown_setting(optarg).c_str(), kv_nearest(optarg).c_str());
                leave(1);
            }
            break;
        case 'v':
            printf("%s\n", KPMO_VER);
            leave(0);
        case 'h':
            app_baner();
            usage(stdout);
            leave(0);
        default:
            app_baner();
            // Letters getopt knows but this program does not use are
            // unknown to the user too.
            if (c != '?')
                optopt = c;
            fprintf(stderr, "error: %s\n", bad_option(argc, argv, letters).c_str());
            usage(stderr);
            leave(1);
        }
    }
    // A word no option takes was meant for something: run nothing on a guess.
    if (optind < argc) {
        app_baner();
        fprintf(stderr,
                "error: %s: no option takes this word, and kpmo takes nothing but options\n",
                argv[optind]);
        usage(stderr);
        leave(1);
    }
    return 0;
}

int kpmo_app_opt_set(void)
{
    if (g_create_user_pwd)
        leave(create_user_pwd() == 0 ? 0 : 1);
    if (g_new_key_x509_file)
        leave(new_key_x509_file() == 0 ? 0 : 1);
    update_actions();
    if (kpmo_conf_check_start() != 0)
        leave(1);
    sd_conf_warn_open_files(&g_srv_conf);
    return 0;
}

int app_check_instance(void)
{
    LOGV("==>\n");
    return kpmo_start_check();
}

namespace
{

// The console's own login authority: the configured user alone, with the
// server's blocking of a host after failed logins and the process's login
// pace, so that the console is no unthrottled way to try the server's
// password. Without a user or a password there is none and nobody gets in.
libpwd_t *g_web_pwd = nullptr;

bool start_web_console()
{
    char user[256] = "", passwd[256] = "";
    kpmo_conf_user_copy(user, sizeof(user));
    kpmo_conf_passwd_copy(passwd, sizeof(passwd));
    if (user[0] != '\0' && passwd[0] != '\0') {
        libpwd_conf_t pc{};
        pc.user = user;
        pc.passwd = passwd;
        pc.login_fail_count = g_srv_conf.login_fail_count;
        pc.login_fail_wait_m = g_srv_conf.login_fail_wait_m;
        g_web_pwd = libpwd_init(&pc);
    }
    // The authority holds the password; the console keeps no copy of it.
    const dbg_http_conf_t conf = {g_web_pwd, "KPMO Web Debug Tool", user,
                                  g_web_pwd != nullptr ? "" : passwd, KPMO_PROMPT};
    debug_http_server_set_conf(&conf);
    explicit_bzero(passwd, sizeof(passwd));
    if (debug_http_server_init(g_srv_conf.debug.http_server_addr, g_app_opt.http_port) != 0) {
        LOGE("debug_http_server_init failed\n");
        return false;
    }
    return true;
}

// Whether the debug shell may start with the configured secret; when it
// is wanted and may not, one line says why.
bool shell_secret_usable()
{
    if (!g_app_opt.debug_port && !(g_app_opt.shell_pipe && g_app_opt.shell_pipe[0]))
        return false;
    if (g_shell_secret.empty()) {
        LOGI("debug shell: no secret configured (debug:shell_server_secret); off\n");
        return false;
    }
    if (g_shell_secret.size() < DBGSH_SECRET_MIN) {
        LOGE("debug shell: debug:shell_server_secret is shorter than %u characters; off\n",
             DBGSH_SECRET_MIN);
        return false;
    }
    return true;
}

} // namespace

namespace
{

// Everything the start made goes, once; on the thread that stops.
void stop_all()
{
    LOGI("stopping the server\n");
    start_stop_watchdog(g_srv_conf.stop_timeout);
    kpmo_stop_server();
    if (g_pipe_srv != nullptr) {
        dbgsrv_close(g_pipe_srv);
        g_pipe_srv = nullptr;
        // Nobody serves the pair any more: a client would wait at it.
        os_name_pipe_remove(g_app_opt.shell_pipe);
    }
    debug_shell_server_exit();
    if (g_app_opt.http_port) {
        dbg_http_server_stop();
        libpwd_exit(g_web_pwd);
        g_web_pwd = nullptr;
    }
    kpmo_instance_release();
    std::lock_guard<std::mutex> g(g_service_life_mu);
    g_service_life = life_t::stopped;
    g_service_life_cv.notify_all();
}

// Whether a stop was asked, or a stop signal came that the dispatcher has
// still to hand over: the main thread sees the signal itself before its
// next step.
bool stop_coming()
{
    return g_service_stop_asked.load() || os_sig_stop_seen();
}

// At a step of the start: a stop asked meanwhile ends the start here, and
// what it made goes. true then. With serving, the start becomes the service
// when no stop came (false).
bool stopped_in_start(bool serving = false)
{
    {
        std::lock_guard<std::mutex> g(g_service_life_mu);
        if (!stop_coming()) {
            if (serving)
                g_service_life = life_t::serving;
            return false;
        }
        // The signal's own stop, when it comes, finds it done.
        g_service_stop_asked.store(true);
        g_service_life = life_t::stopping;
    }
    stop_all();
    return true;
}

// The start cannot serve: what it made goes, and a stop asked later finds
// nothing to do.
int start_failed()
{
    {
        std::lock_guard<std::mutex> g(g_service_life_mu);
        g_service_stop_asked.store(true);
        g_service_life = life_t::stopping;
    }
    stop_all();
    return 1;
}

} // namespace

int app_start_server(void)
{
    LOGV("==>\n");
    // Without its signal thread the service would listen with no way to be
    // stopped but by force, leaving its lock behind.
    if (const int e = os_panic_dispatcher_error()) {
        LOGE("the signal thread cannot start (%s): a stop signal could not stop the service; "
             "not serving\n",
             strerrordesc_np(e) != nullptr ? strerrordesc_np(e) : "unknown error");
        return start_failed();
    }
    if (stopped_in_start())
        return 0;
    // The checks at start found every listener able to start: one that
    // fails all the same stops the start.
    bool consoles_ok = !g_app_opt.http_port || start_web_console();
    const char *secret = g_shell_secret.c_str();
    const char *addr = g_srv_conf.debug.shell_server_addr;
    const bool secret_ok = shell_secret_usable();
    if (consoles_ok && g_app_opt.debug_port && secret_ok && !stopped_in_start()) {
        if (debug_shell_server_init(addr, g_app_opt.debug_port, secret) != 0) {
            LOGE("debug_shell_server_init failed\n");
            consoles_ok = false;
        }
    }
    if (consoles_ok && g_app_opt.shell_pipe && g_app_opt.shell_pipe[0] && secret_ok &&
        !stopped_in_start()) {
        char url[512];
        snprintf(url, sizeof(url), "pipe://./%s", g_app_opt.shell_pipe);
        g_pipe_srv = dbgsrv_open(url, secret);
        if (g_pipe_srv == nullptr) {
            LOGE("debug shell pipe [%s] failed\n", g_app_opt.shell_pipe);
            consoles_ok = false;
        }
    }
    if (stopped_in_start())
        return 0;
    const int rc = consoles_ok ? kpmo_start_server() : -1;
    // A stop that came meanwhile may have cut the server's start short.
    if (stopped_in_start())
        return 0;
    // kpps starts only with its certificate and key: a configured one that
    // did not start leaves the service short of what was asked.
    if (rc < 0 || (g_srv_conf.kpps_server_port != 0 && kpmo_server_port(1) == 0)) {
        LOGE("the service cannot start as configured: not serving\n");
        return start_failed();
    }
    kpmo_conf_close();
    announce_listeners();
    if (stopped_in_start(true))
        return 0;
    // The process that started a daemon ends now, with the line above.
    app_daemon_ready();
    if (g_app_opt.daemon) {
        LOGD("run_as_daemon loop...\n");
    } else {
        // exit, q and Ctrl-C on the console stop the service (its exit
        // hook); quit only leaves the console, and so does the end of
        // standard input (a service manager, </dev/null): the service goes
        // on until a stop signal.
        auto *ctx = static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t)));
        net_t net{};
        if (ctx != nullptr && libsh_loop_ctx_init(ctx, &net, LIBSH_MODE_STDIO, 0) == 0) {
            g_console_on.store(true);
            // Lets the start-up messages go out first.
            if (libsh_console_at_terminal())
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // A stop that came before the console was on could not end it,
            // and one that comes now prints its line after the hint.
            bool open_console;
            {
                std::lock_guard<std::mutex> g(g_service_life_mu);
                open_console = g_service_life == life_t::serving && !stop_coming();
                if (open_console)
                    libsh_console_hint();
            }
            if (open_console)
                libsh_loop_imp(ctx);
            if (!g_console_on.exchange(false)) {
                // Another thread stopped the service and ends the process.
                for (;;)
                    pause();
            }
            // Without waiting: a terminal nobody reads must not hold the
            // thread that ends the process at the stop.
            if (ctx->exit_flag && !g_service_stop_asked.load()) {
                static const char closed[] =
                    "the console is closed; the service runs on until Ctrl-C or SIGTERM\n";
                (void)log_stderr_write(closed, sizeof(closed) - 1);
            }
        }
        os_free(ctx);
    }
    wait_for_stop();
    LOGV("<==\n");
    return rc;
}

int app_start_no_memory(void)
{
    LOGE("the start ran out of memory: not serving\n");
    return start_failed();
}

int app_stop_server(void)
{
    LOGD("==>\n");
    {
        std::lock_guard<std::mutex> g(g_service_life_mu);
        // Two stop signals, or a signal and the end of the console, must
        // not stop the server twice.
        if (g_service_stop_asked.exchange(true))
            return 0;
        if (g_service_life == life_t::starting) {
            // The start stops itself at its next step; the server's start
            // opens no further listener meanwhile.
            kpmo_server_stop_ask();
            return 0;
        }
        g_service_life = life_t::stopping;
    }
    stop_all();
    return 0;
}

int app_signal_proc(int signo)
{
    // A hang-up reaches a process in the foreground alone (a daemon ignores
    // it): its terminal or session is gone, and it stops as on SIGTERM.
    if (!os_sig_is_stop(signo))
        return -1;
    // The serving loop on the main thread wakes up and runs the frame's
    // exit there: one thread tears the process down.
    app_stop_server();
    end_stopped_console();
    return 0;
}
