// Fault points for tests: a test names a place and how many of its hits
// fail, and the code there takes its failure path as when the system
// refuses. Built in only with KP_FAULTS (the builds the tests use); elsewhere
// a point is a constant false and nothing of this exists.
//
// Armed from the environment at the first hit, or by pl_fault_arm:
//   KP_FAULT=<site>:<count>[:<least>[:<thread>]][,...]
// The next <count> hits of <site> fail; a hit counts only when it asks for
// at least <least> bytes and runs on a thread whose system name begins with
// <thread>. Sites: "alloc" (the hook allocator's malloc and realloc, and
// librsync's allocations), "safe_alloc" (the same for the allocations that
// must not fail), "nothrow" (the std containers inside pl_nothrow),
// "worker" (a worker's body at its edge, pl_worker_edge: as when memory
// runs out there), "thread" (a new thread, refused as the system refuses
// one for want of memory; <thread> names the thread that asks for it),
// "t_<name>" (the same for a new thread of that name, "t_sig_disp") and
// "tls_send" (a TLS record of at least <least> bytes is cut off halfway and
// its send fails, as when memory runs out in the middle of it).
#pragma once

#include "libpal/basic/pl_types.h"

#if KP_FAULTS
// true when this hit of site is to fail. Allocates nothing, takes no lock.
bool pl_fault(const char *site, u64 size);
// Replaces what is armed (NULL or "" disarms it); 0, or -1 when the text is
// malformed or the arms are used up (a process gets 64).
int pl_fault_arm(const char *spec);
// While it lives, the calling thread's hits count as hits of `site` (the
// outermost scope names them): the allocations that end the process when
// they fail are "safe_alloc", never "alloc".
class pl_fault_scope
{
  public:
    explicit pl_fault_scope(const char *site) noexcept;
    ~pl_fault_scope();
    pl_fault_scope(const pl_fault_scope &) = delete;
    pl_fault_scope &operator=(const pl_fault_scope &) = delete;

  private:
    const char *outer_;
};
#else
inline bool pl_fault(const char *, u64)
{
    return false;
}
class pl_fault_scope
{
  public:
    explicit pl_fault_scope(const char *) noexcept {}
};
#endif
