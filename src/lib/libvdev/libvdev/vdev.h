// Virtual test devices: block devices described in a JSON file (zeros,
// random bytes, zeros with bad sectors, a plain file with a chosen sector
// size and model text) that every open of the file layer reaches by name.
//
// The device map is written only by vdev_init and vdev_exit (main thread,
// before serving and after it stops); lookups and reads take no lock. A
// device's name shadows a real file or device of the same name.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_file.h"

// Bounds on what the description file may ask for.
#define VDEV_INFO_SIZE      128  // model text with its terminator
#define VDEV_NAME_SIZE      4096 // device name with its terminator
#define VDEV_MAX_DEVICES    4096 // devices in the map
#define VDEV_MAX_RANGES     4096 // bad ranges of one device
#define VDEV_MAX_DELAY_S    3600 // read_random_delay_max_second
#define VDEV_SECTOR_DEFAULT 512

// One device, owned by the map.
typedef struct vdev_info_t {
    i32 sector_bytes;          // 512, 1024, 2048 or 4096
    u64 size;                  // bytes; type file: the backing file's at load
    const os_file_ops_t *type; // the type's driver row
    char info[VDEV_INFO_SIZE]; // model text, may be empty
    void *priv;                // type data: bad ranges, or the read delay
} vdev_info_t;

// One bad range of a bad_zero device, in sectors.
typedef struct vdev_range_t {
    i64 start;
    i32 count;
} vdev_range_t;

// Sets the map and the type rows up, loads conf_file when given (its result
// is not checked) and registers the finder once per process. 0. Calling it
// again first frees the devices loaded before.
int vdev_init(const char *conf_file);
// Frees every device; the finder stays registered and then finds nothing.
// Handles opened on the devices must be closed first. 0.
int vdev_exit(void);
// Loads the devices of a description file into the map: -1 when the file
// cannot be read or is no JSON; 0 otherwise, also when a bad entry ended
// loading early (the devices before it stay).
int vdev_init_form_file(const char *path);

// The device of a name (cleaned as a path first), or NULL.
vdev_info_t *vdev_find(const char *name);
// The driver row of the named device's type, or NULL for every other name:
// the finder the file layer asks before its own rows.
const os_file_ops_t *vdev_file_finder(const char *name);
// The same with the flags argument other callers pass (not used).
const os_file_ops_t *vdev_drv_find(const char *name, u32 flags);
// The name at an index in name order, or NULL past the last device.
const char *vdev_get_name(u32 index);
// Number of devices loaded.
u32 vdev_count(void);
// The bad ranges of a bad_zero device (*count gets their number), in the
// order of the description; NULL with *count 0 for other devices.
const vdev_range_t *vdev_bad_ranges(const vdev_info_t *vi, u32 *count);

// The sleep of the read delay of file devices; NULL puts os_sleep back.
// For tests, which must not wait for real seconds.
void vdev_set_sleep_fn(void (*fn)(u32 seconds));
