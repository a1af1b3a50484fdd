// 16-byte GUIDs and their text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
//
// GUIDs name images and temporary files, so their bytes come from the
// kernel's strong source: two GUIDs never repeat, even within one second.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct pl_guid_t {
    u8 bytes[16];
} pl_guid_t;

// 38 characters, a NUL and one spare byte.
#define PL_GUID_MAX_STR 40

// REQUIRES: len == 16 (anything else ends the process).
void guid_get_buf(void *buf, u32 len);
// The 16 bytes at guid in text form, upper-case hexadecimal in byte order.
// REQUIRES: size >= PL_GUID_MAX_STR (anything else ends the process).
char *guid_fmt_str(const void *guid, char *out, u32 size);
// A new GUID in text form.
char *guid_get_str(char *out, u32 size);
