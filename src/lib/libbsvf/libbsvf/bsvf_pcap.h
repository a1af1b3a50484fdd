// Binary log records stored as a standard capture file, one record a packet,
// so that ordinary capture tools list and filter them. Record type t (1-15)
// maps to the private-use link type 146 + t; the record's two time fields
// become the packet time stamp and the rest of the record the packet data.
#pragma once

#include "libpal/basic/pl_types.h"

#include <stddef.h>

struct mpcap_head_t;
struct mpcap_dumper_t;
struct bsv_value_t;

typedef struct bsvf_pcap_t {
    struct mpcap_head_t *head;
    struct mpcap_dumper_t *dumper;
    struct bsv_value_t *desc; // of the record type, for the time fields
} bsvf_pcap_t;

// Link type of the capture file for a record type, or -1 outside 1-15.
int bsvf_link_type(u32 type_id);

// A writer over a new (or emptied) file, or NULL. The file's byte order is the
// record type's.
bsvf_pcap_t *bsvf_pcap_create(const char *path, u32 type_id);
// A writer that appends to a capture file of the same type, creating it when
// missing; NULL when the file holds another capture.
bsvf_pcap_t *bsvf_pcap_open_append(const char *path, u32 type_id);

// Writes one record as a packet: 0, or -1 for a record of 1 to 12 bytes (it
// has no data after its time fields) or one larger than the snapshot length.
// A record of length 0 is an empty packet.
int bsvf_pcap_write(bsvf_pcap_t *w, const void *rec, size_t len);
// Keeps the file below `bytes`, dropping the older half of its packets.
int bsvf_pcap_set_fsize(bsvf_pcap_t *w, u64 bytes);
int bsvf_pcap_flush(bsvf_pcap_t *w);
// Frees everything; 0.
int bsvf_pcap_close(bsvf_pcap_t *w);

int bsvf_pcap_mem_reset(bsvf_pcap_t *w);
int bsvf_pcap_mem_check(bsvf_pcap_t *w);
