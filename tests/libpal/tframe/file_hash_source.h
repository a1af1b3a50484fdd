// A data source for the hashing and counting tests that fails at a chosen
// offset, through their read and error callbacks.
#pragma once

#include <cstring>
#include <string>

#include "libpal/basic/verr.h"

struct faulty_source_t {
    std::string data;
    u64 fail_at = 0;
    bool dry = false; // a read of 0 bytes instead of an error

    static int read(void *arg, void *buf, u32 len, u64 off)
    {
        auto *f = static_cast<faulty_source_t *>(arg);
        if (off + len > f->fail_at)
            return f->dry ? 0 : -1;
        memcpy(buf, f->data.data() + off, len);
        return static_cast<int>(len);
    }
    static void error(void *, verror_t *err) { VERROR_SET(err, VERR_DEV_IO_ERROR, "injected"); }
};
