// Shared between the loader and the driver rows of the virtual devices.
#pragma once

#include <vector>

#include "libvdev/vdev.h"

// Type data of a bad_zero device.
struct vdev_ranges_t {
    std::vector<vdev_range_t> items;
};

// Type data of a file device with an "args" entry.
struct vdev_delay_t {
    i32 max_seconds;
    i32 spare;
};

// The four type rows, in table order.
extern const os_file_ops_t g_vdev_file_drv;
extern const os_file_ops_t g_vdev_zero_drv;
extern const os_file_ops_t g_vdev_random_drv;
extern const os_file_ops_t g_vdev_bad_zero_drv;

// 1 when a read of len bytes at offset touches a bad sector of vi.
int vdev_bad_range_hit(const vdev_info_t *vi, u64 offset, u32 len);
void vdev_sleep(u32 seconds);
