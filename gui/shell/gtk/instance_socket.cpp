#include "shell/gtk/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shell/gtk/unique_fd.h"
#include "shell/hand_over_wire.h"

namespace qmvacc::gtk {
namespace {

// The second start's patience with the running instance, per step.
constexpr int io_timeout_ms = 10'000;

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, io_timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready == 1;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT)) return false;
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_exact(int fd, char* into, std::size_t size) {
    while (size > 0) {
        if (!wait_for(fd, POLLIN)) return false;
        ssize_t n = ::recv(fd, into, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

std::optional<std::string> instance_socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime != nullptr && runtime[0] == '/') {
        folder = runtime;
    } else {
        folder = "/tmp/pelorin-qmvacc-" + std::to_string(::getuid());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
        struct stat info{};
        // Someone else's folder under that name must not receive our socket.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
            (info.st_mode & 077) != 0) {
            return std::nullopt;
        }
    }
    return folder + "/pelorin-qmvacc.sock";
}

election elect_instance(const std::string& socket_path, const SingleInstancePayload& mine) {
    std::optional<sockaddr_un> address = socket_address(socket_path);
    if (!address) return election_error{"socket path too long: " + socket_path};
    const std::string lock_path = socket_path + ".lock";
    unique_fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return election_error{error_text("cannot open the instance lock")};
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return election_error{error_text("cannot take the instance lock")};
    }

    unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return election_error{error_text("cannot make a socket")};
    const auto* raw = reinterpret_cast<const sockaddr*>(&*address);
    if (::connect(sock.get(), raw, sizeof(*address)) == 0) {
        std::string message = encode_hand_over(mine);
        if (message.size() - hand_over_size_bytes > max_hand_over_bytes) {
            return election_error{"argument list too long to hand over"};
        }
        char answer = 0;
        if (!write_all(sock.get(), message) || !read_exact(sock.get(), &answer, 1) || answer != hand_over_answer) {
            return election_error{"the running instance did not take the hand-over"};
        }
        return handed_over{};
    }
    if (errno != ECONNREFUSED && errno != ENOENT) return election_error{error_text("cannot reach the running instance")};

    // A socket left by an instance that died is in the way; under the lock
    // nobody else is binding it.
    ::unlink(socket_path.c_str());
    unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return election_error{error_text("cannot make a socket")};
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(listener.get(), raw, sizeof(*address));
    ::umask(old_mask);
    if (bound != 0) return election_error{error_text("cannot bind the instance socket")};
    if (::listen(listener.get(), SOMAXCONN) != 0) return election_error{error_text("cannot listen on the instance socket")};
    return std::make_unique<instance_listener>(std::move(listener));
}

}  // namespace qmvacc::gtk
