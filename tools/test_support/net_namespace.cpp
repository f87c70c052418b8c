#include "net_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "engine/packet_filter.h"

namespace {

// The ports the kernel picks for sockets bound to port 0 or connected
// unbound (32768-60999 by default) include the bridge relays' fixed 34010 and
// 34011: a test's own socket given one of them by chance would keep a relay
// from listening. In the namespace they start above every fixed port a test
// binds.
constexpr const char* ephemeral_port_range = "35000 60999";

bool set_ephemeral_port_range(std::string* error) {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << ephemeral_port_range << '\n';
    range.close();
    if (!range) *error = std::string("setting the namespace's ephemeral ports: ") + strerror(errno);
    return static_cast<bool>(range);
}

// The range in force, read back: a namespace left with the default range
// would fail a test only now and then, when a socket happened to take a
// relay's port.
bool ephemeral_ports_leave_the_relays_free(std::string* error) {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (!(range >> low >> high)) {
        *error = "reading the namespace's ephemeral ports";
        return false;
    }
    for (const int port : {vqb::tcp_relay_port, vqb::udp_relay_port})
        if (low <= port && port <= high) {
            *error = "the namespace's ephemeral ports " + std::to_string(low) + "-" + std::to_string(high) +
                     " hold the bridge relay port " + std::to_string(port);
            return false;
        }
    return true;
}

}  // namespace

bool enter_private_network_namespace(std::string* error) {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *error = std::string("unshare: ") + strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) *error = std::string("bringing lo up: ") + strerror(errno);
    close(fd);
    return ok && set_ephemeral_port_range(error) && ephemeral_ports_leave_the_relays_free(error);
}
