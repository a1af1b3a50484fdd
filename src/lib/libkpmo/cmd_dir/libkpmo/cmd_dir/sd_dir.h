// Directory commands of a session: opendir (41) and opendir2 (45) open a
// listing with a name pattern (and opendir2 with listing flags), readdir (42)
// and readdir2 (44) hand out its entries as tab-separated text lines packed
// with the session's compressor, closedir (43) ends it.
//
// A reply holds whole lines only. A line that does not fit the length the
// client asked for is kept for its next readdir; a length that cannot hold
// even that one line is answered -41 and the line still waits. The listing
// ends with an empty line.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_dir.h"

typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_req_t sd_req_t;

// A reply stops taking lines once fewer than this many bytes of the client's
// length are left.
#define SD_READDIR_SLACK 640u

// Listing flags of opendir2 that the lines show; the others (attribute and
// content-hash collection) are dropped, as no line carries their results.
#define SD_DIR_FLAGS_SHOWN                                                                         \
    (OS_DIR_F_LINK_ABS | OS_DIR_F_HAS_SUBDIR | OS_DIR_F_SKIP_DIR | OS_DIR_F_ONLY_DIR |             \
     OS_DIR_F_MOUNT)

int srv_opendir(sd_ctx_t *ctx, sd_req_t *req);
int srv_opendir2(sd_ctx_t *ctx, sd_req_t *req);
int srv_readdir(sd_ctx_t *ctx, sd_req_t *req);
int srv_readdir2(sd_ctx_t *ctx, sd_req_t *req);
int srv_closedir(sd_ctx_t *ctx, sd_req_t *req);
// The shared body: long_lines 0 for readdir (10 fields), 1 for readdir2 (19).
int srv_readdir3(sd_ctx_t *ctx, sd_req_t *req, int long_lines);

// Writes the entry's listing line, "\n" included, into buf (size bytes with
// the NUL). Numbers are decimal; a name or link target holding a tab, a
// newline or a carriage return travels in the tab-escaped form so that it
// cannot break the line apart. The line's length, or -1 when it does not fit
// (buf then ""), never a cut line.
int sd_dirent_printf(const os_dirent_t *e, int long_lines, char *buf, u32 size);

// Largest readdir length the session serves: the packed text and the reply's
// other fields must fit one frame.
u32 sd_readdir_len_max(const sd_ctx_t *ctx);

// Installs the handlers into the command table (at start-up); 0.
int sd_dir_register(void);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
// The command rows.
extern const sd_cmd_slice_t sd_dir_cmds;
