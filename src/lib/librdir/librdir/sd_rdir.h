// The listing and multi-file sessions of an RPC session: ioctl2 operations
// 10120-10123 (listing) and 10130-10141 (multi-file). A session holds at
// most one of each; a new open closes the old one, and the RPC session's
// end closes both.
#pragma once

#include "libpal/basic/pl_types.h"

#define KPMO_IOCTL2_RDIR_OPEN       10120u
#define KPMO_IOCTL2_RDIR_CLOSE      10121u
#define KPMO_IOCTL2_RDIR_ENUM_DIR   10122u
#define KPMO_IOCTL2_RDIR_READ_DLIST 10123u
#define KPMO_IOCTL2_MFILE_OPEN      10130u
#define KPMO_IOCTL2_MFILE_CLOSE     10131u
#define KPMO_IOCTL2_MFILE_GET_RET   10132u
#define KPMO_IOCTL2_MFILE_READ      10133u
#define KPMO_IOCTL2_MFILE_MKDIRS    10134u
#define KPMO_IOCTL2_MFILE_WRITE     10135u
#define KPMO_IOCTL2_MFILE_REMOVE    10136u
#define KPMO_IOCTL2_MFILE_CLEAN_DIR 10138u
#define KPMO_IOCTL2_MFILE_SYNC      10140u
#define KPMO_IOCTL2_MFILE_HARDLINK  10141u

typedef struct sd_ns_slice_t sd_ns_slice_t;
extern const sd_ns_slice_t sd_rdir_ns;

// Registers the session slots; at start-up, before the server runs. 0 or -1.
int sd_rdir_register(void);
