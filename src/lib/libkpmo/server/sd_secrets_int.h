// Inside the secrets module (sd_secrets.h): what its files share.
// sd_secrets_record.cpp keeps the record of the files, rebuilt when
// sd_secrets_watch.cpp learns of a change to the folders on their way
// (inotify) or to the mount table, so that a request pays nothing while
// nothing changed; sd_secrets.cpp judges requests against it, and
// sd_secrets_proc.cpp what lies on a procfs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libpal/basic/pl_types.h"

namespace sd_secrets
{

struct file_id_t {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id_t &o) const { return dev == o.dev && ino == o.ino; }
};

struct file_id_hash {
    size_t operator()(const file_id_t &id) const
    {
        return std::hash<u64>()((u64)id.ino * 0x9e3779b97f4a7c15ull ^ (u64)id.dev);
    }
};

inline file_id_t id_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino};
}

std::string_view folder_of(std::string_view path);
std::string_view leaf_of(std::string_view path);
// The non-empty pieces of s between the separators.
std::vector<std::string_view> pieces(std::string_view s, char sep);

// ---- Changes (sd_secrets_watch.cpp) ----

// Counts of the changes seen so far: to the folders on the way to the
// secrets (a mount change counts there too), and to the mount table.
struct seen_t {
    u64 names = 0;
    u64 mounts = 0;
};

// The folders watched: for each watch, the names in its folder whose coming
// or going matters.
struct watch_table_t {
    std::unordered_map<int, std::vector<std::string>> names;
};

// A folder to watch and the name in it that matters.
struct want_t {
    std::string folder;
    std::string name;
};

// Counts what the watches and the mount table tell of since the last look:
// one poll without waiting while nothing changed. t: the watches of the
// record in use (events of other watches count as changes).
seen_t changes_look(const watch_table_t *t);
// The counts as they stand, without looking.
seen_t changes_seen();
// Watches every folder of want that exists. *unwatched gets the indexes of
// the wants whose folder exists but cannot be watched. One caller at a time
// (the record's builder).
std::shared_ptr<const watch_table_t> watches_add(const std::vector<want_t> &want,
                                                 std::vector<size_t> *unwatched);
// Ends the watches of old that now does not hold. One caller at a time.
void watches_drop(const watch_table_t *old, const watch_table_t *now);
// Ends every watch (the server stopped).
void watches_close();

// The mount table as read at some point; procfs mounts known by device
// (sd_secrets_proc.cpp).
struct mounts_t;

// ---- The record of the files (sd_secrets_record.cpp) ----

// What a secret is, as a refusal names it. readable: only changes are
// refused (the certificate is public; the lock says which process runs).
struct kind_t {
    const char *what = nullptr;
    bool readable = false;
};

struct secret_file_t {
    kind_t kind;
    // The name as configured (made absolute) and where its links led: a
    // link at the configured name is the server's way to the file too.
    std::vector<std::string> names;
};

// A file a secret's name has held, kept open (O_PATH) while it has a name
// anywhere: it holds what the server read or wrote there, and its inode
// number cannot go to another file while it is held.
struct held_t {
    kind_t kind;
    file_id_t id;
    int fd;
    held_t(kind_t k, file_id_t i, int f) : kind(k), id(i), fd(f) {}
    held_t(const held_t &) = delete;
    held_t &operator=(const held_t &) = delete;
    ~held_t() { close(fd); }
};
using held_p = std::shared_ptr<const held_t>;

// A save of a configuration file under way: its copy is a name that begins
// with prefix in folder (by any spelling of the folder).
struct save_t {
    kind_t kind;
    std::string path; // the file saved, as the saver named it
    std::string folder;
    std::string prefix;
    bool folder_known = false;
    file_id_t folder_id;
};

// A name on the way to a secret, the secret's own name included: nothing
// may be made there. Known by its text and by its folder and leaf.
struct way_t {
    std::string path;
    file_id_t parent;
    kind_t kind;
    bool folder; // a folder above the secret, not the secret
};

// A secret's name whose folder cannot be watched: looked at by every look.
struct blind_t {
    std::string name;
    bool there = false;
    file_id_t id;
};

struct record_t {
    // The count of changes (changes_seen().names) before the names were
    // read; 0 with looked false: a record whose names are read at the next
    // look.
    u64 built_at = 0;
    bool looked = false;
    std::vector<secret_file_t> files;
    std::vector<save_t> saves;
    std::unordered_map<file_id_t, held_p, file_id_hash> held;
    // What the names held when they were read.
    std::vector<std::pair<file_id_t, kind_t>> now;
    // The paths the secrets are reached by: their names, where the links of
    // those names lead, the files being saved.
    std::vector<std::pair<std::string, kind_t>> paths;
    // The folders above them, by identity, "/" included.
    std::unordered_map<file_id_t, kind_t, file_id_hash> above;
    std::vector<way_t> way;
    std::vector<blind_t> blind;
    std::shared_ptr<const watch_table_t> watches;
};
using record_p = std::shared_ptr<const record_t>;

// The record and the mount table as a check judges them.
struct view_t {
    record_p r;
    std::shared_ptr<const mounts_t> m;
};

extern const kind_t k_process;
extern const kind_t k_config;

// What the secrets are now: the record, read again when something on the
// way to them changed, and the mount table. A check stats what it judges
// before it calls this. Between sd_secrets_share_begin and _end on this
// thread every call answers the look the first one took, so a later check's
// stat comes after that look.
view_t look();
// The record as it stands, without looking: what names tell (the files'
// names, the saves under way) is in it at once.
record_p record_now();
// The path of name from root (the working folder when relative), without
// ".", ".." or doubled "/"; its links followed when canon. "" when none.
std::string absolute(const char *name, bool canon);
// The identity of a folder, when it is there.
bool folder_id(std::string_view folder, file_id_t &id);

// ---- procfs (sd_secrets_proc.cpp) ----

// The descriptor whose poll tells of a change of the mount table (opened at
// the first call), -1 when there is none.
int mounts_poll_fd();
// The mount table, read anew when it is older than the changes counted up
// to seen (the count of changes_look).
std::shared_ptr<const mounts_t> mounts_current(u64 seen);
// Whether the file system of a file of device dev is a procfs: by the
// devices the table knows, and, for a device it does not know, by the file
// system of path (or of fd when path is NULL).
bool mounts_procfs(const mounts_t *m, dev_t dev, const char *path, int fd);
// Whether path is a mount point (true when the table is not known).
bool mounts_point(const mounts_t *m, std::string_view path);
// Whether canon, on a procfs, lies inside a folder of this process,
// wherever and whenever that procfs was mounted. nofollow: the last
// component is the entry itself.
bool own_process(const mounts_t *m, std::string_view canon, bool nofollow);

} // namespace sd_secrets
