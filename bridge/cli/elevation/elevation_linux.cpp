/*
 * Accepts effective root at once, otherwise asks the kernel for the effective capabilities; a
 * failed query counts as not elevated.
 */
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "elevation.h"

namespace vqcli {

bool process_is_elevated() {
    if (geteuid() == 0) return true;
    // Pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

}  // namespace vqcli
