// A small application on the application frame, for the frame's tests: it
// fills g_app and the option block as a program of the family does, and its
// callbacks print what they receive ("cb <name> ...") on standard output.
//
//   kp_test_app [-c conf] [-o file] [-n url] [-l level] [-d] [-q] [-p]
//               [-e cmd] [-x line] [-s key=value]...
//
// Its own -s keys: serve=1 waits for SIGTERM (else it ends at once);
// ready=<file> gets "pid=<pid> port=<port>" once it serves and
// "<file>.done" after app_exit; listen=1 listens on 127.0.0.1 (port 0:
// any), port=<n> makes the single-instance check connect there first;
// rec=<file> receives every log line meant for the binary log stream;
// core=<file> stands in for the kernel's core pattern file; num and name
// are printed by opt_set; exit_twice=1 calls app_exit twice; crit=<text>
// logs the text as a crit message once it serves (which ends the process).
// KP_TEST_APP_NO (a list of dump, stdio, connet) leaves callbacks unset. A
// configuration whose path holds "refused" is refused by conf_load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log.h"
#include "liblog/log_out.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_opt.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "libpal/tframe/app_frame.h"
#include "support/loopback.h"
#if __has_include("liblogsink/log_setup.h")
#include "liblogsink/log_setup.h"
#define KP_TEST_APP_LOG_SETUP 1
#endif

namespace
{

i32 g_serve = 0;
i32 g_listen = 0;
i32 g_port = 0;
i32 g_num = 0;
i32 g_exit_twice = 0;
char *g_name = nullptr;
char *g_ready = nullptr;
char *g_rec = nullptr;
char *g_core = nullptr;
char *g_crit = nullptr;

os_opt_t g_kv[] = {
    {"serve", &g_serve, OS_OPT_INT, nullptr},
    {"listen", &g_listen, OS_OPT_INT, nullptr},
    {"port", &g_port, OS_OPT_INT, nullptr},
    {"num", &g_num, OS_OPT_INT, nullptr},
    {"exit_twice", &g_exit_twice, OS_OPT_INT, nullptr},
    {"name", &g_name, OS_OPT_STR, nullptr},
    {"ready", &g_ready, OS_OPT_STR, nullptr},
    {"rec", &g_rec, OS_OPT_STR, nullptr},
    {"core", &g_core, OS_OPT_STR, nullptr},
    {"crit", &g_crit, OS_OPT_STR, nullptr},
    {"dump_dir", &g_app_opt.dump_dir, OS_OPT_STR, nullptr},
    {"log_banner", &g_app_opt.log_banner, OS_OPT_INT, nullptr},
    {"debug_server_port", &g_app_opt.debug_port, OS_OPT_INT, nullptr},
    {"daemon_close_all_fd", &daemon_close_all_fd, OS_OPT_INT, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_stop = false;

void say(const char *fmt, ...) PL_PRINTF(1, 2);
void say(const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    vprintf(fmt, va);
    va_end(va);
    fflush(stdout);
}

void write_file(const std::string &path, const std::string &text)
{
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return;
    }
    close(fd);
    rename(tmp.c_str(), path.c_str()); // readers see the whole text or none
}

// What the binary log stream would be sent.
void rec_record(log_ctx_t *, const log_line_t *ln)
{
    const char *path = g_rec;
    if (!path || !(ln->word & LOG_F_BSVNET))
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char head[32];
    const int n = snprintf(head, sizeof(head), "0x%x ", ln->word);
    std::string line(head, static_cast<size_t>(n));
    line.append(ln->msg, ln->msg_len);
    line += '\n';
    if (write(fd, line.data(), line.size()) < 0) {
    }
    close(fd);
}

const log_output_t g_rec_row = {"test_rec", nullptr, rec_record, nullptr, nullptr};

void usage()
{
    fprintf(stderr, "usage: kp_test_app [-c conf] [-o file] [-n url] [-l level] [-dqp] "
                    "[-e cmd] [-x line] [-s key=value]\n");
}

// Letters that fill a text or switch on a word of the option block.
struct opt_row_t {
    int letter;
    char **text;
    u32 *on;
};

const opt_row_t g_opt_rows[] = {
    {'c', &g_app_opt.conf_file, nullptr},  {'o', &g_app_opt.log_file, nullptr},
    {'n', &g_app_opt.syslog_url, nullptr}, {'l', &g_app_opt.log_level, nullptr},
    {'e', &g_app_opt.shell_cmd, nullptr},  {'x', &g_app_opt.shell_line, nullptr},
    {'d', nullptr, &g_app_opt.daemon},     {'q', nullptr, &g_app_opt.quiet},
    {'p', nullptr, &g_app_opt.dump_conf},
};

int opt_proc(int argc, char **argv)
{
    say("cb opt_proc argc=%d\n", argc);
    int c;
    while ((c = getopt(argc, argv, "c:o:n:l:dqpiue:vhs:wx:")) != -1) {
        const opt_row_t *row = nullptr;
        for (const opt_row_t &r : g_opt_rows)
            if (r.letter == c)
                row = &r;
        if (row && row->text) {
            os_free(*row->text);
            *row->text = os_strdup(optarg);
            continue;
        }
        if (row) {
            *row->on = 1;
            continue;
        }
        switch (c) {
        case 's':
            if (os_opt_kv_get(g_app_opt.kv_opts, optarg) != 0)
                exit(1);
            break;
        case 'v':
            printf("%s\n", g_app.app_ver);
            exit(0);
        case 'h':
            app_baner();
            usage();
            exit(0);
        case 'i':
        case 'u':
        case 'w':
            break;
        default:
            app_baner();
            usage();
            exit(1);
        }
    }
    return 0;
}

int lib_init()
{
    say("cb lib_init\n");
    return 0;
}

int lib_exit()
{
    say("cb lib_exit\n");
    return 0;
}

int conf_load(const char *path)
{
    say("cb conf_load path=[%s]\n", path ? path : "(null)");
    // A file named so is one the application cannot use.
    return path && strstr(path, "refused") ? -1 : 0;
}

char *conf_dump()
{
    return os_strdup("[test]\nkey=value\n");
}

int stdio_loop(const char *line)
{
    say("cb stdio_loop line=[%s]\n", line);
    return 0;
}

int connet_cmd(const char *pipe_name, u32 port, const char *cmd)
{
    say("cb connet pipe=[%s] port=%u cmd=[%s]\n", pipe_name ? pipe_name : "(null)", port, cmd);
    LOGW("console line of connet\n");
    return 0;
}

int opt_set()
{
    say("cb opt_set num=%d name=[%s] debug_port=%u\n", g_num, g_name ? g_name : "(null)",
        g_app_opt.debug_port);
    const char *pid = getenv("pid");
    const char *start = getenv("proc_start_time");
    say("cb opt_set env pid=[%s] getpid=[%d] proc_start_time=[%s]\n", pid ? pid : "(null)",
        getpid(), start ? start : "(null)");
    if (g_core)
        os_panic_set_core_pattern_path(g_core);
    return 0;
}

int connect_local(int port)
{
    const int fd = kp_test::loopback_connect(port);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int check_instance()
{
    if (g_port > 0 && connect_local(g_port) == 0) {
        LOGE("Can only run one instance, bind port=%d failed\n", g_port);
        return -1;
    }
    return 0;
}

int signal_proc(int signo)
{
    if (signo != SIGTERM && signo != SIGINT && signo != SIGQUIT)
        return 1;
    say("cb signal %d\n", signo);
    // Notified under the lock: main may return and destroy the condition as
    // soon as it can take the lock again.
    std::lock_guard<std::mutex> g(g_stop_mu);
    g_stop = true;
    g_stop_cv.notify_all();
    return 0;
}

int serve()
{
    int lfd = -1;
    int port = 0;
    if (g_listen && (lfd = kp_test::loopback_listen(g_port, &port, 4)) < 0) {
        say("listen failed\n");
        return 2;
    }
    if (g_ready)
        write_file(g_ready,
                   "pid=" + std::to_string(getpid()) + " port=" + std::to_string(port) + "\n");
    // A daemon's start is complete: the process that waits for it ends.
    app_daemon_ready();
    say("serving\n");
    if (g_crit)
        LOGC("%s", g_crit);
    if (g_serve) {
        std::unique_lock<std::mutex> g(g_stop_mu);
        g_stop_cv.wait(g, [] { return g_stop; });
    }
    if (lfd >= 0)
        close(lfd);
    return 0;
}

bool left_out(const char *what)
{
    const char *no = getenv("KP_TEST_APP_NO");
    return no && strstr(no, what);
}

} // namespace

int main(int argc, char **argv)
{
    log_output_add(&g_rec_row);
    g_app.app_name = "kpmo-test";
    g_app.app_ver = "1.0.2.3";
    g_app.app_ver_date = "2026-12-14";
    g_app.app_desc = "KPMO Test Application";
    g_app.app_notice = "test notice line";
    g_app.app_ver_num = 0x01000203;
    g_app.app_conf_file = "kpmo_test.ini";
    g_app.lib_init = lib_init;
    g_app.lib_exit = lib_exit;
    g_app.opt_proc = opt_proc;
    g_app.conf_load_proc = conf_load;
    g_app.conf_dump_proc = left_out("dump") ? nullptr : conf_dump;
    g_app.shell_stdio_loop = left_out("stdio") ? nullptr : stdio_loop;
    g_app.shell_connet_cmd = left_out("connet") ? nullptr : connet_cmd;
    g_app.opt_set = opt_set;
    g_app.check_instance = check_instance;
    g_app.signal_proc = signal_proc;

    g_app_opt.kv_opts = g_kv;
    g_app_opt.warn_not_root = 1;
    g_app_opt.log_cmdline = 1;
    g_app_opt.log_banner = 0;
    g_app_opt.chdir_exe_dir = 1;
    g_app_opt.debug_port = 6681;
    g_app_opt.http_port = 6680;
    // Crash-dump set-up never touches the machine's own core pattern.
    os_panic_set_core_pattern_path("/dev/null");
#ifdef KP_TEST_APP_LOG_SETUP
    app_set_log_ops(log_setup_app_ops());
#endif

    app_opt_init(argc, argv);
    const int rc = serve();
    const std::string done = g_ready ? std::string(g_ready) + ".done" : "";
    app_exit();
    if (g_exit_twice)
        app_exit();
    if (!done.empty())
        write_file(done, "exit\n");
    return rc;
}
