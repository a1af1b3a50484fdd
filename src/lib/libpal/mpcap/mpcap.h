// Writer of classic pcap capture files (a 24-byte file header, then records
// of a 16-byte header and the captured bytes) in either byte order, with
// appending and a size cap that keeps the newer records.
//
// A writer has no lock: its owner serialises every call on it and on its head.
#pragma once

#include <cstddef>
#include <cstdio>

#include "libpal/basic/pl_types.h"

#define MPCAP_FILE_HEAD_SIZE 24u
#define MPCAP_REC_HEAD_SIZE  16u

// The file header as it stands in the file (numeric fields already in the
// file's byte order), then the swap flag.
typedef struct mpcap_head_t {
    u8 magic[4];       // A1 B2 C3 D4 big-endian file, D4 C3 B2 A1 little-endian
    u16 version_major; // 2
    u16 version_minor; // 4
    i32 thiszone;      // 0
    u32 sigfigs;       // 0
    u32 snaplen;
    u32 linktype;
    u32 swap; // 1 when the file's byte order is not the host's
} mpcap_head_t;

// Header of one record, in host byte order; pcap_dump converts it.
typedef struct mpcap_pkthdr_t {
    u32 sec;
    u32 usec;
    u32 caplen; // bytes of data that follow
    u32 len;    // length of the packet on the wire
} mpcap_pkthdr_t;

typedef struct mpcap_dumper_t {
    mpcap_head_t *head; // borrowed: the head outlives its writers
    u32 mode;           // 0; the memory modes 2 and 3 are never set
    FILE *fp;           // NULL after a failed reopen of the size cap
    u32 mem_len;        // memory modes only
    char *path;
    u8 *mem; // memory modes only
} mpcap_dumper_t;

// A new head for link type `linktype`; big_endian nonzero gives a big-endian
// file. NULL when out of memory. Free it with pcap_close.
mpcap_head_t *pcap_open_dead(int linktype, int snaplen, int big_endian);
void pcap_close(mpcap_head_t *head);

// Creates or empties `path` and writes the file header. A new file is made
// 0640 (less the umask), as the text log is; an existing one keeps its
// mode. NULL when the file cannot be opened or the header not written.
mpcap_dumper_t *pcap_dump_open(mpcap_head_t *head, const char *path);
// Opens `path` for appending (made as above); an empty file gets the file
// header. A file that does not start with this head's magic, version,
// snapshot length and link type is left untouched and refused (NULL), as is
// one that cannot be opened.
mpcap_dumper_t *pcap_dump_open_append(mpcap_head_t *head, const char *path);

// Writes the record header (in the file's byte order), then h->caplen bytes
// of data. 0, or -1 when the writer has no file or the write fell short.
int pcap_dump(mpcap_dumper_t *d, const mpcap_pkthdr_t *h, const void *data);
// fflush's result; -1 when the writer has no file.
int pcap_dump_flush(mpcap_dumper_t *d);
// Closes the file and frees the writer. 0, or -1 when the close failed (the
// writer is freed all the same). NULL is ignored.
int pcap_dump_close(mpcap_dumper_t *d);

// Keeps the file below `cap` bytes: once it has grown to `cap`, it is
// rewritten as the file header and the records from the first record
// boundary at or after cap/2 (a torn last record is dropped). Returns 1 when
// the file was cut, 0 when it was below the cap, -1 on a failure, which is
// logged: before the rewrite the file is then left as it was; when the
// reopen for the rewrite fails the writer is left without a file.
int pcap_dump_set_fsize(mpcap_dumper_t *d, u64 cap);

// Memory-mode operations: no writer made here has one, so both return -1.
int pcap_dump_mem_reset(mpcap_dumper_t *d);
int pcap_dump_mem_check(mpcap_dumper_t *d);
