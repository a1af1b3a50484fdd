// The multi-file session as its list procedures share it: mfile.cpp holds
// the session, the reads, writes and links, mfile_remove.cpp the lists that
// remove (and the sync list, whose items remove or make folders).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_at.h"
#include "libpal/tframe/cmder.h"
#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "rdir_mem_internal.h"
#include "rdir_queue_internal.h"

struct mfile_session_t {
    mfile_options_t opt{};
    std::vector<char> buf;
    std::string base; // the worker's; shown_base is its copy for the reader's log
    std::string link_dir;
    std::mutex base_mu;
    std::shared_ptr<const std::string> shown_base; // replaced whole, read by a copy of the pointer
    rdir_access_t acc{};
    rdir_limits_t lim{};
    std::unique_ptr<rdir::msg_queue> q;
    // What the worker holds for a list while it judges it (the entries of a
    // removal), in the user's share of listing memory.
    std::unique_ptr<rdir::tally> mem;
    cmder_t *worker = nullptr;
    std::atomic<u32> stop{0};
    std::atomic<u32> closing{0}; // nobody reads: waits on files end at once
    u32 wait_ms = RDIR_WAIT_DEF;
    // A list whose worker ran out of memory: why is written before failed
    // is set; told is the reader's copy of the failure it answered with.
    std::atomic<u32> failed{0};
    pl_why_t why;
    pl_why_t told;
};

namespace mfile
{

constexpr u32 PATH_SIZE = 4096;
constexpr u32 NO_ID = 0xFFFFFFFFu;

// A list stops where the client can no longer take results: the remaining
// items are not carried out.
struct stopped_list {
};

// A result queued for the client; throws stopped_list.
void out(mfile_session_t *s, const void *data, u32 len);
void outf(mfile_session_t *s, const char *fmt, ...) PL_PRINTF(2, 3);

// A system call's result as a status (errno for -1).
verr_t sys_status(int r);
// base/escaped name, the name unescaped; "" when it does not fit.
std::string item_path(const std::string &folder, const char *escaped);
// The judged canonical path of an item, or the refusal's status.
verr_t judge(mfile_session_t *s, const std::string &path, u32 chk, std::string &canon);
// The same, and the folder above the canonical path opened into at: 0, or
// the status. canon_out gets the path once the judgement allowed it.
verr_t judge_at(mfile_session_t *s, const std::string &path, u32 chk, os_at_t *at,
                std::string *canon_out = nullptr);
bool has_nul(const std::string &item);

// An item's name: the path (base joined with the unescaped name; "" when it
// does not fit) and, for a name list, the kind and attribute name after it.
struct item_name_t {
    std::string path;
    std::vector<std::string> rest;
};
item_name_t item_name(const std::string &folder, const std::string &field);

// Commands 4, 5 and 8.
void remove_list(mfile_session_t *s, const std::vector<std::string> &items);
void clean_dir(mfile_session_t *s);
void sync_list(mfile_session_t *s, const std::vector<std::string> &items);

} // namespace mfile
