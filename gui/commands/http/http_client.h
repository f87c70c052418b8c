// send_http_request: one HTTP or HTTPS request of the page, answered as an
// HttpResponse.
#pragma once

#include <asio/awaitable.hpp>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"
#include "commands/http/http_fetch.h"

namespace qmvacc {

// Argument `request` (HttpRequest). Every status is an answer; failures are
// "Invalid method: {}", "Request failed: {}" and "Failed to read response body: {}".
asio::awaitable<command_outcome> send_http_request(command_runtime& runtime, command_args args);

// The body, with the client's settings given.
asio::awaitable<command_outcome> perform_http_request(command_runtime& runtime, HttpRequest request,
                                                      http_client_settings settings);

}  // namespace qmvacc
