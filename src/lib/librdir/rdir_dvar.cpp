// The listing and multi-file settings as named variables of the shells and
// the web console.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mutex>

#include "libkpmo/server/sd_mshare.h"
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

constexpr size_t k_total = offsetof(rdir_limits_t, total_bytes) / sizeof(u32);
constexpr size_t k_reserve = offsetof(rdir_limits_t, admin_reserve) / sizeof(u32);

// The total and its reserve are judged together, and every setting is set
// under one lock, so that two shells setting one each cannot leave a
// reserve at the total.
std::mutex g_set_mu;

template <size_t I> int set_one(const char *value, char *reply)
{
    char *end = nullptr;
    const unsigned long long v = value != nullptr ? strtoull(value, &end, 10) : 0;
    const unsigned long long bottom = I == k_reserve ? 0 : 1; // a reserve of 0 is none
    if (value == nullptr || *value == '\0' || *value == '-' || *end != '\0' || v < bottom ||
        v > 0xFFFFFFFFull) {
        snprintf(reply, DVAR_REPLY_SIZE, "invalid param [%s]: a whole number from %llu to %llu\n",
                 value != nullptr ? value : "", bottom, 0xFFFFFFFFull);
        return -1;
    }
    std::lock_guard<std::mutex> g(g_set_mu);
    rdir_limits_t l{};
    if (I == k_total || I == k_reserve) {
        rdir_limits_get(&l);
        reinterpret_cast<u32 *>(&l)[I] = (u32)v;
        if (sd_mshare_judge("rdir.total_bytes", l.total_bytes, "rdir.admin_reserve",
                            l.admin_reserve, I == k_total, reply, DVAR_REPLY_SIZE) != 0)
            return -1;
        rdir_limits_store(&l);
        return 0;
    }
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
             "Part of rdir.total_bytes only users with the shell right may take (0: none)"),
    RDIR_VAR(12, "rdir.remove_max_entries", "entries",
             "Entries one removal request may judge before its first effect: all its trees "
             "and items together"),
    RDIR_VAR(13, "rdir.remove_max_depth", "folders",
             "Folders below a removed tree's root its judgement enters"),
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
