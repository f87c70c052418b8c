// The UDP relay end to end: velbo's run function in this process (so its
// tables can be looked at on its loop thread), the test node and the origin's
// UDP echo as child processes, all in a network namespace of the test's own.
// 198.18.0.1 sits on lo: an address that is not private, so the rules send it
// through the node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cipher_suite.h"
#include "dns/dns_cache.h"
#include "dns_responder.h"
#include "dns_wire_builder.h"
#include "e2e_harness.h"
#include "key_encoder.h"
#include "relay/udp_relay.h"
#include "relay_test_support.h"
#include "socks5_udp.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using socks5::bytes;

constexpr const char* kPublicAddress = "198.18.0.1";
constexpr const char* kKey = "udp key";
constexpr milliseconds kReplyWait = 5s;
constexpr milliseconds kSilence = 500ms;

bytes text_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }

// The relay's tables live on velbo's loop thread: read there.
int flows(velbo_run& velbo) {
    int n = -1;
    EXPECT_TRUE(velbo.call([&] { n = udp_flow_count(); }));
    return n;
}

int queries(velbo_run& velbo) {
    int n = -1;
    EXPECT_TRUE(velbo.call([&] { n = udp_query_count(); }));
    return n;
}

// A client with its control connection and its socket towards velbo's relay.
struct udp_client {
    std::optional<tcp_stream> control;
    std::optional<socks5::udp_endpoint> endpoint;

    explicit udp_client(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt) {
        control = tcp_stream::connect("127.0.0.1", kVelboPort, kReplyWait);
        if (!control) return;
        socks5::connect_options options;
        options.credentials = std::move(credentials);
        std::string error;
        const auto relay = socks5::udp_associate(*control, options, kReplyWait, &error);
        EXPECT_TRUE(relay) << error;
        if (relay) {
            EXPECT_EQ(relay->first, "127.0.0.1");
            EXPECT_EQ(relay->second, kVelboPort);
            endpoint = socks5::udp_endpoint::open(relay->first, relay->second);
        }
    }
    bool ok() const { return endpoint.has_value(); }
    bool send(const bytes& datagram) { return endpoint->send(datagram); }
    bool send_to(std::string_view host, uint16_t port, std::string_view data) {
        return send(socks5::udp_datagram(host, port, text_bytes(data)));
    }
    std::optional<socks5::udp_reply> receive(milliseconds wait = kReplyWait) {
        const auto got = endpoint->receive(wait);
        return got ? socks5::parse_udp_datagram(*got) : std::nullopt;
    }
};

std::string data_of(const std::optional<socks5::udp_reply>& r) {
    return r ? std::string(r->data.begin(), r->data.end()) : "(none)";
}

class UdpRelay : public e2e::network_test {
protected:
    void SetUp() override {
        network_test::SetUp();
        if (IsSkipped()) return;
        static const bool added = e2e::add_loopback_address(kPublicAddress);
        ASSERT_TRUE(added);
    }

    uint16_t start_echo() {
        e2e::service& origin = start_origin();
        return origin.port();
    }

    e2e::service& start_node_with(const std::string& method) {
        e2e::node_settings n;
        n.cipher = method;
        n.key = method == "none" ? "" : kKey;
        n.names = {{"origin.test", "127.0.0.1"}, {"named.test", "127.0.0.1"}};
        return start_node(n);
    }

    // velbo with the node on `node_port`: public addresses and names through it.
    std::unique_ptr<velbo_run> start_velbo(const std::string& method, uint16_t node_port,
                                           std::vector<std::string> extra = {"--ip-acl-mode", "1", "--host-acl-mode", "1"}) {
        std::vector<std::string> args = {"-p", std::to_string(node_port), "-m", method};
        if (method != "none") args.insert(args.end(), {"-k", encode_velbo_key(kKey)});
        args.insert(args.end(), extra.begin(), extra.end());
        auto run = std::make_unique<velbo_run>(args);
        EXPECT_TRUE(run->ready());
        return run;
    }
};

TEST_F(UdpRelay, DirectEchoReusesItsFlowUntilItExpires) {
    const uint16_t echo = start_echo();
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    for (const char* payload : {"one", "two"}) {
        ASSERT_TRUE(client.send_to("127.0.0.1", echo, payload));
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << payload;
        EXPECT_EQ(data_of(reply), payload);
        EXPECT_EQ(reply->address_type, 1);
        EXPECT_EQ(reply->host, "127.0.0.1");
        EXPECT_EQ(reply->port, echo);
    }
    EXPECT_EQ(flows(*velbo), 1);  // one socket for both
    const uint64_t now = udp_now_ms();
    velbo->call([&] { udp_sweep(now + kUdpFlowLifeMs - 1000); });
    EXPECT_EQ(flows(*velbo), 1);
    velbo->call([&] { udp_sweep(now + kUdpFlowLifeMs + 1000); });
    EXPECT_EQ(flows(*velbo), 0);
}

int receive_buffer_of(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
    return size;
}

// The UDP socket of this process (velbo's, here) bound to 127.0.0.1:port, or -1.
int udp_socket_bound_to(uint16_t port) {
    for (int fd = 0; fd < 1024; ++fd) {
        int type = 0;
        socklen_t type_len = sizeof type;
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 && bound.sin_family == AF_INET &&
            ntohs(bound.sin_port) == port && bound.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return fd;
    }
    return -1;
}

// Clients send bursts of datagrams faster than one loop turn reads them: the
// listener and each flow's socket hold what the system grants for a burst,
// more than its default.
TEST_F(UdpRelay, ListenerAndFlowSocketsHaveRoomForABurst) {
    const uint16_t echo = start_echo();
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_to("127.0.0.1", echo, "x"));
    ASSERT_TRUE(client.receive());
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    const int system_default = receive_buffer_of(probe);
    setsockopt(probe, SOL_SOCKET, SO_RCVBUF, &kUdpBurstReceiveBuffer, sizeof kUdpBurstReceiveBuffer);
    const int granted = receive_buffer_of(probe);
    close(probe);
    ASSERT_GT(granted, system_default);
    udp_peer from;
    auto* in = reinterpret_cast<sockaddr_in*>(&from.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(client.endpoint->local_port());
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.len = sizeof *in;
    int listener = -1, flow = -1;
    ASSERT_TRUE(velbo->call([&] {
        listener = receive_buffer_of(udp_socket_bound_to(kVelboPort));
        if (const udp_flow* f = find_udp_flow(from, "127.0.0.1", echo)) flow = receive_buffer_of(f->fd);
    }));
    EXPECT_EQ(listener, granted);
    EXPECT_EQ(flow, granted);
}

class UdpThroughNode : public UdpRelay, public ::testing::WithParamInterface<std::string> {};

TEST_P(UdpThroughNode, EchoToAnAddressAndToAName) {
    const uint16_t echo = start_echo();
    e2e::service& node = start_node_with(GetParam());
    auto velbo = start_velbo(GetParam(), node.port(), {"--ip-acl-mode", "1", "--host-acl-mode", "1", "--socks5-user", "base"});
    udp_client client(std::make_pair(std::string("app.exe"), std::string("")));
    ASSERT_TRUE(client.ok());

    ASSERT_TRUE(client.send_to(kPublicAddress, echo, "by address"));
    auto reply = client.receive();
    EXPECT_EQ(data_of(reply), "by address");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->address_type, 1);
    EXPECT_EQ(reply->host, kPublicAddress);
    EXPECT_EQ(reply->port, echo);

    ASSERT_TRUE(client.send_to("origin.test", echo, "by name"));
    reply = client.receive();
    EXPECT_EQ(data_of(reply), "by name");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->host, "127.0.0.1");  // the node names the address that answered

    const auto events = node.wait_for_events("udp-accept", 2, kReplyWait);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("atyp"), "1");
    EXPECT_EQ(events[0].get("host"), kPublicAddress);
    EXPECT_EQ(events[0].get("user"), "base$app.exe");
    EXPECT_EQ(events[1].get("atyp"), "3");
    EXPECT_EQ(events[1].get("host"), "origin.test");
    EXPECT_EQ(events[1].get("port"), std::to_string(echo));
}

// A datagram to port 443 of an address whose name velbo has seen goes to the
// node by that name.
TEST_P(UdpThroughNode, Port443DatagramToANamedAddressCarriesTheName) {
    e2e::service& node = start_node_with(GetParam());
    auto velbo = start_velbo(GetParam(), node.port());
    dns_cache_add_a("named.test", inet_addr(kPublicAddress), 3600);
    udp_client client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_to(kPublicAddress, 443, "hello"));
    ASSERT_TRUE(client.send_to(kPublicAddress, 80, "hello"));
    const auto events = node.wait_for_events("udp-accept", 2, kReplyWait);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("atyp"), "3");
    EXPECT_EQ(events[0].get("host"), "named.test");
    EXPECT_EQ(events[0].get("port"), "443");
    EXPECT_EQ(events[1].get("atyp"), "1");  // other ports keep the address
}

INSTANTIATE_TEST_SUITE_P(Ciphers, UdpThroughNode, ::testing::Values("salsa20", "xchacha20-ietf-poly1305"),
                         [](const auto& info) { return info.param == "salsa20" ? "salsa20" : "xchacha20"; });

// Receives what arrives at a UDP address during a test.
class udp_sink {
public:
    udp_sink(const std::string& ip, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~udp_sink() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The next datagram and its sender, or nullopt after `wait`.
    std::optional<std::pair<bytes, sockaddr_in>> receive(milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        bytes buf(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return std::make_pair(buf, from);
    }
    void reply(const sockaddr_in& to, const bytes& data) {
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
};

// What sealing adds must fit too: the largest datagram whose sealed form is
// 2048 bytes goes to the node, one byte more is dropped with a warning, on a
// new flow and on an existing one alike.
TEST_P(UdpThroughNode, DatagramThatOnlyFitsBeforeSealingIsDroppedWithAWarning) {
    udp_sink node("127.0.0.1", kNodePort);
    ASSERT_TRUE(node.ok());
    auto velbo = start_velbo(GetParam(), kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    stderr_capture log;
    // The node reads the authentication block (4 bytes here), ATYP, address
    // and port (7), the data; sealing adds the IV, or the salt and the tag.
    const size_t seal = GetParam() == "salsa20" ? 8 : 32 + 16;
    const std::string largest(kUdpDatagramMax - seal - 4 - 7, 'd');
    const std::string too_long = largest + "d";
    for (const std::string* data : {&too_long, &largest, &too_long}) {
        ASSERT_TRUE(client.send_to(kPublicAddress, 9, *data));
    }
    ASSERT_TRUE(client.send_to(kPublicAddress, 9, "end"));
    const auto first = node.receive(kReplyWait);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.size(), kUdpDatagramMax);
    const auto second = node.receive(kReplyWait);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.size(), 4 + 7 + 3 + seal) << "only the end after the largest";
    const std::string warning = "[udp] drop: " + std::to_string(too_long.size() + 4 + 7) +
                                " bytes do not fit one datagram to the node\r\n";
    ASSERT_TRUE(log.settle());
    EXPECT_EQ(log.count(warning), 2u) << log.text();
}

// Destinations whose flows share a bucket of the flow table keep a flow
// each: later datagrams find their own flow, and replies come back with
// their own destination's address.
TEST_F(UdpRelay, FlowsSharingABucketStayApart) {
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    sockaddr_in key{};  // the client's address as velbo receives it
    key.sin_family = AF_INET;
    key.sin_port = htons(client.endpoint->local_port());
    key.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto bucket = [&](const std::string& ip, uint16_t port) {
        return udp_flow_hash({reinterpret_cast<const uint8_t*>(&key), sizeof key}, ip, port) % kUdpBuckets;
    };
    // The first destination, one on another port and one at another
    // address on the same port, all in one bucket.
    const std::pair<std::string, uint16_t> first{"127.0.0.2", 20000};
    std::optional<std::pair<std::string, uint16_t>> other_port, other_address;
    for (uint16_t p = first.second + 1; !other_port && p < first.second + 5000; ++p)
        if (bucket(first.first, p) == bucket(first.first, first.second)) other_port.emplace(first.first, p);
    for (int i = 3; !other_address && i < 5000; ++i) {
        const std::string ip = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        if (bucket(ip, first.second) == bucket(first.first, first.second)) other_address.emplace(ip, first.second);
    }
    ASSERT_TRUE(other_port && other_address);
    std::vector<std::pair<std::string, uint16_t>> destinations = {first, *other_port, *other_address};
    std::vector<std::unique_ptr<udp_sink>> sinks;
    for (const auto& [ip, port] : destinations) {
        sinks.push_back(std::make_unique<udp_sink>(ip, port));
        ASSERT_TRUE(sinks.back()->ok()) << ip << ":" << port;
    }
    std::vector<sockaddr_in> flow_sockets;
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < destinations.size(); ++i) {
            const std::string payload = "to " + std::to_string(i) + " #" + std::to_string(round);
            ASSERT_TRUE(client.send_to(destinations[i].first, destinations[i].second, payload));
            const auto got = sinks[i]->receive(kReplyWait);
            ASSERT_TRUE(got) << payload;
            EXPECT_EQ(std::string(got->first.begin(), got->first.end()), payload);
            if (round == 0) flow_sockets.push_back(got->second);
            else EXPECT_EQ(got->second.sin_port, flow_sockets[i].sin_port) << "a flow of its own: " << payload;
        }
    }
    EXPECT_EQ(flows(*velbo), 3);
    for (size_t i = 0; i < destinations.size(); ++i) {
        sinks[i]->reply(flow_sockets[i], text_bytes("from " + std::to_string(i)));
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(data_of(reply), "from " + std::to_string(i));
        EXPECT_EQ(reply->host, destinations[i].first);
        EXPECT_EQ(reply->port, destinations[i].second);
    }
}

TEST_F(UdpRelay, MethodNoneSendsNothingToTheNode) {
    udp_sink node("127.0.0.1", kNodePort);
    ASSERT_TRUE(node.ok());
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_to(kPublicAddress, 9, "x"));
    ASSERT_TRUE(client.send_to("proxied.test", 9, "x"));
    EXPECT_FALSE(node.receive(kSilence));
    EXPECT_EQ(flows(*velbo), 0);
}

// A node reply must name an IPv4 or IPv6 address and carry at least one byte
// of data; the client gets nothing of any other.
TEST_F(UdpRelay, NodeRepliesWithoutDataOrWithANameAreDropped) {
    udp_sink node("127.0.0.1", kNodePort);
    ASSERT_TRUE(node.ok());
    auto velbo = start_velbo("salsa20", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_to(kPublicAddress, 9, "x"));
    const auto asked = node.receive(kReplyWait);
    ASSERT_TRUE(asked);
    cipher_suite* suite = crypto_init(kKey, "salsa20");
    ASSERT_TRUE(suite);
    const auto reply_sealed = [&](const char* plain_hex) {
        byte_buffer b{};
        const bytes plain = from_hex(plain_hex);
        ASSERT_GE(buffer_alloc(&b, kUdpDatagramMax, 0), 0);
        memcpy(b.data, plain.data(), plain.size());
        b.len = static_cast<int32_t>(plain.size());
        ASSERT_EQ(suite->encrypt_all(&b, suite->params, kUdpDatagramMax), kCipherOk);
        node.reply(asked->second, bytes(b.data + b.idx, b.data + b.idx + b.len));
        buffer_free(&b);
    };
    // Replies on one socket are read in the order they were sent.
    reply_sealed("01 c6120001 0009");                                 // IPv4, no data
    reply_sealed("01 c6120001 0009 61");                              // IPv4, "a"
    reply_sealed("04 20010db8000000000000000000000001 0009");         // IPv6, no data
    reply_sealed("04 20010db8000000000000000000000001 0009 62");      // IPv6, "b"
    reply_sealed("03 07 6578616d706c65 0009 63");                     // a name
    reply_sealed("01 c6120001 0009 656e64");                          // IPv4, "end"
    crypto_free(suite);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(data_of(client.receive()));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "end"}));
    EXPECT_FALSE(client.receive(kSilence));
}

TEST_F(UdpRelay, MalformedAndUnroutableDatagramsAreDropped) {
    const uint16_t echo = start_echo();
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    testing::internal::CaptureStderr();
    bytes fragmented = socks5::udp_datagram("127.0.0.1", echo, text_bytes("frag"), 1);
    ASSERT_TRUE(client.send(fragmented));
    ASSERT_TRUE(client.send(from_hex("0000 00 02 7f000001 0009 78")));
    ASSERT_TRUE(client.send_to("fe80::1", echo, "link-local"));
    bytes long_one = socks5::udp_datagram("127.0.0.1", echo, {});
    long_one.resize(kUdpDatagramMax + 1, 'L');
    ASSERT_TRUE(client.send(long_one));
    // ATYP 0x13 reads as 3: this one is echoed, after every datagram above was dropped.
    bytes low_bits = from_hex("0000 00 13 09");
    for (const uint8_t c : text_bytes("127.0.0.1 ")) low_bits.push_back(c);
    low_bits.back() = static_cast<uint8_t>(echo >> 8);
    low_bits.push_back(static_cast<uint8_t>(echo));
    for (const uint8_t c : text_bytes("atyp 0x13")) low_bits.push_back(c);
    ASSERT_TRUE(client.send(low_bits));
    const auto reply = client.endpoint->receive(kReplyWait);  // behind the client's own header
    EXPECT_EQ(reply, std::optional<bytes>(low_bits));
    EXPECT_FALSE(client.receive(kSilence));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[udp_process_client:"), 1u) << log;
    EXPECT_EQ(count_of(log, "[udp] drop: frag=1\r\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "[parse_s5udp_header:"), 1u) << log;
    EXPECT_EQ(count_of(log, "[udp] invalid header with addr type 2\r\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "datagram longer than 2048 bytes"), 1u) << log;
    EXPECT_EQ(flows(*velbo), 1);  // only the echoed one
}

TEST_F(UdpRelay, BlockedDestinationIsRecordedAndDropped) {
    udp_sink target("127.0.0.1", 5353);
    ASSERT_TRUE(target.ok());
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    // 5353 is private here, so it would go direct; a public address on 5353 is blocked.
    ASSERT_TRUE(client.send_to(kPublicAddress, 5353, "mdns"));
    ASSERT_TRUE(client.send_to(kPublicAddress, 5353, "mdns"));
    EXPECT_FALSE(client.receive(kSilence));
    EXPECT_EQ(flows(*velbo), 1);
}

TEST_F(UdpRelay, ResolvingFlowQueuesEightPayloads) {
    dns_responder dns("127.0.0.1");
    ASSERT_TRUE(dns.ok());
    dns.add("slow.test", "127.0.0.1", 60);
    dns.hold("slow.test");
    setenv("NAMESERVERS", "127.0.0.1", 1);
    const uint16_t echo = start_echo();
    auto velbo = start_velbo("none", kNodePort, {"--ip-acl-mode", "0", "--host-acl-mode", "0"});
    udp_client client;
    ASSERT_TRUE(client.ok());
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(client.send_to("slow.test", echo, std::to_string(i)));
    // One to the echo's address behind them: its answer shows all ten were read.
    ASSERT_TRUE(client.send_to("127.0.0.1", echo, "after"));
    EXPECT_EQ(data_of(client.receive()), "after");
    ASSERT_TRUE(dns.wait_for_queries("slow.test", 1, 1, kReplyWait));
    dns.release("slow.test");
    std::vector<std::string> got;
    for (int i = 0; i < 10; ++i) {
        const auto reply = client.receive(i < 8 ? kReplyWait : kSilence);
        if (!reply) break;
        got.push_back(data_of(reply));
        EXPECT_EQ(reply->host, "slow.test");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(flows(*velbo), 2);
}

bytes dns_query(uint16_t id, const char* name) { return dns_query_message(id, name, 1).bytes(); }

TEST_F(UdpRelay, DnsQueriesAreAskedOnceThenAnsweredFromTheCache) {
    dns_responder dns("127.0.0.1");
    ASSERT_TRUE(dns.ok());
    dns.add("cached.test", "10.1.2.3", 600);
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    for (uint16_t id : {0x1234, 0x5678}) {
        ASSERT_TRUE(client.send(socks5::udp_datagram("127.0.0.1", 53, dns_query(id, "cached.test"))));
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << id;
        EXPECT_EQ(reply->host, "127.0.0.1");
        EXPECT_EQ(reply->port, 53);
        ASSERT_GE(reply->data.size(), 16u);
        EXPECT_EQ(reply->data[0] << 8 | reply->data[1], id);
        const bytes address = ipv4_bytes("10.1.2.3");
        EXPECT_TRUE(std::equal(address.begin(), address.end(), reply->data.end() - 4)) << to_hex(reply->data);
    }
    EXPECT_EQ(dns.queries("cached.test", 1), 1);
    EXPECT_EQ(flows(*velbo), 0);  // port 53 takes no flow
}

// A DNS server that first lets a stranger answer, then answers with the wrong
// ID, then rightly: only the right answer reaches the client.
TEST_F(UdpRelay, QueryWaitsForTheAnswerItAskedFor) {
    udp_sink server("127.0.0.2", 53);
    ASSERT_TRUE(server.ok());
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    const bytes query = dns_query(0x4242, "late.test");
    ASSERT_TRUE(client.send(socks5::udp_datagram("127.0.0.2", 53, query)));
    const auto asked = server.receive(kReplyWait);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->first, query);
    const auto answer_with = [](const char* address) {
        return dns_wire_builder().raw({0x42, 0x42, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}).question("late.test", 1)
            .raw({0xC0, 0x0C}).rr_body(1, 60, ipv4_bytes(address)).bytes();
    };
    const bytes answer = answer_with("10.9.9.9");
    udp_sink stranger("127.0.0.3", 53);
    ASSERT_TRUE(stranger.ok());
    stranger.reply(asked->second, answer_with("10.6.6.6"));
    ASSERT_TRUE(velbo->sync());  // read before the next one comes
    bytes wrong_id = answer;
    wrong_id[1] = 0x43;
    server.reply(asked->second, wrong_id);
    ASSERT_TRUE(velbo->sync());
    server.reply(asked->second, answer);
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(reply->data), to_hex(answer));
    EXPECT_FALSE(client.receive(kSilence));
    dns_lookup_result cached;
    EXPECT_EQ(dns_cache_lookup("late.test", 1, &cached), 1);
}

TEST_F(UdpRelay, FlowTakesRepliesOnlyFromItsDestination) {
    udp_sink server("127.0.0.2", 7000);
    udp_sink stranger("127.0.0.3", 7000);
    ASSERT_TRUE(server.ok() && stranger.ok());
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_to("127.0.0.2", 7000, "ping"));
    const auto got = server.receive(kReplyWait);
    ASSERT_TRUE(got);
    stranger.reply(got->second, text_bytes("stray"));
    ASSERT_TRUE(velbo->sync());  // the stray one was read first
    server.reply(got->second, text_bytes("real"));
    EXPECT_EQ(data_of(client.receive()), "real");
    EXPECT_FALSE(client.receive(kSilence));
}

// Clients and remote peers may send any number of over-long datagrams: each
// kind of socket warns of them once per burst, and datagrams that fit in
// between do not end the burst.
TEST_F(UdpRelay, OverlongDatagramsAreWarnedOfOncePerBurst) {
    udp_sink server("127.0.0.2", 7000);
    udp_sink dns_server("127.0.0.3", 53);
    ASSERT_TRUE(server.ok() && dns_server.ok());
    auto velbo = start_velbo("none", kNodePort);
    udp_client client;
    ASSERT_TRUE(client.ok());
    stderr_capture log;
    bytes long_one = socks5::udp_datagram("127.0.0.2", 7000, {});
    long_one.resize(kUdpDatagramMax + 1, 'L');
    // Datagrams on one socket are read in the order they came.
    const bytes too_long_reply(kUdpDatagramMax + 1, 'R');
    // To the listener: over-long ones, the longest that fits, more over-long
    // ones and one that fits (the arrival of each shows those before it were
    // read): all one burst.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(long_one));
    bytes longest = long_one;
    longest.resize(kUdpDatagramMax);
    ASSERT_TRUE(client.send(longest));
    const auto got = server.receive(kReplyWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.size(), kUdpDatagramMax - 10);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send(long_one));
    ASSERT_TRUE(client.send_to("127.0.0.2", 7000, "fits too"));
    ASSERT_TRUE(server.receive(kReplyWait));
    // To the flow's socket, from its destination: warned of though the
    // listener's burst goes on. A reply that fits, but not behind the
    // client's 10-byte header, is dropped without a word; the longest that
    // fits there arrives.
    for (int i = 0; i < 3; ++i) server.reply(got->second, too_long_reply);
    server.reply(got->second, bytes(kUdpDatagramMax - 10 + 1, 'r'));
    server.reply(got->second, bytes(kUdpDatagramMax - 10, 'R'));
    EXPECT_EQ(data_of(client.receive()), std::string(kUdpDatagramMax - 10, 'R'));
    // To a query's socket, from the server it asked.
    ASSERT_TRUE(client.send(socks5::udp_datagram("127.0.0.3", 53, dns_query(0x4242, "long.test"))));
    const auto asked = dns_server.receive(kReplyWait);
    ASSERT_TRUE(asked);
    for (int i = 0; i < 3; ++i) dns_server.reply(asked->second, too_long_reply);
    const bytes answer = dns_wire_builder().raw({0x42, 0x42, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}).question("long.test", 1).bytes();
    dns_server.reply(asked->second, answer);
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(reply->data), to_hex(answer));
    ASSERT_TRUE(log.settle());
    EXPECT_EQ(log.count("datagram longer than 2048 bytes on a listener"), 1u) << log.text();
    EXPECT_EQ(log.count("(not logged again until none has come for 5 s)"), 3u) << log.text();
    EXPECT_EQ(log.count("datagram longer than 2048 bytes on a flow socket"), 1u) << log.text();
    EXPECT_EQ(log.count("datagram longer than 2048 bytes on a query socket"), 1u) << log.text();
}

TEST_F(UdpRelay, SendFailuresKeepNoFlowAndNoQuery) {
    auto velbo = start_velbo("none", kNodePort, {"--ip-acl-mode", "0", "--host-acl-mode", "0"});
    udp_client client;
    ASSERT_TRUE(client.ok());
    // Broadcast without SO_BROADCAST: every send fails.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send_to("255.255.255.255", 9, "x"));
        ASSERT_TRUE(client.send(socks5::udp_datagram("255.255.255.255", 53, dns_query(1, "x.test"))));
    }
    EXPECT_FALSE(client.receive(kSilence));
    EXPECT_EQ(queries(*velbo), 0);
    EXPECT_EQ(flows(*velbo), 0);
}

}  // namespace
