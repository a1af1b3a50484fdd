// cmder threads.
#include "libpal/tframe/cmder.h"
