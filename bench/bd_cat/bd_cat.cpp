// Reads a block device (an image file or a URL) from start to end through
// the block layer and drops the bytes (or, with "-" last, writes them to
// standard output): the project's side of bench/image_bench.sh and
// bench/remote_dev_bench.sh and bench/qcow_bench.sh.
// Usage: bd_cat [--ca FILE] NAME [read size in bytes [- | OUTPUT]]; --ca
// names the authority that signed a kpps server's certificate.
// With "-" or an output file, one thread writes a piece out while the next
// is read, as the reference copy tools overlap their reads and writes too.
// An output file is written sparse, as qemu-img convert writes a raw image:
// 4 KiB blocks of zeros are skipped (holes), and the file is cut to the
// device's size at the end. Where the device's own tables say a run reads
// as zeros (BD_IOCTL_ZERO_RUN: a qcow2 image's unwritten clusters) the run
// is neither read nor scanned.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "libblock/bd.h"
#include "libpal/tframe/pl_init.h"
#include "libssl/ssl.h"

namespace
{

constexpr size_t k_block = 4096; // the smallest hole an output file gets
// Shorter runs of zeros the device tells of are read with the data around
// them: one read beats many small ones.
constexpr u64 k_min_hole = 256 * 1024;

bool write_all(int fd, const char *p, size_t n, off_t *at)
{
    while (n > 0) {
        const ssize_t w = at != nullptr ? pwrite(fd, p, n, *at) : write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
        if (at != nullptr)
            *at += w;
    }
    return true;
}

bool all_zero(const char *p, size_t n)
{
    // A block of data mostly differs from zero in its first bytes; a block
    // of zeros is compared with itself shifted, at memcmp's speed.
    constexpr size_t head = 16;
    if (n <= head)
        return std::all_of(p, p + n, [](char c) { return c == 0; });
    return std::all_of(p, p + head, [](char c) { return c == 0; }) &&
           memcmp(p, p + head, n - head) == 0;
}

// Writes the n bytes that belong at off, leaving out the whole blocks of
// zeros (the file's holes read as zeros).
bool write_sparse(int fd, const char *p, size_t n, off_t off)
{
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && !all_zero(p + j, std::min(k_block, n - j)))
            j += k_block;
        j = std::min(j, n);
        off_t at = off + off_t(i);
        if (j > i && !write_all(fd, p + i, j - i, &at))
            return false;
        i = j + k_block; // the block at j (if any) is zeros
    }
    return true;
}

// Two buffers: the reader fills one while the writer empties the other.
struct Slot {
    std::unique_ptr<char[]> buf; // not zeroed: every byte written is read first
    int n = 0;                   // bytes in it; 0 when empty; -1 marks the end
    u64 gap = 0;                 // bytes of a hole before them
};

// The next piece from off (at most max bytes): a hole the device knows of
// (*hole), or the bytes up to the next such hole. 0 when the device cannot
// tell (*asks cleared: it is not asked again).
u64 next_piece(bd_dev_t *dev, u64 off, u64 max, bool *hole, bool *asks)
{
    u64 data = 0;
    while (data < max) {
        bd_zero_run_t r{};
        r.offset = off + data;
        r.length = max - data;
        if (bd_ioctl(dev, BD_IOCTL_ZERO_RUN, &r, sizeof r) != 0 || r.run == 0) {
            *asks = false;
            return data;
        }
        if (r.zero != 0 && (r.run >= k_min_hole || r.run == r.length)) {
            if (data > 0)
                return data;
            *hole = true;
            return r.run;
        }
        data += r.run;
    }
    return data;
}

// out: -1 to drop the bytes, STDOUT_FILENO for standard output, else an
// output file written sparse.
int cat(bd_dev_t *dev, u32 chunk, int out)
{
    const bool writes = out >= 0;
    const bool sparse = out >= 0 && out != STDOUT_FILENO;
    const u64 size = bd_size(dev);
    Slot slots[2];
    for (Slot &s : slots)
        s.buf.reset(new char[chunk]);
    std::mutex mu;
    std::condition_variable cv;
    bool write_failed = false;
    std::thread writer;
    if (writes)
        writer = std::thread([&] {
            off_t at = 0;
            for (u32 k = 0;; k++) {
                Slot &s = slots[k % 2];
                std::unique_lock<std::mutex> l(mu);
                cv.wait(l, [&] { return s.n != 0; });
                if (s.n < 0)
                    return;
                const int n = s.n;
                at += off_t(s.gap);
                l.unlock();
                const bool ok = sparse ? write_sparse(out, s.buf.get(), size_t(n), at)
                                       : write_all(out, s.buf.get(), size_t(n), nullptr);
                at += n;
                l.lock();
                s.n = 0;
                write_failed |= !ok;
                cv.notify_all();
                if (!ok)
                    return;
            }
        });
    int ret = 0;
    u64 off = 0;
    bool asks = sparse; // the holes matter only to a sparse file
    u64 gap = 0;        // a hole not yet handed to the writer
    for (u32 k = 0; off < size; k++) {
        bool hole = false;
        u32 want = chunk;
        if (asks) {
            const u64 piece = next_piece(dev, off, std::min<u64>(chunk, size - off), &hole, &asks);
            if (piece > 0)
                want = u32(piece);
        }
        // A hole takes no buffer, so the reader never waits on the writer
        // for one.
        if (hole) {
            off += want;
            gap += want;
            k--;
            continue;
        }
        Slot &s = slots[writes ? k % 2 : 0];
        {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return s.n == 0 || write_failed; });
            if (write_failed) {
                ret = 1;
                break;
            }
        }
        const int n = bd_pread(dev, s.buf.get(), want, i64(off));
        if (n <= 0) {
            fprintf(stderr, "bd_cat: read at %llu: %s\n", (unsigned long long)off,
                    n < 0 ? bd_last_error(dev) : "short");
            ret = 1;
            break;
        }
        off += u64(n);
        if (writes) {
            std::lock_guard<std::mutex> l(mu);
            s.n = n;
            s.gap = gap;
            cv.notify_all();
        }
        gap = 0;
    }
    if (writes) {
        // The end goes into the slot after the last one written.
        {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return (slots[0].n == 0 && slots[1].n == 0) || write_failed; });
            slots[0].n = slots[1].n = -1;
            cv.notify_all();
        }
        writer.join();
        if (write_failed || (sparse && ret == 0 && ftruncate(out, off_t(size)) != 0))
            ret = 1;
    }
    return ret;
}

} // namespace

int main(int argc, char **argv)
{
    const char *ca = nullptr;
    if (argc > 2 && strcmp(argv[1], "--ca") == 0) {
        ca = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 2)
        return 2;
    const u32 chunk = argc > 2 ? u32(strtoul(argv[2], nullptr, 10)) : 8u << 20;
    int out = -1;
    if (argc > 3)
        out = strcmp(argv[3], "-") == 0
                  ? STDOUT_FILENO
                  : open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (argc > 3 && out < 0) {
        perror(argv[3]);
        return 1;
    }
    pl_init();
    if (ca != nullptr && ssl_cli_set_ca_file(ca) != 0) {
        fprintf(stderr, "bd_cat: cannot use %s\n", ca);
        return 1;
    }
    bd_init(NULL);
    verror_t err{};
    bd_dev_t *dev = bd_open(argv[1], OS_PF_RO | OS_PF_BDEV, &err);
    if (dev == NULL) {
        fprintf(stderr, "bd_cat: %s\n", verror_msg(&err));
        return 1;
    }
    int ret = cat(dev, chunk, out);
    if (out > STDOUT_FILENO && close(out) != 0)
        ret = 1;
    bd_close(dev);
    bd_exit();
    return ret;
}
