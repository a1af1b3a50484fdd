#include "libconf/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "libconf/conf_internal.h"
#include "libconf/ini_conf.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/safe_alloc.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_token.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/kpfile.h"

namespace
{

// Section part of a path: at most this many characters are used.
constexpr size_t PATH_SECTION_MAX = 8191;
// Longest word the boolean parser takes.
constexpr size_t BOOL_WORD_MAX = 15;

using vector_ptr = pl_unique<str_vector_t, str_vector_free>;

using map_ptr = pl_unique<str_map_t, str_map_free>;

using conf_ptr = pl_unique<conf_t, conf_close>;

// Filled once, by whichever thread opens a configuration first; a static
// local makes that safe without asking callers to order their first opens.
const std::array<const conf_backend_ops_t *, CONF_BACKEND_MAX> &registry()
{
    static const std::array<const conf_backend_ops_t *, CONF_BACKEND_MAX> rows = [] {
        std::array<const conf_backend_ops_t *, CONF_BACKEND_MAX> r{};
        r[0] = conf_backend_ini();
        return r;
    }();
    return rows;
}

conf_t *bind(void *handle, const conf_backend_ops_t *ops)
{
    auto *conf = static_cast<conf_t *>(safe_malloc(sizeof(conf_t)));
    conf->handle = handle;
    conf->ops = ops;
    return conf;
}

bool is_missing(const char *value)
{
    return value == nullptr || strcmp(value, CONF_NOT_EXIST_VAL) == 0;
}

struct path_parts_t {
    char section[PATH_SECTION_MAX + 1];
    const char *key;
};

// Splits at the first TAB, else at the first ':'. false: no separator.
bool split_path(const char *path, path_parts_t *out)
{
    if (path == nullptr)
        return false;
    const char *sep = strchr(path, '\t');
    if (sep == nullptr)
        sep = strchr(path, ':');
    if (sep == nullptr)
        return false;
    size_t n = std::min(size_t(sep - path), PATH_SECTION_MAX);
    memcpy(out->section, path, n);
    out->section[n] = '\0';
    out->key = sep + 1;
    return true;
}

// The empty section name has no section entry to list keys by: it holds
// no list.
bool list_section_ok(const char *section)
{
    return section != nullptr && section[0] != '\0';
}

bool is_list_key(const char *key)
{
    return key[0] != '\0' && str_is_digits(key);
}

bool same_text(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// Digit keys by the number they spell. Leading zeros aside, a longer key is
// the larger number and keys of one length compare as text, so numbers too
// big to parse still sort.
bool list_key_less(const char *a, const char *b)
{
    a += strspn(a, "0");
    b += strspn(b, "0");
    const size_t na = strlen(a);
    const size_t nb = strlen(b);
    return na != nb ? na < nb : strcmp(a, b) < 0;
}

// Writes items[0..n) as keys "0", "1", ... after removing every digit key,
// so that no key of an older, longer or gappy list survives the rewrite. An
// item the backend refuses is left out and the rest still written, numbered
// on (the old list is gone already): -1 at the end.
int write_list(conf_t *conf, const char *section, const char *const *items, u32 n)
{
    int rc = conf_del_list_keys(conf, section);
    if (rc != 0)
        return rc;
    char key[16];
    u32 next = 0;
    for (u32 i = 0; i < n; i++) {
        snprintf(key, sizeof(key), "%u", next);
        if (conf_set(conf, section, key, items[i]) == 0)
            next++;
        else
            rc = -1;
    }
    return rc;
}

// The list in the section, in key-number order; NULL when it cannot be read.
// With every_item, empty and repeated items keep their places.
str_vector_t *read_list(conf_t *conf, const char *section, bool every_item)
{
    if (!list_section_ok(section))
        return nullptr;
    vector_ptr keys(conf_get_keys(conf, section));
    if (!keys)
        return nullptr;
    // The store may place a rewritten key before an older one: the items
    // are taken in key-number order, not store order. Equal numbers ("01"
    // and "1") keep their store order.
    std::vector<const char *> list_keys;
    for (u32 i = 0; i < keys->count; i++) {
        if (is_list_key(keys->items[i]))
            list_keys.push_back(keys->items[i]);
    }
    std::stable_sort(list_keys.begin(), list_keys.end(), list_key_less);
    // Duplicates are weeded out here in one pass; the vector's own check is
    // a scan per push, which would make a long list quadratic.
    vector_ptr out(str_vector_new(every_item ? STR_VEC_OWN : STR_VEC_OWN | STR_VEC_NO_EMPTY));
    if (!out)
        return nullptr;
    std::unordered_set<std::string_view> seen;
    for (const char *k : list_keys) {
        const char *v = conf_get(conf, section, k, "");
        if (v == nullptr)
            v = "";
        if (!every_item && (v[0] == '\0' || !seen.insert(v).second))
            continue;
        if (str_vector_push_back(out.get(), v) != 0)
            return nullptr;
    }
    if (!every_item)
        out->flags |= STR_VEC_UNIQUE;
    return out.release();
}

int merge_files(const char *target, const char *source)
{
    if (target == nullptr || source == nullptr)
        return -1;
    conf_ptr dst(conf_load(target));
    conf_ptr src(conf_load(source));
    if (!dst || !src)
        return -1;
    vector_ptr sections(conf_get_sections(dst.get()));
    if (!sections)
        return -1;
    int rc = 0;
    u32 changed = 0;
    for (u32 i = 0; i < sections->count; i++) {
        const char *sec = sections->items[i];
        vector_ptr keys(conf_get_keys(dst.get(), sec));
        vector_ptr src_keys(conf_get_keys(src.get(), sec));
        if (!keys || !src_keys) {
            rc = -1;
            continue;
        }
        std::unordered_set<std::string_view> in_src(src_keys->items,
                                                    src_keys->items + src_keys->count);
        for (u32 j = 0; j < keys->count; j++) {
            const char *key = keys->items[j];
            if (in_src.count(key) == 0)
                continue;
            const char *val = conf_get(src.get(), sec, key, "");
            // An equal value is no change: the file is not rewritten for it.
            if (same_text(val, conf_get(dst.get(), sec, key, nullptr)))
                continue;
            if (conf_set(dst.get(), sec, key, val) != 0)
                rc = -1;
            else
                changed++;
        }
    }
    // The merged values exist only in memory until the save succeeds.
    if (changed > 0 && conf_save(dst.get()) != 0)
        rc = -1;
    return rc;
}

} // namespace

int conf_file_check(const char *path, char *why, u32 size)
{
    if (why != nullptr && size > 0)
        why[0] = '\0';
    const auto fail = [why, size](const char *cause) {
        if (why != nullptr && size > 0)
            snprintf(why, size, "%s", cause);
        return -1;
    };
    if (path == nullptr || path[0] == '\0')
        return fail("no file named");
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(strerror(errno));
    struct stat st;
    const int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0)
        return fail(strerror(errno));
    if (S_ISDIR(st.st_mode))
        return fail("a folder, not a file");
    if (!S_ISREG(st.st_mode))
        return fail("not a regular file");
    for (const conf_backend_ops_t *ops : registry()) {
        if (ops != nullptr && ops->probe != nullptr && ops->probe(path) == 0)
            return 0;
    }
    return fail("not a configuration file name (.ini, .cfg, .inf, .kpi, .dat)");
}

conf_t *conf_load_imp(const char *name, u32 flags)
{
    chk_assert_msg(name != nullptr, "name != NULL", nullptr);
    for (const conf_backend_ops_t *ops : registry()) {
        if (ops == nullptr || ops->probe == nullptr || ops->probe(name) != 0)
            continue;
        if (ops->open == nullptr)
            return nullptr;
        void *h = ops->open(name, flags);
        return h ? bind(h, ops) : nullptr;
    }
    return nullptr;
}

conf_t *conf_load(const char *name)
{
    return conf_load_imp(name, 0);
}

conf_t *conf_load_create(const char *name)
{
    return conf_load_imp(name, CONF_LOAD_CREATE);
}

conf_t *conf_load_strict(const char *name)
{
    return conf_load_imp(name, CONF_LOAD_STRICT);
}

conf_t *conf_open_string(const char *text, u32 type)
{
    chk_assert_msg(text != nullptr, "text != NULL", nullptr);
    for (const conf_backend_ops_t *ops : registry()) {
        if (ops == nullptr || ops->type != type)
            continue;
        if (ops->open_string == nullptr)
            return nullptr;
        void *h = ops->open_string(text);
        return h ? bind(h, ops) : nullptr;
    }
    return nullptr;
}

int conf_close(conf_t *conf)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    if (conf->ops->close)
        conf->ops->close(conf->handle);
    os_free(conf);
    return 0;
}

// Plain access. A NULL handle is a caller's bug: logged, never a crash.

const char *conf_get(conf_t *conf, const char *section, const char *key, const char *def)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", def);
    return conf->ops->get ? conf->ops->get(conf->handle, section, key, def) : def;
}

int conf_set(conf_t *conf, const char *section, const char *key, const char *value)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    return conf->ops->set ? conf->ops->set(conf->handle, section, key, value) : -1;
}

str_vector_t *conf_get_sections(conf_t *conf)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", nullptr);
    return conf->ops->sections ? conf->ops->sections(conf->handle) : nullptr;
}

str_vector_t *conf_get_keys(conf_t *conf, const char *section)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", nullptr);
    return conf->ops->keys ? conf->ops->keys(conf->handle, section) : nullptr;
}

int conf_del_section(conf_t *conf, const char *section)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    return conf->ops->del_section ? conf->ops->del_section(conf->handle, section) : -1;
}

int conf_del_key(conf_t *conf, const char *section, const char *key)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    return conf->ops->del_key ? conf->ops->del_key(conf->handle, section, key) : -1;
}

int conf_rename_section(conf_t *conf, const char *section, const char *new_name)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    return conf->ops->rename_section ? conf->ops->rename_section(conf->handle, section, new_name)
                                     : -1;
}

int conf_rename_key(conf_t *conf, const char *section, const char *key, const char *new_key)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    return conf->ops->rename_key ? conf->ops->rename_key(conf->handle, section, key, new_key) : -1;
}

char *conf_dump_text(conf_t *conf)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", nullptr);
    return conf->ops->dump ? conf->ops->dump(conf->handle) : nullptr;
}

u32 conf_get_line(conf_t *conf, const char *section, const char *key)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", 0);
    return conf->ops->line ? conf->ops->line(conf->handle, section, key) : 0;
}

u32 conf_get_first_line(conf_t *conf, const char *section, const char *key)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", 0);
    // Only the ini reader keeps it.
    if (conf->ops != conf_backend_ini())
        return 0;
    return ini_conf_first_line(static_cast<ini_conf_t *>(conf->handle), section, key);
}

u32 conf_get_line_faults(conf_t *conf, const conf_line_fault_t **out)
{
    if (out != nullptr)
        *out = nullptr;
    chk_assert_msg(conf != nullptr, "conf != NULL", 0);
    // Only the ini reader keeps them.
    if (conf->ops != conf_backend_ini())
        return 0;
    const auto *h = static_cast<const ini_conf_t *>(conf->handle);
    if (h == nullptr || h->dictionary == nullptr || h->dictionary->nfaults == 0)
        return 0;
    if (out != nullptr)
        *out = h->dictionary->faults;
    return h->dictionary->nfaults;
}

int conf_file_owner_mode(conf_t *conf, u32 *uid, u32 *mode)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    if (conf->ops != conf_backend_ini())
        return -1;
    const auto *h = static_cast<const ini_conf_t *>(conf->handle);
    if (h == nullptr || h->mode == 0)
        return -1;
    if (uid != nullptr)
        *uid = h->uid;
    if (mode != nullptr)
        *mode = h->mode;
    return 0;
}

int conf_save(conf_t *conf)
{
    chk_assert_msg(conf != nullptr, "conf != NULL", -1);
    return conf->ops->save ? conf->ops->save(conf->handle) : -1;
}

// Paths and typed values.

const char *conf_get_path(conf_t *conf, const char *path, const char *def)
{
    path_parts_t p;
    if (!split_path(path, &p))
        return def;
    return conf_get(conf, p.section, p.key, def);
}

int conf_set_path(conf_t *conf, const char *path, const char *value)
{
    path_parts_t p;
    if (!split_path(path, &p))
        return -1;
    return conf_set(conf, p.section, p.key, value);
}

i32 conf_get_int(conf_t *conf, const char *section, const char *key, i32 def)
{
    const char *v = conf_get(conf, section, key, CONF_NOT_EXIST_VAL);
    return is_missing(v) ? def : str_atoi(v);
}

i32 conf_get_path_int(conf_t *conf, const char *path, i32 def)
{
    path_parts_t p;
    if (!split_path(path, &p))
        return def;
    return conf_get_int(conf, p.section, p.key, def);
}

int conf_set_int(conf_t *conf, const char *section, const char *key, i32 value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return conf_set(conf, section, key, text);
}

int conf_set_path_int(conf_t *conf, const char *path, i32 value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return conf_set_path(conf, path, text);
}

u32 conf_get_size(conf_t *conf, const char *section, const char *key, u32 def)
{
    const char *v = conf_get(conf, section, key, CONF_NOT_EXIST_VAL);
    if (is_missing(v))
        return def;
    u64 n = str_parse_size(v);
    // Callers take the low 32 bits; say so rather than let "4g" turn into
    // 0 unnoticed.
    if (n > 0xFFFFFFFFull)
        LOGW("Size value (%s) does not fit 32 bits, low 32 bits used", v);
    return u32(n);
}

u32 conf_get_path_size(conf_t *conf, const char *path, u32 def)
{
    path_parts_t p;
    if (!split_path(path, &p))
        return def;
    return conf_get_size(conf, p.section, p.key, def);
}

int conf_get_boolean(const char *value, u32 *found, int def)
{
    if (found)
        *found = 0;
    if (is_missing(value))
        return def;
    if (found)
        *found = 1;
    // No boolean word is longer: a longer value gets the one warning below,
    // not also the parser's overflow line.
    const int b = strlen(value) <= BOOL_WORD_MAX ? str_bool_parse(value) : -1;
    if (b < 0) {
        LOGW("Invalid boolean value (%s), default value returned", value);
        return def;
    }
    return b;
}

int conf_get_bool(conf_t *conf, const char *section, const char *key, u32 *found, int def)
{
    return conf_get_boolean(conf_get(conf, section, key, CONF_NOT_EXIST_VAL), found, def);
}

int conf_get_bool(conf_t *conf, const char *section, const char *key, int def)
{
    return conf_get_bool(conf, section, key, nullptr, def);
}

int conf_get_path_bool(conf_t *conf, const char *path, u32 *found, int def)
{
    path_parts_t p;
    if (!split_path(path, &p)) {
        if (found)
            *found = 0;
        return def;
    }
    return conf_get_bool(conf, p.section, p.key, found, def);
}

// Sections and keys.

int conf_has_section(conf_t *conf, const char *section)
{
    vector_ptr names(conf_get_sections(conf));
    if (!names || section == nullptr)
        return 0;
    for (u32 i = 0; i < names->count; i++) {
        if (strcmp(names->items[i], section) == 0)
            return 1;
    }
    return 0;
}

int conf_has_key(conf_t *conf, const char *section, const char *key)
{
    vector_ptr keys(conf_get_keys(conf, section));
    if (!keys || key == nullptr)
        return 0;
    for (u32 i = 0; i < keys->count; i++) {
        if (strcmp(keys->items[i], key) == 0)
            return 1;
    }
    return 0;
}

str_vector_t *conf_get_sections_match(conf_t *conf, const char *patterns)
{
    vector_ptr names(conf_get_sections(conf));
    if (!names || patterns == nullptr)
        return nullptr;
    vector_ptr out(str_vector_new(STR_VEC_OWN | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE));
    if (!out)
        return nullptr;
    for (u32 i = 0; i < names->count; i++) {
        if (pl_glob_match_list(names->items[i], patterns) &&
            str_vector_push_back(out.get(), names->items[i]) != 0)
            return nullptr;
    }
    return out.release();
}

str_map_t *conf_get_section_map(conf_t *conf, const char *section)
{
    vector_ptr keys(conf_get_keys(conf, section));
    if (!keys)
        return nullptr;
    map_ptr map(str_map_new(STR_MAP_COPY));
    if (!map)
        return nullptr;
    for (u32 i = 0; i < keys->count; i++) {
        const char *k = keys->items[i];
        // A partial map would pass for the whole section.
        if (str_map_add(map.get(), k, conf_get(conf, section, k, "")) != 0)
            return nullptr;
    }
    return map.release();
}

// Lists.

str_vector_t *conf_get_list_string(conf_t *conf, const char *section)
{
    return conf_no_throw<str_vector_t *>(nullptr, [&] { return read_list(conf, section, false); });
}

str_vector_t *conf_get_list_items(conf_t *conf, const char *section)
{
    return conf_no_throw<str_vector_t *>(nullptr, [&] { return read_list(conf, section, true); });
}

int conf_set_list_string(conf_t *conf, const char *section, const char *const *items)
{
    u32 n = 0;
    bool too_long = false;
    if (items) {
        while (items[n] != nullptr && n < CONF_LIST_MAX)
            n++;
        too_long = items[n] != nullptr;
    }
    int rc = write_list(conf, section, items, n);
    if (rc != 0)
        return rc;
    if (too_long) {
        LOGE("conf_set_list_string: val_zz is too long, max %d", CONF_LIST_MAX);
        return -1;
    }
    return 0;
}

int conf_list_add(conf_t *conf, const char *section, const char *item)
{
    vector_ptr list(conf_get_list_string(conf, section));
    if (!list || item == nullptr)
        return -1;
    // An empty item would read back as nothing.
    if (item[0] == '\0' || str_vector_find(list.get(), item) >= 0)
        return 0;
    if (str_vector_push_back(list.get(), item) != 0)
        return -1;
    if (list->count > CONF_LIST_MAX) {
        LOGE("conf_set_list_string: val_zz is too long, max %d", CONF_LIST_MAX);
        return -1;
    }
    return write_list(conf, section, list->items, list->count);
}

int conf_list_del(conf_t *conf, const char *section, const char *item)
{
    vector_ptr list(conf_get_list_string(conf, section));
    if (!list || item == nullptr)
        return -1;
    if (str_vector_remove(list.get(), item) == 0)
        return 0;
    return write_list(conf, section, list->items, list->count);
}

int conf_del_list_keys(conf_t *conf, const char *section)
{
    if (!list_section_ok(section))
        return -1;
    vector_ptr keys(conf_get_keys(conf, section));
    if (!keys)
        return -1;
    int rc = 0;
    for (u32 i = 0; i < keys->count; i++) {
        if (is_list_key(keys->items[i]) && conf_del_key(conf, section, keys->items[i]) != 0)
            rc = -1;
    }
    return rc;
}

// Whole files.

int conf_dump(conf_t *conf)
{
    char *text = conf_dump_text(conf);
    if (text == nullptr)
        return -1;
    // The text came from the 32-bit allocator, so its length fits a u32.
    const u32 len = u32(strlen(text));
    int rc = 0;
    if (kp_stdout) {
        if (kpwrite(text, 1, len, kp_stdout) != len || kpflush(kp_stdout) != 0)
            rc = -1;
    } else if (fwrite(text, 1, len, stdout) != len || fflush(stdout) != 0) {
        rc = -1;
    }
    os_free(text);
    return rc;
}

char *conf_file_get_path_str(const char *file, const char *path, const char *def, char *buf,
                             u32 size)
{
    chk_assert_msg(buf != nullptr && size > 0, "buf != NULL && size > 0", buf);
    conf_ptr conf(file ? conf_load(file) : nullptr);
    const char *v = conf ? conf_get_path(conf.get(), path, def) : def;
    // Copied before the handle goes: v may point into its store. A value
    // from the file that does not fit is logged and leaves the buffer empty,
    // as the strict copy would, but without its stack dump: the file is
    // outside input.
    buf[0] = '\0';
    const size_t len = v ? strlen(v) : 0;
    if (len >= size)
        LOGE("buf_size=%u need_size=%zu path=[%s]\n", size, len + 1, path ? path : "");
    else if (v)
        memcpy(buf, v, len + 1);
    return buf;
}

i32 conf_file_get_path_int(const char *file, const char *path, i32 def)
{
    conf_ptr conf(file ? conf_load(file) : nullptr);
    return conf ? conf_get_path_int(conf.get(), path, def) : def;
}

int conf_merge_file(const char *target, const char *source)
{
    return conf_no_throw(-1, [&] { return merge_files(target, source); });
}

int conf_file_owner_only(const char *path)
{
    if (!path)
        return -1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    // Judged and narrowed through one descriptor: what is narrowed is the
    // file that was judged. Nothing else is opened (a device's open may act).
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int own = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    int rc = own < 0 || fstat(own, &st) != 0 || !S_ISREG(st.st_mode) ? -1 : 0;
    if (rc == 0 && (st.st_mode & 077) != 0 && fchmod(own, st.st_mode & 0700) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "chmod [%s] failed: ", path);
        rc = -1;
    }
    if (own >= 0)
        close(own);
    return rc;
}
