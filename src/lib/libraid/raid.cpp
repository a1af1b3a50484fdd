// RAID set types, configuration files, open and close, byte I/O.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_cmd.h"
#include "libpal/string/path.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_vector.h"
#include "libraid/raid.h"

namespace
{

struct raid_type_row_t {
    const char *name;
    const char *long_name;
    i32 level;
    i32 layout;
};

const raid_type_row_t k_types[] = {
    {"jbod", "jbod", RAID_LEVEL_JBOD, 0},
    {"raid0", "raid0", 0, 0},
    {"raid1", "raid1", 1, 0},
    {"raid10", "raid10", 10, 0},
    {"raid4", "raid4", 4, 0},
    {"raid5_ls", "raid5_left-symmetric (default)", 5, 2},
    {"raid5_la", "raid5_left-asymmetric", 5, 0},
    {"raid5_ra", "raid5_right-asymmetric", 5, 1},
    {"raid5_rs", "raid5_right-symmetric", 5, 3},
    {"raid6_ls", "raid6_left-symmetric (default)", 6, 2},
    {"raid6_la", "raid6_left-asymmetric", 6, 0},
    {"raid6_ra", "raid6_right-asymmetric", 6, 1},
    {"raid6_rs", "raid6_right-symmetric", 6, 3},
};

void *fops_open(const char *name, u32 flags, void *hook, verror_t *err)
{
    return os_file_open2s(name, flags, hook, err);
}
int fops_close(void *h)
{
    return os_file_close((os_file_t *)h) ? 0 : -1;
}
int fops_get_verror(void *h, verror_t *err)
{
    return os_file_last_vperror((os_file_t *)h, err);
}
int fops_get_finfo(void *h, os_file_info_t *info)
{
    return os_file_get_info2((os_file_t *)h, info);
}
int fops_pwrite(void *h, void *buf, u32 len, u64 off)
{
    return os_file_pwrit((os_file_t *)h, buf, len, off);
}
int fops_pread(void *h, void *buf, u32 len, u64 off)
{
    return os_file_pread((os_file_t *)h, buf, len, off);
}
int fops_fsync(void *h)
{
    return os_file_fsync2((os_file_t *)h);
}

char *dup_text(const char *s)
{
    const size_t n = strlen(s ? s : "") + 1;
    if (n > 0xFFFFFFF0u)
        return nullptr;
    char *d = (char *)os_malloc((u32)n);
    if (d != nullptr)
        memcpy(d, s ? s : "", n);
    return d;
}

void free_list(char **list, i32 n)
{
    if (list == nullptr)
        return;
    for (i32 i = 0; i < n; i++)
        os_free(list[i]);
    os_free(list);
}

i32 list_count(char **list)
{
    i32 n = 0;
    while (list != nullptr && list[n] != nullptr)
        n++;
    return n;
}

// Writes the raid_dlist section and the base type, then saves.
int save_conf(const char *conf_path, const char *type, const char *raid_type, const char *chunk,
              char **disks, verror_t *err)
{
    conf_t *conf = conf_load_create(conf_path);
    if (conf == nullptr) {
        VERROR_SET(err, -1, "conf_create_load [%s] error: %s", conf_path, os_errno_msg());
        return -1;
    }
    int ok = conf_set(conf, "base", "type", type) >= 0;
    if (raid_type != nullptr)
        ok = ok && conf_set(conf, "raid_conf", "type", raid_type) >= 0 &&
             conf_set(conf, "raid_conf", "chunk", chunk ? chunk : "") >= 0;
    char dir[4096];
    snprintf(dir, sizeof(dir), "%s", conf_path);
    char *slash = strrchr(dir, '/');
    if (slash != nullptr) {
        slash[1] = '\0';
        raid_conf_relative_paths(disks, dir);
    }
    ok = ok && conf_set_list_string(conf, "raid_dlist", (const char *const *)disks) >= 0;
    if (!ok || conf_save(conf) < 0) {
        VERROR_SET(err, -1, "conf_save [%s] error: %s", conf_path, os_errno_msg());
        conf_close(conf);
        return -1;
    }
    conf_close(conf);
    return 0;
}

} // namespace

void raid_dev_ops_default(raid_dev_ops_t *ops)
{
    ops->open = fops_open;
    ops->close = fops_close;
    ops->get_verror = fops_get_verror;
    ops->get_finfo = fops_get_finfo;
    ops->pwrite = fops_pwrite;
    ops->pread = fops_pread;
    ops->fsync = fops_fsync;
}

int raid_init_option(const char *name, raid_param_t *p)
{
    for (const raid_type_row_t &t : k_types) {
        if (name != nullptr && strcasecmp(name, t.name) == 0) {
            p->level = t.level;
            p->layout = t.layout;
            return 0;
        }
    }
    p->level = -1;
    p->layout = 2;
    if (p->verror != nullptr)
        VERROR_SET(p->verror, -1, "invalid raid option: [%s]", name ? name : "");
    return -1;
}

void raid_param_free_disks(raid_param_t *p)
{
    free_list(p->disks, list_count(p->disks));
    p->disks = nullptr;
}

int raid_init_type_conf(conf_t *conf, const char *conf_path, const char *type, raid_param_t *p)
{
    if (conf_path != nullptr && conf_path[0] == '/') {
        snprintf(p->work_dir, sizeof(p->work_dir), "%s", conf_path);
        path_strip_last(p->work_dir);
    }
    type = type ? type : "";
    if (strcmp(type, "raid_raw") == 0) {
        p->type = 0;
        const char *chunk = conf_get(conf, "raid_conf", "chunk", nullptr);
        u64 c = chunk ? str_parse_size(chunk) : 524288;
        p->chunk = c > 0x40000000u ? -1 : (i32)c;
        if (raid_init_option(conf_get(conf, "raid_conf", "type", nullptr), p) < 0)
            return -1;
    } else if (strcmp(type, "raid_mdadm") == 0) {
        p->type = 1;
    } else {
        VERROR_SET(p->verror, -1, "unknown raid type [%s]", type);
        return -1;
    }
    raid_param_free_disks(p);
    // Placeholders repeat and a member's place is its role: every item stays.
    str_vector_t *v = conf_get_list_items(conf, "raid_dlist");
    if (v != nullptr && v->count > RAID_MAX_DISKS) {
        VERROR_SET(p->verror, -1, "raid_dlist names %u disks, max number of disks %d", v->count,
                   RAID_MAX_DISKS);
        str_vector_free(v);
        return -1;
    }
    if (v != nullptr) {
        if (v->count > 0) {
            char **list = (char **)os_calloc(v->count + 1, sizeof(char *));
            for (u32 i = 0; list != nullptr && i < v->count; i++)
                list[i] = dup_text(v->items[i]);
            p->disks = list;
        }
        str_vector_free(v);
    }
    return 0;
}

int raid_load_conf(const char *conf_path, const char *expected_type, raid_param_t *p)
{
    conf_t *conf = conf_load(conf_path);
    if (conf == nullptr) {
        VERROR_SET(p->verror, -1, "conf_load [%s] error: %s", conf_path, os_errno_msg());
        return -1;
    }
    const char *type = conf_get(conf, "base", "type", "");
    if (strcmp(type, expected_type ? expected_type : "") != 0) {
        VERROR_SET(p->verror, -2, "Unsupported type=[%s]", type);
        conf_close(conf);
        return -1;
    }
    const int rc = raid_init_type_conf(conf, conf_path, type, p);
    conf_close(conf);
    return rc;
}

void raid_conf_relative_paths(char **disks, const char *dir)
{
    const size_t n = strlen(dir);
    if (n == 0)
        return;
    for (i32 i = 0; disks != nullptr && disks[i] != nullptr; i++) {
        char *d = disks[i];
        if (strncmp(d, dir, n) != 0)
            continue;
        size_t skip = n;
        if (d[skip] == '/' || d[skip] == '\\')
            skip++;
        memmove(d, d + skip, strlen(d + skip) + 1);
    }
}

int raid_save_raw_conf(const char *conf_path, const char *type_name, const char *chunk_text,
                       char **disks, verror_t *err)
{
    return save_conf(conf_path, "raid_raw", type_name, chunk_text, disks, err);
}

int raid_save_mdadm_conf(const char *conf_path, char **disks, verror_t *err)
{
    return save_conf(conf_path, "raid_mdadm", nullptr, nullptr, disks, err);
}

raid_ctx_t *raid_open(raid_param_t *p)
{
    raid_ctx_t *r = new (std::nothrow) raid_ctx_t{};
    if (r == nullptr)
        return nullptr;
    r->scratch = new (std::nothrow) std::vector<u8>[4];
    if (r->scratch == nullptr) {
        raid_close(r);
        return nullptr;
    }
    r->verror = p->verror;
    r->type = p->type;
    r->flags = p->flags & ~OS_PF_TRUNC;
    if (p->type == 0) {
        r->level = p->level;
        r->layout = p->layout;
        r->chunk = p->chunk > 0 ? p->chunk / RAID_SECTOR : 64;
        if (r->chunk <= 0)
            r->chunk = 64;
    }
    r->sector = RAID_SECTOR;
    r->ndisks = list_count(p->disks);
    if (r->ndisks < 1) {
        VERROR_SET(r->verror, -1, "no disk list");
        raid_close(r);
        return nullptr;
    }
    LOGD("type=%d level=%d layout=%d chunk=%d disks=%d flag=0x%x work_dir=[%s]\n", r->type,
         r->level, r->layout, r->chunk, r->ndisks, r->flags, p->work_dir);
    if (p->ops.open == nullptr)
        raid_dev_ops_default(&p->ops);
    r->ops = p->ops;
    if (p->work_dir[0] == '\0' && os_getcwd(p->work_dir, sizeof(p->work_dir)) == nullptr)
        p->work_dir[0] = '\0';
    r->work_dir = dup_text(p->work_dir);
    r->npaths = r->ndisks;
    r->paths = (char **)os_calloc((u32)r->ndisks + 1, sizeof(char *));
    for (i32 i = 0; r->paths != nullptr && i < r->ndisks; i++)
        r->paths[i] = dup_text(p->disks[i]);
    if (r->work_dir == nullptr || r->paths == nullptr) {
        VERROR_SET(r->verror, VERR_NO_MEMORY, "out of memory");
        raid_close(r);
        return nullptr;
    }
    if (disk_array_create(r, p) < 0) {
        LOGD("failed type=%d level=%d err=[%s]\n", r->type, r->level, verror_msg(r->verror));
        raid_close(r);
        return nullptr;
    }
    const u64 size = r->raid_blocks * (u64)r->sector;
    LOGI("type=%d level=%d sector=%d disks=%d blocks=%lld size=%lld (%s)\n", r->type, r->level,
         r->sector, r->ndisks, (long long)r->raid_blocks, (long long)size, str_fmt_size(size, 0));
    raid_info_t info;
    raid_get_info(r, &info);
    LOGI("type2=[%s] level2=[%s] chunk2=[%s]\n", info.meta, info.level,
         str_fmt_size((u64)r->chunk * RAID_SECTOR, 0));
    raid_debug_dump_ctx(r, "raid_open_ok");
    return r;
}

int raid_close(raid_ctx_t *r)
{
    if (r == nullptr)
        return 0;
    LOGD("type=%d level=%d disks=%d raid_blocks=%lld\n", r->type, r->level, r->ndisks,
         (long long)r->raid_blocks);
    disk_array_close(r);
    free_list(r->paths, r->npaths);
    os_free(r->work_dir);
    delete[] r->scratch;
    os_free(r->segs);
    os_free(r->zones);
    delete r;
    return 0;
}

int raid_pread(raid_ctx_t *r, void *buf, u32 len, i64 off)
{
    if (off < 0 || len > 0x7FFFFFFFu) {
        VERROR_SET(r->verror, VERR_INVALID_PARAMETER, "invalid offset %lld or length %u",
                   (long long)off, len);
        return -1;
    }
    const u64 s = RAID_SECTOR;
    u8 bounce[RAID_SECTOR];
    u8 *out = (u8 *)buf;
    u64 lba = (u64)off / s;
    u32 head = (u32)((u64)off % s);
    u32 left = len;
    if (head != 0 && left > 0) {
        if (raid_read(r, lba, bounce, 1) < 0)
            return -1;
        const u32 n = left < s - head ? left : (u32)(s - head);
        memcpy(out, bounce + head, n);
        out += n;
        left -= n;
        lba++;
    }
    if (left >= s) {
        const u32 whole = left / (u32)s;
        if (raid_read(r, lba, out, (i32)whole) < 0)
            return -1;
        out += (u64)whole * s;
        left -= whole * (u32)s;
        lba += whole;
    }
    if (left > 0) {
        if (raid_read(r, lba, bounce, 1) < 0)
            return -1;
        memcpy(out, bounce, left);
    }
    return (int)len;
}

int raid_pwrite(raid_ctx_t *r, const void *buf, u32 len, i64 off)
{
    if (off < 0 || len > 0x7FFFFFFFu) {
        VERROR_SET(r->verror, VERR_INVALID_PARAMETER, "invalid offset %lld or length %u",
                   (long long)off, len);
        return -1;
    }
    const u64 s = RAID_SECTOR;
    u8 bounce[RAID_SECTOR];
    const u8 *in = (const u8 *)buf;
    u64 lba = (u64)off / s;
    u32 head = (u32)((u64)off % s);
    u32 left = len;
    if (head != 0 && left > 0) {
        if (raid_read(r, lba, bounce, 1) < 0)
            return -1;
        const u32 n = left < s - head ? left : (u32)(s - head);
        memcpy(bounce + head, in, n);
        if (raid_write(r, lba, 1, bounce) < 0)
            return -1;
        in += n;
        left -= n;
        lba++;
    }
    if (left >= s) {
        const u32 whole = left / (u32)s;
        if (raid_write(r, lba, (i32)whole, in) < 0)
            return -1;
        in += (u64)whole * s;
        left -= whole * (u32)s;
        lba += whole;
    }
    if (left > 0) {
        if (raid_read(r, lba, bounce, 1) < 0)
            return -1;
        memcpy(bounce, in, left);
        if (raid_write(r, lba, 1, bounce) < 0)
            return -1;
    }
    return (int)len;
}

u64 raid_get_size(raid_ctx_t *r)
{
    return r->raid_blocks * (u64)r->sector;
}

int raid_get_sector_size(raid_ctx_t *r)
{
    return r->sector;
}

int raid_sync(raid_ctx_t *r)
{
    int rc = 0;
    for (i32 i = 0; i < RAID_MAX_DISKS; i++) {
        if (r->disks == nullptr || r->disks[i] == nullptr)
            continue;
        if (r->ops.fsync(r->disks[i]) < 0) {
            if (rc == 0)
                r->ops.get_verror(r->disks[i], r->verror);
            rc = -1;
        }
    }
    return rc;
}

int raid_get_info(raid_ctx_t *r, raid_info_t *info)
{
    memset(info, 0, sizeof(*info));
    if (r->type == 1) {
        const char *v = r->meta == 10   ? "1.0"
                        : r->meta == 11 ? "1.1"
                        : r->meta == 12 ? "1.2"
                        : r->meta == 90 ? "0.90"
                                        : "X";
        snprintf(info->meta, sizeof(info->meta), "mdadm_%s", v);
    } else {
        snprintf(info->meta, sizeof(info->meta), "raw");
    }
    const char *lv = nullptr;
    for (const raid_type_row_t &t : k_types)
        if (lv == nullptr && t.level == r->level && t.layout == r->layout)
            lv = t.name;
    for (const raid_type_row_t &t : k_types)
        if (lv == nullptr && t.level == r->level)
            lv = t.name;
    snprintf(info->level, sizeof(info->level), "%s", lv ? lv : "raidX");
    info->chunk = r->chunk;
    info->ndisks = r->ndisks;
    info->size = r->raid_blocks * (u64)r->sector;
    return 0;
}

int raid_info_text(raid_ctx_t *r, char *buf, u32 size)
{
    raid_info_t info;
    raid_get_info(r, &info);
    snprintf(buf, size, "%s %s chunk=%s disks=%d", info.meta, info.level,
             str_fmt_size((u64)info.chunk * RAID_SECTOR, 0), info.ndisks);
    return 0;
}

void raid_debug_dump_ctx(raid_ctx_t *r, const char *tag)
{
    if (r == nullptr)
        return;
    tag = tag ? tag : "";
    int missing = 0;
    for (i32 i = 0; i < r->ndisks && i < RAID_MAX_DISKS; i++)
        missing += r->fail[i] == -1;
    LOGD("raid dump[%s] type=%d level=%d layout=%d chunk=%d ndisks=%d raid_blocks=%lld sector=%d "
         "missing=%d mdadm_sb=%lld meta=%d\n",
         tag, r->type, r->level, r->layout, r->chunk, r->ndisks, (long long)r->raid_blocks,
         r->sector, missing, (long long)r->mdadm_sb, r->meta);
    for (i32 i = 0; i < r->ndisks && i < RAID_MAX_DISKS; i++) {
        LOGD("raid dump[%s] idx=%d path=[%s] map=%d _fail=%d sector=%d blocks=%lld off=%lld "
             "disk=%p\n",
             tag, i, i < r->npaths && r->paths ? r->paths[i] : "", r->map[i], r->fail[i],
             r->dsector[i], (long long)r->blocks[i], (long long)r->off[i],
             r->disks ? r->disks[i] : nullptr);
    }
}

const char *raid_type_names(void)
{
    static const std::string s = [] {
        std::string t;
        for (const raid_type_row_t &r : k_types)
            t += (t.empty() ? "" : "|") + std::string(r.name);
        return t;
    }();
    return s.c_str();
}

const char *raid_type_long_names(void)
{
    static const std::string s = [] {
        std::string t;
        for (const raid_type_row_t &r : k_types)
            t += (t.empty() ? "" : "|") + std::string(r.long_name ? r.long_name : r.name);
        return t;
    }();
    return s.c_str();
}

const char *raid_type_short_name(const char *name)
{
    for (const raid_type_row_t &t : k_types)
        if (name != nullptr &&
            (strcasecmp(name, t.name) == 0 || strcasecmp(name, t.long_name) == 0))
            return t.name;
    return name;
}

const char *raid_chunk_names(void)
{
    return "512|1K|2K|4K|8K|16K|32K|64K|128K|256K|512K|1M|2M|4M";
}

const char *raid_mdadm_version(void)
{
    return "1.2";
}
