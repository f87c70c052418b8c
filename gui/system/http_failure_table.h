// How each HTTP stack's error codes become our failure kinds and causes: one
// table per stack, read the same way.
#pragma once

#include <span>
#include <string>

#include "system/http_transport.h"

namespace sys {

struct http_error_entry {
    long code;
    http_failure_kind kind;
    const char* cause;  // nullptr: the stack's own message
};

// The entry of `code` (else a request failure with `message`); once the
// head has come, a request failure counts as a body failure.
http_failure describe_http_failure(std::span<const http_error_entry> table, long code, std::string message,
                                   bool head_received);

}  // namespace sys
