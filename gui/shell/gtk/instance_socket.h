// Single instance on Linux: the first start owns a per-user Unix socket; a
// later start sends it its argument list and working folder and ends. The
// choice is made under a file lock, before any display is opened, so two
// starts at once cannot both become the first.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/single_instance.h"

namespace qmvacc::gtk {

// "$XDG_RUNTIME_DIR/pelorin-qmvacc.sock", or a 0700 folder of our own in /tmp
// for this user when there is no runtime folder.
std::optional<std::string> instance_socket_path();

// The first instance's listening socket; closed with it.
class instance_listener {
public:
    explicit instance_listener(int fd) : fd_(fd) {}
    instance_listener(instance_listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    instance_listener& operator=(instance_listener&&) = delete;
    instance_listener(const instance_listener&) = delete;
    ~instance_listener();

    int fd() const { return fd_; }
    // Takes one waiting second start. When its message is well formed and it
    // comes from this user, `handle` runs with it and only then is the start
    // answered, so that it ends after the hand-over has been dealt with.
    // False for anything else; the listener stays usable either way.
    bool accept_one(const std::function<void(SingleInstancePayload)>& handle);

private:
    int fd_;
};

struct handed_over {};
struct election_error {
    std::string text;
};

using election = std::variant<instance_listener, handed_over, election_error>;

// Becomes the first instance, or hands `mine` to the running one and waits
// (bounded) for its answer.
election elect_instance(const std::string& socket_path, const SingleInstancePayload& mine);

}  // namespace qmvacc::gtk
