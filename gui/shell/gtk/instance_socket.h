// Single instance on Linux: the first start owns a per-user Unix socket; a
// later start sends it its argument list and working folder and ends. The
// choice is made under a file lock, before any display is opened, so two
// starts at once cannot both become the first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/gtk/instance_listener.h"
#include "shell/single_instance.h"

namespace qmvacc::gtk {

// "$XDG_RUNTIME_DIR/pelorin-qmvacc.sock", or a 0700 folder of our own in /tmp
// for this user when there is no runtime folder.
std::optional<std::string> instance_socket_path();

struct handed_over {};
struct election_error {
    std::string text;
};

using election = std::variant<std::unique_ptr<instance_listener>, handed_over, election_error>;

// Becomes the first instance, or hands `mine` to the running one and waits
// (bounded) for its answer.
election elect_instance(const std::string& socket_path, const SingleInstancePayload& mine);

}  // namespace qmvacc::gtk
