// The floors of qcow_bench.sh: what the image library alone reaches, read
// through its own file layer with no block layer above it, and what the
// plain system call path reaches on the raw bytes.
// Usage: qcow_floor lib IMAGE [read size]   reads the qcow image to its end
//        qcow_floor pread FILE [read size]  reads a file to its end
// Both drop the bytes.
#include <fcntl.h>
#include <libqcow.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

int lib_read(const char *path, size_t chunk, char *buf)
{
    libqcow_file_t *f = nullptr;
    if (libqcow_file_initialize(&f, nullptr) != 1)
        return 1;
    int ret = 1;
    size64_t size = 0;
    if (libqcow_file_open(f, path, LIBQCOW_OPEN_READ, nullptr) == 1 &&
        libqcow_file_get_media_size(f, &size, nullptr) == 1) {
        ret = 0;
        for (size64_t off = 0; off < size;) {
            const ssize_t n =
                libqcow_file_read_buffer_at_offset(f, buf, chunk, off_t(off), nullptr);
            if (n <= 0) {
                ret = 1;
                break;
            }
            off += size64_t(n);
        }
        libqcow_file_close(f, nullptr);
    }
    libqcow_file_free(&f, nullptr);
    return ret;
}

int pread_read(const char *path, size_t chunk, char *buf)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    int ret = 0;
    for (off_t off = 0;;) {
        const ssize_t n = pread(fd, buf, chunk, off);
        if (n < 0) {
            ret = 1;
            break;
        }
        if (n == 0)
            break;
        off += n;
    }
    close(fd);
    return ret;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const size_t chunk = argc > 3 ? strtoul(argv[3], nullptr, 10) : size_t(1) << 20;
    if (chunk == 0)
        return 2;
    std::unique_ptr<char[]> buf(new char[chunk]);
    if (strcmp(argv[1], "lib") == 0)
        return lib_read(argv[2], chunk, buf.get());
    if (strcmp(argv[1], "pread") == 0)
        return pread_read(argv[2], chunk, buf.get());
    return 2;
}
