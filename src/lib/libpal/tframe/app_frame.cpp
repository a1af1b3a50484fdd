// The start and stop sequence around an application.
#include "libpal/tframe/app_frame.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_opt.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/os/os_timefmt.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/tframe/pl_init.h"

app_opt_t g_app_opt;

namespace
{

// Logger control codes of the set-up layer; numbers travel in the pointer.
constexpr u32 kLogFileOpen = 20;
constexpr u32 kLogSyslogUrl = 31;
constexpr u32 kLogSyslogChk = 32;
constexpr u32 kLogShellOn = 40;
constexpr u32 kLogFileOn = 42;
constexpr u32 kLogSyslogOn = 43;

std::atomic<const app_log_ops_t *> g_log_ops{nullptr};
char g_cmdline_safe[APP_CMDLINE_SIZE];
// The program's path as invoked, then app_self_cmd's text.
std::string g_argv0;
std::string g_self_cmd;

// A word as a shell takes it back.
std::string shell_word(const std::string &w)
{
    if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:=@%+,-") == std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What app_baner does: the start prints the banner before the logger's
// outputs open, and logs it once they are.
constexpr u32 kBannerPrint = 1;
constexpr u32 kBannerLog = 2;
u32 g_banner_parts = kBannerPrint | kBannerLog;

void banner_part(u32 parts)
{
    g_banner_parts = parts;
    app_baner();
    g_banner_parts = kBannerPrint | kBannerLog;
}

void *num_arg(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

int log_ioctl(u32 code, void *arg, u32 len)
{
    const app_log_ops_t *ops = g_log_ops.load();
    if (!ops || !ops->ioctl) {
        LOGD("no logger set-up: control code %u skipped\n", code);
        return -1;
    }
    return ops->ioctl(nullptr, code, arg, len);
}

int log_ioctl_str(u32 code, const char *text)
{
    return log_ioctl(code, const_cast<char *>(text), static_cast<u32>(strlen(text)));
}

void free_text(char *&p)
{
    os_free(p);
    p = nullptr;
}

// Replaces a text of the option block by a new copy of `text`.
void set_text(char *&slot, const char *text)
{
    char *copy = os_strdup(text);
    if (!copy)
        return;
    os_free(slot);
    slot = copy;
}

// The one-shot actions and the checks end the process here.
[[noreturn]] void end_process(int code)
{
    fflush(stdout);
    fflush(stderr);
    os_exit_process(code);
}

// Whether the joined arguments fit in size bytes; the joiner would report an
// overflow as a fault of the program, and a long command line is not one.
bool args_fit(int argc, char *const *argv, u32 size)
{
    size_t need = 1;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i] ? argv[i] : "";
        need += strlen(a) + 1 + (strchr(a, ' ') ? 2 : 0);
    }
    return need <= size;
}

// Letters of the command line that take an argument; for s, e and x the
// argument may hold a secret, for n the URL's credentials.
bool takes_arg(char c)
{
    return strchr("conlesx", c) != nullptr;
}

std::string redact_value(char letter, const char *value)
{
    if (letter == 's') {
        const char *eq = strchr(value, '=');
        if (!eq)
            return value; // a bare name such as "list" carries no value
        return std::string(value, static_cast<size_t>(eq - value + 1)) + "***";
    }
    if (letter == 'e' || letter == 'x')
        return "***";
    if (letter == 'n') {
        url_text_t shown = "";
        url_hide_key_fmt(value, shown);
        // A text the URL reader passed over as it was may still hold them.
        const bool kept = strcmp(shown, value) == 0 && strchr(value, '@');
        return shown[0] && !kept ? shown : "***";
    }
    return value;
}

// A level named on the command line or in the environment that the logger
// would pass over stops the start, as the file's does. false when it does
// (said in one line).
bool level_given_good(const char *where, const char *name)
{
    if (!name || log_level_find(name) >= 0)
        return true;
    std::string names;
    for (u32 l = LOG_VERB; l >= LOG_CRIT; l--)
        names += std::string(names.empty() ? "" : ", ") + log_level_name(l);
    LOGE("%s: \"%s\" is not a log level; one of %s\n", where, name, names.c_str());
    return false;
}

// The log section's outputs, once this instance serves (without a file
// too: -o may name one), and -n's receiver: in the daemon itself, as a
// receiver's sender is a thread of its own. false when one cannot be had
// (said by the application).
bool open_log_outputs()
{
    const app_opt_t &o = g_app_opt;
    const app_log_ops_t *ops = g_log_ops.load();
    // Before the section's: the lines kept for syslog from the start go to
    // -n's receiver when it stands in for the section's.
    if (o.syslog_url && ops && ops->ioctl) {
        if (log_ioctl_str(kLogSyslogUrl, o.syslog_url) != 0)
            return false;
        log_ioctl(kLogSyslogOn, num_arg(1), 0);
    }
    if (!ops || !ops->open_outputs)
        return true;
    const u32 given =
        (o.log_file ? APP_LOG_GIVEN_FILE : 0u) | (o.syslog_url ? APP_LOG_GIVEN_SYSLOG : 0u);
    return ops->open_outputs(o.conf_file, nullptr, given) == 0;
}

void apply_logger_options(bool from_file)
{
    app_opt_t &o = g_app_opt;
    const app_log_ops_t *ops = g_log_ops.load();
    int set_up = 0;
    if (from_file && ops && ops->init_file)
        set_up = ops->init_file(o.conf_file, nullptr);
    else if (from_file)
        LOGD("no logger set-up: [%s] not read for the logger\n", o.conf_file);
    // A section the set-up refused: -o and -n are left closed, as the
    // section's settings that they would write under (its key) are not
    // known good.
    if (o.log_file && set_up == 0) {
        errno = 0;
        if (log_ioctl_str(kLogFileOpen, o.log_file) != 0 && ops && ops->ioctl) {
            const int e = errno;
            LOGE("-o [%s]: the log file cannot be opened%s%s; the log is not written there\n",
                 o.log_file, e ? ": " : "", e ? strerror(e) : "");
        }
        log_ioctl(kLogFileOn, num_arg(1), 0);
    }
    if (o.syslog_url && set_up == 0) {
        // A receiver that is none stops every run, as the section's does
        // (the set-up said why); it opens when the instance serves.
        if (log_ioctl_str(kLogSyslogChk, o.syslog_url) != 0 && ops && ops->ioctl)
            end_process(1);
    }
    if (o.log_level) {
        // The level lives in the logger core, so it works without the set-up.
        if (ops && ops->set_level_str)
            ops->set_level_str(nullptr, o.log_level);
        else
            log_set_level_str(nullptr, o.log_level);
    }
}

// 0 when path names a file that opens for reading, else the errno (EISDIR
// for a folder).
int conf_readable(const char *path)
{
    if (!path)
        return ENOENT;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st;
    const int rc = fstat(fd, &st) == 0 ? (S_ISDIR(st.st_mode) ? EISDIR : 0) : errno;
    close(fd);
    return rc;
}

void absolute_from_cwd(char *&path)
{
    if (!path || path[0] == '/' || path[0] == '\0')
        return;
    std::vector<char> cwd(PATH_BUF_SIZE), full(PATH_BUF_SIZE);
    if (!getcwd(cwd.data(), PATH_BUF_SIZE) ||
        !path_join(full.data(), PATH_BUF_SIZE, cwd.data(), path))
        return;
    set_text(path, full.data());
}

void run_one_shot_actions()
{
    app_opt_t &o = g_app_opt;
    // An output a script saves must not end short in silence: what standard
    // output did not take ends the run with 1 and the cause (err: the errno
    // of a write that failed already).
    const auto end_written = [](const char *what, int err) {
        errno = 0;
        if (err == 0 && fflush(stdout) != 0)
            err = errno != 0 ? errno : EIO;
        if (err == 0 && ferror(stdout))
            err = EIO;
        if (err == 0)
            end_process(0);
        fprintf(stderr, "%s: standard output: %s\n", what, strerror(err));
        end_process(1);
    };
    // Logged where the run logs: a serving start logs it once its outputs
    // are open. A stop ends these runs as it ends any command.
    if (o.dump_conf || o.shell_line || o.shell_cmd) {
        banner_part(kBannerLog);
        os_sig_release_stops();
    }
    if (o.dump_conf) {
        if (!g_app.conf_dump_proc) {
            LOGE("g_app.conf_dump_proc = NULL!\n");
            end_process(0);
        }
        char *text = g_app.conf_dump_proc();
        int err = 0;
        if (text) {
            const size_t len = strlen(text);
            errno = 0;
            if (fwrite(text, 1, len, stdout) != len)
                err = errno != 0 ? errno : EIO;
            os_free(text);
        }
        end_written("-p", err);
    }
    if (o.shell_line) {
        // Reached from the command line: a missing shell is an error of
        // this build, reported, not a crash.
        if (!g_app.shell_stdio_loop) {
            LOGE("-x: g_app.shell_stdio_loop = NULL!\n");
            end_process(1);
        }
        g_app.shell_stdio_loop(o.shell_line);
        end_written("-x", 0);
    }
    if (o.shell_cmd) {
        if (!g_app.shell_connet_cmd) {
            LOGE("-e: g_app.shell_connet_cmd = NULL!\n");
            end_process(1);
        }
        if (os_getenv_int("KP_LOG_SH") == 0)
            log_ioctl(kLogShellOn, num_arg(0), 0);
        g_app.shell_connet_cmd(o.shell_pipe, o.debug_port, o.shell_cmd);
        end_written("-e", 0);
    }
}

// Crash dumps go below the executable's folder unless the folder is absolute.
void resolve_dump_dir(const char *exe_dir)
{
    app_opt_t &o = g_app_opt;
    if (!o.dump_dir || !o.dump_dir[0] || o.dump_dir[0] == '/')
        return;
    std::vector<char> buf(PATH_BUF_SIZE);
    if (!path_join(buf.data(), PATH_BUF_SIZE, exe_dir, o.dump_dir) || !path_clean(buf.data())) {
        LOGE("crash dump folder [%s%s] too long: no crash dumps\n", exe_dir, o.dump_dir);
        free_text(o.dump_dir);
        return;
    }
    set_text(o.dump_dir, buf.data());
}

// Without root the program runs on with the rights of its account; the
// application's note says what that leaves out.
void warn_not_root()
{
    if (g_app.not_root_note == nullptr || g_app.not_root_note[0] == '\0') {
        LOGW("%s privileges are required to run the program\n", "root");
        return;
    }
    const uid_t uid = geteuid();
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buf(4096);
    const bool named =
        getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
    LOGW("%s privileges are required to run the program: as %s (uid %u) %s\n", "root",
         named ? found->pw_name : "this account", unsigned(uid), g_app.not_root_note);
}

void setup_signals_and_dumps()
{
    os_panic_set_sig_callback(g_app.signal_proc);
    os_panic_set_exit_on_signal(g_app.exit_on_signal);
    os_panic_set_app_ver(g_app.app_ver);
    if (g_app_opt.dump_dir && g_app_opt.dump_dir[0])
        os_painc_set_dump_dir(g_app_opt.dump_dir, g_app.app_name);
    os_panic_install_handlers();
}

} // namespace

void app_set_log_ops(const app_log_ops_t *ops)
{
    g_log_ops.store(ops);
}

int app_cmdline_redact(int argc, char *const *argv, char *out, u32 size)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    if (argc <= 0 || !argv)
        return 0;
    try {
        std::vector<std::string> safe;
        char pending = 0; // letter whose argument is the next word
        bool options = true;
        for (int i = 0; i < argc && argv[i]; i++) {
            const char *a = argv[i];
            if (pending) {
                safe.push_back(redact_value(pending, a));
                pending = 0;
                continue;
            }
            if (i == 0 || !options || a[0] != '-' || a[1] == '\0') {
                safe.emplace_back(a);
                continue;
            }
            if (strcmp(a, "--") == 0) {
                options = false;
                safe.emplace_back(a);
                continue;
            }
            std::string word = "-";
            for (const char *p = a + 1; *p; p++) {
                word += *p;
                if (!takes_arg(*p))
                    continue;
                if (p[1])
                    word += redact_value(*p, p + 1);
                else
                    pending = *p;
                break;
            }
            safe.push_back(std::move(word));
        }
        std::vector<char *> ptrs;
        for (std::string &s : safe)
            ptrs.push_back(s.data());
        if (!args_fit(static_cast<int>(ptrs.size()), ptrs.data(), size))
            return -1;
        return os_args_str(static_cast<int>(ptrs.size()), ptrs.data(), out, size);
    } catch (const std::bad_alloc &) {
        out[0] = '\0';
        return -1;
    }
}

const char *app_cmdline_safe(void)
{
    return g_cmdline_safe;
}

const char *app_self_cmd(void)
{
    if (!g_self_cmd.empty())
        return g_self_cmd.c_str();
    return g_app.app_name != nullptr ? g_app.app_name : "";
}

void app_opt_init(int argc, char **argv)
{
    LOGV("==>");
    pl_init();
    os_thread_name_set("main");
    char now[OS_TIME_STR_SIZE] = "";
    os_time_now_str(6, now, sizeof(now));
    if (os_setenv("proc_start_time", now, 1) != 0 ||
        os_setenvf("pid", "%u", static_cast<unsigned>(getpid())) != 0)
        LOGE("setenv error\n");
    if (g_app.lib_init)
        g_app.lib_init();
    if (argv) {
        if (argc > 0 && argv[0] != nullptr)
            g_argv0 = argv[0];
        if (!args_fit(argc, argv, sizeof(g_app.cmdline)) ||
            os_args_str(argc, argv, g_app.cmdline, sizeof(g_app.cmdline)) != 0) {
            g_app.cmdline[0] = '\0';
            LOGW("command line longer than %u bytes: not kept\n", APP_CMDLINE_SIZE);
        }
        app_cmdline_redact(argc, argv, g_cmdline_safe, sizeof(g_cmdline_safe));
    }
    if (g_app.opt_proc) {
        g_app.opt_proc(argc, argv);
        app_opt_set();
    }
    LOGV("<==");
}

int app_opt_set(void)
{
    LOGV("==>");
    pl_assert_msg(g_app.app_name != NULL, "g_app.app_name!=NULL");
    pl_assert_msg(g_app.app_desc != NULL, "g_app.app_desc!=NULL");
    pl_assert_msg(g_app.app_ver != NULL, "g_app.app_ver!=NULL");
    pl_assert_msg(g_app.app_ver_date != NULL, "g_app.app_ver_date!=NULL");
    app_opt_t &o = g_app_opt;
    // A start that may serve, in the background of a shell, does not stop
    // when it touches its terminal (a read, a mode change, a line under
    // `stty tostop`): the read fails instead, and the console waits for
    // the foreground. The frame's one-shot actions stop as programs do.
    if (!o.dump_conf && !o.shell_line && !o.shell_cmd) {
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTTOU, SIG_IGN);
    }
    // The variable set but empty names no level.
    const char *env_level = getenv("KP_LOG_LEVEL");
    const bool env_good =
        !env_level || !env_level[0] || level_given_good("KP_LOG_LEVEL", env_level);
    if (!level_given_good("-l", o.log_level) || !env_good)
        end_process(1);

    LOGV("==>");
    std::vector<char> exe_dir(PATH_BUF_SIZE, '\0');
    if (os_exe_get_dir(exe_dir.data(), PATH_BUF_SIZE) != 0)
        exe_dir[0] = '\0';
    const bool conf_given = o.conf_file != nullptr;
    // A user names a file from where they stand, not from the program's
    // folder.
    if (o.chdir_exe_dir) {
        absolute_from_cwd(o.conf_file);
        absolute_from_cwd(o.log_file);
    }
    g_self_cmd = shell_word(g_argv0.empty() && g_app.app_name ? g_app.app_name : g_argv0);
    if (conf_given)
        g_self_cmd += " -c " + shell_word(o.conf_file);
    if (o.chdir_exe_dir && os_chdir(exe_dir.data()) != 0)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_chdir(%s) error: ", exe_dir.data());
    if (!conf_given) {
        pl_assert_msg(g_app.app_conf_file != NULL, "g_app.app_conf_file!=NULL");
        std::vector<char> path(PATH_BUF_SIZE);
        if (path_join(path.data(), PATH_BUF_SIZE, exe_dir.data(), g_app.app_conf_file))
            set_text(o.conf_file, path.data());
        else
            set_text(o.conf_file, g_app.app_conf_file);
    }
    LOGV("<==");

    // The built-in defaults stand in only for a file nobody named and that
    // is not there; any other file that cannot be read stops the start.
    const int readable = conf_readable(o.conf_file);
    if (readable != 0 && (conf_given || readable != ENOENT)) {
        std::string hint;
        if (readable == ENOENT)
            hint = std::string("; check the name, or start without -c to run on the built-in "
                               "defaults") +
                   (g_app.app_conf_hint ? std::string(", or ") + g_app.app_conf_hint : "");
        LOGE("configuration [%s]: %s%s\n", o.conf_file ? o.conf_file : "",
             readable == EISDIR ? "a folder, not a file" : strerror(readable), hint.c_str());
        end_process(1);
    }
    o.conf_default = readable != 0;
    apply_logger_options(readable == 0);
    if (o.conf_default) {
        LOGV("Load default %s\n", g_app.app_conf_file ? g_app.app_conf_file : "");
        if (g_app.app_conf_file)
            set_text(o.conf_file, g_app.app_conf_file);
    }
    if (g_app.conf_load_proc && g_app.conf_load_proc(o.conf_file) < 0)
        end_process(1);
    if (o.kv_opts) {
        (void)os_opt_apply(o.kv_opts);
        os_opt_free(o.kv_opts);
    }
    banner_part(kBannerPrint);
    run_one_shot_actions();

    if (g_app.opt_set)
        g_app.opt_set();
    // A stop waits until the handlers can stop what the start made (it is
    // let through once they are installed), so that none comes between the
    // lock and the listeners unseen. One that came meanwhile ends the steps
    // here or at the next: the application's start finds it waiting.
    os_sig_hold_stops();
    if (os_sig_stop_seen())
        return 0;
    if (g_app.check_instance && g_app.check_instance() < 0)
        end_process(1);
    if (os_sig_stop_seen())
        return 0;
    resolve_dump_dir(exe_dir.data());
    // Before any thread starts (outputs with threads, the signal
    // dispatcher): the fork copies the calling thread alone. The caller's
    // process waits for app_daemon_ready and shows what the start says.
    if (o.daemon) {
        if (os_daemonize() != 0)
            end_process(1);
        os_thread_name_set("main");
        if (os_sig_stop_seen())
            return 0;
    }
    // Only the instance that serves writes to the log's file and receivers.
    if (!open_log_outputs())
        end_process(1);
    if (os_sig_stop_seen())
        return 0;
    banner_part(kBannerLog);
    if (o.warn_not_root && !os_is_root())
        warn_not_root();
    setup_signals_and_dumps();
    return 0;
}

int app_daemon_ready(void)
{
    if (!g_app_opt.daemon)
        return 0;
    // The waiting process shows it once the start is complete indeed.
    if (!g_app_opt.quiet) {
        static const char done[] = "daemon startup is complete, press any key to continue\n";
        (void)log_stderr_write(done, sizeof(done) - 1);
    }
    if (os_daemon_ready() != 0)
        return -1;
    // Nobody reads the terminal's lines any more.
    log_ioctl(kLogShellOn, num_arg(0), 0);
    return 0;
}

void app_baner(void)
{
    const app_opt_t &o = g_app_opt;
    char banner[APP_BANNER_SIZE] = "";
    // An option parser may print the banner before the descriptor is checked.
    auto nz = [](const char *s) { return s ? s : ""; };
    if (str_sprintf_s(banner, sizeof(banner), "%s-%s-%s v%s (%s) - %s", nz(g_app.app_name),
                      nz(g_app.os_name), nz(g_app.arch_name), nz(g_app.app_ver),
                      nz(g_app.app_ver_date), nz(g_app.app_desc)) < 0)
        banner[0] = '\0';
    if ((g_banner_parts & kBannerLog) && (o.daemon || o.log_banner)) {
        LOGD("%s\n", banner);
        if (o.log_cmdline)
            LOG_X(LOG_DBG | LOG_F_BSVNET, "cmdline=[%s] os=[%s]\n", g_cmdline_safe, os_info_str());
    }
    if (o.quiet || !(g_banner_parts & kBannerPrint))
        return;
    // A standard error that takes nothing (a pipe whose reader stopped, a
    // terminal held with Ctrl-S) must not hold the start: the banner goes
    // as the log's lines go, at once or not at all.
    char text[APP_BANNER_SIZE + 1024];
    const int n = snprintf(text, sizeof(text), "%s\n%s%s", banner, nz(g_app.app_notice),
                           g_app.app_notice ? "\n" : "");
    if (n > 0)
        (void)log_stderr_write(text, static_cast<u32>(std::min<size_t>(n, sizeof(text) - 1)));
}

void app_exit(void)
{
    // Cleared before the call: a second app_exit, or one made from inside
    // lib_exit, does not run it again.
    int (*lib_exit)(void) = g_app.lib_exit;
    g_app.lib_exit = nullptr;
    if (lib_exit)
        lib_exit();
    app_opt_t &o = g_app_opt;
    if (o.kv_opts)
        os_opt_free(o.kv_opts);
    for (char **p :
         {&o.conf_file, &o.log_file, &o.syslog_url, &o.log_level, &o.shell_cmd, &o.shell_pipe,
          &o.opt15, &o.opt19, &o.opt20, &o.opt18, &o.dump_dir, &o.opt24, &o.shell_line})
        free_text(*p);
    memset(&o, 0, sizeof(o));
    os_thread_name_del();
    pl_exit();
    // The exit that follows flushes standard output: a reader that stopped
    // must not hold the end.
    (void)os_std_out_release();
}
