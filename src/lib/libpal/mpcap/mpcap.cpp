// Capture files carry the binary log records, so this module logs under "bsv".
#undef KP_LOG_TAG
#define KP_LOG_TAG "bsv"

#include "libpal/mpcap/mpcap.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_unique.h"

static_assert(offsetof(mpcap_head_t, swap) == MPCAP_FILE_HEAD_SIZE,
              "the head's first 24 bytes are the file header");

namespace
{

constexpr u8 kMagicBe[4] = {0xA1, 0xB2, 0xC3, 0xD4};

bool head_is_be(const mpcap_head_t *head)
{
    return std::memcmp(head->magic, kMagicBe, sizeof(kMagicBe)) == 0;
}

// Bytes of the file header that an appended file must share with the head:
// magic and version (0-7), snapshot length and link type (16-23). The zone
// and accuracy words are not part of the record format.
bool same_header(const mpcap_head_t *head, const u8 *file)
{
    const u8 *h = reinterpret_cast<const u8 *>(head);
    return std::memcmp(h, file, 8) == 0 && std::memcmp(h + 16, file + 16, 8) == 0;
}

bool write_all(FILE *fp, const void *p, size_t n)
{
    return n == 0 || fwrite(p, 1, n, fp) == n;
}

int fclose_checked(FILE *fp)
{
    return fclose(fp) == 0 ? 0 : -1;
}

using file_ptr = pl_unique<FILE, fclose_checked>;

// Read and appended to, emptied first unless `append`: a file cut from
// outside then gets its next record at its start, not after a hole.
// Capture files carry log records, which name users and addresses: a new
// one is not for everyone to read (an existing one keeps its mode).
FILE *open_capture(const char *path, bool append)
{
    const int fd =
        open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_APPEND | (append ? 0 : O_TRUNC), 0640);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "ab+");
    if (!fp) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return fp;
}

mpcap_dumper_t *dumper_new(mpcap_head_t *head, const char *path, file_ptr fp)
{
    pl_unique<char, os_free> p(os_strdup(path));
    if (!p)
        return nullptr;
    auto *d = static_cast<mpcap_dumper_t *>(os_malloc0(sizeof(mpcap_dumper_t)));
    if (!d)
        return nullptr;
    d->head = head;
    d->mode = 0;
    d->fp = fp.release();
    d->path = p.release();
    return d;
}

} // namespace

mpcap_head_t *pcap_open_dead(int linktype, int snaplen, int big_endian)
{
    if (linktype < 0 || snaplen < 0)
        return nullptr;
    auto *head = static_cast<mpcap_head_t *>(os_malloc0(sizeof(mpcap_head_t)));
    if (!head)
        return nullptr;
    const bool be = big_endian != 0;
    pl_put_uint(head->magic, 4, be, 0xA1B2C3D4u);
    pl_put_uint(&head->version_major, 2, be, 2);
    pl_put_uint(&head->version_minor, 2, be, 4);
    pl_put_uint(&head->snaplen, 4, be, static_cast<u32>(snaplen));
    pl_put_uint(&head->linktype, 4, be, static_cast<u32>(linktype));
    const bool host_be = !PL_HOST_LITTLE_ENDIAN;
    head->swap = be != host_be ? 1 : 0;
    return head;
}

void pcap_close(mpcap_head_t *head)
{
    os_free(head);
}

mpcap_dumper_t *pcap_dump_open(mpcap_head_t *head, const char *path)
{
    if (!head || !path)
        return nullptr;
    // Readable too: the size cap reads the records back through this stream.
    file_ptr fp(open_capture(path, false));
    if (!fp)
        return nullptr;
    if (!write_all(fp.get(), head, MPCAP_FILE_HEAD_SIZE))
        return nullptr;
    return dumper_new(head, path, std::move(fp));
}

mpcap_dumper_t *pcap_dump_open_append(mpcap_head_t *head, const char *path)
{
    if (!head || !path)
        return nullptr;
    file_ptr fp(open_capture(path, true));
    if (!fp)
        return nullptr;
    if (fseeko(fp.get(), 0, SEEK_END) != 0)
        return nullptr;
    const off_t size = ftello(fp.get());
    if (size < 0)
        return nullptr;
    if (size == 0) {
        if (!write_all(fp.get(), head, MPCAP_FILE_HEAD_SIZE))
            return nullptr;
    } else {
        // Records of another byte order, link type or snapshot length after
        // this header would turn the rest of the capture into garbage.
        u8 file_head[MPCAP_FILE_HEAD_SIZE];
        if (size < static_cast<off_t>(sizeof(file_head)) || fseeko(fp.get(), 0, SEEK_SET) != 0 ||
            fread(file_head, 1, sizeof(file_head), fp.get()) != sizeof(file_head) ||
            !same_header(head, file_head)) {
            LOGE("%s: not a capture file of this format, not appended\n", path);
            return nullptr;
        }
        if (fseeko(fp.get(), 0, SEEK_END) != 0)
            return nullptr;
    }
    return dumper_new(head, path, std::move(fp));
}

int pcap_dump(mpcap_dumper_t *d, const mpcap_pkthdr_t *h, const void *data)
{
    if (!d || !d->fp || !d->head || !h || (h->caplen > 0 && !data))
        return -1;
    const bool be = head_is_be(d->head);
    u8 rec[MPCAP_REC_HEAD_SIZE];
    pl_put_uint(rec, 4, be, h->sec);
    pl_put_uint(rec + 4, 4, be, h->usec);
    pl_put_uint(rec + 8, 4, be, h->caplen);
    pl_put_uint(rec + 12, 4, be, h->len);
    // A file emptied from outside (a log rotation that copies and cuts)
    // starts again with its header.
    struct stat st;
    if (__fpending(d->fp) == 0 && fstat(fileno(d->fp), &st) == 0 && st.st_size == 0 &&
        !write_all(d->fp, d->head, MPCAP_FILE_HEAD_SIZE))
        return -1;
    if (!write_all(d->fp, rec, sizeof(rec)) || !write_all(d->fp, data, h->caplen))
        return -1;
    return 0;
}

int pcap_dump_flush(mpcap_dumper_t *d)
{
    if (!d || !d->fp)
        return -1;
    return fflush(d->fp);
}

int pcap_dump_close(mpcap_dumper_t *d)
{
    if (!d)
        return 0;
    int rc = 0;
    if (d->fp)
        rc = fclose_checked(d->fp);
    os_free(d->path);
    os_free(d->mem);
    os_free(d);
    return rc;
}

int pcap_dump_set_fsize(mpcap_dumper_t *d, u64 cap)
{
    if (!d || !d->fp || !d->head)
        return -1;
    const off_t pos = fseeko(d->fp, 0, SEEK_END) == 0 ? ftello(d->fp) : -1;
    if (pos < 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "ftell error: ");
        return -1;
    }
    const u64 fsize = static_cast<u64>(pos);
    if (fsize < cap)
        return 0;
    if (fsize > UINT32_MAX) {
        LOGE("file too large to cut: fsize=%llu\n", static_cast<unsigned long long>(fsize));
        return -1;
    }
    const u32 size = static_cast<u32>(fsize);
    pl_unique<u8, os_free> block(static_cast<u8 *>(os_malloc(size > 0 ? size : 1)));
    if (!block)
        return -1;
    const bool read_ok =
        fseeko(d->fp, 0, SEEK_SET) == 0 && fread(block.get(), 1, size, d->fp) == size;
    // Later records go after what is there, whatever the read did.
    fseeko(d->fp, 0, SEEK_END);
    if (!read_ok) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "fread error: ");
        return -1;
    }

    // A record header is read only where all 16 of its bytes lie in the
    // block (a torn last record or a tiny cap would read past it otherwise),
    // and offsets are 64-bit so that no captured length wraps them.
    const bool be = head_is_be(d->head);
    const u64 half = cap / 2;
    u64 off = MPCAP_FILE_HEAD_SIZE;
    bool whole = true;
    while (off < half) {
        if (off + MPCAP_REC_HEAD_SIZE > size) {
            whole = false;
            break;
        }
        off += MPCAP_REC_HEAD_SIZE + static_cast<u64>(pl_get_uint(block.get() + off + 8, 4, be));
    }
    if (!whole || off > size) {
        LOGE("file error offset=%llu fsize=%llu\n", static_cast<unsigned long long>(off),
             static_cast<unsigned long long>(fsize));
        return -1;
    }

    // Keep whole records only: a torn record left in the middle would
    // swallow every record appended after it.
    u64 keep_end = off;
    while (keep_end + MPCAP_REC_HEAD_SIZE <= size) {
        const u64 next =
            keep_end + MPCAP_REC_HEAD_SIZE + pl_get_uint(block.get() + keep_end + 8, 4, be);
        if (next > size)
            break;
        keep_end = next;
    }
    if (keep_end < size)
        LOGW("torn record dropped: offset=%llu fsize=%llu\n",
             static_cast<unsigned long long>(keep_end), static_cast<unsigned long long>(fsize));

    fclose(d->fp);
    d->fp = open_capture(d->path, false);
    if (!d->fp) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "fopen error: ");
        return -1;
    }
    if (!write_all(d->fp, block.get(), MPCAP_FILE_HEAD_SIZE) ||
        !write_all(d->fp, block.get() + off, static_cast<size_t>(keep_end - off)) ||
        fflush(d->fp) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "fwrite error: ");
        return -1;
    }
    return 1;
}

int pcap_dump_mem_reset(mpcap_dumper_t *)
{
    return -1;
}

int pcap_dump_mem_check(mpcap_dumper_t *)
{
    return -1;
}
