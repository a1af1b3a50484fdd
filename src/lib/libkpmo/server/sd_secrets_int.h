// Inside the secrets module (sd_secrets.h): what its three files share.
// sd_secrets.cpp keeps the record of the files and judges requests against
// it; sd_secrets_watch.cpp learns of changes to the folders on their way
// (inotify) and to the mount table, so that a request pays nothing while
// nothing changed; sd_secrets_proc.cpp judges what lies on a procfs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// ---- procfs (sd_secrets_proc.cpp) ----

// The mount table as read at some point; procfs mounts known by device.
struct mounts_t;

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
