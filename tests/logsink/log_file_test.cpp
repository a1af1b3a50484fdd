// The logger's file output: line layout, open modes, the size cap, a file
// removed under it, names with variables and the removal of old files, the
// key, capture files read back by capinfos and tshark, and the logger's own
// path into it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv.h"
#include "liblog/log_ctx.h"
#include "liblog/log_out.h"
#include "liblogsink/log_file.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/vfile/kpfile.h"
#include "support/capinfos.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

namespace fs = std::filesystem;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void touch(const std::string &path)
{
    std::ofstream(path) << "x";
}

// A reader of the FIFO at path that does not wait for a writer.
int open_fd(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

std::string this_thread_name()
{
    char buf[64];
    return os_thread_name_get(buf, sizeof(buf));
}

// A whole line of the file: local time with microseconds, the level name in
// five columns, the process id, the thread name, the tag, the text.
std::regex line_re(const std::string &level, const std::string &tag, const std::string &text)
{
    std::string pad(level.size() < 5 ? 5 - level.size() : 0, ' ');
    return std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )" + level + pad + " " +
                      std::to_string(getpid()) + R"( --- \[[^\]]+\] )" + tag + " " + text);
}

struct Sink {
    log_file_sink_t *s = log_file_new();
    ~Sink() { log_file_free(s); }
    int write(u32 level, const char *tag, const std::string &text)
    {
        return log_file_write(s, level, tag, text.c_str(), u32(text.size()));
    }
};

// A context of its own with the file row attached, console off; stopped
// once, by exit() or at the end of the scope.
struct PrivateLog {
    log_ctx_t *ctx = log_ctx_new();
    log_file_sink_t *sink = nullptr;
    explicit PrivateLog(bool file_on)
    {
        if (!ctx)
            return;
        ctx->shell_on = 0;
        ctx->file_on = file_on ? 1 : 0;
        sink = log_file_attach(ctx);
    }
    ~PrivateLog() { exit(); }
    void exit()
    {
        if (ctx)
            log2_exit(ctx);
        ctx = nullptr;
    }
};

struct level_case_t {
    u32 level;
    const char *name;
};

class LogFileLevels : public ::testing::TestWithParam<level_case_t>
{
};

TEST_P(LogFileLevels, LineHasTimePrefixPidThreadAndTag)
{
    const level_case_t c = GetParam();
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/a.log";
    Sink k;
    ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
    EXPECT_STREQ(k.s->path, path.c_str());
    ASSERT_EQ(k.write(c.level, "net", "hello world\n"), 0);

    const std::string got = slurp(path);
    EXPECT_TRUE(std::regex_match(got, line_re(c.name, "net", "hello world\n"))) << got;
    EXPECT_NE(got.find("[" + this_thread_name() + "]"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogFileLevels,
    ::testing::Values(level_case_t{LOG_CRIT, "CRIT"}, level_case_t{LOG_ERR, "ERROR"},
                      level_case_t{LOG_WARN, "WARN"}, level_case_t{LOG_INFO, "INFO"},
                      level_case_t{LOG_DBG, "DEBUG"}, level_case_t{LOG_VERB, "VERB"}));

TEST(LogFile, ModeWEmptiesOnOpenAndModeAAppends)
{
    struct {
        const char *mode;
        bool first_stays;
    } cases[] = {{"w", false}, {"a", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        kp_test::TempDir dir("logsink");
        const std::string path = dir.path() + "/run.log";
        for (const char *run : {"first run\n", "second run\n"}) {
            Sink k;
            ASSERT_EQ(log_file_set_mode(k.s, c.mode), 0);
            ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
            ASSERT_EQ(k.write(LOG_INFO, "t", run), 0);
        }
        const std::string got = slurp(path);
        EXPECT_EQ(got.find("first run") != std::string::npos, c.first_stays) << got;
        EXPECT_NE(got.find("second run"), std::string::npos) << got;
    }
}

TEST(LogFile, UnknownModeIsRefusedAndTheOldOneKept)
{
    Sink k;
    ASSERT_EQ(log_file_set_mode(k.s, "a"), 0);
    for (const char *bad : {"r", "a+", "", "ww"})
        EXPECT_EQ(log_file_set_mode(k.s, bad), -1) << bad;
    EXPECT_STREQ(k.s->mode, "a");
}

TEST(LogFile, MaxSizeHasAFloor)
{
    const std::pair<u32, u32> cases[] = {{0, 1024}, {1000, 1024}, {1024, 1024}, {4096, 4096}};
    Sink k;
    EXPECT_EQ(k.s->max_size, 0x200000u);
    for (const auto &[in, want] : cases) {
        ASSERT_EQ(log_file_set_max_size(k.s, in), 0);
        EXPECT_EQ(k.s->max_size, want) << in;
    }
}

TEST(LogFile, CapKeepsTheNewerHalfFromALineStart)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/cap.log";
    Sink k;
    ASSERT_EQ(log_file_set_max_size(k.s, 4096), 0);
    ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
    int cuts = 0;
    uintmax_t last_size = 0;
    const std::regex any_line = line_re("INFO", "cap", "message \\d+ x*");
    // Lines of uneven length, so that the cut falls inside lines.
    for (int i = 0; i < 200; i++) {
        const std::string msg = "message " + std::to_string(i) + " " + std::string(i % 37, 'x');
        ASSERT_EQ(k.write(LOG_INFO, "cap", msg + "\n"), 0);
        const uintmax_t size = fs::file_size(path);
        ASSERT_LT(size, 4096u) << i;
        const bool cut = size < last_size;
        last_size = size;
        if (!cut)
            continue;
        cuts++;
        EXPECT_LE(size, 2048u);
        const std::vector<std::string> lines = split_lines(slurp(path));
        ASSERT_FALSE(lines.empty());
        // Every line whole, the newest one last.
        for (const std::string &l : lines)
            ASSERT_TRUE(std::regex_match(l, any_line)) << l;
        ASSERT_TRUE(std::regex_match(lines.back(), line_re("INFO", "cap", msg)));
    }
    EXPECT_GE(cuts, 2);
}

TEST(LogFile, FileRemovedWhileOpenIsCreatedAgain)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/gone.log";
    Sink k;
    ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "before\n"), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "after\n"), 0);
    const std::vector<std::string> lines = split_lines(slurp(path));
    ASSERT_EQ(lines.size(), 2u) << slurp(path);
    EXPECT_TRUE(std::regex_match(
        lines[0], line_re("WARN", "log", "the log file \\[" + path + "\\] was gone: made again")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], line_re("INFO", "t", "after"))) << lines[1];
}

// The folder moved away with the file in it (the file lives on there): the
// next line makes both again where they were, and says so.
TEST(LogFile, FolderMovedAwayIsMadeAgainWithTheFile)
{
    kp_test::TempDir dir("logsink");
    const std::string folder = dir.path() + "/logs/today", path = folder + "/f.log";
    Sink k;
    ASSERT_EQ(log_file_set_dir(k.s, folder.c_str()), 0);
    ASSERT_EQ(log_file_open(k.s, "f.log"), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "before\n"), 0);
    ASSERT_EQ(rename((dir.path() + "/logs").c_str(), (dir.path() + "/moved").c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "after\n"), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "later\n"), 0);
    const std::vector<std::string> lines = split_lines(slurp(path));
    ASSERT_EQ(lines.size(), 3u) << slurp(path);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        line_re("WARN", "log",
                "the log folder \\[" + folder + "\\] was gone: made again, with the log file")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], line_re("INFO", "t", "after"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], line_re("INFO", "t", "later"))) << lines[2];
    // The file that was moved away says where the log went on.
    const std::vector<std::string> moved = split_lines(slurp(dir.path() + "/moved/today/f.log"));
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_TRUE(std::regex_match(moved[0], line_re("INFO", "t", "before"))) << moved[0];
    EXPECT_TRUE(std::regex_match(
        moved[1],
        line_re("WARN", "log",
                "the log folder \\[" + folder +
                    "\\] was renamed away: the log goes on in a new one made at its name")))
        << moved[1];
}

// A rotation that renames the file away and makes a new one at the name
// (logrotate's default), or leaves the name empty (nocreate), or a new file
// renamed over the open one: the next line goes to the file now at the
// name, after a line that says so; the old file's last line, when a name
// still leads to it, says where the log went.
TEST(LogFile, FileRenamedOrReplacedIsReopenedAtItsName)
{
    enum way_t { MOVED_NEW_MADE, MOVED_NOTHING_MADE, NEW_RENAMED_OVER };
    // (the way, the new file's first line, the old file's last line)
    const struct {
        way_t way;
        const char *first, *last;
    } cases[] = {
        {MOVED_NEW_MADE, "was renamed or replaced: reopened at its name",
         "was renamed or replaced: the log goes on in the file now at that name"},
        {MOVED_NOTHING_MADE, "was gone: made again",
         "was renamed away: the log goes on in a new file made at that name"},
        {NEW_RENAMED_OVER, "was renamed or replaced: reopened at its name", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        kp_test::TempDir dir("logsink");
        const std::string path = dir.path() + "/rot.log", old = path + ".1";
        Sink k;
        ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
        ASSERT_EQ(k.write(LOG_INFO, "t", "before\n"), 0);
        if (c.way != NEW_RENAMED_OVER) {
            ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
            if (c.way == MOVED_NEW_MADE) {
                touch(path);
                ASSERT_EQ(truncate(path.c_str(), 0), 0);
            }
        } else {
            touch(path + ".new");
            ASSERT_EQ(truncate((path + ".new").c_str(), 0), 0);
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        }
        ASSERT_EQ(k.write(LOG_INFO, "t", "after\n"), 0);
        ASSERT_EQ(k.write(LOG_INFO, "t", "later\n"), 0);
        const std::vector<std::string> lines = split_lines(slurp(path));
        ASSERT_EQ(lines.size(), 3u) << slurp(path);
        EXPECT_TRUE(std::regex_match(
            lines[0],
            line_re("WARN", "log", "the log file \\[" + path + "\\] " + std::string(c.first))))
            << lines[0];
        EXPECT_TRUE(std::regex_match(lines[1], line_re("INFO", "t", "after"))) << lines[1];
        EXPECT_TRUE(std::regex_match(lines[2], line_re("INFO", "t", "later"))) << lines[2];
        if (c.last) {
            const std::vector<std::string> before = split_lines(slurp(old));
            ASSERT_EQ(before.size(), 2u) << slurp(old);
            EXPECT_TRUE(std::regex_match(before[0], line_re("INFO", "t", "before")));
            EXPECT_TRUE(std::regex_match(
                before[1],
                line_re("WARN", "log", "the log file \\[" + path + "\\] " + std::string(c.last))))
                << before[1];
        }
    }
}

// Where the process's descriptor that is open on `path` (or on it deleted)
// leads, read through /proc; "" when none is.
std::string open_fd_path(const std::string &path)
{
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path to = fs::read_symlink(e.path(), ec);
        if (!ec && (to == path || to == path + " (deleted)"))
            return e.path().string();
    }
    return "";
}

// A FIFO or a symbolic link put at the name is refused, as at the open:
// the open file takes every line, through cuts of the cap too, with one
// line that says so and whether a name still reaches it. The FIFO is never
// opened, the link's target never written.
TEST(LogFile, ANameThatLeadsToNoFileNowIsRefusedOnceAndTheOpenFileKept)
{
    for (const char *kind : {"FIFO", "symbolic link"}) {
        for (const bool moved : {true, false}) {
            SCOPED_TRACE(std::string(kind) + (moved ? ", the file moved" : ", the file removed"));
            kp_test::TempDir dir("logsink");
            const std::string path = dir.path() + "/f.log", old = path + ".1",
                              target = dir.path() + "/target";
            Sink k;
            ASSERT_EQ(log_file_set_max_size(k.s, 4096), 0);
            ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
            ASSERT_EQ(k.write(LOG_INFO, "t", "before\n"), 0);
            const std::string open = moved ? old : open_fd_path(path);
            ASSERT_FALSE(open.empty());
            ASSERT_EQ(moved ? rename(path.c_str(), old.c_str()) : unlink(path.c_str()), 0);
            touch(target);
            int reader = -1;
            if (kind[0] == 'F') {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                reader = open_fd(path);
            } else {
                ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            }
            // Far past the cap: the open file is cut in place, several times.
            for (int i = 0; i < 200; i++)
                ASSERT_EQ(k.write(LOG_INFO, "t", "line " + std::to_string(i) + "\n"), 0);
            auto said = [&](const std::string &name) {
                return "the log file \\[" + name + "\\] is now a " + kind +
                       ", not a file: refused; the log goes on in the file it was, " +
                       (moved ? std::string("now under another name")
                              : "which no name reaches any more: remove the " + std::string(kind) +
                                    " and the file is made again at the next line");
            };
            const std::vector<std::string> lines = split_lines(slurp(open));
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(std::regex_match(lines.back(), line_re("INFO", "t", "line 199")))
                << lines.back();
            EXPECT_LT(slurp(open).size(), 4096u);
            // The sink's descriptor is still on the file it was.
            const fs::path fd = "/proc/self/fd/" + std::to_string(kpfileno(k.s->fp));
            EXPECT_EQ(fs::read_symlink(fd).string(), moved ? old : path + " (deleted)");
            if (reader >= 0) {
                char b;
                EXPECT_EQ(read(reader, &b, 1), 0) << "the FIFO was written";
                close(reader);
            } else {
                EXPECT_EQ(slurp(target), "x");
            }
            // Said once, before the first line after the change (the file
            // cut here keeps its newest half): check on a file that is not cut.
            Sink k2;
            const std::string path2 = dir.path() + "/g.log";
            ASSERT_EQ(log_file_open(k2.s, path2.c_str()), 0);
            ASSERT_EQ(k2.write(LOG_INFO, "t", "before\n"), 0);
            const std::string open2 = moved ? path2 + ".1" : open_fd_path(path2);
            ASSERT_EQ(moved ? rename(path2.c_str(), open2.c_str()) : unlink(path2.c_str()), 0);
            ASSERT_EQ(kind[0] == 'F' ? mkfifo(path2.c_str(), 0600)
                                     : symlink(target.c_str(), path2.c_str()),
                      0);
            for (const char *l : {"one\n", "two\n"})
                ASSERT_EQ(k2.write(LOG_INFO, "t", l), 0);
            const std::vector<std::string> lines2 = split_lines(slurp(open2));
            ASSERT_EQ(lines2.size(), 4u) << slurp(open2);
            EXPECT_TRUE(std::regex_match(lines2[1], line_re("WARN", "log", said(path2))))
                << lines2[1];
            EXPECT_TRUE(std::regex_match(lines2[2], line_re("INFO", "t", "one")));
            EXPECT_TRUE(std::regex_match(lines2[3], line_re("INFO", "t", "two")));
            // Removed, the thing at the name leaves room for the file again.
            ASSERT_EQ(unlink(path2.c_str()), 0);
            ASSERT_EQ(k2.write(LOG_INFO, "t", "three\n"), 0);
            const std::vector<std::string> again = split_lines(slurp(path2));
            ASSERT_EQ(again.size(), 2u) << slurp(path2);
            // The lines that went where no name reached are counted.
            EXPECT_TRUE(std::regex_match(
                again[0],
                line_re("WARN", "log",
                        "the log file \\[" + path2 + "\\] was gone: made again" +
                            (moved ? std::string()
                                   : "; 2 log lines before this went to the file it was, which "
                                     "no name reached while a " +
                                         std::string(kind) + " stood at its name"))))
                << again[0];
        }
    }
}

// Only a regular file opens: a FIFO (whose open would wait for a reader), a
// symbolic link (which would lead the log elsewhere) or a folder at the name
// is refused, saying why, and nothing is written through it.
TEST(LogFile, OnlyARegularFileOpens)
{
    kp_test::TempDir dir("logsink");
    const std::string fifo = dir.path() + "/fifo.log", link = dir.path() + "/link.log",
                      folder = dir.path() + "/folder.log", target = dir.path() + "/target";
    touch(target);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct {
        std::string path;
        int err;
        const char *why;
    } cases[] = {
        {fifo, ENXIO, "a FIFO, not a file: the log would wait for its reader"},
        {link, ELOOP, "a symbolic link, not a file: name the file it leads to"},
        {folder, EISDIR, "a folder, not a file"},
    };
    for (const auto &c : cases) {
        for (const char *mode : {"a", "w"}) {
            SCOPED_TRACE(c.path + " " + mode);
            Sink k;
            ASSERT_EQ(log_file_set_mode(k.s, mode), 0);
            errno = 0;
            EXPECT_EQ(log_file_open(k.s, c.path.c_str()), -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_STREQ(k.s->failed, c.path.c_str());
            EXPECT_STREQ(k.s->failed_why, c.why);
            EXPECT_EQ(k.write(LOG_INFO, "t", "nowhere\n"), 0);
        }
    }
    EXPECT_EQ(slurp(target), "x");
}

// Written by appending: a file cut to nothing from outside (a rotation that
// copies and cuts) goes on at its start, with no hole of NUL bytes before
// the next line.
TEST(LogFile, FileCutFromOutsideGoesOnAtItsStart)
{
    for (const char *mode : {"w", "a"}) {
        SCOPED_TRACE(mode);
        kp_test::TempDir dir("logsink");
        const std::string path = dir.path() + "/cut.log";
        Sink k;
        ASSERT_EQ(log_file_set_mode(k.s, mode), 0);
        ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(k.write(LOG_INFO, "t", "a line before the cut\n"), 0);
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        ASSERT_EQ(k.write(LOG_INFO, "t", "after the cut\n"), 0);
        const std::string got = slurp(path);
        EXPECT_EQ(got.find('\0'), std::string::npos);
        EXPECT_TRUE(std::regex_match(got, line_re("INFO", "t", "after the cut\n"))) << got;
    }
}

// The file's size limit (RLIMIT_FSIZE) stands in for a full disk: the write
// that crosses it is cut short and the ones after it fail. SIGXFSZ is
// ignored meanwhile, as a daemon's would have to be.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_ = signal(SIGXFSZ, SIG_IGN);
        const struct rlimit lim = {bytes, saved_.rlim_max};
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() { lift(); }
    void lift()
    {
        if (!ok_)
            return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_);
        ok_ = false;
    }
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_ = {};
    sighandler_t old_ = SIG_DFL;
    bool ok_ = false;
};

// Lines that cannot be written are counted; the first line written again
// starts on a line of its own, after one that says how many were lost.
TEST(LogFile, LinesLostToAFullDiskAreCountedAndNoLineIsGlued)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/full.log";
    Sink k;
    ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "written\n"), 0);
    const size_t first = slurp(path).size();
    {
        // Room for a part of the next line only.
        FileSizeLimit full(first + 40);
        ASSERT_TRUE(full.ok());
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(k.write(LOG_INFO, "t", "lost " + std::to_string(i) + "\n"), -1) << i;
        EXPECT_EQ(k.s->lost, 5u);
    }
    EXPECT_EQ(slurp(path).size(), first + 40); // a torn line at the end
    ASSERT_EQ(k.write(LOG_INFO, "t", "written again\n"), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "and on\n"), 0);

    const std::string got = slurp(path);
    const std::vector<std::string> lines = split_lines(got);
    ASSERT_EQ(lines.size(), 5u) << got;
    EXPECT_TRUE(std::regex_match(lines[0], line_re("INFO", "t", "written"))) << lines[0];
    EXPECT_EQ(lines[1], got.substr(first, 40)); // the torn one, alone on its line
    EXPECT_TRUE(std::regex_match(
        lines[2], line_re("WARN", "log",
                          "5 log lines lost: the file could not be written \\(File too large\\)")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], line_re("INFO", "t", "written again"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], line_re("INFO", "t", "and on"))) << lines[4];
    EXPECT_EQ(k.s->lost, 0u);
}

// A failed write that left the file at a line's end adds no empty line.
TEST(LogFile, LostLinesAtALineEndAddNoEmptyLine)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/full.log";
    Sink k;
    ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "written\n"), 0);
    {
        FileSizeLimit full(slurp(path).size());
        ASSERT_TRUE(full.ok());
        EXPECT_EQ(k.write(LOG_INFO, "t", "lost\n"), -1);
    }
    ASSERT_EQ(k.write(LOG_INFO, "t", "written again\n"), 0);
    const std::vector<std::string> lines = split_lines(slurp(path));
    ASSERT_EQ(lines.size(), 3u) << slurp(path);
    EXPECT_TRUE(std::regex_match(lines[1], line_re("WARN", "log", "1 log line lost: .*")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], line_re("INFO", "t", "written again"))) << lines[2];
}

// Created 0640 (the process's umask may narrow it), also when the file is
// made again after a removal.
TEST(LogFile, NewFilesAreNotWorldReadable)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/mode.log";
    const mode_t old = umask(022);
    Sink k;
    ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "first\n"), 0);
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "again\n"), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    umask(old);
}

TEST(LogFile, ClosedSinkWritesNothing)
{
    Sink k;
    EXPECT_EQ(k.write(LOG_INFO, "t", "nowhere\n"), 0);
    EXPECT_EQ(log_file_close(k.s), 0);
    EXPECT_STREQ(k.s->path, "");
}

TEST(LogFile, NameVariablesAreExpandedAndBecomeThePattern)
{
    kp_test::TempDir dir("logsink");
    ASSERT_EQ(setenv("KP_LOGSINK_DAY", "20260105", 1), 0);
    Sink k;
    ASSERT_EQ(log_file_set_dir(k.s, dir.path().c_str()), 0);
    ASSERT_EQ(log_file_open(k.s, "app_${KP_LOGSINK_DAY}.log"), 0);
    EXPECT_STREQ(k.s->pattern, "app_?*.log");
    EXPECT_EQ(std::string(k.s->path), dir.path() + "/app_20260105.log");
    ASSERT_EQ(k.write(LOG_INFO, "t", "dated\n"), 0);
    EXPECT_NE(slurp(dir.path() + "/app_20260105.log").find("dated"), std::string::npos);
}

TEST(LogFile, FolderIsCreatedWithItsParents)
{
    kp_test::TempDir dir("logsink");
    const std::string sub = dir.path() + "/a/b/c";
    Sink k;
    ASSERT_EQ(log_file_set_dir(k.s, sub.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_EQ(std::string(k.s->dir), sub);
}

struct prune_case_t {
    const char *what;
    const char *name;                // opened, KP_LOGSINK_N is "5"
    std::vector<std::string> files;  // made in the folder first
    std::vector<std::string> remain; // after keeping 3
    bool warns;
};

class LogFilePrune : public ::testing::TestWithParam<prune_case_t>
{
};

TEST_P(LogFilePrune, KeepsTheLastByNameAndOnlyMatches)
{
    const prune_case_t &c = GetParam();
    kp_test::TempDir dir("logsink");
    for (const std::string &f : c.files)
        touch(dir.path() + "/" + f);
    fs::create_directory(dir.path() + "/app_0.log"); // a folder is never removed
    ASSERT_EQ(setenv("KP_LOGSINK_N", "5", 1), 0);
    Sink k;
    ASSERT_EQ(log_file_set_dir(k.s, dir.path().c_str()), 0);
    ASSERT_EQ(log_file_set_mode(k.s, "a"), 0);
    ASSERT_EQ(log_file_open(k.s, c.name), 0);
    LogCapture cap;
    ASSERT_EQ(log_file_prune(k.s, 3), 0);

    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir.path()))
        if (!e.is_directory())
            left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.remain);
    EXPECT_TRUE(fs::is_directory(dir.path() + "/app_0.log"));
    EXPECT_EQ(cap.contains(LOG_WARN, "log", "no fixed part"), c.warns);
}

INSTANTIATE_TEST_SUITE_P(Names, LogFilePrune,
                         ::testing::Values(prune_case_t{"dated",
                                                        "app_${KP_LOGSINK_N}.log",
                                                        {"app_1.log", "app_2.log", "app_3.log",
                                                         "app_4.log", "app.log", "app_1.txt",
                                                         "notes"},
                                                        {"app.log", "app_1.txt", "app_3.log",
                                                         "app_4.log", "app_5.log", "notes"},
                                                        false},
                                           prune_case_t{"only_a_variable",
                                                        "${KP_LOGSINK_N}",
                                                        {"1", "2", "3", "4", "other.txt"},
                                                        {"1", "2", "3", "4", "5", "other.txt"},
                                                        true}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(LogFile, PruneNeedsAFolderAndTwoOrMore)
{
    kp_test::TempDir dir("logsink");
    for (const char *f : {"x_1.log", "x_2.log", "x_3.log"})
        touch(dir.path() + "/" + f);
    ASSERT_EQ(setenv("KP_LOGSINK_N", "4", 1), 0);
    Sink k;
    ASSERT_EQ(log_file_set_dir(k.s, dir.path().c_str()), 0);
    ASSERT_EQ(log_file_open(k.s, "x_${KP_LOGSINK_N}.log"), 0);
    EXPECT_EQ(log_file_prune(k.s, 1), 0);
    EXPECT_EQ(log_file_prune(k.s, 0), 0);
    EXPECT_TRUE(fs::exists(dir.path() + "/x_1.log"));
    EXPECT_EQ(log_file_prune(k.s, 2), 0);
    EXPECT_FALSE(fs::exists(dir.path() + "/x_2.log"));
    EXPECT_TRUE(fs::exists(dir.path() + "/x_3.log"));
    EXPECT_TRUE(fs::exists(dir.path() + "/x_4.log"));
}

// A name whose variable the environment does not set is refused, naming the
// variable; no file named after the variable itself is made.
TEST(LogFile, NameWithAnUnsetVariableIsRefused)
{
    kp_test::TempDir dir("logsink");
    ASSERT_EQ(unsetenv("KP_LOGSINK_UNSET"), 0);
    ASSERT_EQ(setenv("KP_LOGSINK_SET", "x", 1), 0);
    Sink k;
    ASSERT_EQ(log_file_set_dir(k.s, dir.path().c_str()), 0);
    errno = 0;
    EXPECT_EQ(log_file_open(k.s, "app-${KP_LOGSINK_UNSET}.log"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(k.s->path, "");
    EXPECT_STREQ(k.s->failed_why, "the environment does not set KP_LOGSINK_UNSET");
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // (name, the first variable not set, "" when each is)
    const std::pair<const char *, const char *> cases[] = {
        {"plain.log", ""},
        {"a-${KP_LOGSINK_SET}.log", ""},
        {"a-$KP_LOGSINK_SET/b", ""},
        {"a-${KP_LOGSINK_SET}-${KP_LOGSINK_UNSET}.log", "KP_LOGSINK_UNSET"},
        {"$KP_LOGSINK_UNSET/x.log", "KP_LOGSINK_UNSET"},
    };
    for (const auto &[name, var] : cases) {
        char got[64] = "?";
        EXPECT_EQ(log_file_name_unset(name, got, sizeof(got)), var[0] != '\0') << name;
        EXPECT_STREQ(got, var) << name;
    }
}

// Lines the logger gives the file output before a file opens are kept, in
// the file's form and within their bound, and are the file's first lines.
TEST(LogFileLogger, LinesBeforeTheFileOpensAreItsFirstLines)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/early.log";
    PrivateLog log(false);
    ASSERT_NE(log.sink, nullptr);
    log_ctx_t *ctx = log.ctx;
    ASSERT_GT(log_write(ctx, LOG_WARN, "st", __FILE__, __LINE__, "fn", "not kept"), 0);
    log_file_keep_early(log.sink, LOG_FILE_EARLY_MAX);
    ASSERT_GT(log_write(ctx, LOG_WARN, "st", __FILE__, __LINE__, "fn", "a start warning"), 0);
    ASSERT_GT(log_write(ctx, LOG_ERR, "st", __FILE__, __LINE__, "fn", "and an error"), 0);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(log_file_open(log.sink, path.c_str()), 0);
    ctx->file_on = 1;
    ASSERT_GT(log_write(ctx, LOG_INFO, "st", __FILE__, __LINE__, "fn", "serving"), 0);
    // Kept once: a second file starts empty.
    const std::string second = dir.path() + "/second.log";
    ASSERT_EQ(log_file_open(log.sink, second.c_str()), 0);
    log.exit();

    const std::vector<std::string> lines = split_lines(slurp(path));
    ASSERT_EQ(lines.size(), 3u) << slurp(path);
    EXPECT_TRUE(std::regex_match(lines[0], line_re("WARN", "st", "fn\\(\\): a start warning")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], line_re("ERROR", "st", "fn\\(\\): and an error")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], line_re("INFO", "st", "fn\\(\\): serving"))) << lines[2];
    EXPECT_EQ(slurp(second), "");
}

// Another output's line about itself (a receiver that stopped taking
// lines) is the file's own: WARN with the file's tag whatever the level,
// kept with the start's lines before the file opens.
TEST(LogFileLogger, NotesOfOtherOutputsAreWrittenAtAnyLevelAndKeptBeforeTheFileOpens)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/notes.log";
    PrivateLog log(false);
    ASSERT_NE(log.sink, nullptr);
    log_set_level(log.ctx, LOG_ERR);
    log_file_keep_early(log.sink, LOG_FILE_EARLY_MAX);
    ASSERT_EQ(log_file_note_ctx(log.ctx, "kept before the file"), 0);
    ASSERT_EQ(log_file_open(log.sink, path.c_str()), 0);
    log.ctx->file_on = 1;
    ASSERT_EQ(log_file_note_ctx(log.ctx, "written at level err"), 0);
    ASSERT_GT(log_write(log.ctx, LOG_WARN, "st", __FILE__, __LINE__, "fn", "a warning"), -1);
    log.exit();
    const std::vector<std::string> lines = split_lines(slurp(path));
    ASSERT_EQ(lines.size(), 2u) << slurp(path);
    EXPECT_TRUE(std::regex_match(lines[0], line_re("WARN", "log", "kept before the file")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], line_re("WARN", "log", "written at level err")))
        << lines[1];
}

TEST(LogFileLogger, KeptLinesAreBoundedAndTheRestCounted)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/early.log";
    PrivateLog log(false);
    ASSERT_NE(log.sink, nullptr);
    log_file_keep_early(log.sink, 300); // two lines of about 120 bytes
    for (int i = 0; i < 10; i++)
        ASSERT_GT(log_write(log.ctx, LOG_WARN, "st", __FILE__, __LINE__, "fn", "line %d %s", i,
                            std::string(40, 'x').c_str()),
                  0);
    // Stopped: what was kept is dropped.
    log_file_keep_early(log.sink, 0);
    log_file_keep_early(log.sink, 300);
    for (int i = 10; i < 14; i++)
        ASSERT_GT(log_write(log.ctx, LOG_WARN, "st", __FILE__, __LINE__, "fn", "line %d %s", i,
                            std::string(40, 'x').c_str()),
                  0);
    ASSERT_EQ(log_file_open(log.sink, path.c_str()), 0);
    log.exit();

    const std::vector<std::string> lines = split_lines(slurp(path));
    ASSERT_EQ(lines.size(), 3u) << slurp(path);
    EXPECT_TRUE(std::regex_match(lines[0], line_re("WARN", "st", "fn\\(\\): line 10 x+")));
    EXPECT_TRUE(std::regex_match(lines[1], line_re("WARN", "st", "fn\\(\\): line 11 x+")));
    EXPECT_TRUE(std::regex_match(
        lines[2], line_re("WARN", "log",
                          "2 more lines logged before the log file opened are not in it "
                          "\\(65536 bytes of them are kept\\)")))
        << lines[2];
}

// A key asks for an enciphered file: without a cipher the text file is
// refused, not written in the clear. (A process of its own: no test has
// installed a cipher there.)
void key_without_cipher_child()
{
    const char *tmp = getenv("KP_TEST_TMP");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/logsink-key-XXXXXX";
    if (!mkdtemp(dir.data()))
        _exit(2);
    const std::string path = dir + "/clear.log";
    Sink k;
    const bool refused = log_file_set_key(k.s, "K3y-S3cr3t") == -1 &&
                         log_file_open(k.s, path.c_str()) == -1 && errno == ENOTSUP;
    const bool made = access(path.c_str(), F_OK) == 0;
    unlink(path.c_str());
    rmdir(dir.c_str());
    if (!refused || made)
        _exit(3);
    fprintf(stderr, "why=[%s]\n", k.s->failed_why);
    _exit(0);
}

TEST(LogFileDeath, KeyWithoutACipherRefusesTheTextFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(key_without_cipher_child(), testing::ExitedWithCode(0),
                testing::HasSubstr("why=[a key is set for the log file and this program has no "
                                   "cipher for it]"));
}

// A toy cipher for the stream layer's hook: XOR with the key's first byte and
// the position.
void *toy_open(const char *, const char *key)
{
    return new u8(u8(key[0]));
}
void toy_close(void *ctx)
{
    delete static_cast<u8 *>(ctx);
}
int toy_data(void *ctx, int, void *buf, u32 len, u64 pos)
{
    u8 *b = static_cast<u8 *>(buf);
    for (u32 i = 0; i < len; i++)
        b[i] ^= u8(*static_cast<u8 *>(ctx) ^ u8(pos + i));
    return 0;
}

TEST(LogFile, KeyEnciphersTheFileAndIsNeverLogged)
{
    kpfile_set_crypt_func(toy_open, toy_close, toy_data);
    const std::string key = "K3y-S3cr3t";
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/secret.log";
    LogCapture cap;
    Sink k;
    EXPECT_EQ(log_file_set_key(k.s, key.c_str()), -1); // no file open yet
    EXPECT_STREQ(k.s->key, key.c_str());
    ASSERT_EQ(log_file_open(k.s, path.c_str()), 0);
    ASSERT_EQ(k.write(LOG_INFO, "t", "hidden text\n"), 0);

    std::string raw = slurp(path);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("hidden text"), std::string::npos);
    std::string plain = raw;
    u8 first = u8(key[0]);
    ASSERT_EQ(toy_data(&first, 0, plain.data(), u32(plain.size()), 0), 0);
    EXPECT_TRUE(std::regex_match(plain, line_re("INFO", "t", "hidden text\n"))) << plain;

    EXPECT_EQ(log_file_set_key(k.s, std::string(200, 'k').c_str()), -1);
    EXPECT_STREQ(k.s->key, key.c_str());
    EXPECT_FALSE(cap.contains(key));
    EXPECT_FALSE(cap.contains(std::string(200, 'k')));
}

// Standard error into a file while it lives.
class StderrToFile
{
  public:
    explicit StderrToFile(const std::string &path)
    {
        fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrToFile()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

  private:
    int saved_;
};

TEST(LogFile, DebugPrintsLeaveOutTheStreamOptions)
{
    kp_test::TempDir dir("logsink");
    const std::string err = dir.path() + "/stderr.txt";
    const std::string name = dir.path() + "/opt.log?alg=x&key=Pr1vateK3y";
    const u32 was = log_dbg_get();
    {
        StderrToFile redirect(err);
        log_dbg_set(1);
        Sink k;
        (void)log_file_open(k.s, name.c_str());
        log_dbg_set(was);
    }
    const std::string printed = slurp(err);
    EXPECT_NE(printed.find("rname=[" + dir.path() + "/opt.log]"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Pr1vateK3y"), std::string::npos) << printed;
}

// tshark's hex and text dump of every packet.
// The packet bytes as tshark reads them: the hex columns of its "-x" dump,
// every packet one after another.
std::string tshark_bytes(const std::string &path)
{
    kp_test::run_result_t r = kp_test::run({"tshark", "-r", path, "-x"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    std::string bytes;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // "0040  00 34 32 ...  ascii": a 4-digit offset, two blanks, then up
        // to 16 hex pairs each followed by a blank.
        if (line.size() < 8 || !isxdigit((unsigned char)line[0]) || line[4] != ' ')
            continue;
        for (size_t at = 6; at + 2 <= line.size() && at < 6 + 16 * 3; at += 3) {
            if (!isxdigit((unsigned char)line[at]) || !isxdigit((unsigned char)line[at + 1]))
                break;
            bytes.push_back(char(std::stoi(line.substr(at, 2), nullptr, 16)));
        }
    }
    return bytes;
}

class LogFilePcap : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_NE(sink_, nullptr); }
    void say(const char *msg)
    {
        ASSERT_GT(
            log_write(log_.ctx, LOG_INFO, "pcaptest", __FILE__, __LINE__, __func__, "%s", msg), 0);
    }
    PrivateLog log_{true};
    log_file_sink_t *sink_ = log_.sink;
};

TEST_F(LogFilePcap, CaptureFileHoldsTheRecordsAndNoTextLines)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/records.pcap";
    ASSERT_EQ(log_file_open(sink_, path.c_str()), 0);
    EXPECT_EQ(sink_->kind, u32(LOG_FILE_KIND_PCAP));
    say("first-capture-record");
    say("second-capture-record");
    ASSERT_EQ(log_file_close(sink_), 0);

    const std::string raw = slurp(path);
    EXPECT_NE(raw.find("first-capture-record"), std::string::npos);
    EXPECT_NE(raw.find("second-capture-record"), std::string::npos);
    EXPECT_EQ(raw.find(" --- ["), std::string::npos); // no text line went in
    const auto [count, encap] = kp_test::capinfos(path);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(encap, "user0");
    const std::string seen = tshark_bytes(path);
    EXPECT_NE(seen.find("first-capture-record"), std::string::npos) << seen;
    EXPECT_NE(seen.find("second-capture-record"), std::string::npos) << seen;

    // Closed: the hook is gone, later messages reach no file.
    say("after-close");
    EXPECT_EQ(slurp(path).find("after-close"), std::string::npos);
}

// A capture file is appended to as well: cut to nothing from outside, it
// starts again with its header and the next record, no hole before them.
TEST_F(LogFilePcap, CaptureFileCutFromOutsideStartsAgainWithItsHeader)
{
    for (const char *mode : {"w", "a"}) {
        SCOPED_TRACE(mode);
        kp_test::TempDir dir("logsink");
        const std::string path = dir.path() + "/cut.pcap";
        ASSERT_EQ(log_file_set_mode(sink_, mode), 0);
        ASSERT_EQ(log_file_open(sink_, path.c_str()), 0);
        say("before-the-cut");
        say("before-the-cut");
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        say("after-the-cut");
        ASSERT_EQ(log_file_close(sink_), 0);
        const std::string raw = slurp(path);
        EXPECT_EQ(raw.find("before-the-cut"), std::string::npos);
        EXPECT_EQ(kp_test::capinfos(path).first, 1);
        EXPECT_NE(tshark_bytes(path).find("after-the-cut"), std::string::npos);
    }
    ASSERT_EQ(log_file_set_mode(sink_, "w"), 0);
}

TEST_F(LogFilePcap, LastOpenedCaptureTakesTheRecordsAndKeepsThemAfterTheOtherCloses)
{
    kp_test::TempDir dir("logsink");
    const std::string first = dir.path() + "/first.pcap", second = dir.path() + "/second.pcap";
    Sink other;
    ASSERT_EQ(log_file_open(other.s, first.c_str()), 0);
    ASSERT_EQ(log_file_open(sink_, second.c_str()), 0);
    say("to-the-second");
    ASSERT_EQ(log_file_close(other.s), 0); // not the hook's sink: the hook stays
    say("still-the-second");
    ASSERT_EQ(log_file_close(sink_), 0);

    EXPECT_EQ(kp_test::capinfos(first).first, 0);
    EXPECT_EQ(kp_test::capinfos(second).first, 2);
    const std::string raw = slurp(second);
    EXPECT_NE(raw.find("to-the-second"), std::string::npos);
    EXPECT_NE(raw.find("still-the-second"), std::string::npos);
}

// A capture file carries the lines the text log carries: made 0640 as that
// one is, in either mode; a file that is there keeps its mode.
TEST_F(LogFilePcap, CaptureFileIsMadeAsTheTextLogIs)
{
    kp_test::TempDir dir("logsink");
    const mode_t old = umask(022);
    struct {
        const char *mode;
        bool there;    // the file is there before the open, with mode 0604
        mode_t expect; // its mode after the open
    } cases[] = {{"w", false, 0640}, {"a", false, 0640}, {"w", true, 0604}, {"a", true, 0604}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.there ? " there" : " new"));
        const std::string path =
            dir.path() + "/" + c.mode + (c.there ? "-there" : "-new") + ".pcap";
        if (c.there) {
            ASSERT_TRUE(kp_test::write_file(path, ""));
            ASSERT_EQ(chmod(path.c_str(), 0604), 0);
        }
        ASSERT_EQ(log_file_set_mode(sink_, c.mode), 0);
        ASSERT_EQ(log_file_open(sink_, path.c_str()), 0);
        say("a-record");
        ASSERT_EQ(log_file_close(sink_), 0);
        struct stat st {
        };
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expect);
        EXPECT_EQ(kp_test::capinfos(path).first, 1);
    }
    umask(old);
}

TEST(LogFileLogger, PrivateContextWritesItsLinesWhileFileOnAndFreesTheSinkOnExit)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/ctx.log";
    PrivateLog log(false);
    log_ctx_t *ctx = log.ctx;
    log_file_sink_t *s = log.sink;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(log_file_attach(ctx), s);
    ASSERT_EQ(log_file_open(s, path.c_str()), 0);
    ASSERT_GT(log_write(ctx, LOG_WARN, "ctxtag", __FILE__, __LINE__, "fn", "off %d", 1), 0);
    ctx->file_on = 1;
    ASSERT_GT(log_write(ctx, LOG_WARN, "ctxtag", __FILE__, __LINE__, "fn", "on %d", 2), 0);
    log.exit(); // closes and frees the sink (ASan checks the leak)

    const std::string got = slurp(path);
    EXPECT_TRUE(std::regex_match(got, line_re("WARN", "ctxtag", "fn\\(\\): on 2\n"))) << got;
}

TEST(LogFileLogger, GlobalContextWritesThroughTheSink)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/global.log";
    log_file_sink_t *s = log_file_attach(nullptr);
    ASSERT_NE(s, nullptr);
    log_ctx_t *g = log_ctx_get(nullptr);
    ASSERT_EQ(g->file, s);
    ASSERT_EQ(log_file_open(s, path.c_str()), 0);
    g->file_on = 1;
    const u8 shell = g->shell_on;
    g->shell_on = 0;
    log_write(nullptr, LOG_ERR, "glob", __FILE__, __LINE__, "gfn", "to the global %s", "file");
    g->file_on = 0;
    g->shell_on = shell;
    ASSERT_EQ(log_file_close(s), 0);

    const std::string got = slurp(path);
    EXPECT_TRUE(std::regex_match(got, line_re("ERROR", "glob", "gfn\\(\\): to the global file\n")))
        << got;
}

TEST(LogFileLogger, ThreadsLoggingAtOnceLeaveWholeLines)
{
    kp_test::TempDir dir("logsink");
    const std::string path = dir.path() + "/threads.log";
    PrivateLog log(true);
    log_ctx_t *ctx = log.ctx;
    log_file_sink_t *s = log.sink;
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(log_file_set_max_size(s, 64 * 1024), 0);
    ASSERT_EQ(log_file_open(s, path.c_str()), 0);
    constexpr int k_threads = 4, k_lines = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < k_threads; t++)
        ts.emplace_back([ctx, t] {
            for (int i = 0; i < k_lines; i++)
                log_write(ctx, LOG_INFO, "mt", __FILE__, __LINE__, "w", "t%d line %d %s", t, i,
                          std::string(size_t(i % 50), 'z').c_str());
        });
    for (std::thread &t : ts)
        t.join();
    log.exit();

    const std::vector<std::string> lines = split_lines(slurp(path));
    ASSERT_FALSE(lines.empty());
    const std::regex whole = line_re("INFO", "mt", "w\\(\\): t\\d line \\d+ z*");
    for (const std::string &l : lines)
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

} // namespace

namespace
{

// The capture writer refuses to append to a text file and logs why while the
// sink is busy opening: that message comes back to the same sink on the same
// thread and must be dropped, not wait for the lock this thread holds.
TEST(LogFileLogger, MessageLoggedWhileTheSinkOpensIsDropped)
{
    kp_test::TempDir dir("logsink");
    const std::string text = dir.path() + "/plain.log", bogus = dir.path() + "/text.pcap";
    std::ofstream(bogus) << "this is no capture file\n";
    log_file_sink_t *s = log_file_attach(nullptr);
    ASSERT_NE(s, nullptr);
    log_ctx_t *g = log_ctx_get(nullptr);
    ASSERT_EQ(log_file_open(s, text.c_str()), 0);
    const u8 shell = g->shell_on;
    g->shell_on = 0;
    g->file_on = 1;
    ASSERT_EQ(log_file_set_mode(s, "a"), 0);
    EXPECT_EQ(log_file_open(s, bogus.c_str()), -1);
    g->file_on = 0;
    g->shell_on = shell;
    EXPECT_STREQ(s->path, "");
    EXPECT_EQ(log_file_set_mode(s, "w"), 0);
}

} // namespace
