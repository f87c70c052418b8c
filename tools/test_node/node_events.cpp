/*
 * Formats requests and failures as event lines with a fixed order of fields, and prints the
 * failures.
 */
#include "node_events.h"

#include <cstdio>
#include <string>

event_line request_event(std::string_view event, const node_request& r) {
    return {std::string(event),
            {{"user", r.user},
             {"password", r.password},
             {"atyp", std::to_string(r.address_type)},
             {"host", r.host},
             {"port", std::to_string(r.port)}}};
}

void report_node_error(std::string_view what, const node_request* request, int error) {
    event_line line{"error", {{"what", std::string(what)}}};
    // A request whose host is still unknown is reported like a null one, without host and port.
    if (request && !request->host.empty()) {
        line.fields.emplace_back("host", request->host);
        line.fields.emplace_back("port", std::to_string(request->port));
    }
    if (error != 0) line.fields.emplace_back("errno", std::to_string(error));
    print_event(stderr, line);
}
