// One disk image read by the Amiga rigid disk block parser.
#include "fuzz/part_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return part_fuzz::run(data, size, LIBPART_SCAN_AMIGA);
}
