// The device map, the description loader and the finder of the virtual
// test devices.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "jsonfilter/json_path.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/path.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/url.h"
#include "libvdev/vdev.h"
#include "vdev_internal.h"

namespace
{

constexpr int k_type_slots = 8;

// Keys copied into the entries; kept in key order so the listing walks the
// devices by name.
constexpr u32 k_map_flags = STR_MAP_KEY_IN | STR_MAP_SORTED;

str_map_t g_map = {nullptr, 0, 0, k_map_flags};
const os_file_ops_t *g_types[k_type_slots];
bool g_finder_added;
std::atomic<void (*)(u32)> g_sleep_fn{nullptr};

const os_file_drv_finder_t k_finder = {"vdev", vdev_file_finder};

const os_file_ops_t *type_by_name(const char *name)
{
    for (const os_file_ops_t *t : g_types) {
        if (!t)
            break;
        if (strcmp(t->name, name) == 0)
            return t;
    }
    return nullptr;
}

void free_info(vdev_info_t *vi)
{
    if (!vi)
        return;
    if (vi->type == &g_vdev_bad_zero_drv)
        delete static_cast<vdev_ranges_t *>(vi->priv);
    else if (vi->type == &g_vdev_file_drv)
        delete static_cast<vdev_delay_t *>(vi->priv);
    delete vi;
}

struct info_del {
    void operator()(vdev_info_t *vi) const { free_info(vi); }
};
using info_ptr = std::unique_ptr<vdev_info_t, info_del>;

// Reads "$...[i]" style paths; every value found is logged.
class reader
{
  public:
    explicit reader(json_filter_t *jf) : jf_(jf) {}
    // The value's text (valid until the next get), or NULL.
    const char *get(const char *fmt, int i, int j = 0)
    {
        snprintf(path_, sizeof(path_), fmt, i, j);
        const char *v = json_filter_get_string(jf_, path_);
        if (v)
            LOGV("%s=[%s]\n", path_, v);
        return v;
    }
    const char *path() const { return path_; }

  private:
    json_filter_t *jf_;
    char path_[128];
};

// "start-count": start in decimal, 0x hexadecimal or 0-prefixed octal, count
// in decimal. Refuses what would not name real sectors or would overflow.
bool parse_range(const char *text, vdev_range_t *out)
{
    char *end = nullptr;
    errno = 0;
    long long start = strtoll(text, &end, 0);
    if (errno || end == text || start < 0 || *end != '-')
        return false;
    const char *c = end + 1;
    errno = 0;
    long count = strtol(c, &end, 10);
    if (errno || end == c || count < 1 || count > INT32_MAX)
        return false;
    if (start > INT64_MAX - (count - 1))
        return false;
    out->start = start;
    out->count = (i32)count;
    return true;
}

bool sector_size_ok(i32 s)
{
    return s == 512 || s == 1024 || s == 2048 || s == 4096;
}

// What loading does after one device entry.
enum class step { next, stop };

step load_ranges(reader &rd, int i, vdev_info_t *vi)
{
    auto ranges = std::make_unique<vdev_ranges_t>();
    for (int j = 0;; j++) {
        const char *t = rd.get("$.dev[%d].bad_sector_ranges[%d]", i, j);
        if (!t)
            break;
        if (ranges->items.size() >= VDEV_MAX_RANGES) {
            LOGE("get [%s] error: more than %d ranges\n", rd.path(), VDEV_MAX_RANGES);
            return step::stop;
        }
        vdev_range_t r;
        if (!parse_range(t, &r)) {
            // One unreadable item marks nothing; the others still count.
            LOGE("get [%s] error: Invalid range [%s]\n", rd.path(), t);
            continue;
        }
        LOGV("%lli-%d!!\n", (long long)r.start, r.count);
        ranges->items.push_back(r);
    }
    vi->priv = ranges.release();
    return step::next;
}

void load_delay(reader &rd, int i, const char *name, vdev_info_t *vi)
{
    const char *args = rd.get("$.dev[%d].args", i);
    if (!args)
        return;
    i32 max = url_get_query_int(args, "read_random_delay_max_second", 0);
    if (max < 0)
        max = 0;
    if (max > VDEV_MAX_DELAY_S)
        max = VDEV_MAX_DELAY_S;
    LOGD("name=%s read_random_delay_max_second=%d\n", name, max);
    vi->priv = new vdev_delay_t{max, 0};
}

int insert(const char *name, info_ptr vi)
{
    LOGV("name=[%s] vi.size=%lld\n", name, (long long)vi->size);
    LOGV("vi.sector_bytes=%lld\n", (long long)vi->sector_bytes);
    char key[VDEV_NAME_SIZE];
    snprintf(key, sizeof(key), "%s", name);
    path_clean(key);
    if (str_map_set(&g_map, key, vi.get()) != 0)
        return -1;
    (void)vi.release();
    return 0;
}

// One device entry i. Its errors are logged here.
step load_one(reader &rd, int i)
{
    const char *v = rd.get("$.dev[%d].name", i);
    if (!v)
        return step::stop;
    if (strlen(v) >= VDEV_NAME_SIZE) {
        LOGE("get [%s] error: name too long\n", rd.path());
        return step::stop;
    }
    char name[VDEV_NAME_SIZE];
    snprintf(name, sizeof(name), "%s", v);
    if (vdev_find(name)) {
        LOGE("add [%s] error: name exists\n", name);
        return step::stop;
    }
    if (g_map.count >= VDEV_MAX_DEVICES) {
        LOGE("add [%s] error: more than %d devices\n", name, VDEV_MAX_DEVICES);
        return step::stop;
    }
    info_ptr vi(new vdev_info_t{VDEV_SECTOR_DEFAULT, 0, nullptr, {}, nullptr});

    v = rd.get("$.dev[%d].type", i);
    if (!v) {
        LOGE("get [%s] error: Cannot be null\n", rd.path());
        return step::stop;
    }
    vi->type = type_by_name(v);
    if (!vi->type) {
        LOGE("get [%s] error: Invalid type\n", rd.path());
        return step::stop;
    }

    if (vi->type == &g_vdev_file_drv) {
        os_file_t *f = os_file_open(name, OS_PF_RO);
        if (!f) {
            char eb[128];
            LOGE("open [%s] error:%s\n", name, os_errno_str(errno, eb, sizeof(eb)));
            return step::next;
        }
        vi->size = os_file_size(f);
        (void)os_file_close(f);
        if (vi->size == OS_FILE_BAD_POS) {
            LOGE("get [%s] error: size unknown\n", name);
            return step::next;
        }
    } else {
        v = rd.get("$.dev[%d].size", i);
        if (!v) {
            LOGE("get [%s] error: Cannot be null\n", rd.path());
            return step::stop;
        }
        vi->size = str_parse_size(v);
        if (vi->size == 0) {
            LOGE("get [%s] error: size = 0\n", rd.path());
            return step::stop;
        }
        // Offsets above the block layer are signed 64-bit.
        if (vi->size > (u64)INT64_MAX) {
            LOGE("get [%s] error: size too large\n", rd.path());
            return step::stop;
        }
    }

    v = rd.get("$.dev[%d].sector_bytes", i);
    if (v) {
        vi->sector_bytes = str_atoi(v);
        // The sector size divides every bad-range test and every aligned
        // request of the block layer.
        if (!sector_size_ok(vi->sector_bytes)) {
            LOGE("get [%s] error: Invalid sector_bytes\n", rd.path());
            return step::stop;
        }
    } else {
        LOGD("get [%s] failed\n", rd.path());
    }

    v = rd.get("$.dev[%d].info", i);
    if (v && strlen(v) < sizeof(vi->info))
        memcpy(vi->info, v, strlen(v) + 1);

    if (vi->type == &g_vdev_bad_zero_drv) {
        if (load_ranges(rd, i, vi.get()) == step::stop)
            return step::stop;
    } else if (vi->type == &g_vdev_file_drv) {
        load_delay(rd, i, name, vi.get());
    }

    if (insert(name, std::move(vi)) != 0) {
        LOGE("add [%s] error: out of memory\n", name);
        return step::stop;
    }
    return step::next;
}

} // namespace

int vdev_init_form_file(const char *path)
{
    LOGV("%s\n", path ? path : "");
    char *text = path ? os_cat(path) : nullptr;
    if (!text) {
        LOGD("open [%s] error\n", path ? path : "");
        return -1;
    }
    json_filter_t *jf = json_filter_open_string(text);
    if (!jf) {
        os_free(text);
        return -1;
    }
    reader rd(jf);
    const char *ver = json_filter_get_string(jf, "$.ver");
    if (ver)
        LOGV(".ver=[%s]\n", ver);
    try {
        for (int i = 0; i < VDEV_MAX_DEVICES + 1; i++) {
            if (load_one(rd, i) == step::stop)
                break;
        }
    } catch (const std::bad_alloc &) {
        LOGE("load [%s] error: out of memory\n", path);
    }
    json_filter_close(jf);
    os_free(text);
    LOGV("<==\n");
    return 0;
}

int vdev_init(const char *conf_file)
{
    LOGD("%s\n", conf_file ? conf_file : "");
    if (g_map.items)
        vdev_exit();
    g_types[0] = &g_vdev_file_drv;
    g_types[1] = &g_vdev_zero_drv;
    g_types[2] = &g_vdev_random_drv;
    g_types[3] = &g_vdev_bad_zero_drv;
    str_map_init(&g_map, k_map_flags);
    if (conf_file)
        (void)vdev_init_form_file(conf_file);
    // Registered after loading, so no open sees a half-filled map; once per
    // process, as the file layer keeps only a few finder slots.
    if (!g_finder_added) {
        g_finder_added = true;
        (void)os_file_drv_finder_add(&k_finder);
    }
    return 0;
}

int vdev_exit(void)
{
    LOGV("==>\n");
    for (u32 i = 0; i < g_map.count; i++)
        free_info(static_cast<vdev_info_t *>(str_map_val_at(&g_map, i)));
    str_map_exit(&g_map);
    g_map.flags = k_map_flags;
    return 0;
}

vdev_info_t *vdev_find(const char *name)
{
    if (!name || g_map.count == 0)
        return nullptr;
    char key[VDEV_NAME_SIZE];
    if (strlen(name) >= sizeof(key))
        return nullptr;
    memcpy(key, name, strlen(name) + 1);
    path_clean(key);
    return static_cast<vdev_info_t *>(str_map_get(&g_map, key));
}

const os_file_ops_t *vdev_file_finder(const char *name)
{
    vdev_info_t *vi = vdev_find(name);
    return vi ? vi->type : nullptr;
}

const os_file_ops_t *vdev_drv_find(const char *name, u32 flags)
{
    (void)flags;
    return vdev_file_finder(name);
}

const char *vdev_get_name(u32 index)
{
    return str_map_key_at(&g_map, index);
}

u32 vdev_count(void)
{
    return g_map.count;
}

const vdev_range_t *vdev_bad_ranges(const vdev_info_t *vi, u32 *count)
{
    *count = 0;
    if (!vi || vi->type != &g_vdev_bad_zero_drv || !vi->priv)
        return nullptr;
    const auto *r = static_cast<const vdev_ranges_t *>(vi->priv);
    *count = (u32)r->items.size();
    return r->items.data();
}

int vdev_bad_range_hit(const vdev_info_t *vi, u64 offset, u32 len)
{
    if (len == 0 || !vi->priv)
        return 0;
    const u64 s = (u64)vi->sector_bytes;
    // The sectors the bytes really touch, also for an offset inside a
    // sector.
    const u64 first = offset / s;
    const u64 end = offset > UINT64_MAX - len ? UINT64_MAX : offset + len;
    const u64 last = (end - 1) / s;
    for (const vdev_range_t &r : static_cast<const vdev_ranges_t *>(vi->priv)->items) {
        const u64 rs = (u64)r.start, rl = (u64)r.start + (u64)r.count - 1;
        if (first <= rl && rs <= last) {
            LOGD(" br.offset=%lld  br.size=%d bad_sectors\n", (long long)first,
                 (int)(last - first + 1));
            return 1;
        }
    }
    return 0;
}

void vdev_set_sleep_fn(void (*fn)(u32 seconds))
{
    g_sleep_fn.store(fn);
}

void vdev_sleep(u32 seconds)
{
    void (*fn)(u32) = g_sleep_fn.load();
    if (fn)
        fn(seconds);
    else if (seconds)
        os_sleep(seconds);
}
