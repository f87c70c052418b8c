// udp_check: whether this machine hands a UDP datagram for host:port to the
// network (nothing is waited for or read).
#pragma once

#include <asio/awaitable.hpp>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"

namespace qmvacc {

// Arguments `host` (name, IPv4, or bracketed IPv6) and `port`. Answers true
// when "ping" was sent, false when the send failed; errors are the system's
// or resolver's text alone, or "Timeout".
asio::awaitable<command_outcome> udp_check(command_runtime& runtime, command_args args);

}  // namespace qmvacc
