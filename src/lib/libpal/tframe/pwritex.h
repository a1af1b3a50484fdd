// Pattern writer: fills a range of a file with one repeated byte value or
// with random bytes, block by block. Read-ahead reader: serves small
// sequential reads from one large buffer refilled through a read callback.
//
// Neither has locks: each belongs to one thread at a time.
#pragma once

#include "libpal/basic/pl_types.h"

#define PWRITEX_RANDOM    0x100       // pattern: new random bytes for every block
#define PWRITEX_MAX_BLOCK 0x4000000u  // 64 MiB: larger blocks and writes are refused
#define READ_AHEAD_SIZE   0x200000u   // default buffer, 2 MiB
#define READ_AHEAD_MAX    0x10000000u // 256 MiB: a larger buffer is refused

// Bytes written, or a negative value.
typedef int (*pwritex_write_fn)(void *file, const void *buf, u32 len, u64 offset);
// Told of a failed write callback; err is the writer's err.
typedef void (*pwritex_vperror_fn)(void *file, void *err);

// Caller-owned, zeroed before first use.
typedef struct pwritex_t {
    i32 pattern; // 0..255 a byte value, PWRITEX_RANDOM; for pwritex_write what buf holds
    void *file;  // target: an os_file_t* for the built-in write, else the callback's own
    u8 *buf;     // block buffer (owned)
    u32 block_size;
    pwritex_write_fn write;     // NULL: os_file_pwrit
    pwritex_vperror_fn vperror; // called when `write` fails; may be NULL
    void *err;                  // verror_t* for the built-in write, else vperror's argument
} pwritex_t;

// Frees any earlier buffer, allocates block_size bytes and fills them with
// the pattern byte. 0, or -1 (err filled when it is a verror_t*): pattern not
// in 0..0x100, block_size 0 or above PWRITEX_MAX_BLOCK, no memory.
int pwritex_init(pwritex_t *px, void *file, i32 pattern, u32 block_size);
// Writes [offset, offset + length) in block_size steps (the last shorter);
// stops early after a short write. Bytes written, or -1.
i64 pwritex_exec(pwritex_t *px, u32 length, u64 offset);
// One write of length bytes of `pattern` at offset through the writer's
// write function; the buffer grows to length. The write's result, or -1
// when the arguments are refused (length above PWRITEX_MAX_BLOCK, pattern
// out of range) or memory runs out.
int pwritex_write(pwritex_t *px, void *file, i32 pattern, u32 length, u64 offset);
// Frees the buffer; 0.
int pwritex_free(pwritex_t *px);

// Bytes read (0 at the end of the source), or a negative value.
typedef int (*read_ahead_fn)(void *arg, void *buf, u32 len, u64 offset);

typedef struct read_ahead_param_t {
    u32 size;  // buffer bytes; 0: READ_AHEAD_SIZE
    u64 end;   // source size: nothing at or beyond it is read; 0: no limit
    void *arg; // first argument of read
    read_ahead_fn read;
} read_ahead_param_t;

typedef struct read_ahead_t read_ahead_t;

// NULL when read is NULL, size is above READ_AHEAD_MAX or memory runs out.
[[nodiscard]] read_ahead_t *read_ahead_open(const read_ahead_param_t *param);
// Up to len bytes at offset into buf: bytes delivered (short only at the end
// of the source or after a short read of the callback), or -1 when the read
// callback failed.
[[nodiscard]] int read_ahead_read(read_ahead_t *ra, void *buf, u32 len, u64 offset);
// Empties the buffer (for a source that changed under it); 0.
int read_ahead_reset(read_ahead_t *ra);
// Frees the reader; 0. NULL is ignored.
int read_ahead_close(read_ahead_t *ra);
