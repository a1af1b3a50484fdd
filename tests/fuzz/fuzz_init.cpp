// Start of a harness under libFuzzer: the platform starts once before the
// first input, as the replay main does in the normal build. Only critical
// lines are logged: at a few thousand inputs a second the parsers' warnings
// about bad input would fill the disk in minutes.
#include "liblog/log.h"
#include "libpal/tframe/pl_init.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pl_init();
    log_set_level(nullptr, LOG_CRIT);
    return 0;
}
