#include "libconf/ini_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libconf/iniparser.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_search.h"
#include "libpal/string/str_vector.h"

namespace
{

constexpr u32 k_path_size = 4096;
constexpr u32 k_key_size = 8192;     // full keys of get and set
constexpr u32 k_del_key_size = 4096; // full keys of delete
// Longest file line without its line end.
constexpr size_t k_line_max = INIPARSER_LINE_SIZE - 2;
// Bytes of a name shown in a refusal.
constexpr u32 k_head = 128;
// Largest single write.
constexpr size_t k_write_chunk = 1u << 30;

std::atomic<conf_save_watch_t> g_save_watch{nullptr};

// The watcher told of one save from its start to its end.
struct save_told {
    const char *path;
    const char *tmp = nullptr;
    explicit save_told(const char *p) : path(p) { tell(CONF_SAVE_BEGIN, nullptr, -1); }
    ~save_told() { tell(CONF_SAVE_END, tmp, -1); }
    save_told(const save_told &) = delete;
    save_told &operator=(const save_told &) = delete;
    void made(const char *name, int fd)
    {
        tmp = name;
        tell(CONF_SAVE_MADE, name, fd);
    }
    void tell(int step, const char *name, int fd) const
    {
        if (const conf_save_watch_t w = g_save_watch.load(std::memory_order_acquire))
            w(step, path, name, fd);
    }
};

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool blank_at_edge(const char *s, size_t n)
{
    return n > 0 && (is_blank(s[0]) || is_blank(s[n - 1]));
}

// A name that the reader takes back as the same section from "[name]": the
// name ends at the first ']'.
bool section_ok(const char *s)
{
    const size_t n = strlen(s);
    if (n == 0)
        return true;
    return !strpbrk(s, "\r\n\t]") && !blank_at_edge(s, n) && n + 2 <= k_line_max;
}

// A name that the reader takes back as the same key from "key=...". A
// leading '[' could make the line a section header.
bool key_ok(const char *k)
{
    const size_t n = strlen(k);
    return n > 0 && !strpbrk(k, "\r\n\t=") && !blank_at_edge(k, n) && k[0] != '#' && k[0] != ';' &&
           k[0] != '[';
}

// Full key into buf; false when it does not fit. No key that long is in
// the store (the reader's lines and the setter's checks are far shorter),
// so a caller's name that long is simply missing: names may come from
// outside, and are no cause for the strict print's stack dump.
bool full_key(char *buf, u32 size, const char *section, const char *key)
{
    const size_t sl = strlen(section);
    const size_t kl = strlen(key);
    if (sl + 1 + kl >= size)
        return false;
    memcpy(buf, section, sl);
    buf[sl] = DICTIONARY_SEP;
    memcpy(buf + sl + 1, key, kl + 1);
    return true;
}

void log_refused(const char *section, const char *key, const char *what)
{
    char s[k_head];
    char k[k_head];
    str_get_head(section, s, sizeof(s));
    str_get_head(key, k, sizeof(k));
    LOGE("set [%s] [%s] refused: the %s cannot be stored in an ini file\n", s, k, what);
}

ini_conf_t *handle_new(char *path, dictionary_t *d)
{
    auto *h = static_cast<ini_conf_t *>(os_malloc0(sizeof(ini_conf_t)));
    if (!h) {
        os_free(path);
        dictionary_del(d);
        return nullptr;
    }
    h->path = path;
    h->dictionary = d;
    return h;
}

// Whether uid owns the folder that holds path, which no one else may
// write: that account may put any file at the name already (a daemon
// account's own folder), so a copy of its own gives it nothing new.
bool folder_is_owners(const char *path, uid_t uid)
{
    const char *slash = strrchr(path, '/');
    char dir[k_path_size];
    const size_t n = slash == nullptr ? 1 : slash == path ? 1 : size_t(slash - path);
    if (n >= sizeof(dir))
        return false;
    memcpy(dir, slash == nullptr ? "." : path, n);
    dir[n] = '\0';
    struct stat st;
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (os_trust_judge(u32(st.st_uid), u32(st.st_mode)) & OS_TRUST_WRITABLE) == 0;
}

// The new file takes the old one's owner and mode as far as that keeps it
// the saver's own: the temporary file is made 0600 for the user who saves,
// and goes to the old file's owner only when that is root, that user, or
// the owner of the folder that holds it, writable by no one else. A file
// another account put at the name gets nothing of the copy, which may hold
// passwords.
void copy_owner_mode(int fd, const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if ((os_trust_judge(u32(st.st_uid), 0) & OS_TRUST_OWNER) != 0 &&
        !folder_is_owners(path, st.st_uid)) {
        char who[256];
        LOGW("[%s] is owned by %s, who is neither root nor this program's user: the saved copy "
             "stays this program's, readable by its owner alone\n",
             path, os_trust_owner_name(u32(st.st_uid), who, sizeof(who)));
        return;
    }
    if (fchown(fd, st.st_uid, st.st_gid) != 0)
        LOG_X(LOG_DBG | LOG_F_ERRNO, "fchown [%s] err: ", path);
    if (fchmod(fd, st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH)) != 0)
        LOG_X(LOG_DBG | LOG_F_ERRNO, "fchmod [%s] err: ", path);
}

// Whole buffer; a short count is not an error, no progress is.
int write_all(os_file_t *f, const char *p, size_t len)
{
    while (len > 0) {
        const int n = os_file_write(f, p, u32(std::min<size_t>(len, k_write_chunk)));
        if (n <= 0)
            return -1;
        p += n;
        len -= size_t(n);
    }
    return 0;
}

// BOM and layout into the open temporary file, synced. 0 or -1.
int write_file(ini_conf_t *h, os_file_t *f)
{
    char *text = iniparser_dump_ini_text(h->dictionary);
    if (!text)
        return -1;
    static const char bom[] = "\xEF\xBB\xBF";
    int rc = write_all(f, bom, sizeof(bom) - 1);
    if (rc == 0)
        rc = write_all(f, text, strlen(text));
    os_free(text);
    if (rc == 0) {
        copy_owner_mode(os_file_get_fd(f), h->path);
        if (os_file_fsync2(f) != 0)
            rc = -1;
    }
    return rc;
}

// The rename lasts a crash only once the folder that holds the file is
// synced. The file is saved by then: a failure here is only a warning.
void sync_dir_of(const char *path)
{
    char dir[k_path_size];
    const char *slash = strrchr(path, '/');
    if (!slash)
        return;
    const size_t n = slash == path ? 1 : size_t(slash - path);
    if (n >= sizeof(dir))
        return;
    memcpy(dir, path, n);
    dir[n] = '\0';
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0)
        LOG_X(LOG_WARN | LOG_F_ERRNO, "sync folder [%s] err: ", dir);
    if (fd >= 0)
        close(fd);
}

} // namespace

int ini_conf_probe(const char *name)
{
    if (!name)
        return 1;
    return pl_glob_imatch_list(name, "*.ini|*.kpi|*.inf|*.cfg|*.dat") ? 0 : 1;
}

ini_conf_t *ini_conf_open(const char *path, u32 flags)
{
    if (!path)
        return nullptr;
    if ((flags & CONF_LOAD_CREATE) && os_path_stat_type(path) == 2) {
        // "x": a file that appeared meanwhile is not truncated.
        FILE *fp = os_fopen(path, "w+x");
        if (fp)
            fclose(fp);
    }
    char resolved[k_path_size];
    if (!os_realpath(path, resolved, sizeof(resolved)))
        return nullptr;
    // A folder opens for reading too, but reads nothing: it would pass as an
    // empty configuration.
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    FILE *fp = os_fopen(resolved, "r");
    if (!fp)
        return nullptr;
    fclose(fp);
    struct stat as_read;
    dictionary_t *d = iniparser_load_flags(
        resolved, (flags & CONF_LOAD_STRICT) ? INIPARSER_STRICT : 0u, &as_read);
    if (!d)
        return nullptr;
    char *copy = os_strdup(resolved);
    if (!copy) {
        dictionary_del(d);
        return nullptr;
    }
    ini_conf_t *h = handle_new(copy, d);
    if (h && S_ISREG(as_read.st_mode)) {
        h->uid = u32(as_read.st_uid);
        h->mode = u32(as_read.st_mode);
    }
    return h;
}

ini_conf_t *ini_conf_open_string(const char *text)
{
    dictionary_t *d = iniparser_load_string(text);
    return d ? handle_new(nullptr, d) : nullptr;
}

int ini_conf_close(ini_conf_t *h)
{
    if (!h)
        return 0;
    os_free(h->path);
    dictionary_del(h->dictionary);
    os_free(h);
    return 0;
}

const char *ini_conf_get(ini_conf_t *h, const char *section, const char *key, const char *def)
{
    if (!h || !h->dictionary || !section || !key)
        return def;
    char full[k_key_size];
    if (!full_key(full, sizeof(full), section, key))
        return def;
    return dictionary_get(h->dictionary, full, def);
}

int ini_conf_set(ini_conf_t *h, const char *section, const char *key, const char *value)
{
    if (!h || !h->dictionary || !section || !key)
        return -1;
    if (!section_ok(section) || !key_ok(key)) {
        log_refused(section, key, "name");
        return -1;
    }
    const i64 line = iniparser_setting_len(key, value);
    if (line < 0 || line > i64(k_line_max)) {
        log_refused(section, key, "value");
        return -1;
    }
    char full[k_key_size];
    if (!full_key(full, sizeof(full), section, key))
        return -1;
    dictionary_t *d = h->dictionary;
    // The empty name has no section entry: its settings stand above the
    // first section line.
    if (*section && dictionary_find(d, section) < 0 && dictionary_set(d, section, nullptr) != 0)
        return -1;
    return dictionary_set(d, full, value);
}

str_vector_t *ini_conf_sections(ini_conf_t *h)
{
    if (!h || !h->dictionary)
        return nullptr;
    // Section entries are keys of the store, hence unique: the vector's own
    // check (a scan per push) is not needed, only its flag on the result.
    str_vector_t *v = str_vector_new(STR_VEC_OWN | STR_VEC_NO_EMPTY);
    if (!v)
        return nullptr;
    const dictionary_t *d = h->dictionary;
    for (u32 i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        if (k && !strchr(k, DICTIONARY_SEP) && str_vector_push_back(v, k) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    v->flags |= STR_VEC_UNIQUE;
    return v;
}

str_vector_t *ini_conf_keys(ini_conf_t *h, const char *section)
{
    if (!h || !h->dictionary || !section)
        return nullptr;
    // "<section><TAB><key>" is unique in the store, so is the key within its
    // section: the vector's own check (a scan per push) is not needed, only
    // its flag on the result.
    str_vector_t *v = str_vector_new(STR_VEC_OWN | STR_VEC_NO_EMPTY);
    if (!v)
        return nullptr;
    const dictionary_t *d = h->dictionary;
    const size_t slen = strlen(section);
    // The keys of a section without a section entry are none; the empty
    // name never has one, yet its settings stand in the file.
    const bool listed = slen == 0 || dictionary_find(d, section) >= 0;
    for (u32 i = 0; listed && i < d->size; i++) {
        const char *k = d->key[i];
        if (!k || strncmp(k, section, slen) != 0 || k[slen] != DICTIONARY_SEP)
            continue;
        if (str_vector_push_back(v, k + slen + 1) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    v->flags |= STR_VEC_UNIQUE;
    return v;
}

u32 ini_conf_line(ini_conf_t *h, const char *section, const char *key)
{
    if (!h || !h->dictionary || !section)
        return 0;
    if (!key)
        return strchr(section, DICTIONARY_SEP) ? 0 : dictionary_get_line(h->dictionary, section);
    char full[k_key_size];
    if (!full_key(full, sizeof(full), section, key))
        return 0;
    return dictionary_get_line(h->dictionary, full);
}

u32 ini_conf_first_line(ini_conf_t *h, const char *section, const char *key)
{
    if (!h || !h->dictionary || !section)
        return 0;
    if (!key)
        return strchr(section, DICTIONARY_SEP) ? 0
                                               : dictionary_get_first_line(h->dictionary, section);
    char full[k_key_size];
    if (!full_key(full, sizeof(full), section, key))
        return 0;
    return dictionary_get_first_line(h->dictionary, full);
}

int ini_conf_del_section(ini_conf_t *h, const char *section)
{
    if (!h || !h->dictionary || !section)
        return -2;
    // With a TAB the name would pick settings, not a section.
    if (strchr(section, DICTIONARY_SEP))
        return -1;
    return dictionary_secdel(h->dictionary, section);
}

int ini_conf_del_key(ini_conf_t *h, const char *section, const char *key)
{
    if (!h || !h->dictionary || !section || !key)
        return -1;
    char full[k_del_key_size];
    if (!full_key(full, sizeof(full), section, key))
        return -1;
    return dictionary_unset(h->dictionary, full);
}

int ini_conf_rename_section(ini_conf_t *h, const char *old_name, const char *new_name)
{
    if (!h || !h->dictionary || !old_name || !new_name)
        return -1;
    // With a TAB the old name would pick a setting, which would turn into a
    // section entry with a value.
    if (strchr(old_name, DICTIONARY_SEP))
        return -1;
    if (!*new_name || !section_ok(new_name)) {
        log_refused(new_name, "", "name");
        return -1;
    }
    dictionary_t *d = h->dictionary;
    const int rc = dictionary_secrename(d, old_name, new_name);
    // Settings renamed without a section entry (those of the empty name)
    // still need one to be listed.
    if (rc == 0 && dictionary_find(d, new_name) < 0 && dictionary_set(d, new_name, nullptr) != 0)
        return -1;
    return rc;
}

int ini_conf_rename_key(ini_conf_t *h, const char *section, const char *key, const char *new_key)
{
    (void)h;
    (void)section;
    (void)key;
    (void)new_key;
    LOGW("noimpl\n");
    return -1;
}

char *ini_conf_dump(ini_conf_t *h)
{
    if (!h || !h->dictionary)
        return nullptr;
    return iniparser_dump_ini_text(h->dictionary);
}

int ini_conf_save(ini_conf_t *h)
{
    if (!h || !h->path || !h->dictionary)
        return -1;
    char tmp[k_path_size + 32];
    save_told told(h->path);
    // Written through the descriptor that made it: its name could point at
    // something else by the time it was opened again.
    os_file_t *tf = os_file_open_temp(h->path, tmp, sizeof(tmp));
    if (!tf) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "temp file for [%s] err: ", h->path);
        return -1;
    }
    told.made(tmp, os_file_get_fd(tf));
    int rc = write_file(h, tf);
    if (os_file_close2(tf) != 0)
        rc = -1;
    if (rc != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "write [%s] err: ", tmp);
        os_remove(tmp);
        return -1;
    }
    if (os_rename(tmp, h->path) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "rename [%s] to [%s] err: ", tmp, h->path);
        os_remove(tmp);
        return -1;
    }
    sync_dir_of(h->path);
    return 0;
}

void conf_set_save_watch(conf_save_watch_t watch)
{
    g_save_watch.store(watch, std::memory_order_release);
}

const conf_backend_ops_t *conf_backend_ini(void)
{
    static const conf_backend_ops_t row = {
        CONF_TYPE_INI,
        ini_conf_probe,
        [](const char *path, u32 flags) -> void * { return ini_conf_open(path, flags); },
        [](const char *text) -> void * { return ini_conf_open_string(text); },
        [](void *h) { return ini_conf_close(static_cast<ini_conf_t *>(h)); },
        [](void *h, const char *s, const char *k, const char *def) {
            return ini_conf_get(static_cast<ini_conf_t *>(h), s, k, def);
        },
        [](void *h, const char *s, const char *k, const char *v) {
            return ini_conf_set(static_cast<ini_conf_t *>(h), s, k, v);
        },
        [](void *h) { return ini_conf_sections(static_cast<ini_conf_t *>(h)); },
        [](void *h, const char *s) { return ini_conf_keys(static_cast<ini_conf_t *>(h), s); },
        [](void *h, const char *s) {
            return ini_conf_del_section(static_cast<ini_conf_t *>(h), s);
        },
        [](void *h, const char *s, const char *k) {
            return ini_conf_del_key(static_cast<ini_conf_t *>(h), s, k);
        },
        [](void *h, const char *s, const char *t) {
            return ini_conf_rename_section(static_cast<ini_conf_t *>(h), s, t);
        },
        [](void *h, const char *s, const char *k, const char *n) {
            return ini_conf_rename_key(static_cast<ini_conf_t *>(h), s, k, n);
        },
        [](void *h) { return ini_conf_dump(static_cast<ini_conf_t *>(h)); },
        [](void *h) { return ini_conf_save(static_cast<ini_conf_t *>(h)); },
        [](void *h, const char *s, const char *k) {
            return ini_conf_line(static_cast<ini_conf_t *>(h), s, k);
        },
    };
    return &row;
}
