// The relays end to end: a program's connection and a program's datagrams,
// handed to the TCP and UDP relays by their connection entries as the packet
// engine writes them, reach the origin through velbo (the real local proxy)
// and the test node, all in a network namespace of the test's own.
// 198.18.0.1 sits on lo: an address that is not private, so velbo's rules
// send it through the node.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_hooks.h"
#include "dns_wire_builder.h"
#include "e2e_harness.h"
#include "key_encoder.h"
#include "origin_body.h"
#include "tcp_stream.h"
#include "testing/packet_builder.h"
#include "testing/relay_harness.h"
#include "testing/socks5_test_server.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

using namespace std::chrono_literals;
using testing_support::program_flow;
using testing_support::program_socket;

constexpr const char* kPublicAddress = "198.18.0.1";
constexpr uint16_t kVelboPort = 11500;
constexpr const char* kMethod = "xchacha20-ietf-poly1305";
constexpr const char* kKey = "bridge e2e key";
constexpr milliseconds kWait = 20s;

std::span<const uint8_t> as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The program looks `name` up: the DNS part sees the query and its answer as
// the packet engine hands them over, and learns the address's name.
void program_looks_up(const std::string& name, const std::string& address) {
    packet_spec query;
    query.proto = transport::udp;
    query.source = "10.0.0.2";
    query.destination = "10.0.0.53";
    query.source_port = 40000;
    query.destination_port = 53;
    query.payload = dns_query_message(7, name, 1).bytes();
    packet_spec answer = query;
    std::swap(answer.source, answer.destination);
    std::swap(answer.source_port, answer.destination_port);
    answer.payload = dns_wire_builder().header(7, 0x8180, 1, 1, 0, 0).question(name, 1).a(name, 300, address).bytes();
    auto query_packet = build_packet(query), answer_packet = build_packet(answer);
    dns_query_seen(view_of(query_packet).as_dns_segment());
    dns_answer_seen(view_of(answer_packet).as_dns_segment());
}

class RelaysThroughVelbo : public e2e::network_test {
protected:
    void SetUp() override {
        network_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;  // never touch the host's network
        static const bool added = e2e::add_loopback_address(kPublicAddress);
        ASSERT_TRUE(added) << "could not put " << kPublicAddress << " on lo";
        origin = &start_origin();
        node = &start_node({.cipher = kMethod, .key = kKey, .obfs = "tls", .names = {{"origin.test", kPublicAddress}}});
        start({VELBO_BINARY, "-s", "127.0.0.1", "-p", std::to_string(node->port()), "-b", "127.0.0.1", "-l",
               std::to_string(kVelboPort), "-m", kMethod, "-k", encode_velbo_key(kKey), "--obfs", "tls",
               "--ip-acl-mode", "1", "--host-acl-mode", "1", "--socks5-user", "base"},
              false);
        ASSERT_TRUE(e2e::wait_until_accepting("127.0.0.1", kVelboPort, kWait));
        config = VQBridge_AddProxyConfig(1, "127.0.0.1", kVelboPort);
    }
    // The relays end before velbo and the node are stopped and checked.
    void TearDown() override {
        run.stop();
        network_test::TearDown();
    }

    // One HTTP exchange on a program's connection through the TCP relay; the
    // response body, or nullopt.
    std::optional<std::string> exchange(const std::string& request) {
        uint16_t port;
        const int fd = program_socket(SOCK_STREAM, {.destination = kPublicAddress, .real_port = origin->port(),
                                                    .config_id = config}, port);
        if (fd < 0 || !testing_support::connect_to(fd, "127.0.0.1", 34010)) {
            if (fd >= 0) close(fd);
            return std::nullopt;
        }
        tcp_stream stream(fd);
        if (!stream.write_all(request, kWait)) return std::nullopt;
        const auto reply = stream.read_to_end(kWait);
        if (!reply) return std::nullopt;
        const std::string text(reply->begin(), reply->end());
        const size_t body = text.find("\r\n\r\n");
        if (body == std::string::npos) return std::nullopt;
        return text.substr(body + 4);
    }

    testing_support::relay_run run;
    e2e::service* origin = nullptr;
    e2e::service* node = nullptr;
    uint32_t config = 0;
};

// An upload by address and a download by the name the program looked up, a
// few MiB each, arrive whole; the node sees the program's name and each
// destination as the relay asked for it.
TEST_F(RelaysThroughVelbo, TcpUploadAndDownloadArriveWhole) {
    VQBridge_SetSocks5AppInfo(1);
    ASSERT_TRUE(run.start_tcp());
    const std::string port = std::to_string(origin->port());

    std::string upload(3u << 20, '\0');
    testing_support::fill_pattern(reinterpret_cast<uint8_t*>(upload.data()), upload.size(), 0);
    const auto digest = exchange("POST /sha256 HTTP/1.1\r\nHost: " + std::string(kPublicAddress) + ":" + port +
                                 "\r\nContent-Length: " + std::to_string(upload.size()) +
                                 "\r\nConnection: close\r\n\r\n" + upload);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256_hex(as_bytes(upload)) + "\n");

    program_looks_up("origin.test", kPublicAddress);
    constexpr size_t download = 4u << 20;
    const auto body = exchange("GET /bytes/" + std::to_string(download) + " HTTP/1.1\r\nHost: origin.test:" + port +
                               "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), download);
    EXPECT_EQ(sha256_hex(as_bytes(*body)), origin_body_sha256(download));

    const auto accepted = node->wait_for_events("accept", 2, kWait);
    ASSERT_EQ(accepted.size(), 2u);
    for (const auto& a : accepted) {
        EXPECT_EQ(a.get("user"), "base$app.exe");
        EXPECT_EQ(a.get("port"), port);
    }
    EXPECT_EQ(accepted[0].get("atyp"), "1");
    EXPECT_EQ(accepted[0].get("host"), kPublicAddress);
    EXPECT_EQ(accepted[1].get("atyp"), "3");
    EXPECT_EQ(accepted[1].get("host"), "origin.test");
}

// Datagrams of several sizes up to a common MTU's (velbo's datagrams, sealed
// for the node, must fit 2048 bytes) go out over the bridge's association
// with velbo and come back from the origin's echo to the program, unchanged.
// To port 443 the relay names the destination the program looked up; the
// node reaches the name at the address the program used, so the echo, which
// comes back by address, finds its flow.
TEST_F(RelaysThroughVelbo, UdpDatagramsComeBackUnchanged) {
    ASSERT_TRUE(run.start_udp());
    start({e2e::origin_binary(), "--listen", "[::]:443"});
    program_looks_up("origin.test", kPublicAddress);
    size_t offset = 0;
    const uint16_t echo_port = origin->port();
    for (const uint16_t real_port : {echo_port, uint16_t{443}}) {
        SCOPED_TRACE(real_port);
        testing_support::udp_program program(
            {.destination = kPublicAddress, .real_port = real_port, .config_id = config});
        ASSERT_TRUE(program.ok());
        for (const size_t size : {1u, 512u, 1400u}) {
            std::vector<uint8_t> payload(size);
            testing_support::fill_pattern(payload.data(), size, offset += size);
            ASSERT_TRUE(program.send_bytes(payload, kPublicAddress, real_port));
            std::vector<uint8_t> reply;
            std::string peer;
            ASSERT_TRUE(program.receive_bytes(reply, peer)) << size;
            EXPECT_EQ(reply, payload) << size;
            EXPECT_EQ(peer, testing_support::peer_text(kPublicAddress, real_port)) << size;
        }
    }
    const auto accepted = node->wait_for_events("udp-accept", 6, kWait);
    ASSERT_EQ(accepted.size(), 6u);
    EXPECT_EQ(accepted[0].get("atyp"), "1");
    EXPECT_EQ(accepted[0].get("host"), kPublicAddress);
    EXPECT_EQ(accepted[0].get("port"), std::to_string(echo_port));
    EXPECT_EQ(accepted[3].get("atyp"), "3");
    EXPECT_EQ(accepted[3].get("host"), "origin.test");
    EXPECT_EQ(accepted[3].get("port"), "443");
}

}  // namespace
}  // namespace vqb
