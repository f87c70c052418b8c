// Under Wine: the TCP relay on Windows sockets carries one connection to the
// Linux-side SOCKS5 server whose port is given. The client sends a stream,
// half-closes, and must get the same stream back (the server answers after
// the end of stream). Exit code 0 when it did.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_headers.h"
#include "engine/connection_table.h"
#include "net/socket_ops.h"
#include "policy/proxy_configs.h"
#include "relay/tcp_relay.h"
#include "runtime/run_state.h"
#include "runtime/worker_thread.h"

using namespace vqb;

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s (%d)\n", what, net::last_socket_error());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    socket_library_start();
    const uint32_t id = add_proxy_config(proxy_type_socks5, "127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])));
    if (id == 0) return fail("proxy config");
    std::vector<std::string> lines;
    // The listener opens before the relay thread starts, so the client's connect below does not
    // depend on when that thread first runs.
    if (!tcp_relay_open(lines)) return fail("relay listen");
    set_running(true);
    worker_thread relay;
    if (!relay.start(&tcp_relay_thread)) return fail("relay thread");

    const socket_handle client = net::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, so bind picks a free one. getsockname then reads it back, because the
    // entry needs the client's port before the connection exists.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!net::bind_to(client, reinterpret_cast<sockaddr*>(&local), sizeof local)) return fail("bind");
    int length = sizeof local;
    getsockname(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&local), &length);
    connection_info entry;
    entry.port = ntohs(local.sin_port);
    const uint32_t loopback = htonl(INADDR_LOOPBACK), destination = htonl(0x5db8d822);
    std::memcpy(entry.client_address.data(), &loopback, 4);
    std::memcpy(entry.real_destination.data(), &destination, 4);
    entry.real_port = 80;
    entry.config_id = id;
    // Written before the connect: the relay accepts a plain loopback connection, and only this
    // entry ties the client's port to the real destination and the proxy config.
    write_connection_entry(entry);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(34010);
    // Bounds a stalled transfer at 20 seconds, so it ends as a failed check rather than a hang.
    net::set_timeouts(client, 20000);
    if (!net::connect_within(client, reinterpret_cast<sockaddr*>(&to), sizeof to, 10000)) return fail("connect");
    std::vector<uint8_t> sent(1 << 20);
    // Neighbouring bytes differ (0, 16, 32, 49 for the first four) and the pattern repeats only
    // every 2048 bytes, so most lost or shifted data shows in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>((i * 131) >> 3);
    if (!net::send_all(client, sent)) return fail("send");
    net::shutdown_sending(client);
    // One byte more than was sent, so a surplus byte makes the sizes differ. A correct run ends at
    // end of stream with 1048576 of 1048577 bytes filled.
    std::vector<uint8_t> back(sent.size() + 1);
    const size_t got = net::receive_exactly(client, back);
    back.resize(got);
    close_socket(client);
    set_running(false);
    relay.wait_and_release(std::chrono::milliseconds(5000));
    if (back != sent) {
        std::fprintf(stderr, "FAILED: %zu of %zu bytes came back intact\n", got, sent.size());
        return 1;
    }
    std::printf("relayed %zu bytes each way\n", sent.size());
    return 0;
}
