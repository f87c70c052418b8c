// Under Wine: vq_bridge_core.dll loaded at run time beside the stand-in
// vq_redir.dll and driven only through its exports, as a host drives it,
// against the Linux-side SOCKS5 server (the calling script) on the port given:
//  - VQBridge_TestProxyConfig through a config pointing at that server, once
//    to a target it accepts (port 80) and once to one it refuses (port 81);
//  - one connection handed to the TCP relay on 34010 the way the engine hands
//    it: its SYN diverted (pushed into the stand-in driver) and decided by a
//    proxy rule, then a socket of this program on the SYN's port connecting to
//    the relay. The stream sent must come back whole after the half-close;
//  - one more such connection to a target whose CONNECT the server refuses
//    (port 81): the program's connection must be reset, not ended in order;
//  - a stop while the relay waits for this program to take a large answer
//    it never reads (port 82), and one while the relay's handshake waits for
//    a proxy that never answers (port 84, routed to the script's silent
//    proxy): each stop must end the relay within its own wait (the next
//    start is not refused) and reset the program's connection. The script
//    tells on its events port when its send to the relay stalls and when the
//    silent proxy has the greeting.
// Exit code 0 when every check held; each failure is printed.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "divert/divert_address.h"
#include "testing/captured_address.h"
#include "testing/packet_builder.h"
#include "vq_bridge_binding.h"

namespace {

constexpr const char* kTarget = "203.0.113.7";  // only ever named to the proxy
constexpr uint16_t kRelayPort = 34010;
constexpr uint16_t kAcceptedPort = 80;
constexpr uint16_t kRefusedPort = 81;  // the server refuses CONNECTs to it
constexpr uint16_t kUnreadPort = 82;   // the server sends more than the sockets on the way hold
constexpr uint64_t kUnreadAnswer = 64ull << 20;
constexpr uint16_t kSilentPort = 84;   // routed to the silent proxy
constexpr DWORD kWaitMs = 20000;
// The connection's owner: never this program, whose own connections (the
// relay's among them) the library leaves alone. The system process is known
// by its id alone.
constexpr uint32_t kOwnerId = 4;
constexpr const char* kOwnerName = "System";

int g_failures = 0;
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void VQBRIDGE_CALL on_line(const char* line) {
    std::lock_guard lock(g_log_mutex);
    g_log.emplace_back(line);
}

void check(bool condition, const std::string& what) {
    if (condition) return;
    ++g_failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

void test_proxy_config(HMODULE dll, uint32_t config) {
    const auto test = reinterpret_cast<decltype(&VQBridge_TestProxyConfig)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "VQBridge_TestProxyConfig")));
    check(test != nullptr, "VQBridge_TestProxyConfig is exported");
    if (test == nullptr) return;
    struct case_row {
        uint16_t port;
        int32_t result;
        const char* text;
    };
    for (const case_row& c : {case_row{kAcceptedPort, 0, "Connection successful"},
                              case_row{kRefusedPort, -1, "Connection failed (code -1)"}}) {
        char text[64] = "unchanged";
        const int32_t result = test(config, kTarget, c.port, text, sizeof text);
        check(result == c.result && std::strcmp(text, c.text) == 0,
              "TestProxyConfig to port " + std::to_string(c.port) + ": " + std::to_string(result) + " \"" + text + "\"");
    }
}

// The SYN the program's connect would send, as the driver diverts it; the
// engine writes the connection's entry and sends the SYN on to the relay.
// Answers what went wrong, or nothing. Only once the engine has sent this
// SYN on (the stand-in's sent packets are numbered from the first) is the
// entry there for the relay to find.
std::string divert_syn(uint16_t client_port, uint16_t target_port) {
    static UINT syns_sent = 0;
    HMODULE kit = GetModuleHandleW(L"vq_redir.dll");
    using push_fn = BOOL (*)(const void*, UINT, const vqb::divert_address*);
    using sent_fn = BOOL (*)(UINT, UINT, void*, UINT, UINT*, vqb::divert_address*);
    const auto push = reinterpret_cast<push_fn>(reinterpret_cast<void*>(GetProcAddress(kit, "VqRedirStandinPush")));
    const auto sent = reinterpret_cast<sent_fn>(reinterpret_cast<void*>(GetProcAddress(kit, "VqRedirStandinSent")));
    if (push == nullptr || sent == nullptr) return "the stand-in vq_redir.dll's test calls";
    vqb::packet_spec syn;
    syn.source = "127.0.0.1";
    syn.source_port = client_port;
    syn.destination = kTarget;
    syn.destination_port = target_port;
    std::vector<uint8_t> packet = vqb::build_packet(syn);
    vqb::divert_address address = vqb::captured_address(packet, true, kOwnerId);
    if (!push(packet.data(), static_cast<UINT>(packet.size()), &address)) return "the driver did not take the SYN";
    std::vector<uint8_t> out(packet.size());
    UINT length = 0;
    if (!sent(syns_sent, kWaitMs, out.data(), static_cast<UINT>(out.size()), &length, &address))
        return "the engine did not send the SYN on";
    ++syns_sent;
    out.resize(length);
    if (vqb::view_of(out).src_port() != client_port) return "the engine sent another SYN on than this one";
    if (vqb::view_of(out).dst_port() != kRelayPort) return "the engine sent the SYN elsewhere than to the relay";
    return "";
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Sends the stream, half-closes and reads until the end of stream.
std::vector<uint8_t> exchange(SOCKET s, const std::vector<uint8_t>& stream) {
    for (size_t at = 0; at < stream.size();) {
        const int n = send(s, reinterpret_cast<const char*>(stream.data() + at), static_cast<int>(stream.size() - at), 0);
        if (n <= 0) return {};
        at += static_cast<size_t>(n);
    }
    shutdown(s, SD_SEND);
    std::vector<uint8_t> back;
    char chunk[65536];
    for (;;) {  // bounded by the receive time-out
        const int n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        back.insert(back.end(), chunk, chunk + n);
    }
    return back;
}

// A socket of this program connected to the relay, its connection handed
// over as the engine hands one to kTarget:`target_port`; INVALID_SOCKET, with
// the failure reported, when that did not work. A `receive_buffer` other than
// 0 makes a program that takes its answer slowly.
SOCKET relayed_socket(uint16_t target_port, int receive_buffer = 0) {
    const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = loopback(0);
    int length = sizeof local;
    if (client == INVALID_SOCKET || bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        check(false, "client socket (" + std::to_string(WSAGetLastError()) + ")");
        if (client != INVALID_SOCKET) closesocket(client);
        return INVALID_SOCKET;
    }
    const DWORD timeout = kWaitMs;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    if (receive_buffer != 0)
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer), sizeof receive_buffer);
    const std::string diverted = divert_syn(ntohs(local.sin_port), target_port);
    check(diverted.empty(), diverted);
    const sockaddr_in relay = loopback(kRelayPort);
    if (connect(client, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) {
        check(false, "connect to the relay (" + std::to_string(WSAGetLastError()) + ")");
        closesocket(client);
        return INVALID_SOCKET;
    }
    return client;
}

void relay_one_connection() {
    const SOCKET client = relayed_socket(kAcceptedPort);
    if (client == INVALID_SOCKET) return;
    std::vector<uint8_t> stream(1 << 20);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>((i * 131) >> 3);
    const std::vector<uint8_t> back = exchange(client, stream);
    closesocket(client);
    check(back == stream, std::to_string(back.size()) + " of " + std::to_string(stream.size()) +
                              " bytes came back, intact: " + (back == stream ? "yes" : "no"));
}

// The relay accepted the program's connection before the proxy refused it:
// the program must see the failure, not an empty answer ended in order.
void refused_connection_is_reset() {
    const SOCKET client = relayed_socket(kRefusedPort);
    if (client == INVALID_SOCKET) return;
    char byte;
    const int n = recv(client, &byte, 1, 0);
    const int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    closesocket(client);
    check(n == SOCKET_ERROR && error == WSAECONNRESET,
          "a refused CONNECT reaches the program as a reset: recv " + std::to_string(n) + " (error " +
              std::to_string(error) + ")");
}

// What the program reads of its connection to the end, and whether a reset ended it.
struct program_end {
    uint64_t bytes = 0;
    bool reset = false;
};

program_end read_to_end(SOCKET s) {
    program_end end;
    char chunk[65536];
    for (;;) {  // bounded by the receive time-out
        const int n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) {
            end.reset = n == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET;
            return end;
        }
        end.bytes += static_cast<uint64_t>(n);
    }
}

// The script's events port: one byte for each event it tells of.
SOCKET watch_events(uint16_t port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in events = loopback(port);
    const DWORD timeout = kWaitMs;
    if (s == INVALID_SOCKET ||
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&events), sizeof events) != 0) {
        check(false, "connect to the events port (" + std::to_string(WSAGetLastError()) + ")");
        if (s != INVALID_SOCKET) closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool event_came(SOCKET events, char event) {
    char got = 0;
    return events != INVALID_SOCKET && recv(events, &got, 1, 0) == 1 && got == event;
}

// The stop ends a connection that waits (`waiting` names the event that
// shows it does) within the stop's own wait: the next start, after
// `between_runs()`, is not refused. Answers how the program's connection
// ended, read from the stop on when `read_meanwhile`, else after the start.
// (Under Wine a reset shows only to a receive already waiting when it comes:
// the wine server takes the socket's error for itself, and a later receive
// sees an end of stream.)
template <typename BetweenRuns>
program_end stop_ends_waiting_connection(const bound_bridge& bridge, SOCKET events, SOCKET client, char waiting,
                                         bool read_meanwhile, const std::string& what, BetweenRuns between_runs) {
    program_end end;
    if (client == INVALID_SOCKET) return end;
    check(event_came(events, waiting), what + ": the relay waits");
    std::thread reader;
    if (read_meanwhile) reader = std::thread([&] { end = read_to_end(client); });
    check(bridge.stop() == 1, what + ": stopped");
    between_runs();
    check(bridge.start() == 1, what + ": started again after the stop");
    if (read_meanwhile) reader.join();
    else end = read_to_end(client);
    closesocket(client);
    return end;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto server_port = static_cast<uint16_t>(std::atoi(argv[1]));
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    HMODULE dll = LoadLibraryW(L"vq_bridge_core.dll");
    if (dll == nullptr) return std::fprintf(stderr, "FAILED: LoadLibrary (%lu)\n", GetLastError()), 1;
    const bound_bridge bridge([&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); });
    if (!bridge.complete()) return std::fprintf(stderr, "FAILED: %s is not exported\n", bridge.missing), 1;
    bridge.set_log_callback(&on_line);

    const uint32_t config = bridge.add_proxy_config(1, "127.0.0.1", server_port);
    check(config != 0, "proxy config added");
    test_proxy_config(dll, config);

    // The relay's handshake names the program that owns the connection.
    bridge.set_socks5_app_info(1);
    check(bridge.add_rule(kOwnerName, "*", "*", 0, 0, config) != 0, "proxy rule added");
    check(bridge.start() == 1, "started");
    relay_one_connection();
    refused_connection_is_reset();

    const SOCKET events = watch_events(static_cast<uint16_t>(server_port + 2));
    // Read only after the stop, or the relay would not wait: cut short, not
    // reset as far as Wine shows.
    const program_end unread = stop_ends_waiting_connection(bridge, events, relayed_socket(kUnreadPort, 16384), 'f',
                                                            false, "a program that reads nothing", [] {});
    check(unread.bytes < kUnreadAnswer, "a program that reads nothing: " + std::to_string(unread.bytes) +
                                            " bytes of the answer, which the stop cut short");
    // Added while running, so that no UDP association of a start waits on it.
    const auto call = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
    const auto move_rule = reinterpret_cast<decltype(&VQBridge_MoveRuleToPosition)>(call("VQBridge_MoveRuleToPosition"));
    const auto delete_config = reinterpret_cast<decltype(&VQBridge_DeleteProxyConfig)>(call("VQBridge_DeleteProxyConfig"));
    const uint32_t silent = bridge.add_proxy_config(1, "127.0.0.1", static_cast<uint16_t>(server_port + 1));
    const uint32_t silent_rule = bridge.add_rule(kOwnerName, "*", std::to_string(kSilentPort).c_str(), 0, 0, silent);
    check(silent != 0 && silent_rule != 0 && move_rule != nullptr && move_rule(silent_rule, 1) == 1 &&
              delete_config != nullptr,
          "the silent proxy's config and rule added first");
    // Gone before the next start, whose UDP association would wait on it.
    const program_end unanswered = stop_ends_waiting_connection(
        bridge, events, relayed_socket(kSilentPort), 'g', true, "a proxy that never answers", [&] {
            check(delete_config != nullptr && delete_config(silent) == 1, "the silent proxy's config deleted");
        });
    check(unanswered.reset && unanswered.bytes == 0, "a proxy that never answers: the program's connection is reset");
    if (events != INVALID_SOCKET) closesocket(events);
    check(bridge.stop() == 1, "stopped");
    bridge.set_log_callback(nullptr);
    check(FreeLibrary(dll) != 0, "library freed");
    if (g_failures != 0) {
        std::lock_guard lock(g_log_mutex);
        for (const std::string& line : g_log) std::fprintf(stderr, "log: %s\n", line.c_str());
        return 1;
    }
    std::printf("relayed 1 MiB each way through the DLL's relay\n");
    return 0;
}
