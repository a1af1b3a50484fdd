// The kpz side of kpz_bench.sh:
//   kpz_cat pack <raw file> <image> <block_len>   a new finished image of the file
//   kpz_cat unpack <image> <out file>             the image's plain bytes
// Exit 0, or 1 with the failure printed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libkpz/kpz.h"
#include "liblog/log.h"
#include "libpal/tframe/pl_init.h"

namespace
{

int fail(const char *what, const verror_t &err)
{
    fprintf(stderr, "%s: %s\n", what, verror_msg(&err));
    return 1;
}

int pack(const char *raw, const char *image, u32 bl)
{
    const int in = open(raw, O_RDONLY);
    const int out = open(image, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (in < 0 || out < 0)
        return fprintf(stderr, "open failed\n"), 1;
    close(out);
    verror_t err{};
    kpz_t *k = kpz_open(image, OS_PF_RW, &err);
    if (k == nullptr || kpz_set_block_len(k, bl) != 0)
        return fail("kpz_open", err);
    std::vector<char> buf(bl);
    for (;;) {
        u32 got = 0;
        while (got < bl) {
            const ssize_t n = read(in, buf.data() + got, bl - got);
            if (n <= 0)
                break;
            got += (u32)n;
        }
        if (got == 0)
            break;
        if (kpz_pwrite(k, -1, buf.data(), got) != (int)got)
            return fail("kpz_pwrite", err);
        if (got < bl)
            break;
    }
    if (kpz_woff_cache_write_to_file(k) < 0)
        return fail("finish", err);
    kpz_close(k);
    close(in);
    return 0;
}

int unpack(const char *image, const char *plain)
{
    verror_t err{};
    kpz_t *k = kpz_open(image, OS_PF_RO, &err);
    if (k == nullptr)
        return fail("kpz_open", err);
    const int out = open(plain, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (out < 0)
        return fprintf(stderr, "open failed\n"), 1;
    const u32 bl = kpz_get_block_len(k);
    std::vector<char> buf(bl);
    for (;;) {
        const int n = kpz_pread(k, -1, buf.data(), bl);
        if (n < 0)
            return fail("kpz_pread", err);
        if (n == 0)
            break;
        if (write(out, buf.data(), (size_t)n) != n)
            return fprintf(stderr, "write failed\n"), 1;
    }
    close(out);
    kpz_close(k);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    pl_init();
    log_set_level(nullptr, LOG_ERR);
    if (argc == 5 && strcmp(argv[1], "pack") == 0)
        return pack(argv[2], argv[3], (u32)strtoul(argv[4], nullptr, 10));
    if (argc == 4 && strcmp(argv[1], "unpack") == 0)
        return unpack(argv[2], argv[3]);
    fprintf(stderr, "usage: kpz_cat pack <raw> <image> <block_len> | unpack <image> <out>\n");
    return 2;
}
