// A program's one UDP socket talking to several peers through the real packet
// engine and the real UDP relay, in the test's own network namespace. A TUN
// device stands in for the diversion driver: what the stack routes out of it
// is what the driver would see outbound (the program's datagrams, and the
// relay's replies, which a routing rule for source port 34011 sends there);
// what the engine re-injects inbound is written back into it, and the stack
// delivers it as if it had arrived. Datagrams the engine lets leave are kept.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_context.h"
#include "owner/owner_lookup.h"
#include "policy/rule_list.h"
#include "testing/fake_owner_tables.h"
#include "testing/packet_builder.h"
#include "testing/relay_harness.h"
#include "testing/socks5_test_server.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

constexpr uint32_t app_pid = 4242;
constexpr const char* program_address = "10.0.0.2";

// The network layer under the engine: a TUN device read by a thread of its own.
class tun_diversion final : public divert_driver {
public:
    ~tun_diversion() override {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }

    // Ends the thread that hands packets to the engine.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Creates the device and the routes; false with the reason otherwise.
    bool open_device(std::string& error) {
        fd_ = ::open("/dev/net/tun", O_RDWR);
        if (fd_ < 0) {
            error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
            return false;
        }
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "vq0", IFNAMSIZ - 1);
        if (ioctl(fd_, TUNSETIFF, &request) != 0) {
            error = std::string("cannot create a TUN device: ") + std::strerror(errno);
            return false;
        }
        // Reflected datagrams arrive from the program's own address, the
        // first of a flow addressed to 127.0.0.1; the relay's replies to the
        // program leave through the device. The local table is consulted
        // after the rule that sends them there.
        const char* commands[] = {
            "sysctl -qw net.ipv6.conf.vq0.disable_ipv6=1 net.ipv4.conf.all.rp_filter=0 "
            "net.ipv4.conf.vq0.rp_filter=0 net.ipv4.conf.vq0.accept_local=1 net.ipv4.conf.vq0.route_localnet=1",
            "ip addr add 10.0.0.2/24 dev vq0",
            "ip link set vq0 up",
            "ip route add default dev vq0",
            "ip route add 10.0.0.0/24 dev vq0 table 100",
            "ip rule add pref 10 ipproto udp sport 34011 lookup 100",
            "ip rule add pref 1000 lookup local",
            "ip rule del pref 0",
        };
        for (const char* command : commands)
            if (std::system(command) != 0) {
                error = std::string("set-up failed: ") + command;
                return false;
            }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Waits until the engine has let `count` datagrams leave; returns them all.
    std::vector<std::vector<uint8_t>> wait_for_passed(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return passed_.size() >= count; });
        return passed_;
    }

    // A datagram arriving from the network goes through the engine first.
    void arrive(std::vector<uint8_t> packet) {
        divert_address address;
        address.set_outbound(false);
        handle_packet(engine_context{*this, nullptr}, packet, address);
    }

    uint32_t send(divert_handle, std::span<const uint8_t> packet, const divert_address& address) override {
        if (!address.outbound()) return ::write(fd_, packet.data(), packet.size()) < 0 ? 1 : 0;
        std::lock_guard lock(mutex_);
        passed_.emplace_back(packet.begin(), packet.end());
        changed_.notify_all();
        return 0;
    }
    uint32_t open(const char*, divert_layer, int16_t, uint64_t, divert_handle&) override { return 0; }
    uint32_t set_param(divert_handle, divert_param, uint64_t) override { return 0; }
    uint32_t recv(divert_handle, std::span<uint8_t>, uint32_t&, divert_address&) override {
        return win_error::invalid_handle;
    }
    uint32_t shutdown(divert_handle, divert_shutdown) override { return 0; }
    uint32_t close(divert_handle) override { return 0; }

private:
    void run() {
        std::vector<uint8_t> buffer(65535);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) continue;
            divert_address address;
            address.set_outbound(true);
            address.process_id = app_pid;
            handle_packet(engine_context{*this, nullptr}, std::span(buffer.data(), static_cast<size_t>(n)), address);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<uint8_t>> passed_;
};

class UdpThroughEngineAndRelay : public testing::Test {
protected:
    void SetUp() override {
        tables.paths = {{app_pid, "C:\\Apps\\app.exe"}};
        set_owner_tables(&tables);
        config = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
        VQBridge_AddRule("app.exe", "4.4.4.4", "*", 2, 1, 0);
        VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
        ASSERT_TRUE(run.start_udp());
        std::string error;
        if (!network.open_device(error)) {
            if (std::getenv("CI") != nullptr) FAIL() << error;
            GTEST_SKIP() << error;
        }
    }
    void TearDown() override {
        network.stop();
        run.stop();
        free_all_rules();
        set_owner_tables(nullptr);
    }

    fake_owner_tables tables;
    testing_support::socks5_test_server server;
    testing_support::relay_run run;
    uint32_t config = 0;
    tun_diversion network;
};

// The peer a datagram came from and what it carried.
std::string receive_from(int fd) {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return "(nothing)";
    return std::string(buffer, static_cast<size_t>(n)) + " from " + inet_ntoa(from.sin_addr) + ":" +
           std::to_string(ntohs(from.sin_port));
}

bool send_to(int fd, const std::string& payload, const char* address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address);
    return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(payload.size());
}

TEST_F(UdpThroughEngineAndRelay, OneSocketThreeProxiedPeersAndADirectOne) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(program_address);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const uint16_t port = ntohs(local.sin_port);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const struct {
        const char* address;
        uint16_t port;
    } peers[] = {{"1.1.1.1", 5000}, {"2.2.2.2", 6000}, {"3.3.3.3", 7000}};
    // Twice round: the first datagram of each flow and a later one take
    // different ways into the relay. The test server reflects each.
    for (int round = 0; round < 2; ++round)
        for (const auto& peer : peers) {
            const std::string payload = "round " + std::to_string(round) + " to " + peer.address;
            ASSERT_TRUE(send_to(fd, payload, peer.address, peer.port));
            EXPECT_EQ(receive_from(fd), payload + " from " + peer.address + ":" + std::to_string(peer.port));
        }
    const auto datagrams = server.datagrams();
    ASSERT_EQ(datagrams.size(), 6u);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const auto& peer = peers[i % 3];
        const std::string payload = "round " + std::to_string(i / 3) + " to " + peer.address;
        std::vector<uint8_t> expected{0, 0, 0, 1};
        const uint32_t address = inet_addr(peer.address);
        expected.insert(expected.end(), reinterpret_cast<const uint8_t*>(&address),
                        reinterpret_cast<const uint8_t*>(&address) + 4);
        expected.push_back(static_cast<uint8_t>(peer.port >> 8));
        expected.push_back(static_cast<uint8_t>(peer.port));
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(datagrams[i], expected) << i;
    }
    // Replies the proxy makes, in another order, come from their own peers.
    for (const size_t i : {2, 0, 1}) {
        std::vector<uint8_t> reply(datagrams[i].begin(), datagrams[i].begin() + 10);
        const std::string payload = std::string("answer of ") + peers[i].address;
        reply.insert(reply.end(), payload.begin(), payload.end());
        ASSERT_TRUE(server.send_datagram(reply));
        EXPECT_EQ(receive_from(fd), payload + " from " + peers[i].address + ":" + std::to_string(peers[i].port));
    }

    // A destination the rules send direct leaves untouched; its reply arrives
    // from it as it came.
    ASSERT_TRUE(send_to(fd, "direct", "4.4.4.4", 8000));
    const auto passed = network.wait_for_passed(1);
    ASSERT_EQ(passed.size(), 1u);
    packet_spec sent;
    sent.proto = transport::udp;
    sent.source = program_address;
    sent.source_port = port;
    sent.destination = "4.4.4.4";
    sent.destination_port = 8000;
    sent.payload = {'d', 'i', 'r', 'e', 'c', 't'};
    std::vector<uint8_t> left = passed[0];
    const packet_view view = view_of(left);
    EXPECT_EQ(address_text(ip_family::v4, view.src_address()), program_address);
    EXPECT_EQ(address_text(ip_family::v4, view.dst_address()), "4.4.4.4");
    EXPECT_EQ(view.dst_port(), 8000);
    EXPECT_EQ(std::vector<uint8_t>(view.payload().begin(), view.payload().end()), sent.payload);
    packet_spec answer = sent;
    std::swap(answer.source, answer.destination);
    std::swap(answer.source_port, answer.destination_port);
    answer.payload = {'b', 'a', 'c', 'k'};
    network.arrive(build_packet(answer));
    EXPECT_EQ(receive_from(fd), "back from 4.4.4.4:8000");
    close(fd);
}

}  // namespace
}  // namespace vqb
