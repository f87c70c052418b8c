#include "testing/relay_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "control/lifecycle.h"
#include "divert/divert_driver.h"
#include "divert/driver_service.h"
#include "dns/dns_hooks.h"
#include "engine/connection_table.h"
#include "engine/packet_filter.h"
#include "policy/proxy_configs.h"
#include "relay/tcp_relay.h"
#include "relay/udp_relay.h"
#include "runtime/run_state.h"
#include "testing/proxy_config_ids.h"
#include "vq_bridge_core.h"

namespace vqb::testing_support {

namespace {

using std::chrono::milliseconds;

// The socket address of an IP literal; false when it is none.
bool socket_address(const std::string& text, uint16_t port, sockaddr_storage& out, socklen_t& length) {
    out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool address_bytes(const std::string& text, ip_address& out, ip_family& family) {
    out = {};
    if (inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
        family = ip_family::v4;
        return true;
    }
    family = ip_family::v6;
    return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

}  // namespace

bool write_flow_entry(int type, const program_flow& flow, uint16_t port) {
    connection_info entry;
    ip_family destination_family;
    if (!address_bytes(flow.destination, entry.real_destination, destination_family) ||
        !address_bytes(flow.client, entry.client_address, entry.family) || destination_family != entry.family)
        return false;
    entry.proto = type == SOCK_STREAM ? transport::tcp : transport::udp;
    entry.port = port;
    entry.real_port = flow.real_port;
    entry.config_id = flow.config_id;
    std::snprintf(entry.process_name, sizeof entry.process_name, "%s", flow.process.c_str());
    write_connection_entry(entry);
    return true;
}

int program_socket(int type, const program_flow& flow, uint16_t& port) {
    sockaddr_storage local;
    socklen_t length;
    if (!socket_address(flow.client, 0, local, length)) return -1;
    const int fd = socket(local.ss_family, type, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (!write_flow_entry(type, flow, port)) {
        close(fd);
        return -1;
    }
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

bool add_stranger_addresses() {
    // replace, not add: an address already there (named by two cases, or
    // added by an earlier case in the same namespace) is no failure.
    for (const stranger_case& c : stranger_cases)
        for (const char* address : {c.client, c.stranger}) {
            const bool v6 = std::string(address).find(':') != std::string::npos;
            const std::string command = std::string("ip ") + (v6 ? "-6 " : "") + "addr replace " + address +
                                        (v6 ? "/128 dev lo nodad" : "/32 dev lo");
            if (std::system(command.c_str()) != 0) return false;
        }
    return true;
}

std::string peer_text(const std::string& address, uint16_t port) {
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return host + ":" + std::to_string(port);
}

udp_program::udp_program(const program_flow& flow) : flow_(flow) {
    fd_ = program_socket(SOCK_DGRAM, flow, port_);
    if (fd_ >= 0 && !connect_to(fd_, flow.client, udp_relay_port)) {
        close(fd_);
        fd_ = -1;
    }
}

udp_program::~udp_program() {
    if (fd_ >= 0) close(fd_);
}

bool udp_program::add_destination(const std::string& destination, uint16_t real_port) {
    program_flow flow = flow_;
    flow.destination = destination;
    flow.real_port = real_port;
    return write_flow_entry(SOCK_DGRAM, flow, port_);
}

bool udp_program::send(std::string_view payload) { return send_to(payload, flow_.destination, flow_.real_port); }

bool udp_program::send_to(std::string_view payload, const std::string& destination, uint16_t real_port) {
    return send_bytes(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), destination,
                      real_port);
}

// The trailer is written here byte by byte, apart from the library's own code:
// the destination's address, then its port, big-endian.
bool udp_program::send_bytes(std::span<const uint8_t> payload, const std::string& destination, uint16_t real_port) {
    ip_address address;
    ip_family family;
    if (!address_bytes(destination, address, family)) return false;
    std::vector<uint8_t> datagram(payload.begin(), payload.end());
    datagram.insert(datagram.end(), address.begin(), address.begin() + (family == ip_family::v4 ? 4 : 16));
    datagram.push_back(static_cast<uint8_t>(real_port >> 8));
    datagram.push_back(static_cast<uint8_t>(real_port));
    return ::send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

bool udp_program::receive_bytes(std::vector<uint8_t>& payload, std::string& peer, int flags) {
    payload.resize(70000);
    peer.clear();
    const ssize_t n = recv(fd_, payload.data(), payload.size(), flags);
    if (n < 0) {
        payload.clear();
        return false;
    }
    payload.resize(static_cast<size_t>(n));
    ip_address client;
    ip_family family;
    address_bytes(flow_.client, client, family);
    const size_t address_length = family == ip_family::v4 ? 4 : 16;
    if (payload.size() < address_length + 2) return true;
    const size_t at = payload.size() - address_length - 2;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(family == ip_family::v4 ? AF_INET : AF_INET6, payload.data() + at, text, sizeof text);
    const unsigned port = unsigned{payload[at + address_length]} << 8 | payload[at + address_length + 1];
    peer = peer_text(text, static_cast<uint16_t>(port));
    payload.resize(at);
    return true;
}

std::string udp_program::receive(int flags) {
    std::vector<uint8_t> payload;
    std::string peer;
    if (!receive_bytes(payload, peer, flags)) return "(nothing)";
    return std::string(payload.begin(), payload.end()) + (peer.empty() ? " (no peer)" : " from " + peer);
}

bool connect_to(int fd, const std::string& address, uint16_t port) {
    sockaddr_storage to;
    socklen_t length;
    return socket_address(address, port, to, length) && connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0;
}

namespace {

// What a run leaves behind once its workers have ended.
void empty_tables_of_run() {
    EXPECT_TRUE(wait_until_no_live_workers(milliseconds(5000)));
    delete_every_proxy_config();
    close_all_associations();
    clear_connections();
    dns_clear_tables();
    VQBridge_SetSocks5AppInfo(0);
}

}  // namespace

relay_run::relay_run() { set_running(true); }

relay_run::~relay_run() {
    stop();
    empty_tables_of_run();
}

bool relay_run::start_tcp() {
    std::vector<std::string> lines;
    if (!tcp_relay_open(lines)) {
        // Why the relay could not listen: a bind failure names its error.
        for (const std::string& line : lines) ADD_FAILURE() << line;
        return false;
    }
    return tcp_.start(&tcp_relay_thread);
}

bool relay_run::start_udp() {
    if (!udp_.start(&udp_relay_thread)) return false;
    for (int i = 0; i < 500; ++i) {
        if (log_capture::has("UDP relay listening on port 34011")) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

void relay_run::stop() {
    set_running(false);
    tcp_.wait_and_release(milliseconds(10000));
    udp_.wait_and_release(milliseconds(10000));
}

library_run::library_run() {
    library_load();
    set_divert_driver(&driver_);
    set_driver_service(&service_);
}

library_run::~library_run() {
    VQBridge_Stop();
    // Before the driver goes: a worker still running may use it.
    empty_tables_of_run();
    set_divert_driver(nullptr);
    set_driver_service(nullptr);
}

}  // namespace vqb::testing_support
