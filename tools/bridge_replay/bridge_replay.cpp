// bridge_replay: what vq_bridge_core's packet engine does to a capture. Packets
// come as JSON lines on standard input and go one at a time through the
// in-memory driver (so the library's filter selects them as the kit would)
// and the engine's one-packet function; rules, settings and owners come from
// the options. See replay_usage for the line formats.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "replay_options.h"
#include "runtime/tick_clock.h"
#include "testing/captured_address.h"
#include "testing/engine_harness.h"
#include "testing/packet_builder.h"
#include "vq_bridge_core.h"

namespace {

uint64_t g_clock_ms = 1'000'000;
uint64_t replay_clock() { return g_clock_ms; }

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void VQBRIDGE_CALL on_log(const char* line) {
    std::lock_guard lock(g_log_mutex);
    g_log.emplace_back(line);
}

void print(const nlohmann::json& j) { std::cout << j.dump() << '\n'; }

void flush_log_and_reports(size_t& reports_printed) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(g_log_mutex);
        lines.swap(g_log);
    }
    for (const std::string& line : lines) print({{"log", line}});
    const auto reports = vqb::engine_harness::reports();
    for (; reports_printed < reports.size(); ++reports_printed) print({{"report", reports[reports_printed]}});
}

bool configure(const replay_options& o, std::string& error) {
    uint32_t config = 0;
    if (!o.proxy.empty()) {
        const std::string prefix = "socks5://";
        const size_t colon = o.proxy.rfind(':');
        if (o.proxy.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos || colon < prefix.size()) {
            error = "bad --proxy (socks5://HOST:PORT): " + o.proxy;
            return false;
        }
        const std::string host = o.proxy.substr(prefix.size(), colon - prefix.size());
        const unsigned long port = std::strtoul(o.proxy.c_str() + colon + 1, nullptr, 10);
        config = port > 0 && port < 65536 ? VQBridge_AddProxyConfig(1, host.c_str(), static_cast<uint16_t>(port)) : 0;
        if (config == 0) {
            error = "proxy config refused: " + o.proxy;
            return false;
        }
    }
    VQBridge_SetLocalhostViaProxy(o.localhost_via_proxy ? 1 : 0);
    VQBridge_SetCaptureLoopback(o.capture_loopback ? 1 : 0);
    if (o.block_stun) VQBridge_SetBlockStun(1, o.process.c_str());
    if (!o.doh_addresses.empty()) VQBridge_SetBlockDoh(o.doh_addresses.c_str(), o.process.c_str());
    if (!o.whitelist.empty()) VQBridge_SetWhitelistProcesses(o.whitelist.c_str());
    if (VQBridge_AddRule(o.process.c_str(), o.hosts.c_str(), o.ports.c_str(), o.protocol, o.action, config) == 0) {
        error = "rule refused";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    replay_options options;
    std::string error;
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(replay_usage, stdout);
        return 0;
    }
    if (!parse_replay_options(argc, argv, options, error)) {
        std::fprintf(stderr, "bridge_replay: %s\n%s", error.c_str(), replay_usage);
        return 2;
    }
    VQBridge_SetLogCallback(&on_log);
    vqb::set_tick_source(&replay_clock);
    if (!configure(options, error)) {
        std::fprintf(stderr, "bridge_replay: %s\n", error.c_str());
        return 2;
    }
    vqb::engine_harness harness;
    for (const auto& [pid, name] : options.owners) harness.tables.paths[pid] = name;

    int failures = 0;
    size_t reports_printed = 0;
    std::string line;
    for (size_t number = 1; std::getline(std::cin, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            const nlohmann::json in = nlohmann::json::parse(line);
            const bool outbound = in.at("outbound").get<bool>();
            const uint32_t pid = in.value("pid", uint32_t{0});
            g_clock_ms += in.value("ms", uint64_t{0});
            std::vector<uint8_t> packet = vqb::from_hex(in.at("hex").get<std::string>());
            vqb::divert_address address = vqb::captured_address(packet, outbound, pid);
            if (!harness.driver.push_packet(packet, address)) {
                print({{"not_diverted", true}});
                continue;
            }
            uint32_t length = 0;
            harness.driver.recv(harness.handle, packet, length, address);
            const auto sent = harness.run(packet, outbound, pid);
            if (sent.empty()) print({{"drop", true}});
            for (const auto& p : sent) print({{"outbound", p.address.outbound()}, {"hex", vqb::to_hex(p.bytes)}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bridge_replay: line %zu: %s\n", number, e.what());
            ++failures;
        }
        flush_log_and_reports(reports_printed);
    }
    VQBridge_SetLogCallback(nullptr);
    return failures == 0 ? 0 : 1;
}
