#include "libpal/tframe/file_chain.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libpal/hash/mem_diff.h"

namespace
{

using Bytes = std::vector<u8>;

struct Range {
    i32 disp;
    u32 len;
};

void put32(Bytes &b, u32 v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<u8>(v >> (8 * i)));
}

void put64(Bytes &b, u64 v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<u8>(v >> (8 * i)));
}

Bytes read_request(u64 base, const std::vector<Range> &items)
{
    Bytes b;
    put64(b, base);
    for (const Range &r : items) {
        put32(b, static_cast<u32>(r.disp));
        put32(b, r.len);
    }
    return b;
}

// The ops' context: a descriptor and counts of the calls.
struct File {
    int fd = -1;
    int preads = 0;
    int pwrites = 0;
    int errors = 0;
};

int f_pread(void *ctx, void *buf, u32 len, u64 off)
{
    File *f = static_cast<File *>(ctx);
    f->preads++;
    return static_cast<int>(pread(f->fd, buf, len, static_cast<off_t>(off)));
}

int f_pwrite(void *ctx, const void *buf, u32 len, u64 off)
{
    File *f = static_cast<File *>(ctx);
    f->pwrites++;
    return static_cast<int>(pwrite(f->fd, buf, len, static_cast<off_t>(off)));
}

void f_error(void *ctx, verror_t *err)
{
    static_cast<File *>(ctx)->errors++;
    VERROR_SET(err, VERR_READ_ERROR, "io failed");
}

const file_chain_ops_t kOps = {f_pread, f_pwrite, f_error};

class FileChainTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        path = dir / "data";
        content.resize(kSize);
        for (size_t i = 0; i < kSize; ++i)
            content[i] = static_cast<u8>((i * 7 + i / 251) & 0xFF);
        f.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(f.fd, 0);
        ASSERT_EQ(write(f.fd, content.data(), content.size()), static_cast<ssize_t>(kSize));
    }
    void TearDown() override
    {
        if (f.fd >= 0)
            close(f.fd);
    }
    // What the test itself reads at off (at most len bytes).
    Bytes own_read(u64 off, u32 len)
    {
        Bytes b(len);
        const ssize_t n = pread(f.fd, b.data(), len, static_cast<off_t>(off));
        b.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return b;
    }

    static constexpr size_t kSize = 65536;
    kp_test::TempDir dir{"chain"};
    std::string path;
    Bytes content;
    File f;
};

TEST_F(FileChainTest, GoldenReadRequestAndReply)
{
    // A 256-byte file holding 0..255: base 16, items {-16, 4} and {4, 3}.
    ASSERT_EQ(ftruncate(f.fd, 0), 0);
    Bytes small(256);
    for (int i = 0; i < 256; ++i)
        small[i] = static_cast<u8>(i);
    ASSERT_EQ(pwrite(f.fd, small.data(), 256, 0), 256);
    const Bytes req = {0x10, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF,
                       4,    0, 0, 0, 4, 0, 0, 0, 3,    0,    0,    0};
    EXPECT_EQ(req, read_request(16, {{-16, 4}, {4, 3}}));
    const Bytes want = {4, 0, 0, 0, 0, 1, 2, 3, 3, 0, 0, 0, 20, 21, 22};
    Bytes reply(64, 0xEE);
    const int n = file_chain_cpread_buf(&f, &kOps, req.data(), static_cast<u32>(req.size()),
                                        reply.data(), static_cast<u32>(reply.size()), nullptr);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    reply.resize(static_cast<size_t>(n));
    EXPECT_EQ(reply, want);
}

TEST_F(FileChainTest, GoldenWriteRequestAndReply)
{
    // base 8: "abc" at 8, "hello" at 0.
    const Bytes req = {8,   0,   0,   0,    0,    0,    0,    0, 0, 0, 0, 0,   3,   0,   0,   0,
                       'a', 'b', 'c', 0xF8, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    Bytes results(16, 0xEE);
    const int n = file_chain_cpwrite_buf(&f, &kOps, req.data(), static_cast<u32>(req.size()),
                                         results.data(), static_cast<u32>(results.size()), nullptr);
    ASSERT_EQ(n, 8);
    results.resize(8);
    EXPECT_EQ(results, (Bytes{3, 0, 0, 0, 5, 0, 0, 0}));
    const Bytes got = own_read(0, 11);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string("hello") + char(content[5]) +
                                                       char(content[6]) + char(content[7]) + "abc");
}

TEST_F(FileChainTest, ReadRepliesMatchReadsAtTheSameOffsets)
{
    struct Case {
        const char *name;
        u64 base;
        std::vector<Range> items;
    };
    const std::vector<Case> cases = {
        {"no items", 100, {}},
        {"one item", 0, {{0, 512}}},
        {"before the base", 8192, {{-4096, 4096}}},
        {"scattered and out of order", 30000, {{5000, 10}, {-29000, 300}, {0, 1}, {-3, 7}}},
        {"overlapping ranges", 1000, {{0, 100}, {50, 100}, {0, 100}}},
        {"zero length", 10, {{0, 0}, {5, 5}}},
        {"last item short at the end", 65000, {{0, 100}, {500, 100}}},
        {"short item ends the reply", 65500, {{0, 10}, {30, 100}, {-100, 10}}},
        {"past the end", 70000, {{0, 10}, {0, 10}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes req = read_request(c.base, c.items);
        Bytes reply(1 << 16);
        const int n = file_chain_cpread_buf(&f, &kOps, req.data(), static_cast<u32>(req.size()),
                                            reply.data(), static_cast<u32>(reply.size()), nullptr);
        ASSERT_GE(n, 0);
        // The reply the test expects from its own reads.
        Bytes want;
        for (const Range &r : c.items) {
            const Bytes got = own_read(c.base + static_cast<u64>(static_cast<i64>(r.disp)), r.len);
            put32(want, static_cast<u32>(got.size()));
            want.insert(want.end(), got.begin(), got.end());
            if (got.size() < r.len)
                break;
        }
        reply.resize(static_cast<size_t>(n));
        EXPECT_EQ(reply, want);
    }
}

TEST_F(FileChainTest, WritesLandWhereTheTestsOwnWritesDo)
{
    const std::string expect_path = dir / "expect";
    ASSERT_EQ(system(("cp " + path + " " + expect_path).c_str()), 0);
    File ex;
    ex.fd = open(expect_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(ex.fd, 0);

    const std::vector<std::pair<i32, std::string>> items = {
        {0, "first"}, {-4096, std::string(3000, 'x')}, {70000, "past the end"}, {7, ""}, {2, "ov"}};
    const u64 base = 8192;
    Bytes req;
    put64(req, base);
    for (const auto &[disp, data] : items) {
        put32(req, static_cast<u32>(disp));
        put32(req, static_cast<u32>(data.size()));
        req.insert(req.end(), data.begin(), data.end());
        ASSERT_EQ(pwrite(ex.fd, data.data(), data.size(), static_cast<off_t>(base + disp)),
                  static_cast<ssize_t>(data.size()));
    }
    Bytes results(64);
    const int n = file_chain_cpwrite_buf(&f, &kOps, req.data(), static_cast<u32>(req.size()),
                                         results.data(), static_cast<u32>(results.size()), nullptr);
    ASSERT_EQ(n, static_cast<int>(4 * items.size()));
    Bytes want;
    for (const auto &item : items)
        put32(want, static_cast<u32>(item.second.size()));
    results.resize(static_cast<size_t>(n));
    EXPECT_EQ(results, want);
    close(ex.fd);
    EXPECT_EQ(kp_test::sh_out("cmp " + path + " " + expect_path + " && echo same"), "same");
}

TEST_F(FileChainTest, SizeOnlyServingReservesZeroedSpace)
{
    const Bytes req = read_request(0, {{0, 3}, {9, 2}});
    Bytes reply(32, 0xEE);
    const int n = file_chain_cpread_buf(nullptr, nullptr, req.data(), static_cast<u32>(req.size()),
                                        reply.data(), static_cast<u32>(reply.size()), nullptr);
    ASSERT_EQ(n, 13);
    reply.resize(13);
    EXPECT_EQ(reply, (Bytes{3, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.preads, 0);
}

TEST_F(FileChainTest, MalformedRequestsAreRefused)
{
    struct Case {
        const char *name;
        bool write;
        Bytes req;
        u32 out_size;
        const char *log;    // at err level, tag pal
        const char *record; // the error record's message
    };
    Bytes past_end;
    put64(past_end, 0);
    put32(past_end, 0);
    put32(past_end, 10); // says 10 data bytes, carries 3
    past_end.insert(past_end.end(), {'a', 'b', 'c'});
    Bytes huge_len;
    put64(huge_len, 0);
    put32(huge_len, 0);
    put32(huge_len, 0xFFFFFFFC); // 4 + this wraps to 0 in 32 bits
    Bytes two_writes;
    put64(two_writes, 0);
    for (int i = 0; i < 2; ++i) {
        put32(two_writes, static_cast<u32>(i));
        put32(two_writes, 1);
        two_writes.push_back('z');
    }
    Bytes remainder = read_request(0, {{0, 4}});
    remainder.insert(remainder.end(), {1, 2, 3, 4});
    const std::vector<Case> cases = {
        {"empty read", false, {}, 64, "lbs=0 <8", "invalid param lbs=0 <8"},
        {"short read head", false, {1, 2, 3, 4, 5, 6, 7}, 64, "lbs=7 <8", "invalid param lbs=7 <8"},
        {"read remainder of 4", false, remainder, 64, "lbs=4 <8", "invalid param lbs=4 <8"},
        {"reply one short", false, read_request(0, {{0, 100}}), 100,
         "len=100 error: Data may be incorrect", "Data may be incorrect"},
        {"length that wraps", false, huge_len, 64, "error: Data may be incorrect",
         "Data may be incorrect"},
        {"empty write", true, {}, 64, "lbs=0 <8", "invalid param lbs=0 <8"},
        {"write data past the end", true, past_end, 64, "past the end of the request",
         "past the end of the request"},
        {"write length that wraps", true, huge_len, 64, "past the end of the request",
         "past the end of the request"},
        {"write results too small", true, two_writes, 7, "len=7 error: Data may be incorrect",
         "Data may be incorrect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        verror_t err{};
        Bytes out(c.out_size, 0xEE);
        const u32 len = static_cast<u32>(c.req.size());
        const int n =
            c.write
                ? file_chain_cpwrite_buf(&f, &kOps, c.req.data(), len, out.data(), c.out_size, &err)
                : file_chain_cpread_buf(&f, &kOps, c.req.data(), len, out.data(), c.out_size, &err);
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.log));
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
        EXPECT_NE(std::string(err.message).find(c.record), std::string::npos) << err.message;
        EXPECT_EQ(f.pwrites, 0); // a refused write request changes nothing
    }
    EXPECT_EQ(own_read(0, kSize), content);
}

TEST_F(FileChainTest, IoErrorsReachTheErrorFunction)
{
    close(f.fd);
    f.fd = -1; // every read and write now fails with EBADF
    verror_t err{};
    const Bytes rreq = read_request(0, {{0, 10}});
    Bytes out(64);
    EXPECT_EQ(file_chain_cpread_buf(&f, &kOps, rreq.data(), static_cast<u32>(rreq.size()),
                                    out.data(), 64, &err),
              -1);
    Bytes wreq;
    put64(wreq, 0);
    put32(wreq, 0);
    put32(wreq, 1);
    wreq.push_back('q');
    EXPECT_EQ(file_chain_cpwrite_buf(&f, &kOps, wreq.data(), static_cast<u32>(wreq.size()),
                                     out.data(), 64, &err),
              -1);
    EXPECT_EQ(f.errors, 2);
    EXPECT_EQ(err.code, VERR_READ_ERROR);
}

// ---- The engine ----

// Loopback: requests are served by the serving side on the same file.
int loop_cpread(void *ctx, const void *req, u32 len, void *reply, u32 size)
{
    return file_chain_cpread_buf(ctx, &kOps, req, len, reply, size, nullptr);
}

int loop_cpwrite(void *ctx, const void *req, u32 len, void *reply, u32 size)
{
    return file_chain_cpwrite_buf(ctx, &kOps, req, len, reply, size, nullptr);
}

struct Job {
    file_chain_opts_t o{};
    int cpreads = 0;
    int singles = 0;
    Job(u32 block_size, bool batch, bool verify = false)
    {
        o.block_size = block_size;
        o.batch_reads = batch;
        o.batch_writes = batch;
        o.verify = verify;
        o.pread = f_pread;
        o.pwrite = f_pwrite;
        o.cpread = loop_cpread;
        o.cpwrite = loop_cpwrite;
        o.error = [](file_chain_opts_t *opts, file_chain_buf_t *) { opts->error_code = -111; };
    }
    ~Job() { file_chain_exit(&o); }
};

std::vector<file_chain_item_t *> items_of(file_chain_buf_t *cb)
{
    std::vector<file_chain_item_t *> v;
    for (u32 i = 0; i < cb->items->count; ++i)
        v.push_back(static_cast<file_chain_item_t *>(cb->items->data[i]));
    return v;
}

TEST_F(FileChainTest, EngineReadsAndWritesRangeListsBatchedOrNot)
{
    const std::vector<Range> ranges = {{0, 100},      {100, 50}, // adjacent: one item of 150
                                       {-4096, 4000},            // alone in a 1 KiB block
                                       {3000, 10},    {2000, 7}, {5000, 900}, {9000, 1}};
    for (u32 bs : {64u, 1024u, 65536u}) {
        for (bool batch : {false, true}) {
            SCOPED_TRACE("block " + std::to_string(bs) + (batch ? " batched" : " single"));
            Job job(bs, batch);
            ASSERT_EQ(file_chain_init(&job.o), 0);
            for (const Range &r : ranges)
                ASSERT_EQ(file_chain_add(&job.o, r.disp, r.len), 0);
            ASSERT_EQ(file_chain_add(&job.o, 0, 0), 0);
            ASSERT_EQ(job.o.rd->items->count, ranges.size() - 1);
            u32 done = 0;
            const u64 base = 10000;
            ASSERT_EQ(file_chain_pread(&f, &job.o, base, &done), 0);
            u32 total = 0;
            u32 prev_len = 0;
            for (file_chain_item_t *it : items_of(job.o.rd)) {
                EXPECT_GE(it->len, prev_len); // smallest first
                prev_len = it->len;
                const Bytes want = own_read(base + it->off, it->len);
                ASSERT_EQ(it->rlen, want.size());
                EXPECT_EQ(Bytes(it->buf, it->buf + it->rlen), want);
                total += it->rlen;
            }
            EXPECT_EQ(done, total);

            // Write what was read into a zeroed copy: the ranges come back equal.
            File out;
            const std::string out_path = dir / "out";
            out.fd = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(out.fd, 0);
            ASSERT_EQ(file_chain_pwrite(&out, &job.o, base, &done), 0);
            EXPECT_EQ(done, total);
            for (file_chain_item_t *it : items_of(job.o.rd)) {
                Bytes b(it->len);
                ASSERT_EQ(pread(out.fd, b.data(), it->len, static_cast<off_t>(base + it->off)),
                          static_cast<ssize_t>(it->len));
                EXPECT_EQ(b, Bytes(it->buf, it->buf + it->len));
                EXPECT_EQ(it->wlen, it->len);
            }
            close(out.fd);
        }
    }
}

TEST_F(FileChainTest, EngineBatchesByBlockSize)
{
    struct Case {
        u32 block_size;
        std::vector<u32> lens; // items at 0, 1000, 2000, ...
        int requests;          // chain requests sent by a read run
        int singles;           // items read on their own
    };
    const std::vector<Case> cases = {
        // 24 reply bytes each: two fit a 64-byte reply.
        {64, {20, 20, 20, 20, 20}, 3, 0},
        // 60 + 4 is the block size: read on its own.
        {64, {60}, 0, 1},
        {64, {59, 10}, 2, 0},
        // Seven item headers fill the 64-byte request before the reply fills.
        {64, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 0},
        {4096, {100, 200, 300}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block_size << " items " << c.lens.size());
        Job job(c.block_size, true);
        static Job *cur;
        cur = &job;
        job.o.cpread = [](void *ctx, const void *req, u32 len, void *reply, u32 size) {
            cur->cpreads++;
            return file_chain_cpread_buf(ctx, &kOps, req, len, reply, size, nullptr);
        };
        job.o.pread = [](void *ctx, void *buf, u32 len, u64 off) {
            cur->singles++;
            return f_pread(ctx, buf, len, off);
        };
        ASSERT_EQ(file_chain_init(&job.o), 0);
        for (size_t i = 0; i < c.lens.size(); ++i)
            ASSERT_EQ(file_chain_add(&job.o, static_cast<i32>(1000 * i), c.lens[i]), 0);
        ASSERT_EQ(file_chain_add(&job.o, 0, 0), 0);
        ASSERT_EQ(file_chain_pread(&f, &job.o, 0, nullptr), 0);
        EXPECT_EQ(job.cpreads, c.requests);
        EXPECT_EQ(job.singles, c.singles);
        for (file_chain_item_t *it : items_of(job.o.rd))
            EXPECT_EQ(Bytes(it->buf, it->buf + it->rlen), own_read(it->off, it->len));
    }
}

TEST_F(FileChainTest, EngineRefusesHostileReplies)
{
    struct Case {
        const char *name;
        Bytes reply;
        const char *log;
    };
    // The run below asks for two items of 4 bytes.
    const std::vector<Case> cases = {
        {"three bytes", {1, 0, 0}, "blen=3 error: Not Enough Data"},
        {"more data than asked",
         {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         "len=8 error: Data may be incorrect or incomplete"},
        {"length past the reply", {4, 0, 0, 0, 1, 2}, "len=4 error: Data may be incorrect"},
        {"too many items",
         {4, 0, 0, 0, 1, 2, 3, 4, 4, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0},
         "idx=2 error: Too much Data"},
        {"trailing bytes", {4, 0, 0, 0, 1, 2, 3, 4, 9, 9}, "blen=2 error: Not Enough Data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Job job(64, true);
        static const Bytes *canned;
        canned = &c.reply;
        job.o.cpread = [](void *, const void *, u32, void *reply, u32 size) {
            if (canned->size() > size)
                return -1;
            memcpy(reply, canned->data(), canned->size());
            return static_cast<int>(canned->size());
        };
        job.o.error = nullptr;
        ASSERT_EQ(file_chain_init(&job.o), 0);
        ASSERT_EQ(file_chain_add(&job.o, 0, 4), 0);
        ASSERT_EQ(file_chain_add(&job.o, 100, 4), 0);
        ASSERT_EQ(file_chain_add(&job.o, 0, 0), 0);
        LogCapture cap;
        EXPECT_EQ(file_chain_pread(&f, &job.o, 0, nullptr), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.log));
    }
}

TEST_F(FileChainTest, EngineVerifyFindsBytesChangedBetweenReads)
{
    Job job(1024, true, true);
    ASSERT_EQ(file_chain_init(&job.o), 0);
    ASSERT_EQ(file_chain_add(&job.o, 0, 300), 0);
    ASSERT_EQ(file_chain_add(&job.o, 2000, 5000), 0);
    ASSERT_EQ(file_chain_add(&job.o, 0, 0), 0);
    ASSERT_EQ(file_chain_pread(&f, &job.o, 100, nullptr), 0);
    // Two bytes change under the job before it reads back.
    const u8 changed[2] = {static_cast<u8>(~content[150]), static_cast<u8>(~content[6000])};
    ASSERT_EQ(pwrite(f.fd, &changed[0], 1, 150), 1);
    ASSERT_EQ(pwrite(f.fd, &changed[1], 1, 6000), 1);
    ASSERT_EQ(file_chain_pread2(&f, &job.o, 100, nullptr), 0);
    mem_diff_t *diff = mem_diff_new(0, -1);
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(file_chain_verify(diff, &job.o), 0);
    EXPECT_EQ(mem_diff_count(diff), 2u);
    mem_diff_free(diff);
}

TEST_F(FileChainTest, EngineDryRunDoesNoIo)
{
    for (bool batch : {false, true}) {
        Job job(64, batch);
        job.o.dry_run = 1;
        job.o.cpread = nullptr;
        ASSERT_EQ(file_chain_init(&job.o), 0);
        ASSERT_EQ(file_chain_add(&job.o, 0, 10), 0);
        ASSERT_EQ(file_chain_add(&job.o, 500, 200), 0);
        ASSERT_EQ(file_chain_add(&job.o, 0, 0), 0);
        u32 done = 0;
        f.preads = 0;
        ASSERT_EQ(file_chain_pread(&f, &job.o, 0, &done), 0);
        EXPECT_EQ(done, 210u);
        EXPECT_EQ(job.o.rd->read_done, 210u);
        EXPECT_EQ(f.preads, 0);
    }
}

TEST_F(FileChainTest, EngineFailedReadReturnsTheJobsErrorCode)
{
    Job job(64, false);
    ASSERT_EQ(file_chain_init(&job.o), 0);
    ASSERT_EQ(file_chain_add(&job.o, 0, 10), 0);
    ASSERT_EQ(file_chain_add(&job.o, 0, 0), 0);
    close(f.fd);
    f.fd = -1;
    EXPECT_EQ(file_chain_pread(&f, &job.o, 0, nullptr), -111);
    EXPECT_STREQ(job.o.rd->err_op, "pread");
}

TEST_F(FileChainTest, EngineRefusesBadBlockSizes)
{
    for (u32 bs : {0u, FILE_CHAIN_BLOCK_MIN - 1, FILE_CHAIN_BLOCK_MAX + 1, 0xFFFFFFFFu}) {
        Job job(bs, true);
        EXPECT_EQ(file_chain_init(&job.o), -1) << bs;
        EXPECT_EQ(job.o.rd, nullptr);
    }
}

} // namespace
