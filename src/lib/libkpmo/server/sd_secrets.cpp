// The server's own secrets: which files and which part of /proc, and the
// checks every route asks after the rules.
#include "libkpmo/server/sd_secrets.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libkpcli/kp_conf.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_nothrow.h"

namespace
{

struct secret_file_t {
    const char *what;
    // The name as configured (made absolute) and where its links lead: a
    // link at the configured name is the server's way to the file too.
    std::vector<std::string> names;
    bool known = false; // the file was there: dev and ino hold
    dev_t dev = 0;
    ino_t ino = 0;
};

// A procfs mount: where it is, and which folder of procfs it shows there
// ("/" for a whole procfs, "/123" for one process bound elsewhere).
struct proc_mount_t {
    std::string point;
    std::string root;
};

struct record_t {
    std::vector<secret_file_t> files;
    std::vector<proc_mount_t> procs;
};

std::mutex g_mu;
std::shared_ptr<const record_t> g_record; // REQUIRES: g_mu to read or replace

const char *const k_process = "process under /proc";

// "\040" and the like, as mountinfo writes blanks, tabs, newlines and "\".
std::string unescape_octal(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t sp = line.find(' ', at);
        const size_t end = sp == std::string_view::npos ? line.size() : sp;
        if (end > at)
            out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The procfs mounts this process sees; /proc when none can be read.
std::vector<proc_mount_t> read_proc_mounts()
{
    std::vector<proc_mount_t> out;
    if (FILE *f = fopen("/proc/self/mountinfo", "re")) {
        char *line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = getline(&line, &cap, f)) > 0) {
            std::string_view l(line, (size_t)n);
            if (l.back() == '\n')
                l.remove_suffix(1);
            // id parent major:minor root point options [optional...] - type source super
            const auto w = words(l);
            for (size_t i = 6; i + 1 < w.size(); i++) {
                if (w[i] != "-")
                    continue;
                if (w[i + 1] == "proc" && w.size() > 4)
                    out.push_back({unescape_octal(w[4]), unescape_octal(w[3])});
                break;
            }
        }
        free(line);
        fclose(f);
    }
    if (out.empty())
        out.push_back({"/proc", "/"});
    return out;
}

// The path of name from root (the working folder when relative), without
// ".", ".." or doubled "/"; its links followed when canon. "" when none.
std::string absolute(const char *name, bool canon)
{
    char cwd[SD_PATH_MAX];
    char out[SD_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        strcpy(cwd, "/");
    const int rc = canon ? sd_path_canon(name, SD_CHK_AS_GIVEN, cwd, out, sizeof out)
                         : sd_path_fold(name, cwd, out, sizeof out, nullptr);
    return rc == 0 ? std::string(out) : std::string();
}

void add_file(record_t &r, const char *what, const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return;
    secret_file_t f;
    f.what = what;
    for (bool canon : {false, true}) {
        std::string n = absolute(name, canon);
        if (!n.empty() && (f.names.empty() || f.names[0] != n))
            f.names.push_back(std::move(n));
    }
    struct stat st;
    if (stat(name, &st) == 0) {
        f.known = true;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
    }
    r.files.push_back(std::move(f));
}

std::shared_ptr<const record_t> current()
{
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record == nullptr) {
        // No server recorded its files: the process is still its own.
        auto r = std::make_shared<record_t>();
        r->procs = read_proc_mounts();
        g_record = std::move(r);
    }
    return g_record;
}

bool exempt(const sd_ctx_t *ctx)
{
    if (ctx == nullptr)
        return true; // local caller
    const auto *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return ctx->logged_in && uc != nullptr && uc->shell_enable != 0;
}

const char *file_by_id(const record_t &r, dev_t dev, ino_t ino)
{
    for (const secret_file_t &f : r.files)
        if (f.known && f.dev == dev && f.ino == ino)
            return f.what;
    return nullptr;
}

const char *file_by_name(const record_t &r, std::string_view canon)
{
    for (const secret_file_t &f : r.files)
        for (const std::string &n : f.names)
            if (n == canon)
                return f.what;
    return nullptr;
}

bool digits(std::string_view s)
{
    if (s.empty() || s.size() > 10)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The first component of canon below the procfs mount m, as procfs names
// it (the mount may show one process's folder only); false when canon is
// not below m.
bool first_below(const proc_mount_t &m, std::string_view canon, std::string &first)
{
    std::string_view rest = canon;
    if (m.point != "/") {
        if (canon.substr(0, m.point.size()) != m.point ||
            (canon.size() > m.point.size() && canon[m.point.size()] != '/'))
            return false;
        rest = canon.substr(m.point.size());
    }
    std::string rel = m.root == "/" ? std::string(rest) : m.root + std::string(rest);
    std::string_view r(rel);
    while (!r.empty() && r.front() == '/')
        r.remove_prefix(1);
    first = std::string(r.substr(0, r.find('/')));
    return true;
}

// Whether the task id text names this process or one of its threads, in
// the pid space of the procfs mounted at point.
bool own_task(const std::vector<proc_mount_t> &procs, const std::string &id)
{
    std::string self = "/proc/self";
    for (const proc_mount_t &m : procs)
        if (m.root == "/") {
            self = (m.point == "/" ? "" : m.point) + "/self";
            break;
        }
    char pid[32];
    const ssize_t n = readlink(self.c_str(), pid, sizeof pid - 1);
    if (n > 0 && std::string_view(pid, (size_t)n) == id)
        return true;
    if (id == std::to_string(getpid()))
        return true;
    struct stat st;
    return stat((self + "/task/" + id).c_str(), &st) == 0;
}

bool own_process(const record_t &r, std::string_view canon)
{
    for (const proc_mount_t &m : r.procs) {
        std::string first;
        if (!first_below(m, canon, first))
            continue;
        if (first == "self" || first == "thread-self" ||
            (digits(first) && own_task(r.procs, first)))
            return true;
    }
    return false;
}

int secret_refused(sd_ctx_t *ctx, const char *canon, const char *what, verror_t *err)
{
    if (err == nullptr)
        return 0;
    VERROR_SET(err, VERR_PERMISSION_DENIED, SD_MSG_SECRET_FMT, what);
    LOGW("user [%s] refused [%s]: the server's own %s, for users with the shell right only\n",
         ctx->user_name, canon, what);
    return 0;
}

} // namespace

void sd_secrets_record(const sd_srv_conf_t *s)
{
    const int rc = pl_nothrow(-1, [&] {
        auto r = std::make_shared<record_t>();
        r->procs = read_proc_mounts();
        if (s != nullptr) {
            add_file(*r, "configuration file", s->conf_file);
            add_file(*r, "users file", s->user_conf);
            add_file(*r, "TLS key file", s->kpps_key_file);
            add_file(*r, "login audit file", s->login_file);
        }
        add_file(*r, "saved sessions file", kp_conf_session_file());
        add_file(*r, "proxy file", g_proxy_file);
        std::lock_guard<std::mutex> g(g_mu);
        g_record = std::move(r);
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the server's own files\n");
}

void sd_secrets_forget(void)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_record = nullptr;
}

int sd_secret_path_allowed(sd_ctx_t *ctx, const char *canon, int nofollow, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    return pl_nothrow(0, [&] {
        const auto r = current();
        if (own_process(*r, canon))
            return secret_refused(ctx, canon, k_process, err);
        if (const char *what = file_by_name(*r, canon))
            return secret_refused(ctx, canon, what, err);
        struct stat st;
        if ((nofollow ? lstat(canon, &st) : stat(canon, &st)) != 0)
            return 1; // nothing there to reach
        if (const char *what = file_by_id(*r, st.st_dev, st.st_ino))
            return secret_refused(ctx, canon, what, err);
        return 1;
    });
}

int sd_secret_fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, verror_t *err)
{
    if (exempt(ctx))
        return 1;
    return pl_nothrow(0, [&] {
        const auto r = current();
        // A thread started since the path check may have taken the number.
        if (canon != nullptr && own_process(*r, canon))
            return secret_refused(ctx, canon, k_process, err);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            // What was opened is unknown: nothing is served from it.
            const int e = errno;
            if (err != nullptr)
                VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
            return 0;
        }
        if (const char *what = file_by_id(*r, st.st_dev, st.st_ino))
            return secret_refused(ctx, canon != nullptr ? canon : "", what, err);
        return 1;
    });
}

int sd_secret_entry(sd_ctx_t *ctx, const os_dirent_t *e)
{
    if (exempt(ctx) || e == nullptr || !S_ISREG(e->stat.mode))
        return 0;
    return pl_nothrow(1, [&] {
        const auto r = current();
        return file_by_id(*r, (dev_t)e->stat.dev, (ino_t)e->stat.ino) != nullptr ? 1 : 0;
    });
}
