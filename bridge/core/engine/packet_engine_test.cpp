// The packet engine, one scenario per row: packets in, what is sent (as scapy
// reads it, every checksum recomputed by scapy), and the reports made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns_wire_builder.h"
#include "dns/dns_cache.h"
#include "dns/dns_observe.h"
#include "engine/connection_table.h"
#include "engine/packet_filter.h"
#include "engine/report_list.h"
#include "engine/verdict_sets.h"
#include "net_namespace.h"
#include "owner/owner_lookup.h"
#include "policy/pattern_match.h"
#include "policy/rule_list.h"
#include "runtime/tick_clock.h"
#include "testing/address_text.h"
#include "testing/captured_address.h"
#include "testing/manual_clock.h"
#include "testing/engine_harness.h"
#include "testing/packet_builder.h"
#include "testing/row_test_name.h"
#include "testing/scapy_reader.h"
#include "testing/socket_owner_child.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

constexpr uint32_t app = 2000;    // proxied, TCP and UDP; in the STUN and DoH lists
constexpr uint32_t other = 3000;  // named by no rule
constexpr uint32_t game = 4000;   // blocked
constexpr uint32_t white = 5000;  // blocked by a rule, but whitelisted

struct step {
    packet_spec packet;
    bool outbound = true;
    uint32_t pid = 0;
};

struct scenario {
    const char* name;
    std::function<void()> setup;
    std::vector<step> steps;
    std::vector<std::string> sent;  // as scapy_read gives them, all steps in order
    std::vector<std::string> reports;
    bool udp_data = false;  // the sent lines show UDP payloads
};

packet_spec tcp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                 uint32_t seq = 1000, uint32_t ack = 0) {
    packet_spec s;
    s.source = src;
    s.source_port = sport;
    s.destination = dst;
    s.destination_port = dport;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    return s;
}

packet_spec tcp6(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                 uint32_t seq = 1000, uint32_t ack = 0) {
    packet_spec s = tcp4("0.0.0.0", sport, "0.0.0.0", dport, flags, seq, ack);
    s.family = ip_family::v6;
    s.source = src;
    s.destination = dst;
    return s;
}

packet_spec udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, std::vector<uint8_t> payload) {
    packet_spec s = tcp4(src, sport, dst, dport, 0);
    s.proto = transport::udp;
    s.payload = std::move(payload);
    return s;
}

packet_spec udp6(const char* src, uint16_t sport, const char* dst, uint16_t dport, std::vector<uint8_t> payload) {
    packet_spec s = udp4("0.0.0.0", sport, "0.0.0.0", dport, std::move(payload));
    s.family = ip_family::v6;
    s.source = src;
    s.destination = dst;
    return s;
}

// `payload` followed by the peer the engine and the UDP relay name after a
// datagram's payload: the address's bytes, then the port's two.
std::vector<uint8_t> naming(std::vector<uint8_t> payload, const char* peer, uint16_t port) {
    const ip_family family = std::string_view(peer).find(':') == std::string_view::npos ? ip_family::v4
                                                                                       : ip_family::v6;
    const ip_address address = address_of(family, peer);
    payload.insert(payload.end(), address.begin(), address.begin() + (family == ip_family::v4 ? 4 : 16));
    payload.push_back(static_cast<uint8_t>(port >> 8));
    payload.push_back(static_cast<uint8_t>(port));
    return payload;
}

const std::vector<uint8_t> stun_request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4,
                                           5,    6,    7,    8,    9,    10,   11,   12};
const std::vector<uint8_t> dns_query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                        3, 'w', 'w', 'w', 0, 0, 1, 0, 1};

// DNS messages for the scenarios: a query and its answer with address records.
std::vector<uint8_t> dns_msg(uint16_t id, const std::string& name, uint16_t qtype, bool response,
                             const std::vector<std::vector<uint8_t>>& addresses = {}, uint32_t ttl = 120) {
    dns_wire_builder m;
    m.header(id, response ? 0x8180 : 0x0100, 1, static_cast<uint16_t>(addresses.size()), 0, 0).question(name, qtype);
    for (const auto& a : addresses) m.pointer(12).rr_body(qtype, ttl, a);
    return m.bytes();
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size()))};
}

packet_spec tcp4_data(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq, uint32_t ack,
                      std::vector<uint8_t> payload) {
    packet_spec s = tcp4(src, sport, dst, dport, tcp_flag::ack | tcp_flag::psh, seq, ack);
    s.payload = std::move(payload);
    return s;
}

packet_spec with_hop_by_hop(packet_spec s) {
    s.ipv6_hop_by_hop = true;
    return s;
}

const std::vector<uint8_t> v4_a = {93, 184, 216, 34}, v4_b = {93, 184, 216, 35};
const std::vector<uint8_t> v6_a = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34};

constexpr uint8_t S = tcp_flag::syn, A = tcp_flag::ack, F = tcp_flag::fin | tcp_flag::ack, R = tcp_flag::rst;
constexpr const char* proxy_route = "Proxy socks5://127.0.0.1:11500";

class PacketEngine : public testing::Test {
protected:
    void SetUp() override {
        manual_now_ms = 1'000'000;
        set_tick_source(&manual_now);
        harness.tables.paths = {{app, "C:\\Apps\\app.exe"},
                                {other, "C:\\Apps\\other.exe"},
                                {game, "D:\\Games\\game.exe"},
                                {white, "C:\\Tools\\white.exe"}};
        config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
        VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
        VQBridge_AddRule("game.exe;white.exe", "*", "*", 2, 2, 0);
        VQBridge_SetWhitelistProcesses("white.exe");
        VQBridge_SetBlockStun(1, "app.exe");
        VQBridge_SetBlockDoh("1.1.1.1", "app.exe");
    }
    void TearDown() override {
        EXPECT_EQ(harness.driver.refusals(), std::vector<std::string>{});
        free_all_rules();
        VQBridge_DeleteProxyConfig(config);
        VQBridge_SetWhitelistProcesses(nullptr);
        VQBridge_SetBlockStun(0, nullptr);
        VQBridge_SetBlockDoh(nullptr, nullptr);
        VQBridge_SetLocalhostViaProxy(0);
        VQBridge_SetTrafficLoggingEnabled(1);
        set_tick_source(nullptr);
    }

    std::vector<engine_harness::sent_packet> run(const step& s) {
        return harness.run(build_packet(s.packet), s.outbound, s.pid);
    }

    engine_harness harness;
    uint32_t config = 0;
};

const scenario scenarios[] = {
    {"proxied TCP over IPv4, both ways, through FIN and the last ACK", nullptr,
     {{tcp4("10.0.0.2", 50000, "93.184.216.34", 443, S), true, app},
      {tcp4("10.0.0.2", 34010, "93.184.216.34", 50000, S | A, 7000, 1001)},
      {tcp4("10.0.0.2", 50000, "93.184.216.34", 443, A, 1001, 7001)},
      {tcp4("10.0.0.2", 50000, "93.184.216.34", 443, F, 1001, 7001)},
      {tcp4("10.0.0.2", 34010, "93.184.216.34", 50000, F, 7001, 1002)},
      {tcp4("10.0.0.2", 50000, "93.184.216.34", 443, A, 1002, 7002)}},
     {"in ok tcp 93.184.216.34:50000 > 10.0.0.2:34010 flags=S seq=1000 ack=0",
      "in ok tcp 93.184.216.34:443 > 10.0.0.2:50000 flags=SA seq=7000 ack=1001",
      "in ok tcp 93.184.216.34:50000 > 10.0.0.2:34010 flags=A seq=1001 ack=7001",
      "in ok tcp 93.184.216.34:50000 > 10.0.0.2:34010 flags=FA seq=1001 ack=7001",
      "in ok tcp 93.184.216.34:443 > 10.0.0.2:50000 flags=FA seq=7001 ack=1002",
      "in ok tcp 93.184.216.34:50000 > 10.0.0.2:34010 flags=A seq=1002 ack=7002"},
     {std::string("app.exe 2000 kernel | 93.184.216.34:443 | ") + proxy_route}},
    {"proxied TCP over IPv6 with the owner from the system table", nullptr,
     {{tcp6("2001:db8::2", 50100, "2001:db8::80", 80, S)},
      {tcp6("2001:db8::2", 34010, "2001:db8::80", 50100, S | A, 9000, 1001)}},
     {"in ok tcp 2001:db8::80:50100 > 2001:db8::2:34010 flags=S seq=1000 ack=0",
      "in ok tcp 2001:db8::80:80 > 2001:db8::2:50100 flags=SA seq=9000 ack=1001"},
     {std::string("app.exe 2000 GetExtendedTcpTable | 2001:db8::80:80 | ") + proxy_route}},
    {"loopback both ends with localhost via proxy: addresses and direction kept",
     [] { VQBridge_SetLocalhostViaProxy(1); },
     {{tcp4("127.0.0.1", 50200, "127.0.0.5", 8080, S), true, app},
      {tcp4("127.0.0.5", 34010, "127.0.0.1", 50200, S | A, 5, 1001)}},
     {"out ok tcp 127.0.0.1:50200 > 127.0.0.5:34010 flags=S seq=1000 ack=0",
      "out ok tcp 127.0.0.5:8080 > 127.0.0.1:50200 flags=SA seq=5 ack=1001"},
     {std::string("app.exe 2000 kernel | 127.0.0.5:8080 | ") + proxy_route}},
    {"loopback destination without localhost via proxy goes direct", nullptr,
     {{tcp4("127.0.0.1", 50201, "127.0.0.5", 8080, S), true, app},
      {tcp4("127.0.0.1", 50201, "127.0.0.5", 8080, A), true, app}},
     {"out ok tcp 127.0.0.1:50201 > 127.0.0.5:8080 flags=S seq=1000 ack=0",
      "out ok tcp 127.0.0.1:50201 > 127.0.0.5:8080 flags=A seq=1000 ack=0"},
     {"app.exe 2000 kernel | 127.0.0.5:8080 | Direct"}},
    {"proxied UDP over IPv4: first datagram, later ones and the relay's replies, one of no payload", nullptr,
     {{udp4("10.0.0.2", 50300, "8.8.4.4", 5000, {1, 2, 3}), true, app},
      {udp4("10.0.0.2", 50300, "8.8.4.4", 5000, {4, 5}), true, app},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50300, naming({6}, "8.8.4.4", 5000))},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50300, naming({}, "8.8.4.4", 5000))}},
     {"in ok udp 10.0.0.2:50300 > 127.0.0.1:34011 data=010203080804041388",
      "in ok udp 8.8.4.4:50300 > 10.0.0.2:34011 data=0405080804041388", "in ok udp 8.8.4.4:5000 > 10.0.0.2:50300 data=06",
      "in ok udp 8.8.4.4:5000 > 10.0.0.2:50300 data="},
     {std::string("app.exe 2000 kernel | 8.8.4.4:5000 | ") + proxy_route + " (UDP)"},
     true},
    {"proxied UDP over IPv6: the relay's replies, one of no payload, are rewritten before any other step",
     [] { record_direct(transport::udp, udp_relay_port); },
     {{udp6("2001:db8::2", 50400, "2001:db8::53", 5000, {1}), true, app},
      {udp6("::1", 34011, "2001:db8::2", 50400, naming({2}, "2001:db8::53", 5000))},
      {udp6("::1", 34011, "2001:db8::2", 50400, naming({}, "2001:db8::53", 5000))}},
     {"in ok udp ::1:50400 > ::1:34011 data=0120010db80000000000000000000000531388",
      "in ok udp 2001:db8::53:5000 > 2001:db8::2:50400 data=02", "in ok udp 2001:db8::53:5000 > 2001:db8::2:50400 data="},
     {std::string("app.exe 2000 kernel | 2001:db8::53:5000 | ") + proxy_route + " (UDP)"},
     true},
    {"one UDP socket, two proxied peers: each datagram names its own, each reply comes from its own", nullptr,
     {{udp4("10.0.0.2", 50310, "1.1.1.1", 5000, {1}), true, app},
      {udp4("10.0.0.2", 50310, "2.2.2.2", 6000, {2}), true, app},
      {udp4("10.0.0.2", 50310, "1.1.1.1", 5000, {3}), true, app},
      {udp4("10.0.0.2", 50310, "2.2.2.2", 6000, {4}), true, app},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50310, naming({5}, "2.2.2.2", 6000))},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50310, naming({6}, "1.1.1.1", 5000))}},
     {"in ok udp 10.0.0.2:50310 > 127.0.0.1:34011 data=01010101011388",
      "in ok udp 10.0.0.2:50310 > 127.0.0.1:34011 data=02020202021770",
      "in ok udp 1.1.1.1:50310 > 10.0.0.2:34011 data=03010101011388",
      "in ok udp 2.2.2.2:50310 > 10.0.0.2:34011 data=04020202021770",
      "in ok udp 2.2.2.2:6000 > 10.0.0.2:50310 data=05", "in ok udp 1.1.1.1:5000 > 10.0.0.2:50310 data=06"},
     {std::string("app.exe 2000 kernel | 1.1.1.1:5000 | ") + proxy_route + " (UDP)",
      std::string("app.exe 2000 kernel | 2.2.2.2:6000 | ") + proxy_route + " (UDP)"},
     true},
    {"one UDP socket over IPv6, two proxied peers and a reply from each", nullptr,
     {{udp6("2001:db8::2", 50410, "2001:db8::53", 5000, {1}), true, app},
      {udp6("2001:db8::2", 50410, "2001:db8::54", 6000, {2}), true, app},
      {udp6("2001:db8::2", 50410, "2001:db8::54", 6000, {3}), true, app},
      {udp6("::1", 34011, "2001:db8::2", 50410, naming({4}, "2001:db8::54", 6000))},
      {udp6("::1", 34011, "2001:db8::2", 50410, naming({5}, "2001:db8::53", 5000))}},
     {"in ok udp ::1:50410 > ::1:34011 data=0120010db80000000000000000000000531388",
      "in ok udp ::1:50410 > ::1:34011 data=0220010db80000000000000000000000541770",
      "in ok udp 2001:db8::54:50410 > 2001:db8::2:34011 data=0320010db80000000000000000000000541770",
      "in ok udp 2001:db8::54:6000 > 2001:db8::2:50410 data=04",
      "in ok udp 2001:db8::53:5000 > 2001:db8::2:50410 data=05"},
     {std::string("app.exe 2000 kernel | 2001:db8::53:5000 | ") + proxy_route + " (UDP)",
      std::string("app.exe 2000 kernel | 2001:db8::54:6000 | ") + proxy_route + " (UDP)"},
     true},
    {"IPv6 peers on one port number are reported each, and apart from an IPv4 address with the same first bytes",
     nullptr,
     {{udp6("2001:db8::2", 50420, "2001:db8::53", 5000, {1}), true, app},
      {udp6("2001:db8::2", 50420, "2001:db8::54", 5000, {2}), true, app},
      {udp4("10.0.0.2", 50421, "32.1.13.184", 5000, {3}), true, app},
      {udp6("2001:db8::2", 50422, "2001:db8::", 5000, {4}), true, app}},
     {"in ok udp ::1:50420 > ::1:34011", "in ok udp ::1:50420 > ::1:34011",
      "in ok udp 10.0.0.2:50421 > 127.0.0.1:34011", "in ok udp ::1:50422 > ::1:34011"},
     {std::string("app.exe 2000 kernel | 2001:db8::53:5000 | ") + proxy_route + " (UDP)",
      std::string("app.exe 2000 kernel | 2001:db8::54:5000 | ") + proxy_route + " (UDP)",
      std::string("app.exe 2000 kernel | 32.1.13.184:5000 | ") + proxy_route + " (UDP)",
      std::string("app.exe 2000 kernel | 2001:db8:::5000 | ") + proxy_route + " (UDP)"}},
    {"one UDP socket, a proxied peer and a direct one (broadcast): each keeps its route", nullptr,
     {{udp4("10.0.0.2", 50320, "8.8.4.4", 5000, {1}), true, app},
      {udp4("10.0.0.2", 50320, "192.168.1.255", 9999, {2}), true, app},
      {udp4("10.0.0.2", 50320, "8.8.4.4", 5000, {3}), true, app},
      {udp4("10.0.0.2", 50320, "192.168.1.255", 9999, {4}), true, app},
      {udp4("192.168.1.7", 9999, "10.0.0.2", 50320, {5}), false, app},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50320, naming({6}, "8.8.4.4", 5000))}},
     {"in ok udp 10.0.0.2:50320 > 127.0.0.1:34011 data=01080804041388",
      "out ok udp 10.0.0.2:50320 > 192.168.1.255:9999 data=02",
      "in ok udp 8.8.4.4:50320 > 10.0.0.2:34011 data=03080804041388",
      "out ok udp 10.0.0.2:50320 > 192.168.1.255:9999 data=04", "in ok udp 192.168.1.7:9999 > 10.0.0.2:50320 data=05",
      "in ok udp 8.8.4.4:5000 > 10.0.0.2:50320 data=06"},
     {std::string("app.exe 2000 kernel | 8.8.4.4:5000 | ") + proxy_route + " (UDP)",
      "app.exe 2000 kernel | 192.168.1.255:9999 | Direct (UDP)"},
     true},
    {"a socket's direct peer first does not send its later proxied peer direct", nullptr,
     {{udp4("10.0.0.2", 50330, "192.168.1.255", 9999, {1}), true, app},
      {udp4("10.0.0.2", 50330, "8.8.4.4", 5000, {2}), true, app},
      {udp4("10.0.0.2", 50330, "192.168.1.255", 9999, {3}), true, app}},
     {"out ok udp 10.0.0.2:50330 > 192.168.1.255:9999 data=01",
      "in ok udp 10.0.0.2:50330 > 127.0.0.1:34011 data=02080804041388",
      "out ok udp 10.0.0.2:50330 > 192.168.1.255:9999 data=03"},
     {"app.exe 2000 kernel | 192.168.1.255:9999 | Direct (UDP)",
      std::string("app.exe 2000 kernel | 8.8.4.4:5000 | ") + proxy_route + " (UDP)"},
     true},
    {"a socket proxied by the rule for every program: its always-direct peer first, then a public one proxied",
     [] { VQBridge_AddRule("*", "*", "*", 2, 0, 0); },
     {{udp4("10.0.0.2", 50350, "192.168.1.255", 9999, {1}), true, other},
      {udp4("10.0.0.2", 50350, "8.8.4.4", 5000, {2}), true, other},
      {udp6("2001:db8::2", 50351, "2001:db8::53", 547, {3}), true, other},
      {udp6("2001:db8::2", 50351, "2001:db8::54", 5000, {4}), true, other}},
     {"out ok udp 10.0.0.2:50350 > 192.168.1.255:9999", "in ok udp 10.0.0.2:50350 > 127.0.0.1:34011",
      "out ok udp 2001:db8::2:50351 > 2001:db8::53:547", "in ok udp ::1:50351 > ::1:34011"},
     {"other.exe 3000 kernel | 192.168.1.255:9999 | Direct (UDP)",
      std::string("other.exe 3000 kernel | 8.8.4.4:5000 | ") + proxy_route + " (UDP)",
      "other.exe 3000 kernel | 2001:db8::53:547 | Direct (UDP)",
      std::string("other.exe 3000 kernel | 2001:db8::54:5000 | ") + proxy_route + " (UDP)"}},
    {"a program on the DoH list that no rule names: its socket's DoH server is blocked after another peer",
     [] { VQBridge_SetBlockDoh("1.1.1.1;2001:db8::1111", "app.exe;other.exe"); },
     {{udp4("10.0.0.2", 50360, "8.8.4.4", 5000, {1}), true, other},
      {udp4("10.0.0.2", 50360, "1.1.1.1", 443, {2}), true, other},
      {udp4("10.0.0.2", 50360, "8.8.4.4", 5000, {3}), true, other},
      {udp6("2001:db8::2", 50361, "2001:db8::53", 5000, {4}), true, other},
      {udp6("2001:db8::2", 50361, "2001:db8::1111", 443, {5}), true, other}},
     {"out ok udp 10.0.0.2:50360 > 8.8.4.4:5000", "out ok udp 10.0.0.2:50360 > 8.8.4.4:5000",
      "out ok udp 2001:db8::2:50361 > 2001:db8::53:5000"},
     {}},
    {"a relay reply reaches the program only when it names a proxied peer of its client port", nullptr,
     {{udp4("10.0.0.2", 50340, "8.8.4.4", 5000, {1}), true, app},
      {udp4("10.0.0.2", 50340, "192.168.1.255", 9999, {2}), true, app},
      {udp4("10.0.0.2", 54436, "9.9.9.9", 5000, {3}), true, app},  // 50340's bucket
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50340, naming({4}, "192.168.1.255", 9999))},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50340, naming({5}, "8.8.4.4", 5001))},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50340, naming({6}, "8.8.4.5", 5000))},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50340, naming({7}, "9.9.9.9", 5000))},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50340, {8, 4, 4, 4, 0x13})},
      {udp4("127.0.0.1", 34011, "10.0.0.2", 50340, naming({9}, "8.8.4.4", 5000))}},
     {"in ok udp 10.0.0.2:50340 > 127.0.0.1:34011 data=01080804041388",
      "out ok udp 10.0.0.2:50340 > 192.168.1.255:9999 data=02",
      "in ok udp 10.0.0.2:54436 > 127.0.0.1:34011 data=03090909091388",
      "in ok udp 8.8.4.4:5000 > 10.0.0.2:50340 data=09"},
     {std::string("app.exe 2000 kernel | 8.8.4.4:5000 | ") + proxy_route + " (UDP)",
      "app.exe 2000 kernel | 192.168.1.255:9999 | Direct (UDP)",
      std::string("app.exe 2000 kernel | 9.9.9.9:5000 | ") + proxy_route + " (UDP)"},
     true},
    {"a blocked SYN is answered with a reset; later packets are dropped; a retry gets one too", nullptr,
     {{tcp4("10.0.0.2", 50500, "93.184.216.34", 443, S, 4000), true, game},
      {tcp4("10.0.0.2", 50500, "93.184.216.34", 443, A, 4001), true, game},
      {tcp4("10.0.0.2", 50500, "93.184.216.34", 443, S, 4000), true, game}},
     {"in ok tcp 93.184.216.34:443 > 10.0.0.2:50500 flags=RA seq=0 ack=4001",
      "in ok tcp 93.184.216.34:443 > 10.0.0.2:50500 flags=RA seq=0 ack=4001"},
     {"game.exe 4000 kernel | 93.184.216.34:443 | Blocked"}},
    {"a blocked SYN over IPv6 with an extension header gets a plain reset", nullptr,
     {{[] {
           packet_spec s = tcp6("2001:db8::2", 50501, "2001:db8::443", 443, S, 77);
           s.ipv6_hop_by_hop = true;
           return s;
       }(),
       true, game}},
     {"in ok tcp 2001:db8::443:443 > 2001:db8::2:50501 flags=RA seq=0 ack=78"},
     {"game.exe 4000 kernel | 2001:db8::443:443 | Blocked"}},
    {"a STUN request of a listed program is dropped and reported once", nullptr,
     {{udp4("10.0.0.2", 50600, "74.125.1.1", 19302, stun_request), true, app},
      {udp4("10.0.0.2", 50600, "74.125.1.1", 19302, stun_request), true, app}},
     {},
     {"app.exe 2000 kernel | 74.125.1.1:19302 | Blocked (STUN/UDP)"}},
    {"the same STUN request of a whitelisted program is decided as usual", nullptr,
     {{udp4("10.0.0.2", 50601, "74.125.1.1", 19302, stun_request), true, white}},
     {"out ok udp 10.0.0.2:50601 > 74.125.1.1:19302"},
     {"white.exe 5000 kernel | 74.125.1.1:19302 | Direct (UDP)"}},
    {"DNS-over-HTTPS servers are blocked for the listed programs", nullptr,
     {{tcp4("10.0.0.2", 50700, "1.1.1.1", 443, S, 10), true, app},
      {tcp4("10.0.0.2", 50701, "1.1.1.1", 443, S, 10), true, other}},
     {"in ok tcp 1.1.1.1:443 > 10.0.0.2:50700 flags=RA seq=0 ack=11",
      "out ok tcp 10.0.0.2:50701 > 1.1.1.1:443 flags=S seq=10 ack=0"},
     {"app.exe 2000 kernel | 1.1.1.1:443 | Blocked"}},
    {"a whitelisted program's SYN on a port an earlier owner had blocked turns it direct", nullptr,
     {{tcp4("10.0.0.2", 50800, "93.184.216.34", 443, S), true, game},
      {tcp4("10.0.0.2", 50800, "93.184.216.34", 443, S), true, white},
      {tcp4("10.0.0.2", 50800, "93.184.216.34", 443, A), true, white}},
     {"in ok tcp 93.184.216.34:443 > 10.0.0.2:50800 flags=RA seq=0 ack=1001",
      "out ok tcp 10.0.0.2:50800 > 93.184.216.34:443 flags=S seq=1000 ack=0",
      "out ok tcp 10.0.0.2:50800 > 93.184.216.34:443 flags=A seq=1000 ack=0"},
     {"game.exe 4000 kernel | 93.184.216.34:443 | Blocked", "white.exe 5000 kernel | 93.184.216.34:443 | Direct"}},
    {"a DNS query is passed, reported as direct once and its port recorded direct", nullptr,
     {{udp4("10.0.0.2", 50900, "8.8.8.8", 53, dns_query), true, app},
      {udp4("10.0.0.2", 50900, "8.8.8.8", 53, dns_query), true, app},
      {udp4("10.0.0.2", 50900, "8.8.8.8", 5353, {1}), true, app}},
     {"out ok udp 10.0.0.2:50900 > 8.8.8.8:53", "out ok udp 10.0.0.2:50900 > 8.8.8.8:53",
      "out ok udp 10.0.0.2:50900 > 8.8.8.8:5353"},
     {"app.exe 2000 kernel | 8.8.8.8:53 | Direct (UDP)"}},
    {"a learned DNS answer answers the next query over UDP from the cache", nullptr,
     {{udp4("10.0.0.2", 51400, "8.8.8.8", 53, dns_msg(0x1111, "example.com", 1, false)), true, other},
      {udp4("8.8.8.8", 53, "10.0.0.2", 51400, dns_msg(0x1111, "example.com", 1, true, {v4_a, v4_b})), false, other},
      {udp4("10.0.0.2", 51401, "8.8.8.8", 53, dns_msg(0x2222, "Example.COM", 1, false)), true, other}},
     {"out ok udp 10.0.0.2:51400 > 8.8.8.8:53",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:51400 dns id=4369 qr=1 rcode=0 qd=1 example.com "
      "an=[example.com/120/93.184.216.34 example.com/120/93.184.216.35]",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:51401 dns id=8738 qr=1 rcode=0 qd=1 Example.COM "
      "an=[Example.COM/120/93.184.216.34 Example.COM/120/93.184.216.35]"},
     {}},
    {"an answer to no query seen, or to another id, question or port, is passed and not learned", nullptr,
     {{udp4("8.8.8.8", 53, "10.0.0.2", 51500, dns_msg(0x1111, "planted.test", 1, true, {v4_a})), false, other},
      {udp4("10.0.0.2", 51501, "8.8.8.8", 53, dns_msg(0x3333, "planted.test", 1, false)), true, other},
      {udp4("8.8.8.8", 53, "10.0.0.2", 51501, dns_msg(0x3334, "planted.test", 1, true, {v4_a})), false, other},
      {udp4("8.8.8.8", 53, "10.0.0.2", 51501, dns_msg(0x3333, "other.test", 1, true, {v4_a})), false, other},
      {udp4("8.8.4.4", 53, "10.0.0.2", 51501, dns_msg(0x3333, "planted.test", 1, true, {v4_a})), false, other},
      {udp4("8.8.8.8", 53, "10.0.0.2", 51502, dns_msg(0x3333, "planted.test", 1, true, {v4_a})), false, other},
      {udp4("10.0.0.2", 51503, "8.8.8.8", 53, dns_msg(0x3335, "planted.test", 1, false)), true, other}},
     {"in ok udp 8.8.8.8:53 > 10.0.0.2:51500 dns id=4369 qr=1 rcode=0 qd=1 planted.test an=[planted.test/120/93.184.216.34]",
      "out ok udp 10.0.0.2:51501 > 8.8.8.8:53",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:51501 dns id=13108 qr=1 rcode=0 qd=1 planted.test an=[planted.test/120/93.184.216.34]",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:51501 dns id=13107 qr=1 rcode=0 qd=1 other.test an=[other.test/120/93.184.216.34]",
      "in ok udp 8.8.4.4:53 > 10.0.0.2:51501 dns id=13107 qr=1 rcode=0 qd=1 planted.test an=[planted.test/120/93.184.216.34]",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:51502 dns id=13107 qr=1 rcode=0 qd=1 planted.test an=[planted.test/120/93.184.216.34]",
      "out ok udp 10.0.0.2:51503 > 8.8.8.8:53"},
     {}},
    {"a DNS answer over TCP in two segments is learned and a later TCP query answered with seq and ack", nullptr,
     {{tcp4_data("10.0.0.2", 51600, "8.8.8.8", 53, 500, 9000, dns_tcp_framed(dns_msg(0x4444, "tcp.test", 1, false))),
       true, other},
      {tcp4_data("8.8.8.8", 53, "10.0.0.2", 51600, 9000, 528,
                 slice(dns_tcp_framed(dns_msg(0x4444, "tcp.test", 1, true, {v4_a})), 0, 20)),
       false, other},
      {tcp4_data("8.8.8.8", 53, "10.0.0.2", 51600, 9020, 528,
                 slice(dns_tcp_framed(dns_msg(0x4444, "tcp.test", 1, true, {v4_a})), 20, 100)),
       false, other},
      {tcp4_data("10.0.0.2", 51601, "8.8.8.8", 53, 700, 7000, dns_tcp_framed(dns_msg(0x5555, "tcp.test", 1, false))),
       true, other}},
     {"out ok tcp 10.0.0.2:51600 > 8.8.8.8:53 flags=PA seq=500 ack=9000",
      "in ok tcp 8.8.8.8:53 > 10.0.0.2:51600 flags=PA seq=9000 ack=528 dns segment 20 bytes",
      "in ok tcp 8.8.8.8:53 > 10.0.0.2:51600 flags=PA seq=9020 ack=528 dns segment 24 bytes",
      "in ok tcp 8.8.8.8:53 > 10.0.0.2:51601 flags=PA seq=7000 ack=728 dns id=21845 qr=1 rcode=0 qd=1 tcp.test "
      "an=[tcp.test/120/93.184.216.34]"},
     {}},
    {"a TCP query split over segments is not answered from the cache", nullptr,
     {{udp4("10.0.0.2", 51700, "8.8.8.8", 53, dns_msg(0x1111, "split.test", 1, false)), true, other},
      {udp4("8.8.8.8", 53, "10.0.0.2", 51700, dns_msg(0x1111, "split.test", 1, true, {v4_a})), false, other},
      {tcp4_data("10.0.0.2", 51701, "8.8.8.8", 53, 700, 7000,
                 slice(dns_tcp_framed(dns_msg(0x5555, "split.test", 1, false)), 0, 10)),
       true, other}},
     {"out ok udp 10.0.0.2:51700 > 8.8.8.8:53",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:51700 dns id=4369 qr=1 rcode=0 qd=1 split.test an=[split.test/120/93.184.216.34]",
      "out ok tcp 10.0.0.2:51701 > 8.8.8.8:53 flags=PA seq=700 ack=7000"},
     {}},
    {"IPv6 queries with an extension header are learned and answered with a plain IPv6 header", nullptr,
     {{with_hop_by_hop(udp6("2001:db8::2", 51800, "2001:db8::53", 53, dns_msg(0x6666, "six.test", 28, false))), true,
       other},
      {udp6("2001:db8::53", 53, "2001:db8::2", 51800, dns_msg(0x6666, "six.test", 28, true, {v6_a})), false, other},
      {with_hop_by_hop(udp6("2001:db8::2", 51801, "2001:db8::53", 53, dns_msg(0x7777, "six.test", 28, false))), true,
       other},
      {[] {
           packet_spec s = with_hop_by_hop(tcp6("2001:db8::2", 51802, "2001:db8::53", 53, A | tcp_flag::psh, 10, 20));
           s.payload = dns_tcp_framed(dns_msg(0x8888, "six.test", 28, false));
           return s;
       }(),
       true, other}},
     {"out ok udp 2001:db8::2:51800 > 2001:db8::53:53",
      "in ok udp 2001:db8::53:53 > 2001:db8::2:51800 dns id=26214 qr=1 rcode=0 qd=1 six.test an=[six.test/120/2001:db8::34]",
      "in ok udp 2001:db8::53:53 > 2001:db8::2:51801 dns id=30583 qr=1 rcode=0 qd=1 six.test an=[six.test/120/2001:db8::34]",
      "in ok tcp 2001:db8::53:53 > 2001:db8::2:51802 flags=PA seq=20 ack=38 dns id=34952 qr=1 rcode=0 qd=1 six.test "
      "an=[six.test/120/2001:db8::34]"},
     {}},
    {"a new SYN on a port with a stale proxied entry, now direct, is never reflected",
     nullptr,
     {{tcp4("10.0.0.2", 51000, "93.184.216.34", 443, S), true, app},
      {tcp4("10.0.0.2", 51000, "127.0.0.9", 443, S), true, app},
      {tcp4("10.0.0.2", 51000, "127.0.0.9", 443, A), true, app},
      {tcp4("10.0.0.2", 34010, "93.184.216.34", 51000, F, 7000, 1001)}},  // the old relay connection's end
     {"in ok tcp 93.184.216.34:51000 > 10.0.0.2:34010 flags=S seq=1000 ack=0",
      "out ok tcp 10.0.0.2:51000 > 127.0.0.9:443 flags=S seq=1000 ack=0",
      "out ok tcp 10.0.0.2:51000 > 127.0.0.9:443 flags=A seq=1000 ack=0",
      "in ok tcp 93.184.216.34:34010 > 10.0.0.2:51000 flags=FA seq=7000 ack=1001"},
     {std::string("app.exe 2000 kernel | 93.184.216.34:443 | ") + proxy_route,
      "app.exe 2000 kernel | 127.0.0.9:443 | Direct"}},
    {"TCP and UDP flows of one port number keep their own verdicts", nullptr,
     {{tcp4("10.0.0.2", 51100, "93.184.216.34", 443, S), true, app},
      {udp4("10.0.0.2", 51100, "192.168.1.255", 9999, {1}), true, app},
      {udp4("10.0.0.2", 51100, "192.168.1.255", 9999, {2}), true, app},
      {tcp4("10.0.0.2", 51100, "93.184.216.34", 443, A), true, app},
      {udp4("10.0.0.2", 51101, "8.8.4.4", 5000, {3}), true, app},
      {tcp4("10.0.0.2", 51101, "93.184.216.34", 443, A), true, app}},  // no TCP flow the engine saw
     {"in ok tcp 93.184.216.34:51100 > 10.0.0.2:34010 flags=S seq=1000 ack=0",
      "out ok udp 10.0.0.2:51100 > 192.168.1.255:9999", "out ok udp 10.0.0.2:51100 > 192.168.1.255:9999",
      "in ok tcp 93.184.216.34:51100 > 10.0.0.2:34010 flags=A seq=1000 ack=0",
      "in ok udp 10.0.0.2:51101 > 127.0.0.1:34011", "out ok tcp 10.0.0.2:51101 > 93.184.216.34:443 flags=A seq=1000 ack=0"},
     {std::string("app.exe 2000 kernel | 93.184.216.34:443 | ") + proxy_route,
      "app.exe 2000 kernel | 192.168.1.255:9999 | Direct (UDP)",
      std::string("app.exe 2000 kernel | 8.8.4.4:5000 | ") + proxy_route + " (UDP)"}},
    {"with no enabled rule, no DoH list and no callback every packet passes untouched",
     [] {
         free_all_rules();
         VQBridge_SetBlockDoh(nullptr, nullptr);
         VQBridge_SetConnectionCallback(nullptr);
     },
     {{tcp4("10.0.0.2", 51200, "93.184.216.34", 443, S), true, app},
      {udp4("10.0.0.2", 51201, "8.8.4.4", 5000, {1}), true, app}},
     {"out ok tcp 10.0.0.2:51200 > 93.184.216.34:443 flags=S seq=1000 ack=0",
      "out ok udp 10.0.0.2:51201 > 8.8.4.4:5000"},
     {}},
    {"with rules but no connection callback flows are still decided", [] { VQBridge_SetConnectionCallback(nullptr); },
     {{tcp4("10.0.0.2", 51210, "93.184.216.34", 443, S), true, app},
      {udp4("10.0.0.2", 51211, "8.8.4.4", 5000, {1}), true, app}},
     {"in ok tcp 93.184.216.34:51210 > 10.0.0.2:34010 flags=S seq=1000 ack=0",
      "in ok udp 10.0.0.2:51211 > 127.0.0.1:34011"},
     {}},
    {"an IPv4 datagram to 255.255.255.255 is decided (always direct) and reported", nullptr,
     {{udp4("10.0.0.2", 51220, "255.255.255.255", 9999, {1}), true, app}},
     {"out ok udp 10.0.0.2:51220 > 255.255.255.255:9999"},
     {"app.exe 2000 kernel | 255.255.255.255:9999 | Direct (UDP)"}},
    {"a RST from the relay keeps the entry: the client's answer is still reflected", nullptr,
     {{tcp4("10.0.0.2", 51300, "93.184.216.34", 443, S), true, app},
      {tcp4("10.0.0.2", 34010, "93.184.216.34", 51300, R | A, 0, 1001)},
      {tcp4("10.0.0.2", 51300, "93.184.216.34", 443, R, 1001)}},
     {"in ok tcp 93.184.216.34:51300 > 10.0.0.2:34010 flags=S seq=1000 ack=0",
      "in ok tcp 93.184.216.34:443 > 10.0.0.2:51300 flags=RA seq=0 ack=1001",
      "in ok tcp 93.184.216.34:51300 > 10.0.0.2:34010 flags=R seq=1001 ack=0"},
     {std::string("app.exe 2000 kernel | 93.184.216.34:443 | ") + proxy_route}},
    {"a listed program's SYN-ACK (a connection it accepts) passes untouched and keeps the port's verdict", nullptr,
     {{tcp4("10.0.0.2", 8080, "93.184.216.34", 40000, S | A, 3000, 1001), true, app},
      {tcp4("10.0.0.2", 51900, "127.0.0.5", 80, S), true, app},
      {tcp4("10.0.0.2", 51900, "93.184.216.34", 40001, S | A, 3000, 1001), true, app},
      {tcp4("10.0.0.2", 51900, "93.184.216.34", 40001, A, 3001, 1001), true, app}},
     {"out ok tcp 10.0.0.2:8080 > 93.184.216.34:40000 flags=SA seq=3000 ack=1001",
      "out ok tcp 10.0.0.2:51900 > 127.0.0.5:80 flags=S seq=1000 ack=0",
      "out ok tcp 10.0.0.2:51900 > 93.184.216.34:40001 flags=SA seq=3000 ack=1001",
      "out ok tcp 10.0.0.2:51900 > 93.184.216.34:40001 flags=A seq=3001 ack=1001"},
     {"app.exe 2000 kernel | 127.0.0.5:80 | Direct"}},
    {"an empty datagram to port 53 is no DNS query: decided by the rules; inbound ones pass", nullptr,
     {{udp4("10.0.0.2", 52000, "8.8.8.8", 53, {}), true, app},
      {udp4("8.8.8.8", 53, "10.0.0.2", 52001, {}), false, app},
      {udp4("10.0.0.3", 52002, "10.0.0.2", 53, {}), false, app}},
     {"in ok udp 10.0.0.2:52000 > 127.0.0.1:34011", "in ok udp 8.8.8.8:53 > 10.0.0.2:52001",
      "in ok udp 10.0.0.3:52002 > 10.0.0.2:53"},
     {std::string("app.exe 2000 kernel | 8.8.8.8:53 | ") + proxy_route + " (UDP)"}},
    {"a blocked flow's RST forgets its port: the RST and what follows pass", nullptr,
     {{tcp4("10.0.0.2", 52200, "93.184.216.34", 443, S, 4000), true, game},
      {tcp4("10.0.0.2", 52200, "93.184.216.34", 443, R, 4001), true, game},
      {tcp4("10.0.0.2", 52200, "93.184.216.34", 443, A, 4001), true, game}},
     {"in ok tcp 93.184.216.34:443 > 10.0.0.2:52200 flags=RA seq=0 ack=4001",
      "out ok tcp 10.0.0.2:52200 > 93.184.216.34:443 flags=R seq=4001 ack=0",
      "out ok tcp 10.0.0.2:52200 > 93.184.216.34:443 flags=A seq=4001 ack=0"},
     {"game.exe 4000 kernel | 93.184.216.34:443 | Blocked"}},
    {"a whitelisted program's packet on a blocked port passes and turns the port direct", nullptr,
     {{tcp4("10.0.0.2", 52300, "93.184.216.34", 443, S), true, game},
      {tcp4("10.0.0.2", 52300, "93.184.216.34", 443, A), true, white},
      {tcp4("10.0.0.2", 52300, "93.184.216.34", 443, A), true, game}},
     {"in ok tcp 93.184.216.34:443 > 10.0.0.2:52300 flags=RA seq=0 ack=1001",
      "out ok tcp 10.0.0.2:52300 > 93.184.216.34:443 flags=A seq=1000 ack=0",
      "out ok tcp 10.0.0.2:52300 > 93.184.216.34:443 flags=A seq=1000 ack=0"},
     {"game.exe 4000 kernel | 93.184.216.34:443 | Blocked"}},
    {"an IPv6 flow to port 0: the relay's replies keep the relay's port", nullptr,
     {{tcp6("2001:db8::2", 52400, "2001:db8::80", 0, S), true, app},
      {tcp6("2001:db8::2", 34010, "2001:db8::80", 52400, S | A, 9000, 1001)}},
     {"in ok tcp 2001:db8::80:52400 > 2001:db8::2:34010 flags=S seq=1000 ack=0",
      "in ok tcp 2001:db8::80:34010 > 2001:db8::2:52400 flags=SA seq=9000 ack=1001"},
     {std::string("app.exe 2000 kernel | 2001:db8::80:0 | ") + proxy_route}},
    {"the TCP relay's reply takes only an entry of its own family", nullptr,
     {{tcp6("2001:db8::2", 52500, "2001:db8::80", 80, S), true, app},
      {tcp4("10.0.0.2", 34010, "10.0.0.9", 52500, S | A, 9000, 1001)}},
     {"in ok tcp 2001:db8::80:52500 > 2001:db8::2:34010 flags=S seq=1000 ack=0",
      "in ok tcp 10.0.0.9:34010 > 10.0.0.2:52500 flags=SA seq=9000 ack=1001"},
     {std::string("app.exe 2000 kernel | 2001:db8::80:80 | ") + proxy_route}},
    {"IPv6 multicast, link-local, site-local and unspecified destinations pass undecided", nullptr,
     {{tcp6("2001:db8::2", 52600, "fe80::1", 443, S), true, app},
      {tcp6("2001:db8::2", 52601, "febf::1", 443, S), true, app},
      {tcp6("2001:db8::2", 52602, "fec0::1", 80, S), true, app},
      {udp6("2001:db8::2", 52603, "ff02::fb", 5353, {1}), true, app},
      {udp6("2001:db8::2", 52604, "::", 9, {1}), true, app},
      {tcp6("2001:db8::2", 52605, "fe7f::1", 443, S), true, app}},
     {"out ok tcp 2001:db8::2:52600 > fe80::1:443 flags=S seq=1000 ack=0",
      "out ok tcp 2001:db8::2:52601 > febf::1:443 flags=S seq=1000 ack=0",
      "out ok tcp 2001:db8::2:52602 > fec0::1:80 flags=S seq=1000 ack=0",
      "out ok udp 2001:db8::2:52603 > ff02::fb:5353", "out ok udp 2001:db8::2:52604 > :::9",
      "in ok tcp fe7f::1:52605 > 2001:db8::2:34010 flags=S seq=1000 ack=0"},
     {std::string("app.exe 2000 kernel | fe7f::1:443 | ") + proxy_route}},
    {"UDP on loopback with localhost via proxy keeps its addresses and direction",
     [] { VQBridge_SetLocalhostViaProxy(1); },
     {{udp4("127.0.0.1", 52800, "127.0.0.5", 5000, {1}), true, app},
      {udp6("::1", 52801, "::1", 5000, {1}), true, app},
      {udp6("::1", 52801, "::1", 5000, {2}), true, app},
      {udp6("::1", 34011, "::1", 52801, naming({3}, "::1", 5000))}},
     {"out ok udp 127.0.0.1:52800 > 127.0.0.1:34011", "out ok udp ::1:52801 > ::1:34011",
      "out ok udp ::1:52801 > ::1:34011", "out ok udp ::1:5000 > ::1:52801"},
     {std::string("app.exe 2000 kernel | 127.0.0.5:5000 | ") + proxy_route + " (UDP)",
      std::string("app.exe 2000 kernel | ::1:5000 | ") + proxy_route + " (UDP)"}},
    {"an inbound query to port 53 is answered from the cache too, outbound to the asker", nullptr,
     {{udp4("10.0.0.2", 52900, "8.8.8.8", 53, dns_msg(0x1111, "in.test", 1, false)), true, other},
      {udp4("8.8.8.8", 53, "10.0.0.2", 52900, dns_msg(0x1111, "in.test", 1, true, {v4_a})), false, other},
      {udp4("10.0.0.3", 52901, "10.0.0.2", 53, dns_msg(0x2222, "in.test", 1, false)), false, other}},
     {"out ok udp 10.0.0.2:52900 > 8.8.8.8:53",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:52900 dns id=4369 qr=1 rcode=0 qd=1 in.test an=[in.test/120/93.184.216.34]",
      "out ok udp 10.0.0.2:53 > 10.0.0.3:52901 dns id=8738 qr=1 rcode=0 qd=1 in.test an=[in.test/120/93.184.216.34]"},
     {}},
    {"another host's DNS query over TCP goes on to this machine's server unanswered", nullptr,
     {{udp4("10.0.0.2", 52910, "8.8.8.8", 53, dns_msg(0x1111, "tcpin.test", 1, false)), true, other},
      {udp4("8.8.8.8", 53, "10.0.0.2", 52910, dns_msg(0x1111, "tcpin.test", 1, true, {v4_a})), false, other},
      {tcp4_data("10.0.0.3", 52911, "10.0.0.2", 53, 10, 20, dns_tcp_framed(dns_msg(0x2222, "tcpin.test", 1, false))),
       false, other}},
     {"out ok udp 10.0.0.2:52910 > 8.8.8.8:53",
      "in ok udp 8.8.8.8:53 > 10.0.0.2:52910 dns id=4369 qr=1 rcode=0 qd=1 tcpin.test an=[tcpin.test/120/93.184.216.34]",
      "in ok tcp 10.0.0.3:52911 > 10.0.0.2:53 flags=PA seq=10 ack=20"},
     {}},
    {"a blocked SYN gets a reset only when its IPv4 header and 20 bytes fit in 64", nullptr,
     {{[] {
           packet_spec p = tcp4("10.0.0.2", 53300, "93.184.216.34", 443, S, 10);
           p.ipv4_options = std::vector<uint8_t>(24, 1);  // no-operation options: 44 header bytes
           return p;
       }(),
       true, game},
      {[] {
           packet_spec p = tcp4("10.0.0.2", 53301, "93.184.216.34", 443, S, 20);
           p.ipv4_options = std::vector<uint8_t>(28, 1);  // 48 header bytes
           return p;
       }(),
       true, game}},
     {"in ok tcp 93.184.216.34:443 > 10.0.0.2:53300 flags=RA seq=0 ack=11"},
     {"game.exe 4000 kernel | 93.184.216.34:443 | Blocked"}},
};

// One test per row, named after it; each row's packets go to the verifier in one run.
class Scenario : public PacketEngine, public testing::WithParamInterface<size_t> {};

TEST_P(Scenario, Row) {
    const scenario& sc = scenarios[GetParam()];
    harness.tables.tcp6 = {{ipv6_of("2001:db8::2"), 50100, app}};
    if (sc.setup) sc.setup();
    std::vector<engine_harness::sent_packet> sent;
    for (const step& s : sc.steps)
        for (auto& p : run(s)) sent.push_back(std::move(p));
    EXPECT_EQ(engine_harness::reports(), sc.reports);
    EXPECT_EQ(scapy_read(sent, sc.udp_data), sc.sent);
}

std::string row_name(const testing::TestParamInfo<size_t>& info) { return row_test_name(scenarios[info.param].name); }

INSTANTIATE_TEST_SUITE_P(PacketEngine, Scenario, testing::Range<size_t>(0, std::size(scenarios)), row_name);

TEST_F(PacketEngine, ReportsAreTrimmedToTheNewestHundred) {
    for (uint16_t i = 0; i < 150; ++i)
        run({tcp4("10.0.0.2", static_cast<uint16_t>(52000 + i), "93.184.216.34", static_cast<uint16_t>(1000 + i), S),
             true, game});
    EXPECT_EQ(engine_harness::reports().size(), 150u);
    // The oldest have dropped out of the list: reported again; the hundred
    // newest not.
    engine_harness::clear_reports();
    for (const uint16_t port : {1050, 1049, 1000, 1149})
        run({tcp4("10.0.0.2", static_cast<uint16_t>(53000 + port), "93.184.216.34", port, S), true, game});
    EXPECT_EQ(engine_harness::reports(), (std::vector<std::string>{"game.exe 4000 kernel | 93.184.216.34:1049 | Blocked",
                                                                   "game.exe 4000 kernel | 93.184.216.34:1000 | Blocked"}));
    // With traffic logging off every decided connection is reported.
    VQBridge_SetTrafficLoggingEnabled(0);
    engine_harness::clear_reports();
    run({tcp4("10.0.0.2", 53002, "93.184.216.34", 1149, S), true, game});
    run({tcp4("10.0.0.2", 53003, "93.184.216.34", 1149, S), true, game});
    EXPECT_EQ(engine_harness::reports().size(), 2u);
}

TEST_F(PacketEngine, AProxiedEntryLivesUntilTheSweepAfterItsFin) {
    run({tcp4("10.0.0.2", 54000, "93.184.216.34", 443, S), true, app});
    run({tcp4("10.0.0.2", 54000, "93.184.216.34", 443, F), true, app});
    EXPECT_TRUE(find_connection(transport::tcp, 54000, family_filter::either));
    manual_now_ms += connection_idle_limit_ms + 1;
    sweep_connections(connection_idle_limit_ms);
    EXPECT_FALSE(has_connection(transport::tcp, 54000));
    // The relay's late packet keeps its relay port, as no entry names the real one.
    const auto sent = run({tcp4("10.0.0.2", 34010, "93.184.216.34", 54000, A, 1, 1)});
    ASSERT_EQ(sent.size(), 1u);
    auto bytes = sent[0].bytes;
    EXPECT_EQ(view_of(bytes).src_port(), 34010);
    // The client's late packets still go to the relay, never to the real destination.
    const auto late = run({tcp4("10.0.0.2", 54000, "93.184.216.34", 443, A, 1002, 7002), true, app});
    ASSERT_EQ(late.size(), 1u);
    auto late_bytes = late[0].bytes;
    EXPECT_EQ(view_of(late_bytes).dst_port(), 34010);
    EXPECT_FALSE(late[0].address.outbound());
}

// A cached answer goes back the way its query came, as the driver records
// what it was handed: a query leaving the machine is answered inbound on the
// query's interface; one from another host outbound, to it; one over
// loopback (marked so by the driver, or between loopback addresses) outbound
// and marked loopback. (Queries over TCP from other hosts are not answered.)
TEST_F(PacketEngine, ACachedAnswerGoesBackTheWayItsQueryCame) {
    dns_host_put_address("way.test", dns_type_a, 120, false, v4_a.data(), nullptr);
    dns_host_put_address("way.test", dns_type_aaaa, 120, true, nullptr, v6_a.data());
    const auto tcp_query = [](packet_spec s, uint16_t qtype) {
        s.payload = dns_tcp_framed(dns_msg(0x4242, "way.test", qtype, false));
        return s;
    };
    const std::vector<uint8_t> query_a = dns_msg(0x4242, "way.test", 1, false);
    const std::vector<uint8_t> query_aaaa = dns_msg(0x4242, "way.test", 28, false);
    enum class came { out, in, loopback, between_loopback_addresses };
    struct {
        packet_spec query;
        came how;
        const char* answer;  // as scapy reads it, up to the DNS message
    } const cases[] = {
        {udp4("10.0.0.2", 53400, "8.8.8.8", 53, query_a), came::out, "in ok udp 8.8.8.8:53 > 10.0.0.2:53400"},
        {udp4("10.0.0.3", 53401, "10.0.0.2", 53, query_a), came::in, "out ok udp 10.0.0.2:53 > 10.0.0.3:53401"},
        {udp4("127.0.0.1", 53402, "127.0.0.53", 53, query_a), came::loopback,
         "out ok udp 127.0.0.53:53 > 127.0.0.1:53402"},
        {udp4("10.0.0.2", 53403, "10.0.0.2", 53, query_a), came::loopback, "out ok udp 10.0.0.2:53 > 10.0.0.2:53403"},
        {udp4("127.0.0.1", 53404, "127.0.0.1", 53, query_a), came::between_loopback_addresses,
         "out ok udp 127.0.0.1:53 > 127.0.0.1:53404"},
        {udp6("2001:db8::2", 53405, "2001:db8::53", 53, query_aaaa), came::out,
         "in ok udp 2001:db8::53:53 > 2001:db8::2:53405"},
        {udp6("2001:db8::3", 53406, "2001:db8::2", 53, query_aaaa), came::in,
         "out ok udp 2001:db8::2:53 > 2001:db8::3:53406"},
        {udp6("::1", 53407, "::1", 53, query_aaaa), came::loopback, "out ok udp ::1:53 > ::1:53407"},
        {tcp_query(tcp4("10.0.0.2", 53408, "8.8.8.8", 53, A | tcp_flag::psh, 10, 20), 1), came::out,
         "in ok tcp 8.8.8.8:53 > 10.0.0.2:53408 flags=PA seq=20 ack=38"},
        {tcp_query(tcp4("127.0.0.1", 53409, "127.0.0.53", 53, A | tcp_flag::psh, 10, 20), 1), came::loopback,
         "out ok tcp 127.0.0.53:53 > 127.0.0.1:53409 flags=PA seq=20 ack=38"},
        {tcp_query(tcp6("2001:db8::2", 53410, "2001:db8::53", 53, A | tcp_flag::psh, 10, 20), 28), came::out,
         "in ok tcp 2001:db8::53:53 > 2001:db8::2:53410 flags=PA seq=20 ack=38"},
        {tcp_query(tcp6("::1", 53411, "::1", 53, A | tcp_flag::psh, 10, 20), 28), came::loopback,
         "out ok tcp ::1:53 > ::1:53411 flags=PA seq=20 ack=38"},
    };
    std::vector<engine_harness::sent_packet> all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        divert_address query;
        query.set_outbound(c.how != came::in);
        if (c.how == came::loopback) query.flags |= divert_address::loopback_bit;
        query.interface_index = 7;
        query.sub_interface_index = 3;
        const auto sent = harness.run(build_packet(c.query), query);
        ASSERT_EQ(sent.size(), 1u);
        const divert_address& answer = sent[0].address;
        EXPECT_EQ(answer.outbound(), c.how != came::out);
        EXPECT_EQ(answer.loopback(), c.how == came::loopback || c.how == came::between_loopback_addresses);
        EXPECT_EQ(answer.interface_index, 7u);
        EXPECT_EQ(answer.sub_interface_index, 3u);
        all.push_back(sent[0]);
    }
    const auto lines = scapy_read(all);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string expected = cases[i].answer;
        EXPECT_EQ(lines[i].substr(0, expected.size()), expected);
        EXPECT_NE(lines[i].find(" qr=1 "), std::string::npos) << lines[i];
    }
}

// Another host's query (this machine asked as its resolver, the query
// inbound) is no query of a program here: whether passed on or answered
// from the cache, its source port, the other host's, gets no verdict, and no
// connection is reported, though a program here holds a socket on the same
// port number (every address). That program's next datagram from the port
// is then decided as usual: proxied. A program's own query, loopback
// included, still makes its port direct and is reported.
TEST_F(PacketEngine, AnotherHostsQueryLeavesThisMachinesVerdictsAndReportsAlone) {
    dns_host_put_address("cached.test", dns_type_a, 120, false, v4_a.data(), nullptr);
    const std::vector<uint8_t> uncached = dns_msg(0x4343, "uncached.test", 1, false);
    const std::vector<uint8_t> uncached_aaaa = dns_msg(0x4343, "uncached.test", 28, false);
    const std::vector<uint8_t> cached = dns_msg(0x4343, "cached.test", 1, false);
    struct {
        const char* what;
        packet_spec query;
        bool outbound;
        bool loopback;
        uint32_t pid;               // in the address record
        packet_spec next_datagram;  // the program's, from the query's source port number
        bool next_proxied;
        std::vector<std::string> reports;
    } const cases[] = {
        {"another host's query over IPv4, passed on", udp4("10.0.0.3", 53600, "10.0.0.2", 53, uncached), false, false,
         0, udp4("10.0.0.2", 53600, "8.8.4.4", 5600, {1}), true,
         {std::string("app.exe 2000 kernel | 8.8.4.4:5600 | ") + proxy_route + " (UDP)"}},
        {"another host's query over IPv6, passed on", udp6("2001:db8::3", 53601, "2001:db8::2", 53, uncached_aaaa),
         false, false, 0, udp6("2001:db8::2", 53601, "2001:db8::54", 5601, {1}), true,
         {std::string("app.exe 2000 kernel | 2001:db8::54:5601 | ") + proxy_route + " (UDP)"}},
        {"another host's query with a process id in its record, passed on",
         udp4("10.0.0.3", 53602, "10.0.0.2", 53, uncached), false, false, app,
         udp4("10.0.0.2", 53602, "8.8.4.4", 5602, {1}), true,
         {std::string("app.exe 2000 kernel | 8.8.4.4:5602 | ") + proxy_route + " (UDP)"}},
        {"another host's query answered from the cache", udp4("10.0.0.3", 53603, "10.0.0.2", 53, cached), false, false,
         0, udp4("10.0.0.2", 53603, "8.8.4.4", 5603, {1}), true,
         {std::string("app.exe 2000 kernel | 8.8.4.4:5603 | ") + proxy_route + " (UDP)"}},
        {"a program's query to this machine's own address, over loopback",
         udp4("10.0.0.2", 53604, "10.0.0.2", 53, uncached), true, true, app,
         udp4("10.0.0.2", 53604, "8.8.4.4", 5604, {1}), false, {"app.exe 2000 kernel | 10.0.0.2:53 | Direct (UDP)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness.tables.udp4 = {{0, c.query.source_port, app}};
        harness.tables.udp6 = {{ip_address{}, c.query.source_port, app}};
        engine_harness::clear_reports();
        report_list_clear();  // each row reported afresh: their queries go to one address
        const std::vector<uint8_t> packet = build_packet(c.query);
        divert_address query = captured_address(packet, c.outbound, c.pid);
        if (c.loopback) {
            query.flags |= divert_address::loopback_bit;
            query.interface_index = loopback_interface_index;
        }
        ASSERT_EQ(harness.run(packet, query).size(), 1u);  // passed on, or the answer
        EXPECT_EQ(port_in(transport::udp, verdict_set::direct, c.query.source_port), !c.next_proxied);
        auto next = run({c.next_datagram, true, app});
        ASSERT_EQ(next.size(), 1u);
        const uint16_t to = view_of(next[0].bytes).dst_port();
        EXPECT_EQ(to, c.next_proxied ? udp_relay_port : c.next_datagram.destination_port);
        EXPECT_EQ(engine_harness::reports(), c.reports);
    }
}

// A flow the driver marks loopback though its addresses are not loopback
// ones (a program connecting to the machine's own address) reaches the
// relay outbound, and so do the relay's answers to it: the driver takes
// loopback packets outbound only.
TEST_F(PacketEngine, AProxiedFlowTheDriverMarksLoopbackStaysOutbound) {
    divert_address loopback;
    loopback.set_outbound(true);
    loopback.flags |= divert_address::loopback_bit;
    loopback.process_id = app;
    auto syn = harness.run(build_packet(tcp4("10.0.0.2", 53500, "10.0.0.2", 8443, S)), loopback);
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_TRUE(syn[0].address.outbound());
    EXPECT_EQ(view_of(syn[0].bytes).dst_port(), tcp_relay_port);
    loopback.process_id = 0;
    auto reply = harness.run(build_packet(tcp4("10.0.0.2", 34010, "10.0.0.2", 53500, S | A, 9000, 1001)), loopback);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].address.outbound());
    EXPECT_EQ(view_of(reply[0].bytes).src_port(), 8443);
}

// With no process id in the address record, as on Windows, each owner
// decision of the engine asks the system's tables: here the kernel's, in a
// network namespace of the test's own, where a child process holds the
// sockets (the library's own process would count as exempt). The child runs
// this program, which a rule sends through the proxy.
TEST_F(PacketEngine, WithoutAProcessIdTheSystemTablesNameTheOwner) {
    std::string refusal;
    if (!enter_private_network_namespace(&refusal)) {
        if (std::getenv("CI")) FAIL() << "no private network namespace: " << refusal;
        GTEST_SKIP() << "no private network namespace: " << refusal;
    }
    const socket_owner_child child;
    ASSERT_TRUE(child.ready());
    set_owner_tables(nullptr);  // the platform's own
    std::array<char, 1024> self{};
    ASSERT_TRUE(get_process_path(static_cast<uint32_t>(getpid()), self));
    const std::string program(path_file_name(self.data()));
    VQBridge_AddRule(program.c_str(), "*", "*", 2, 0, config);
    VQBridge_SetBlockStun(1, program.c_str());
    const socket_owner_child::bound_ports& port = child.ports();
    const std::string owner = program + " " + std::to_string(child.pid()) + " GetExtendedTcpTable | ";
    struct {
        const char* what;
        packet_spec packet;
        uint16_t relay_port;  // the relay it is sent to, 0 when it goes on unchanged or is dropped
        size_t sent;
        std::string report;  // the destination and the route, empty for none
    } const cases[] = {
        {"TCP over IPv4", tcp4("127.0.0.1", port.tcp4, "93.184.216.34", 443, S), tcp_relay_port, 1,
         std::string("93.184.216.34:443 | ") + proxy_route},
        {"UDP over IPv4, a socket bound to every address", udp4("10.0.0.2", port.udp4, "8.8.4.4", 5000, {1}),
         udp_relay_port, 1, std::string("8.8.4.4:5000 | ") + proxy_route + " (UDP)"},
        {"UDP over IPv4 from a port only a TCP socket holds",
         udp4("127.0.0.1", port.tcp4, "8.8.4.5", 5000, {2}), udp_relay_port, 1,
         std::string("8.8.4.5:5000 | ") + proxy_route + " (UDP)"},
        {"TCP over IPv6", tcp6("::1", port.tcp6, "2001:db8::80", 80, S), tcp_relay_port, 1,
         std::string("2001:db8::80:80 | ") + proxy_route},
        {"UDP over IPv6, a socket bound to ::", udp6("2001:db8::2", port.udp6, "2001:db8::53", 5000, {3}),
         udp_relay_port, 1, std::string("2001:db8::53:5000 | ") + proxy_route + " (UDP)"},
        {"a DNS query, reported direct", udp4("10.0.0.2", port.udp4, "8.8.8.8", 53, dns_query), 0, 1,
         "8.8.8.8:53 | Direct (UDP)"},
        {"a STUN request of a program on the list", udp4("10.0.0.2", port.udp4, "74.125.1.1", 19302, stun_request),
         0, 0, "74.125.1.1:19302 | Blocked (STUN/UDP)"},
        {"an endpoint no socket holds: no owner, not decided",
         tcp4("127.0.0.2", port.tcp4, "93.184.216.34", 443, S), 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine_harness::clear_reports();
        auto sent = run({c.packet});
        ASSERT_EQ(sent.size(), c.sent);
        if (c.sent == 1) {
            const uint16_t destination = view_of(sent[0].bytes).dst_port();
            EXPECT_EQ(destination, c.relay_port == 0 ? c.packet.destination_port : c.relay_port);
        }
        EXPECT_EQ(engine_harness::reports(),
                  c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{owner + c.report});
    }
}

// A reply on its way while its destination was forgotten at the limit of
// destinations per socket reaches nobody; the newest destination's does.
TEST_F(PacketEngine, AReplyNamingADestinationForgottenAtTheLimitIsDropped) {
    const auto destination = [](size_t i) { return "198.51.100." + std::to_string(i); };
    for (size_t i = 0; i <= max_udp_destinations; ++i) {
        manual_now_ms += 1;
        ASSERT_EQ(run({udp4("10.0.0.2", 50990, destination(i).c_str(), 5000, {1}), true, app}).size(), 1u);
    }
    EXPECT_TRUE(run({udp4("127.0.0.1", 34011, "10.0.0.2", 50990, naming({2}, destination(0).c_str(), 5000))}).empty());
    const std::string newest = destination(max_udp_destinations);
    const auto sent = run({udp4("127.0.0.1", 34011, "10.0.0.2", 50990, naming({3}, newest.c_str(), 5000))});
    EXPECT_EQ(scapy_read(sent, true), std::vector<std::string>{"in ok udp " + newest + ":5000 > 10.0.0.2:50990 data=03"});
}

// What counts as traffic of a flow: the relays' answers and a UDP program's
// datagrams keep its entry from the sweep; a TCP client's own packets do not
// (its relay's answers do while the connection lives), nor does a relay reply
// naming a destination the socket sends to directly.
TEST_F(PacketEngine, OnlyTheFlowsOwnTrafficKeepsItsEntryFromTheSweep) {
    struct {
        const char* what;
        packet_spec first;
        std::optional<step> later;
        bool kept;
        size_t later_sent = 1;
    } const cases[] = {
        {"TCP, the relay answers", tcp4("10.0.0.2", 54200, "93.184.216.34", 443, S),
         step{tcp4("10.0.0.2", 34010, "93.184.216.34", 54200, A, 1, 1001)}, true},
        {"TCP, only the client sends", tcp4("10.0.0.2", 54201, "93.184.216.34", 443, S),
         step{tcp4("10.0.0.2", 54201, "93.184.216.34", 443, A, 1001, 1), true, app}, false},
        {"UDP, the program sends again", udp4("10.0.0.2", 54202, "8.8.4.4", 5000, {1}),
         step{udp4("10.0.0.2", 54202, "8.8.4.4", 5000, {2}), true, app}, true},
        {"UDP, the relay answers", udp4("10.0.0.2", 54203, "8.8.4.4", 5000, {1}),
         step{udp4("127.0.0.1", 34011, "10.0.0.2", 54203, naming({2}, "8.8.4.4", 5000))}, true},
        {"UDP, nothing more", udp4("10.0.0.2", 54204, "8.8.4.4", 5000, {1}), std::nullopt, false},
        {"UDP direct, the program sends again", udp4("10.0.0.2", 54205, "192.168.1.255", 9999, {1}),
         step{udp4("10.0.0.2", 54205, "192.168.1.255", 9999, {2}), true, app}, true},
        {"UDP direct, a relay reply names it", udp4("10.0.0.2", 54206, "192.168.1.255", 9999, {1}),
         step{udp4("127.0.0.1", 34011, "10.0.0.2", 54206, naming({2}, "192.168.1.255", 9999))}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run({c.first, true, app}).size(), 1u);
        manual_now_ms += connection_idle_limit_ms - 1000;
        if (c.later) {
            ASSERT_EQ(run(*c.later).size(), c.later_sent);
        }
        manual_now_ms += 2000;
        sweep_connections(connection_idle_limit_ms);
        EXPECT_EQ(has_connection(c.first.proto, c.first.source_port), c.kept);
    }
}

// Packets to the relays' ports leave with checksums computed afresh.
TEST_F(PacketEngine, PacketsToTheRelayPortsLeaveWithFreshChecksums) {
    for (const packet_spec& spec : {tcp4("93.184.216.34", 50000, "10.0.0.2", 34010, A),
                                    udp4("8.8.4.4", 50300, "10.0.0.2", 34011, {1, 2})}) {
        const std::vector<uint8_t> fresh = build_packet(spec);
        std::vector<uint8_t> stale = fresh;
        stale[20 + (spec.proto == transport::tcp ? 16 : 6)] ^= 0x5a;  // the transport checksum
        const auto sent = harness.run(stale, false);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, fresh);
    }
}

// Naming its destination makes a proxied datagram longer; one that would then
// exceed the largest packet is dropped (the relay could not take it either).
TEST_F(PacketEngine, AProxiedDatagramTooLongToNameItsDestinationIsDropped) {
    const size_t largest = 65535 - 20 - 8;
    const size_t room = largest - 6;
    EXPECT_EQ(run({udp4("10.0.0.2", 54100, "8.8.4.4", 5000, std::vector<uint8_t>(room, 1)), true, app}).size(), 1u);
    EXPECT_EQ(run({udp4("10.0.0.2", 54100, "8.8.4.4", 5000, std::vector<uint8_t>(room + 1, 2)), true, app}).size(), 0u);
    EXPECT_EQ(run({udp4("10.0.0.2", 54100, "8.8.4.4", 5000, std::vector<uint8_t>(largest, 3)), true, app}).size(), 0u);
}

TEST_F(PacketEngine, NonTransportPackets) {
    // IPv6 without TCP or UDP passes; IPv4 without, or no IP at all, is dropped.
    std::vector<uint8_t> icmp6 = build_packet(udp6("2001:db8::2", 1, "2001:db8::3", 2, {}));
    icmp6[6] = 58;
    EXPECT_EQ(harness.run(icmp6, true).size(), 1u);
    std::vector<uint8_t> icmp4 = build_packet(udp4("10.0.0.2", 1, "10.0.0.3", 2, {}));
    icmp4[9] = 1;
    EXPECT_TRUE(harness.run(icmp4, true).empty());
    EXPECT_TRUE(harness.run({0x45, 0, 0, 20}, true).empty());
}

// A DNS server's bare FIN (or RST) ends the stream its answers were read from.
TEST_F(PacketEngine, TheServersFinReleasesItsDnsStream) {
    for (const uint8_t closing : {F, R}) {
        engine_harness::reset_engine_state();
        run({tcp4_data("10.0.0.2", 52100, "8.8.8.8", 53, 500, 9000, dns_tcp_framed(dns_msg(1, "fin.test", 1, false))),
             true, other});
        run({tcp4_data("8.8.8.8", 53, "10.0.0.2", 52100, 9000, 528,
                       slice(dns_tcp_framed(dns_msg(1, "fin.test", 1, true, {v4_a})), 0, 10)),
             false, other});
        ASSERT_EQ(dns_stream_count(), 1u);
        run({tcp4("8.8.8.8", 53, "10.0.0.2", 52100, closing, 9010, 528), false, other});
        EXPECT_EQ(dns_stream_count(), 0u) << int{closing};
    }
}

// A connection's first packet forgets its port's old verdict even when the
// new connection is left undecided: the old flow's redirection ends with it.
TEST_F(PacketEngine, ANewConnectionForgetsItsPortsOldVerdictEvenUndecided) {
    run({tcp4("10.0.0.2", 53100, "93.184.216.34", 443, S), true, app});
    free_all_rules();
    VQBridge_SetBlockDoh(nullptr, nullptr);
    VQBridge_SetConnectionCallback(nullptr);
    for (const uint8_t flags : {S, A}) {
        const auto sent = run({tcp4("10.0.0.2", 53100, "93.184.216.35", 80, flags), true, app});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].address.outbound()) << int{flags};
    }
}

// What makes a datagram of a program in the STUN list a STUN message (dropped),
// and what leaves it to the rules (proxied for app.exe).
TEST_F(PacketEngine, StunIsTheHeaderOfAListedProgramsDatagram) {
    const auto request = [](std::vector<uint8_t> attributes, std::function<void(std::vector<uint8_t>&)> change) {
        std::vector<uint8_t> m = stun_request;
        m[3] = static_cast<uint8_t>(attributes.size());
        m.insert(m.end(), attributes.begin(), attributes.end());
        change(m);
        return m;
    };
    const auto same = [](std::vector<uint8_t>&) {};
    struct {
        const char* what;
        std::vector<uint8_t> payload;
        uint32_t pid;
        bool dropped;
        int udp_length = 0;  // the UDP length field when not the datagram's own
    } const cases[] = {
        {"a binding request", stun_request, app, true},
        {"a message length reaching the datagram's end", request({1, 2, 3, 4}, same), app, true},
        {"a message length one byte past it", request({1, 2, 3, 4}, [](auto& m) { m[3] = 5; }), app, false},
        {"a first byte with bit 6 set", request({}, [](auto& m) { m[0] = 0x40; }), app, false},
        {"a first byte with bit 7 set", request({}, [](auto& m) { m[0] = 0x80; }), app, false},
        {"another cookie", request({}, [](auto& m) { m[7] = 0x43; }), app, false},
        {"19 bytes", std::vector<uint8_t>(stun_request.begin(), stun_request.end() - 1), app, false},
        {"a UDP length of 27", stun_request, app, false, 27},
        {"19 bytes, though the UDP length says 20",
         std::vector<uint8_t>(stun_request.begin(), stun_request.end() - 1), app, false, 28},
        {"a program not in the list", stun_request, other, false},
    };
    uint16_t port = 53200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> packet = build_packet(udp4("10.0.0.2", port++, "74.125.1.1", 19302, c.payload));
        if (c.udp_length != 0) {
            packet[24] = 0;
            packet[25] = static_cast<uint8_t>(c.udp_length);
        }
        EXPECT_EQ(harness.run(packet, true, c.pid).size(), c.dropped ? 0u : 1u);
    }
    // A whitelisted program, even in the list, found as the owner in the table;
    // an empty list.
    VQBridge_SetBlockStun(1, "app.exe;white.exe");
    harness.tables.udp4 = {{ipv4_of("10.0.0.2"), port, white}};
    EXPECT_EQ(harness.run(build_packet(udp4("10.0.0.2", port, "74.125.1.1", 19302, stun_request)), true).size(), 1u);
    VQBridge_SetBlockStun(1, "");
    EXPECT_EQ(harness.run(build_packet(udp4("10.0.0.2", ++port, "74.125.1.1", 19302, stun_request)), true, app).size(),
              1u);
}

// A TCP data offset running past the packet's end leaves the packet without a
// TCP header: never decided or rewritten. IPv6 goes on unchanged; IPv4 is
// dropped like any IPv4 packet without a transport header.
TEST_F(PacketEngine, ATcpHeaderRunningPastTheEndIsNeverRewritten) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        std::vector<uint8_t> syn = build_packet(v6 ? tcp6("2001:db8::2", 55000, "2001:db8::80", 80, S)
                                                   : tcp4("10.0.0.2", 55000, "93.184.216.34", 443, S));
        const size_t data_offset_at = (v6 ? 40 : 20) + 12;
        syn[data_offset_at] = 6 << 4;  // 24 header bytes in a 20-byte segment
        const auto sent = harness.run(syn, true, app);
        if (v6) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].bytes, syn);
            EXPECT_TRUE(sent[0].address.outbound());
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_TRUE(engine_harness::reports().empty());
        // With the header's true length the same SYN is proxied.
        syn[data_offset_at] = 5 << 4;
        const auto redirected = harness.run(syn, true, app);
        ASSERT_EQ(redirected.size(), 1u);
        EXPECT_FALSE(redirected[0].address.outbound());
        engine_harness::clear_reports();
    }
}

TEST(PacketFilter, OurEvaluatorTakesTheLibrarysFilterAndRefusesOthers) {
    memory_driver driver;
    for (const bool loopback : {false, true}) {
        divert_handle handle = nullptr;
        EXPECT_EQ(driver.open(build_packet_filter(loopback).data(), divert_layer::network, 0, 0, handle), 0u);
    }
    for (const char* bad : {"", "tcp and", "tcp.DstPort = 1", "icmp", "(tcp", "tcp.DstPort == 70000", "tcp.DstPort == 65536",
                            "tcp.DstPort == 000080", "tcp or or udp", "tcp udp", "tcp andudp"}) {
        divert_handle handle = nullptr;
        EXPECT_EQ(driver.open(bad, divert_layer::network, 0, 0, handle), 87u) << bad;
    }
}

// A port field takes the whole range, reads its own end of the flow, and
// holds only for its own protocol; a flag holds for its own kind of packet.
TEST(PacketFilter, FieldsAndFlagsReadTheirOwnPartOfThePacket) {
    struct {
        const char* filter;
        packet_spec packet;
        bool selected;
    } const cases[] = {
        {"tcp.DstPort == 65535", tcp4("10.0.0.2", 1, "10.0.0.3", 65535, S), true},
        {"tcp.SrcPort == 65535", tcp4("10.0.0.2", 65535, "10.0.0.3", 1, S), true},
        {"udp.DstPort == 65535", udp4("10.0.0.2", 1, "10.0.0.3", 65535, {}), true},
        {"udp.SrcPort == 65535", udp4("10.0.0.2", 65535, "10.0.0.3", 1, {}), true},
        {"tcp.DstPort == 00080", tcp4("10.0.0.2", 1, "10.0.0.3", 80, S), true},
        {"udp.DstPort == 53", tcp4("10.0.0.2", 1, "10.0.0.3", 53, S), false},
        {"udp.SrcPort == 53", tcp4("10.0.0.2", 53, "10.0.0.3", 1, S), false},
        {"tcp.DstPort == 53", udp4("10.0.0.2", 1, "10.0.0.3", 53, {}), false},
        {"tcp.SrcPort == 53", udp4("10.0.0.2", 53, "10.0.0.3", 1, {}), false},
        {"tcp.DstPort == 80", tcp4("10.0.0.2", 80, "10.0.0.3", 1, S), false},
        {"tcp.SrcPort == 80", tcp4("10.0.0.2", 1, "10.0.0.3", 80, S), false},
        {"udp.DstPort == 80", udp4("10.0.0.2", 80, "10.0.0.3", 1, {}), false},
        {"udp.SrcPort == 80", udp4("10.0.0.2", 1, "10.0.0.3", 80, {}), false},
        {"ipv6", tcp4("10.0.0.2", 1, "10.0.0.3", 80, S), false},
        {"ipv6", udp6("2001:db8::2", 1, "2001:db8::3", 80, {}), true},
        {"tcp", udp6("2001:db8::2", 1, "2001:db8::3", 80, {}), false},
        {"udp", tcp4("10.0.0.2", 1, "10.0.0.3", 80, S), false},
    };
    for (const auto& c : cases) {
        memory_driver driver;
        divert_handle handle = nullptr;
        ASSERT_EQ(driver.open(c.filter, divert_layer::network, 0, 0, handle), 0u) << c.filter;
        divert_address address;
        address.set_outbound(true);
        EXPECT_EQ(driver.push_packet(build_packet(c.packet), address), c.selected)
            << c.filter << " on " << (c.packet.proto == transport::tcp ? "tcp " : "udp ") << c.packet.source << ":"
            << c.packet.source_port << " > " << c.packet.destination_port;
    }
}

// The driver hands loopback packets over on the outbound path only, so the
// loopback-capture clauses select nothing it delivers: both filters see the same.
TEST(PacketFilter, SelectsWhatTheLibraryMustSee) {
    struct {
        packet_spec packet;
        bool outbound;
        bool selected;
    } const cases[] = {
        {tcp4("10.0.0.2", 1, "10.0.0.3", 80, S), true, true},
        {tcp4("10.0.0.3", 80, "10.0.0.2", 1, A), false, false},
        {tcp4("10.0.0.3", 53, "10.0.0.2", 1, A), false, true},
        {tcp4("10.0.0.3", 80, "10.0.0.2", 34010, A), false, true},
        {tcp4("127.0.0.1", 1, "127.0.0.1", 34010, A), true, true},
        {udp4("10.0.0.3", 53, "10.0.0.2", 1, {}), false, true},
        {udp4("10.0.0.3", 9, "10.0.0.2", 1, {}), false, false},
        {udp4("10.0.0.3", 9, "10.0.0.2", 34011, {}), false, true},
        {udp4("127.0.0.1", 9, "127.0.0.1", 1, {}), true, true},
        {udp6("::1", 9, "::1", 34011, {}), true, true},
        {udp6("2001:db8::3", 9, "2001:db8::2", 1, {}), false, false},
    };
    for (const bool capture : {false, true}) {
        memory_driver driver;
        divert_handle handle = nullptr;
        ASSERT_EQ(driver.open(build_packet_filter(capture).data(), divert_layer::network, 0, 0, handle), 0u);
        for (const auto& c : cases) {
            const std::vector<uint8_t> packet = build_packet(c.packet);
            EXPECT_EQ(driver.push_packet(packet, captured_address(packet, c.outbound)), c.selected)
                << c.packet.source << ":" << c.packet.source_port << " > " << c.packet.destination << ":"
                << c.packet.destination_port << " capture " << capture;
        }
        EXPECT_EQ(driver.refusals(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vqb
