// The node's UDP side: each datagram from velbo is sealed whole (no
// obfuscation) and holds the authentication block, the destination and the
// data. Accepted ones go out from a socket per (client, destination) flow;
// replies come back sealed behind the replying address (ATYP 1 or 4).
#pragma once

#include <ev.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "node_config.h"

class udp_relay {
public:
    udp_relay(struct ev_loop* loop, const node_config& config, const cipher_key& key);
    ~udp_relay();
    udp_relay(const udp_relay&) = delete;
    udp_relay& operator=(const udp_relay&) = delete;

    // Binds the listen address on `port` (the TCP listener's); false with errno set.
    bool start(uint16_t port);

    static constexpr size_t kMaxFlows = 1024;
    static constexpr double kFlowIdle = 60.0;  // seconds without a datagram either way

private:
    struct flow {
        udp_relay* owner = nullptr;
        std::string key;
        int fd = -1;
        ev_io watcher{};
        sockaddr_storage client{};
        socklen_t client_length = 0;
        ev_tstamp last_used = 0;
    };

    static void on_datagram(struct ev_loop*, ev_io* w, int);
    static void on_reply(struct ev_loop*, ev_io* w, int);
    static void on_sweep(struct ev_loop*, ev_timer* w, int);
    void relay(const sockaddr_storage& client, socklen_t client_length, std::span<const uint8_t> datagram);
    flow* flow_for(const sockaddr_storage& client, socklen_t client_length, const sockaddr_storage& target,
                   socklen_t target_length);
    void close(flow* f);

    struct ev_loop* loop_;
    const node_config& config_;
    const cipher_key& key_;
    int fd_ = -1;
    ev_io watcher_{};
    ev_timer sweep_{};
    std::unordered_map<std::string, std::unique_ptr<flow>> flows_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
    std::vector<uint8_t> plain_, sealed_;
};
