// The tree walk's block containers (folders waiting, texts of the folder
// sorted, its index, the client queues) under random pushes and pops of
// random sizes, each step checked against a standard container.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "librdir/rdir_blocks_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string r = rdir_model::check(data, size);
    if (!r.empty()) {
        fprintf(stderr, "rdir_blocks: %s\n", r.c_str());
        abort();
    }
    return 0;
}
