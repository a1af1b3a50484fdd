// Frames of the kpp protocol: an 8-byte header, then the body of the
// payload's root attribute. Requests and replies share the format.
//
//   0 'K'  1 'P'  2 version (1 request, 2 reply)  3 command (0xFF in replies)
//   4..7   the root's header word, big-endian (type in bits 30-24, raw length
//          with the word itself in bits 23-0)
#pragma once

#include "libpal/basic/pl_types.h"

#define KPMO_FRAME_HEAD_LEN 8u
#define KPMO_VER_REQUEST    1u
#define KPMO_VER_REPLY      2u
#define KPMO_CMD_REPLY      0xFFu
#define KPMO_ROOT_LEN_MASK  0xFFFFFFu

// Writes a frame header for a root whose header word is root_word.
void kpmo_frame_head_put(u8 out[KPMO_FRAME_HEAD_LEN], u8 version, u8 cmd, u32 root_word);
// Padded root length of a header word (its 24-bit length rounded up to 4).
u32 kpmo_frame_root_len(u32 root_word);
