// Internals shared by the read/write paths and the control codes.
#pragma once
#include "libblock/bd.h"

// Devices that the driver serves only in whole sectors.
inline bool bd_is_aligned_dev(const bd_dev_t *dev)
{
    return dev->dev_type == BD_DEV_TYPE_DISK || dev->dev_type == BD_DEV_TYPE_BDEV;
}

// The driver offset where a fixed range ends; false for a range that ends
// with the device (and so grows with it).
bool bd_range_end(const bd_dev_t *dev, u64 *end);
