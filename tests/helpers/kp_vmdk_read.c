/* libvmdk as a reader of its own: prints the bytes of the windows
 * "offset length ..." of a VMDK image to standard output, cut at the end of
 * the disk; "size" as the only window prints the disk's size. Exit 0, or 1
 * with libvmdk's message on standard error. Built without the sanitizers:
 * libvmdk's allocations for a disk of millions of grains take minutes under
 * them. */
#include <libvmdk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *what, libvmdk_error_t *e)
{
    char text[2048] = "";
    if (e != NULL)
        libvmdk_error_sprint(e, text, sizeof text);
    fprintf(stderr, "%s: %s\n", what, text);
    return 1;
}

int main(int argc, char **argv)
{
    libvmdk_handle_t *h = NULL;
    libvmdk_error_t *e = NULL;
    size64_t media = 0;
    if (argc < 3)
        return fail("usage: kp_vmdk_read image offset length ... | size", NULL);
    if (libvmdk_handle_initialize(&h, &e) != 1)
        return fail("initialize", e);
    if (libvmdk_handle_open(h, argv[1], LIBVMDK_OPEN_READ, &e) != 1)
        return fail("open", e);
    if (libvmdk_handle_open_extent_data_files(h, &e) != 1)
        return fail("extents", e);
    if (libvmdk_handle_get_media_size(h, &media, &e) != 1)
        return fail("size", e);
    if (strcmp(argv[2], "size") == 0) {
        printf("%llu\n", (unsigned long long)media);
        return 0;
    }
    static char buf[1 << 20];
    for (int i = 2; i + 1 < argc; i += 2) {
        unsigned long long off = strtoull(argv[i], NULL, 10);
        unsigned long long len = strtoull(argv[i + 1], NULL, 10);
        if (off >= media)
            len = 0;
        else if (len > media - off)
            len = media - off;
        while (len > 0) {
            size_t n = len < sizeof buf ? (size_t)len : sizeof buf;
            if (libvmdk_handle_read_buffer_at_offset(h, buf, n, (off64_t)off, &e) != (ssize_t)n)
                return fail("read", e);
            fwrite(buf, 1, n, stdout);
            off += n;
            len -= n;
        }
    }
    libvmdk_handle_close(h, NULL);
    libvmdk_handle_free(&h, NULL);
    return fflush(stdout) == 0 ? 0 : 1;
}
