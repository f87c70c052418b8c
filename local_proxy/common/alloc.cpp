/*
 * Passes each request on to the C allocator and, when that returns null, logs the requested size;
 * the caller releases blocks with plain free.
 */
#include "common/alloc.h"

#include <cstdlib>

#include "common/log.h"

void* safe_malloc(size_t size) {
    void* p = malloc(size);
    if (!p) LOGW("safe_malloc(%zu) failed", size);
    return p;
}

void* safe_calloc(size_t size) {
    void* p = calloc(1, size);
    if (!p) LOGW("safe_calloc(%zu) failed", size);
    return p;
}

void* safe_realloc(void* block, size_t size) {
    void* p = realloc(block, size);
    if (!p) LOGW("safe_realloc(%zu) failed", size);
    return p;
}
