// Run-time choice between the CPU-assisted and the portable code paths of
// the checksums and digests. The CPU is probed once, on first use; both paths
// give the same results.
#pragma once

// 1 when the CPU offers the SSE4.2 crc32 instruction / the SHA extensions
// (SHA-1 and SHA-256) and they are not switched off.
int hash_accel_crc32c(void);
int hash_accel_sha(void);

// Forces the portable paths (on = 1) or gives the accelerated ones back
// (on = 0); returns the previous setting. Meant for tests and benchmarks.
int hash_accel_force_portable(int on);
