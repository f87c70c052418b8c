// vq_bridge_core's packet engine: packets per second through the one-packet
// function (no driver copies: sends go nowhere), each beside its ceiling, the
// same packet re-injected unchanged without the engine, timed in the same
// loop. Counters: engine_pps, ceiling_pps and ratio (engine / ceiling).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_hooks.h"
#include "dns_wire_builder.h"
#include "engine/connection_table.h"
#include "engine/engine_context.h"
#include "engine/verdict_sets.h"
#include "owner/owner_lookup.h"
#include "policy/pattern_match.h"
#include "policy/rule_list.h"
#include "testing/discard_driver.h"
#include "testing/fake_owner_tables.h"
#include "testing/packet_builder.h"
#include "smoke.h"
#include "vq_bridge_core.h"

namespace {

using namespace vqb;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t app = 2000;
constexpr int batch = 256;

struct engine_fixture {
    engine_fixture() {
        set_owner_tables(&tables);
        tables.paths = {{app, "C:\\Apps\\app.exe"}};
        config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
        rule = VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
    }
    ~engine_fixture() {
        free_all_rules();
        VQBridge_DeleteProxyConfig(config);
        clear_connections();
        clear_all_verdicts();
        pid_cache_clear();
        process_name_cache_clear();
        set_owner_tables(nullptr);
    }
    fake_owner_tables tables;
    discard_driver driver;
    uint32_t config = 0;
    uint32_t rule = 0;
};

packet_spec tcp_packet(uint16_t sport, uint16_t dport, uint8_t flags) {
    packet_spec s;
    s.source_port = sport;
    s.destination_port = dport;
    s.flags = flags;
    s.payload.assign(64, 0xab);
    return s;
}

// Runs `batch` packets through the engine, then `batch` through the ceiling,
// until the benchmark stops; both start from a fresh copy of the template.
void measure(benchmark::State& state, engine_fixture& f, const std::vector<uint8_t>& packet, bool outbound,
             uint32_t pid) {
    const engine_context context{f.driver, &f.driver};
    std::vector<uint8_t> buffer(packet.size());
    divert_address address;
    clock_type::duration engine{}, ceiling{};
    int64_t packets = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < batch; ++i) {
            std::memcpy(buffer.data(), packet.data(), packet.size());
            address.set_outbound(outbound);
            address.process_id = pid;
            handle_packet(context, buffer, address);
        }
        const auto t1 = clock_type::now();
        for (int i = 0; i < batch; ++i) {
            std::memcpy(buffer.data(), packet.data(), packet.size());
            address.set_outbound(outbound);
            address.process_id = pid;
            context.pass(buffer, address);
        }
        const auto t2 = clock_type::now();
        engine += t1 - t0;
        ceiling += t2 - t1;
        packets += batch;
    }
    const double engine_s = std::chrono::duration<double>(engine).count();
    const double ceiling_s = std::chrono::duration<double>(ceiling).count();
    state.counters["engine_pps"] = static_cast<double>(packets) / engine_s;
    state.counters["ceiling_pps"] = static_cast<double>(packets) / ceiling_s;
    state.counters["ratio"] = ceiling_s / engine_s;
}

// An established direct flow: one bit test and the pass.
void BM_EstablishedPass(benchmark::State& state) {
    engine_fixture f;
    record_direct(transport::tcp, 50000);
    measure(state, f, build_packet(tcp_packet(50000, 443, tcp_flag::ack)), true, app);
}
BENCHMARK(BM_EstablishedPass);

// The relay answering a proxied client: table lookup, rewrite, checksums.
void BM_RelayReplyRewrite(benchmark::State& state) {
    engine_fixture f;
    const std::vector<uint8_t> syn = build_packet(tcp_packet(50001, 443, tcp_flag::syn));
    std::vector<uint8_t> first = syn;
    divert_address address;
    address.set_outbound(true);
    address.process_id = app;
    handle_packet(engine_context{f.driver, &f.driver}, first, address);
    measure(state, f, build_packet(tcp_packet(34010, 50001, tcp_flag::ack)), true, 0);
}
BENCHMARK(BM_RelayReplyRewrite);

// A socket with as many proxied destinations as it keeps, the one measured
// found last in its bucket.
void proxy_sixteen_destinations(engine_fixture& f, uint16_t port) {
    const engine_context context{f.driver, &f.driver};
    for (int i = 0; i < static_cast<int>(max_udp_destinations); ++i) {
        const std::string destination = "93.184.216." + std::to_string(i + 1);
        std::vector<uint8_t> first = build_packet(udp_spec("10.0.0.2", port, destination, 5000, {1}));
        divert_address address;
        address.set_outbound(true);
        address.process_id = app;
        handle_packet(context, first, address);
    }
}

// A later datagram of a proxied UDP flow (a 512-byte payload): looked up by
// port and destination among the socket's 16, copied out with its destination
// named after it, reflected into the relay.
void BM_UdpProxiedDatagram(benchmark::State& state) {
    engine_fixture f;
    proxy_sixteen_destinations(f, 50004);
    measure(state, f, build_packet(udp_spec("10.0.0.2", 50004, "93.184.216.1", 5000, std::vector<uint8_t>(512, 7))),
            true, app);
}
BENCHMARK(BM_UdpProxiedDatagram);

// The UDP relay's reply on such a flow: the peer it names read, looked up and
// taken off, the reply made to come from that peer.
void BM_UdpRelayReply(benchmark::State& state) {
    engine_fixture f;
    proxy_sixteen_destinations(f, 50005);
    std::vector<uint8_t> payload(512, 7);
    for (const uint8_t b : {93, 184, 216, 1, 0x13, 0x88}) payload.push_back(b);
    measure(state, f, build_packet(udp_spec("127.0.0.1", 34011, "10.0.0.2", 50005, payload)), true, 0);
}
BENCHMARK(BM_UdpRelayReply);

// A SYN decided in full, its owner found in the PID cache (after one lookup).
void BM_SynDecisionOwnerCached(benchmark::State& state) {
    engine_fixture f;
    uint32_t client = 0;
    parse_dotted_ipv4("10.0.0.2", client);
    f.tables.tcp4 = {{client, 50002, app}};
    measure(state, f, build_packet(tcp_packet(50002, 443, tcp_flag::syn)), true, 0);
}
BENCHMARK(BM_SynDecisionOwnerCached);

// A SYN whose owner no table knows: every packet asks the tables again.
void BM_SynDecisionOwnerMissing(benchmark::State& state) {
    engine_fixture f;
    measure(state, f, build_packet(tcp_packet(50003, 443, tcp_flag::syn)), true, 0);
}
BENCHMARK(BM_SynDecisionOwnerMissing);

// A UDP A query for a name the cache holds (learned from an answer the
// engine saw to a query it saw leave): answered by the engine, the query dropped.
void BM_DnsAnswerSynthesis(benchmark::State& state) {
    engine_fixture f;
    dns_clear_tables();
    const engine_context context{f.driver, &f.driver};
    packet_spec query;
    query.proto = transport::udp;
    query.destination = "8.8.8.8";
    query.destination_port = 53;
    query.payload = dns_query_message(0x1234, "www.example.com", 1).bytes();
    packet_spec answer = query;
    std::swap(answer.source, answer.destination);
    std::swap(answer.source_port, answer.destination_port);
    dns_wire_builder response;
    response.header(0x1234, 0x8180, 1, 2, 0, 0).question("www.example.com", 1);
    response.pointer(12).rr_body(1, 300, ipv4_bytes("93.184.216.34"));
    response.pointer(12).rr_body(1, 300, ipv4_bytes("93.184.216.35"));
    answer.payload = response.bytes();
    divert_address address;
    std::vector<uint8_t> first = build_packet(query), reply = build_packet(answer);
    address.set_outbound(true);
    address.process_id = app;
    handle_packet(context, first, address);
    address.set_outbound(false);
    handle_packet(context, reply, address);
    // Answered, not passed: what leaves is longer than the query by two records.
    std::vector<uint8_t> second = build_packet(query);
    address.set_outbound(true);
    handle_packet(context, second, address);
    if (f.driver.last_length != second.size() + 2 * 16) {
        state.SkipWithError("the query was not answered from the cache");
        return;
    }
    measure(state, f, build_packet(query), true, app);
    dns_clear_tables();
}
BENCHMARK(BM_DnsAnswerSynthesis);

}  // namespace

int main(int argc, char** argv) { return bench_smoke::plain_main(argc, argv); }
