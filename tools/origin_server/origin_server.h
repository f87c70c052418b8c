// The origin HTTP server of the end-to-end tests. It answers
//   GET /bytes/<n>      200 with n bytes of the generated stream (origin_body.h)
//   POST|PUT /sha256    200 with the hex SHA-256 of the request body and "\n"
//   GET /               200 "origin\n"
// and 404 otherwise; HTTP/1.1 keep-alive, requests may be pipelined. UDP
// datagrams to the same address and port are echoed to their sender.
// Standard output gets "listen addr=... port=..." once, then one
// "request method=... target=... host=..." line per request.
#pragma once

#include <cstdint>
#include <string>

// Serves until SIGINT or SIGTERM; returns the exit status.
int run_origin(const std::string& host, uint16_t port);
