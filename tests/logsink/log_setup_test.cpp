// Steering the logger: set-up from ini texts and files, control codes, the
// settings dump, "log.level", the hex dump and line helpers, and that no file
// key ever shows in what the logger prints.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libbsv/bsv_net.h"
#include "libconf/conf.h"
#include "liblog/log_ctx.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_net.h"
#include "liblogsink/log_setup.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/os/os_cmd.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/value/dvar.h"
#include "libpal/vfile/kpfile.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

using kp_test::TempDir;

// Lines that a context hands to its out_normal/out_error callbacks.
struct OutLines {
    std::mutex mu;
    std::vector<std::string> lines;
};

OutLines &out_lines()
{
    static OutLines o;
    return o;
}

void out_cb(u32, const char *, const char *line, u32 len)
{
    std::lock_guard<std::mutex> g(out_lines().mu);
    out_lines().lines.emplace_back(line, len);
}

std::vector<std::string> take_out_lines()
{
    std::lock_guard<std::mutex> g(out_lines().mu);
    return std::exchange(out_lines().lines, {});
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void *num(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

void *str(const char *s)
{
    return const_cast<char *>(s);
}

// The stream layer's cipher hook, so that a key can be attached: every byte
// flipped.
void *flip_open(const char *, const char *)
{
    static u8 token;
    return &token;
}
void flip_close(void *) {}
int flip_data(void *, int, void *buf, u32 len, u64)
{
    for (u32 i = 0; i < len; i++)
        static_cast<u8 *>(buf)[i] ^= 0xFF;
    return 0;
}

std::string dump_of(log_ctx_t *c)
{
    char *d = log_conf_dump(c);
    std::string s = d ? d : "(null)";
    os_free(d);
    return s;
}

// Private contexts: the global one counts as configured, so every set-up
// below that is not forced makes a context of its own and leaves the global
// logger as it was.
class LogSetup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // New contexts start at dbg unless this says otherwise.
        if (const char *env = getenv("KP_LOG_LEVEL"))
            env_level_ = env;
        unsetenv("KP_LOG_LEVEL");
        (void)log_ctx_get(nullptr);
        saved_state_ = log_init_state();
        log_init_state_set(2);
        (void)take_out_lines();
    }
    void TearDown() override
    {
        for (log_ctx_t *c : made_)
            log2_exit(c);
        log_init_state_set(saved_state_);
        if (env_level_)
            setenv("KP_LOG_LEVEL", env_level_->c_str(), 1);
        else
            unsetenv("KP_LOG_LEVEL");
    }
    // A private context set up from the ini text, its console off and its
    // lines collected.
    log_ctx_t *setup(const std::string &ini, const char *name = nullptr)
    {
        log_ctx_t *c = log2_init_imp("ini_str", ini.c_str(), name, 0);
        EXPECT_NE(c, nullptr);
        EXPECT_NE(c, log_ctx_get(nullptr));
        if (c) {
            made_.push_back(c);
            (void)log2_ioctl(c, LOG_IOC_SHELL_ON, num(0), 0);
            (void)log2_ioctl(c, LOG_IOC_OUT_NORMAL, reinterpret_cast<void *>(&out_cb), 0);
            (void)log2_ioctl(c, LOG_IOC_OUT_ERROR, reinterpret_cast<void *>(&out_cb), 0);
        }
        return c;
    }

    TempDir dir_{"logsetup"};
    std::vector<log_ctx_t *> made_;
    u8 saved_state_ = 0;
    std::optional<std::string> env_level_;
};

const char *const kDefaultDump = "log_level=dbg\n"
                                 "log_shell_enale_out=1\n"
                                 "log_file_enale_out=0\n"
                                 "log_file_name=''\n"
                                 "log_file_max_size=0\n"
                                 "log_syslog_enale_out=0\n"
                                 "log_syslog_url=''\n"
                                 "log_bsvlog_url=''\n";

TEST_F(LogSetup, IniSectionsGiveTheirDump)
{
    const std::string d = dir_.path();
    struct Case {
        const char *what;
        std::string ini;
        const char *name;
        std::string dump;
    } cases[] = {
        {"no section", "[other]\nlevel=err\n", nullptr, kDefaultDump},
        {"level and flags", "[log]\nlevel=warn\nflags=time|tid\n", nullptr,
         "log_level=warn\nlog_shell_enale_out=1\nlog_file_enale_out=0\nlog_file_name=''\n"
         "log_file_max_size=0\nlog_syslog_enale_out=0\nlog_syslog_url=''\nlog_bsvlog_url=''\n"},
        // An unknown name keeps the level: -1 would silence crit as well.
        {"unknown level", "[log]\nlevel=loud\n", nullptr, kDefaultDump},
        {"file in a folder, size with a unit",
         "[log]\nfile_dir=" + d + "\nfile=a.log\nfile_size=4k\n", nullptr,
         "log_level=dbg\nlog_shell_enale_out=1\nlog_file_enale_out=1\nlog_file_name=" + d +
             "/a.log\nlog_file_max_size=4096\nlog_syslog_enale_out=0\nlog_syslog_url=''\n"
             "log_bsvlog_url=''\n"},
        {"name with a blank is quoted, small size refused",
         "[log]\nfile=" + d + "/b c.log\nfile_size=1000\n", nullptr,
         "log_level=dbg\nlog_shell_enale_out=1\nlog_file_enale_out=1\nlog_file_name='" + d +
             "/b c.log'\nlog_file_max_size=2097152\nlog_syslog_enale_out=0\n"
             "log_syslog_url=''\nlog_bsvlog_url=''\n"},
        {"name with ';' is quoted", "[log]\nfile=\"" + d + "/x;y.log\"\n", nullptr,
         "log_level=dbg\nlog_shell_enale_out=1\nlog_file_enale_out=1\nlog_file_name='" + d +
             "/x;y.log'\nlog_file_max_size=2097152\nlog_syslog_enale_out=0\n"
             "log_syslog_url=''\nlog_bsvlog_url=''\n"},
        {"named section wins over [log]", "[log]\nlevel=err\n[log_svc]\nlevel=verb\n", "svc",
         "log_level=verb\nlog_shell_enale_out=1\nlog_file_enale_out=0\nlog_file_name=''\n"
         "log_file_max_size=0\nlog_syslog_enale_out=0\nlog_syslog_url=''\nlog_bsvlog_url=''\n"},
        {"named section missing", "[log]\nlevel=err\n", "svc", kDefaultDump},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        log_ctx_t *c = setup(k.ini, k.name);
        ASSERT_NE(c, nullptr);
        // setup() turned the console off after the set-up; the dump shows it.
        std::string want = k.dump;
        want.replace(want.find("log_shell_enale_out=1"), 21, "log_shell_enale_out=0");
        EXPECT_EQ(dump_of(c), want);
    }
}

// file_mode decides whether an existing file keeps its lines; max_num_file
// removes older files of the same name pattern in the folder.
TEST_F(LogSetup, FileModeAndKeptFiles)
{
    ASSERT_EQ(setenv("KP_LOGSETUP_N", "3", 1), 0);
    struct Case {
        const char *mode_line;
        bool old_kept;
    } cases[] = {{"file_mode=a\n", true}, {"", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode_line);
        TempDir d("logsetup_keep");
        for (const char *f : {"run_1.log", "run_2.log", "run_3.log", "other.log"})
            std::ofstream(d / f) << "old line\n";
        log_ctx_t *c = setup("[log]\nfile_dir=" + d.path() + "\n" + k.mode_line +
                             "file=run_${KP_LOGSETUP_N}.log\nmax_num_file=2\n");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(slurp(d / "run_3.log").find("old line") != std::string::npos, k.old_kept);
        EXPECT_EQ(access((d / "run_1.log").c_str(), F_OK), -1);
        EXPECT_EQ(access((d / "run_2.log").c_str(), F_OK), 0);
        EXPECT_EQ(access((d / "other.log").c_str(), F_OK), 0);
    }
    unsetenv("KP_LOGSETUP_N");
}

TEST_F(LogSetup, FlagsFollowTheirTags)
{
    log_ctx_t *c = setup("[log]\nflags=time|tid|no_colour\n");
    log_conf_t conf;
    ASSERT_EQ(log_get_conf(c, &conf), 0);
    EXPECT_EQ(conf.flags, log_flags_2_int("time|tid|no_colour"));
    EXPECT_EQ(conf.flags & LOG_PF_COLOUR, 0u);
    EXPECT_NE(conf.flags & LOG_PF_TIME, 0u);
}

TEST_F(LogSetup, SmallFileSizeIsRefusedWithAWarning)
{
    // Forced set-up of the global context: its hook sees the warning.
    const std::string ini = "[log]\nfile_size=1000\n";
    log_file_sink_t *before = log_file_flush(nullptr);
    const u32 size_before = before ? before->max_size : 0;
    {
        LogCapture cap;
        ASSERT_EQ(log2_init_str(ini.c_str(), nullptr), log_ctx_get(nullptr));
        EXPECT_TRUE(
            cap.contains(LOG_WARN, "tag", "log2_ioctl log.file_size=1000 (must>=2048 error)"))
            << cap.dump();
    }
    log_file_sink_t *after = log_file_flush(nullptr);
    EXPECT_EQ(after ? after->max_size : 0, size_before);
    EXPECT_EQ(log_init_state(), 2);
}

TEST_F(LogSetup, FileModeThatIsNotAOrWIsRefusedWithAWarning)
{
    log_file_sink_t *s = log_file_attach(nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(log_file_set_mode(s, "a"), 0);
    {
        LogCapture cap;
        ASSERT_EQ(log2_init_str("[log]\nfile_mode=append\n", nullptr), log_ctx_get(nullptr));
        EXPECT_TRUE(cap.contains(LOG_WARN, "tag",
                                 "log.file_mode=append: not a or w; the file's mode stays a"))
            << cap.dump();
    }
    EXPECT_STREQ(s->mode, "a");
    ASSERT_EQ(log_file_set_mode(s, "w"), 0);
}

// The frame's table refuses a syslog receiver that is none (-n) in one line,
// and passes a good one on.
TEST_F(LogSetup, FramesTableRefusesASyslogReceiverThatIsNone)
{
    const app_log_ops_t *ops = log_setup_app_ops();
    ASSERT_NE(ops, nullptr);
    log_ctx_t *c = setup("[log]\n");
    ASSERT_NE(c, nullptr);
    struct {
        const char *url;
        const char *said; // "" when taken
    } cases[] = {
        {"bogus://127.0.0.1:41514",
         "-n ([log] syslog): [bogus://127.0.0.1:41514] is no receiver: bogus:// is not udp:// or "
         "tcp://; write udp://host:port or tcp://host:port"},
        {"udp://ops:pw9secret@[bad", "-n ([log] syslog): [***] is no receiver: it does not read"},
        {"tcp://127.0.0.1", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.url);
        LogCapture cap;
        EXPECT_EQ(ops->ioctl(c, LOG_IOC_SYSLOG_URL, str(k.url), 0), k.said[0] ? -1 : 0);
        if (k.said[0]) {
            EXPECT_TRUE(cap.contains(LOG_ERR, "log", k.said)) << cap.dump();
        }
        EXPECT_FALSE(cap.contains("pw9secret"));
    }
    log_conf_t conf;
    ASSERT_EQ(log_get_conf(c, &conf), 0);
    ASSERT_NE(conf.syslog, nullptr);
    EXPECT_EQ(conf.syslog->port, LOG_NET_SYSLOG_TCP_PORT);
}

// A line the program prints itself goes into the file whole, however long.
TEST_F(LogSetup, LineForTheFileAloneIsWrittenWhole)
{
    const std::string run = dir_ / "long.log";
    log_ctx_t *c = setup("[log]\nfile=" + run + "\n");
    ASSERT_NE(c, nullptr);
    const std::string text = "listening on" + std::string(3000, 'x') + "\n";
    EXPECT_EQ(log_file_line(c, LOG_WARN, "app", "announce", text.c_str()), 0);
    log_write(c, LOG_WARN, "app", __FILE__, __LINE__, "next", "the next line\n");
    const std::string got = slurp(run);
    EXPECT_THAT(got, ::testing::MatchesRegex(".* WARN  [0-9]+ --- \\[[^]]*\\] app announce\\(\\): "
                                             "listening onx{3000}\n.* WARN  [0-9]+ --- "
                                             "\\[[^]]*\\] app next\\(\\): the next line\n"))
        << got.size();
}

TEST_F(LogSetup, EnvironmentLevelWinsOverTheSection)
{
    setenv("KP_LOG_LEVEL", "err", 1); // TearDown puts the old value back
    log_ctx_t *c = setup("[log]\nlevel=verb\n");
    unsetenv("KP_LOG_LEVEL");
    EXPECT_EQ(log_get_level(c), LOG_ERR);
    // Without it the section's level holds.
    EXPECT_EQ(log_get_level(setup("[log]\nlevel=verb\n")), LOG_VERB);
}

TEST_F(LogSetup, PrivateContextLeavesTheGlobalAlone)
{
    const int global_level = log_get_level(nullptr);
    const std::string ini = dir_ / "app.ini";
    {
        std::ofstream f(ini);
        f << "[log]\nlevel=crit\n[log_job]\nlevel=" << (global_level == LOG_WARN ? "info" : "warn")
          << "\nfile=" << (dir_ / "job.log") << "\n";
    }
    log_ctx_t *c = log2_init_file(ini.c_str(), "job");
    ASSERT_NE(c, nullptr);
    made_.push_back(c);
    ASSERT_NE(c, log_ctx_get(nullptr));
    (void)log2_ioctl(c, LOG_IOC_SHELL_ON, num(0), 0);
    EXPECT_EQ(log_get_level(c), global_level == LOG_WARN ? LOG_INFO : LOG_WARN);
    EXPECT_EQ(log_get_level(nullptr), global_level);
    EXPECT_NE(log_file_flush(c), log_file_flush(nullptr));

    log_write(c, LOG_ERR, "job", __FILE__, __LINE__, __func__, "only in the job file\n");
    EXPECT_NE(slurp(dir_ / "job.log").find("only in the job file"), std::string::npos);
    log_file_sink_t *g = log_file_flush(nullptr);
    if (g && g->path[0]) {
        EXPECT_EQ(slurp(g->path).find("only in the job file"), std::string::npos);
    }
}

TEST_F(LogSetup, FileThatDoesNotLoadLeavesTheContextUnconfigured)
{
    struct Case {
        const char *type;
        std::string text;
    } cases[] = {
        {"ini_file", dir_ / "missing.ini"},
        {"yaml", "[log]\nlevel=err\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        log_ctx_t *c = log2_init_imp(k.type, k.text.c_str(), nullptr, 0);
        ASSERT_NE(c, nullptr);
        made_.push_back(c);
        EXPECT_EQ(dump_of(c), kDefaultDump);
    }
}

// A relative name is looked for beside the program first.
TEST_F(LogSetup, RelativeIniFileIsFoundBesideTheProgram)
{
    char exe[4096];
    ASSERT_EQ(os_exe_get_dir(exe, sizeof(exe)), 0);
    const std::string name = "log_setup_" + std::to_string(getpid()) + ".ini";
    const std::string beside = std::string(exe) + "/" + name;
    {
        std::ofstream f(beside);
        f << "[log]\nlevel=noti\n";
    }
    log_ctx_t *c = log2_init_file(name.c_str(), nullptr);
    unlink(beside.c_str());
    ASSERT_NE(c, nullptr);
    made_.push_back(c);
    EXPECT_EQ(log_get_level(c), LOG_NOTI);
}

// A datagram socket on loopback with a free port.
struct UdpPeer {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    u16 port = 0;
    UdpPeer()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd); }
    // The next datagram whose text holds `part`; "" when none comes in time.
    std::string wait_for(const std::string &part)
    {
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 10000) == 1) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0 && std::string(buf, size_t(n)).find(part) != std::string::npos)
                return std::string(buf, size_t(n));
        }
        return "";
    }
};

// The section's receivers get the context's messages.
TEST_F(LogSetup, SectionOpensSyslogAndBsvReceivers)
{
    UdpPeer sys, bsv;
    ASSERT_NE(sys.port, 0);
    ASSERT_NE(bsv.port, 0);
    const std::string sys_url = "udp://ops:Pa55word@127.0.0.1:" + std::to_string(sys.port);
    const std::string bsv_url = "udp://127.0.0.1:" + std::to_string(bsv.port);
    log_ctx_t *c = setup("[log]\nsyslog=" + sys_url + "\nbsvlog=" + bsv_url + "\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->syslog_on, 1);

    log_write(c, LOG_WARN, "app", __FILE__, __LINE__, __func__, "to the receiver\n");
    const std::string frame = sys.wait_for("to the receiver");
    EXPECT_EQ(frame.rfind("<12>", 0), 0u) << frame;

    log_write(c, LOG_WARN | LOG_F_BSVNET, "app", __FILE__, __LINE__, __func__, "as a record\n");
    std::string pkt = bsv.wait_for("bsv");
    ASSERT_FALSE(pkt.empty());
    EXPECT_GE(bsv_parse_net_type(pkt.data(), u32(pkt.size())), 0);

    const std::string dump = dump_of(c);
    // Printed in the URL printer's form, without the password.
    EXPECT_NE(dump.find("log_syslog_enale_out=1\nlog_syslog_url=udp://ops@127.0.0.1:" +
                        std::to_string(sys.port) + "/\nlog_bsvlog_url=" + bsv_url + "/\n"),
              std::string::npos)
        << dump;
    EXPECT_EQ(dump.find("Pa55word"), std::string::npos);
}

// A program whose runs that do not serve must leave a serving instance's log
// alone takes the settings first and the outputs once it serves: until then
// no folder is made, no file opened or emptied, no receiver sent to.
TEST_F(LogSetup, SettingsFirstAndTheOutputsOnceTheProgramServes)
{
    UdpPeer sys;
    ASSERT_NE(sys.port, 0);
    const std::string sub = dir_ / "sub";
    const std::string ini = "[log]\nlevel=warn\nfile_dir=" + sub + "\nfile=run.log\nsyslog=udp://" +
                            "127.0.0.1:" + std::to_string(sys.port) + "\n";
    pl_unique<conf_t, conf_close> conf(conf_open_string(ini.c_str(), CONF_TYPE_INI));
    ASSERT_NE(conf, nullptr);
    log_ctx_t *c = log2_init_conf_part(conf.get(), nullptr, LOG_CONF_SETTINGS);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c, log_ctx_get(nullptr));
    made_.push_back(c);
    (void)log2_ioctl(c, LOG_IOC_SHELL_ON, num(0), 0);
    EXPECT_EQ(log_get_level(c), LOG_WARN);
    EXPECT_EQ(dump_of(c),
              "log_level=warn\nlog_shell_enale_out=0\nlog_file_enale_out=0\nlog_file_name=''\n"
              "log_file_max_size=0\nlog_syslog_enale_out=0\nlog_syslog_url=''\n"
              "log_bsvlog_url=''\n");
    EXPECT_EQ(access(sub.c_str(), F_OK), -1);
    log_write(c, LOG_ERR, "app", __FILE__, __LINE__, __func__, "not yet\n");

    // The syslog receiver was named on the command line: the section's
    // stands back, its file opens.
    ASSERT_EQ(log2_apply_conf(c, conf.get(), nullptr, log_conf_outputs(APP_LOG_GIVEN_SYSLOG)), 0);
    EXPECT_EQ(c->syslog_on, 0);
    const std::string run = sub + "/run.log";
    EXPECT_EQ(slurp(run), "");
    // A line the program prints itself, in the file alone, as the level
    // lets it through.
    EXPECT_EQ(log_file_line(c, LOG_INFO, "app", "announce", "below the level\n"), 0);
    EXPECT_EQ(log_file_line(c, LOG_WARN, "app", "announce", "listening here\n"), 0);
    EXPECT_THAT(slurp(run), ::testing::MatchesRegex(".* WARN  [0-9]+ --- \\[[^]]*\\] app "
                                                    "announce\\(\\): listening here\n"));

    ASSERT_EQ(log2_apply_conf(c, conf.get(), nullptr, LOG_CONF_SYSLOG), 0);
    log_write(c, LOG_WARN, "app", __FILE__, __LINE__, __func__, "to the receiver now\n");
    EXPECT_NE(sys.wait_for("to the receiver now"), "");
    EXPECT_EQ(slurp(run).find("not yet"), std::string::npos);
}

// Every code of the table on a private context.
TEST_F(LogSetup, ControlCodes)
{
    kpfile_set_crypt_func(flip_open, flip_close, flip_data);
    log_ctx_t *c = setup("");
    ASSERT_NE(c, nullptr);
    const std::string logf = dir_ / "codes.log";
    u32 got = 0;
    struct Case {
        u32 code;
        void *arg;
        u32 len;
        int ret;
        std::function<bool()> holds;
    } cases[] = {
        {LOG_IOC_LEVEL, num(LOG_WARN), 0, 0, [&] { return log_get_level(c) == LOG_WARN; }},
        {LOG_IOC_FLAGS, num(LOG_PF_TID), 0, 0, [&] { return c->flags == LOG_PF_TID; }},
        {LOG_IOC_LEVEL_STR, str("info"), 0, 0, [&] { return log_get_level(c) == LOG_INFO; }},
        {LOG_IOC_LEVEL_STR, str("loud"), 0, -1, [&] { return log_get_level(c) == LOG_INFO; }},
        {LOG_IOC_LEVEL_STR, nullptr, 0, -1, [&] { return log_get_level(c) == LOG_INFO; }},
        {LOG_IOC_SHELL_LEVEL, str("err"), 0, 0, [&] { return c->shell_level == LOG_ERR; }},
        {LOG_IOC_SHELL_LEVEL, str("loud"), 0, -1, [&] { return c->shell_level == LOG_ERR; }},
        {LOG_IOC_FLAGS_STR, str("time_ms"), 0, 0,
         [&] { return c->flags == log_flags_2_int("time_ms"); }},
        {LOG_IOC_OUT_NORMAL, nullptr, 0, 0, [&] { return c->out_normal == nullptr; }},
        {LOG_IOC_OUT_ERROR, reinterpret_cast<void *>(&out_cb), 0, 0,
         [&] { return c->out_error == &out_cb; }},
        {LOG_IOC_GET_LEVEL, &got, 4, 0, [&] { return got == LOG_INFO; }},
        {LOG_IOC_GET_LEVEL, &got, 3, -1, [&] { return true; }},
        {LOG_IOC_FILE_DIR, str(dir_.path().c_str()), 0, 0,
         [&] { return log_file_flush(c) && dir_.path() == log_file_flush(c)->dir; }},
        {LOG_IOC_FILE_OPEN, str("codes.log"), 0, 0,
         [&] { return logf == log_file_flush(c)->path && access(logf.c_str(), F_OK) == 0; }},
        {LOG_IOC_FILE_SIZE, num(65536), 0, 0, [&] { return log_file_flush(c)->max_size == 65536; }},
        {LOG_IOC_FILE_NUM, num(3), 0, 0, [&] { return access(logf.c_str(), F_OK) == 0; }},
        {LOG_IOC_FILE_KEY, str("k3y-of-the-file"), 0, 0,
         [&] { return strcmp(log_file_flush(c)->key, "k3y-of-the-file") == 0; }},
        {LOG_IOC_SHELL_ON, num(1), 0, 0, [&] { return c->shell_on == 1; }},
        {LOG_IOC_SHELL_ON, num(0), 0, 1, [&] { return c->shell_on == 0; }},
        {LOG_IOC_FILE_ON, num(1), 0, 0, [&] { return c->file_on == 1; }},
        {LOG_IOC_SYSLOG_ON, num(1), 0, 0, [&] { return c->syslog_on == 1; }},
        {LOG_IOC_SYSLOG_ON, num(0), 0, 0, [&] { return c->syslog_on == 0; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("code " + std::to_string(k.code));
        EXPECT_EQ(log2_ioctl(c, k.code, k.arg, k.len), k.ret);
        EXPECT_TRUE(k.holds());
    }
}

TEST_F(LogSetup, UnknownCodeIsRefusedOnStandardError)
{
    log_ctx_t *c = setup("");
    const int level = log_get_level(c);
    testing::internal::CaptureStderr();
    const int ret = log2_ioctl(c, 99, num(LOG_CRIT), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find("Invalid command code=99\n"), std::string::npos) << err;
    EXPECT_EQ(log_get_level(c), level);
}

TEST_F(LogSetup, SettersOpenTheFileAndSwitchTheConsole)
{
    log_ctx_t *c = setup("");
    const std::string path = dir_ / "set.log";
    EXPECT_EQ(log_file_fd(c), -1);
    EXPECT_EQ(log_set_file(c, path.c_str()), 0);
    EXPECT_EQ(c->file_on, 1);
    log_file_sink_t *s = log_file_flush(c);
    ASSERT_NE(s, nullptr);
    // Callers find the file's path in the record's first field.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s)), path);
    const int fd = log_file_fd(c);
    ASSERT_GE(fd, 0);
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(path.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);

    EXPECT_EQ(log_set_shell_out(c, 1), 0);
    EXPECT_EQ(log_set_shell_out(c, 0), 1);
    EXPECT_EQ(c->shell_on, 0);
}

TEST_F(LogSetup, LevelVariable)
{
    dvar_mgr_t *reg = dvar_mgr_new();
    ASSERT_NE(reg, nullptr);
    const int saved = log_get_level(nullptr);
    ASSERT_EQ(log_dvar_register(reg), 0);
    EXPECT_EQ(log_dvar_register(reg), 0); // once
    dvar_t *v = dvar_mgr_find(reg, "log.level");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->desc, "Set log output level");
    EXPECT_STREQ(v->values, "verb|dbg|info|noti|warn|err|crit");

    char reply[DVAR_REPLY_SIZE] = "";
    char value[DVAR_VALUE_SIZE] = "";
    EXPECT_EQ(dvar_mgr_set(reg, "log.level", "noti", reply), 0);
    EXPECT_EQ(log_get_level(nullptr), LOG_NOTI);
    ASSERT_GE(dvar_mgr_get(v, value), 0);
    EXPECT_STREQ(value, "noti");

    // The reason goes to the caller's reply alone: a shell session shows it,
    // the program's own terminal gets nothing.
    testing::internal::CaptureStderr();
    EXPECT_LT(dvar_mgr_set(reg, "log.level", "loud", reply), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(reply, "invalid level [loud]: one of verb|dbg|info|noti|warn|err|crit");
    EXPECT_EQ(log_get_level(nullptr), LOG_NOTI);

    log_set_level(nullptr, saved);
    dvar_mgr_free(reg);
}

TEST_F(LogSetup, HexDumpLogsTitleAndBytes)
{
    log_ctx_t *c = setup("[log]\nflags=no_colour\n");
    (void)log2_ioctl(c, LOG_IOC_FLAGS, num(0), 0);
    errno = EAGAIN;
    EXPECT_EQ(log_hexdump(c, LOG_INFO, "hx", __FILE__, __LINE__, "fn", "AB\n", 3, "blob %d:\n", 7),
              0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(log_hexdump_str(c, LOG_INFO, "hx", __FILE__, __LINE__, "fn", "xyz", -1, "text:\n"),
              0);
    const std::vector<std::string> lines = take_out_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("blob 7:\n00000000  41 42 0a"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("|AB.|"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("text:\n00000000  78 79 7a"), std::string::npos) << lines[1];
}

TEST_F(LogSetup, LinesAreLoggedOneByOneAndCut)
{
    log_ctx_t *c = setup("");
    (void)log2_ioctl(c, LOG_IOC_FLAGS, num(0), 0);
    const std::string longline(600, 'x');
    const std::string text = "first\n" + longline + "\n\nlast";
    errno = ENOENT;
    EXPECT_EQ(log_write_lines(c, LOG_INFO, "ln", __FILE__, __LINE__, "fn", text.c_str(), -1), 0);
    EXPECT_EQ(errno, ENOENT);
    std::vector<std::string> lines = take_out_lines();
    std::vector<std::string> pieces;
    for (std::string &l : lines) {
        // Only the message: what follows the function part.
        const size_t at = l.find("fn(): ");
        pieces.push_back(at == std::string::npos ? l : l.substr(at + 6));
    }
    const std::vector<std::string> want = {"first\n",
                                           std::string(256, 'x') + "\n",
                                           std::string(256, 'x') + "\n",
                                           std::string(88, 'x') + "\n",
                                           "\n",
                                           "last\n"};
    EXPECT_EQ(pieces, want);

    // A length stops the text early.
    EXPECT_EQ(log_write_lines(c, LOG_INFO, "ln", __FILE__, __LINE__, "fn", "ab\ncd", 4), 0);
    lines = take_out_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("c\n"), std::string::npos);
    EXPECT_EQ(lines[1].find("cd"), std::string::npos);
}

TEST_F(LogSetup, PrintLinesGoesToStandardErrorInPieces)
{
    const std::string text = "one\n" + std::string(300, 'y');
    testing::internal::CaptureStderr();
    errno = EINTR;
    const int ret = log_print_lines(nullptr, text.c_str(), -1);
    const int err = errno;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(out, "one\n" + std::string(256, 'y') + "\n" + std::string(44, 'y') + "\n");
}

// The file key (and a syslog password) never shows: not in the debug print
// of the set-up, not in the dump, not in the log file.
TEST_F(LogSetup, KeyNeverShows)
{
    const char *const key = "S3cretFileKey";
    const std::string ini = "[log]\ndebug=1\nfile=" + (dir_ / "k.log") + "\nkey=" + key +
                            "\nsyslog=udp://ops:Pa55word@127.0.0.1:9/\n";
    kpfile_set_crypt_func(flip_open, flip_close, flip_data);
    const u32 dbg = log_dbg_get();
    log_dbg_set(1); // from the first print of the set-up on
    testing::internal::CaptureStderr();
    log_ctx_t *c = setup(ini);
    ASSERT_NE(c, nullptr);
    log_write(c, LOG_ERR, "k", __FILE__, __LINE__, __func__, "a line\n");
    const std::string dump = dump_of(c);
    log_dbg_set(dbg);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("log.key=***"), std::string::npos) << err;
    EXPECT_NE(err.find("conf=["), std::string::npos) << err;
    for (const std::string &seen : {err, dump, slurp(dir_ / "k.log")}) {
        EXPECT_EQ(seen.find(key), std::string::npos) << seen;
        EXPECT_EQ(seen.find("Pa55word"), std::string::npos) << seen;
    }
    for (const std::string &l : take_out_lines())
        EXPECT_EQ(l.find(key), std::string::npos) << l;
}

// The packet key is one for the process: the check runs in a process of its
// own. A packet built after the set-up opens with the same bytes set by hand
// and not with another key; a malformed key changes nothing.
void bsv_key_child()
{
    auto built = [] {
        std::vector<u8> p(BSV_NET_PKT_MAX);
        const int n = bsv_session_packet_build(p.data(), 0, "rec", 3);
        p.resize(n > 0 ? size_t(n) : 0);
        return p;
    };
    auto opens = [](std::vector<u8> p) {
        return !p.empty() && bsv_parse_net_type(p.data(), u32(p.size())) >= 0;
    };
    log_dbg_set(1);
    bsv_net_set_cipher(1);
    const std::vector<u8> before = built();
    log_init_state_set(2);
    log_ctx_t *c = log2_init_imp("ini_str", "[log]\nbsv_key=0011223344556677\n", nullptr, 0);
    if (!c || !opens(before))
        _exit(2);
    c = log2_init_imp("ini_str", "[log]\nbsv_key=00112233445566778899aabbccddeeff\n", nullptr, 0);
    const std::vector<u8> after = built();
    const u8 same[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const u8 other[16] = {1};
    if (!c || opens(before))
        _exit(3);
    if (bsv_net_set_key(other, sizeof(other)) != 0 || opens(after))
        _exit(4);
    if (bsv_net_set_key(same, sizeof(same)) != 0 || !opens(after))
        _exit(5);
    _exit(0);
}

TEST(LogSetupDeath, BsvKeySetsThePacketKey)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using testing::AllOf;
    using testing::HasSubstr;
    using testing::Not;
    EXPECT_EXIT(bsv_key_child(), testing::ExitedWithCode(0),
                AllOf(HasSubstr("log.bsv_key=***"), HasSubstr("32 hex digits"),
                      Not(HasSubstr("0011223344"))));
}

} // namespace
