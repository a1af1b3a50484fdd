// A block-device plug-in for the tests: serves "stub://<path>" names over
// the file at <path>. "?fixed=1" makes a fixed-size device. Built three
// ways: with kp_disk_plug_sync, without it (KP_STUB_NO_SYNC), and without
// kp_disk_plug_pwrite (KP_STUB_NO_PWRITE), which the loader must refuse.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libblock/bd_plugin_api.h"

namespace
{

struct stub_t {
    int fd;
    int fixed;
    u64 size;
    int last_errno;
};

const char kPrefix[] = "stub://";

} // namespace

extern "C" {

__attribute__((visibility("default"))) const char *kp_disk_plug_name(void)
{
    return "stub";
}

__attribute__((visibility("default"))) const char *kp_disk_plug_version(void)
{
    return "1.0";
}

__attribute__((visibility("default"))) const char *kp_disk_plug_support_exts(void)
{
    return "*.stub";
}

__attribute__((visibility("default"))) u32 kp_disk_plug_support_open(void)
{
    return 7;
}

__attribute__((visibility("default"))) int kp_disk_plug_init(const kp_disk_plug_init_rec_t *rec)
{
    if (rec != nullptr && rec->size == 8 && rec->log != nullptr)
        rec->log(3, "stub", __FILE__, __LINE__, __func__, "stub plug-in started\n");
    return 0;
}

__attribute__((visibility("default"))) int kp_disk_plug_probe(const char *url, u32)
{
    return strncmp(url, kPrefix, sizeof kPrefix - 1) == 0 ? 0 : -1;
}

__attribute__((visibility("default"))) void *kp_disk_plug_open(const char *url, u32 oflag,
                                                               char *msg)
{
    char path[4096];
    snprintf(path, sizeof path, "%s", url + sizeof kPrefix - 1);
    char *q = strchr(path, '?');
    const int fixed = q != nullptr && strstr(q, "fixed=1") != nullptr;
    if (q != nullptr)
        *q = '\0';
    const int fd = open(path, (oflag & 1u) != 0 ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        snprintf(msg, 4096, "stub: cannot open: %s", strerror(errno));
        return nullptr;
    }
    struct stat st;
    fstat(fd, &st);
    stub_t *s = new stub_t{fd, fixed, (u64)st.st_size, 0};
    return s;
}

__attribute__((visibility("default"))) int kp_disk_plug_close(void *h)
{
    stub_t *s = static_cast<stub_t *>(h);
    close(s->fd);
    delete s;
    return 0;
}

__attribute__((visibility("default"))) int kp_disk_plug_last_errno(void *h)
{
    return static_cast<stub_t *>(h)->last_errno;
}

__attribute__((visibility("default"))) u64 kp_disk_plug_fsize(void *h)
{
    stub_t *s = static_cast<stub_t *>(h);
    if (s->fixed)
        return s->size;
    struct stat st;
    return fstat(s->fd, &st) == 0 ? (u64)st.st_size : 0;
}

__attribute__((visibility("default"))) u32 kp_disk_plug_sector_size(void *)
{
    return 512;
}

__attribute__((visibility("default"))) int kp_disk_plug_is_fixed_size(void *h)
{
    return static_cast<stub_t *>(h)->fixed;
}

__attribute__((visibility("default"))) int kp_disk_plug_pread(void *h, void *buf, u32 len, u64 off)
{
    stub_t *s = static_cast<stub_t *>(h);
    const ssize_t n = pread(s->fd, buf, len, (off_t)off);
    if (n < 0)
        s->last_errno = errno;
    return (int)n;
}

#ifndef KP_STUB_NO_PWRITE
__attribute__((visibility("default"))) int kp_disk_plug_pwrite(void *h, const void *buf, u32 len,
                                                               u64 off)
{
    stub_t *s = static_cast<stub_t *>(h);
    const ssize_t n = pwrite(s->fd, buf, len, (off_t)off);
    if (n < 0)
        s->last_errno = errno;
    return (int)n;
}
#endif

#ifndef KP_STUB_NO_SYNC
__attribute__((visibility("default"))) int kp_disk_plug_sync(void *h)
{
    stub_t *s = static_cast<stub_t *>(h);
    if (fsync(s->fd) != 0) {
        s->last_errno = errno;
        return -1;
    }
    return 0;
}
#endif
}
