// velbo_socks5: sends standard input through a SOCKS5 proxy to a destination
// and writes what comes back to standard output until the destination closes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sockets.h"
#include "socks5_client.h"
#include "socks5_udp.h"

namespace {

// A datagram's reply is either there within moments or lost, so the UDP wait
// is short; a TCP reply may come from a slow origin.
constexpr int kConnectTimeout = 30;
constexpr int kUdpTimeout = 5;

const char* const kUsage =
    "usage: velbo_socks5 --proxy IP:PORT (--connect|--udp) HOST:PORT [--user NAME --password TEXT] [--timeout SECONDS]\n"
    "  --connect: standard input is sent after the CONNECT; the reply goes to standard output.\n"
    "  --udp: standard input is sent as one datagram through a UDP association; the data of\n"
    "  the first reply goes to standard output.\n"
    "  --timeout: how long each step may take, the wait for the reply included\n"
    "  (default 30 seconds with --connect, 5 with --udp).\n";

bool split_destination(const std::string& text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = text.substr(0, colon);
    if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    const int value = std::atoi(text.c_str() + colon + 1);
    if (value <= 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string proxy_host, host;
    uint16_t proxy_port = 0, port = 0;
    socks5::connect_options options;
    std::string user, password;
    bool have_user = false;
    int timeout = 0;  // the mode's default unless given
    bool udp = false;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--proxy" && split_host_port(value, &proxy_host, &proxy_port)) continue;
        if (option == "--connect" && split_destination(value, &host, &port)) continue;
        if (option == "--udp" && split_destination(value, &host, &port)) { udp = true; continue; }
        if (option == "--user") { user = value; have_user = true; continue; }
        if (option == "--password") { password = value; have_user = true; continue; }
        if (option == "--timeout" && std::atoi(value.c_str()) > 0) { timeout = std::atoi(value.c_str()); continue; }
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (argc % 2 == 0 || proxy_host.empty() || host.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (have_user) options.credentials = std::make_pair(user, password);
    char buf[65536];
    socks5::bytes input;
    for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;) input.insert(input.end(), buf, buf + n);

    if (timeout == 0) timeout = udp ? kUdpTimeout : kConnectTimeout;
    const milliseconds deadline(std::int64_t{timeout} * 1000);
    auto stream = tcp_stream::connect(proxy_host, proxy_port, deadline);
    if (!stream) {
        std::fprintf(stderr, "velbo_socks5: cannot connect to the proxy\n");
        return 1;
    }
    if (udp) {
        std::string error;
        const auto relay = socks5::udp_associate(*stream, options, deadline, &error);
        auto endpoint = relay ? socks5::udp_endpoint::open(relay->first, relay->second) : std::nullopt;
        if (!endpoint) {
            std::fprintf(stderr, "velbo_socks5: UDP ASSOCIATE failed: %s\n", error.c_str());
            return 1;
        }
        if (!endpoint->send(socks5::udp_datagram(host, port, input))) return 1;
        const auto got = endpoint->receive(deadline);
        const auto reply = got ? socks5::parse_udp_datagram(*got) : std::nullopt;
        if (!reply) {
            std::fprintf(stderr, "velbo_socks5: no UDP reply\n");
            return 1;
        }
        return fwrite(reply->data.data(), 1, reply->data.size(), stdout) == reply->data.size() ? 0 : 1;
    }
    const auto result = socks5::connect(*stream, host, port, options, deadline);
    if (!result.ok) {
        std::fprintf(stderr, "velbo_socks5: %s\n", result.error.c_str());
        return 1;
    }
    if (!stream->write_all(input, deadline)) {
        std::fprintf(stderr, "velbo_socks5: sending failed\n");
        return 1;
    }
    while (true) {
        const auto got = stream->read_some(sizeof buf, deadline);
        if (!got) {
            std::fprintf(stderr, "velbo_socks5: read failed or timed out\n");
            return 1;
        }
        if (got->empty()) return 0;
        if (fwrite(got->data(), 1, got->size(), stdout) != got->size()) return 1;
    }
}
