// Reads a block device (an image file or a URL) from start to end through
// the block layer and drops the bytes (or, with "-" last, writes them to
// standard output): the project's side of bench/image_bench.sh and
// bench/remote_dev_bench.sh. Usage: bd_cat [--ca FILE] NAME [read size in
// bytes [-]]; --ca names the authority that signed a kpps server's
// certificate.
// With "-", one thread writes a piece out while the next is read, as the
// reference copy tools overlap their reads and writes too.
#include <unistd.h>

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

bool write_all(const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(STDOUT_FILENO, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Two buffers: the reader fills one while the writer empties the other.
struct Slot {
    std::unique_ptr<char[]> buf; // not zeroed: every byte written is read first
    int n = 0;                   // bytes in it; 0 when empty; -1 marks the end
};

int cat(bd_dev_t *dev, u32 chunk, bool to_stdout)
{
    const u64 size = bd_size(dev);
    Slot slots[2];
    for (Slot &s : slots)
        s.buf.reset(new char[chunk]);
    std::mutex mu;
    std::condition_variable cv;
    bool write_failed = false;
    std::thread writer;
    if (to_stdout)
        writer = std::thread([&] {
            for (u32 k = 0;; k++) {
                Slot &s = slots[k % 2];
                std::unique_lock<std::mutex> l(mu);
                cv.wait(l, [&] { return s.n != 0; });
                if (s.n < 0)
                    return;
                const int n = s.n;
                l.unlock();
                const bool ok = write_all(s.buf.get(), size_t(n));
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
    for (u32 k = 0; off < size; k++) {
        Slot &s = slots[to_stdout ? k % 2 : 0];
        {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return s.n == 0 || write_failed; });
            if (write_failed) {
                ret = 1;
                break;
            }
        }
        const int n = bd_pread(dev, s.buf.get(), chunk, i64(off));
        if (n <= 0) {
            fprintf(stderr, "bd_cat: read at %llu: %s\n", (unsigned long long)off,
                    n < 0 ? bd_last_error(dev) : "short");
            ret = 1;
            break;
        }
        off += u64(n);
        if (to_stdout) {
            std::lock_guard<std::mutex> l(mu);
            s.n = n;
            cv.notify_all();
        }
    }
    if (to_stdout) {
        // The end goes into the slot after the last one written.
        {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return (slots[0].n == 0 && slots[1].n == 0) || write_failed; });
            slots[0].n = slots[1].n = -1;
            cv.notify_all();
        }
        writer.join();
        if (write_failed)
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
    const bool to_stdout = argc > 3 && argv[3][0] == '-' && argv[3][1] == '\0';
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
    const int ret = cat(dev, chunk, to_stdout);
    bd_close(dev);
    bd_exit();
    return ret;
}
