// Chain serving and the chain engine.
#include "libpal/tframe/file_chain.h"
