// Partition tables of any block device: SGI disk volume header, Amiga rigid
// disk block, Apple partition map, DOS MBR with its extended partitions, or a
// GPT behind a protective MBR, tried in that order. Without any, the whole
// device is one volume. A name with the option vol_idx=N opens the N-th
// volume (libpart_bd_init installs the lookup in the block layer).
//
// Tables come from images that clients choose: every count, chain and size
// read from them is bounded (LIBPART_MAX_ENTRIES volumes and GPT entries
// examined, 128 DOS table sectors, LIBPART_MAX_CHAIN linked Amiga blocks,
// GPT entry sizes that are powers of two from 128).
#pragma once

#include "libblock/bd.h"
#include "libpal/basic/pl_types.h"

#define LIBPART_NAME_SIZE   256u
#define LIBPART_LABEL_SIZE  128u
#define LIBPART_MSG_SIZE    4096u
#define LIBPART_MAX_ENTRIES 16384u // volumes of one device, GPT entries read
#define LIBPART_MAX_CHAIN   1024u  // Amiga PART blocks followed

enum libpart_scheme {
    LIBPART_VOLUME = 0, // no table: the whole device
    LIBPART_MBR = 1,
    LIBPART_GPT = 2,
    LIBPART_APPLE = 3,
    LIBPART_AMIGA = 4,
    LIBPART_SGI = 5,
};

// One volume, in device sectors.
typedef struct libpart_entry_t {
    u64 start;
    u64 count;
    char name[LIBPART_NAME_SIZE]; // type name, partition name, or ""
} libpart_entry_t;

// Filled by libpart_get, freed with libpart_free.
typedef struct libpart_list_t {
    libpart_entry_t **items; // in the order found
    u32 count;
    u64 size; // device size in bytes
    u32 sector_bytes;
    u32 scheme;
    const char *scheme_name;        // libpart_type_name (scheme)
    char label[LIBPART_LABEL_SIZE]; // the device's info text (a disk's model)
} libpart_list_t;

// 0; -1 (open, information or size failed) or -2 (a read failed while
// probing), with the reason in msg (LIBPART_MSG_SIZE bytes).
int libpart_get(const char *name, libpart_list_t *list, char *msg);
// The vol_idx-th (1-based) volume in bytes. 0, or -1 with msg.
int libpart_get_vol(const char *name, int vol_idx, bd_vol_t *vol, char *msg);
void libpart_free(libpart_list_t *list);
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH", else "UNKOWN".
const char *libpart_type_name(u32 scheme);
// Name of an MBR partition type.
const char *mbr_type_name(u8 type);

// Installs the block layer's volume lookup: libpart_get_vol under the rules
// of the open that asks (its local file judged and opened as that open's
// own). Call once at start, before any open.
void libpart_bd_init(void);
