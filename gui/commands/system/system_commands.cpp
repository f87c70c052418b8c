/*
 * Implements the small system commands as plain functions that answer at once or, for safe_quit,
 * end the process. Text from the system is checked for UTF-8 before it becomes JSON: a bad program
 * path is an error, while a bad SystemRoot gives way to the fixed default.
 */
#include "commands/system/system_commands.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <iostream>

#include "system/process.h"
#include "system/text_encoding.h"

namespace qmvacc {

command_outcome safe_quit(const command_args&) {
    // The C++ stream goes first: what it hands on to stdout's own buffer is then written out by
    // fflush.
    std::cout.flush();
    std::fflush(stdout);
    sys::end_process(0);
}

command_outcome get_exe_path(const command_args&) {
    const auto path = sys::executable_path();
    if (!path) return command_error{path.error().text()};
    if (!sys::is_valid_utf8(*path)) return command_error{json_error_text("path contains invalid UTF-8 characters")};
    return json(*path);
}

command_outcome get_system_root(const command_args&) {
    const auto root = sys::environment_variable("SystemRoot");
    return json(root && sys::is_valid_utf8(*root) ? *root : "C:\\Windows");
}

command_outcome get_a_available_port(const command_args& args) {
    const auto start = args.get<std::uint16_t>("start");
    const auto end = args.get<std::uint16_t>("end");
    return json(find_free_port(start, end));
}

std::uint16_t find_free_port(std::uint16_t start, std::uint16_t end) {
    asio::io_context io;
    for (unsigned port = start; port < end; ++port) {
        // No address-reuse option: a port counts as free only when a plain bind works.
        asio::ip::tcp::acceptor listener(io);
        // Each step runs only while ec is clear, so a failure in any of them moves the search to
        // the next port.
        asio::error_code ec;
        listener.open(asio::ip::tcp::v4(), ec);
        if (!ec) listener.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
        if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return static_cast<std::uint16_t>(port);
    }
    // Also reached at once when start >= end.
    return 0;
}

}  // namespace qmvacc
