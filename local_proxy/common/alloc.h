// Allocation wrappers that log a failure and return nullptr: the program goes
// on and every caller handles the missing block.
#pragma once

#include <cstddef>

void* safe_malloc(size_t size);
void* safe_calloc(size_t size);  // one zero-filled block
void* safe_realloc(void* block, size_t size);  // on failure the old block stays valid
