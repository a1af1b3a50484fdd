// An access table over the server's canonical paths with a list of denied
// folders, for the sessions without a server.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "libkpmo/server/sd_rules.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_path_open.h"
#include "librdir/rdir.h"

namespace kp_test
{

struct local_rules {
    std::vector<std::string> deny; // canonical folders (and what lies below)
    bool read_only = false;

    bool denied(const std::string &p) const
    {
        for (const std::string &d : deny)
            if (p == d ||
                (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/'))
                return true;
        return false;
    }

    static int check(void *arg, const char *path, u32 chk, char *canon, u32 size, verror_t *err)
    {
        auto *r = static_cast<local_rules *>(arg);
        if ((chk & SD_CHK_WRITE) && r->read_only) {
            VERROR_SET(err, VERR_WRITE_PROTECT, "read-only");
            return 0;
        }
        if (sd_path_canon(path, chk, "/", canon, size) != 0) {
            VERROR_SET(err, VERR_INVALID_NAME, "bad path");
            return 0;
        }
        if (r->denied(canon)) {
            VERROR_SET(err, VERR_PERMISSION_DENIED, "denied");
            return 0;
        }
        return 1;
    }

    // The rules on the path as the walk built it, which is canonical.
    static int found(void *arg, const char *path, u32 chk, struct stat *, const struct stat *, int,
                     int, verror_t *err)
    {
        char canon[SD_PATH_MAX];
        if (!check(arg, path, chk, canon, sizeof canon, err))
            return 0;
        if (strcmp(canon, path) != 0) {
            VERROR_SET(err, VERR_INVALID_NAME, "not canonical as it stands");
            return 0;
        }
        return 1;
    }

    static int open(void *arg, const char *path, u32 chk, int flags, u32 mode, char *canon,
                    u32 size, verror_t *err)
    {
        if (!check(arg, path, chk, canon, size, err))
            return -1;
        const int fd = os_open_nofollow(canon, flags, mode);
        if (fd < 0)
            VERROR_SET(err, os_verr_get(errno), "%s", os_strerror(errno));
        return fd;
    }

    static int visible(void *arg, const char *dir, const os_dirent_t *e)
    {
        auto *r = static_cast<local_rules *>(arg);
        std::string p = std::string(dir) + "/" + e->name;
        if (r->denied(p))
            return 0;
        if ((e->stat.type & OS_STAT_TYPE_LINK) == 0)
            return 1;
        // A link shows its target: the target must pass as well.
        char target[SD_PATH_MAX];
        if (sd_path_canon(p.c_str(), SD_CHK_AS_GIVEN, "/", target, sizeof target) != 0)
            return 0;
        return r->denied(target) ? 0 : 1;
    }

    // The server's policy in small: set-ID bits and other namespaces than
    // "user." for the admin only, owner changes for all but dropping the
    // set-ID bits of others.
    static int mode_ok(void *arg, u32 mode, int, verror_t *err)
    {
        if (static_cast<local_rules *>(arg)->admin || (mode & 07000u) == 0)
            return 1;
        VERROR_SET(err, VERR_PERMISSION_DENIED, "mode bits");
        return 0;
    }

    static int owner_ok(void *arg, u32, u32, u32 *effect, verror_t *)
    {
        *effect = static_cast<local_rules *>(arg)->admin ? 0 : OS_AT_DROP_SETID;
        return 1;
    }

    static int xattr_ok(void *arg, const char *name, verror_t *err)
    {
        if (static_cast<local_rules *>(arg)->admin || strncmp(name, "user.", 5) == 0)
            return 1;
        VERROR_SET(err, VERR_PERMISSION_DENIED, "attribute namespace");
        return 0;
    }

    static int link_ok(void *arg, const char *target, const char *folder, verror_t *err)
    {
        char folded[SD_PATH_MAX];
        if (sd_path_fold(target, folder, folded, sizeof folded, nullptr) != 0 ||
            static_cast<local_rules *>(arg)->denied(folded)) {
            VERROR_SET(err, VERR_PERMISSION_DENIED, "denied");
            return 0;
        }
        return 1;
    }

    bool admin = false;

    rdir_access_t access(bool as_admin = false)
    {
        admin = as_admin;
        rdir_access_t a{};
        a.arg = this;
        a.check = check;
        a.found = found;
        a.open = open;
        a.visible = visible;
        a.mode_ok = mode_ok;
        a.owner_ok = owner_ok;
        a.xattr_ok = xattr_ok;
        a.link_ok = link_ok;
        a.admin = as_admin ? 1 : 0;
        a.can_write = read_only ? 0 : 1;
        return a;
    }
};

} // namespace kp_test
