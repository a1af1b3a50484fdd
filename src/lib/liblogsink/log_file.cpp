// The logger's file output and its capture-file form.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>

#include "libbsv/bsv.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/log_out.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_own.h"
#include "log_note.h"
#include "sink_slot.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/os/os_timefmt.h"
#include "libpal/string/path.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/vfile/kpfile.h"

namespace
{

// Time, level, pid, thread name and a tag of at most 255 characters.
constexpr u32 k_prefix_size = 512;

// Which sink the process-wide record hook serves. Never taken by the hook
// itself, so it may be held while the hook's setter waits for running calls.
std::mutex g_hook_mu;
log_file_sink_t *g_hook_owner = nullptr;

void hook_take(log_file_sink_t *s)
{
    std::lock_guard<std::mutex> g(g_hook_mu);
    bsv_set_record_hook(log_file_pcap_record, s);
    g_hook_owner = s;
}

void hook_release(log_file_sink_t *s)
{
    std::lock_guard<std::mutex> g(g_hook_mu);
    if (g_hook_owner != s)
        return;
    bsv_set_record_hook(nullptr, nullptr);
    g_hook_owner = nullptr;
}

// Set while this thread holds a sink's lock. A message that the code under
// it logs (the stream layer, the capture writer) comes back to the sinks on
// this thread: it is dropped instead of taking the lock again.
thread_local int t_held;

class sink_lock
{
  public:
    explicit sink_lock(log_file_sink_t *s) : s_(s)
    {
        s_->mu.lock();
        ++t_held;
    }
    ~sink_lock() { unlock(); }
    void unlock()
    {
        if (!s_)
            return;
        --t_held;
        s_->mu.unlock();
        s_ = nullptr;
    }
    sink_lock(const sink_lock &) = delete;
    sink_lock &operator=(const sink_lock &) = delete;

  private:
    log_file_sink_t *s_;
};

void wipe(char *buf, size_t size)
{
    explicit_bzero(buf, size);
}

// The crash report follows the global logger's text file, which daemon
// mode keeps open.
void crash_fd_follow(log_file_sink_t *s)
{
    if (!s->crash)
        return;
    static int kept = -1;
    const int fd = s->fp ? kpfileno(s->fp) : -1;
    os_panic_set_log_fd(fd);
    if (kept != fd)
        os_daemon_keep_fd(kept, 0);
    os_daemon_keep_fd(fd, 1);
    kept = fd;
}

using log_own::foreign;
using log_own::k_foreign;
using log_own::kind_of;
using log_own::not_a_file;
using log_own::refused_errno;

// Why a file of another account is refused, for the start's message.
void foreign_why(const struct stat &st, char *why, u32 size)
{
    log_own::foreign_why(st, "the log", why, size);
}

// The text file at s->file, opened for appending and reading (the cap
// reads the tail back), emptied first with `empty`; its identity in *st.
// Only a regular file of the daemon's own (log_own::open_regular). NULL
// with errno, and with *kind the refused kind ("" for another failure).
kpfile_t *open_regular(log_file_sink_t *s, bool empty, struct stat *st, const char **kind)
{
    // Logs name users and addresses: a new file is not for everyone to read.
    // Emptied only once it is judged the daemon's own.
    const int fd = log_own::open_regular(s->file, 0640, st, kind);
    if (fd < 0)
        return nullptr;
    if (empty && ftruncate(fd, 0) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    os_file_t *h = os_file_from_fd(fd, s->file, 0);
    if (!h)
        return nullptr;
    kpfile_t *f = kpfile_fdopen(h, KPFILE_DRV_FILE, 1, "a+");
    if (!f) {
        const int e = errno;
        (void)os_file_close(h);
        errno = e;
        return nullptr;
    }
    if (s->key[0])
        (void)kpfile_crypt_attach(f, "", s->key);
    return f;
}

// The stream opened by open_regular becomes the sink's file.
void adopt(log_file_sink_t *s, kpfile_t *f, const struct stat &st)
{
    s->fp = f;
    s->dev = u64(st.st_dev);
    s->ino = u64(st.st_ino);
    s->refused_dev = s->refused_ino = 0;
    s->unnamed = 0;
    s->astray = 0;
    crash_fd_follow(s);
}

kpfile_t *open_text(log_file_sink_t *s, bool empty, const char **kind)
{
    struct stat st;
    kpfile_t *f = open_regular(s, empty, &st, kind);
    if (f)
        adopt(s, f, st);
    return f;
}

void close_text(log_file_sink_t *s)
{
    if (s->fp)
        (void)kpclose(s->fp);
    s->fp = nullptr;
    crash_fd_follow(s);
}

bool put(kpfile_t *f, const char *a, u32 alen)
{
    return kpwrite(a, 1, alen, f) == alen && kpflush(f) == 0 && !kperror(f);
}

// A line of the file: its prefix here, its text where it lies. Built on
// the stack: the crit line of a process out of memory must reach the file.
struct line_t {
    char head[k_prefix_size];
    u32 head_len = 0;
    const char *text = "";
    u32 text_len = 0;
};

// The line prefix of the file: local time with microseconds, level, pid,
// thread name, tag.
void make_line(line_t &ln, u32 level, const char *tag, const char *text, u32 len)
{
    char when[OS_TIME_STR_SIZE] = "";
    char thread[64];
    os_time_now_str(2, when, sizeof(when));
    os_thread_name_get(thread, sizeof(thread));
    const char *name = log_level_prefix(level);
    const int n = snprintf(ln.head, sizeof(ln.head), "%s %-5s %d --- [%s] %s ", when,
                           name ? name : "", int(getpid()), thread, tag ? tag : "");
    ln.head_len = n < 0 ? 0 : std::min(u32(n), u32(sizeof(ln.head) - 1));
    ln.text = text ? text : "";
    ln.text_len = text ? len : 0;
}

// A line of the sink's own, in the file's form.
struct own_t : line_t {
    char msg[LOG_FILE_PATH_SIZE + 256];
};

void own_line(own_t &o, const char *fmt, ...) PL_PRINTF(2, 3);
void own_line(own_t &o, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(o.msg, sizeof(o.msg), fmt, va);
    va_end(va);
    make_line(o, LOG_WARN, KP_LOG_TAG, o.msg, n < 0 ? 0 : std::min(u32(n), u32(sizeof(o.msg) - 1)));
}

// Prefix and text in one write: the stream gathers what it buffers with
// what it writes.
bool put_line(kpfile_t *f, const line_t &ln)
{
    return kpwrite(ln.head, 1, ln.head_len, f) == ln.head_len &&
           (ln.text_len == 0 || kpwrite(ln.text, 1, ln.text_len, f) == ln.text_len) &&
           kpflush(f) == 0 && !kperror(f);
}

// For the other outputs (the terminal, syslog), written once the sink's
// lock is let go (see notes_t). REQUIRES: s->mu.
void note_others(log_file_sink_t *s, const char *fmt, ...) PL_PRINTF(2, 3);
void note_others(log_file_sink_t *s, const char *fmt, ...)
{
    if (s->notes_n >= LOG_FILE_NOTES)
        return;
    va_list va;
    va_start(va, fmt);
    (void)vsnprintf(s->notes[s->notes_n++], LOG_FILE_NOTE_SIZE, fmt, va);
    va_end(va);
}

// The notes the sink has for the other outputs, taken under its lock and
// written without it (syslog's sender has locks of its own).
struct notes_t {
    char text[LOG_FILE_NOTES][LOG_FILE_NOTE_SIZE];
    u32 n = 0;
    // REQUIRES: s->mu.
    void take(log_file_sink_t *s)
    {
        for (u32 i = 0; i < s->notes_n; i++)
            memcpy(text[n++], s->notes[i], LOG_FILE_NOTE_SIZE);
        s->notes_n = 0;
    }
    void say(log_file_sink_t *s)
    {
        log_ctx_t *ctx = s->ctx.load(std::memory_order_acquire);
        for (u32 i = 0; i < n; i++)
            log_note_to(ctx, LOG_NOTE_TERM | LOG_NOTE_SYSLOG, text[i]);
        n = 0;
    }
};

// After a failed write the file may end inside a line: the next one starts
// on a line of its own. An enciphered file cannot be read back: it gets the
// line end whatever its last byte is.
bool end_torn_line(log_file_sink_t *s)
{
    if (!s->torn)
        return true;
    const int fd = kpfileno(s->fp);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    char last = '\n';
    if (st.st_size > 0 && (s->key[0] || pread(fd, &last, 1, st.st_size - 1) != 1))
        last = 0;
    if (last != '\n' && !put(s->fp, "\n", 1))
        return false;
    s->torn = 0;
    return true;
}

// The count of the lines the file lost, into the file: the next line that
// can be written comes after it. The other outputs hear that the file
// takes lines again. REQUIRES: s->mu, an open file.
bool write_lost(log_file_sink_t *s)
{
    if (!s->lost)
        return true;
    char cause[128];
    os_errno_str(s->lost_errno, cause, sizeof(cause));
    own_t note;
    own_line(note, "%llu log line%s lost: the file could not be written (%s)\n",
             static_cast<unsigned long long>(s->lost), s->lost == 1 ? "" : "s", cause);
    if (!put_line(s->fp, note)) {
        s->torn = 1;
        return false;
    }
    if (s->down_said)
        note_others(s, "the log file [%s] takes lines again: %llu log line%s lost (%s)", s->file,
                    static_cast<unsigned long long>(s->lost), s->lost == 1 ? " was" : "s were",
                    cause);
    s->down_said = 0;
    s->lost = 0;
    return true;
}

// One attempt at a line on the open file: the line end a failed write left
// out, the count of what was lost, the line.
bool attempt(log_file_sink_t *s, const line_t &line)
{
    if (!end_torn_line(s) || !write_lost(s))
        return false;
    if (!put_line(s->fp, line)) {
        s->torn = 1;
        return false;
    }
    return true;
}

// A line of the sink's own into f; a write that fails leaves the file
// torn, as a message's would.
void note_into(log_file_sink_t *s, kpfile_t *f, const line_t &note)
{
    if (!put_line(f, note))
        s->torn = 1;
}

// What stood at the name while no name reached the open file, and the
// lines that went there meanwhile, for the line that says the file is back
// at its name ("" when none went astray).
void astray_text(const log_file_sink_t *s, char *out, u32 size)
{
    out[0] = '\0';
    if (s->astray)
        snprintf(out, size,
                 "; %llu log line%s before this went to the file it was, which no name reached "
                 "while a %s stood at its name",
                 static_cast<unsigned long long>(s->astray), s->astray == 1 ? "" : "s",
                 s->refused_kind);
}

// The file is back at its name after something else stood there: the
// other outputs, told of that, hear it too. REQUIRES: s->mu.
void back_at_name(log_file_sink_t *s, bool refused, const char *how, const char *astray)
{
    if (refused)
        note_others(s, "the log file [%s] %s%s", s->file, how, astray);
}

// The file again where it vanished (its folder too), with a line that says
// so; NULL (errno set) when it cannot be made. The file that was open, when
// a name still leads to it (a rotation renamed it away), gets a last line
// that says where the log goes on.
kpfile_t *make_again(log_file_sink_t *s)
{
    char dir[LOG_FILE_PATH_SIZE];
    str_copy_trunc(dir, s->file, sizeof(dir));
    char *slash = strrchr(dir, '/');
    bool folder = false;
    if (slash && slash != dir) {
        *slash = '\0';
        folder = os_path_stat_type(dir) == 2;
    }
    struct stat old;
    if (s->fp && fstat(kpfileno(s->fp), &old) == 0 && old.st_nlink > 0) {
        (void)end_torn_line(s);
        own_t last;
        if (folder)
            own_line(last,
                     "the log folder [%s] was renamed away: the log goes on in a new one made "
                     "at its name\n",
                     dir);
        else
            own_line(last,
                     "the log file [%s] was renamed away: the log goes on in a new file made at "
                     "that name\n",
                     s->file);
        note_into(s, s->fp, last);
    }
    close_text(s);
    if (folder && os_mkdirs(dir) != 0)
        return nullptr;
    const bool refused = s->refused_dev || s->refused_ino;
    char astray[256];
    astray_text(s, astray, sizeof(astray));
    const char *kind;
    if (!open_text(s, false, &kind))
        return nullptr;
    s->torn = 0;
    own_t first;
    if (folder)
        own_line(first, "the log folder [%s] was gone: made again, with the log file%s\n", dir,
                 astray);
    else
        own_line(first, "the log file [%s] was gone: made again%s\n", s->file, astray);
    note_into(s, s->fp, first);
    back_at_name(s, refused, "was gone: made again", astray);
    return s->fp;
}

enum name_t {
    NAME_OURS,     // the open file, or it cannot be told
    NAME_GONE,     // nothing, or no folder
    NAME_MOVED,    // another regular file
    NAME_NOT_FILE, // a FIFO, a symbolic link, a device...
};

// What the file's name leads to now, told by the open file's identity. The
// same cost as the look for a vanished file it replaces: one lstat.
name_t look_at_name(const log_file_sink_t *s, struct stat *at)
{
    if (lstat(s->file, at) != 0)
        return errno == ENOENT || errno == ENOTDIR ? NAME_GONE : NAME_OURS;
    if (!S_ISREG(at->st_mode))
        return NAME_NOT_FILE;
    return u64(at->st_dev) == s->dev && u64(at->st_ino) == s->ino ? NAME_OURS : NAME_MOVED;
}

// Once for each thing that stands at the name.
bool said_of(log_file_sink_t *s, const struct stat &at)
{
    if (s->refused_dev == u64(at.st_dev) && s->refused_ino == u64(at.st_ino))
        return true;
    s->refused_dev = u64(at.st_dev);
    s->refused_ino = u64(at.st_ino);
    return false;
}

// Something other than a regular file stands at the name: refused, as at
// the start. The open file takes the log on, and one line in it says so
// and whether a name still reaches it; the other outputs hear it too, as
// the file is where nobody looks for it. While no name reaches the file,
// the lines written to it are counted.
void refuse_name(log_file_sink_t *s, const struct stat &at)
{
    if (said_of(s, at))
        return;
    struct stat mine;
    const bool named = fstat(kpfileno(s->fp), &mine) != 0 || mine.st_nlink > 0;
    const char *kind = kind_of(at.st_mode);
    s->unnamed = named ? 0 : 1;
    str_copy_trunc(s->refused_kind, kind, sizeof(s->refused_kind));
    (void)end_torn_line(s);
    own_t note;
    if (named)
        own_line(note,
                 "the log file [%s] is now a %s, not a file: refused; the log goes on in the file "
                 "it was, now under another name\n",
                 s->file, kind);
    else
        own_line(note,
                 "the log file [%s] is now a %s, not a file: refused; the log goes on in the file "
                 "it was, which no name reaches any more: remove the %s and the file is made "
                 "again at the next line\n",
                 s->file, kind, kind);
    note_into(s, s->fp, note);
    note_others(s, "%.*s", int(note.text_len > 0 ? note.text_len - 1 : 0), note.text);
}

// The name leads to another regular file: a rotation renamed the log away
// and made a new one, or a file was renamed over it. The log goes on in
// the file at the name, the old file's last line and the new one's first
// saying so. A file there that cannot be opened keeps the open one, with
// one line that says why.
void follow_name(log_file_sink_t *s, const struct stat &at)
{
    struct stat st;
    const char *kind;
    kpfile_t *f = open_regular(s, false, &st, &kind);
    if (!f) {
        if (said_of(s, at))
            return;
        char cause[128];
        if (kind[0])
            snprintf(cause, sizeof(cause), "it is now a %s", kind);
        else
            os_errno_str(errno, cause, sizeof(cause));
        (void)end_torn_line(s);
        own_t note;
        own_line(note,
                 "the log file [%s] was renamed or replaced, and what is at its name now cannot "
                 "be opened (%s): the log goes on in the file it was\n",
                 s->file, cause);
        note_into(s, s->fp, note);
        note_others(s, "%.*s", int(note.text_len > 0 ? note.text_len - 1 : 0), note.text);
        return;
    }
    const bool refused = s->refused_dev || s->refused_ino;
    char astray[256];
    astray_text(s, astray, sizeof(astray));
    (void)end_torn_line(s);
    own_t note;
    own_line(note,
             "the log file [%s] was renamed or replaced: the log goes on in the file now at that "
             "name\n",
             s->file);
    note_into(s, s->fp, note);
    close_text(s);
    adopt(s, f, st);
    s->torn = 0;
    own_line(note, "the log file [%s] was renamed or replaced: reopened at its name%s\n", s->file,
             astray);
    note_into(s, s->fp, note);
    back_at_name(s, refused, "was renamed or replaced: reopened at its name", astray);
}

// The file ready for a line: opened when none is, or made again, or
// followed to the file its name leads to now. False (errno set) when no
// file can take it.
bool ready(log_file_sink_t *s)
{
    struct stat at;
    const name_t name = look_at_name(s, &at);
    if (name == NAME_GONE)
        return make_again(s) != nullptr;
    if (!s->fp) {
        const char *kind;
        return open_text(s, false, &kind) != nullptr;
    }
    if (name == NAME_MOVED)
        follow_name(s, at);
    else if (name == NAME_NOT_FILE)
        refuse_name(s, at);
    return true;
}

// The line into the text file, reopened (or made again) when needed, and a
// second time on a reopened file when the first write fails. A line that
// does not reach the file is counted; the first of a run of them is said
// on the other outputs, as the file itself cannot say it.
bool deliver(log_file_sink_t *s, const line_t &line)
{
    for (int round = 0; round < 2; round++) {
        if (!ready(s))
            break;
        if (attempt(s, line)) {
            if (s->unnamed)
                s->astray++;
            return true;
        }
        log_dbg_printf("log_file_write: fwrite error\n");
        const int e = errno;
        close_text(s);
        errno = e;
    }
    const int e = errno;
    if (!s->down_said) {
        char cause[128];
        os_errno_str(e, cause, sizeof(cause));
        note_others(s,
                    "the log file [%s] cannot take lines (%s): they are counted until it takes "
                    "them again",
                    s->file, cause);
        s->down_said = 1;
    }
    s->lost++;
    s->lost_errno = e;
    return false;
}

// At the end of the file's output: lines that the file lost, or that went
// where no name reaches, and that no line of the file counts yet, are
// counted on the other outputs. REQUIRES: s->mu.
void settle(log_file_sink_t *s)
{
    if (s->lost && s->fp && s->kind == LOG_FILE_KIND_TEXT && end_torn_line(s) && write_lost(s))
        return;
    if (s->lost) {
        char cause[128];
        os_errno_str(s->lost_errno, cause, sizeof(cause));
        note_others(s, "%llu log line%s lost: the log file [%s] could not be written (%s)",
                    static_cast<unsigned long long>(s->lost), s->lost == 1 ? "" : "s", s->file,
                    cause);
        s->lost = 0;
    }
    if (s->astray && s->unnamed) {
        note_others(s,
                    "%llu log line%s went to the log file [%s] while no name reached it (a %s "
                    "stood at its name)",
                    static_cast<unsigned long long>(s->astray), s->astray == 1 ? "" : "s", s->file,
                    s->refused_kind);
        s->astray = 0;
    }
}

// Keeps the newer half of a file that reached the cap, from the first line
// that starts inside it; nothing when that half holds no line start. Cut
// in place: the open file is the log, whatever its name leads to now.
void cap_text(log_file_sink_t *s)
{
    if (kpseek(s->fp, 0, SEEK_END) != 0)
        return;
    const u64 pos = kptell(s->fp);
    if (pos == ~u64(0) || pos < s->max_size)
        return;
    const u32 keep = s->max_size / 2;
    // One byte more: a cut right after a newline keeps its whole first line.
    const u64 from = pos - keep - 1;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[keep + 1]);
    if (!buf || kpseek_set(s->fp, from) != 0)
        return;
    const u32 got = kpread(buf.get(), 1, keep + 1, s->fp);
    if (got == 0)
        return;
    const void *nl = memchr(buf.get(), '\n', got);
    const u32 start = nl ? u32(static_cast<const char *>(nl) - buf.get()) + 1 : got;
    if (kpflush(s->fp) != 0 || ftruncate(kpfileno(s->fp), 0) != 0)
        return;
    if (got > start && !put(s->fp, buf.get() + start, got - start))
        s->torn = 1;
}

// The name's full path: variables expanded, a relative name joined to the
// folder, then to the executable's folder.
bool resolve_name(log_file_sink_t *s, const char *name, char (&out)[LOG_FILE_PATH_SIZE])
{
    char var[128];
    if (log_file_name_unset(name, var, sizeof(var))) {
        snprintf(s->failed_why, sizeof(s->failed_why), "the environment does not set %s", var);
        errno = EINVAL;
        return false;
    }
    char expanded[LOG_FILE_PATH_SIZE];
    if (!str_expand_env_buf(name, expanded, sizeof(expanded)) ||
        !str_expand_vars_glob_buf(name, s->pattern, sizeof(s->pattern)))
        return false;
    if (path_is_absolute(expanded))
        return str_safecopy(out, sizeof(out), expanded) == 0;
    char joined[LOG_FILE_PATH_SIZE];
    if (s->dir[0]) {
        if (!path_join(joined, sizeof(joined), s->dir, expanded))
            return false;
    } else if (str_safecopy(joined, sizeof(joined), expanded) != 0) {
        return false;
    }
    if (path_is_absolute(joined))
        return str_safecopy(out, sizeof(out), joined) == 0;
    char exe[LOG_FILE_PATH_SIZE];
    return os_exe_get_dir(exe, sizeof(exe)) == 0 &&
           path_join(out, sizeof(out), exe, joined) != nullptr;
}

// The length of a name to print: a stream path may carry options after '?',
// the file key among them.
int shown(const char *name)
{
    return int(strcspn(name, "?"));
}

// Kept without the options: the file key may be one of them.
void note_failure(log_file_sink_t *s, const char *path, int e, const char *why = nullptr)
{
    (void)snprintf(s->failed, sizeof(s->failed), "%.*s", shown(path), path);
    s->failed_errno = e;
    if (why)
        str_copy_trunc(s->failed_why, why, sizeof(s->failed_why));
}

// A line for the file while none is open, when lines are kept for it.
void keep_line(log_file_sink_t *s, u32 level, const char *tag, const char *text, u32 len)
{
    if (!s->early_max)
        return;
    line_t line;
    make_line(line, level, tag, text, len);
    if (s->early.size() + line.head_len + line.text_len > s->early_max) {
        s->early_dropped++;
        return;
    }
    s->early.append(line.head, line.head_len).append(line.text, line.text_len);
}

// The kept lines into the file that just opened; keeping ends.
void write_kept(log_file_sink_t *s)
{
    std::string kept;
    kept.swap(s->early);
    const u64 dropped = s->early_dropped;
    s->early_max = 0;
    s->early_dropped = 0;
    if (s->kind != LOG_FILE_KIND_TEXT)
        return;
    if (dropped) {
        own_t note;
        own_line(note,
                 "%llu more lines logged before the log file opened are not in it (%u bytes of "
                 "them are kept)\n",
                 static_cast<unsigned long long>(dropped), LOG_FILE_EARLY_MAX);
        kept.append(note.head, note.head_len).append(note.text, note.text_len);
    }
    if (kept.empty())
        return;
    line_t all;
    all.text = kept.data();
    all.text_len = u32(kept.size());
    (void)deliver(s, all);
}

// The getter of log_file_name_unset: the first name the environment lacks.
struct unset_t {
    char *var;
    u32 size;
    bool found;
};

char *env_or_note(const char *name, void *arg)
{
    auto *u = static_cast<unset_t *>(arg);
    const char *v = getenv(name);
    if (!v && !u->found) {
        u->found = true;
        str_copy_trunc(u->var, name, u->size);
    }
    return os_strdup(v ? v : "");
}

bool has_suffix(const char *text, const char *suffix)
{
    const size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

void row_write(log_ctx_t *ctx, const log_line_t *ln)
{
    log_file_sink_t *s = sink_slot_get(ctx->file);
    if (!s)
        return;
    if (ctx->file_on.load(std::memory_order_relaxed)) {
        (void)log_file_write(s, ln->level, ln->tag, ln->text, ln->text_len);
        return;
    }
    // Most lines pass by: no file is open and none are kept.
    if (t_held || s->early_max.load(std::memory_order_relaxed) == 0)
        return;
    (void)pl_nothrow<int>(-1, [&] {
        sink_lock g(s);
        if (!s->path[0])
            keep_line(s, ln->level, ln->tag, ln->text, ln->text_len);
        return 0;
    });
}

// Notes of other outputs may come from their own threads: the file row's
// close takes the sink out of the slot once no note is being written (the
// lock is not held while the sink is freed, which takes other locks).
std::shared_mutex g_note_mu;

void row_close(log_ctx_t *ctx)
{
    log_file_sink_t *s;
    {
        std::unique_lock<std::shared_mutex> g(g_note_mu);
        s = std::atomic_ref<log_file_sink_t *>(ctx->file).exchange(nullptr,
                                                                   std::memory_order_acq_rel);
    }
    log_file_free(s);
}

// Lines standard error could not take, still held at the end (a pipe whose
// reader stopped, a terminal held with Ctrl-S), are said nowhere else: the
// global log's end counts them in the file and on syslog. Standard error
// gets a second first, so that a reader that comes says them there.
void terminal_losses(log_ctx_t *ctx)
{
    if (!log_ctx_is_global(ctx))
        return;
    char text[256];
    if (log_stderr_end(1000, text, sizeof(text)) > 0)
        log_note_to(ctx, LOG_NOTE_FILE | LOG_NOTE_SYSLOG, text);
}

// Before the other rows close (syslog among them): what the file lost, and
// no line of it counts, is counted where it can still be read.
void row_stop(log_ctx_t *ctx)
{
    terminal_losses(ctx);
    log_file_sink_t *s = sink_slot_get(ctx->file);
    if (!s)
        return;
    notes_t notes;
    {
        sink_lock g(s);
        settle(s);
        notes.take(s);
    }
    notes.say(s);
}

const log_output_t k_row = {"file", row_write, nullptr, row_close, nullptr, row_stop};

} // namespace

log_file_sink_t *log_file_new(void)
{
    log_file_sink_t *s = new (std::nothrow) log_file_sink_t();
    if (!s)
        return nullptr;
    s->mode[0] = 'w';
    s->max_size = LOG_FILE_DEF_MAX_SIZE;
    s->kind = LOG_FILE_KIND_TEXT;
    return s;
}

void log_file_free(log_file_sink_t *s)
{
    if (!s)
        return;
    log_file_close(s);
    wipe(s->key, sizeof(s->key));
    delete s;
}

int log_file_close(log_file_sink_t *s)
{
    chk_assert(s != NULL);
    // First: once the hook is taken back no record call can reach the writer.
    hook_release(s);
    notes_t notes;
    {
        sink_lock g(s);
        if (s->path[0])
            settle(s);
        if (s->pcap)
            (void)bsvf_pcap_close(s->pcap);
        s->pcap = nullptr;
        close_text(s);
        s->path[0] = '\0';
        s->file[0] = '\0';
        s->name[0] = '\0';
        s->down_said = 0;
        s->lost = 0;
        s->unnamed = 0;
        s->astray = 0;
        notes.take(s);
    }
    notes.say(s);
    return 0;
}

int log_file_open(log_file_sink_t *s, const char *name)
{
    chk_assert(s != NULL);
    chk_assert(name != NULL);
    log_file_close(s);
    sink_lock g(s);
    s->failed[0] = '\0';
    s->failed_errno = 0;
    s->failed_why[0] = '\0';
    char path[LOG_FILE_PATH_SIZE];
    if (!resolve_name(s, name, path)) {
        const int e = s->failed_why[0] ? EINVAL : ENAMETOOLONG;
        note_failure(s, name, e);
        log_dbg_printf("fopen [%.*s] failed\n", shown(name), name);
        errno = e;
        return -1;
    }
    log_dbg_printf("rname=[%.*s] rpath=[%.*s]\n", shown(name), name, shown(path), path);
    // Refused here, quietly: the stream layer would refuse it too, with a
    // line of its own.
    if (kpfile_crypt_unserved(path)) {
        note_failure(s, path, ENOTSUP,
                     "the name gives a key (key=) and this program has no cipher for it");
        errno = ENOTSUP;
        return -1;
    }
    // The name that is opened and watched: the path without its options.
    char file[LOG_FILE_PATH_SIZE];
    if (url_get_path(path, file, sizeof(file)) != 0) {
        note_failure(s, path, ENAMETOOLONG);
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    if (lstat(file, &st) == 0 && (!S_ISREG(st.st_mode) || foreign(st))) {
        char why[256];
        const int e = S_ISREG(st.st_mode) ? EPERM : refused_errno(st.st_mode);
        if (S_ISREG(st.st_mode))
            foreign_why(st, why, sizeof(why));
        else
            not_a_file(st.st_mode, why, sizeof(why));
        note_failure(s, path, e, why);
        errno = e;
        return -1;
    }
    const bool pcap = has_suffix(path, ".pcap");
    // The key asks for an enciphered file: without a cipher it would be
    // written in the clear.
    if (!pcap && s->key[0] && !kpfile_crypt_hooked()) {
        note_failure(s, path, ENOTSUP,
                     "a key is set for the log file and this program has no cipher for it");
        errno = ENOTSUP;
        return -1;
    }
    memcpy(s->path, path, sizeof(path));
    memcpy(s->file, file, sizeof(file));
    s->kind = pcap ? LOG_FILE_KIND_PCAP : LOG_FILE_KIND_TEXT;
    if (s->kind == LOG_FILE_KIND_TEXT) {
        const char *kind;
        if (!open_text(s, s->mode[0] != 'a', &kind)) {
            const int e = errno;
            char why[256] = "";
            if (kind == k_foreign && lstat(file, &st) == 0)
                foreign_why(st, why, sizeof(why));
            else if (kind[0] && kind != k_foreign)
                not_a_file(kind, why, sizeof(why));
            note_failure(s, path, e, why[0] ? why : nullptr);
            log_dbg_printf("fopen [%.*s] failed\n", shown(path), path);
            s->path[0] = '\0';
            errno = e;
            return -1;
        }
        str_copy_trunc(s->name, name, sizeof(s->name));
        log_dbg_printf("ctx=%p log_txt=[%.*s]\n", static_cast<void *>(s), shown(path), path);
        (void)pl_nothrow<int>(-1, [&] {
            write_kept(s);
            return 0;
        });
        return 0;
    }
    const int type = bsv_get_log_type();
    s->pcap = s->mode[0] == 'a' ? bsvf_pcap_open_append(path, u32(type))
                                : bsvf_pcap_create(path, u32(type));
    if (!s->pcap || bsv_log_attach() != 0) {
        const int e = s->pcap ? 0 : errno;
        note_failure(s, path, e);
        log_dbg_printf("bsvf_pcap_file [%.*s] err\n", shown(path), path);
        if (s->pcap)
            (void)bsvf_pcap_close(s->pcap);
        s->pcap = nullptr;
        s->path[0] = '\0';
        errno = e;
        return -1;
    }
    str_copy_trunc(s->name, name, sizeof(s->name));
    // Text lines have no place in a capture file.
    (void)pl_nothrow<int>(-1, [&] {
        write_kept(s);
        return 0;
    });
    g.unlock();
    hook_take(s);
    log_dbg_printf("log_pcap=[%.*s]\n", shown(path), path);
    return 0;
}

bool log_file_name_unset(const char *name, char *var, u32 var_size)
{
    if (!name || !var || var_size == 0)
        return false;
    var[0] = '\0';
    unset_t u{var, var_size, false};
    char *text = str_expand_vars_imp(name, env_or_note, &u);
    os_free(text);
    return u.found;
}

void log_file_keep_early(log_file_sink_t *s, u32 bytes)
{
    if (!s)
        return;
    sink_lock g(s);
    s->early_max = bytes;
    if (bytes == 0) {
        std::string().swap(s->early);
        s->early_dropped = 0;
    }
}

int log_file_set_dir(log_file_sink_t *s, const char *dir)
{
    chk_assert(s != NULL && dir != NULL);
    char out[LOG_FILE_PATH_SIZE] = "";
    if (dir[0]) {
        char exe[LOG_FILE_PATH_SIZE];
        const char *base = nullptr; // the working folder
        if (!path_is_absolute(dir) && dir[0] != '.') {
            if (os_exe_get_dir(exe, sizeof(exe)) != 0)
                return -1;
            base = exe;
        }
        if (!path_resolve_posix(dir, base, out, sizeof(out))) {
            log_dbg_printf("log_file_set_dir [%s] too long\n", dir);
            return -1;
        }
        if (os_mkdirs(out) != 0)
            log_dbg_printf("os_mkdirs %s failed\n", out);
    }
    sink_lock g(s);
    memcpy(s->dir, out, sizeof(out));
    log_dbg_printf("log_file_set_dir=[%s]\n", s->dir);
    return 0;
}

int log_file_set_max_size(log_file_sink_t *s, u32 bytes)
{
    chk_assert(s != NULL);
    sink_lock g(s);
    s->max_size = bytes < LOG_FILE_MIN_MAX_SIZE ? LOG_FILE_MIN_MAX_SIZE : bytes;
    return 0;
}

int log_file_prune(log_file_sink_t *s, u32 keep)
{
    chk_assert(s != NULL);
    char dir[LOG_FILE_PATH_SIZE], pattern[LOG_FILE_PATH_SIZE];
    {
        sink_lock g(s);
        memcpy(dir, s->dir, sizeof(dir));
        memcpy(pattern, s->pattern, sizeof(pattern));
    }
    if (keep < 2 || !dir[0] || !pattern[0])
        return 0;
    // Variables alone match every file in the folder, other programs' too.
    if (strspn(pattern, "?*") == strlen(pattern)) {
        LOGW("log file pattern [%s] has no fixed part: old files are not removed", pattern);
        return 0;
    }
    (void)os_dir_remove_old_files(dir, pattern, keep);
    return 0;
}

int log_file_set_key(log_file_sink_t *s, const char *key)
{
    chk_assert(s != NULL && key != NULL);
    if (strlen(key) >= sizeof(s->key)) {
        LOGW("log file key longer than %u characters: refused", LOG_FILE_KEY_SIZE - 1);
        return -1;
    }
    sink_lock g(s);
    wipe(s->key, sizeof(s->key));
    memcpy(s->key, key, strlen(key) + 1);
    if (!s->fp)
        return -1;
    return kpfile_crypt_attach(s->fp, "", s->key);
}

int log_file_set_mode(log_file_sink_t *s, const char *mode)
{
    chk_assert(s != NULL && mode != NULL);
    if (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0) {
        log_dbg_printf("mode %s err\n", mode);
        return -1;
    }
    sink_lock g(s);
    s->mode[0] = mode[0];
    s->mode[1] = '\0';
    return 0;
}

namespace
{

// One line into the sink (kept while no file is open; nothing for a capture
// file), then what the file has to say on the other outputs. 0, or -1 when
// the line is lost (counted).
int write_line(log_file_sink_t *s, u32 level, const char *tag, const char *text, u32 len)
{
    notes_t notes;
    const int rc = pl_nothrow<int>(-1, [&]() -> int {
        sink_lock g(s);
        int r = 0;
        if (!s->path[0]) {
            keep_line(s, level, tag, text, len);
        } else if (s->kind == LOG_FILE_KIND_TEXT) { // a capture file takes records alone
            line_t line;
            make_line(line, level, tag, text, len);
            // One write: a line is never split by another's.
            if (deliver(s, line))
                cap_text(s);
            else
                r = -1;
        }
        notes.take(s);
        return r;
    });
    notes.say(s);
    return rc;
}

} // namespace

int log_file_write(log_file_sink_t *s, u32 level, const char *tag, const char *text, u32 len)
{
    chk_assert(s != NULL);
    if (t_held)
        return 0;
    return write_line(s, level, tag, text, text ? len : 0);
}

int log_file_note(log_file_sink_t *s, const char *text)
{
    if (!s || !text || t_held)
        return 0;
    char msg[LOG_FILE_NOTE_SIZE];
    const int n = snprintf(msg, sizeof(msg), "%s\n", text);
    if (n <= 0)
        return 0;
    return write_line(s, LOG_WARN, KP_LOG_TAG, msg, std::min(u32(n), u32(sizeof(msg) - 1)));
}

int log_file_note_ctx(log_ctx_t *ctx, const char *text)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return 0;
    std::shared_lock<std::shared_mutex> g(g_note_mu);
    return log_file_note(sink_slot_get(c->file), text);
}

void log_file_pcap_record(u32, const void *rec, u32 len, void *arg)
{
    log_file_sink_t *s = static_cast<log_file_sink_t *>(arg);
    if (!s || !rec || t_held)
        return;
    sink_lock g(s);
    if (s->kind != LOG_FILE_KIND_PCAP || !s->pcap)
        return;
    if (bsvf_pcap_write(s->pcap, rec, len) != 0)
        return;
    (void)bsvf_pcap_set_fsize(s->pcap, s->max_size);
    (void)bsvf_pcap_flush(s->pcap);
}

log_file_sink_t *log_file_attach(log_ctx_t *ctx)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return nullptr;
    const bool global = c == log_ctx_get(nullptr);
    return sink_slot_attach(c->file, log_file_new, log_file_free, &k_row,
                            [global, c](log_file_sink_t *made) {
                                made->crash = global ? 1 : 0;
                                made->ctx.store(c, std::memory_order_release);
                            });
}

const log_output_t *log_output_file(void)
{
    return &k_row;
}
