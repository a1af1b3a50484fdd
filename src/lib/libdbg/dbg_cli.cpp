// The debug shell client: sends the secret, then command lines, and prints
// one reply per line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libdbg/dbgsh.h"
#include "liblog/log.h"
#include "libnet/net.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"
#include "libpal/tframe/app_frame.h"
#include "libsh/libsh.h"

namespace
{

constexpr u32 k_connect_ms = 2000;
constexpr u32 k_line_max = 8192;
// A pipe client that found the pair closing opens it again this often.
constexpr u32 k_pipe_attempts = 50;
constexpr u32 k_state_unanswered = 3;

std::atomic<u32> g_timeout_ms{0};

int default_read(char *buf, u32 size)
{
    if (fgets(buf, static_cast<int>(size), stdin) == nullptr)
        return -1;
    return static_cast<int>(strlen(buf));
}

// Replies come with "\r\n" line ends (the shell's network form); a tool on
// this system prints plain ones. 0, or the errno of a write that failed.
int write_stdout(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p)
        if (!(p[0] == '\r' && p[1] == '\n'))
            out.push_back(*p);
    out.push_back('\n');
    errno = 0;
    if (fwrite(out.data(), 1, out.size(), stdout) == out.size() && fflush(stdout) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

void default_write(const char *text)
{
    (void)write_stdout(text);
}

// Colour codes are for a person at a terminal, not for a pipe or a file.
void print_error(const char *text)
{
    os_fputs_color(stderr, isatty(STDERR_FILENO) == 1 ? 8 : 0, text);
}

constexpr size_t k_tail_max = 24;

// Replies read off one connection, one NUL-ended text at a time.
struct reply_reader_t {
    net_t *nc;
    std::string pending;
    std::string tail; // the last bytes of the last reply, also of a cut one

    // 1 a reply in *out (cut at DBGSH_REPLY_MAX - 1), 0 none in time, -1 the
    // connection ended or failed.
    int next(u32 timeout_ms, std::string *out)
    {
        out->clear();
        tail.clear();
        bool cut = false;
        for (;;) {
            const size_t end = pending.find('\0');
            const size_t take = end == std::string::npos ? pending.size() : end;
            if (!cut) {
                const size_t room = DBGSH_REPLY_MAX - 1 - out->size();
                out->append(pending, 0, take < room ? take : room);
                cut = take > room;
            }
            tail.append(pending, 0, take);
            if (tail.size() > k_tail_max)
                tail.erase(0, tail.size() - k_tail_max);
            if (end != std::string::npos) {
                pending.erase(0, end + 1);
                return 1;
            }
            pending.clear();
            char buf[4096];
            int n;
            if (nc->type == NET_PIPE_CLI_TYPE) {
                n = net_read(nc, buf, sizeof(buf));
                if (n == 0)
                    return -1;
            } else {
                nc->read_timeout = timeout_ms;
                n = net_sock_read_some(nc, buf, sizeof(buf));
                if (n == 0)
                    return nc->peer_closed ? -1 : 0;
            }
            if (n < 0)
                return -1;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
};

// The status a marked line's reply ends with, taken off the reply: true
// when there was one.
bool take_status(std::string *reply, const std::string &tail, int *status)
{
    const size_t mark = tail.rfind(LIBSH_STATUS_MARK);
    if (mark == std::string::npos)
        return false;
    const std::string num = tail.substr(mark + 1);
    char *end = nullptr;
    const long v = strtol(num.c_str(), &end, 10);
    if (num.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    const size_t cut = reply->rfind(LIBSH_STATUS_MARK);
    if (cut != std::string::npos && reply->compare(cut, std::string::npos, tail, mark) == 0)
        reply->erase(cut);
    *status = static_cast<int>(v);
    return true;
}

// Blank commands are dropped: sent, they would repeat the last line. A ';'
// inside quotes belongs to its command.
bool split_fields(const char *cmd, std::vector<std::string> *fields)
{
    str_vector_t v;
    str_vector_init(&v, STR_VEC_OWN);
    const bool ok = libsh_split_cmds(cmd, &v) >= 0;
    for (u32 i = 0; ok && i < v.count; ++i)
        fields->emplace_back(v.items[i]);
    str_vector_clear(&v);
    return ok;
}

std::string trim(const char *text)
{
    std::string s(text);
    const char *blanks = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

void prepare(dbgcli_session_t *s, const char *cmd, const char *secret, char *out, u32 size)
{
    memset(s, 0, sizeof(*s));
    if (g_app.app_name != nullptr && g_app.app_name[0] != '\0')
        snprintf(s->prompt, sizeof(s->prompt), "%s>", g_app.app_name);
    else
        snprintf(s->prompt, sizeof(s->prompt), ">");
    s->cmd = cmd;
    s->secret = secret;
    s->interactive = 1;
    s->timeout_ms = g_timeout_ms.load();
    s->result = out;
    s->result_size = size;
}

// A pipe name: the URL's path without '\' and '/'.
std::string pipe_name_of(const char *path)
{
    std::string name;
    for (const char *p = path; *p; ++p)
        if (*p != '/' && *p != '\\')
            name.push_back(*p);
    return name;
}

// Neither a lock nor a FIFO open can wait with a time-out: a client waiting
// for the pair tries again this often until its time is up.
constexpr auto k_pipe_retry = std::chrono::milliseconds(10);

// An exclusive lock on "<pipe folder>/<name>.lock" for one client session,
// waited for until `end` (os_clock_ms). Without a lock file the session goes
// on unlocked; `busy` tells that the time ran out while another held it.
// The holder removes the file when it ends: a waiter that then gets the lock
// of the removed file sees that the name leads elsewhere and starts over.
struct pipe_lock_t {
    int fd = -1;
    bool busy = false;
    std::string path;
    pipe_lock_t(const std::string &name, u64 end)
    {
        char dir[4096];
        if (os_name_pipe_tmp_dir(dir, sizeof(dir)) != 0)
            return;
        path = std::string(dir) + "/" + name + ".lock";
        while (!take(end)) {
        }
    }
    // true when done: locked (fd set) or given up (fd -1).
    bool take(u64 end)
    {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if ((err != EWOULDBLOCK && err != EINTR) || os_clock_ms() >= end) {
                busy = err == EWOULDBLOCK;
                close(fd);
                fd = -1;
                return true;
            }
            std::this_thread::sleep_for(k_pipe_retry);
        }
        if (fd < 0 || is_named())
            return true;
        close(fd);
        fd = -1;
        return false;
    }
    bool is_named() const
    {
        struct stat held, named;
        return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
    ~pipe_lock_t()
    {
        if (fd < 0)
            return;
        // Removed while still held, so no one takes the name's lock twice.
        (void)unlink(path.c_str());
        close(fd);
    }
    pipe_lock_t(const pipe_lock_t &) = delete;
    pipe_lock_t &operator=(const pipe_lock_t &) = delete;
};

// The client end once the server waits for a client, tried until `end`;
// NULL (errno set) when the time ran out (ETIMEDOUT) or the pair cannot be
// opened.
os_name_pipe_cli_t *open_pipe(const std::string &name, u64 end)
{
    for (;;) {
        os_name_pipe_cli_t *cli = os_name_pipe_cli_try_open(name.c_str());
        if (cli != nullptr || errno != ENXIO)
            return cli;
        if (os_clock_ms() >= end) {
            errno = ETIMEDOUT;
            return nullptr;
        }
        std::this_thread::sleep_for(k_pipe_retry);
    }
}

} // namespace

int debug_shell_exec_loop(net_t *nc, dbgcli_session_t *s)
{
    if (s->read_line == nullptr)
        s->read_line = default_read;
    if (s->write_reply == nullptr)
        s->write_reply = default_write;
    const bool command_mode = s->cmd != nullptr && strcmp(s->cmd, "sh") != 0;
    const u32 timeout = s->timeout_ms != 0 ? s->timeout_ms : DBGSH_TIMEOUT_DEF;
    reply_reader_t rd{nc, {}, {}};
    std::string reply;
    int rc = 0;
    std::vector<std::string> fields;
    size_t next_field = 0;
    u32 late = 0; // replies of timed-out lines still to come: skipped
    const char *secret = s->secret != nullptr ? s->secret : "";
    if (command_mode && !split_fields(s->cmd, &fields)) {
        rc = -1;
        goto out;
    }
    if (net_write(nc, secret, static_cast<u32>(strlen(secret)) + 1) < 0 ||
        rd.next(timeout, &reply) != 1) {
        // A pipe pair met while its server ends the previous session
        // closes at once: the caller opens it again.
        if (nc->type == NET_PIPE_CLI_TYPE && s->state == 0)
            s->state = k_state_unanswered;
        else
            LOGE("error: the debug shell did not answer\n");
        rc = -1;
        goto out;
    }
    if (reply != DBGSH_AUTH_OK) {
        fprintf(stderr, "%s\n", reply.c_str());
        rc = VERR_AUTHENTICATION_FAILURE;
        goto out;
    }
    for (;;) {
        s->state = 1;
        std::string line;
        if (command_mode) {
            if (next_field >= fields.size())
                break;
            line = fields[next_field++];
        } else {
            char buf[k_line_max] = "";
            int n;
            if (s->interactive) {
                n = libsh_readline(s->prompt, buf, k_line_max - 1);
            } else {
                if (s->read_line == default_read) {
                    fputs(s->prompt, stdout);
                    fflush(stdout);
                }
                n = s->read_line(buf, k_line_max);
            }
            if (n < 0)
                break;
            line = buf;
        }
        line = trim(line.c_str());
        if (line == "quit" || line == "q") {
            rc = static_cast<int>(reply.size());
            break;
        }
        if (!libsh_quotes_closed(line.c_str())) {
            // The shell would refuse it with an empty reply: say why here.
            print_error(LIBSH_QUOTE_HINT);
            if (command_mode)
                ++s->failed;
            continue;
        }
        // A command line asks for each command's status, for the exit code.
        if (command_mode)
            line.insert(line.begin(), LIBSH_STATUS_MARK);
        if (net_write(nc, line.c_str(), static_cast<u32>(line.size()) + 1) < 0) {
            LOGE("error: execution command failed\n");
            rc = -1;
            break;
        }
        s->state = 2;
        int got;
        for (;;) {
            got = rd.next(timeout, &reply);
            if (got == 1 && late > 0) {
                --late;
                continue;
            }
            break;
        }
        LOGV("ret=%d\n", got);
        if (got < 0) {
            LOGD("read command returns error\n");
            rc = -1;
            break;
        }
        if (got == 0) {
            LOGE("read command returns timeout\n");
            ++late;
            // Nothing tells whether it ran: not a success.
            ++s->failed;
        } else {
            int status = 0;
            if (command_mode && take_status(&reply, rd.tail, &status) && status != 0)
                ++s->failed;
            if (!reply.empty() && reply.back() == '\n')
                reply.pop_back();
            if (!reply.empty() && reply.back() == '\r')
                reply.pop_back();
            if (s->result != nullptr) {
                if (s->result_size > 0) {
                    const size_t n =
                        reply.size() < s->result_size - 1 ? reply.size() : s->result_size - 1;
                    memcpy(s->result, reply.data(), n);
                    s->result[n] = '\0';
                }
                rc = static_cast<int>(reply.size());
                break;
            }
            if (s->write_reply != default_write) {
                s->write_reply(reply.c_str());
            } else if (!reply.empty()) {
                // A reply that never reached its reader is no success.
                if (const int e = write_stdout(reply.c_str()); e != 0) {
                    if (s->out_errno == 0)
                        s->out_errno = e;
                    ++s->failed;
                }
            }
        }
    }
    // A pipe pair cannot tell the server that this client went when the
    // next one opens it first: the session is ended by a word instead.
    if (rc >= 0 && nc->type == NET_PIPE_CLI_TYPE &&
        net_write(nc, "quit", sizeof("quit")) == static_cast<int>(sizeof("quit")))
        rd.next(timeout, &reply);
out:
    if (s->state != k_state_unanswered)
        s->state = 0;
    net_close(nc);
    return rc;
}

int debug_shell_connet_exec_cmd(const char *host, u32 port, dbgcli_session_t *s)
{
    LOGV("ip=%s port=%d cmd=[%s]\n", host, static_cast<int>(port), s->cmd ? s->cmd : "");
    char url[512];
    const bool v6 = strchr(host, ':') != nullptr;
    snprintf(url, sizeof(url), v6 ? "tcp://[%s]:%u" : "tcp://%s:%u", host, port);
    net_t nc{};
    sock_cli_opts_t opts{};
    opts.connect_timeout = k_connect_ms;
    opts.buff_size = 10240;
    verror_t err{};
    if (net_open3(&nc, url, &opts, &err) != 0) {
        LOGE("sock_connect %s:%u error: %s\n", host, port, verror_msg(&err));
        // The -e client's logging is off: the person reads this line, which
        // names what keeps a daemon's shell off and where it listens.
        char text[1024];
        snprintf(text, sizeof(text),
                 "error: no debug shell at %s:%u: %s; is the daemon running with the debug "
                 "shell on? It listens only with [debug] shell_server_secret of %u characters or "
                 "more, on [debug] shell_server_port\n",
                 host, port, verror_msg(&err), DBGSH_SECRET_MIN);
        print_error(text);
        return -1;
    }
    return debug_shell_exec_loop(&nc, s);
}

namespace
{

// One session over the pipe pair `name`. When the pair cannot be opened,
// -1 with *open_err its errno and nothing said yet (the caller may turn
// elsewhere).
int exec_pipe(const std::string &name, dbgcli_session_t &s, int *open_err)
{
    *open_err = 0;
    // A session of another client is waited for as long as a reply.
    const u64 end = os_clock_ms() + (s.timeout_ms != 0 ? s.timeout_ms : DBGSH_TIMEOUT_DEF);
    // One client at a time: lines of two would interleave on the pair.
    pipe_lock_t lock(name, end);
    for (u32 attempt = 0;; ++attempt) {
        os_name_pipe_cli_t *cli = lock.busy ? nullptr : open_pipe(name, end);
        if (cli == nullptr) {
            *open_err = lock.busy ? ETIMEDOUT : (errno != 0 ? errno : EIO);
            return -1;
        }
        net_t nc{};
        nc.type = NET_PIPE_CLI_TYPE;
        nc.pipe_cli = cli;
        s.state = 0;
        const int rc = debug_shell_exec_loop(&nc, &s);
        os_name_pipe_cli_close(cli);
        if (s.state != k_state_unanswered)
            return rc;
        if (attempt + 1 >= k_pipe_attempts) {
            LOGE("error: the debug shell did not answer\n");
            return -1;
        }
        s.state = 0;
    }
}

// fallback (NULL or "": none): the debug shell a session over the pipe
// turns to when the pipe cannot be reached.
int exec_session(const char *url, dbgcli_session_t &s, const char *fallback = nullptr)
{
    url_t u;
    char buf[URL_BUF_SIZE];
    if (url == nullptr || url_parse_into(&u, buf, url) != 0) {
        LOGE("url_parse error\n");
        return -1;
    }
    if (strcmp(u.protocol, "tcp") == 0)
        return debug_shell_connet_exec_cmd(u.host, u.port, &s);
    if (strcmp(u.protocol, "pipe") == 0) {
        const std::string name = pipe_name_of(u.path);
        int e = 0;
        const int rc = exec_pipe(name, s, &e);
        if (e == 0)
            return rc;
        LOGE("os_name_pipe_cli_open [%s] error: %s\n", name.c_str(), strerror(e));
        char text[2048];
        if (fallback != nullptr && fallback[0] != '\0') {
            // Said on standard error: standard output carries the replies.
            snprintf(text, sizeof(text),
                     "no debug shell on the pipe [%s]: %s; using the debug shell on %s\n",
                     name.c_str(), strerror(e), fallback);
            fputs(text, stderr);
            return exec_session(fallback, s);
        }
        int n = snprintf(text, sizeof(text), "error: no debug shell on the pipe [%s]: %s\n",
                         name.c_str(), strerror(e));
        char dir[1024];
        if (e == ENOENT && n > 0 && static_cast<size_t>(n) < sizeof(text) &&
            os_name_pipe_tmp_dir(dir, sizeof(dir)) == 0)
            // The folder is a temporary one: a cleaner may have emptied it
            // under a daemon that runs on.
            snprintf(text + n, sizeof(text) - static_cast<size_t>(n),
                     "The daemon makes it in %s when it starts; is it running? A cleaner of "
                     "temporary files may have removed it from under a running daemon: restart "
                     "the daemon, or give it a debug shell over TCP ([debug] "
                     "shell_server_port), which -e uses when the pipe is gone\n",
                     dir);
        print_error(text);
        return -1;
    }
    LOGE("not supprot [%s]\n", u.protocol);
    return -1;
}

// The -e client on url; see dbgcli_exec_url.
int exec_client(const char *url, const char *fallback, const char *secret, const char *cmd)
{
    if (secret == nullptr || secret[0] == '\0') {
        print_error("error: no debug shell secret is configured\n");
        return -1;
    }
    dbgcli_session_t s;
    prepare(&s, cmd, secret, nullptr, 0);
    const int rc = exec_session(url, s, fallback);
    if (s.out_errno != 0) {
        // What a script saves must not end short in silence.
        char text[256];
        snprintf(text, sizeof(text), "-e: standard output: %s\n", strerror(s.out_errno));
        print_error(text);
        return -1;
    }
    if (rc < 0)
        return -1;
    return s.failed != 0 ? 1 : 0;
}

} // namespace

int dbgcli_exec_cmd(const char *url, const char *secret, const char *cmd, char *out, u32 size)
{
    dbgcli_session_t s;
    prepare(&s, cmd, secret, out, size);
    return exec_session(url, s);
}

void dbgcli_set_timeout(u32 ms)
{
    g_timeout_ms.store(ms);
}

u32 dbgcli_timeout(void)
{
    const u32 ms = g_timeout_ms.load();
    return ms != 0 ? ms : DBGSH_TIMEOUT_DEF;
}

int dbgcli_shell(const char *url, const char *secret)
{
    return dbgcli_exec_cmd(url, secret, nullptr, nullptr, 0);
}

int dbgcli_exec_conf(const char *pipe_name, u32 port, const char *shell_url, const char *secret,
                     const char *cmd)
{
    char url[512];
    if (pipe_name != nullptr && pipe_name[0] != '\0') {
        snprintf(url, sizeof(url), "pipe://./%s", pipe_name);
    } else if (port != 0) {
        snprintf(url, sizeof(url), "tcp://127.0.0.1:%u", port);
        shell_url = nullptr;
    } else {
        char text[512];
        snprintf(text, sizeof(text),
                 "error: No debugging interface defined: the debug shell listens on [debug] "
                 "shell_server_port or on the pipe [debug] debug_pipe_name, with [debug] "
                 "shell_server_secret of %u characters or more\n",
                 DBGSH_SECRET_MIN);
        print_error(text);
        return -1;
    }
    return exec_client(url, shell_url, secret, cmd);
}

int dbgcli_exec_url(const char *url, const char *secret, const char *cmd)
{
    return exec_client(url, nullptr, secret, cmd);
}
