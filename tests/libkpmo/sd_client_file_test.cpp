// Remote file handles of the client against the real server, in process, on
// files of a temporary folder. A few commands are answered by stand-in
// handlers where the server cannot be made to give the reply under test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libkpmo/cmd_file/sd_open.h"
#include "libkpmo/server/sd_server.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "cli_server.h"
#include "sd_client_int.h"
#include "support/test_util.h"

namespace
{

constexpr u32 MiB = 1024 * 1024;

std::string random_bytes(size_t n, u32 seed)
{
    // Half random, half runs: lz4 has something to pack and something not.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (i / 4096) % 2 == 0 ? (char)rng() : (char)(i / 4096);
    return s;
}

// Stand-in replies -----------------------------------------------------------

struct fake_read_t {
    i32 err;
    i32 plain_len;
    u32 packed_len;
    u32 packed_from; // not 0: the data are this many bytes 'z' packed by the session
};
fake_read_t g_fake_read;

int add_status(blob_buf_t *b, i32 err)
{
    return blob_buf_init(b, 2) | blobmsg_add_i32(b, "errno", err) |
           blobmsg_add_string(b, "errno_str", err != 0 ? "stand-in failure" : "");
}

// A read reply of the chosen lengths; its data are the bytes 0, 1, 2, ...
int fake_read(sd_ctx_t *ctx, sd_req_t *)
{
    blob_buf_t *b = &ctx->reply;
    int built = add_status(b, g_fake_read.err) | blobmsg_add_i32(b, "len", g_fake_read.plain_len) |
                blobmsg_add_i32(b, "flags", 0);
    void *data = nullptr;
    const u32 plain = g_fake_read.packed_from;
    const u32 cap = plain != 0 ? zcomp_bound(plain) : g_fake_read.packed_len;
    blob_attr_t *attr = blobmsg_alloc_binary_buffer(b, "data", cap, &data);
    if (attr == nullptr)
        return SD_REPLY_NONE;
    if (plain != 0) {
        const std::string z(plain, 'z');
        const int n = sdcomp_pack(&ctx->zc, z.data(), plain, data, cap);
        built |= n <= 0 ? -1 : blobmsg_set_binary_len(b, attr, (u32)n);
    } else {
        for (u32 i = 0; i < cap; i++)
            static_cast<u8 *>(data)[i] = (u8)i;
    }
    if (built == 0)
        sd_reply_send(ctx);
    return SD_REPLY_NONE;
}

// A server ioctl that takes every sub-code and keeps the texts of those
// past the compressor choice and the ping (the server's own refuses them).
std::vector<std::pair<u32, std::string>> g_ioctls;

int stand_in_ioctl(sd_ctx_t *ctx, sd_req_t *req)
{
    blob_attr_t **tb = req->tb;
    const u32 code = blobmsg_get_u32(tb[1]);
    const char *data = static_cast<const char *>(blobmsg_data(tb[3]));
    const std::string text(data, strnlen(data, blobmsg_data_len(tb[3])));
    if (code == 10001) {
        snprintf(ctx->zc.name, sizeof(ctx->zc.name), "%s", text.c_str());
        if (zcomp_open_ex(&ctx->zc) != 0) {
            srv_send_error_reply(ctx, 1, "no such compressor");
            return SD_REPLY_NONE;
        }
    } else if (code != 10002) {
        g_ioctls.emplace_back(code, text);
    }
    srv_send_error_reply(ctx, 0, "");
    return SD_REPLY_NONE;
}

// The pattern sub-codes of ioctl2: the texts they got and a chosen answer.
std::vector<std::string> g_ioctl2_texts;
std::string g_pwritex_answer;

int stand_in_pwritex(sd_ctx_t *, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    g_ioctl2_texts.emplace_back(reinterpret_cast<const char *>(in->data),
                                strnlen(reinterpret_cast<const char *>(in->data), in->len));
    const u32 n = std::min<u32>((u32)g_pwritex_answer.size() + 1, out->cap);
    sd_ns_put(out, g_pwritex_answer.c_str(), n);
    return 0;
}

class CliFile : public kp_test::CliServerTest
{
  protected:
    CliFile() : CliServerTest("clifile") {}
    void TearDown() override
    {
        if (conn_ != nullptr)
            kpmo_cli_exit(conn_);
        kpmo_stop_server();
        CliServerTest::TearDown();
    }
    // Starts the server (after any stand-in handler is set) and logs in.
    void connect(const char *pack = "lz4")
    {
        if (!started_) {
            start_server();
            ASSERT_FALSE(HasFatalFailure());
            started_ = true;
        }
        if (conn_ != nullptr) {
            kpmo_cli_exit(conn_);
            conn_ = nullptr;
        }
        conn_ = kpmo_cli_connect_url(
            url(kp_test::k_cli_user, kp_test::k_cli_pw, std::string("pack=") + pack).c_str(),
            &err_);
        ASSERT_NE(conn_, nullptr) << verror_msg(&err_);
    }
    kpmo_cli_file_t *open(const std::string &name, os_pflag_t flags = OS_PF_RW | OS_PF_CREAT)
    {
        kpmo_cli_file_t *f = kpmo_cli_open(conn_, (dir_ / name).c_str(), flags);
        EXPECT_NE(f, nullptr) << kpmo_cli_get_last_error(conn_);
        return f;
    }
    u64 sent() const { return conn_->sent_count; }

    verror_t err_{};
    kpmo_cli_ctx_t *conn_ = nullptr;
    bool started_ = false;
};

// Writes and reads at odd offsets and sizes, pieces of both compressors,
// compared with a model and with the file on disk.
// A failed open names the file, through each of the three open commands.
TEST_F(CliFile, AFailedOpenNamesTheFile)
{
    connect();
    const std::string missing = dir_ / "no-such-file";
    const struct {
        const char *what;
        kpmo_cli_file_t *(*open)(kpmo_cli_ctx_t *, const char *);
    } rows[] = {
        {"open", [](kpmo_cli_ctx_t *c, const char *p) { return kpmo_cli_open(c, p, OS_PF_RO); }},
        {"open2", [](kpmo_cli_ctx_t *c, const char *p) { return kpmo_cli_open2(c, p, 0, 0644); }},
        {"wopen",
         [](kpmo_cli_ctx_t *c, const char *p) {
             return kpmo_cli_wopen(c, p, OS_W_GENERIC_READ, 3, nullptr, 3, 0x80, 0);
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.open(conn_, missing.c_str()), nullptr);
        const std::string msg = kpmo_cli_get_last_error(conn_);
        EXPECT_NE(msg.find(": " + missing), std::string::npos) << msg;
        EXPECT_GT(msg.find(missing), 0u) << "the server's reason comes first: " << msg;
    }
}

TEST_F(CliFile, RoundTripAtOddOffsets)
{
    struct Case {
        const char *pack;
        u32 id;
    };
    const Case packs[] = {{"none", ZCOMP_ID_NONE}, {"lz4", ZCOMP_ID_LZ4}};
    for (const Case &pc : packs) {
        SCOPED_TRACE(pc.pack);
        connect(pc.pack);
        const std::string name = std::string("rt_") + pc.pack;
        kpmo_cli_file_t *f = open(name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(kpmo_cli_get_pack_type(f), pc.id);
        // A limit below the largest write so that pieces are cut.
        conn_->transfer_limit = 256 * 1024;
        const std::string src = random_bytes(4 * MiB, 7);
        std::string model;
        struct Span {
            u64 off;
            u32 len;
        };
        const Span writes[] = {{0, 1},
                               {1, 65537},
                               {777777, 2 * MiB + 3},
                               {3 * MiB - 5, 12},
                               {3 * MiB + 1, 262145},
                               {4095, 4097}};
        u32 seed = 0;
        for (const Span &w : writes) {
            const std::string piece = src.substr((seed++ * 4099) % MiB, w.len);
            ASSERT_EQ(kpmo_cli_pwrite(f, piece.data(), w.len, (i64)w.off), (i64)w.len);
            EXPECT_EQ(f->position, w.off + w.len);
            if (model.size() < w.off + w.len)
                model.resize(w.off + w.len, '\0');
            model.replace(w.off, w.len, piece);
        }
        // At the current position: after a seek, offset -1.
        ASSERT_EQ(kpmo_cli_lseek(f, 100, SEEK_SET), 100);
        ASSERT_EQ(kpmo_cli_pwrite(f, src.data() + 5, 33333, -1), 33333);
        model.replace(100, 33333, src.substr(5, 33333));
        EXPECT_EQ(kp_test::read_file(dir_ / name), model);

        const Span reads[] = {
            {0, (u32)model.size()}, {3, 1}, {777776, 2 * MiB + 10}, {model.size() - 7, 1000}};
        for (const Span &r : reads) {
            std::vector<char> buf(r.len);
            const i64 n = kpmo_cli_pread(f, buf.data(), r.len, (i64)r.off);
            const u64 want = std::min<u64>(r.len, model.size() - r.off);
            ASSERT_EQ(n, (i64)want) << "read at " << r.off;
            EXPECT_EQ(std::string(buf.data(), want), model.substr(r.off, want));
        }
        EXPECT_EQ(kpmo_cli_close(f), 0);
    }
}

// No request carries more than the transfer limit; a short reply ends the
// loop with the total so far.
TEST_F(CliFile, PiecesOfTheTransferLimit)
{
    connect();
    const std::string five = random_bytes(5 * MiB, 3);
    ASSERT_TRUE(kp_test::write_file(dir_ / "five", five));
    kpmo_cli_file_t *f = open("five");
    ASSERT_NE(f, nullptr);
    conn_->transfer_limit = 0x10000;

    std::vector<char> buf(5 * MiB);
    u64 before = sent();
    ASSERT_EQ(kpmo_cli_pread(f, buf.data(), 5 * MiB, 0), (i64)(5 * MiB));
    EXPECT_EQ(sent() - before, 80u);
    EXPECT_TRUE(memcmp(buf.data(), five.data(), five.size()) == 0);

    const std::string other = random_bytes(5 * MiB, 4);
    before = sent();
    ASSERT_EQ(kpmo_cli_pwrite(f, other.data(), 5 * MiB, 0), (i64)(5 * MiB));
    EXPECT_EQ(sent() - before, 80u);
    EXPECT_EQ(kp_test::read_file(dir_ / "five"), other);
    ASSERT_EQ(kpmo_cli_close(f), 0);

    // Three full pieces and 1000 bytes: the fourth reply is short. The
    // requests already in flight behind it are answered and dropped: the
    // next call reads its own reply.
    ASSERT_TRUE(kp_test::write_file(dir_ / "short", five.substr(0, 3 * 0x10000 + 1000)));
    f = open("short", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    before = sent();
    EXPECT_EQ(kpmo_cli_pread(f, buf.data(), 5 * MiB, 0), (i64)(3 * 0x10000 + 1000));
    EXPECT_GE(sent() - before, 4u);
    EXPECT_LE(sent() - before, 80u);
    EXPECT_EQ(f->position, 3u * 0x10000 + 1000);
    ASSERT_EQ(kpmo_cli_pread(f, buf.data(), 3000, 0x10000), 3000);
    EXPECT_TRUE(memcmp(buf.data(), five.data() + 0x10000, 3000) == 0);
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// A server without positioned reads and writes (as an old one) is sought
// first; without an offset the server's position is used.
TEST_F(CliFile, SeekFirstOnAServerWithoutPositionedIo)
{
    connect();
    const std::string data = random_bytes(20000, 9);
    ASSERT_TRUE(kp_test::write_file(dir_ / "f", data));
    kpmo_cli_file_t *f = open("f");
    ASSERT_NE(f, nullptr);
    char buf[100];

    conn_->positioned_io = 0;
    u64 before = sent();
    ASSERT_EQ(kpmo_cli_pread(f, buf, 100, 4096), 100);
    EXPECT_EQ(sent() - before, 2u) << "seek, then read";
    EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_READ);
    EXPECT_EQ(std::string(buf, 100), data.substr(4096, 100));
    EXPECT_EQ(f->position, 4196u);

    before = sent();
    ASSERT_EQ(kpmo_cli_pwrite(f, "hello", 5, 10), 5);
    EXPECT_EQ(sent() - before, 2u) << "seek, then write";
    EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_WRITE);
    EXPECT_EQ(kp_test::read_file(dir_ / "f").substr(10, 5), "hello");

    conn_->positioned_io = 1;
    ASSERT_EQ(kpmo_cli_lseek(f, 50, SEEK_SET), 50);
    before = sent();
    ASSERT_EQ(kpmo_cli_pread(f, buf, 10, -1), 10);
    EXPECT_EQ(sent() - before, 1u);
    EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_READ);
    EXPECT_EQ(std::string(buf, 10), data.substr(50, 10));
    ASSERT_EQ(kpmo_cli_pread(f, buf, 10, 70), 10);
    EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_PREAD);
    EXPECT_EQ(std::string(buf, 10), data.substr(70, 10));
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// The raw calls hand packed bytes through unchanged, and leave the handle's
// position alone.
TEST_F(CliFile, RawPackedRoundTrip)
{
    connect("lz4");
    zcomp_t zc{};
    snprintf(zc.name, sizeof(zc.name), "lz4");
    ASSERT_EQ(zcomp_open_ex(&zc), 0);
    const std::string data = random_bytes(200000, 5);
    std::vector<u8> packed(zcomp_bound((u32)data.size()));
    const int plen =
        sdcomp_pack(&zc, data.data(), (u32)data.size(), packed.data(), (u32)packed.size());
    ASSERT_GT(plen, 0);
    ASSERT_LT((size_t)plen, data.size()) << "the runs pack";

    kpmo_cli_file_t *f = open("raw");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kpmo_cli_pwritez(f, packed.data(), (u32)data.size(), (u32)plen, 4096),
              (i64)data.size());
    EXPECT_EQ(f->position, 0u);
    const std::string disk = kp_test::read_file(dir_ / "raw");
    ASSERT_EQ(disk.size(), 4096 + data.size());
    EXPECT_EQ(disk.substr(4096), data);

    std::vector<u8> back(2 * data.size());
    u32 got_packed = 0;
    ASSERT_EQ(kpmo_cli_preadz(f, back.data(), (u32)data.size(), &got_packed, 4096),
              (i64)data.size());
    EXPECT_EQ(f->position, 0u);
    std::string plain(data.size(), '\0');
    ASSERT_EQ(sdcomp_unpack(&zc, back.data(), got_packed, plain.data(), (u32)plain.size()),
              (int)data.size());
    EXPECT_EQ(plain, data);
    EXPECT_EQ(kpmo_cli_close(f), 0);
    zcomp_close_ex(&zc);
}

// The raw read takes a packed payload up to twice the asked length and no
// more; a reply claiming more plain bytes than asked is refused.
TEST_F(CliFile, RawReadBound)
{
    serve(sd_cmd_t{&sd_proto_PREAD, SD_CF_FD, SD_RIGHT_NONE, fake_read});
    connect();
    kpmo_cli_file_t *f = open("bound");
    ASSERT_NE(f, nullptr);
    struct Case {
        const char *what;
        fake_read_t reply;
        i64 want;
    };
    const Case cases[] = {
        {"exactly twice", {0, 100, 200, 0}, 100},
        {"one byte over twice", {0, 100, 201, 0}, -1},
        {"short", {0, 10, 15, 0}, 10},
        {"more plain than asked", {0, 101, 50, 0}, -1},
        {"negative length", {0, -1, 0, 0}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_fake_read = c.reply;
        std::vector<u8> buf(512, 0xEE);
        u32 plen = 0;
        ASSERT_EQ(kpmo_cli_preadz(f, buf.data(), 100, &plen, 0), c.want);
        if (c.want < 0) {
            EXPECT_NE(err_.code, 0) << "the error record holds the refusal";
            continue;
        }
        EXPECT_EQ(plen, c.reply.packed_len);
        for (u32 i = 0; i < plen; i++)
            ASSERT_EQ(buf[i], (u8)i);
        EXPECT_EQ(buf[plen], 0xEE) << "nothing past the payload";
    }
    // The normal read unpacks no more than was asked, whatever the packed
    // payload holds.
    const Case unpacks[] = {
        {"100 bytes packed", {0, 100, 0, 100}, 100},
        {"200 bytes packed for 100 asked", {0, 100, 0, 200}, -1},
        {"bytes that are no packed block", {0, 100, 200, 0}, -1},
    };
    for (const Case &c : unpacks) {
        SCOPED_TRACE(c.what);
        g_fake_read = c.reply;
        std::vector<char> buf(300, '.');
        EXPECT_EQ(kpmo_cli_pread(f, buf.data(), 100, 0), c.want);
        if (c.want > 0) {
            EXPECT_EQ(std::string(buf.data(), 100), std::string(100, 'z'));
        }
        EXPECT_EQ(std::string(buf.data() + 100, 200), std::string(200, '.'))
            << "nothing written past the asked length";
    }
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// The handle calls: seek, truncate (position re-read), sync, information,
// locks and times.
TEST_F(CliFile, HandleCalls)
{
    connect();
    ASSERT_TRUE(kp_test::write_file(dir_ / "h", random_bytes(10000, 1)));
    kpmo_cli_file_t *f = open("h");
    ASSERT_NE(f, nullptr);

    EXPECT_EQ(kpmo_cli_lseek(f, 0, SEEK_END), 10000);
    EXPECT_EQ(f->position, 10000u);
    f->position = 12345; // a stale value the truncate must replace
    ASSERT_EQ(kpmo_cli_ftruncate(f, 4000), 0);
    EXPECT_EQ(f->position, 10000u) << "the server's position after the truncate";
    struct stat st {
    };
    ASSERT_EQ(stat((dir_ / "h").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4000);
    EXPECT_EQ(kpmo_cli_fsync(f, 0), 0);
    EXPECT_EQ(kpmo_cli_get_size(f), 4000);
    EXPECT_EQ(kpmo_cli_get_offset(f), 10000);
    os_file_info_t info{};
    ASSERT_EQ(kpmo_cli_ioctl(f, OS_FILE_GET_INFO, &info, (int)sizeof(info)), 0);
    EXPECT_EQ(info.type, (u32)OS_FILE_TYPE_FILE);
    os_stat_t rst{};
    ASSERT_EQ(kpmo_cli_fstat(f, &rst), 0) << kpmo_cli_get_last_error(conn_);
    EXPECT_EQ(rst.size, 4000u);
    EXPECT_EQ(rst.ino, (u64)st.st_ino);
    EXPECT_EQ(kpmo_cli_ioctl(f, OS_FILE_FSTAT, &rst, (int)sizeof(rst) - 1), -1)
        << "a record too small for the answer";

    EXPECT_EQ(kpmo_cli_flock(f, OS_FILE_LOCK_EX, 0, 100), 0) << kpmo_cli_get_last_error(conn_);
    EXPECT_EQ(kpmo_cli_flock(f, OS_FILE_LOCK_UN, 0, 100), 0) << kpmo_cli_get_last_error(conn_);

    struct TimeCase {
        const char *what;
        u8 ext_stat;
        os_file_times_t t;
        u32 want_atime_ns, want_mtime_ns;
    };
    const TimeCase times[] = {
        {"futime2 with nanoseconds",
         1,
         {{1000000000, 5, 0}, {1200000000, 123456789, 0}, {}},
         5,
         123456789},
        {"futime in seconds", 0, {{1100000000, 7, 0}, {1300000000, 99, 0}, {}}, 0, 0},
    };
    for (const TimeCase &c : times) {
        SCOPED_TRACE(c.what);
        conn_->ext_stat = c.ext_stat;
        ASSERT_EQ(kpmo_cli_futime(f, &c.t), 0) << kpmo_cli_get_last_error(conn_);
        EXPECT_EQ(conn_->last_cmd, c.ext_stat ? (u32)SD_CMD_FUTIME2 : (u32)SD_CMD_FUTIME);
        ASSERT_EQ(stat((dir_ / "h").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, c.t.atime.sec);
        EXPECT_EQ(st.st_mtim.tv_sec, c.t.mtime.sec);
        EXPECT_EQ((u32)st.st_atim.tv_nsec, c.want_atime_ns);
        EXPECT_EQ((u32)st.st_mtim.tv_nsec, c.want_mtime_ns);
    }
    conn_->ext_stat = 1;
    EXPECT_EQ(kpmo_cli_close(f), 0);

    // A truncate the server refuses: its errno stays in the record.
    f = open("h", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kpmo_cli_ftruncate(f, 10), -1);
    EXPECT_NE(conn_->last_errno, 0);
    EXPECT_EQ(kpmo_cli_get_last_errno(conn_), conn_->last_errno);
    EXPECT_STRNE(conn_->last_errno_str, "");
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// Code 1 is answered from the last reply's errno, without a request.
TEST_F(CliFile, ErrorClassOfTheLastServerError)
{
    serve(sd_cmd_t{&sd_proto_PREAD, SD_CF_FD, SD_RIGHT_NONE, fake_read});
    connect();
    kpmo_cli_file_t *f = open("cls");
    ASSERT_NE(f, nullptr);
    struct Case {
        i32 err;
        u32 os_type;
        u32 want;
    };
    const Case cases[] = {
        {0, 2, 0}, {EIO, 2, 1}, {ENXIO, 2, 2}, {ENOENT, 2, 3}, {23, 1, 1}, {55, 1, 2}, {5, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        g_fake_read = {c.err, 0, 0, 0};
        conn_->server_os_type = c.os_type;
        u8 b;
        EXPECT_EQ(kpmo_cli_pread(f, &b, 1, 0), c.err != 0 ? -1 : 0);
        const u64 before = sent();
        u32 cls = 99;
        ASSERT_EQ(kpmo_cli_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, (int)sizeof(cls)), 0);
        EXPECT_EQ(cls, c.want);
        EXPECT_EQ(sent(), before);
    }
    conn_->server_os_type = 2;
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// Calls a server is too old for, and an empty name list, are refused before
// anything is sent.
TEST_F(CliFile, RefusedBeforeSending)
{
    connect();
    const std::string real_ver = conn_->server_version;
    const std::string path = dir_ / "g";
    // An empty double-NUL list: the literal's own NUL is the second one.
    static const char k_empty_list[] = "\0";
    struct Case {
        const char *what;
        const char *ver;
        const char *path;
        os_pflag_t flags;
        int want_code;
        const char *want_msg;
    };
    const Case cases[] = {
        {"argument list on 1.8.1", "1.8.1.0", path.c_str(), OS_PF_RO | OS_PF_ARGS, -12,
         KPMO_CLI_UPGRADE_TEXT},
        {"snapshot open on 1.6.6", "1.6.6.0", path.c_str(), OS_PF_RO | OS_PF_BAK_VSS, -12,
         KPMO_CLI_UPGRADE_TEXT},
        {"empty name list", nullptr, k_empty_list, OS_PF_RO | OS_PF_NAME_ZZ_END, -1,
         "unkown error=9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(conn_->server_version, sizeof(conn_->server_version), "%s",
                 c.ver != nullptr ? c.ver : real_ver.c_str());
        const u64 before = sent();
        EXPECT_EQ(kpmo_cli_open(conn_, c.path, c.flags), nullptr);
        EXPECT_EQ(sent(), before);
        EXPECT_EQ(err_.code, c.want_code);
        EXPECT_STREQ(kpmo_cli_get_last_error(conn_), c.want_msg);
    }
    snprintf(conn_->server_version, sizeof(conn_->server_version), "%s", real_ver.c_str());
    kpmo_cli_file_t *f = open("g");
    ASSERT_NE(f, nullptr);
    snprintf(conn_->server_version, sizeof(conn_->server_version), "1.5.1.0");
    const u64 before = sent();
    EXPECT_EQ(kpmo_cli_pwritex(f, 0, 10, 0), -1);
    EXPECT_EQ(sent(), before);
    EXPECT_EQ(err_.code, -12);
    snprintf(conn_->server_version, sizeof(conn_->server_version), "%s", real_ver.c_str());
    EXPECT_EQ(kpmo_cli_close(f), 0);

    // A one-name list opens that name.
    const std::string list = path + std::string(1, '\0');
    f = kpmo_cli_open(conn_, list.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
    ASSERT_NE(f, nullptr) << kpmo_cli_get_last_error(conn_);
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// Pattern writes through the pattern command of servers before 1.6.2.
TEST_F(CliFile, PatternWrite)
{
    connect();
    kpmo_cli_file_t *f = open("pat");
    ASSERT_NE(f, nullptr);
    snprintf(conn_->server_version, sizeof(conn_->server_version), "1.6.1.0");
    const u64 before = sent();
    EXPECT_EQ(kpmo_cli_pwritex_init(f, 0xAB, 4096), 0);
    EXPECT_EQ(sent(), before) << "nothing to prepare on such a server";
    ASSERT_EQ(kpmo_cli_pwritex(f, 0xAB, 5000, 100), 5000) << kpmo_cli_get_last_error(conn_);
    EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_PWRITX);
    const std::string disk = kp_test::read_file(dir_ / "pat");
    ASSERT_EQ(disk.size(), 5100u);
    EXPECT_EQ(disk.substr(0, 100), std::string(100, '\0'));
    EXPECT_EQ(disk.substr(100), std::string(5000, '\xAB'));
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// Newer servers take the pattern first and then the offset and length
// through ioctl2; the answer is the decimal count written.
TEST_F(CliFile, PatternWriteThroughIoctl2)
{
    g_ioctl2_texts.clear();
    serve(sd_ns_op_t{10108, "pwritex_init", SD_NS_IOCTL2, SD_RIGHT_NONE, stand_in_pwritex});
    serve(sd_ns_op_t{10109, "pwritex", SD_NS_IOCTL2, SD_RIGHT_NONE, stand_in_pwritex});
    connect();
    kpmo_cli_file_t *f = open("px");
    ASSERT_NE(f, nullptr);
    g_pwritex_answer = "";
    ASSERT_EQ(kpmo_cli_pwritex_init(f, 0xAB, 4096), 0) << kpmo_cli_get_last_error(conn_);
    ASSERT_EQ(g_ioctl2_texts.size(), 1u);
    char fd_hex[32];
    snprintf(fd_hex, sizeof(fd_hex), "%llx", (unsigned long long)f->fd);
    EXPECT_EQ(g_ioctl2_texts[0], std::string(fd_hex) + "\t171\t4096");

    struct Case {
        const char *answer;
        i64 want;
    };
    const Case cases[] = {{"5000", 5000}, {"4096", 4096}, {"", -1}, {"abc", -1}, {"5001", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        g_ioctl2_texts.clear();
        g_pwritex_answer = c.answer;
        EXPECT_EQ(kpmo_cli_pwritex(f, 0xAB, 5000, 100), c.want);
        EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_IOCTL2);
        ASSERT_EQ(g_ioctl2_texts.size(), 1u);
        EXPECT_EQ(g_ioctl2_texts[0], "100\t5000");
    }
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// On a Windows server the first read sets the server's read time-out a
// second below the client's and the first write its write time-out; a
// failed read time-out fails the read, a failed write time-out does not.
// A server without the time-outs.
int refused_timeout(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, SD_UNSUPPORTED_TEXT);
    return -1;
}

TEST_F(CliFile, WindowsServerTimeouts)
{
    serve(sd_ns_op_t{10100, "set_read_timeout", SD_NS_IOCTL, SD_RIGHT_NONE, refused_timeout});
    serve(sd_ns_op_t{10105, "set_write_timeout", SD_NS_IOCTL, SD_RIGHT_NONE, refused_timeout});
    connect();
    conn_->windows_server = 1;
    conn_->read_timeout_ms = 15000;
    conn_->write_timeout_ms = 8000;
    kpmo_cli_file_t *f = open("w");
    ASSERT_NE(f, nullptr);
    // The server answers these sub-codes as unsupported.
    char b[4] = {};
    u64 before = sent();
    EXPECT_EQ(kpmo_cli_pread(f, b, 4, 0), -1);
    EXPECT_EQ(sent() - before, 1u) << "the time-out only, no read";
    EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_IOCTL);
    before = sent();
    EXPECT_EQ(kpmo_cli_pwrite(f, "abcd", 4, 0), 4);
    EXPECT_EQ(sent() - before, 2u);
    before = sent();
    EXPECT_EQ(kpmo_cli_pwrite(f, "efgh", 4, 4), 4);
    EXPECT_EQ(sent() - before, 1u) << "the write time-out is sent once";
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// With a server that takes them: the texts, each sent once.
TEST_F(CliFile, WindowsServerTimeoutTexts)
{
    g_ioctls.clear();
    serve(sd_cmd_t{&sd_proto_IOCTL, 0, SD_RIGHT_NONE, stand_in_ioctl});
    connect();
    conn_->windows_server = 1;
    conn_->read_timeout_ms = 15000;
    conn_->write_timeout_ms = 8000;
    kpmo_cli_file_t *f = open("w");
    char b[4] = {};
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kpmo_cli_pwrite(f, "ijkl", 4, 0), 4);
    ASSERT_EQ(kpmo_cli_pwrite(f, "mnop", 4, 4), 4);
    ASSERT_EQ(kpmo_cli_pread(f, b, 4, 0), 4);
    ASSERT_EQ(kpmo_cli_pread(f, b, 4, 4), 4);
    EXPECT_EQ(std::string(b, 4), "mnop");
    const std::vector<std::pair<u32, std::string>> want = {{10105, "8000"}, {10100, "14000"}};
    EXPECT_EQ(g_ioctls, want);
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

// A close frees the handle whatever the server says.
TEST_F(CliFile, CloseAlwaysFrees)
{
    connect();
    const u32 files = conn_->files.count;
    kpmo_cli_file_t *f = open("c");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(conn_->files.count, files + 1);
    f->fd = 0x7777777; // a descriptor the server does not know
    EXPECT_EQ(kpmo_cli_close(f), -1);
    EXPECT_EQ(conn_->files.count, files);

    f = open("c");
    ASSERT_NE(f, nullptr);
    os_file_attr_t attr{};
    attr.type = 1;
    attr.mode = 0644;
    attr.mode2 = 0x20;
    attr.ctime = 0x5f000000;
    attr.mtime = 0x5f000001;
    attr.atime = 0x5f000002;
    attr.uid = 1000;
    attr.gid = 100;
    char text[128];
    ASSERT_GT(cli_file_stat_fmt(&attr, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "1\t1a4\t20\t5f000000\t5f000001\t5f000002\t1000\t100");
    EXPECT_EQ(cli_file_stat_fmt(&attr, text, 10), -1) << "a text that does not fit";
    const u64 before = sent();
    (void)kpmo_cli_close2(f, &attr); // its answer is the server ioctl's
    EXPECT_EQ(sent() - before, 1u);
    EXPECT_EQ(conn_->last_cmd, (u32)SD_CMD_IOCTL);
    EXPECT_EQ(conn_->files.count, files);
}

} // namespace
