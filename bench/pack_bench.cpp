// Request payloads and their compressor, raced (kp_bench::race) against
// references doing the same work on the same bytes:
//   payload_parse   the schema parse of a read request (fd, len, offset), as a
//                   handler runs it, against a hand-written decoder of the same
//                   attributes with the same checks; ns per request
//   lz4_pack/unpack 1 GiB of mixed data (zeros, text, random) in 64 KiB blocks
//                   through the compression context, against the lz4 command
//                   (lz4 --fast=17 -B4 --no-frame-crc: the same acceleration
//                   and block size, no checksum)
//                   on a file of the same bytes in the page cache, writing to
//                   /dev/null; "size" is the packed/plain ratio of each side.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libpack/blobmsg.h"
#include "libpack/mixed_data.h"
#include "libpack/zcomp.h"

namespace
{

// ---- payload parse ----

struct req_t {
    u64 fd;
    u32 len;
    u64 offset;
};

const blobmsg_policy_t pread_policy[] = {
    {"fd", BLOBMSG_TYPE_INT64},
    {"len", BLOBMSG_TYPE_INT32},
    {"offset", BLOBMSG_TYPE_INT64},
};

bool parse_project(const void *data, u32 len, req_t *r)
{
    blob_attr_t *tb[3];
    if (blobmsg_parse(pread_policy, 3, tb, data, len) != 0)
        return false;
    r->fd = blobmsg_get_u64(tb[0]);
    r->len = blobmsg_get_u32(tb[1]);
    r->offset = blobmsg_get_u64(tb[2]);
    return true;
}

// The three known fields by hand: the same walk and the same checks (bounds,
// name inside the attribute, exact value sizes, first of a name wins), no
// schema table.
bool parse_reference(const void *data, u32 len, req_t *r)
{
    const u8 *p = static_cast<const u8 *>(data);
    unsigned got = 0;
    u32 pos = 0;
    while (len - pos >= 4) {
        const u32 w = pl_get_be32(p + pos);
        const u32 raw = w & 0xFFFFFF, pad = (raw + 3) & ~3u;
        if (pad < 4 || pad > len - pos)
            break;
        if ((w & 0x80000000u) && raw >= 6) {
            const u32 n = pl_get_be16(p + pos + 4);
            const u32 off = 4 + ((n + 6) & ~3u);
            const u32 type = (w >> 24) & 0x7F;
            const u8 *name = p + pos + 6, *d = p + pos + off;
            if (off <= raw && name[n] == 0) {
                const u32 dlen = raw - off;
                if (type == 5 && n == 2 && memcmp(name, "fd", 2) == 0 && !(got & 1)) {
                    if (dlen != 8)
                        return false;
                    r->fd = pl_get_be64(d);
                    got |= 1;
                } else if (type == 6 && n == 3 && memcmp(name, "len", 3) == 0 && !(got & 2)) {
                    if (dlen != 4)
                        return false;
                    r->len = pl_get_be32(d);
                    got |= 2;
                } else if (type == 5 && n == 6 && memcmp(name, "offset", 6) == 0 && !(got & 4)) {
                    if (dlen != 8)
                        return false;
                    r->offset = pl_get_be64(d);
                    got |= 4;
                }
            }
        }
        pos += pad;
    }
    return got == 7;
}

void BM_payload_parse(benchmark::State &state)
{
    // A few requests as the server receives them, in the order a client
    // builds them.
    constexpr int kKinds = 8;
    constexpr int kPerCall = 100000;
    blob_buf_t bufs[kKinds] = {};
    for (int i = 0; i < kKinds; i++) {
        blob_buf_init(&bufs[i], BLOBMSG_TYPE_TABLE);
        blobmsg_add_u64(&bufs[i], "fd", 0x1000 + u64(i));
        blobmsg_add_u32(&bufs[i], "len", 65536u << (i % 3));
        blobmsg_add_u64(&bufs[i], "offset", u64(i) << 32);
    }
    u64 sum_p = 0, sum_r = 0;
    kp_bench::race(
        state, kPerCall,
        [&] {
            req_t r{};
            for (int k = 0; k < kPerCall; k++) {
                const blob_buf_t &b = bufs[k % kKinds];
                if (parse_project(blobmsg_buf_data(&b), blobmsg_buf_len(&b), &r))
                    sum_p += r.fd + r.len + r.offset;
            }
            benchmark::DoNotOptimize(sum_p);
        },
        [&] {
            req_t r{};
            for (int k = 0; k < kPerCall; k++) {
                const blob_buf_t &b = bufs[k % kKinds];
                if (parse_reference(blobmsg_buf_data(&b), blobmsg_buf_len(&b), &r))
                    sum_r += r.fd + r.len + r.offset;
            }
            benchmark::DoNotOptimize(sum_r);
        });
    if (sum_p != sum_r)
        state.SkipWithError("the two parses disagree");
    const double pl = state.counters["pl"], ref = state.counters["ref"];
    state.counters["ns_pl"] = pl > 0 ? 1e9 / pl : 0;
    state.counters["ns_ref"] = ref > 0 ? 1e9 / ref : 0;
    for (blob_buf_t &b : bufs)
        blob_buf_free(&b);
}
BENCHMARK(BM_payload_parse)->Name("payload_parse")->Iterations(60)->Unit(benchmark::kMillisecond);

// ---- lz4 through the context against the lz4 command ----

constexpr size_t kTotal = 1ull << 30;
constexpr u32 kBlock = 64u << 10;

struct lz4_fixture {
    std::string plain;        // 1 GiB of mixed data
    std::string plain_path;   // the same bytes in a file
    std::string packed_path;  // that file packed by the lz4 command
    std::vector<u8> packed;   // our blocks, one after another
    std::vector<u32> lengths; // packed length of each block
    size_t packed_total = 0;
    off_t cli_packed_size = 0;
    bool ok = false;
};

// Runs argv with standard output and error to `out` (a path); true on exit
// status 0.
bool run_to(const std::vector<std::string> &args, const char *out)
{
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const pid_t pid = kp_bench::spawn(args, -1, fd);
    close(fd);
    if (pid < 0)
        return false;
    const int st = kp_bench::reap(pid);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

const char *const kLz4 = "/usr/bin/lz4";

lz4_fixture &fixture()
{
    static lz4_fixture f;
    if (f.ok || !f.plain.empty())
        return f;
    f.plain = pack_test::mixed_data(kTotal);
    f.plain_path = kp_bench::scratch_path("kpmo_pack_bench.bin");
    f.packed_path = kp_bench::scratch_path("kpmo_pack_bench.bin.lz4");
    FILE *fp = fopen(f.plain_path.c_str(), "wb");
    if (!fp || fwrite(f.plain.data(), 1, f.plain.size(), fp) != f.plain.size()) {
        if (fp)
            fclose(fp);
        return f;
    }
    fclose(fp);
    if (!run_to({kLz4, "-q", "-f", "--fast=17", "-B4", "--no-frame-crc", "-c", f.plain_path},
                f.packed_path.c_str()))
        return f;
    struct stat st;
    if (stat(f.packed_path.c_str(), &st) != 0)
        return f;
    f.cli_packed_size = st.st_size;
    f.packed.resize(size_t(kTotal / kBlock) * zcomp_bound(kBlock));
    f.ok = true;
    return f;
}

void BM_lz4(benchmark::State &state)
{
    const bool unpack = state.range(0) != 0;
    lz4_fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("no lz4 command or no room for the 1 GiB file");
        return;
    }
    zcomp_t zc{};
    strcpy(zc.name, "lz4");
    if (zcomp_open_ex(&zc) != 0) {
        state.SkipWithError("lz4 does not open");
        return;
    }
    const u32 bound = zcomp_bound(kBlock);
    auto pack_all = [&] {
        f.lengths.clear();
        size_t at = 0;
        for (size_t off = 0; off < kTotal; off += kBlock) {
            const int n =
                sdcomp_pack(&zc, f.plain.data() + off, kBlock, f.packed.data() + at, bound);
            if (n <= 0) {
                state.SkipWithError("pack failed");
                return;
            }
            f.lengths.push_back(u32(n));
            at += u32(n);
        }
        f.packed_total = at;
    };
    if (!unpack) {
        kp_bench::race(state, double(kTotal), pack_all, [&] {
            if (!run_to(
                    {kLz4, "-q", "-f", "--fast=17", "-B4", "--no-frame-crc", "-c", f.plain_path},
                    "/dev/null"))
                state.SkipWithError("lz4 command failed");
        });
    } else {
        pack_all();
        kp_bench::race(
            state, double(kTotal),
            [&] {
                size_t at = 0;
                for (u32 n : f.lengths) {
                    void *out = nullptr;
                    if (zcomp_unpack2_ex(&zc, f.packed.data() + at, n, &out, kBlock) != 0) {
                        state.SkipWithError("unpack failed");
                        return;
                    }
                    benchmark::DoNotOptimize(out);
                    at += n;
                }
            },
            [&] {
                if (!run_to({kLz4, "-q", "-d", "-c", f.packed_path}, "/dev/null"))
                    state.SkipWithError("lz4 command failed");
            });
    }
    state.counters["size_pl"] = double(f.packed_total) / double(kTotal);
    state.counters["size_ref"] = double(f.cli_packed_size) / double(kTotal);
    state.counters["MBps_pl"] = state.counters["pl"] / 1e6;
    state.counters["MBps_ref"] = state.counters["ref"] / 1e6;
    zcomp_close_ex(&zc);
}
BENCHMARK(BM_lz4)->Name("lz4")->ArgName("unpack")->Arg(0)->Arg(1)->Iterations(6)->Unit(
    benchmark::kMillisecond);

} // namespace
