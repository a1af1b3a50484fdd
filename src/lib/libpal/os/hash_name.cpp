// Hashing by algorithm name for directory listings, and whole-file CRC-32
// and MD5. Files are read in MFILE_HASH_PIECE pieces whatever their size.
#include "libpal/os/hash_name.h"
#include "libpal/os/os_path_open.h"

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/xxh.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_path_open.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"

namespace
{

// The kernel's bound on one attribute value (XATTR_SIZE_MAX).
constexpr u64 kXattrValueMax = 65536;

const char *const kAlgoNames[] = {"crc32c", "crc32c_s", "md5", "xxh3"};

// Read size of the streaming hashes; tests shrink it (mfile_hash_set_piece).
std::atomic<u32> g_piece{MFILE_HASH_PIECE};

u32 piece_size()
{
    return g_piece.load(std::memory_order_relaxed);
}

// One running digest of any of the four algorithms.
class Digest
{
  public:
    explicit Digest(u32 algo) : algo_(algo)
    {
        if (algo_ == MFILE_HASH_MD5)
            pl_md5_init(&md5_);
        else if (algo_ == MFILE_HASH_XXH3)
            xxh_ = pl_xxh3_128_new();
    }
    ~Digest() { pl_xxh3_128_free(xxh_); }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    bool ok() const { return algo_ <= MFILE_HASH_XXH3 && (algo_ != MFILE_HASH_XXH3 || xxh_); }

    void update(const void *data, u32 len)
    {
        switch (algo_) {
        case MFILE_HASH_CRC32C:
            crc_ = hash_crc32c(data, len, crc_);
            break;
        case MFILE_HASH_CRC32C_S:
            crc_ = hash_crc32c_sw(data, len, crc_);
            break;
        case MFILE_HASH_MD5:
            pl_md5_update(&md5_, data, len);
            break;
        case MFILE_HASH_XXH3:
            pl_xxh3_128_update(xxh_, data, len);
            break;
        default:
            break;
        }
    }

    // The result text into out; a too small out is left empty. 0 or -1.
    int finish(char *out, u32 size)
    {
        u8 d[16];
        switch (algo_) {
        case MFILE_HASH_CRC32C:
        case MFILE_HASH_CRC32C_S:
            if (size < 9) {
                if (size > 0)
                    out[0] = '\0';
                return -1;
            }
            str_sprintf_s(out, size, "%08x", crc_);
            return 0;
        case MFILE_HASH_MD5:
            pl_md5_final(&md5_, d);
            break;
        case MFILE_HASH_XXH3:
            pl_xxh3_128_final(xxh_, d);
            break;
        default:
            return -1;
        }
        if (size < 33) {
            if (size > 0)
                out[0] = '\0';
            return -1;
        }
        return str_hex_encode(d, 16, out, size) == 32 ? 0 : -1;
    }

  private:
    u32 algo_;
    u32 crc_ = 0;
    pl_md5_ctx_t md5_{};
    pl_xxh3_128_state_t *xxh_ = nullptr;
};

void put_error(char *out, u32 size, int err)
{
    if (out != NULL && size > 0)
        str_sprintf_s2(out, size, "E=%d", os_verr_get(err));
}

// Closes the file-layer handle on every path out.
using file_ptr = pl_unique<os_file_t, os_file_close>;

// Reads f in pieces of `piece` bytes into buf, at most `max` bytes in all,
// until a read returns 0 (or less than a piece when stop_short). Each piece
// goes to feed. The byte count, or -1 on a read error (errno kept).
template <typename Feed>
i64 read_pieces(os_file_t *f, u8 *buf, u32 piece, u64 max, bool stop_short, Feed feed)
{
    u64 total = 0;
    while (total < max) {
        u32 want = (max - total) < piece ? (u32)(max - total) : piece;
        int n = os_file_read(f, buf, want);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        feed(buf, (u32)n);
        total += (u64)n;
        if (stop_short && (u32)n < want)
            break;
    }
    return (i64)total;
}

constexpr u32 k_whole_file_flags = OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL;

// Opens path and feeds the whole file to feed, a piece at a time: the bytes
// read, or -1 when the open, the buffer or a read failed.
template <typename Feed> i64 stream_file(const char *path, u32 flags, bool stop_short, Feed feed)
{
    file_ptr f(os_file_open(path, flags));
    if (!f)
        return -1;
    const u32 piece = piece_size();
    pl_unique<u8, os_free> buf(static_cast<u8 *>(os_malloc(piece)));
    if (!buf)
        return -1;
    return read_pieces(f.get(), buf.get(), piece, UINT64_MAX, stop_short, feed);
}

} // namespace

mfile_hash_t *mfile_hash_init(const char *algo, i32 limit)
{
    u32 code = PL_ARRAY_SIZE(kAlgoNames);
    for (u32 i = 0; algo != NULL && i < PL_ARRAY_SIZE(kAlgoNames); i++)
        if (strcmp(algo, kAlgoNames[i]) == 0)
            code = i;
    if (code == PL_ARRAY_SIZE(kAlgoNames)) {
        LOGE("invalid algo=[%s]", algo != NULL ? algo : "(null)");
        return NULL;
    }
    auto *h = static_cast<mfile_hash_t *>(os_malloc0(sizeof(mfile_hash_t)));
    if (h == NULL)
        return NULL;
    if (mem_buf_init(&h->buf, 4096) != 0) {
        os_free(h);
        return NULL;
    }
    h->algo = code;
    h->limit = limit < 0 ? MFILE_HASH_NO_LIMIT : (u64)limit;
    return h;
}

void mfile_hash_free(mfile_hash_t *h)
{
    if (h == NULL)
        return;
    mem_buf_exit(&h->buf);
    os_free(h);
}

int mfile_hash_buf(mfile_hash_t *h, char *out, u32 size)
{
    if (h == NULL || out == NULL)
        return -1;
    if (h->buf.len > 0 && h->buf.data == NULL)
        return -1;
    Digest d(h->algo);
    if (!d.ok())
        return -1;
    if (h->buf.len > 0)
        d.update(h->buf.data, h->buf.len);
    return d.finish(out, size);
}

int mfile_hash_file(mfile_hash_t *h, const char *path, u64 file_size, char *out, u32 size)
{
    if (h == NULL || path == NULL || out == NULL || size == 0)
        return -1;
    if (file_size > h->limit)
        return 1;
    file_ptr f(os_file_open(path, OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL | OS_PF_NAME_NO_FMT));
    if (!f) {
        put_error(out, size, errno);
        return -1;
    }
    // The hasher's buffer holds one piece, never the whole file.
    const u32 max_piece = piece_size();
    u32 piece = file_size < max_piece ? (u32)file_size : max_piece;
    if (piece == 0)
        piece = 1;
    if (mem_buf_realloc(&h->buf, piece) != 0)
        return -1;
    Digest d(h->algo);
    if (!d.ok())
        return -1;
    i64 n = read_pieces(f.get(), h->buf.data, piece, file_size, false,
                        [&d](const u8 *p, u32 len) { d.update(p, len); });
    h->buf.len = 0;
    if (n < 0) {
        put_error(out, size, errno);
        return -1;
    }
    if (n == 0)
        return 1;
    return d.finish(out, size);
}

namespace
{

// An attribute value read by get (into buf, at most len bytes: its length
// or -1) and hashed.
template <typename Get>
int hash_value(mfile_hash_t *h, u64 value_size, char *out, u32 size, Get get)
{
    if (value_size > h->limit)
        return 1;
    if (value_size > kXattrValueMax) {
        put_error(out, size, E2BIG);
        return -1;
    }
    if (mem_buf_set_len(&h->buf, value_size) != 0)
        return -1;
    int n = value_size > 0 ? get(h->buf.data, (u32)value_size) : 0;
    if (n < 0) {
        h->buf.len = 0;
        put_error(out, size, errno);
        return -1;
    }
    if (n == 0) {
        h->buf.len = 0;
        return 1;
    }
    h->buf.len = (u32)n;
    int r = mfile_hash_buf(h, out, size);
    h->buf.len = 0;
    return r;
}

} // namespace

int mfile_hash_xattr(mfile_hash_t *h, const char *path, const char *name, u64 value_size, char *out,
                     u32 size)
{
    if (h == NULL || path == NULL || name == NULL || out == NULL || size == 0)
        return -1;
    return hash_value(h, value_size, out, size,
                      [&](void *buf, u32 len) { return os_lgetxattr(path, name, buf, len); });
}

int mfile_hash_xattr_fd(mfile_hash_t *h, int fd, const char *name, u64 value_size, char *out,
                        u32 size)
{
    if (h == NULL || fd < 0 || name == NULL || out == NULL || size == 0)
        return -1;
    // Followed, the descriptor's name is the object it holds.
    char p[32];
    os_fd_path(fd, p, sizeof p);
    return hash_value(h, value_size, out, size,
                      [&](void *buf, u32 len) { return (int)getxattr(p, name, buf, len); });
}

int mfile_hash_path(const char *path, char *out, u32 size, u32 code)
{
    if (path == NULL || out == NULL || size == 0)
        return -1;
    if (code != MFILE_HASH_CRC32C && code != MFILE_HASH_MD5 && code != MFILE_HASH_XXH3)
        return -1;
    Digest d(code);
    if (!d.ok())
        return -1;
    if (stream_file(path, OS_PF_RO, false, [&d](const u8 *p, u32 len) { d.update(p, len); }) < 0)
        return -1;
    return d.finish(out, size);
}

u32 mfile_hash_set_piece(u32 piece)
{
    return g_piece.exchange(piece ? piece : MFILE_HASH_PIECE);
}

int mfile_hash_cmp(const char *a, const char *b)
{
    if (a == NULL || b == NULL || a[0] == '\0' || b[0] == '\0')
        return -1;
    if (strstr(a, "E=") != NULL && strstr(b, "E=") != NULL)
        return -1;
    return strcmp(a, b) == 0 ? 1 : 0;
}

int hash_crc32_file(const char *path, u32 *crc)
{
    if (path == NULL || crc == NULL)
        return -1;
    *crc = 0;
    return stream_file(path, k_whole_file_flags, true,
                       [crc](const u8 *p, u32 len) { *crc = hash_crc32(p, len, *crc); }) < 0
               ? -1
               : 0;
}

int pl_md5_file(const char *path, u8 out16[16])
{
    if (path == NULL || out16 == NULL)
        return -1;
    pl_md5_ctx_t ctx;
    pl_md5_init(&ctx);
    if (stream_file(path, k_whole_file_flags, true,
                    [&ctx](const u8 *p, u32 len) { pl_md5_update(&ctx, p, len); }) < 0)
        return -1;
    pl_md5_final(&ctx, out16);
    return 0;
}

int pl_md5_file_str(const char *path, char out33[33])
{
    if (out33 == NULL)
        return -1;
    out33[0] = '\0';
    u8 d[16];
    int r = pl_md5_file(path, d);
    if (r != 0)
        return r;
    return str_hex_encode(d, 16, out33, 33) == 32 ? 0 : -1;
}
