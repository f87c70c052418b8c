// Reading DNS answers that pass by into the caches. An answer is learned only
// when it answers a query this machine was seen sending (same server, ports,
// id and question): anyone else on the path could otherwise plant names and
// addresses that later answers and reports would trust.
#pragma once

#include <cstdint>
#include <span>

#include "base/net_types.h"
#include "runtime/log_message.h"

namespace vqb {

// One DNS conversation as seen from the client's side.
struct dns_flow {
    ip_family family = ip_family::v4;
    transport proto = transport::udp;
    ip_address client{};
    ip_address server{};
    uint16_t client_port = 0;
    uint16_t server_port = 0;
    bool operator==(const dns_flow&) const = default;
};

inline constexpr size_t dns_pending_limit = 1024;
inline constexpr uint64_t dns_pending_life_ms = 10'000;
inline constexpr size_t dns_stream_limit = 64;
inline constexpr size_t dns_stream_buffer = 65535;

// Logs a query's questions under "DNS-UDP".
void dns_log_query(std::span<const uint8_t> message);
// Remembers the queries of an outbound UDP payload or TCP segment's data.
void dns_remember_query(const dns_flow& flow, std::span<const uint8_t> data);
// A UDP answer: learned when it answers a remembered query.
void dns_udp_answer(const dns_flow& flow, std::span<const uint8_t> message);
// A TCP segment from the server: reassembled and learned message by message
// while the connection carries a remembered query; `closing` ends the stream.
void dns_tcp_stream_feed(const dns_flow& flow, std::span<const uint8_t> data, bool closing);
// Reads a response into the caches (no matching: callers have matched it).
void parse_dns_message(std::span<const uint8_t> message, const char* tag);

void dns_observe_clear();
// Held pending queries and streams, for tests.
size_t dns_pending_count();
size_t dns_stream_count();

void dns_log(const char* tag, const char* fmt, ...) VQB_PRINTF_FORMAT(2, 3);

}  // namespace vqb
