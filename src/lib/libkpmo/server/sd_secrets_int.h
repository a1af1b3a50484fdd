// Inside the secrets module (sd_secrets.h): what its files share.
// sd_secrets_way.cpp walks a secret's name as the kernel does, by
// descriptors; sd_secrets_record.cpp keeps the record built from those
// walks, built again when sd_secrets_watch.cpp learns of a change on the way
// (inotify, read on a thread of its own as the events arrive, and by every
// check before it judges) or to the mount table, so that a request pays one
// poll while nothing changed; sd_secrets.cpp makes every form a check is
// given into one subject (a file and the folder it lies in) and judges it,
// and sd_secrets_proc.cpp keeps the mount table and judges what lies on a
// procfs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// A descriptor closed with its last owner.
struct fd_t {
    int fd;
    explicit fd_t(int f) : fd(f) {}
    fd_t(const fd_t &) = delete;
    fd_t &operator=(const fd_t &) = delete;
    ~fd_t() { close(fd); }
};
using fd_p = std::shared_ptr<const fd_t>;
// fd owned (NULL for a negative one); closed when no memory is left for it.
fd_p own_fd(int fd);

std::string_view folder_of(std::string_view path);
std::string_view leaf_of(std::string_view path);
// folder and name joined by one "/".
std::string join(std::string_view folder, std::string_view name);
// The non-empty pieces of s between the separators.
std::vector<std::string_view> pieces(std::string_view s, char sep);
// name made absolute from the working folder, its text otherwise as given
// (the walk takes "." and ".." as the kernel does); "" when it cannot be.
std::string absolute(const char *name);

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
    std::string rest;  // what the walk had still to walk after it, "/"-joined
    bool last = false; // the name of the file itself (or of a link to it)
    bool link = false; // a symbolic link there, followed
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
    bool found = false; // the name leads to a file (or folder)
    file_id_t id;       // which
    bool operator==(const way_t &) const = default;
};

// What a walk opened, for a caller that keeps it: the folder of each lookup
// and what the name leads to (O_PATH).
struct way_fds_t {
    std::vector<fd_p> folders;
    fd_p found;
};

// The way of an absolute name, walked now; fds (may be NULL) gets what it
// opened.
way_t walk(const std::string &name, way_fds_t *fds = nullptr);
// The way of text taken from the folder open at from, whose real path is
// from_text (an absolute text from "/").
way_t walk_at(fd_p from, const std::string &from_text, const std::string &text,
              way_fds_t *fds = nullptr);

// ---- procfs and the mount table (sd_secrets_proc.cpp) ----

struct mounts_t;
// The mount table, read anew when it is older than count (mount changes).
std::shared_ptr<const mounts_t> mounts_current(u64 count);
// Whether the file system of a file of device dev is a procfs: by the
// devices the table knows, and, for a device it does not know, by the file
// system of path (or of fd when path is empty).
bool mounts_procfs(const mounts_t *m, dev_t dev, std::string_view path, int fd);
// The count of mount changes the table was read after.
u64 mounts_built_at(const mounts_t *m);
// Whether a mount may stand in the folder of identity dir: false only when
// the table tells that none does.
bool mounts_may_hold(const mounts_t *m, file_id_t dir);
// Whether canon, on a procfs, lies inside a folder of this process,
// wherever and whenever that procfs was mounted. nofollow: the last
// component is the entry itself.
bool own_process(const mounts_t *m, std::string_view canon, bool nofollow);

// ---- Changes (sd_secrets_watch.cpp) ----

// Counts of the changes seen so far: on the way to the secrets (a mount
// change counts there too), to the mount table, and to the entries of the
// folders that hold a secret.
struct counts_t {
    u64 names = 0;
    u64 mounts = 0;
    u64 entries = 0;
};

struct record_t;

// A folder to watch (open at fd), the name a way looks up there, what that
// way reaches and what it still walks after the name (rest), and whether
// the name is a secret's own or the folder holds one.
struct want_t {
    fd_p fd;
    std::string folder;
    std::string name;
    std::string rest;
    kind_t kind;
    bool last = false;
    bool own_folder = false; // the way is of a folder of the server's own
};

// What the watch and the mount table tell since the last look, every event
// queued before it taken (a drain under way on another thread is waited
// for): one poll while nothing changed.
counts_t changes_look();
// The counts as they stand, without looking.
counts_t changes_now();
// Counts a change (of the mount table too, with mounts); the counts after.
counts_t changes_count(bool mounts);
// Watches every folder of want, and has the changes judged by them from
// then on; holds (the folders that hold a secret, by identity) have their
// new entries counted. *unwatched gets the indexes of the wants whose
// folder cannot be watched. One caller at a time (the record's builder).
void watches_set(const std::vector<want_t> &want,
                 const std::unordered_map<file_id_t, kind_t, file_id_hash> &holds,
                 std::vector<size_t> *unwatched);
// Starts the thread that reads the watch as the events arrive (once).
void watches_start();
// Ends every watch and the thread (the server stopped).
void watches_close();
// The names of every watched folder that holds a secret, read anew (the
// builder's, once the watches are set).
using names_t = std::unordered_set<std::string>;
using folder_names_t = std::unordered_map<file_id_t, std::shared_ptr<const names_t>, file_id_hash>;
void watches_read_names();
// The names the watch keeps, by folder (a folder it does not know is not
// there; NULL: none known).
std::shared_ptr<const folder_names_t> watches_names();
// Whether the queue overflowed since the last call (the builder's).
bool watches_overflowed();
// The folders watched now (the builder looks through them after an
// overflow).
std::vector<fd_p> watches_folders();

// ---- The record (sd_secrets_record.cpp) ----

// A file a secret's name held (or the server wrote), kept open (O_PATH)
// while it has a name anywhere: its inode number cannot go to another
// file meanwhile. from: the folder its secret's name led to when it was
// taken, which holds a secret while this file stays there.
struct held_t {
    kind_t kind;
    file_id_t id;
    int fd;
    fd_p from;
    held_t(kind_t k, file_id_t i, int f) : kind(k), id(i), fd(f) {}
    held_t(const held_t &) = delete;
    held_t &operator=(const held_t &) = delete;
    ~held_t() { close(fd); }
};
using held_p = std::shared_ptr<const held_t>;

// The file open at fd (O_PATH, owned) held as a version of kind; from: the
// folder it was found in, when it is a way's. NULL (fd closed) for anything
// but a plain file (a FIFO or a device at a secret's name is known by its
// identity alone).
held_p hold_fd(kind_t kind, int fd, fd_p from);
// Adds versions the watch learned, known to every check at once, and to
// the record from its next build.
using versions_t = std::vector<held_p>;
void learned(std::vector<held_p> versions);
// The versions learned and not in the record yet (NULL: none).
std::shared_ptr<const versions_t> learned_now();

// A file of the server's by its configured name.
struct secret_file_t {
    kind_t kind;
    std::string name;      // absolute
    bool folder = false;   // a folder of the server's (the log's): its entries are the kind's
    int own = -1;          // SD_OWN_*: named by the caller where it is opened
    bool laid_out = false; // named in the server's configuration: its folder warned of
};

// A name a way looks up in a folder: the secret's own name (last), or a
// folder or link before it; rest: what the way walks after it.
struct way_name_t {
    kind_t kind;
    bool last = false;
    std::string rest;
};

struct name_key_t {
    file_id_t folder;
    std::string name;
    bool operator==(const name_key_t &) const = default;
};

struct name_key_hash {
    size_t operator()(const name_key_t &k) const
    {
        return file_id_hash()(k.folder) ^ std::hash<std::string>()(k.name);
    }
};

// A folder that holds a secret, open to look for a name in it.
struct secret_folder_t {
    kind_t kind;
    fd_p fd;
};

// What a secret's identity is: a file its name holds now, or held.
struct known_t {
    kind_t kind;
    held_p held; // NULL: not held (no memory, or gone meanwhile)
};

struct record_t {
    // Unique to an installed record; 0 for one made for a caller alone.
    u64 gen = 0;
    // The count of changes (changes_now().names) before the names were
    // walked; walked false: walked at the next look.
    u64 built_at = 0;
    bool walked = false;
    std::vector<secret_file_t> files;
    // The way of each file.
    std::vector<way_t> ways;
    // Indexes into ways that no watch can tell of: walked at every look.
    std::vector<size_t> unwatched;
    std::unordered_map<file_id_t, known_t, file_id_hash> ids;
    // The names the ways look up, by their folder's identity and by their
    // text (a name below a missing folder has no folder to know it by).
    std::unordered_map<name_key_t, std::vector<way_name_t>, name_key_hash> names;
    std::unordered_map<std::string, way_name_t> texts;
    // The folders where a lookup on the way happened, by identity, "/"
    // included: a bind mount of one is above a secret too.
    std::unordered_map<file_id_t, kind_t, file_id_hash> above;
    // The folders that hold a secret (or are the server's own), by
    // identity: their entries are refused whole (readable kinds: read).
    std::unordered_map<file_id_t, secret_folder_t, file_id_hash> folders;
};
using record_p = std::shared_ptr<const record_t>;

// The record and the mount table as a check judges them.
struct snapshot_t {
    record_p r;
    std::shared_ptr<const mounts_t> m;
    counts_t counts;
    std::shared_ptr<const versions_t> learned; // since r was built
};

// What the secrets are now: every change queued before this call taken,
// the record built again when one was told (or a way no watch covers
// moved), and the mount table. A check makes its kernel call before this.
snapshot_t look();
// The record built again when a change was counted since it was built and
// no other thread builds one (the watch's thread, after reading events).
void refresh_if_stale();
// The record and table of the last look, without one (a walk's later
// entries of a folder whose first looked).
snapshot_t last_snapshot();

} // namespace sd_secrets
