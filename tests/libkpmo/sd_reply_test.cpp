// What a reply carries: only bytes its handler wrote. Every row of every
// command table (the commands, and each ioctl and ioctl2 operation) is
// asked with a large room on a session whose reply memory was filled with
// a marker first, so a reply that sends room nobody filled shows it.
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_server.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/wire/sd_codes.h"
#include "libkpmo/wire/sd_frame.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_fault.h"
#include "support/loopback.h"

namespace
{

constexpr u32 k_asked = 256u << 10;    // the room every request asks for
constexpr u32 k_poisoned = 512u << 10; // reply memory filled with the marker
// Stand-in sub-codes: fill the session's reply memory; mark a row's end.
constexpr u32 POISON = 19990, END = 19991;
constexpr char k_marker[] = "\xa5UNFILLED-REPLY\x5a";
constexpr size_t k_marker_len = sizeof(k_marker) - 1;

void fill(void *p, size_t n)
{
    u8 *b = static_cast<u8 *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = (u8)k_marker[i % k_marker_len];
}

// 8 bytes of the marker's pattern in a row, at any phase.
bool poisoned(std::string_view bytes)
{
    const std::string twice = std::string(k_marker) + k_marker;
    for (size_t phase = 0; phase < k_marker_len; phase++)
        if (bytes.find(std::string_view(twice).substr(phase, 8)) != std::string_view::npos)
            return true;
    return false;
}

// The memory a session's replies are made in: the answer buffer of ioctl2
// and of packed reads (the compressor's scratch), the reply and the fields
// staged for it. Asked with no room, so no answer buffer is in use.
int poison(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    void *s = zcomp_alloc_align_pagesize(&ctx->zc, k_poisoned);
    if (s == nullptr)
        return VERR_NO_MEMORY;
    fill(s, k_poisoned);
    for (blob_buf_t *b : {&ctx->reply, &ctx->fields}) {
        if (b->buflen < k_poisoned && !blob_buf_grow(b, (int)(k_poisoned - b->buflen)))
            return VERR_NO_MEMORY;
        fill(b->buf, b->buflen);
        blob_buf_init(b, BLOBMSG_TYPE_TABLE);
    }
    return 0;
}

const char k_end_text[] = "end of the row";

int end_of_row(sd_ctx_t *, const sd_ns_in_t *, sd_ns_out_t *out)
{
    return sd_ioctl2_text(out, "%s", k_end_text);
}

// The registry's operations, each served through a wrapper that notes the
// length its operation reported.
constexpr size_t k_wrap_max = 256;
std::vector<sd_ns_op_t> g_real;
std::mutex g_mu;
bool g_called = false;
u32 g_reported = 0;

template <size_t I> int wrap(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    const int r = g_real[I].fn(ctx, in, out);
    std::lock_guard<std::mutex> g(g_mu);
    g_called = true;
    g_reported = out->len;
    return r;
}

template <size_t... I> constexpr auto wrappers(std::index_sequence<I...>)
{
    return std::array<sd_ioctl2_fn, sizeof...(I)>{wrap<I>...};
}
constexpr auto k_wraps = wrappers(std::make_index_sequence<k_wrap_max>());

// A request field: its type and its bytes as they travel.
struct field_t {
    std::string name;
    int type;
    std::string bytes;
};

field_t i32f(const std::string &name, i32 v)
{
    u8 b[4];
    pl_put_be32(b, (u32)v);
    return {name, BLOBMSG_TYPE_INT32, std::string(reinterpret_cast<char *>(b), 4)};
}

field_t i64f(const std::string &name, i64 v)
{
    u8 b[8];
    pl_put_be64(b, (u64)v);
    return {name, BLOBMSG_TYPE_INT64, std::string(reinterpret_cast<char *>(b), 8)};
}

field_t strf(const std::string &name, const std::string &v)
{
    return {name, BLOBMSG_TYPE_STRING, v + std::string(1, '\0')};
}

field_t binf(const std::string &name, const std::string &v)
{
    return {name, BLOBMSG_TYPE_BINARY, v};
}

std::string text(const std::string &s)
{
    return s + std::string(1, '\0');
}

// One frame the server sent: its bytes, and its fields when it is a reply.
struct frame_t {
    std::string raw;
    bool reply = false;
    std::map<std::string, std::string> fields;
    std::map<std::string, int> types;
};

// A client of raw frames.
class peer_t
{
  public:
    explicit peer_t(int port) : fd_(kp_test::loopback_connect(port, 60000)) {}
    ~peer_t()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send_req(u32 cmd, const std::vector<field_t> &fields)
    {
        blob_buf_t b{};
        bool ok = blob_buf_init(&b, BLOBMSG_TYPE_TABLE) == 0;
        for (const field_t &f : fields)
            ok = ok && blobmsg_add_field(&b, f.type, f.name.c_str(), f.bytes.data(),
                                         (u32)f.bytes.size()) == 0;
        std::string out;
        if (ok) {
            const u32 word = pl_get_be32(b.buf);
            u8 head[KPMO_FRAME_HEAD_LEN];
            kpmo_frame_head_put(head, KPMO_VER_REQUEST, (u8)cmd, word);
            out.assign(reinterpret_cast<char *>(head), sizeof head);
            out.append(static_cast<const char *>(b.buf) + 4, kpmo_frame_root_len(word) - 4);
        }
        blob_buf_free(&b);
        return ok && ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size();
    }

    // The next frame; bytes that are no frame are read to the connection's
    // end. false once nothing more comes.
    bool recv_frame(frame_t *f)
    {
        *f = frame_t{};
        std::string head;
        if (!read_n(8, &head)) {
            f->raw = head;
            return !head.empty();
        }
        if (head[0] != 'K' || head[1] != 'P') {
            f->raw = head + rest();
            return true;
        }
        const u32 word = pl_get_be32(head.data() + 4);
        std::string body;
        if (!read_n(kpmo_frame_root_len(word) - 4, &body))
            return false;
        f->raw = head + body;
        f->reply = true;
        std::string root = head.substr(4) + body;
        const auto *r = reinterpret_cast<const blob_attr_t *>(root.data());
        const u8 *p = static_cast<const u8 *>(blob_data(r));
        const u8 *end = p + blob_len(r);
        while (p < end) {
            const auto *a = reinterpret_cast<const blob_attr_t *>(p);
            f->fields[blobmsg_name(a)] =
                std::string(static_cast<const char *>(blobmsg_data(a)), blobmsg_data_len(a));
            f->types[blobmsg_name(a)] = blobmsg_type(a);
            p += blob_pad_len(a);
        }
        return true;
    }

    // One request and its reply.
    bool call(u32 cmd, const std::vector<field_t> &fields, frame_t *f)
    {
        return send_req(cmd, fields) && recv_frame(f) && f->reply;
    }

  private:
    bool read_n(size_t n, std::string *out)
    {
        while (out->size() < n) {
            char buf[65536];
            const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
            if (r <= 0)
                return false;
            out->append(buf, (size_t)r);
        }
        return true;
    }
    std::string rest()
    {
        std::string all;
        char buf[4096];
        ssize_t r;
        while ((r = ::recv(fd_, buf, sizeof buf, 0)) > 0)
            all.append(buf, (size_t)r);
        return all;
    }
    int fd_;
};

i32 status_of(const frame_t &f)
{
    auto it = f.fields.find("errno");
    return it != f.fields.end() && it->second.size() == 4 ? (i32)pl_get_be32(it->second.data())
                                                          : -9999;
}

std::vector<field_t> ioctl2_req(u64 fd, u32 code, const std::string &data, u32 olen)
{
    return {i64f("fd", (i64)fd), i32f("cmd", (i32)code), binf("data", data),
            i32f("olen", (i32)olen)};
}

std::vector<field_t> ioctl_req(u64 fd, u32 code, const std::string &data, u32 len)
{
    return {i64f("fd", (i64)fd), i32f("cmd", (i32)code), i32f("len", (i32)len), binf("data", data)};
}

class Replies : public kp_test::CliServerTest
{
  protected:
    Replies() : CliServerTest("replies") {}

    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(kp_test::write_file(dir_ / "f.bin", std::string(300000, 'f')));
        ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
        ASSERT_TRUE(kp_test::write_file(dir_ / "d/e.txt", "entry"));
        ASSERT_EQ(symlink("e.txt", (dir_ / "d/l").c_str()), 0);
        // Where the file system keeps none, the request fails as it may.
        (void)setxattr((dir_ / "f.bin").c_str(), "user.kp_test", "value", 5, 0);
    }

    // The stand-ins every test serves, then the server.
    void start()
    {
        for (u32 code : {POISON, END})
            ASSERT_EQ(sd_ns_find(code, SD_NS_IOCTL2), nullptr) << code << " is a real row";
        serve(sd_ns_op_t{POISON, "poison", SD_NS_IOCTL2, SD_RIGHT_NONE, poison});
        serve(sd_ns_op_t{END, "end_of_row", SD_NS_IOCTL2, SD_RIGHT_NONE, end_of_row});
        start_server();
    }

    // A logged-in connection with the file and the folder open: fd_ and dfd_.
    std::unique_ptr<peer_t> session()
    {
        auto p = std::make_unique<peer_t>(port());
        frame_t f;
        if (!p->ok() ||
            !p->call(SD_CMD_INIT,
                     {strf("user", kp_test::k_cli_user), strf("passwd", kp_test::k_cli_pw)}, &f) ||
            status_of(f) != 0) {
            ADD_FAILURE() << "no login";
            return nullptr;
        }
        if (!p->call(SD_CMD_OPEN2,
                     {strf("path", dir_ / "f.bin"), i32f("flag", 2), i32f("mode", 0644)}, &f) ||
            status_of(f) != 0) {
            ADD_FAILURE() << "no file";
            return nullptr;
        }
        fd_ = pl_get_be64(f.fields["fd"].data());
        if (!p->call(SD_CMD_OPENDIR, {strf("path", dir_ / "d"), strf("pattern", "")}, &f) ||
            status_of(f) != 0) {
            ADD_FAILURE() << "no folder";
            return nullptr;
        }
        dfd_ = pl_get_be64(f.fields["fd"].data());
        return p;
    }

    // Fills the session's reply memory, sends the request, and reads what
    // came for it: the frames before the end marker's reply.
    std::vector<frame_t> poisoned_call(peer_t &p, u32 cmd, const std::vector<field_t> &req)
    {
        frame_t f;
        EXPECT_TRUE(p.call(SD_CMD_IOCTL2, ioctl2_req(0, POISON, "", 0), &f));
        EXPECT_EQ(status_of(f), 0);
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_called = false;
            g_reported = 0;
        }
        std::vector<frame_t> got;
        EXPECT_TRUE(p.send_req(cmd, req));
        // The end marker finds a request that answered nothing; a request
        // that ended the session leaves it unanswered.
        p.send_req(SD_CMD_IOCTL2, ioctl2_req(0, END, "", 64));
        while (p.recv_frame(&f)) {
            const auto data = f.fields.find("data");
            if (f.reply && data != f.fields.end() && data->second == text(k_end_text))
                break;
            got.push_back(f);
        }
        return got;
    }

    // The setup requests and the data of the requests whose answer needs a
    // state first; the others get the file's path.
    struct recipe_t {
        std::vector<std::pair<u32, std::string>> setup;
        std::string data;
        bool dir = false;
        u32 enc = SD_NS_IOCTL2;
    };
    std::map<u32, recipe_t> recipes() const
    {
        char fd[32];
        snprintf(fd, sizeof fd, "%llx", (unsigned long long)fd_);
        const std::string file = dir_ / "f.bin", dir = dir_ / "d", f(fd);
        const std::string hash = f + "\t1\t4096\t1";
        u8 chain[16];
        pl_put_le64(chain, 0);
        pl_put_le32(chain + 8, 0);
        pl_put_le32(chain + 12, 100);
        return {
            {KPMO_IOCTL2_HASH_CAL, {{{KPMO_IOCTL2_HASH_INIT, hash}}, text("0\t100")}},
            {KPMO_IOCTL2_HASH_GET,
             {{{KPMO_IOCTL2_HASH_INIT, hash}, {KPMO_IOCTL2_HASH_CAL, "0\t100"}}, text("1")}},
            {KPMO_IOCTL2_HASH_BLOCKS,
             {{{KPMO_IOCTL2_HASH_INIT, f + "\t4\t4096\t0"}, {KPMO_IOCTL2_HASH_CAL, "0\t8192"}},
              text("")}},
            {KPMO_IOCTL2_HASH_TYPES, {{}, text("")}},
            {KPMO_IOCTL2_BCOUNT_CAL,
             {{{KPMO_IOCTL2_BCOUNT_INIT, f + "\t0\t0\t0"}}, text("0\t100")}},
            {KPMO_IOCTL2_PWRITEX, {{{KPMO_IOCTL2_PWRITEX_INIT, f + "\t0\t4096"}}, text("0\t100")}},
            {KPMO_IOCTL2_CHAIN_READ, {{}, std::string(reinterpret_cast<char *>(chain), 16)}},
            {KPMO_IOCTL2_RSYNC_SIG_READ,
             {{{KPMO_IOCTL2_RSYNC_INIT, "8\t2048"}, {KPMO_IOCTL2_RSYNC_SIG_OPEN, file + "\t2048"}},
              text("")}},
            {KPMO_IOCTL2_RDIR_READ_DLIST,
             {{{KPMO_IOCTL2_RDIR_OPEN, dir + "\t0\t20000\t\t\t\t\t\t\t-1"}}, text("")}},
            {KPMO_IOCTL2_MFILE_GET_RET,
             {{{KPMO_IOCTL2_MFILE_OPEN, "65536\t3000"},
               {KPMO_IOCTL2_MFILE_READ, dir + "\te.txt\\t100"}},
              text("")}},
            {KPMO_IOCTL2_LDIRENT, {{}, text(file + "\t0")}},
            {KPMO_IOCTL2_CDIR, {{}, text("/\t" + dir)}},
            {KPMO_IOCTL2_REALPATH, {{}, text("/\t" + file)}},
            {KPMO_IOCTL2_UMASK, {{}, text("22")}},
            {KPMO_IOCTL2_VAR_GET, {{}, text("uid\troot")}},
            {KPMO_IOCTL2_SMART, {{}, text("")}},
            {KPMO_IOCTL2_TELLDIR, {{}, text(""), true}},
            {KPMO_IOCTL2_SEEKDIR, {{}, text("0"), true}},
            {KPMO_IOCTL2_READLINK, {{}, text(dir + "/l")}},
            {KPMO_IOCTL2_LGETXATTR, {{}, text(file + "\tuser.kp_test")}},
            // Refused to this user: the refusal comes in the shell's own frames.
            {KPMO_IOCTL_SHELL, {{}, text("u\tx\t/bin/sh\t/\t0\techo"), false, SD_NS_IOCTL}},
        };
    }

    u64 fd_ = 0, dfd_ = 0;
};

// The fields of a command row's request: the session's folder or file
// (handle and path) as the command's name says, the large room wherever a
// length is asked, and the login's own values.
std::vector<field_t> fields_of(const sd_cmd_t &row, u64 fd, u64 dfd, const std::string &file,
                               const std::string &dir)
{
    const bool on_dir = strstr(row.proto->name, "dir") != nullptr;
    const std::string path = on_dir ? dir : file;
    std::vector<field_t> out;
    const sd_schema_t &q = row.proto->req;
    for (u32 i = 0; i < q.n; i++) {
        const std::string name = q.rows[i].name;
        switch (q.rows[i].type) {
        case BLOBMSG_TYPE_INT64:
            out.push_back(i64f(name, name == "fd"    ? (i64)(on_dir ? dfd : fd)
                                     : name == "len" ? (i64)k_asked
                                                     : 0));
            break;
        case BLOBMSG_TYPE_INT32:
            out.push_back(i32f(name, name == "len" || name == "olen" ? (i32)k_asked
                                     : name == "ver"                 ? 1
                                                                     : 0));
            break;
        case BLOBMSG_TYPE_STRING:
            out.push_back(strf(name, name == "path"     ? path
                                     : name == "user"   ? kp_test::k_cli_user
                                     : name == "passwd" ? kp_test::k_cli_pw
                                     : name == "name"   ? "user.kp_test"
                                                        : ""));
            break;
        default:
            out.push_back(binf(name, std::string(k_asked, 'w')));
            break;
        }
    }
    return out;
}

// What came for a request: no marker, and an answer as long as its handler
// said.
void expect_filled(const std::string &what, const std::vector<frame_t> &got, bool ioctl2)
{
    for (const frame_t &f : got) {
        EXPECT_FALSE(poisoned(f.raw)) << what << ": a reply carries bytes nobody wrote";
        if (!f.reply)
            continue;
        auto data = f.fields.find("data");
        auto len = f.fields.find("len");
        if (ioctl2) {
            ASSERT_NE(data, f.fields.end()) << what;
            std::lock_guard<std::mutex> g(g_mu);
            EXPECT_EQ(data->second.size(), g_called ? g_reported : 0u)
                << what << ": not the length the operation reported";
            EXPECT_LE(data->second.size(), k_asked) << what;
        } else if (data != f.fields.end() && len != f.fields.end() &&
                   f.types.at("len") == BLOBMSG_TYPE_INT32) {
            // Plain data: the data are the length the handler put in "len".
            const i32 n = (i32)pl_get_be32(len->second.data());
            EXPECT_EQ((i64)data->second.size(), std::max<i64>(n, 0)) << what;
        }
    }
}

TEST_F(Replies, NoRowOfAnyTableSendsRoomItDidNotFill)
{
    u32 nops = 0;
    const sd_ns_slice_t *const *ops = sd_server_ops(&nops);
    g_real.clear();
    for (u32 i = 0; i < nops; i++)
        for (u32 j = 0; j < ops[i]->n; j++)
            g_real.push_back(ops[i]->rows[j]);
    ASSERT_LE(g_real.size(), k_wrap_max);
    for (size_t i = 0; i < g_real.size(); i++) {
        sd_ns_op_t w = g_real[i];
        w.fn = k_wraps[i];
        serve(w);
    }
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string file = dir_ / "f.bin";

    // The commands (the ioctl and ioctl2 rows among them, with sub-code 0).
    const sd_cmd_table_t *t = sd_server_table();
    u32 rows = 0;
    for (u32 i = 0; i < t->n; i++) {
        for (u32 j = 0; j < t->slices[i]->n; j++) {
            const sd_cmd_t &row = t->slices[i]->rows[j];
            SCOPED_TRACE(row.proto->name);
            ASSERT_TRUE(kp_test::write_file(file, std::string(300000, 'f')));
            auto p = session();
            ASSERT_NE(p, nullptr);
            frame_t f;
            ASSERT_TRUE(p->call(SD_CMD_IOCTL, ioctl_req(0, KPMO_IOCTL_PACK, text("none"), 0), &f));
            const auto got =
                poisoned_call(*p, row.proto->code, fields_of(row, fd_, dfd_, file, dir_ / "d"));
            expect_filled(row.proto->name, got, false);
            rows++;
        }
    }
    EXPECT_GE(rows, 36u);

    // Every operation, through each command that reaches it.
    for (const sd_ns_op_t &op : g_real) {
        for (u32 enc : {(u32)SD_NS_IOCTL, (u32)SD_NS_IOCTL2}) {
            if ((op.flags & enc) == 0)
                continue;
            const std::string what = std::string(enc == SD_NS_IOCTL ? "ioctl " : "ioctl2 ") +
                                     std::to_string(op.code) + " " + op.name;
            SCOPED_TRACE(what);
            ASSERT_TRUE(kp_test::write_file(file, std::string(300000, 'f')));
            auto p = session();
            ASSERT_NE(p, nullptr);
            const auto all = recipes();
            const auto it = all.find(op.code);
            const recipe_t r =
                it != all.end() && it->second.enc == enc ? it->second : recipe_t{{}, text(file)};
            for (const auto &[code, data] : r.setup) {
                frame_t f;
                ASSERT_TRUE(p->call(SD_CMD_IOCTL2, ioctl2_req(fd_, code, text(data), k_asked), &f));
                ASSERT_EQ(status_of(f), 0) << "setup " << code << ": " << f.fields["errno_str"];
            }
            const u64 fd = r.dir ? dfd_ : fd_;
            const auto got =
                enc == SD_NS_IOCTL
                    ? poisoned_call(*p, SD_CMD_IOCTL, ioctl_req(fd, op.code, r.data, k_asked))
                    : poisoned_call(*p, SD_CMD_IOCTL2, ioctl2_req(fd, op.code, r.data, k_asked));
            expect_filled(what, got, enc == SD_NS_IOCTL2);
        }
    }
}

// The marker reaches a reply whose operation counts room it never wrote:
// what the test above looks for would show.
int counts_all(sd_ctx_t *, const sd_ns_in_t *, sd_ns_out_t *out)
{
    sd_ns_wrote(out, out->cap);
    return 0;
}

// Writes its whole room and counts nothing: nothing goes out.
int counts_none(sd_ctx_t *, const sd_ns_in_t *, sd_ns_out_t *out)
{
    if (out->buf != nullptr)
        memset(out->buf, 'x', out->cap);
    return 0;
}

// A read that reserves its data field and commits no length: in the reply
// itself ("len" 1) or among the fields staged for it ("len" 0).
int reserves_only(sd_ctx_t *ctx, sd_req_t *req)
{
    void *data = nullptr;
    if (blobmsg_get_i32(req->tb[1]) == 1 && sd_reply_status(ctx, req, 0) != 0)
        return SD_REPLY_NONE;
    if (sd_reply_i32(ctx, "len", 0) != 0 || sd_reply_i32(ctx, "flags", 0) != 0 ||
        sd_reply_bin(ctx, "data", k_asked, &data) == nullptr)
        return SD_REPLY_NONE;
    return 0;
}

constexpr u32 COUNTS_ALL = 19992, COUNTS_NONE = 19993;

TEST_F(Replies, AnAnswerIsWhatItsHandlerCounted)
{
    serve(sd_ns_op_t{COUNTS_ALL, "counts_all", SD_NS_IOCTL2, SD_RIGHT_NONE, counts_all});
    serve(sd_ns_op_t{COUNTS_NONE, "counts_none", SD_NS_IOCTL2, SD_RIGHT_NONE, counts_none});
    serve(sd_cmd_t{&sd_proto_READ, 0, SD_RIGHT_NONE, reserves_only});
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto p = session();
    ASSERT_NE(p, nullptr);

    auto got = poisoned_call(*p, SD_CMD_IOCTL2, ioctl2_req(0, COUNTS_ALL, "", k_asked));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields["data"].size(), k_asked);
    EXPECT_TRUE(poisoned(got[0].fields["data"])) << "the memory was filled with the marker";

    got = poisoned_call(*p, SD_CMD_IOCTL2, ioctl2_req(0, COUNTS_NONE, "", k_asked));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(status_of(got[0]), 0);
    EXPECT_EQ(got[0].fields["data"].size(), 0u);

    for (i32 direct : {0, 1}) {
        got = poisoned_call(*p, SD_CMD_READ, {i64f("fd", (i64)fd_), i32f("len", direct)});
        ASSERT_EQ(got.size(), 1u) << direct;
        EXPECT_EQ(status_of(got[0]), 0) << direct;
        EXPECT_EQ(got[0].fields["data"].size(), 0u) << direct;
        EXPECT_FALSE(poisoned(got[0].raw)) << direct;
    }
}

// An operation whose allocation throws, as a std container's does when
// memory runs out.
int throws(sd_ctx_t *, const sd_ns_in_t *, sd_ns_out_t *)
{
    throw std::bad_alloc();
}

constexpr u32 THROWS = 19994;

// A request whose memory runs out is answered "no memory" with the row's
// fields, whatever part failed; the session then goes on. The faults are
// armed for the session threads alone, after the login.
TEST_F(Replies, ARequestThatRunsOutOfMemoryIsAnsweredSoAndTheSessionGoesOn)
{
#if !KP_FAULTS
    GTEST_SKIP() << "built without fault points";
#else
    serve(sd_ns_op_t{THROWS, "throws", SD_NS_IOCTL2, SD_RIGHT_NONE, throws});
    start();
    ASSERT_FALSE(HasFatalFailure());
    constexpr u32 k_big = 4u << 20;
    const std::string fresh = dir_ / "fresh";
    struct row_t {
        const char *what;
        const char *fault; // armed just before the request, disarmed after its reply
        u32 cmd;
        std::vector<field_t> req;
        const char *field; // a field of the row's reply, empty
        std::string empty;
    };
    const std::string big = "alloc:1:" + std::to_string(k_big) + ":kpp_cli";
    const std::string olen = "alloc:1:" + std::to_string(SD_IOCTL2_OLEN_MAX) + ":kpp_cli";
    const row_t rows[] = {
        {"the name handling of an open",
         "nothrow:1000:0:kpp_cli",
         SD_CMD_OPEN2,
         {strf("path", fresh), i32f("flag", 2 | 4), i32f("mode", 0644)},
         "fd",
         std::string(8, '\0')},
        {"the reply of a read",
         big.c_str(),
         SD_CMD_PREAD,
         {i64f("fd", 0), i32f("len", (i32)k_big), i64f("offset", 0)},
         "data",
         ""},
        {"the answer buffer of an operation", olen.c_str(), SD_CMD_IOCTL2,
         ioctl2_req(0, END, "", SD_IOCTL2_OLEN_MAX), "data", ""},
        {"an allocation that throws", "", SD_CMD_IOCTL2, ioctl2_req(0, THROWS, "", 64), "data", ""},
        {"the text of the server's information",
         "nothrow:1000:0:kpp_cli",
         SD_CMD_INFO,
         {},
         "info",
         text("")},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        auto p = session();
        ASSERT_NE(p, nullptr);
        std::vector<field_t> req = r.req;
        for (field_t &f : req)
            if (f.name == "fd" && r.cmd == SD_CMD_PREAD)
                f = i64f("fd", (i64)fd_);
        ASSERT_EQ(pl_fault_arm(r.fault), 0);
        frame_t f;
        const bool answered = p->call(r.cmd, req, &f);
        pl_fault_arm("");
        ASSERT_TRUE(answered) << "no reply";
        EXPECT_EQ(status_of(f), VERR_NO_MEMORY);
        EXPECT_EQ(f.fields["errno_str"], text("Memory allocation failed."));
        EXPECT_EQ(f.fields[r.field], r.empty);
        // The session goes on: the next request is answered.
        ASSERT_TRUE(p->call(SD_CMD_IOCTL2, ioctl2_req(0, END, "", 64), &f));
        EXPECT_EQ(status_of(f), 0);
        EXPECT_EQ(f.fields["data"], text(k_end_text));
    }
    struct stat st;
    EXPECT_NE(stat(fresh.c_str(), &st), 0) << "the refused open made its file";
#endif
}

} // namespace
