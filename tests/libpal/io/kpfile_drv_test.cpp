#include "libpal/vfile/kpfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem_buf.h"
#include "support/log_capture.h"
#include "support/child_check.h"
#include "support/kpfile_util.h"
#include "support/test_util.h"

namespace
{

// ---------------------------------------------------------------------------
// Helpers.

// Reads everything a driver handle gives from its current position.
std::string drain(const kpfile_drv_t *d, void *h)
{
    std::string s;
    char buf[7]; // small on purpose: many reads
    int n;
    while ((n = d->read(h, buf, sizeof(buf))) > 0)
        s.append(buf, size_t(n));
    return s;
}

const mem_buf_t *mem_of(void *h)
{
    return *static_cast<mem_buf_t **>(h);
}

// ---------------------------------------------------------------------------
// Text in memory.

TEST(KpfileDrvStr, ReadsInPlaceAndNeverOutsideTheText)
{
    const kpfile_drv_t *d = &g_kpfile_drv_str;
    EXPECT_EQ(d->write, nullptr);
    EXPECT_EQ(d->flush, nullptr);
    const char text[] = "hello world";
    struct Case {
        i64 off;
        int whence;
        i64 want_pos;
        const char *want;
    } cases[] = {
        {0, SEEK_SET, 0, "hello world"},
        {6, SEEK_SET, 6, "world"},
        {-3, SEEK_END, 8, "rld"},
        {0, SEEK_END, 11, ""},
        {100, SEEK_SET, 100, ""},
        {4, SEEK_CUR, 4, "o world"},
        // Before the start: refused, the reads go on from where they were.
        {-20, SEEK_CUR, -1, "hello world"},
        {-12, SEEK_END, -1, "hello world"},
        {INT64_MAX, SEEK_SET, INT64_MAX, ""},
    };
    for (const auto &c : cases) {
        void *h = d->open(d->ctx, text, OS_PF_RO);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(d->size(h), 11u);
        EXPECT_EQ(d->seek(h, c.off, c.whence), c.want_pos) << c.off << " " << c.whence;
        EXPECT_EQ(drain(d, h), c.want) << c.off << " " << c.whence;
        EXPECT_EQ(d->close(h), 0);
    }
}

TEST(KpfileDrvStr, SeekOverflowAndUnknownWhenceLeaveThePosition)
{
    const kpfile_drv_t *d = &g_kpfile_drv_str;
    void *h = d->open(d->ctx, "abcdef", OS_PF_RO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->seek(h, 2, SEEK_SET), 2);
    EXPECT_EQ(d->seek(h, 0, 7), 2);
    EXPECT_LT(d->seek(h, INT64_MAX, SEEK_CUR), 0);
    EXPECT_LT(d->seek(h, -3, SEEK_CUR), 0);
    EXPECT_LT(d->seek(h, -7, SEEK_END), 0);
    EXPECT_EQ(drain(d, h), "cdef");
    EXPECT_EQ(d->close(h), 0);
    EXPECT_EQ(d->open(d->ctx, nullptr, OS_PF_RO), nullptr);
}

// ---------------------------------------------------------------------------
// Memory buffer.

TEST(KpfileDrvMem, ReadOnlyOpenFailsWithAccessDenied)
{
    const kpfile_drv_t *d = &g_kpfile_drv_mem;
    errno = 0;
    EXPECT_EQ(d->open(d->ctx, "", OS_PF_RO), nullptr);
    EXPECT_EQ(errno, verr_2_posix(VERR_ACCESS_DENIED));
    for (os_pflag_t fl : {OS_PF_WO, OS_PF_RW, OS_PF_WO | OS_PF_APPEND}) {
        void *h = d->open(d->ctx, "", fl);
        ASSERT_NE(h, nullptr) << fl;
        EXPECT_EQ(d->size(h), 0u);
        EXPECT_EQ(d->close(h), 0);
    }
}

TEST(KpfileDrvMem, GapIsZeroFilledAndDataStaysTerminated)
{
    const kpfile_drv_t *d = &g_kpfile_drv_mem;
    void *h = d->open(d->ctx, "", OS_PF_RW);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->write(h, "abc", 3), 3);
    EXPECT_EQ(d->seek(h, 10, SEEK_SET), 10);
    EXPECT_EQ(d->write(h, "z", 1), 1);
    EXPECT_EQ(d->size(h), 11u);
    const mem_buf_t *mb = mem_of(h);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mb->data), mb->len),
              std::string("abc\0\0\0\0\0\0\0z", 11));
    EXPECT_EQ(mb->data[11], 0);

    // Overwriting inside keeps the length.
    EXPECT_EQ(d->seek(h, 1, SEEK_SET), 1);
    EXPECT_EQ(d->write(h, "XY", 2), 2);
    EXPECT_EQ(d->size(h), 11u);
    EXPECT_EQ(memcmp(mb->data, "aXY\0", 4), 0);
    EXPECT_EQ(d->seek(h, 0, SEEK_CUR), 3);
    EXPECT_EQ(d->flush(h), 0);
    EXPECT_EQ(d->close(h), 0);
}

TEST(KpfileDrvMem, GrowsPastManyPages)
{
    const kpfile_drv_t *d = &g_kpfile_drv_mem;
    void *h = d->open(d->ctx, "", OS_PF_WO);
    ASSERT_NE(h, nullptr);
    std::string want;
    for (int i = 0; i < 3000; i++) {
        std::string piece = std::to_string(i) + ",";
        ASSERT_EQ(d->write(h, piece.data(), u32(piece.size())), int(piece.size()));
        want += piece;
    }
    const mem_buf_t *mb = mem_of(h);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mb->data), mb->len), want);
    EXPECT_GT(mb->capacity, mb->len);
    EXPECT_EQ(d->close(h), 0);
}

TEST(KpfileDrvMem, SeekRules)
{
    const kpfile_drv_t *d = &g_kpfile_drv_mem;
    void *h = d->open(d->ctx, "", OS_PF_RW);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(d->write(h, "0123456789", 10), 10);
    struct Case {
        i64 off;
        int whence;
        i64 want; // -1: refused, position unchanged (4)
    } cases[] = {
        {0, SEEK_END, 10}, {-4, SEEK_END, 6},         {3, SEEK_SET, 3},
        {1, SEEK_CUR, 5},  {-5, SEEK_CUR, -1},        {-1, SEEK_SET, -1},
        {0, 3, -1},        {INT64_MAX, SEEK_CUR, -1}, {20, SEEK_END, 30},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(d->seek(h, 4, SEEK_SET), 4);
        errno = 0;
        EXPECT_EQ(d->seek(h, c.off, c.whence), c.want) << c.off << " " << c.whence;
        if (c.want < 0) {
            EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
            EXPECT_EQ(d->seek(h, 0, SEEK_CUR), 4);
        }
    }
    EXPECT_EQ(d->size(h), 10u);
    EXPECT_EQ(d->close(h), 0);
}

TEST(KpfileDrvMem, AppendWritesAtTheEnd)
{
    const kpfile_drv_t *d = &g_kpfile_drv_mem;
    void *h = d->open(d->ctx, "", OS_PF_WO | OS_PF_APPEND | OS_PF_CREAT);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->seek(h, 0, SEEK_CUR), 0);
    EXPECT_EQ(d->write(h, "abc", 3), 3);
    EXPECT_EQ(d->seek(h, 0, SEEK_SET), 0);
    EXPECT_EQ(d->write(h, "de", 2), 2);
    const mem_buf_t *mb = mem_of(h);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mb->data), mb->len), "abcde");
    EXPECT_EQ(d->seek(h, 0, SEEK_CUR), 5);
    EXPECT_EQ(d->close(h), 0);
}

TEST(KpfileDrvMem, WritesBeyondFourGibAreRefusedWithoutGrowing)
{
    const kpfile_drv_t *d = &g_kpfile_drv_mem;
    void *h = d->open(d->ctx, "", OS_PF_RW);
    ASSERT_NE(h, nullptr);
    const mem_buf_t *mb = mem_of(h);
    const u32 cap = mb->capacity;
    for (i64 pos : {i64(UINT32_MAX) - 4096, i64(UINT32_MAX), i64(UINT32_MAX) + 1, INT64_MAX}) {
        ASSERT_EQ(d->seek(h, pos, SEEK_SET), pos);
        errno = 0;
        EXPECT_EQ(d->write(h, "x", 1), -1) << pos;
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(mb->capacity, cap);
        EXPECT_EQ(d->size(h), 0u);
    }
    EXPECT_EQ(d->close(h), 0);
}

// ---------------------------------------------------------------------------
// Temporary file, plain file, raw descriptor.

// The seekable drivers over one script: writes, an overwrite in the middle,
// seeks from each end, reads back, flush and close. Only the temporary file
// reports no size.
TEST(KpfileDrvSeekable, WriteOverwriteSeekAndReadBack)
{
    kp_test::TempDir dir("kpdrv");
    const std::string path = dir / "f.bin";
    const std::string raw_path = dir / "raw";
    const struct {
        const char *name;
        const kpfile_drv_t *drv;
        std::function<void *()> open;
        u64 size; // after the script's writes
    } cases[] = {
        {"tmp", &g_kpfile_drv_tmp,
         [] { return g_kpfile_drv_tmp.open(g_kpfile_drv_tmp.ctx, "", OS_PF_RW); }, 0},
        {"file", drv_file_ops_init(),
         [&] {
             const kpfile_drv_t *d = drv_file_ops_init();
             return d->open(d->ctx, path.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC);
         },
         10},
        {"raw", &g_kpfile_drv_raw,
         [&]() -> void * {
             const int fd = open(raw_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             return fd < 0 ? nullptr : kpfile_raw_handle(fd);
         },
         10},
    };
    for (const auto &c : cases) {
        const kpfile_drv_t *d = c.drv;
        void *h = c.open();
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(d->write(h, "0123456789", 10), 10) << c.name;
        EXPECT_EQ(d->seek(h, 2, SEEK_SET), 2) << c.name;
        EXPECT_EQ(d->write(h, "ab", 2), 2) << c.name;
        EXPECT_EQ(d->size(h), c.size) << c.name;
        EXPECT_EQ(d->seek(h, -3, SEEK_END), 7) << c.name;
        EXPECT_EQ(drain(d, h), "789") << c.name;
        EXPECT_EQ(d->seek(h, 0, SEEK_SET), 0) << c.name;
        EXPECT_EQ(drain(d, h), "01ab456789") << c.name;
        EXPECT_EQ(d->seek(h, 0, SEEK_END), 10) << c.name;
        EXPECT_EQ(d->seek(h, -1, SEEK_SET), -1) << c.name;
        EXPECT_EQ(d->flush(h), 0) << c.name;
        EXPECT_EQ(d->close(h), 0) << c.name;
    }
    EXPECT_EQ(kp_test::read_file(path), "01ab456789");
    EXPECT_EQ(kp_test::read_file(raw_path), "01ab456789");
}

TEST(KpfileDrvTmp, ReadingOnAfterWritingPastTheEnd)
{
    const kpfile_drv_t *d = &g_kpfile_drv_tmp;
    void *h = d->open(d->ctx, "", OS_PF_RW);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->write(h, "hello", 5), 5);
    EXPECT_EQ(d->seek(h, 1, SEEK_SET), 1);
    EXPECT_EQ(drain(d, h), "ello");
    // Writing after reading to the end, then reading again without a seek.
    EXPECT_EQ(d->write(h, " world", 6), 6);
    EXPECT_EQ(d->seek(h, -6, SEEK_END), 5);
    EXPECT_EQ(drain(d, h), " world");
    EXPECT_EQ(d->close(h), 0);
}

TEST(KpfileDrvFile, OpensThroughTheFileLayer)
{
    kp_test::TempDir dir("kpdrv");
    const std::string path = dir / "f.bin";
    const kpfile_drv_t *d = drv_file_ops_init();
    EXPECT_EQ(d, drv_file_ops_init());
    EXPECT_EQ(d->mount, nullptr);

    kp_test::write_file(path, "0123456789");
    void *h = d->open(d->ctx, path.c_str(), OS_PF_RO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->seek(h, -3, SEEK_END), 7);
    EXPECT_EQ(drain(d, h), "789");
    EXPECT_EQ(d->close(h), 0);

    errno = 0;
    EXPECT_EQ(d->open(d->ctx, (dir / "missing").c_str(), OS_PF_RO), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KpfileDrvRaw, HandleIsDescriptorPlusOne)
{
    EXPECT_NE(kpfile_raw_handle(0), nullptr);
    EXPECT_EQ(kpfile_raw_fd(kpfile_raw_handle(0)), 0);
    EXPECT_EQ(kpfile_raw_fd(kpfile_raw_handle(1234)), 1234);
    EXPECT_EQ(g_kpfile_drv_raw.open, nullptr);
}

TEST(KpfileDrvRaw, PipeAndFile)
{
    const kpfile_drv_t *d = &g_kpfile_drv_raw;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    void *rh = kpfile_raw_handle(p[0]);
    void *wh = kpfile_raw_handle(p[1]);
    EXPECT_EQ(d->write(wh, "pipe data", 9), 9);
    EXPECT_EQ(d->flush(wh), 0);
    EXPECT_EQ(d->seek(rh, 0, SEEK_CUR), -1);
    EXPECT_EQ(d->close(wh), 0);
    EXPECT_EQ(drain(d, rh), "pipe data");
    EXPECT_EQ(d->close(rh), 0);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);

    kp_test::TempDir dir("kpdrv");
    const std::string path = dir / "raw";
    kp_test::sh_out("printf 12345678 > '" + path + "'");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *h = kpfile_raw_handle(fd);
    EXPECT_EQ(d->size(h), 8u);
    EXPECT_EQ(d->seek(h, -2, SEEK_END), 6);
    EXPECT_EQ(drain(d, h), "78");
    EXPECT_EQ(d->write(h, "9", 1), 1);
    EXPECT_EQ(d->size(h), 9u);
    EXPECT_EQ(d->flush(h), 0);
    EXPECT_EQ(d->close(h), 0);
}

// ---------------------------------------------------------------------------
// Command output.

TEST(KpfileDrvCmd, ReadsStdoutElseStderr)
{
    const kpfile_drv_t *d = &g_kpfile_drv_cmd;
    EXPECT_EQ(d->write, nullptr);
    struct Case {
        const char *cmd;
        const char *want;
    } cases[] = {
        {"printf 'one\\ntwo\\n'", "one\ntwo\n"},
        {"echo oops >&2", "oops\n"},
        {"printf out; echo err >&2", "out"},
        {"true", ""},
        {"exit 3", ""},
        {"head -c 300000 /dev/zero | tr '\\0' a", nullptr},
    };
    for (const auto &c : cases) {
        void *h = d->open(d->ctx, c.cmd, OS_PF_RO);
        ASSERT_NE(h, nullptr) << c.cmd;
        const std::string want = c.want ? c.want : std::string(300000, 'a');
        EXPECT_EQ(d->size(h), want.size()) << c.cmd;
        EXPECT_EQ(drain(d, h), want) << c.cmd;
        EXPECT_EQ(d->seek(h, 1, SEEK_SET), 1);
        EXPECT_EQ(drain(d, h), want.empty() ? "" : want.substr(1)) << c.cmd;
        EXPECT_EQ(d->close(h), 0);
    }
}

TEST(KpfileDrvCmd, CloseLeavesNoZombie)
{
    const kpfile_drv_t *d = &g_kpfile_drv_cmd;
    void *h = d->open(d->ctx, "echo $$", OS_PF_RO);
    ASSERT_NE(h, nullptr);
    const pid_t pid = std::stoi(drain(d, h));
    ASSERT_GT(pid, 1);
    EXPECT_EQ(d->close(h), 0);
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// ---------------------------------------------------------------------------
// Crypt hooks.

// Toy cipher: every byte is XORed with the key byte and the low byte of its
// file position, so data enciphered at a wrong position reads back wrong.
struct toy_call {
    int dir;
    u64 pos;
    u32 len;
};
struct toy_ctx {
    std::string alg;
    u8 key;
    std::vector<toy_call> calls;
};
std::vector<toy_ctx *> g_closed;
const char *g_fail_alg = "fail";

void *toy_open(const char *alg, const char *key)
{
    if (strcmp(alg, g_fail_alg) == 0)
        return nullptr;
    return new toy_ctx{alg, u8(key[0]), {}};
}

void toy_close(void *ctx)
{
    g_closed.push_back(static_cast<toy_ctx *>(ctx));
}

int toy_data(void *ctx, int dir, void *buf, u32 len, u64 pos)
{
    auto *c = static_cast<toy_ctx *>(ctx);
    c->calls.push_back({dir, pos, len});
    auto *b = static_cast<u8 *>(buf);
    for (u32 i = 0; i < len; i++)
        b[i] ^= u8(c->key ^ u8(pos + i));
    return 0;
}

std::string toy_cipher(const std::string &plain, u8 key, u64 pos)
{
    std::string s = plain;
    for (size_t i = 0; i < s.size(); i++)
        s[i] = char(u8(s[i]) ^ u8(key ^ u8(pos + i)));
    return s;
}

void install_toy_hooks()
{
    kpfile_set_crypt_func(toy_open, toy_close, toy_data);
}

// A stream record with just what the data path reads.
struct bare_stream {
    kpfile_t f{};
    bare_stream(const kpfile_drv_t *d, void *h, u32 flags = 0)
    {
        f.magic = VFILE_MAGIC;
        f.drv = d;
        f.handle = h;
        f.flags = flags;
    }
    toy_ctx *ctx() const { return static_cast<toy_ctx *>(f.crypt_ctx); }
};

// The memory driver with writes cut to 1000 bytes, to force partial writes.
int short_write(void *h, const void *buf, u32 len)
{
    return g_kpfile_drv_mem.write(h, buf, len > 1000 ? 1000 : len);
}

TEST(KpfileCrypt, KeyWithoutHookFailsAndNeverLogsTheKey)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        LogCapture cap;
        bare_stream s(&g_kpfile_drv_mem, nullptr);
        CK(kpfile_crypt_open(&s.f, "/var/log/x.log?alg=aes&key=S3cr3tK3y") == -1);
        CK(s.f.crypt_ctx == nullptr);
        CK(cap.count(LOG_ERR, "", "no crypt hook installed") == 1);
        CK(!cap.contains("S3cr3tK3y"));
        CK(kpfile_crypt_attach(&s.f, "aes", "S3cr3tK3y") == -1);
        CK(!cap.contains("S3cr3tK3y"));

        // No key, an empty key, or no query at all: nothing to do.
        for (const char *t : {"/var/log/x.log", "/var/log/x.log?alg=aes", "/x?key=&alg=aes",
                              "/tmp/key=abc", "/tmp/a&key=abc"})
            CK(kpfile_crypt_open(&s.f, t) == 0);
        CK(kpfile_crypt_close(&s.f) == -1);
        CK(kpfile_crypt_xform(&s.f, 1, (void *)"x", 1, 0) == -1);
    });
}

TEST(KpfileCrypt, OverlongKeyIsRefused)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        install_toy_hooks();
        LogCapture cap;
        bare_stream s(&g_kpfile_drv_mem, nullptr);
        const std::string key(4096, 'k');
        CK(kpfile_crypt_open(&s.f, ("/x?key=" + key).c_str()) == -1);
        CK(s.f.crypt_ctx == nullptr);
        CK(!cap.contains(key.substr(0, 64)));
        const std::string fits(4095, 'k');
        CK(kpfile_crypt_open(&s.f, ("/x?alg=xor&key=" + fits).c_str()) == 0);
        CK(s.ctx() && s.ctx()->alg == "xor" && s.ctx()->key == 'k');
        CK(kpfile_crypt_open(&s.f, ("/x?key=a&alg=" + key).c_str()) == -1);

        // Either one too long refuses the open before "w" truncates the file.
        kp_test::TempDir dir("kpdrv");
        const std::string path = dir / "kept";
        kp_test::write_file(path, "old\n");
        for (const std::string &opt : {"?key=" + key, "?key=a&alg=" + key}) {
            CK(kpfile_crypt_check((path + opt).c_str()) == -1);
            CK(kpopen_default((path + opt).c_str(), "w") == nullptr);
            CK(kp_test::read_file(path) == "old\n");
        }
    });
}

TEST(KpfileCrypt, AttachCloseAndTransform)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        install_toy_hooks();
        bare_stream s(&g_kpfile_drv_mem, nullptr);
        CK(kpfile_crypt_xform(&s.f, 0, (void *)"x", 1, 0) == -1);
        CK(kpfile_crypt_attach(&s.f, g_fail_alg, "k") == -1);
        CK(s.f.crypt_ctx == nullptr);

        CK(kpfile_crypt_open(&s.f, "/x?alg=xor%2d1&key=K") == 0);
        toy_ctx *c = s.ctx();
        CK(c && c->alg == "xor-1" && c->key == 'K');
        char buf[] = "abc";
        CK(kpfile_crypt_xform(&s.f, 1, buf, 0, 5) == 0);
        CK(kpfile_crypt_xform(&s.f, 1, buf, 3, 5) == 0);
        CK(std::string(buf) == toy_cipher("abc", 'K', 5));
        CK(c && c->calls.size() == 1);

        // A second attach replaces the context and closes the first.
        CK(kpfile_crypt_attach(&s.f, "xor", "L") == 0);
        CK(g_closed.size() == 1 && g_closed[0] == c);
        CK(kpfile_crypt_close(&s.f) == 0);
        CK(s.f.crypt_ctx == nullptr && g_closed.size() == 2);
        CK(kpfile_crypt_close(&s.f) == -1);
    });
}

TEST(KpfileCrypt, DataPathPositions)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        install_toy_hooks();
        const kpfile_drv_t *d = &g_kpfile_drv_tmp;
        bare_stream s(d, d->open(nullptr, "", OS_PF_RW));
        CK(kpfile_crypt_attach(&s.f, "xor", "K") == 0);
        toy_ctx *c = s.ctx();

        // The caller's buffer is never touched; the file gets cipher text.
        const std::string hello = "hello";
        CK(kpfile_drv_write(&s.f, hello.data(), 5) == 5);
        CK(hello == "hello");
        CK(d->seek(s.f.handle, 100, SEEK_SET) == 100);
        CK(kpfile_drv_write(&s.f, "tail", 4) == 4);
        CK(c->calls.size() == 2 && c->calls[0].dir == 1 && c->calls[0].pos == 0 &&
           c->calls[1].pos == 100 && c->calls[1].len == 4);

        std::string raw(104, '\0');
        d->seek(s.f.handle, 0, SEEK_SET);
        CK(d->read(s.f.handle, raw.data(), 104) == 104);
        CK(raw.substr(0, 5) == toy_cipher("hello", 'K', 0));
        CK(raw.substr(100) == toy_cipher("tail", 'K', 100));

        // Reads are deciphered with the position from before the read.
        c->calls.clear();
        d->seek(s.f.handle, 98, SEEK_SET);
        char buf[16] = {};
        CK(kpfile_drv_read(&s.f, buf, sizeof(buf)) == 6);
        CK(std::string(buf + 2, 4) == "tail");
        CK(c->calls.size() == 1 && c->calls[0].dir == 0 && c->calls[0].pos == 98);
        CK(kpfile_drv_read(&s.f, buf, sizeof(buf)) == 0);
        CK(c->calls.size() == 1); // nothing read, nothing deciphered

        // Appending: the position is the end, wherever the handle stands.
        c->calls.clear();
        s.f.flags = KPF_APPEND;
        d->seek(s.f.handle, 0, SEEK_SET);
        CK(kpfile_drv_write(&s.f, "more", 4) == 4);
        CK(c->calls.size() == 1 && c->calls[0].pos == 104);
        d->close(s.f.handle);
    });
}

TEST(KpfileCrypt, LargeAndPartialWritesResumeAtTheRightPosition)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        install_toy_hooks();
        kpfile_drv_t shorty = g_kpfile_drv_mem;
        shorty.write = short_write;
        for (const kpfile_drv_t *d : {&g_kpfile_drv_mem, (const kpfile_drv_t *)&shorty}) {
            bare_stream s(d, d->open(nullptr, "", OS_PF_RW));
            CK(kpfile_crypt_attach(&s.f, "xor", "Q") == 0);
            std::string big(300 * 1024 + 17, '\0');
            for (size_t i = 0; i < big.size(); i++)
                big[i] = char('a' + i % 23);
            const std::string keep = big;
            const u32 step = d == &shorty ? 1000 : 0x10000;
            u32 done = 0;
            while (done < big.size()) {
                const int w = kpfile_drv_write(&s.f, big.data() + done, u32(big.size() - done));
                CK(w > 0);
                if (w <= 0)
                    break;
                done += u32(w);
            }
            CK(big == keep);
            const mem_buf_t *mb = mem_of(s.f.handle);
            CK(mb->len == big.size());
            CK(std::string(reinterpret_cast<char *>(mb->data), mb->len) == toy_cipher(big, 'Q', 0));
            bool steps_ok = !s.ctx()->calls.empty();
            u64 want = 0;
            for (const auto &call : s.ctx()->calls) {
                steps_ok = steps_ok && call.pos == want && call.len <= 0x10000;
                want += std::min<u64>(call.len, step);
            }
            CK(steps_ok);
            d->close(s.f.handle);
        }
    });
}

TEST(KpfileCrypt, NoPositionNoTransfer)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        install_toy_hooks();
        kpfile_drv_t noseek = g_kpfile_drv_str;
        noseek.seek = nullptr;
        noseek.write = g_kpfile_drv_raw.write;
        bare_stream s(&noseek, noseek.open(nullptr, "abc", OS_PF_RO));
        char buf[4];
        CK(kpfile_drv_read(&s.f, buf, 3) == 3); // without a context: plain
        CK(kpfile_crypt_attach(&s.f, "xor", "K") == 0);
        CK(kpfile_drv_read(&s.f, buf, 3) == -1);
        CK(kpfile_drv_write(&s.f, "x", 1) == -1);
        CK(s.ctx()->calls.empty());
        noseek.close(s.f.handle);

        // A pipe has no position either.
        int p[2];
        CK(pipe(p) == 0);
        bare_stream w(&g_kpfile_drv_raw, kpfile_raw_handle(p[1]));
        CK(kpfile_crypt_attach(&w.f, "xor", "K") == 0);
        CK(kpfile_drv_write(&w.f, "x", 1) == -1);
        close(p[0]);
        close(p[1]);
    });
}

TEST(KpfileCrypt, PlainPathAndMissingSlots)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    bare_stream w(&g_kpfile_drv_raw, kpfile_raw_handle(p[1]));
    EXPECT_EQ(kpfile_drv_write(&w.f, "abc", 3), 3);
    bare_stream r(&g_kpfile_drv_raw, kpfile_raw_handle(p[0]));
    char buf[4] = {};
    EXPECT_EQ(kpfile_drv_read(&r.f, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    close(p[0]);
    close(p[1]);

    bare_stream s(&g_kpfile_drv_str, nullptr);
    EXPECT_EQ(kpfile_drv_write(&s.f, "x", 1), -1);
    bare_stream m(&g_kpfile_drv_mem, nullptr);
    EXPECT_EQ(kpfile_drv_read(&m.f, buf, 1), -1);
}

TEST(KpfileCryptDeathTest, NullHookIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(kpfile_set_crypt_func(nullptr, toy_close, toy_data), "_o!=NULL");
    EXPECT_DEATH(kpfile_set_crypt_func(toy_open, nullptr, toy_data), "_c!=NULL");
    EXPECT_DEATH(kpfile_set_crypt_func(toy_open, toy_close, nullptr), "_d!=NULL");
}

// ---------------------------------------------------------------------------
// Volumes.

// Toy archive driver: a mount records the archive path and fails for names
// holding "broken"; members are texts in memory, read through the text driver.
struct toy_vol {
    std::string path;
};
std::vector<std::string> g_mounts, g_umounts, g_opens;
std::map<std::string, std::string> g_members = {{"dir/f", "member f"}, {"m", "member m"}};

void *toy_mount(const char *path, verror_t *err)
{
    g_mounts.push_back(path);
    if (strstr(path, "broken")) {
        VERROR_SET(err, VERR_FILE_NOT_FOUND, "bad archive header");
        return nullptr;
    }
    return new toy_vol{path};
}

void toy_umount(void *vol)
{
    auto *v = static_cast<toy_vol *>(vol);
    g_umounts.push_back(v->path);
    delete v;
}

void *toy_member_open(void *vol, const char *path, os_pflag_t flags)
{
    g_opens.push_back(static_cast<toy_vol *>(vol)->path + "|" + path);
    auto it = g_members.find(path);
    if (it == g_members.end())
        return nullptr;
    return g_kpfile_drv_str.open(nullptr, it->second.c_str(), flags);
}

kpfile_drv_t toy_archive()
{
    kpfile_drv_t d = g_kpfile_drv_str;
    d.mount = toy_mount;
    d.umount = toy_umount;
    d.open = toy_member_open;
    return d;
}

// Stands for the default driver: records what it was asked to open.
std::vector<std::string> g_default_opens;
void *rec_open(void *, const char *path, os_pflag_t)
{
    g_default_opens.push_back(path);
    return kpfile_raw_handle(1000);
}
const kpfile_drv_t g_rec_drv = {nullptr, nullptr, rec_open, nullptr, nullptr,
                                nullptr, nullptr, nullptr,  nullptr, nullptr};

TEST(KpfileVfs, WithoutArchiveDriver)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        LogCapture cap;
        const kpfile_drv_t *d = &g_rec_drv;
        void *vol = nullptr;
        CK(kpfile_vfs_open("1:notes.txt", OS_PF_RO, &d, &vol) == nullptr);
        CK(cap.count(LOG_ERR, "", "vol_idx=1 > max_vol_count=0") == 1);
        CK(kpfile_vfs_open("/data/a.zip/readme", OS_PF_RO, &d, &vol) == KPFILE_VFS_NOT_MINE);
        CK(kpfile_vfs_open("file:///data/a.zip/readme", OS_PF_RO, &d, &vol) == KPFILE_VFS_NOT_MINE);
        CK(kpfile_vfs_open("http://host/a.zip/x?type=1", OS_PF_RO, &d, &vol) ==
           kpfile_raw_handle(1000));
        CK(g_default_opens.size() == 1 && g_default_opens[0] == "http://host/a.zip/x?type=1");
        CK(d == &g_rec_drv && vol == nullptr);
        char out[4096];
        CK(kpfile_vfs_mount("/data/a.zip", out) == -1);
        CK(kpfile_vfs_umount("0") == -1);
    });
}

TEST(KpfileVfs, ArchiveMembersInPaths)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        static const kpfile_drv_t arch = toy_archive();
        kpfile_vfs_set_drv(&arch);
        CK(kpfile_vfs_init() == 0);
        LogCapture cap;
        struct Case {
            const char *text;
            const char *mount; // nullptr: not for the volume layer
            const char *open;
            const char *content; // nullptr: no handle
        } cases[] = {
            {"/data/A.ZIP/dir/f", "/data/A.ZIP", "/data/A.ZIP|dir/f", "member f"},
            {"/data/x.7z\\m", "/data/x.7z", "/data/x.7z|m", "member m"},
            {"file:///d/b.Zip/m", "file:///d/b.Zip", "file:///d/b.Zip|m", "member m"},
            {"/data/a.zip/nothing", "/data/a.zip", "/data/a.zip|nothing", nullptr},
            {"/data/broken.zip/m", "/data/broken.zip", nullptr, nullptr},
            {"/data/a.zipper/f", nullptr, nullptr, nullptr},
            {"/data/a.zip", nullptr, nullptr, nullptr},
            {"/data/a.zipx/b.7z/m", "/data/a.zipx/b.7z", "/data/a.zipx/b.7z|m", "member m"},
        };
        for (const auto &c : cases) {
            g_mounts.clear();
            g_umounts.clear();
            g_opens.clear();
            const kpfile_drv_t *d = &g_rec_drv;
            void *vol = nullptr;
            void *h = kpfile_vfs_open(c.text, OS_PF_RO, &d, &vol);
            fails.add(c.mount ? h != KPFILE_VFS_NOT_MINE : h == KPFILE_VFS_NOT_MINE, c.text,
                      __LINE__);
            fails.add(g_mounts.size() == (c.mount ? 1u : 0u) &&
                          (!c.mount || g_mounts[0] == c.mount),
                      c.text, __LINE__);
            fails.add(g_opens.size() == (c.open ? 1u : 0u) && (!c.open || g_opens[0] == c.open),
                      c.text, __LINE__);
            if (c.content) {
                fails.add(h && d == &arch && vol != nullptr && drain(d, h) == c.content &&
                              g_umounts.empty(),
                          c.text, __LINE__);
                d->close(h);
                d->umount(vol);
            } else {
                fails.add(d == &g_rec_drv && vol == nullptr, c.text, __LINE__);
                // A mounted archive without the member is let go again.
                fails.add(g_umounts.size() == (c.open ? 1u : 0u), c.text, __LINE__);
            }
        }
        CK(cap.count(LOG_ERR, "", "mount [/data/broken.zip] error: bad archive header") == 1);
        CK(kpfile_vfs_count() == 0);
        CK(g_default_opens.empty());
        kpfile_vfs_exit();
    });
}

TEST(KpfileVfs, MountedVolumesAreNumbered)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        static const kpfile_drv_t arch = toy_archive();
        kpfile_vfs_set_drv(&arch);
        CK(kpfile_vfs_init() == 0);
        LogCapture cap;
        char out[4096];
        CK(kpfile_vfs_mount("/a.zip", out) == 0 && std::string(out) == "0");
        CK(kpfile_vfs_mount("/b.7z", out) == 0 && std::string(out) == "1");
        CK(kpfile_vfs_mount("/broken.zip", out) == -1);
        CK(cap.count(LOG_ERR, "", "mount [/broken.zip] error: bad archive header") == 1);
        CK(kpfile_vfs_count() == 2);

        auto open_on = [&](const char *text, const char *want_vol) {
            g_opens.clear();
            const kpfile_drv_t *d = &g_rec_drv;
            void *vol = nullptr;
            void *h = kpfile_vfs_open(text, OS_PF_RO, &d, &vol);
            bool ok = h && d == &arch && vol && static_cast<toy_vol *>(vol)->path == want_vol &&
                      g_opens.size() == 1 && g_opens[0] == std::string(want_vol) + "|" + (text + 2);
            if (h)
                d->close(h);
            return ok;
        };
        CK(open_on("1:dir/f", "/b.7z"));
        CK(open_on("0:m", "/a.zip"));
        {
            const kpfile_drv_t *d = &g_rec_drv;
            void *vol = nullptr;
            CK(kpfile_vfs_open("0:absent", OS_PF_RO, &d, &vol) == nullptr && vol == nullptr);
            CK(kpfile_vfs_open("2:m", OS_PF_RO, &d, &vol) == nullptr);
            CK(cap.count(LOG_ERR, "", "vol_idx=2 > max_vol_count=2") == 1);
        }

        for (const char *bad : {"2", "-1", "x", "", " 0", "0x", "99999999999"})
            fails.add(kpfile_vfs_umount(bad) == -1, bad, __LINE__);
        CK(kpfile_vfs_count() == 2 && g_umounts.empty());

        CK(kpfile_vfs_umount("0") == 0);
        CK(g_umounts.size() == 1 && g_umounts[0] == "/a.zip");
        CK(kpfile_vfs_count() == 1);
        CK(open_on("0:m", "/b.7z"));

        CK(kpfile_vfs_mount("/c.zip", out) == 0 && std::string(out) == "1");
        kpfile_vfs_umount_all();
        CK(g_umounts.size() == 3 && kpfile_vfs_count() == 2);
        const kpfile_drv_t *d = &g_rec_drv;
        void *vol = nullptr;
        CK(kpfile_vfs_open("0:m", OS_PF_RO, &d, &vol) == nullptr);
        CK(kpfile_vfs_umount("1") == 0 && g_umounts.size() == 3);
        kpfile_vfs_exit();
        CK(kpfile_vfs_count() == 0);
    });
}

// ---------------------------------------------------------------------------
// Through the stream layer.

std::string file_bytes(const std::string &path)
{
    return kp_test::sh_raw("cat '" + path + "'");
}

TEST(KpfileDrvStreams, TextMemoryTemporaryAndCommandStreams)
{
    const char text[] = "line1\nline2";
    kpfile_t *f = kpopen_str(text);
    ASSERT_NE(f, nullptr);
    char line[64];
    EXPECT_STREQ(kpgets(line, sizeof(line), f), "line1\n");
    // A seek before the start fails and loses nothing.
    EXPECT_EQ(kpseek(f, -7, SEEK_CUR), -1);
    EXPECT_EQ(kptell(f), 6u);
    EXPECT_STREQ(kpgets(line, sizeof(line), f), "line2");
    EXPECT_EQ(kpgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(kpfile_size(f), 11u);
    EXPECT_EQ(kpclose(f), 0);

    f = kpfile_memfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpwrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(kpseek(f, 10, SEEK_SET), 0);
    EXPECT_EQ(kpwrite("z", 1, 1, f), 1u);
    EXPECT_EQ(kpflush(f), 0);
    EXPECT_EQ(kpfile_size(f), 11u);
    const mem_buf_t *mb = mem_of(f->handle);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mb->data), mb->len),
              std::string("abc\0\0\0\0\0\0\0z", 11));
    EXPECT_EQ(kpclose(f), 0);

    f = kpfile_tmpfile();
    ASSERT_NE(f, nullptr);
    const std::string data(5000, 'q');
    EXPECT_EQ(kpwrite(data.data(), 1, u32(data.size()), f), data.size());
    EXPECT_EQ(kpflush(f), 0);
    EXPECT_EQ(kpfile_size(f), 0u);
    kprewind(f);
    EXPECT_EQ(kp_test::kp_read_rest(f), data);
    EXPECT_EQ(kpclose(f), 0);

    f = kpopen_popen("echo to-stderr >&2", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(kpgets(line, sizeof(line), f), "to-stderr\n");
    EXPECT_EQ(kpclose(f), 0);
}

TEST(KpfileDrvStreams, RawStreamOverDescriptorZero)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        int p[2];
        CK(pipe(p) == 0);
        CK(write(p[1], "from fd 0", 9) == 9);
        close(p[1]);
        CK(dup2(p[0], 0) == 0);
        close(p[0]);
        kpfile_t *f = kpfile_fdopen_raw(0, "rb");
        CK(f != nullptr);
        if (!f)
            return;
        CK(f->handle != nullptr);
        CK(kp_test::kp_read_rest(f) == "from fd 0");
        CK(kpclose(f) == 0);
        CK(fcntl(0, F_GETFD) == -1);
    });
}

TEST(KpfileDrvStreams, KeyOptionWithoutHookRefusesTheStream)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        kp_test::TempDir dir("kpdrv");
        LogCapture cap;
        const std::string path = dir / "plain.log";
        CK(kpopen_default((path + "?alg=aes&key=Hush1234").c_str(), "w") == nullptr);
        CK(cap.count(LOG_ERR, "", "no crypt hook installed") == 1);
        CK(!cap.contains("Hush1234"));
        CK(file_bytes(path).empty());
        kpfile_t *f = kpopen_default((path + "?alg=aes&key=").c_str(), "w");
        CK(f != nullptr);
        if (f) {
            CK(kpputs("clear", f) == 0);
            CK(kpclose(f) == 0);
        }
        CK(file_bytes(path) == "clear\n");
    });
}

TEST(KpfileDrvStreams, EncipheredFileStream)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        install_toy_hooks();
        kp_test::TempDir dir("kpdrv");
        const std::string path = dir / "secret.log";
        const std::string opt = "?alg=xor&key=K";
        std::string big(300 * 1024, '\0');
        for (size_t i = 0; i < big.size(); i++)
            big[i] = char('A' + i % 26);

        kpfile_t *f = kpopen_default((path + opt).c_str(), "wb");
        CK(f && f->crypt_ctx);
        if (!f)
            return;
        CK(kpputs("first line", f) == 0);                             // buffered
        CK(kpwrite(big.data(), 1, u32(big.size()), f) == big.size()); // bypasses the buffer
        CK(kpclose(f) == 0);
        const std::string plain = "first line\n" + big;
        CK(file_bytes(path) == toy_cipher(plain, 'K', 0));

        f = kpopen_default((path + opt).c_str(), "ab");
        CK(f && f->crypt_ctx);
        if (!f)
            return;
        toy_ctx *c = static_cast<toy_ctx *>(f->crypt_ctx);
        CK(kpputs("appended", f) == 0);
        CK(kpflush(f) == 0);
        CK(c->calls.size() == 1 && c->calls[0].pos == plain.size());
        CK(kpclose(f) == 0);
        const std::string all = plain + "appended\n";
        CK(file_bytes(path) == toy_cipher(all, 'K', 0));

        f = kpopen_default((path + opt).c_str(), "rb");
        CK(f != nullptr);
        if (!f)
            return;
        CK(kpseek(f, 5, SEEK_SET) == 0);
        CK(kp_test::kp_read_rest(f) == all.substr(5));
        CK(kpclose(f) == 0);
    });
}

TEST(KpfileDrvStreams, ArchiveMembersAndVolumes)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        static const kpfile_drv_t arch = toy_archive();
        kpfile_vfs_set_drv(&arch);
        LogCapture cap;
        char line[64];
        kpfile_t *f = kpopen_default("/kpdrv-none/A.ZIP/dir/f", "r");
        CK(f != nullptr);
        if (!f)
            return;
        CK(f->drv == &arch && f->volume != nullptr);
        CK(kpgets(line, sizeof(line), f) && std::string(line) == "member f");
        CK(kpclose(f) == 0);
        CK(g_umounts.size() == 1 && g_umounts[0] == "/kpdrv-none/A.ZIP");

        CK(kpopen_default("3:m", "r") == nullptr);
        CK(cap.count(LOG_ERR, "", "vol_idx=3 > max_vol_count=0") == 1);

        char out[4096];
        CK(kpfile_vfs_mount("/kpdrv-none/v.7z", out) == 0 && std::string(out) == "0");
        f = kpopen_default("0:m", "r");
        CK(f != nullptr);
        if (!f)
            return;
        CK((f->flags & KPF_VOLUME) != 0);
        CK(kpgets(line, sizeof(line), f) && std::string(line) == "member m");
        CK(kpclose(f) == 0);
        CK(g_umounts.size() == 1 && kpfile_vfs_count() == 1); // the volume stays mounted
    });
}

TEST(KpfileVfsDeathTest, IncompleteArchiveDriverIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kpfile_drv_t no_mount = toy_archive();
    no_mount.mount = nullptr;
    kpfile_drv_t no_umount = toy_archive();
    no_umount.umount = nullptr;
    EXPECT_DEATH(kpfile_vfs_set_drv(nullptr), "drv != NULL");
    EXPECT_DEATH(kpfile_vfs_set_drv(&no_mount), "drv->mount != NULL");
    EXPECT_DEATH(kpfile_vfs_set_drv(&no_umount), "drv->umount != NULL");
}

} // namespace
