// Hashing of files and extended-attribute values by algorithm name, for the
// content hashes of directory listings; and whole-file CRC-32 / MD5.
//
// Results are short texts: 8 hex digits (crc32c, crc32c_s) or 32 (md5, xxh3),
// or "E=%d" with the status code when the data could not be read. Files are
// streamed in MFILE_HASH_PIECE pieces, never held whole in memory.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/memory/mem_buf.h"

enum {
    MFILE_HASH_CRC32C = 0,
    MFILE_HASH_CRC32C_S = 1,
    MFILE_HASH_MD5 = 2,
    MFILE_HASH_XXH3 = 3,
};

#define MFILE_HASH_PIECE 0x200000u // read size of the streaming hashes
// "No limit" (-1, any negative limit): files of any size are hashed. Safe
// because file hashes stream in MFILE_HASH_PIECE reads.
#define MFILE_HASH_NO_LIMIT UINT64_MAX

// A hasher belongs to one thread at a time (one directory handle).
typedef struct mfile_hash_t {
    mem_buf_t buf; // data to hash (attribute values), first capacity 4096
    u32 algo;      // MFILE_HASH_*
    u64 limit;     // files and values above it are skipped
} mfile_hash_t;

// NULL after logging "invalid algo=[%s]" for an unknown name.
[[nodiscard]] mfile_hash_t *mfile_hash_init(const char *algo, i32 limit);
void mfile_hash_free(mfile_hash_t *h); // NULL ignored
// Hash of the buffer's content into out. 0, or -1 for an unknown algorithm
// or a buffer with a length but no data. A too small out is left empty.
[[nodiscard]] int mfile_hash_buf(mfile_hash_t *h, char *out, u32 size);
// 0: the hash text is in out. 1: above the limit or no data, out left as
// the caller prepared it. -1: "E=%d" in out when the data could not be read
// (out untouched on a bad argument or no memory).
int mfile_hash_file(mfile_hash_t *h, const char *path, u64 file_size, char *out, u32 size);
int mfile_hash_xattr(mfile_hash_t *h, const char *path, const char *name, u64 value_size, char *out,
                     u32 size);
// The same for the object open at fd (an O_PATH | O_NOFOLLOW descriptor of a
// link: the link's own attribute).
int mfile_hash_xattr_fd(mfile_hash_t *h, int fd, const char *name, u64 value_size, char *out,
                        u32 size);
// Streams the whole file with algorithm `code` (0, 2 or 3). 0 or -1.
[[nodiscard]] int mfile_hash_path(const char *path, char *out, u32 size, u32 code);
// Tests only: sets the read size of the streaming hashes (0: the default
// MFILE_HASH_PIECE) and returns the previous one, so that the piece and size
// arithmetic can be shown with small pieces instead of gigabytes of reads.
u32 mfile_hash_set_piece(u32 piece);
// 1 equal, 0 different, -1 when either is NULL or empty or both are failures.
[[nodiscard]] int mfile_hash_cmp(const char *a, const char *b);

// Whole-file CRC-32 (from 0) and MD5. 0, or -1 on open or read failure; a
// read failure leaves in *crc the CRC of what was read before it.
[[nodiscard]] int hash_crc32_file(const char *path, u32 *crc);
[[nodiscard]] int pl_md5_file(const char *path, u8 out16[16]);
[[nodiscard]] int pl_md5_file_str(const char *path, char out33[33]); // empty text on failure
