// Binary log packets: one record behind a short header, as one datagram.
//
//   0 "bsv"; 3 flags; 4 u16 length (CRC byte included); 6 u16 record type;
//   8 the record; then the CRC-8 of bytes 3.. (flag 0x02).
//
// Flags: 0x01 big-endian numbers, 0x02 CRC byte, 0x04 bytes 4.. enciphered
// (RC4, the key schedule run afresh per packet), 0xF0 the format version (0).
// RC4 is obfuscation, not secrecy: every packet starts the same keystream.
#pragma once

#include <cstddef>

#include "libbsv/bsv.h"

#define BSV_NET_HDR       8
#define BSV_NET_MIN       16
#define BSV_NET_PKT_MAX   1472 // with the CRC byte
#define BSV_NET_BODY_MAX  1471 // before the CRC byte
#define BSV_NET_F_BE      0x01
#define BSV_NET_F_CRC     0x02
#define BSV_NET_F_CIPHER  0x04
#define BSV_SESSION_FIXED 34
// Host name, its NUL and the record of a session packet.
#define BSV_SESSION_TAIL_MAX (BSV_NET_BODY_MAX - BSV_NET_HDR - BSV_SESSION_FIXED)
#define BSV_NET_KEY_MAX      256

// A session packet read back: numbers, the host name and the inner record
// point into the packet.
typedef struct bsv_session_t {
    u64 sid;
    u64 bid;
    u64 stime;
    u32 ver_id;
    u16 app_id;
    u8 os_id;
    u8 arch_id;
    u16 type_id;
    const char *hostname;
    const u8 *data;
    u32 data_len;
} bsv_session_t;

// Header of a packet of the little-endian type id (its big-endian twin on a
// big-endian host). Returns 0.
int bsv_net_hdr_init(void *pkt, int type_id);
// Length field, CRC and encipherment for a packet of len bytes before the CRC
// byte (buffer of at least len + 1 bytes); the stored length, or -1.
int bsv_net_hdr_finish(void *pkt, u32 len);
// A session packet around a record of the inner type (0: the log type) into
// pkt (BSV_NET_PKT_MAX bytes): its length, or -1 when it would not fit.
int bsv_session_packet_build(void *pkt, int type_id, const void *rec, u32 rec_len);
// Reads a packet that bsv_parse_net_type passed: 0, or -1.
int bsv_session_packet_parse(const void *pkt, u32 len, bsv_value_t *desc, bsv_session_t *out);
// Checks a received packet, deciphering it in place: its record type id, or
// -1 (logged at level dbg).
int bsv_parse_net_type(void *pkt, u32 len);

// Enciphers the packets built from now on (0: no longer).
void bsv_net_set_cipher(int on);
// The RC4 key of the packets, 1 to 256 bytes: 0, or -1 (key unchanged).
// Until set, KP_BSV_KEY (32 hex digits) or the built-in key holds.
int bsv_net_set_key(const void *key, size_t len);

// 0 for an empty or unknown name.
int bsv_tool_id(const char *name);
// Names of the decimal id texts; "unkown(<id>)" without a row.
const char *bsv_tool_name(const char *id);
const char *bsv_os_name(const char *id);
const char *bsv_arch_name(const char *id);
