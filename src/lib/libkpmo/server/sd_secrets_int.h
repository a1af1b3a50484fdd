// Inside the secrets module (sd_secrets.h): what its files share.
// sd_secrets_way.cpp walks a secret's name as the kernel does;
// sd_secrets_record.cpp keeps the record built from those walks, built again
// when sd_secrets_watch.cpp learns of a change on the way (inotify) or to the
// mount table, so that a request pays one poll while nothing changed;
// sd_secrets.cpp judges requests against it, and sd_secrets_proc.cpp what
// lies on a procfs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <mutex>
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
    bool operator==(const file_id_t &) const = default;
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
// folder and name joined by one "/".
std::string join(std::string_view folder, std::string_view name);
// The non-empty pieces of s between the separators.
std::vector<std::string_view> pieces(std::string_view s, char sep);
// name made absolute from the working folder, ".", ".." and doubled "/"
// folded by their text; "" when it cannot be.
std::string absolute(const char *name);
// The identity of a folder, when it is there.
bool folder_id(std::string_view folder, file_id_t &id);

// What a secret is, as a refusal names it. readable: only changes are
// refused (the certificate is public; the lock says which process runs).
struct kind_t {
    const char *what = nullptr;
    bool readable = false;
};

extern const kind_t k_process;
extern const kind_t k_config;

// ---- The way to a name (sd_secrets_way.cpp) ----

// One lookup of a name in a folder, as the kernel makes it on the way.
struct lookup_t {
    std::string folder; // its real path: every link before it followed
    std::string name;
    bool last = false; // the name of the file itself (or of a link to it)
    bool folder_there = false;
    file_id_t folder_id;
    bool there = false;
    file_id_t id; // of the entry, not followed
    bool operator==(const lookup_t &) const = default;
};

// Where a name leads: every lookup on its way (the links of the middle and
// of the end followed), what it reaches, and the names below a missing
// folder, where nothing is either.
struct way_t {
    std::vector<lookup_t> lookups;
    std::vector<std::string> beyond;
    bool found = false; // the name leads to a file
    file_id_t id;       // which
    bool operator==(const way_t &) const = default;
};

// The way of an absolute name, walked now.
way_t walk(const std::string &name);

// ---- Changes (sd_secrets_watch.cpp) ----

// Counts of the changes seen so far: on the way to the secrets (a mount
// change counts there too), and to the mount table.
struct seen_t {
    u64 names = 0;
    u64 mounts = 0;
};

// A folder to watch, a name in it that the way looks up, and whether that
// is a secret's own name (a version that leaves it is followed).
struct want_t {
    std::string folder;
    std::string name;
    bool last = false;
};

// A descriptor of the mount table and the changes it told whose count is
// under way: a look polls it under mu (the poll uses a change up).
struct mount_watch_t {
    std::mutex mu;
    int fd = -2;        // -2: not opened yet; k_mount_shared: use the shared one
    bool fresh = false; // opened by its owner: the table is compared once
    u32 pending = 0;
    mount_watch_t() = default;
    mount_watch_t(const mount_watch_t &) = delete;
    mount_watch_t &operator=(const mount_watch_t &) = delete;
    ~mount_watch_t();
};

constexpr int k_mount_shared = -3;

// One look at what the watches and the mount table tell since the last:
// one poll while nothing changed, without a lock other than mw's. mw: a
// session's own (NULL: one shared by every caller without one).
seen_t changes_look(mount_watch_t *mw);
// The counts as they stand, without looking.
seen_t changes_seen();
// Counts a change (of the mount table too, with mounts); the counts after.
seen_t changes_count(bool mounts);
// Watches every folder of want that is there, and has the changes judged
// by them from then on. *unwatched gets the indexes of the wants whose
// folder is there and cannot be watched. One caller at a time (the
// record's builder).
void watches_set(const std::vector<want_t> &want, std::vector<size_t> *unwatched);
// Where versions of a secret were moved to in folders that are watched
// since the last call, as the events told in order, and the secret's name
// each held. The builder's.
std::vector<std::pair<std::string, std::string>> watches_moved();
// Ends every watch (the server stopped).
void watches_close();

// ---- procfs and the mount table (sd_secrets_proc.cpp) ----

struct mounts_t;
// The mount table, read anew when it is older than the count seen.
std::shared_ptr<const mounts_t> mounts_current(u64 seen);
// The table as it is now compared with the one in use: one that differs
// (or cannot be read) replaces it, counted as a change first.
void mounts_compare();
// Whether the file system of a file of device dev is a procfs: by the
// devices the table knows, and, for a device it does not know, by the file
// system of path (or of fd when path is empty).
bool mounts_procfs(const mounts_t *m, dev_t dev, std::string_view path, int fd);
// The count of mount changes the table was read after.
u64 mounts_built_at(const mounts_t *m);
// Whether path is a mount point (true when the table is not known).
bool mounts_point(const mounts_t *m, std::string_view path);
// Whether canon, on a procfs, lies inside a folder of this process,
// wherever and whenever that procfs was mounted. nofollow: the last
// component is the entry itself.
bool own_process(const mounts_t *m, std::string_view canon, bool nofollow);

// ---- The record (sd_secrets_record.cpp) ----

// A file a secret's name held (or the server wrote), kept open (O_PATH)
// while it has a name anywhere: its inode number cannot go to another
// file meanwhile. from: the folder its secret's name led to when it was
// taken, which holds a secret while this file stays there.
struct held_t {
    kind_t kind;
    file_id_t id;
    int fd;
    bool has_from = false;
    file_id_t from;
    held_t(kind_t k, file_id_t i, int f) : kind(k), id(i), fd(f) {}
    held_t(const held_t &) = delete;
    held_t &operator=(const held_t &) = delete;
    ~held_t() { close(fd); }
};
using held_p = std::shared_ptr<const held_t>;

// A file of the server's by its configured name.
struct secret_file_t {
    kind_t kind;
    std::string name;    // absolute
    bool folder = false; // a folder of the server's (the log's): its entries are the kind's
    int own = -1;        // SD_OWN_*: named by the caller where it is opened
};

// A name on the way to a secret, the secret's own name included: known by
// its text, and by its folder and leaf.
struct name_t {
    std::string path;
    bool parent_there = false;
    file_id_t parent;
    kind_t kind;
    bool last; // the secret's own name, not a folder or link before it
};

// What a secret's identity is: a file its name holds now, or held.
struct known_t {
    kind_t kind;
    held_p held; // NULL: not held (no memory, or gone meanwhile)
};

struct record_t {
    // Unique to an installed record; 0 for one made for a caller alone.
    u64 gen = 0;
    // The count of changes (changes_seen().names) before the names were
    // walked; looked false: walked at the next look.
    u64 built_at = 0;
    bool looked = false;
    std::vector<secret_file_t> files;
    // The way of each file.
    std::vector<way_t> ways;
    // Indexes into ways that a watch cannot tell of: walked at every look.
    std::vector<size_t> blind;
    std::unordered_map<file_id_t, known_t, file_id_hash> ids;
    std::vector<name_t> names;
    // The folders where a lookup on the way happened, by identity, "/"
    // included: a bind mount of one is above a secret too.
    std::unordered_map<file_id_t, kind_t, file_id_hash> above;
    // The folders that hold a secret (or are the server's own), by
    // identity: their entries are refused whole (readable kinds: read).
    std::unordered_map<file_id_t, kind_t, file_id_hash> folders;
};
using record_p = std::shared_ptr<const record_t>;

// The record and the mount table as a check judges them.
struct view_t {
    record_p r;
    std::shared_ptr<const mounts_t> m;
};

// A look kept for the checks of one session and its workers.
struct look_t {
    mount_watch_t mw;
    std::mutex mu;
    view_t v; // REQUIRES: mu
};

// What the secrets are now: the record, built again when a change was
// told or a blind way moved, and the mount table. lk: the session's look,
// or NULL. A check stats what it judges before it calls this.
view_t look(look_t *lk);
// The last view of lk without looking (what names tell does not wait for a
// look), or the record as it stands.
record_p record_now(look_t *lk);
// What lk's last look found (a look when it has none yet, or lk is NULL).
view_t last_look(look_t *lk);

} // namespace sd_secrets
