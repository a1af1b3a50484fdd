// Internal to the memory module: holds an optional mutex for a scope.
#pragma once

#include "libpal/basic/pl_sync.h"

namespace mem_detail
{

// A NULL mutex (an unlocked registry) is not taken.
class MutexGuard
{
  public:
    explicit MutexGuard(mutex_t *m) : m_(m)
    {
        if (m_ != nullptr)
            mutex_lock(m_);
    }
    ~MutexGuard()
    {
        if (m_ != nullptr)
            mutex_unlock(m_);
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    mutex_t *m_;
};

} // namespace mem_detail
