// The node's event lines (README.md): requests on standard output, failures
// on standard error.
#pragma once

#include <string_view>

#include "event_line.h"
#include "node_request.h"

// "<event> user=.. password=.. atyp=.. host=.. port=.."
event_line request_event(std::string_view event, const node_request& request);

// "error what=<what> [host=.. port=..] [errno=N]" on standard error.
void report_node_error(std::string_view what, const node_request* request = nullptr, int error = 0);
