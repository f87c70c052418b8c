#include "common/random_source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

#ifdef VELBO_TEST_SEAMS
random_source_fn test_source = nullptr;
rand_fn test_rand = nullptr;
#endif

int read_urandom(unsigned char* p, size_t size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = 0;
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // a failure or the device ended early
            rc = -1;
            break;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
    return rc;
}

}  // namespace

int random_bytes(void* buf, long size) {
    if (!buf || size <= 0) return -1;
#ifdef VELBO_TEST_SEAMS
    if (test_source) return test_source(buf, size);
#endif
    auto* p = static_cast<unsigned char*>(buf);
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
        const ssize_t n = getrandom(p, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_urandom(p, left);  // e.g. ENOSYS on an old kernel
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

#ifdef VELBO_TEST_SEAMS
void set_random_source_for_testing(random_source_fn fn) { test_source = fn; }
void set_rand_for_testing(rand_fn fn) { test_rand = fn; }
int runtime_rand() { return test_rand ? test_rand() : rand(); }
#else
int runtime_rand() { return rand(); }
#endif
