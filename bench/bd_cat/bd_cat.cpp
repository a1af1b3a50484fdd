// Reads a block device (an image file or a URL) from start to end through
// the block layer and drops the bytes (or, with "-" last, writes them to
// standard output): the project's side of bench/image_bench.sh and
// bench/remote_dev_bench.sh. Usage: bd_cat NAME [read size in bytes [-]]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libblock/bd.h"
#include "libpal/tframe/pl_init.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const u32 chunk = argc > 2 ? u32(strtoul(argv[2], nullptr, 10)) : 8u << 20;
    const bool to_stdout = argc > 3 && argv[3][0] == '-' && argv[3][1] == '\0';
    pl_init();
    bd_init(NULL);
    verror_t err{};
    bd_dev_t *dev = bd_open(argv[1], OS_PF_RO | OS_PF_BDEV, &err);
    if (dev == NULL) {
        fprintf(stderr, "bd_cat: %s\n", verror_msg(&err));
        return 1;
    }
    std::vector<char> buf(chunk);
    const u64 size = bd_size(dev);
    u64 off = 0;
    while (off < size) {
        const int n = bd_pread(dev, buf.data(), chunk, i64(off));
        if (n <= 0) {
            fprintf(stderr, "bd_cat: read at %llu: %s\n", (unsigned long long)off,
                    n < 0 ? bd_last_error(dev) : "short");
            bd_close(dev);
            return 1;
        }
        if (to_stdout && fwrite(buf.data(), 1, size_t(n), stdout) != size_t(n)) {
            bd_close(dev);
            return 1;
        }
        off += u64(n);
    }
    bd_close(dev);
    bd_exit();
    return 0;
}
