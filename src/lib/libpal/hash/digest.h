// All checksums and digests of the hash module in one include.
#pragma once

#include "libpal/hash/crc.h"
#include "libpal/hash/hash_accel.h"
#include "libpal/hash/hash_fn.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
