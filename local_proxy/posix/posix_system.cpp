/*
 * Stands in on Windows for a few POSIX calls: a limit request that only logs and reports success,
 * random bytes from the system generator, and stdio stream locking.
 */
#include "pelorin_posix.h"

#include <bcrypt.h>
#include <io.h>

#include <cstdarg>

#include "common/log.h"

int setrlimit(int resource, const struct rlimit* limit) {
    if (resource != RLIMIT_NOFILE || !limit) {
        errno = EINVAL;
        return -1;
    }
    LOGW("setrlimit(RLIMIT_NOFILE, %lu) has no effect on Windows", static_cast<unsigned long>(limit->rlim_cur));
    return 0;
}

ssize_t getrandom(void* buf, size_t n, unsigned int) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t left = n;
    while (left > 0) {
        // BCryptGenRandom takes a 32-bit ULONG length, so a larger size_t request is filled in
        // pieces of at most 0x10000000 bytes.
        const ULONG chunk = left > 0x10000000 ? 0x10000000 : static_cast<ULONG>(left);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            errno = EIO;
            return -1;
        }
        p += chunk;
        left -= chunk;
    }
    return static_cast<ssize_t>(n);
}

void flockfile(FILE* f) { _lock_file(f); }

void funlockfile(FILE* f) { _unlock_file(f); }
