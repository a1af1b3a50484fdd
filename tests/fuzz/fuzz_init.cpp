// Start of a harness under libFuzzer: the platform starts once before the
// first input, as the replay main does in the normal build.
#include "libpal/tframe/pl_init.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pl_init();
    return 0;
}
