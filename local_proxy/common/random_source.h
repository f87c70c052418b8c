// Random bytes for IVs, salts and obfuscation fields.
#pragma once

#include <cstddef>

// Fills `size` bytes from the kernel's random source (getrandom, else
// "/dev/urandom"). 0 on success; -1 when the buffer is missing, the size is not
// positive or the source cannot deliver.
int random_bytes(void* buf, long size);

// The runtime library's rand(), seeded with the time at start-up; for values
// that only need to vary, not to be secret.
int runtime_rand();

#ifdef VELBO_TEST_SEAMS  // test builds only, never the shipped program
// Tests replace the source to get repeatable output; nullptr restores it.
using random_source_fn = int (*)(void* buf, long size);
void set_random_source_for_testing(random_source_fn fn);
// Tests replace rand() the same way.
using rand_fn = int (*)();
void set_rand_for_testing(rand_fn fn);
#endif

