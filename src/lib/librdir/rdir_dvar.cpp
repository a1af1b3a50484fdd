// The listing and multi-file settings as named variables of the shells and
// the web console.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/value/dvar.h"
#include "librdir/rdir.h"

namespace
{

template <size_t I> int get_one(char *buf, u32 size)
{
    rdir_limits_t l;
    rdir_limits_get(&l);
    snprintf(buf, size, "%u", reinterpret_cast<const u32 *>(&l)[I]);
    return 0;
}

template <size_t I> int set_one(const char *value, char *reply)
{
    char *end = nullptr;
    const unsigned long long v = value != nullptr ? strtoull(value, &end, 10) : 0;
    if (value == nullptr || *value == '\0' || *value == '-' || *end != '\0' || v == 0 ||
        v > 0xFFFFFFFFull) {
        snprintf(reply, DVAR_REPLY_SIZE, "invalid param [%s]: a whole number from 1\n",
                 value != nullptr ? value : "");
        return -1;
    }
    rdir_limits_t l{};
    reinterpret_cast<u32 *>(&l)[I] = (u32)v;
    rdir_limits_set(&l);
    return 0;
}

#define RDIR_VAR(i, name, unit, desc)                                                              \
    {                                                                                              \
        name, 0, nullptr, desc, set_one<i>, get_one<i>, {}, unit                                   \
    }

dvar_t g_vars[] = {
    RDIR_VAR(0, "rdir.max_depth", "folders", "Folders below the root a tree listing enters"),
    RDIR_VAR(1, "rdir.max_dir_entries", "entries",
             "Entries one folder may hold for a sorted tree listing"),
    RDIR_VAR(2, "rdir.max_pending_dirs", "folders", "Folders a tree listing keeps to enter later"),
    RDIR_VAR(3, "rdir.queue_bytes", "bytes",
             "Bytes a listing or multi-file session queues for its client"),
    RDIR_VAR(4, "rdir.write_wait_ms", "ms",
             "How long a session's worker waits for its client to read"),
    RDIR_VAR(5, "rdir.read_wait_max_ms", "ms",
             "Longest wait a client may ask for a read of output"),
    RDIR_VAR(6, "rdir.close_wait_ms", "ms",
             "How long a closed multi-file session lets its lists finish"),
    RDIR_VAR(7, "rdir.mfile_buf_max", "bytes", "Largest data buffer of a multi-file session"),
    RDIR_VAR(8, "rdir.max_walk_bytes", "bytes",
             "Memory a tree listing may hold: the folder it sorts and the folders it keeps"),
    RDIR_VAR(9, "rdir.total_bytes", "bytes",
             "Memory all listing sessions together may hold: queues, sorted folders, folders "
             "kept"),
    RDIR_VAR(10, "rdir.user_bytes", "bytes",
             "Memory one user's listing sessions may hold (without the shell right: at most half "
             "of rdir.total_bytes outside rdir.admin_reserve)"),
    RDIR_VAR(11, "rdir.admin_reserve", "bytes",
             "Part of rdir.total_bytes only users with the shell right may take"),
};

} // namespace

int rdir_dvar_register(dvar_mgr_t *reg)
{
    if (reg == nullptr)
        return -1;
    for (dvar_t &v : g_vars) {
        // Once per registry.
        if (dvar_mgr_exists(reg, v.name))
            continue;
        if (dvar_mgr_add(reg, &v) != 0)
            return -1;
    }
    return 0;
}

dvar_t *rdir_dvars(u32 *n)
{
    *n = (u32)(sizeof(g_vars) / sizeof(g_vars[0]));
    return g_vars;
}
