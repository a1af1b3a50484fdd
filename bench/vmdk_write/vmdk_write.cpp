// Writes a raw file into a new streamOptimized VMDK image through the
// writer, 1 MiB at a time: the project's side of bench/vmdk_bench.sh.
// Usage: vmdk_write RAW IMAGE [pack level]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/tframe/pl_init.h"
#include "libvmdk/vmdk.h"

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    pl_init();
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    const std::string name = std::string(argv[2]) + "?fsize=" + std::to_string(st.st_size) +
                             "&pack_level=" + (argc > 3 ? argv[3] : "6");
    verror_t err{};
    vmdk_t *h = vmdk_open(name.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC, &err);
    if (h == nullptr) {
        fprintf(stderr, "vmdk_write: %s\n", verror_msg(&err));
        return 1;
    }
    std::vector<char> buf(1 << 20);
    u64 off = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            perror("read");
            return 1;
        }
        if (n == 0)
            break;
        if (vmdk_pwrite(h, buf.data(), (u32)n, off) != (int)n) {
            fprintf(stderr, "vmdk_write: %s\n", verror_msg(&err));
            return 1;
        }
        off += (u64)n;
    }
    close(fd);
    const int rc = vmdk_write_meta(h);
    vmdk_free(h);
    if (rc != 0) {
        fprintf(stderr, "vmdk_write: %s\n", verror_msg(&err));
        return 1;
    }
    return 0;
}
