// send_udp_request: one HTTP request description to a relay endpoint in one
// UDP datagram, the relay's answer back as an HttpResponse.
#pragma once

#include <asio/awaitable.hpp>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"

namespace qmvacc {

// Arguments `serverAddr` (numeric socket address) and `httpRequest`. Each call
// is one exchange on a fresh socket: the request out, one answer within 5 s,
// taken only from `serverAddr`.
asio::awaitable<command_outcome> send_udp_request(command_runtime& runtime, command_args args);

}  // namespace qmvacc
