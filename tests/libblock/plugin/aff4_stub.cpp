// A stand-in for the AFF4 library with its C interface: an "image" is a
// file whose bytes are the object's bytes, each XOR 0x5A (so a reader that
// skipped the library would see different data).
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {

__attribute__((visibility("default"))) const char *AFF4_version(void)
{
    return "stub-1";
}

__attribute__((visibility("default"))) void AFF4_init(void) {}

__attribute__((visibility("default"))) int AFF4_open(const char *path)
{
    return open(path, O_RDONLY);
}

__attribute__((visibility("default"))) int AFF4_close(int h)
{
    return close(h);
}

__attribute__((visibility("default"))) uint64_t AFF4_object_size(int h)
{
    struct stat st;
    return fstat(h, &st) == 0 ? (uint64_t)st.st_size : 0;
}

__attribute__((visibility("default"))) ssize_t AFF4_read(int h, uint64_t off, void *buf, size_t len)
{
    const ssize_t n = pread(h, buf, len, (off_t)off);
    for (ssize_t i = 0; i < n; i++)
        static_cast<unsigned char *>(buf)[i] ^= 0x5A;
    return n;
}
}
