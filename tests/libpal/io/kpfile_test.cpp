// kpfile streams: mode parsing, buffering, text mode, the byte-order mark,
// push-back, position, write failures, the writable-stream list under
// threads, and a differential run against the C library's stdio.
#include "libpal/vfile/kpfile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "support/log_capture.h"
#include "support/child_check.h"
#include "support/kpfile_util.h"
#include "support/test_util.h"

namespace
{

// ---------------------------------------------------------------------------
// Helpers.

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string pattern(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Sets the buffer size of streams made in its scope.
struct BufferSize {
    explicit BufferSize(u32 size) { kpfile_set_rw_bsize(size); }
    ~BufferSize() { kpfile_set_rw_bsize(KPFILE_DEF_BSIZE); }
};

// ---------------------------------------------------------------------------
// Mode text and share codes.

TEST(KpfileMode, ModeAndShareTable)
{
    constexpr os_pflag_t all = OS_PF_SHREAD | OS_PF_SHWRIT | OS_PF_SHDEL;
    constexpr os_pflag_t rd = OS_PF_SHREAD | OS_PF_SHDEL;
    struct Case {
        const char *mode;
        u32 share;
        os_pflag_t pflags;
        u32 flags;
    } cases[] = {
        {"r", 0, OS_PF_RO | all, KPF_RDONLY},
        {"w", 0, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | rd, KPF_WRONLY},
        {"a", 0, OS_PF_WO | OS_PF_CREAT | OS_PF_APPEND | rd, KPF_WRONLY | KPF_APPEND},
        {"r+", 0, OS_PF_RW | rd, 0},
        {"rb+", 16, OS_PF_RW, KPF_BINARY},
        {"r+b", 16, OS_PF_RW, KPF_BINARY},
        {"wt", 16, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC, KPF_WRONLY},
        {"wt+", 16, OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC, 0},
        {"rbt+", 16, OS_PF_RO, KPF_RDONLY | KPF_BINARY}, // 't' after 'b' stops
        {"rbb+", 16, OS_PF_RO, KPF_RDONLY | KPF_BINARY}, // a second 'b' stops
        {"r++b", 16, OS_PF_RW, 0},                       // a second '+' stops
        {"rx+", 16, OS_PF_RO, KPF_RDONLY},               // anything else stops
        {"a+b", 32, OS_PF_RW | OS_PF_CREAT | OS_PF_APPEND | rd, KPF_APPEND | KPF_BINARY},
        {"r", 48, OS_PF_RO | OS_PF_SHWRIT | OS_PF_SHDEL, KPF_RDONLY},
        {"w", 64, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | all, KPF_WRONLY},
        {"r", 128, OS_PF_RO | OS_PF_SHREAD, KPF_RDONLY},
        {"r+", 128, OS_PF_RW, 0},
        {"w", 128, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC, KPF_WRONLY},
    };
    for (const Case &c : cases) {
        os_pflag_t pf = 0xdead;
        u32 fl = 0xdead;
        ASSERT_EQ(kpfile_parse_mode(c.mode, c.share, &pf, &fl), 0) << c.mode;
        EXPECT_EQ(pf, c.pflags) << c.mode << " share " << c.share;
        EXPECT_EQ(fl, c.flags) << c.mode << " share " << c.share;
    }

    os_pflag_t pf;
    u32 fl;
    for (const char *bad : {"x", "", "+r", "br"})
        EXPECT_EQ(kpfile_parse_mode(bad, 0, &pf, &fl), -1) << bad;
    errno = 0;
    EXPECT_EQ(kpfile_parse_mode("r", 7, &pf, &fl), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Text mode and the byte-order mark.

TEST(KpfileText, ReadDropsEveryCarriageReturnGetsOnlyAFinalOne)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "crlf";
    kp_test::write_file(path, "a\r\nb\rc\n");

    kpfile_t *f = kpopen_default(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kp_test::kp_read_rest(f), "a\nbc\n");
    EXPECT_EQ(kpclose(f), 0);

    f = kpopen_default(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(kpgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "a\n");
    ASSERT_NE(kpgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "b\rc\n");
    EXPECT_EQ(kpgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(kpeof(f), 1);
    EXPECT_EQ(kpclose(f), 0);

    f = kpopen_default(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kp_test::kp_read_rest(f), "a\r\nb\rc\n");
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileText, GetsLimitsAndGetcSkipsCarriageReturns)
{
    const char *text = "abcdef\r\nxy\r";
    kpfile_t *f = kpopen_str(text);
    ASSERT_NE(f, nullptr);
    char buf[8];
    ASSERT_EQ(kpgets(buf, 1, f), buf);
    EXPECT_STREQ(buf, "");
    ASSERT_NE(kpgets(buf, 4, f), nullptr);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(kpgetc(f), 'd');
    ASSERT_NE(kpgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "ef\n");
    EXPECT_EQ(kpgetc(f), 'x');
    EXPECT_EQ(kpgetc(f), 'y');
    EXPECT_EQ(kpgetc(f), -1); // the final '\r' is skipped, then the end
    EXPECT_EQ(kpclose(f), 0);

    // A lone carriage return at the end of the text is dropped.
    f = kpopen_str("xy\r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(kpgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileBom, SkippedInTextModeKeptInBinary)
{
    kp_test::TempDir dir("kpf");
    struct Case {
        const char *mode;
        std::string content;
        std::string expect;
    } cases[] = {
        {"r", "\xEF\xBB\xBFxyz\n", "xyz\n"},
        {"rb", "\xEF\xBB\xBFxyz\n", "\xEF\xBB\xBFxyz\n"},
        {"r", "xyz\n", "xyz\n"},
        {"r", "\xEF\xBB", "\xEF\xBB"},
        {"r", "\xEF\xBBx", "\xEF\xBBx"},
        {"r", "", ""},
    };
    for (const Case &c : cases) {
        const std::string path = dir / "bom";
        kp_test::write_file(path, c.content);
        kpfile_t *f = kpopen_default(path.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(kptell(f), c.content.size() - c.expect.size()) << c.mode;
        EXPECT_EQ(kp_test::kp_read_rest(f), c.expect) << c.mode;
        EXPECT_EQ(kpclose(f), 0);
    }
}

TEST(KpfileBom, PipeKeepsItsFirstBytes)
{
    for (const std::string content : {"hello\n", "\xEF\xBB\xBFhello\n", "h", ""}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], content.data(), content.size()), ssize_t(content.size()));
        close(p[1]);
        kpfile_t *f = kpfile_fdopen_raw(p[0], "r");
        ASSERT_NE(f, nullptr);
        const std::string expect =
            content.rfind("\xEF\xBB\xBF", 0) == 0 ? content.substr(3) : content;
        EXPECT_EQ(kp_test::kp_read_rest(f), expect);
        EXPECT_EQ(kpclose(f), 0);
        errno = 0;
        EXPECT_EQ(fcntl(p[0], F_GETFD), -1); // closed with the stream
    }
}

TEST(KpfileBom, FifoByPathKeepsItsFirstBytes)
{
    // The file layer opens without blocking, so the data waits in the FIFO
    // (held open by a read-write descriptor) before the stream looks at it.
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (const std::string content : {"abc\nlast", "\xEF\xBB\xBF"
                                                   "abc\nlast"}) {
        const int w = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(w, 0);
        ASSERT_EQ(write(w, content.data(), content.size()), ssize_t(content.size()));
        kpfile_t *f = kpopen_default(path.c_str(), "r");
        close(w);
        ASSERT_NE(f, nullptr);
        char line[32];
        ASSERT_NE(kpgets(line, sizeof(line), f), nullptr);
        EXPECT_STREQ(line, "abc\n");
        ASSERT_NE(kpgets(line, sizeof(line), f), nullptr);
        EXPECT_STREQ(line, "last");
        EXPECT_EQ(kpgets(line, sizeof(line), f), nullptr);
        EXPECT_EQ(kpclose(f), 0);
    }
}

TEST(KpfileBom, ReadWriteStreamWritesWhereItStands)
{
    // The mark check reads ahead; a first write still lands at the start.
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "rw";
    kp_test::write_file(path, "hello world");
    kpfile_t *f = kpopen_default(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpwrite("HE", 1, 2, f), 2u);
    EXPECT_EQ(kpgetc(f), 'l');
    EXPECT_EQ(kpputs("LO", f), 0); // adds a newline
    EXPECT_EQ(kpclose(f), 0);
    EXPECT_EQ(kp_test::read_file(path), "HElLO\nworld");
}

TEST(KpfileBom, ReadWriteStreamOverASocketReadsNothingAtOpen)
{
    // No seeking back over a socket: the greeting must stay where it is
    // until the stream reads it, also across a first write.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "hello\n", 6), 6);
    ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0); // a lost greeting reads as the end
    kpfile_t *f = kpfile_fdopen_raw(sv[0], "r+");
    ASSERT_NE(f, nullptr);
    char peek[16];
    EXPECT_EQ(recv(sv[0], peek, sizeof(peek), MSG_PEEK | MSG_DONTWAIT), 6);
    EXPECT_EQ(kpputs("ping", f), 0);
    EXPECT_EQ(kpflush(f), 0);
    char line[16];
    ASSERT_NE(kpgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "hello\n");
    char got[16] = {};
    EXPECT_EQ(read(sv[1], got, sizeof(got) - 1), 5);
    EXPECT_STREQ(got, "ping\n");
    EXPECT_EQ(kpclose(f), 0);
    close(sv[1]);
}

// ---------------------------------------------------------------------------
// Push-back.

TEST(KpfileUngetc, EightBytesInFrontOfTheBufferThenFailure)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "digits";
    kp_test::write_file(path, "0123456789");
    kpfile_t *f = kpopen_default(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kpgetc(f), '0');
    // One byte goes back into the buffer, eight more in front of it.
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(kpungetc('a' + i, f), 'a' + i) << i;
    EXPECT_EQ(kpungetc('z', f), -1);
    EXPECT_EQ(kpungetc(-1, f), -1);
    EXPECT_EQ(f->magic, VFILE_MAGIC);
    EXPECT_EQ(f->buf_size, KPFILE_DEF_BSIZE);
    EXPECT_EQ(f->volume, nullptr);
    char buf[32] = {};
    EXPECT_EQ(kpread(buf, 1, 18, f), 18u);
    EXPECT_STREQ(buf, "ihgfedcba123456789");
    EXPECT_EQ(kpclose(f), 0);
}

// With nothing unread the pad in front of the buffer is all there is: eight
// bytes, whatever state emptied the buffer.
TEST(KpfileUngetc, EmptyBufferTakesEightThenFailure)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "digits";
    kp_test::write_file(path, "0123456789");
    const struct {
        const char *how;
        void (*empty)(kpfile_t *f);
        const char *rest; // what reads after the pushed-back bytes
    } cases[] = {
        {"fresh", [](kpfile_t *) {}, "0123456789"},
        {"after a seek", [](kpfile_t *f) { ASSERT_EQ(kpseek(f, 4, SEEK_SET), 0); }, "456789"},
        {"all read",
         [](kpfile_t *f) {
             char b[16];
             ASSERT_EQ(kpread(b, 1, 10, f), 10u);
         },
         ""},
        {"at the end",
         [](kpfile_t *f) {
             char b[16];
             ASSERT_EQ(kpread(b, 1, 16, f), 10u);
             ASSERT_EQ(kpeof(f), 1);
         },
         ""},
    };
    for (const auto &c : cases) {
        kpfile_t *f = kpopen_default(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        c.empty(f);
        for (int i = 0; i < int(KPFILE_UNGET_MAX); i++)
            ASSERT_EQ(kpungetc('a' + i, f), 'a' + i) << c.how << " " << i;
        EXPECT_EQ(kpungetc('z', f), -1) << c.how;
        EXPECT_EQ(f->magic, VFILE_MAGIC);
        char buf[32] = {};
        EXPECT_EQ(kpread(buf, 1, sizeof(buf) - 1, f), 8 + strlen(c.rest)) << c.how;
        EXPECT_EQ(std::string(buf), std::string("hgfedcba") + c.rest) << c.how;
        EXPECT_EQ(kpclose(f), 0);
    }
}

TEST(KpfileUngetc, ClearsEndOfFile)
{
    kpfile_t *f = kpopen_str("x");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpgetc(f), 'x');
    EXPECT_EQ(kpgetc(f), -1);
    EXPECT_EQ(kpeof(f), 1);
    EXPECT_EQ(kpungetc('y', f), 'y');
    EXPECT_EQ(kpeof(f), 0);
    EXPECT_EQ(kpgetc(f), 'y');
    EXPECT_EQ(kpclose(f), 0);
}

// ---------------------------------------------------------------------------
// Lines.

TEST(KpfileGetline, GrowsDropsCarriageReturnsAndKeepsVariablesAtTheEnd)
{
    const std::string long_line(1000, 'L');
    const std::string text = "short\nCR\r\n" + long_line + "\ntail";
    kpfile_t *f = kpopen_str(text.c_str());
    ASSERT_NE(f, nullptr);
    char *line = nullptr;
    u32 cap = 0;
    EXPECT_EQ(kpgetline(&line, &cap, f), 6);
    EXPECT_STREQ(line, "short\n");
    EXPECT_EQ(cap, 64u);
    EXPECT_EQ(kpgetline(&line, &cap, f), 3);
    EXPECT_STREQ(line, "CR\n");
    EXPECT_EQ(kpgetline(&line, &cap, f), 1001);
    EXPECT_EQ(line, long_line + "\n");
    EXPECT_GE(cap, 1002u);
    EXPECT_EQ(kpgetline(&line, &cap, f), 4);
    EXPECT_STREQ(line, "tail");
    char *const kept = line;
    const u32 kept_cap = cap;
    EXPECT_EQ(kpgetline(&line, &cap, f), -1);
    EXPECT_EQ(line, kept);
    EXPECT_EQ(cap, kept_cap);
    os_free(line);
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileGetline, CarriageReturnsAloneAreNoLine)
{
    struct Case {
        const char *text;
        std::vector<std::string> lines;
    } cases[] = {
        {"abc\n\r", {"abc\n"}}, {"\r", {}},           {"\r\r", {}},
        {"a\r", {"a"}},         {"\r\r\n\r", {"\n"}}, {"x\n\r\ry", {"x\n", "y"}},
    };
    for (const Case &c : cases) {
        kpfile_t *f = kpopen_str(c.text);
        ASSERT_NE(f, nullptr);
        char *line = nullptr;
        u32 cap = 0;
        std::vector<std::string> got;
        i32 n;
        while ((n = kpgetline(&line, &cap, f)) >= 0) {
            EXPECT_EQ(u32(n), strlen(line)) << c.text;
            got.emplace_back(line);
        }
        EXPECT_EQ(got, c.lines) << c.text;
        EXPECT_EQ(kpeof(f), 1);
        os_free(line);
        EXPECT_EQ(kpclose(f), 0);
    }
}

// ---------------------------------------------------------------------------
// Writing and buffering.

TEST(KpfileWrite, LargeWriteBypassesSmallOneWaits)
{
    kp_test::TempDir dir("kpf");
    const std::string big = pattern(300 * 1024, 1);
    const std::string path = dir / "big";
    kpfile_t *f = kpopen_default(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpwrite("0123456789", 1, 10, f), 10u);
    EXPECT_EQ(file_size(path), 0);
    // The pending ten bytes go out first, then the large block, unbuffered.
    EXPECT_EQ(kpwrite(big.data(), 1024, 300, f), 300u);
    EXPECT_EQ(file_size(path), 10 + 300 * 1024);
    EXPECT_EQ(kpclose(f), 0);
    EXPECT_EQ(kp_test::read_file(path), "0123456789" + big);

    // Each of these releases ten buffered bytes.
    const char *ops[] = {"flush", "tell", "seek", "close"};
    for (const char *op : ops) {
        f = kpopen_default(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(kpwrite("0123456789", 10, 1, f), 1u);
        EXPECT_EQ(file_size(path), 0) << op;
        if (!strcmp(op, "flush")) {
            EXPECT_EQ(kpflush(f), 0);
        } else if (!strcmp(op, "tell")) {
            EXPECT_EQ(kptell(f), 10u);
        } else if (!strcmp(op, "seek")) {
            EXPECT_EQ(kpseek(f, 0, SEEK_END), 0);
        } else {
            EXPECT_EQ(kpclose(f), 0);
        }
        EXPECT_EQ(file_size(path), 10) << op;
        if (strcmp(op, "close") != 0) {
            EXPECT_EQ(kpclose(f), 0);
        }
    }
}

TEST(KpfileWrite, PutsPrintfAndAppendTell)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "text";
    kpfile_t *f = kpopen_default(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpputs("no newline", f), 0);
    EXPECT_EQ(kpputs("own newline\n", f), 0);
    EXPECT_EQ(kpputs("", f), 0);
    EXPECT_EQ(kpputc('!', f), '!');
    EXPECT_EQ(kpprintf(f, "%d-%s", 42, "x"), 4);
    const std::string wide(5000, 'w');
    EXPECT_EQ(kpprintf(f, "%s", wide.c_str()), 5000);
    EXPECT_EQ(kpclose(f), 0);
    EXPECT_EQ(kp_test::read_file(path), "no newline\nown newline\n\n!42-x" + wide);

    // An append stream reports its position behind what it has written.
    f = kpopen_default(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpwrite("+", 1, 1, f), 1u);
    EXPECT_EQ(kptell(f), u64(29 + 5000 + 1));
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileWrite, SizeTimesCountOverflowIsRefused)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "ovf";
    kpfile_t *f = kpopen_default(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    char small[16] = {};
    errno = 0;
    EXPECT_EQ(kpwrite(small, 0x10000, 0x10001, f), 0u);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(kpread(small, 0x10000, 0x10001, f), 0u);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(kpclose(f), 0);
    EXPECT_EQ(file_size(path), 0);
}

TEST(KpfileWrite, ReadOnlyAndWriteOnlyRefuseTheOtherWay)
{
    kpfile_t *f = kpopen_str("abc");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpputc('x', f), -1);
    EXPECT_EQ(kperror(f), 1);
    kpclearerr(f);
    EXPECT_EQ(kperror(f), 0);
    EXPECT_EQ(kpclose(f), 0);

    kpfile_t *m = kpfile_memfile();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kpputs("data", m), 0);
    EXPECT_EQ(kpflush(m), 0);
    EXPECT_EQ(kpfile_size(m), 5u);
    EXPECT_EQ(kpclose(m), 0);

    kp_test::TempDir dir("kpf");
    const std::string path = dir / "wo";
    f = kpopen_default(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpgetc(f), -1);
    EXPECT_EQ(kperror(f), 1);
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileWrite, PartialWritesToAPipeResume)
{
    // A pipe takes at most its capacity per write: the stream goes on where
    // the driver stopped.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0)
            got.append(buf, size_t(n));
        close(p[0]);
    });
    const std::string big = pattern(1 << 20, 2);
    kpfile_t *f = kpfile_fdopen_raw(p[1], "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpwrite("head", 1, 4, f), 4u);
    EXPECT_EQ(kpwrite(big.data(), 1, u32(big.size()), f), u32(big.size()));
    EXPECT_EQ(kpputs("tail", f), 0);
    EXPECT_EQ(kpclose(f), 0);
    reader.join();
    EXPECT_EQ(got, "head" + big + "tail\n");
}

// ---------------------------------------------------------------------------
// Failed output.

TEST(KpfileFail, CloseReportsOutputThatCouldNotBeWritten)
{
    // /dev/full refuses every write with ENOSPC.
    kpfile_t *f = kpopen_default("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpwrite("0123456789", 1, 10, f), 10u); // buffered
    errno = 0;
    EXPECT_EQ(kpclose(f), -1);
    EXPECT_EQ(errno, ENOSPC);

    f = kpopen_default("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpputs("abc", f), 0);
    EXPECT_EQ(kpflush(f), -1);
    EXPECT_EQ(kperror(f), 1);
    // The failed output was dropped: nothing is left to fail at close.
    EXPECT_EQ(kpclose(f), 0);

    f = kpopen_default("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    const std::string big = pattern(KPFILE_DEF_BSIZE + 1, 3);
    EXPECT_EQ(kpwrite(big.data(), 1, u32(big.size()), f), 0u);
    EXPECT_EQ(kptell(f), 0u);
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileFail, KeyWithoutCryptHookFailsTheOpen)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "secret.log";
    kp_test::sh_out("printf 'old lines\\n' > '" + path + "'");
    // Descriptors of this file only: other threads of the test binary may
    // open and close their own meanwhile.
    const std::filesystem::path real = std::filesystem::canonical(path);
    const auto open_on_path = [&real] {
        int n = 0;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code lec;
            if (std::filesystem::read_symlink(e.path(), lec) == real)
                n++;
        }
        return n;
    };
    LogCapture cap;
    EXPECT_EQ(kpopen_default((path + "?key=hunter2&alg=x").c_str(), "w"), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "", "no crypt hook installed")) << cap.dump();
    EXPECT_FALSE(cap.contains("hunter2"));
    EXPECT_EQ(open_on_path(), 0);
    // Refused before the open: "w" must not have truncated what was there.
    EXPECT_EQ(kp_test::sh_raw("cat '" + path + "'"), "old lines\n");
}

// ---------------------------------------------------------------------------
// Position.

TEST(KpfilePosition, TellAndSeekAroundTheBuffer)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "mib";
    const std::string data = pattern(1 << 20, 4);
    kp_test::write_file(path, data);
    kpfile_t *f = kpopen_default(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[16];
    ASSERT_EQ(kpread(buf, 1, 10, f), 10u);
    EXPECT_EQ(kptell(f), 10u);
    EXPECT_EQ(kpseek(f, 100, SEEK_CUR), 0);
    EXPECT_EQ(kptell(f), 110u);
    EXPECT_EQ(kpgetc(f), u8(data[110]));
    EXPECT_EQ(kpseek(f, -1, SEEK_END), 0);
    EXPECT_EQ(kpgetc(f), u8(data.back()));
    EXPECT_EQ(kpgetc(f), -1);
    EXPECT_EQ(kpeof(f), 1);
    EXPECT_EQ(kpseek_set(f, 300000), 0);
    EXPECT_EQ(kpeof(f), 0);
    u64 pos = 0;
    EXPECT_EQ(kpgetpos(f, &pos), 0);
    EXPECT_EQ(pos, 300000u);
    EXPECT_EQ(kpseek(f, -1, SEEK_SET), -1);
    EXPECT_EQ(kpseek(f, 0, 3), -1);
    EXPECT_EQ(kptell(f), 300000u); // failed seeks leave it
    kprewind(f);
    EXPECT_EQ(kptell(f), 0u);
    EXPECT_EQ(kpfile_size(f), u64(data.size()));
    EXPECT_GT(kpfileno(f), 2);
    EXPECT_EQ(kpfile_pl_fd(f), -1); // not in the descriptor table
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfilePosition, FailedSeekOnAPipeKeepsTheReadAhead)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abcdef", 6), 6);
    close(p[1]);
    kpfile_t *f = kpfile_fdopen_raw(p[0], "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpgetc(f), 'a');
    EXPECT_EQ(kpseek(f, 0, SEEK_SET), -1);
    EXPECT_EQ(kptell(f), UINT64_MAX);
    EXPECT_EQ(kp_test::kp_read_rest(f), "bcdef");
    EXPECT_EQ(kpclose(f), 0);
}

// ---------------------------------------------------------------------------
// Differential runs against stdio on random content and operations.

std::string fix_line(const std::string &s)
{
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0)
        return s.substr(0, s.size() - 2) + "\n";
    if (!s.empty() && s.back() == '\r')
        return s.substr(0, s.size() - 1);
    return s;
}

TEST(KpfileDiff, ReadingMatchesStdio)
{
    BufferSize small(64); // many refills and buffer edges
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "diff";
    const char alphabet[] = "ab\n\rxyz\n";
    for (u32 seed = 1; seed <= 30; seed++) {
        std::mt19937 rng(seed);
        std::string data(rng() % 3000, '\0');
        for (auto &c : data)
            c = alphabet[rng() % (sizeof(alphabet) - 1)];
        kp_test::write_file(path, data);
        kpfile_t *f = kpopen_default(path.c_str(), "rb");
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_NE(fp, nullptr);
        for (int step = 0; step < 300; step++) {
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step);
            switch (rng() % 6) {
            case 0: {
                const u32 n = 2 + rng() % 150;
                char a[160], b[160];
                char *ra = kpgets(a, n, f);
                char *rb = fgets(b, int(n), fp);
                ASSERT_EQ(ra == nullptr, rb == nullptr) << where;
                if (ra) {
                    ASSERT_EQ(std::string(a), fix_line(b)) << where;
                }
                break;
            }
            case 1: {
                const u32 size = 1 + rng() % 4;
                const u32 count = rng() % 200;
                std::vector<char> a(size * count + 1), b(size * count + 1);
                const u32 na = kpread(a.data(), size, count, f);
                const size_t nb = fread(b.data(), size, count, fp);
                ASSERT_EQ(na, nb) << where;
                ASSERT_EQ(memcmp(a.data(), b.data(), na * size), 0) << where;
                break;
            }
            case 2: {
                const int c = kpgetc(f);
                ASSERT_EQ(c, fgetc(fp)) << where;
                if (c >= 0 && rng() % 2) {
                    ASSERT_EQ(kpungetc(c, f), c);
                    ASSERT_EQ(ungetc(c, fp), c);
                }
                break;
            }
            case 3: {
                const int whence = int(rng() % 3);
                const i64 off = i64(rng() % (data.size() + 20)) - i64(data.size() / 2) - 10;
                const int ra = kpseek(f, off, whence);
                const int rb = fseeko(fp, off, whence);
                ASSERT_EQ(ra, rb) << where << " off " << off << " whence " << whence;
                break;
            }
            case 4:
                ASSERT_EQ(kptell(f), u64(ftello(fp))) << where;
                break;
            default:
                ASSERT_EQ(kpeof(f), feof(fp) ? 1 : 0) << where;
                break;
            }
        }
        EXPECT_EQ(kpclose(f), 0);
        fclose(fp);
    }
}

TEST(KpfileDiff, MixedReadWriteMatchesStdio)
{
    BufferSize small(64);
    kp_test::TempDir dir("kpf");
    const std::string pa = dir / "kp";
    const std::string pb = dir / "std";
    for (u32 seed = 1; seed <= 30; seed++) {
        std::mt19937 rng(seed * 7919);
        const std::string start = pattern(rng() % 500, seed);
        kp_test::write_file(pa, start);
        kp_test::write_file(pb, start);
        kpfile_t *f = kpopen_default(pa.c_str(), "r+b");
        FILE *fp = fopen(pb.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_NE(fp, nullptr);
        int last = 0; // stdio needs a positioning call between reads and writes
        auto turn = [&](int op) {
            if (last && last != op)
                fseeko(fp, 0, SEEK_CUR);
            last = op;
        };
        for (int step = 0; step < 200; step++) {
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step);
            switch (rng() % 4) {
            case 0: {
                const std::string w = pattern(rng() % 150, seed * 1000 + step);
                turn(2);
                ASSERT_EQ(kpwrite(w.data(), 1, u32(w.size()), f), fwrite(w.data(), 1, w.size(), fp))
                    << where;
                break;
            }
            case 1: {
                const u32 n = rng() % 150;
                std::vector<char> a(n + 1), b(n + 1);
                turn(1);
                const u32 na = kpread(a.data(), 1, n, f);
                const size_t nb = fread(b.data(), 1, n, fp);
                ASSERT_EQ(na, nb) << where;
                ASSERT_EQ(memcmp(a.data(), b.data(), na), 0) << where;
                if (feof(fp)) {
                    // stdio keeps end of file sticky until a seek.
                    clearerr(fp);
                    kpclearerr(f);
                }
                break;
            }
            case 2: {
                const i64 off = i64(rng() % 700);
                ASSERT_EQ(kpseek(f, off, SEEK_SET), fseeko(fp, off, SEEK_SET)) << where;
                last = 0;
                break;
            }
            default:
                ASSERT_EQ(kptell(f), u64(ftello(fp))) << where;
                break;
            }
        }
        EXPECT_EQ(kpclose(f), 0);
        fclose(fp);
        ASSERT_EQ(kp_test::read_file(pa), kp_test::read_file(pb)) << "seed " << seed;
    }
}

// ---------------------------------------------------------------------------
// Openers.

struct FakeOpen {
    std::string path;
    os_pflag_t flags = 0;
};
FakeOpen g_fake;

void *fake_open(void *, const char *path, os_pflag_t flags)
{
    g_fake.path = path;
    g_fake.flags = flags;
    return g_kpfile_drv_str.open(nullptr, "line\n", flags);
}

TEST(KpfileOpen, DriverGetsThePathWithTypeOnly)
{
    kpfile_drv_t fake = g_kpfile_drv_str;
    fake.open = fake_open;
    kpfile_t *f = kpopen_with_drv("/x/y?z=1&type=t1&cp=936", "r", &fake);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_fake.path, "/x/y?type=t1");
    EXPECT_TRUE(g_fake.flags & OS_PF_ARGS);
    EXPECT_EQ(f->codepage, 936u);
    EXPECT_EQ(f->flags & KPF_VOLUME, 0u);
    {
        LogCapture cap;
        char line[16];
        ASSERT_NE(kpgets_to_utf8(line, sizeof(line), f), nullptr);
        EXPECT_STREQ(line, "line\n"); // left as it came
        EXPECT_TRUE(cap.contains(LOG_ERR, "", "str_iconv_to_utf8 failed"));
    }
    EXPECT_EQ(kpclose(f), 0);

    f = kpopen_with_drv("/plain", "r", &fake);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_fake.path, "/plain");
    EXPECT_FALSE(g_fake.flags & OS_PF_ARGS);
    EXPECT_EQ(f->codepage, KPFILE_CP_UTF8);
    EXPECT_EQ(kpclose(f), 0);

    // A volume prefix marks the stream: closing leaves the volume mounted.
    f = kpopen_with_drv("1:notes.txt", "r", &fake);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags & KPF_VOLUME, KPF_VOLUME);
    EXPECT_EQ(kpclose(f), 0);

    // Without a driver the volume layer answers, and no volume is mounted.
    LogCapture cap;
    EXPECT_EQ(kpopen_default("1:notes.txt", "r"), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "", "vol_idx=1 > max_vol_count=0")) << cap.dump();
}

TEST(KpfileOpen, FileUrlAndQueryOptionsReachThePlainFile)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "u.txt";
    kp_test::write_file(path, "url\n");
    for (const std::string &text : {"file://" + path, path + "?cp=936", path}) {
        kpfile_t *f = kpopen_default(text.c_str(), "r");
        ASSERT_NE(f, nullptr) << text;
        EXPECT_EQ(f->codepage, KPFILE_CP_UTF8) << text; // options only go to a given driver
        EXPECT_EQ(kp_test::kp_read_rest(f), "url\n") << text;
        EXPECT_EQ(kpclose(f), 0);
    }
}

TEST(KpfileOpen, RegistryTmpfileAndCommand)
{
    EXPECT_EQ(kpfile_get_drv(KPFILE_DRV_FILE), drv_file_ops_init());
    EXPECT_EQ(kpfile_get_drv(KPFILE_DRV_STR), &g_kpfile_drv_str);
    EXPECT_EQ(kpfile_get_drv(KPFILE_DRV_RAW), &g_kpfile_drv_raw);
    EXPECT_EQ(kpfile_get_drv(6), nullptr);
    EXPECT_EQ(kpopen_with_id(6, "x", "r"), nullptr);

    kpfile_t *t = kpfile_tmpfile();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kpputs("one\ntwo", t), 0);
    kprewind(t);
    EXPECT_EQ(kp_test::kp_read_rest(t), "one\ntwo\n");
    EXPECT_EQ(kpclose(t), 0);

    kpfile_t *c = kpopen_popen("printf 'out\\r\\n'", "r");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kp_test::kp_read_rest(c), "out\n");
    EXPECT_EQ(kpclose(c), 0);
}

TEST(KpfileOpen, FreopenMovesTheStreamToTheNewFile)
{
    kp_test::TempDir dir("kpf");
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    kp_test::write_file(b, "hello\n");
    kpfile_t *f = kpopen_default(a.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpputs("to a", f), 0);
    // The read-ahead of the new open moves along with its handle.
    ASSERT_EQ(kpfreopen(b.c_str(), "r", f), f);
    EXPECT_EQ(kp_test::read_file(a), "to a\n");
    EXPECT_EQ(f->flags & KPF_RDONLY, KPF_RDONLY);
    char line[16];
    ASSERT_NE(kpgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "hello\n");
    // Back to writing: the stream is a writer again (kpflush(NULL) sees it).
    ASSERT_EQ(kpfreopen(a.c_str(), "a", f), f);
    EXPECT_EQ(kpputs("more", f), 0);
    EXPECT_EQ(kpflush(nullptr), 0);
    EXPECT_EQ(kp_test::read_file(a), "to a\nmore\n");
    EXPECT_EQ(kpclose(f), 0);

    f = kpopen_default(a.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpfreopen((dir / "missing").c_str(), "r", f), nullptr);
}

// ---------------------------------------------------------------------------
// Threads: opens, closes and kpflush(NULL) at once.

TEST(KpfileThreads, OpenCloseAndFlushAllConcurrently)
{
    kp_test::TempDir dir("kpf");
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread flusher([&] {
        while (!stop.load())
            if (kpflush(nullptr) != 0)
                bad++;
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                const std::string path = dir / ("t" + std::to_string(t) + "_" + std::to_string(i));
                kpfile_t *f = kpopen_default(path.c_str(), "w");
                if (!f || kpprintf(f, "%d:%d", t, i) < 0 || kpclose(f) != 0)
                    bad++;
            }
        });
    }
    for (auto &w : workers)
        w.join();
    stop = true;
    flusher.join();
    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kRounds; i += 17)
            EXPECT_EQ(kp_test::read_file(dir / ("t" + std::to_string(t) + "_" + std::to_string(i))),
                      std::to_string(t) + ":" + std::to_string(i));
}

// Readers sharing one stream through kpgetc (the lock-word fast path) and
// kpgets (the ordinary lock) get every byte exactly once between them.
TEST(KpfileThreads, SharedReadersGetEachByteOnce)
{
    kp_test::TempDir dir("kpf");
    const std::string path = dir / "bytes";
    std::string data(3 * KPFILE_DEF_BSIZE + 12345, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i % 251 == 0 ? '\n' : 'a' + i % 26);
    kp_test::write_file(path, data);
    kpfile_t *f = kpopen_default(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 4;
    std::vector<std::vector<u64>> seen(kThreads, std::vector<u64>(256));
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; t++) {
        readers.emplace_back([&, t] {
            char line[64];
            for (;;) {
                if (t % 2 == 0) {
                    const int c = kpgetc(f);
                    if (c < 0)
                        break;
                    seen[t][static_cast<u8>(c)]++;
                } else {
                    if (!kpgets(line, sizeof(line), f))
                        break;
                    for (const char *p = line; *p; p++)
                        seen[t][static_cast<u8>(*p)]++;
                }
            }
        });
    }
    for (auto &r : readers)
        r.join();
    std::vector<u64> got(256), want(256);
    for (const auto &v : seen)
        for (int b = 0; b < 256; b++)
            got[b] += v[b];
    for (char c : data)
        want[static_cast<u8>(c)]++;
    EXPECT_EQ(got, want);
    EXPECT_EQ(kpclose(f), 0);
}

// ---------------------------------------------------------------------------
// The layer and the standard streams (each in a process of its own).

TEST(KpfileLayer, FirstUseWithoutStartWarnsAndStarts)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        // As in a program that never ran pl_init.
        CK(kpfile_exit() == 0);
        CK(pl_file_exit() == 0);
        LogCapture cap;
        kpfile_t *f = kpopen_str("x");
        CK(f != nullptr);
        CK(cap.count(LOG_WARN, "", "pl_init must call..") == 1);
        CK(kp_stdin != nullptr && kp_stdout != nullptr && kp_stderr != nullptr);
        CK(g_pl_stdin != nullptr);
        CK(kpfile_init() == 0); // a second start is a no-op
        CK(kpclose(f) == 0);
        f = kpopen_str("y");
        CK(cap.count(LOG_WARN, "", "pl_init must call..") == 1);
        CK(kpclose(f) == 0);
        CK(kpfile_exit() == 0);
        CK(kp_stdin == nullptr && kp_stdout == nullptr && kp_stderr == nullptr);
        CK(kpfile_init() == 0);
        CK(kp_stdout != nullptr);
    });
}

TEST(KpfileLayer, ClosingStdoutKeepsDescriptorOneAndStdEnvMakesANewOne)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        CK(kp_stdout != nullptr);
        CK(kpclose(kp_stdout) == 0);
        CK(kp_stdout == nullptr);
        CK(fcntl(1, F_GETFD) != -1);
        CK(pl_fd2file(1) == g_pl_stdout);
        CK(kpfile_init_std_env() == 0);
        CK(kp_stdout != nullptr);
        CK(kp_stdout->handle == g_pl_stdout);
        CK(kp_stdout->close_handle == 0);
    });
}

TEST(KpfileLayer, StdHandleMovesPendingOutputToTheOldTarget)
{
    kp_test::in_fresh_process([&](kp_test::Fails &fails) {
        kp_test::TempDir dir("kpf");
        const std::string one = dir / "one";
        const std::string two = dir / "two";
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        os_file_t *h1 = os_file_open(one.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
        os_file_t *h2 = os_file_open(two.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
        CK(h1 && h2);
        CK(kpfile_set_std_handle(1, h1) == 0);
        CK(kpprintf_stdout("to %s", "one") == 6);
        CK(kpfile_set_std_handle(1, h2) == 0);
        CK(kpputs_stdout("to two") == 0);
        CK(kpputchar('!') == '!');
        CK(kpflush(kp_stdout) == 0);
        CK(kpfile_set_std_handle(1, g_pl_stdout) == 0);
        CK(kpfile_set_std_handle(3, h1) == -1);
        EXPECT_EQ(os_file_close(h1), 1);
        EXPECT_EQ(os_file_close(h2), 1);
        CK(kp_test::read_file(one) == "to one");
        CK(kp_test::read_file(two) == "to two\n!");
    });
}

TEST(KpfileLayer, SmallBufferSizeWarnsAndApplies)
{
    LogCapture cap;
    kpfile_t *f;
    {
        BufferSize bs(4096);
        EXPECT_TRUE(cap.contains(LOG_WARN, "", "bs=4096 error: may too small"));
        f = kpopen_str("abc");
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->buf_size, 4096u);
    EXPECT_EQ(kpclose(f), 0);
    f = kpopen_str("abc");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->buf_size, KPFILE_DEF_BSIZE);
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileLayer, DescriptorTableStreamClosesThroughTheTable)
{
    kp_test::in_fresh_process([&](kp_test::Fails &fails) {
        kp_test::TempDir dir("kpf");
        const std::string path = dir / "plfd";
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        const int fd = pl_open(path.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
        CK(fd > 2);
        kpfile_t *f = kpfile_fdopen_pl(fd, "w");
        CK(f != nullptr);
        CK(kpfile_pl_fd(f) == fd);
        CK(kpputs("via table", f) == 0);
        CK(kpclose(f) == 0);
        CK(pl_fd2file(fd) == nullptr); // the slot is free, not dangling
        CK(kp_test::read_file(path) == "via table\n");
    });
}

TEST(KpfileLayer, DescriptorTableStreamClosesOnlyWhileTheTableHoldsIt)
{
    kp_test::in_fresh_process([&](kp_test::Fails &fails) {
        kp_test::TempDir dir("kpf");
        const std::string path = dir / "plfd2";
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        const int fd = pl_open(path.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
        kpfile_t *a = kpfile_fdopen_pl(fd, "w");
        kpfile_t *b = kpfile_fdopen_pl(fd, "w");
        kpfile_t *c = kpfile_fdopen_pl(fd, "w");
        CK(a && b && c);
        if (!a || !b || !c)
            return;
        CK(kpputs("a", a) == 0);
        CK(kpputs("c", c) == 0);
        CK(kpclose(a) == 0);
        CK(pl_fd2file(fd) == nullptr);
        // The handle went with a: b has nothing to do, c's output is lost.
        CK(kpclose(b) == 0);
        errno = 0;
        CK(kpclose(c) == -1 && errno == EBADF);
        CK(kp_test::read_file(path) == "a\n");
    });
}

size_t open_descriptors()
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

TEST(KpfileLayer, RebindingDescriptorOneClosesTheReopenedFile)
{
    // Through pl_dup2: the stream follows descriptor 1 and closes its file.
    kp_test::in_fresh_process([&](kp_test::Fails &fails) {
        kp_test::TempDir dir("kpf");
        const std::string o1 = dir / "o1";
        const std::string o2 = dir / "o2";
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        const size_t fds = open_descriptors();
        CK(kpfreopen(o1.c_str(), "w", kp_stdout) == kp_stdout);
        CK(kpputs("to o1", kp_stdout) == 0);
        const int fd = pl_open(o2.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
        CK(pl_dup2(fd, 1) == 1);
        CK(open_descriptors() == fds + 1);
        CK(kp_test::read_file(o1) == "to o1\n");
        CK(kp_stdout->handle == pl_fd2file(1) && kp_stdout->close_handle == 0);
        CK(kpputs("x", kp_stdout) == 0);
        CK(kpclose(kp_stdout) == 0);
        CK(pl_write(1, "y", 1) == 1);
        CK(kp_test::read_file(o2) == "x\ny");
    });
    // Through pl_close and pl_open: each handle is closed once at the end.
    kp_test::in_fresh_process([&](kp_test::Fails &fails) {
        kp_test::TempDir dir("kpf");
        const std::string o1 = dir / "o1";
        const std::string o2 = dir / "o2";
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        const size_t fds = open_descriptors();
        CK(kpfreopen(o1.c_str(), "w", kp_stdout) == kp_stdout);
        CK(pl_close(1) == 0);
        CK(pl_open(o2.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC) == 1);
        CK(open_descriptors() == fds + 1);
        CK(kpputs("to o2", kp_stdout) == 0);
        CK(kpfile_exit() == 0);
        CK(pl_file_exit() == 0);
        CK(kp_test::read_file(o2) == "to o2\n");
    });
}

// Array growth can be made to fail; plain allocations still work.
bool g_fail_realloc = false;

void *test_malloc(u32 size)
{
    return malloc(size);
}

void *test_realloc(void *p, u32 size)
{
    return g_fail_realloc ? nullptr : realloc(p, size ? size : 1);
}

void test_free(void *p)
{
    free(p);
}

TEST(KpfileLayer, ReopenedWriterStaysInTheFlushAllList)
{
    kp_test::in_fresh_process([&](kp_test::Fails &fails) {
        kp_test::TempDir dir("kpf");
        pl_malloc_init(test_malloc, test_realloc, test_free);
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        // One more writer each round, so that some round finds the list
        // with a single free place whatever its growth rule.
        std::vector<kpfile_t *> writers;
        int reopened = 0;
        for (int round = 0; round < 40; round++) {
            writers.push_back(kpfile_memfile());
            CK(writers.back() != nullptr);
            const std::string path = dir / ("r" + std::to_string(round));
            kpfile_t *f = kpopen_str("");
            g_fail_realloc = true;
            kpfile_t *r = kpfreopen(path.c_str(), "w", f);
            g_fail_realloc = false;
            if (!r) // the list could not even take the new open
                continue;
            reopened++;
            CK(kpputs("line", r) == 0);
            CK(kpflush(nullptr) == 0);
            CK(kp_test::read_file(path) == "line\n");
            CK(kpclose(r) == 0);
        }
        CK(reopened >= 35);
        for (kpfile_t *w : writers)
            CK(kpclose(w) == 0);
    });
}

TEST(KpfileLayerDeathTest, LockChecksTheStream)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(KPLOCK(nullptr), "f!=NULL");
    kpfile_t fake;
    memset(&fake, 0, sizeof(fake));
    EXPECT_DEATH(KPLOCK(&fake), "f->magic==VFILE_MAGIC");
}

} // namespace
