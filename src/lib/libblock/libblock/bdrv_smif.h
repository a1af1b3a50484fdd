// The disk-image driver ("smif"): VMDK, VHD/VHDX, EWF, split raw and QCOW
// images read through their libraries, and EWF images created with case
// metadata and the MD5 and SHA-1 of the bytes written.
//
// Every format but EWF is read-only; an EWF image is either read or created,
// never changed. Options of a created EWF image (URL query): pack_level
// (0-2), case_number, evidence_number, description, examiner, ewf_notes,
// acquiry_os_ver, acquiry_soft_ver.
#pragma once

#include "libblock/bd.h"

#define SMIF_ROWS_MAX 8

// The row of the image library that serves path (its ';'-separated glob
// list matches, letter case ignored; later rows first): the row's name
// ("vmdk", "vhdi", "ewf", "smraw", "qcow"), or NULL.
const char *libyal_smif_find(const char *path);
// All glob lists, each behind a ';', from the last row to the first. The
// length, or -1 when they do not fit (out "").
int libyal_smif_globs(char *out, u32 size);
// The libraries' version texts, "name=version" joined by ' ', into out.
// 0, or -1 when the table failed to start.
int libyal_smif_versions(char *out, u32 size);

const bd_drv_t *bdrv_smif_register(void);
