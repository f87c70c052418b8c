#include "replay_options.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

const char* const replay_usage =
    "usage: bridge_replay --process NAMES [--proxy socks5://HOST:PORT] [--hosts H] [--ports P]\n"
    "         [--protocol TCP|UDP|BOTH] [--action PROXY|DIRECT|BLOCK] [--block-stun]\n"
    "         [--block-doh ADDRESSES] [--whitelist-process NAMES] [--localhost-via-proxy]\n"
    "         [--no-loopback-filter] [--pid NAME=PID]... < capture.jsonl\n"
    "Each input line: {\"outbound\":true,\"pid\":1234,\"hex\":\"45...\",\"ms\":10} (pid and ms optional;\n"
    "ms advances the clock before the packet). Each output line: a packet sent\n"
    "{\"outbound\":false,\"hex\":\"...\"}, {\"drop\":true}, {\"report\":\"...\"} or {\"log\":\"...\"}.\n";

namespace {

bool choose(const char* value, const char* const* names, int count, int32_t& out) {
    for (int i = 0; i < count; ++i)
        if (strcasecmp(value, names[i]) == 0) {
            out = i;
            return true;
        }
    return false;
}

}  // namespace

bool parse_replay_options(int argc, char** argv, replay_options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) return nullptr;
            return argv[++i];
        };
        const char* v = nullptr;
        if (arg == "--block-stun") {
            o.block_stun = true;
        } else if (arg == "--localhost-via-proxy") {
            o.localhost_via_proxy = true;
        } else if (arg == "--no-loopback-filter") {
            o.capture_loopback = false;
        } else if (arg == "--process" || arg == "--proxy" || arg == "--hosts" || arg == "--ports" ||
                   arg == "--protocol" || arg == "--action" || arg == "--block-doh" ||
                   arg == "--whitelist-process" || arg == "--pid") {
            if ((v = value()) == nullptr) {
                error = arg + " needs a value";
                return false;
            }
            static const char* const protocols[] = {"TCP", "UDP", "BOTH"};
            static const char* const actions[] = {"PROXY", "DIRECT", "BLOCK"};
            if (arg == "--process") o.process = v;
            if (arg == "--proxy") o.proxy = v;
            if (arg == "--hosts") o.hosts = v;
            if (arg == "--ports") o.ports = v;
            if (arg == "--block-doh") o.doh_addresses = v;
            if (arg == "--whitelist-process") o.whitelist = v;
            if (arg == "--protocol" && !choose(v, protocols, 3, o.protocol)) {
                error = std::string("bad protocol: ") + v;
                return false;
            }
            if (arg == "--action" && !choose(v, actions, 3, o.action)) {
                error = std::string("bad action: ") + v;
                return false;
            }
            if (arg == "--pid") {
                const char* equals = std::strrchr(v, '=');
                char* end = nullptr;
                const unsigned long pid = equals ? std::strtoul(equals + 1, &end, 10) : 0;
                if (equals == nullptr || equals == v || end == equals + 1 || *end != '\0' || pid == 0 ||
                    pid > 0xffffffffUL) {
                    error = std::string("bad --pid (NAME=PID): ") + v;
                    return false;
                }
                o.owners[static_cast<uint32_t>(pid)] = std::string(v, equals);
            }
        } else {
            error = "unknown option: " + arg;
            return false;
        }
    }
    if (o.process.empty()) {
        error = "--process is required";
        return false;
    }
    if (o.action == 0 && o.proxy.empty()) {
        error = "--proxy is required with the action PROXY";
        return false;
    }
    return true;
}
