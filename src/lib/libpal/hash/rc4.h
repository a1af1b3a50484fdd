// RC4 (ARCFOUR) stream cipher. Kept for the peers that speak it (binary log
// packets, password transport); it is not a secure cipher.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct rc4_state_t {
    u8 S[256]; // the permutation
    u32 i;     // keystream counters, 0 after rc4_init
    u32 j;
} rc4_state_t;

// Standard key schedule over key_len bytes (the key repeats as needed).
// Returns 0; -1 for an empty or NULL key (the state is then left as it was).
int rc4_init(rc4_state_t *st, const void *key, u32 key_len);

// XORs n bytes of `in` with the keystream into `out` (in and out may be the
// same buffer). The counters continue from the state, so consecutive calls
// continue one keystream. Returns 0, -1 for NULL arguments.
int rc4_crypt(rc4_state_t *st, const void *in, void *out, u32 n);

// Overwrites the state so that no key material stays in memory.
void rc4_wipe(rc4_state_t *st);
